// explain --reproduce DIR: a device directory made from a boot a capture tells, whose simulated
// boot tells the same story row for row. What the capture cannot tell is written in the
// directory's README.md rather than guessed silently.
#pragma once

#include <string>
#include <vector>

#include "read/capture.h"

namespace sim {

// Writes dir (absent or empty) from boot b of the capture named capture, with the bugreport's
// properties when totals holds them. Returns the options the boot needs for what a device
// directory does not hold (when the port appeared, how the tool ended), as words. Throws
// DeviceError for a dir that is not empty, WriteError when a file cannot be written.
std::vector<std::string> write_reproduction(const std::string& dir, const CapturedBoot& b,
                                            const CaptureTotals& totals,
                                            const std::string& capture);

}  // namespace sim
