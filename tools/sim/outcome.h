// What one call of mdm_img_transfer did: the one type that the runner fills from a simulated
// boot, explain fills from a capture of a phone's, and the renderers show; and what the FSG
// provisioning did for one SKU of a matrix.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "plan/props_file.h"
#include "plan/sku_table.h"
#include "read/denials.h"
#include "read/log_record.h"
#include "read/story.h"
#include "tool/ks_report.h"

namespace sim {

struct Partition {
    std::string name;
    unsigned long long size = 0;  // before the boot
    bool created = false;
};

// The library's port wait on the simulator's clock.
struct WaitStats {
    unsigned port_queries = 0;
    unsigned found_at_query = 0;  // 0: never found
    unsigned sleeps = 0;
    unsigned long long simulated_us = 0;
    long long appeared_at_us = -1;  // when the node was made during the wait
    double real_seconds = 0;
    double time_scale = 1;   // each pause slept for 1/scale of its length
    std::string port_error;  // why the node could not be made, if it could not
};

// The bring-up failures the command line staged for the boot.
struct Rehearsed {
    std::vector<std::string> absent_partitions;  // left out of by-name, in map order
    bool no_tool = false;
    bool tool_not_executable = false;
    bool tool_exit = false;    // the stand-in tool exits as --tool-exit asked
    bool tool_signal = false;  // or is killed as --tool-signal asked
};

struct CaptureFacts {
    bool ended = true;                 // the capture holds the boot's last line
    std::optional<long long> port_ms;  // from "Testing if file(port)" to its answer
    bool timed = true;                 // the capture's format carries times
};

struct BootOutcome {
    int result = 0;
    TransferCall call;            // the call's arguments, as given or as the capture logged them
    std::string clock;            // what the times follow: "on the library's clock", ...
    std::string slot_suffix;      // "ro.boot.slot_suffix" as the library saw it
    std::string secure_hardware;  // "ro.boot.secure_hardware"
    std::string port_path;        // where the simulator's MHI driver makes the node
    std::string image_dir;        // of the record the library chose
    std::optional<std::string> partition_host;  // on this computer, the partition fsg wrote
    std::vector<Partition> partitions;
    Rehearsed rehearsed;
    std::vector<LogRecord> log;
    FsgStory fsg;
    TransferStory transfer;
    CallTimes times;  // of the lines that bound each phase of the call
    WaitStats wait;
    KsReport tool;
    std::vector<std::string> notes;  // what a phone would do differently, and the like
    std::vector<PropertyRead> properties_read;
    // FSG archive names the boot could have had: those in /vendor/fsg (a simulated boot), or
    // those the capture names (explain), and where they were seen.
    std::vector<std::string> archives_seen;
    std::string archives_seen_where;
    // SELinux's decisions on the library's and its tool's domains and paths that the capture
    // ties to this boot (explain only: a simulated boot has no policy).
    std::vector<Denial> denials;
    // Set when the outcome was read back from a logcat capture (quarnel-sim explain) rather
    // than simulated: no stand-in tool's findings and no simulator clock, only the capture.
    std::optional<CaptureFacts> capture;
};

// What the library's FSG provisioning did for one SKU of the matrix: what its runner fills, its
// gate judges and its reports show.
struct SkuOutcome {
    const SkuRow* row = nullptr;
    int result = 0;  // kiv_open_and_copy_fsg_to_partition's
    FsgStory fsg;
    std::vector<LogRecord> log;
};

}  // namespace sim
