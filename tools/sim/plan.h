// What the simulator settles on from its command line and the device directory: every path
// resolved and checked, the SKU table read, and the layout of the bubblewrap sandbox that its
// second half runs in. That half is this program again, started in the sandbox with the same
// command line; it settles on the same plan from the same files, which it sees read-only at
// their own paths.
#pragma once

#include <catalogue.h>

#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "images.h"
#include "options.h"
#include "props_file.h"

namespace sim {

// A device directory, property file, SKU table, image or capture that cannot be used; the
// message says which file and why ("path:line: reason" for the property file and the SKU table).
class DeviceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// bwrap or the simulator's own helpers are missing, or the sandbox could not be set up.
class SandboxError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SkuRow {
    int line = 0;                     // in the file, for messages
    std::string label;                // the "sku" cell, or "row N"
    std::vector<std::string> values;  // one per key; empty makes the key absent
};

struct SkuTable {
    std::string path;               // as the user named it
    std::string file;               // absolute, for the sandbox
    std::vector<std::string> keys;  // property keys, the "sku" column left out
    std::vector<SkuRow> rows;
    std::vector<std::string> notes;  // "warning: ..." for columns the library never reads
};

// A SKU that may trip --fail-on without failing it, and where it was allowed: "--allow" or
// "FILE:LINE" of an --allow-file, as the messages name it.
struct AllowedSku {
    std::string sku;
    std::string where;
};

// The library's port wait, as its catalogue holds it: a quick phase of queries 20 ms apart, then
// a slow one 100 ms apart, about 100 s in all; the last query comes one slow pause before the
// end.
inline constexpr const auto& kQuickPhase = quarnel::contract::kPortWait[0];
inline constexpr const auto& kSlowPhase = quarnel::contract::kPortWait[1];
static_assert(std::size(quarnel::contract::kPortWait) == 2, "the wait's text names two phases");
inline constexpr unsigned kWaitQueries = kQuickPhase.attempts + kSlowPhase.attempts;
inline constexpr long long kQuickPauseUs = kQuickPhase.pause_us;
inline constexpr long long kSlowPauseUs = kSlowPhase.pause_us;
inline constexpr long long kWaitUs =
    static_cast<long long>(quarnel::contract::port_wait_total_us());
inline constexpr long long kLastQueryUs = kWaitUs - kSlowPauseUs;

// One place in the sandbox and where its content comes from on the host.
struct Mount {
    std::string sandbox;
    std::string host;
};

struct Plan {
    Command command = Command::kBoot;
    Format format = Format::kText;
    std::string cwd;  // the user's, to show paths as they typed them
    std::string device_dir;
    bool bundled_example = false;
    std::optional<std::string> overlay;
    std::string property_file;                // the first of property_files
    std::vector<std::string> property_files;  // laid over each other in order
    PropertyLayers property_layers;           // read from property_files, then --prop
    DeviceImages images;                      // --vendor and --firmware
    std::string partitions;  // host directory; empty for a matrix (scratch partitions)
    unsigned long long partition_size = 0;
    bool partitions_follow_links = false;
    std::vector<std::pair<std::string, std::string>> properties;
    TransferCall call;
    long long port_after_us = 0;  // below 0: never
    double time_scale = 1;
    std::optional<int> tool_exit;
    std::optional<int> tool_signal;
    LogFormat log_format = LogFormat::kThreadtime;
    LogClock log_clock = LogClock::kLibrary;
    std::optional<std::string> log_file;   // absolute; the front end opens it
    int log_fd = -1;                       // the sandboxed half's descriptor of log_file
    unsigned fail_on = 0;                  // FailOn bits
    std::vector<AllowedSku> allow;         // --allow, then each --allow-file's lines
    std::vector<std::string> allow_files;  // absolute, for the sandbox
    std::vector<Mount> mounts;             // filled by sandbox_layout
    SkuTable skus;
};

// Resolves every path of options against cwd and checks the device directory, the vendor and
// firmware images, the property files (read into layers) and the SKU table. With notices (the
// front end) it also creates the partitions directory when absent, the only thing written
// outside the sandbox besides the partitions themselves, checks that it is writable, and
// collects what is worth knowing but does not stop a boot ("warning: ..." and "note: ...");
// the sandboxed half passes nullptr. Throws DeviceError.
Plan resolve_plan(const Options& options, const std::string& cwd,
                  std::vector<std::string>* notices);

// In the sandbox: walks the phone's /vendor/fsg, /vendor/firmware_mnt and /firmware as the
// library and the transfer tool will see them, before either opens a file there. Refuses, naming
// the entry, a symbolic link that leads out of the phone's /vendor and /firmware (or round in a
// loop), a named pipe, device or socket, and a root of these trees or an archive that is not a
// directory or a file. Throws DeviceError.
void check_phone_trees(const Plan& plan);

// Tab-separated unless the name ends in ".csv" (then commas, with "quoted" cells).
// display_name is used in messages ("name:line: reason"). Throws DeviceError.
SkuTable read_sku_table(const std::string& path, const std::string& display_name);

// The SKUs of an --allow-file: one a line, blank lines and '#' comments (a whole line, or
// after a blank) skipped; display_name is used in messages and in AllowedSku::where. Throws
// DeviceError.
std::vector<AllowedSku> read_allow_file(const std::string& path, const std::string& display_name);

// Throws, naming where it was allowed, for an allowed SKU that table does not hold: UsageError
// for an --allow, DeviceError for a line of an --allow-file.
void check_allowed(const SkuTable& table, const std::vector<AllowedSku>& allow);

// quarnel-sim's own parts, found relative to the program: beside it in a build tree, under the
// prefix it is installed in (libexec/quarnel-sim, share/quarnel-sim), so that the prefix can
// move. Helpers: run-in-sandbox, and the tree holding the stand-in transfer tool at
// layer/vendor/bin/ks. Data: the bundled example, and in a build tree its built archives.
enum OwnPart { kOwnHelpers, kOwnData };
std::string own_part(OwnPart part, const std::string& name);

// The first argument of the sandboxed half; then the descriptors of its started signal and of
// the log file (-1 for none), the user's working directory and the user's arguments.
inline constexpr char kSandboxedFlag[] = "--sandboxed";
// In the sandbox: the partitions directory as the front end resolved it.
inline constexpr char kPartitionsEnv[] = "QUARNEL_SIM_PARTITIONS";

// The bubblewrap options that lay the phone's paths out for plan over the base layout of
// tests/sandbox/run-in-sandbox; fills plan.mounts. Throws SandboxError.
std::vector<std::string> sandbox_layout(Plan& plan);

// Runs this program's sandboxed half with the user's arguments (argv without argv[0]) in the
// sandbox and returns its exit status. Throws SandboxError when bwrap could not set it up.
int run_in_sandbox(Plan& plan, const std::vector<std::string>& arguments);

// The host path behind a sandbox path, by the longest mount that holds it; the path itself
// when none does (a file of the sandbox's own).
std::string host_path(const Plan& plan, const std::string& sandbox_path);

}  // namespace sim
