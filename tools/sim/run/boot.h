// The simulator's sandboxed half of a boot: the property store, the partitions and the port set
// up from the plan, then one call of mdm_img_transfer, and what the library did read back from
// its own log.
#pragma once

#include <cstdio>

#include "plan/plan.h"

namespace sim {

// Returns the result of mdm_img_transfer; prints as the plan's format asks.
int run_boot(const Plan& plan);

// Where the log's lines go: the --log file when given, else otherwise. Throws
// std::runtime_error.
std::FILE* log_output(const Places& places, std::FILE* otherwise);

// The --log file's stream once log_output has opened it, else nullptr.
std::FILE* opened_log();

// "on the library's clock": what the times of a simulated boot follow.
std::string clock_text(const Options& options);

}  // namespace sim
