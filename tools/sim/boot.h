// The sandboxed half of a boot: properties, partitions and the port set up from the plan, one
// call of mdm_img_transfer, and everything it did gathered for the report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "ks_report.h"
#include "partitions.h"
#include "plan.h"
#include "props_file.h"
#include "story.h"

namespace sim {

struct CaptureFacts {
    bool ended = true;                 // the capture holds the boot's last line
    std::optional<long long> port_ms;  // from "Testing if file(port)" to its answer
    bool timed = true;                 // the capture's format carries times
};

struct BootOutcome {
    int result = 0;
    std::string slot_suffix;      // "ro.boot.slot_suffix" as the library saw it
    std::string secure_hardware;  // "ro.boot.secure_hardware"
    std::string port_path;        // where the simulator's MHI driver makes the node
    std::string image_dir;        // of the record the library chose
    std::vector<Partition> partitions;
    std::vector<LogRecord> log;
    FsgStory fsg;
    TransferStory transfer;
    WaitStats wait;
    KsReport tool;
    std::vector<std::string> notes;  // what a phone would do differently, and the like
    std::vector<PropertyRead> properties_read;
    // Set when the outcome was read back from a logcat capture (quarnel-sim explain) rather
    // than simulated: no stand-in tool's findings and no simulator clock, only the capture.
    std::optional<CaptureFacts> capture;
};

// Returns the result of mdm_img_transfer; prints as the plan's format asks.
int run_boot(const Plan& plan);

// Loads the plan's property files and --prop values into the host property store: the
// library's system properties. Throws std::runtime_error.
PropertyLayers load_properties(const Plan& plan);

}  // namespace sim
