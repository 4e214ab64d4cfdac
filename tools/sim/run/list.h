// quarnel-sim list: the library's own tables as it holds them, in the spirit of
// `fastboot getvar all`: the image map's records, the boards with revision names and their
// rules, the properties it reads and the FSG archive names it tries.
#pragma once

#include <string>

#include "cli/options.h"

namespace sim {

// The tables as text for people (aligned columns) or JSON for scripts. Nothing is booted.
std::string list_text();
std::string list_json();

// Prints the tables in format (text or json) on standard output; returns the exit status.
int run_list(Format format);

}  // namespace sim
