// quarnel-sim explain LOGCAT: the "what happened" story of every boot that the library logged
// in a logcat capture from a phone (or from the simulator), printed as a simulated boot's is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"

namespace sim {

// Reads the capture ("-": standard input) and prints a story per boot. Returns 0 when the
// capture held at least one; throws DeviceError when it cannot be read or holds no line of
// the library's. With plot, the phases of the boots told are drawn in that SVG file.
// format: text, or kJson for one document (schema_version kSchemaVersion) with every boot
// told in the boot document's forms.
// property_files: the phone's properties to check each boot against, in place of a
// bugreport's SYSTEM PROPERTIES.
// Standard input ("-"), and capture with follow (read on as it grows until SIGINT or SIGTERM),
// are told live: each boot as soon as its last line is read, the counts at the end.
int run_explain(const std::string& capture, const std::optional<std::string>& plot,
                Format format, const std::vector<std::string>& property_files, bool follow);

}  // namespace sim
