// The simulator's sandboxed half: the property store, the partitions and the port set up from
// the plan, then one call of mdm_img_transfer (a boot) or the library's FSG provisioning once
// per SKU (the matrix), and what the library did shown from its own log.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ks_report.h"
#include "plan.h"
#include "props_file.h"
#include "story.h"

namespace sim {

inline constexpr char kByName[] = "/dev/block/bootdevice/by-name/";
// Where the partitions directory is bound when some partitions are left out of by-name, which
// then holds a link to each of the others there, as a phone's by-name links to its block
// devices.
inline constexpr char kPartitionStore[] = "/tmp/quarnel-sim/partitions/";

struct Partition {
    std::string name;
    unsigned long long size = 0;  // before the boot
    bool created = false;
};

// Every partition that a record of the library's image map names under kByName, the A/B ones
// once per slot, but those in absent: made as sparse files of size bytes when absent, in map
// order (in kPartitionStore when absent is not empty). Throws std::runtime_error when one
// cannot be made.
std::vector<Partition> prepare_partitions(unsigned long long size,
                                          const std::vector<std::string>& absent = {});

// The partitions that --no-partition NAME... leaves out of by-name, in map order: each NAME one
// of partition_names(), or an A/B partition's own name for both slots. Throws UsageError,
// with the names it could be, for any other.
std::vector<std::string> absent_partitions(const std::vector<std::string>& names);

// The partitions prepare_partitions makes, by name, in map order.
std::vector<std::string> partition_names();

// The library's ab_partitions, the partitions that the image map suffixes with the boot slot.
std::vector<std::string> ab_partition_names();

// The library's port wait on the simulator's clock (sandbox/wait_clock.h): each pause is
// slept for 1/scale of its length and counted in full as simulated time; the port node appears
// once the simulated time reaches the chosen moment; queries of the port are counted.
struct WaitSettings {
    std::string port_path;
    long long port_after_us = 0;  // 0: present from the start (made by the caller); < 0: never
    double time_scale = 1;
    bool progress = false;  // draw a live line on standard error (a terminal)
};

struct WaitStats {
    unsigned port_queries = 0;
    unsigned found_at_query = 0;  // 0: never found
    unsigned sleeps = 0;
    unsigned long long simulated_us = 0;
    long long appeared_at_us = -1;  // when the node was made during the wait
    double real_seconds = 0;
    std::string port_error;  // why the node could not be made, if it could not
};

void start_wait_clock(const WaitSettings& settings);
WaitStats stop_wait_clock();

// How far the library's clock, which counts every pause in full, is ahead of the wall's.
long long library_clock_offset_us();

// Makes the port node (an empty file: the library only asks whether it exists). Returns an
// error text, empty on success.
std::string make_port_node(const std::string& path);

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
    CallTimes times;  // of the lines that bound each phase of the call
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

// Prints the matrix as the plan's format asks; returns the exit status (0 when it ran).
int run_matrix(const Plan& plan);

// Where the log's lines go: the --log file when given, else otherwise. Throws
// std::runtime_error.
std::FILE* log_output(const Plan& plan, std::FILE* otherwise);

// The --log file's stream once log_output has opened it, else nullptr.
std::FILE* opened_log();

// How a boot is shown: a header before the call, the library's log live in logcat's format,
// then a summary read from that log; or one JSON document.
void print_boot_header(const Plan& plan, const BootOutcome& outcome);
void print_boot_summary(const Plan& plan, const BootOutcome& outcome);
void print_boot_json(const Plan& plan, const BootOutcome& outcome);

// "on the library's clock": what the times of the outcome's phases follow.
std::string clock_text(const Plan& plan, const BootOutcome& outcome);

// What the result means, from what the library logged and how the tool ended.
std::string boot_meaning(const Plan& plan, const BootOutcome& outcome);

}  // namespace sim
