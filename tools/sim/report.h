// How a boot is shown: a header before the call, the library's log live on standard error
// (the host liblog's logcat lines), then a summary read from that log; or one JSON document.
#pragma once

#include "boot.h"
#include "plan.h"

namespace sim {

void print_boot_header(const Plan& plan, const BootOutcome& outcome);
void print_boot_summary(const Plan& plan, const BootOutcome& outcome);
void print_boot_json(const Plan& plan, const BootOutcome& outcome);

// What the result means, from what the library logged and how the tool ended.
std::string boot_meaning(const Plan& plan, const BootOutcome& outcome);

}  // namespace sim
