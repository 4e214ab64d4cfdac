// "--- what happened ---": one boot told from its outcome, simulated or read from a capture,
// row by row: the image map's record, the FSG copy, the port, the tool, the times, the result
// and what to check next; for a simulated boot, the properties the library read.
#pragma once

#include <string>

#include "outcome.h"

namespace sim {

// cwd: the user's working directory, to show paths as they would type them.
void print_boot_summary(const BootOutcome& outcome, const std::string& cwd);

}  // namespace sim
