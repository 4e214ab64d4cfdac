// The sandboxed half of a boot: properties, partitions and the port set up from the plan, one
// call of mdm_img_transfer, and everything it did gathered for the report.
#pragma once

#include <string>
#include <vector>

#include "clock.h"
#include "ks_report.h"
#include "partitions.h"
#include "plan.h"
#include "story.h"

namespace sim {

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
};

// Returns the result of mdm_img_transfer; prints as the plan's format asks.
int run_boot(const Plan& plan);

// Loads the plan's property file and --prop values into the host property store: the
// library's system properties. Throws std::runtime_error.
void load_properties(const Plan& plan);

}  // namespace sim
