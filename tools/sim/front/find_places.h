// The front end's work before the sandbox: every place a run names, found and checked on the
// host.
#pragma once

#include <string>

#include "cli/options.h"
#include "plan/places.h"

namespace sim {

// Resolves every path of options against cwd and checks what the sandbox will bind: the device
// directory and its layers, the vendor and firmware images, the property files, the SKU table
// and allow files; creates the partitions directory when absent (the only thing written
// outside the sandbox besides the partitions themselves) and checks that it is writable and
// holds no link to write through. Throws DeviceError, and UsageError for an unknown
// --no-partition.
Places find_places(const Options& options, const std::string& cwd);

}  // namespace sim
