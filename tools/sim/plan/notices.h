// What a boot's command line asks that a phone would not do, or not in time: a modem name no
// record of the image map claims, a board without revision rules, a port that appears after
// the library's wait is over. The boot goes on, as the library's would.
#pragma once

#include "plan/plan.h"

namespace sim {

// Adds these notes to plan.notices, after the property files' own.
void add_boot_notices(Plan& plan);

}  // namespace sim
