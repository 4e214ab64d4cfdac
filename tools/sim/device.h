// The device directory as the user gave it: found, checked, and turned into a plan.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "options.h"
#include "plan.h"

namespace sim {

// A device directory, property file or SKU table that cannot be used; the message says
// which file and why ("path:line: reason" for the property file and the SKU table).
class DeviceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Resolves every path, checks the device directory, the property file (with the host
// stand-in's own parser, the one the library's properties come from) and the SKU table, and
// creates the partitions directory when absent: the only thing written outside the sandbox
// besides the partitions themselves. Warnings are things worth knowing that do not stop a
// boot. Throws DeviceError.
Plan resolve_plan(const Options& options, std::vector<std::string>& warnings);

}  // namespace sim
