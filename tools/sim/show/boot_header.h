// The header of a simulated boot's text report, printed before the call: what is booted, from
// which files, with which failures staged, and where the log goes.
#pragma once

#include "outcome.h"
#include "plan/plan.h"

namespace sim {

void print_boot_header(const Plan& plan, const BootOutcome& outcome);

}  // namespace sim
