// quarnel-sim --version.
#pragma once

namespace sim {

// The simulator's version, the library it runs (its file and SONAME) and the build's.
void print_version();

}  // namespace sim
