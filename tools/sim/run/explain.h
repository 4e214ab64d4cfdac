// quarnel-sim explain LOGCAT: the "what happened" story of every boot that the library logged
// in a logcat capture from a phone (or from the simulator), printed as a simulated boot's is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"

namespace sim {

// How explain is asked to read and tell a capture.
struct ExplainOptions {
    // text, or kJson for one document (schema_version kSchemaVersion) with every boot told in
    // the boot document's forms.
    Format format = Format::kText;
    // The phone's properties to check each boot against, in place of a bugreport's SYSTEM
    // PROPERTIES.
    std::vector<std::string> property_files;
    // Read the capture on as it grows until SIGINT or SIGTERM.
    bool follow = false;
    // --reproduce DIR [--boot N]: after the stories, a device directory per boot (DIR itself
    // for one, DIR/boot-N for several; boot: that one alone) whose simulated boot tells the
    // same story.
    std::optional<std::string> reproduce;
    unsigned boot = 0;
};

// Reads the capture ("-": standard input) and prints a story per boot. Returns 0 when the
// capture held at least one; throws DeviceError when it cannot be read or holds no line of
// the library's. With plot, the phases of the boots told are drawn in that SVG file.
// Standard input, and a capture followed, are told live: each boot as soon as its last line
// is read, the counts at the end.
int run_explain(const std::string& capture, const std::optional<std::string>& plot,
                const ExplainOptions& options);

}  // namespace sim
