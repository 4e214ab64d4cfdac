// What the library's FSG provisioning did for one SKU of the matrix: the one type the runner
// fills, the gate judges and the reports show.
#pragma once

#include <string>
#include <vector>

#include "log_record.h"
#include "sku_table.h"
#include "story.h"

namespace sim {

// The archive the ladder ends on when nothing particular to the device fits.
inline constexpr char kDefaultArchive[] = "0.img.gz";

struct SkuOutcome {
    const SkuRow* row = nullptr;
    int result = 0;  // kiv_open_and_copy_fsg_to_partition's
    FsgStory fsg;
    std::vector<LogRecord> log;
};

// Which fallback the SKU ended on, for the eye and for scripts: "" for its first choice,
// "fallback: RUNG", "DEFAULT 0.img.gz" or "NO ARCHIVE".
std::string mark(const FsgStory& f);

// The archive names tried, in order.
std::vector<std::string> ladder(const FsgStory& f);

// The name of the partition written, "" when none was opened.
std::string partition_name(const FsgStory& f);

}  // namespace sim
