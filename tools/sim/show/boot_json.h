// A simulated boot as one JSON document (--format json): the plan's files and the call, then
// all the outcome holds. Its schema_version is kSchemaVersion.
#pragma once

#include "outcome.h"
#include "plan/plan.h"

namespace sim {

void print_boot_json(const Plan& plan, const BootOutcome& outcome);

}  // namespace sim
