// quarnel-sim matrix: the library's FSG provisioning once per SKU of a table.
#pragma once

#include "plan/plan.h"

namespace sim {

// Prints the matrix as the plan's format asks; returns the exit status (0 when it ran).
int run_matrix(const Plan& plan);

}  // namespace sim
