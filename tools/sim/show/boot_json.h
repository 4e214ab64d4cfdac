// A simulated boot as one JSON document (--format json): the plan's files and the call, then
// all the outcome holds. Its schema_version is kSchemaVersion.
#pragma once

#include <nlohmann/json.hpp>

#include "outcome.h"
#include "plan/plan.h"

namespace sim {

// What one call did, in the forms every document that tells a boot shares: the properties
// the library saw, image_map, fsg, tool, phases, fuse_updates, notes, next, result, meaning.
nlohmann::json outcome_json(const BootOutcome& outcome);

void print_boot_json(const Plan& plan, const BootOutcome& outcome);

}  // namespace sim
