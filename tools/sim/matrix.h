// The SKU matrix: the library's own FSG provisioning run once per SKU against scratch
// partitions, and the ladder it logged for each.
#pragma once

#include "plan.h"

namespace sim {

// Prints the matrix as the plan's format asks; returns the exit status (0 when it ran).
int run_matrix(const Plan& plan);

}  // namespace sim
