// How a SKU's provisioning reads in the matrix's reports and its gate: its mark, its ladder, its
// partition.
#pragma once

#include <string>
#include <vector>

#include "read/story.h"

namespace sim {

// Which fallback the SKU ended on, for the eye and for scripts: "" for its first choice,
// "fallback: RUNG", "DEFAULT 0.img.gz" or "NO ARCHIVE".
std::string mark(const FsgStory& f);

// The archive names tried, in order.
std::vector<std::string> ladder(const FsgStory& f);

// The name of the partition written, "" when none was opened.
std::string partition_name(const FsgStory& f);

}  // namespace sim
