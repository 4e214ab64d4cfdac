// What stops the simulator, by whose fault: the command line (exit 64), the files it was
// given (65), or the machine (69). main() turns each into its exit status and message.
#pragma once

#include <stdexcept>

namespace sim {

// A command line the simulator cannot act on; the message names the option and why.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A device directory, property file, SKU table, image or capture that cannot be used; the
// message says which file and why ("path:line: reason" for the property file and the SKU table).
class DeviceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A file the simulator writes for the user (init's device directory) could not be written (74).
class WriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// bwrap or the simulator's own helpers are missing, or the sandbox could not be set up.
class SandboxError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace sim
