// The simulator's command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace sim {

enum class Command { kBoot, kMatrix, kExplain, kList, kInit, kHelp, kVersion };
enum class Format { kText, kJson, kTsv, kJunit };

enum class LogFormat { kThreadtime, kBrief, kTime };  // logcat -v
enum class LogClock { kLibrary, kWall };              // what the log's timestamps follow

// What fails a matrix run (--fail-on), as bits.
enum FailOn : unsigned {
    kFailOnDefault = 1,   // a SKU ends on 0.img.gz
    kFailOnNone = 2,      // a SKU ends on no archive
    kFailOnFallback = 4,  // a SKU does not get its first choice
    kFailOnChanged = 8,   // a SKU's ending differs from the --baseline run's
};

// The names of an option's choices, as the command line takes them and the help, the messages
// and the documents show them: one table each, read both ways.
template <typename T>
struct Named {
    T value;
    const char* name;
};
inline constexpr Named<Format> kFormatNames[] = {
    {Format::kText, "text"},
    {Format::kJson, "json"},
    {Format::kTsv, "tsv"},
    {Format::kJunit, "junit"},
};
inline constexpr Named<LogFormat> kLogFormatNames[] = {
    {LogFormat::kThreadtime, "threadtime"},
    {LogFormat::kBrief, "brief"},
    {LogFormat::kTime, "time"},
};
inline constexpr Named<LogClock> kLogClockNames[] = {
    {LogClock::kLibrary, "library"},
    {LogClock::kWall, "wall"},
};
inline constexpr Named<FailOn> kFailOnNames[] = {
    {kFailOnDefault, "default"},
    {kFailOnNone, "none"},
    {kFailOnFallback, "fallback"},
    {kFailOnChanged, "changed"},
};

// The name of value in its table.
template <typename T, std::size_t N>
constexpr const char* name_of(const Named<T> (&names)[N], T value) {
    for (const Named<T>& n : names) {
        if (n.value == value) return n.name;
    }
    return names[0].name;
}

// "none, fallback": the names of FailOn bits, in the table's order.
std::vector<std::string> fail_on_names(unsigned bits);

// The arguments of mdm_img_transfer, as the caller passes them.
struct TransferCall {
    std::string mdm = "SDX55M";
    std::string link = "PCIe";
    std::optional<std::string> mhi_instance;  // unset: the library gets NULL
    std::string w_option = "/data/vendor/mdm";
    std::optional<std::string> g_option;  // unset: the library gets NULL
    int transfer_mode = 0;
};

// The arguments of the call by name, as a device directory's call file (call.conf) and the
// command line name them: the file's key is the option without its dashes. One table for both.
struct CallArgument {
    const char* key;     // in call.conf: "mdm"
    const char* option;  // on the command line: "--mdm"
};
inline constexpr CallArgument kCallArguments[] = {
    {"mdm", "--mdm"}, {"link", "--link"}, {"mhi-instance", "--mhi-instance"},
    {"w", "-w"},      {"g", "-g"},        {"mode", "--mode"},
};

// Sets the argument named key (a kCallArguments key) to value, as its option would; false for
// a key that is none. Throws UsageError "NAMED_AS wants a whole number ..." for a bad value
// (named_as null: the option's name).
bool set_call_argument(TransferCall& call, std::string_view key, const std::string& value,
                       const char* named_as);

// The argument's value as the call gets it: "SDX55M", "NULL" for an unset one.
std::string call_argument_text(const TransferCall& call, std::string_view key);

struct Options {
    Command command = Command::kBoot;
    Command help_for = Command::kHelp;      // kHelp: whose help (kMatrix, kExplain, kList: theirs)
    std::optional<std::string> device_dir;  // unset: the bundled example
    std::optional<std::string> skus;        // matrix: unset means DEVICE_DIR/skus.tsv
    std::vector<std::string> property_files;  // --property-file, in order: later ones win
    std::optional<std::string> vendor;        // --vendor: a directory or an image file
    std::optional<std::string> firmware;      // --firmware: a directory or a FAT image
    std::string firmware_at = "/vendor/firmware_mnt";
    std::optional<std::string> capture;  // explain: the logcat capture, "-" for stdin
    bool follow = false;                 // explain --follow: read on as the capture grows
    std::optional<std::string> overlay;
    std::optional<std::string> partitions;
    unsigned long long partition_size = 1024 * 1024;
    bool partitions_follow_links = false;  // write through a linked directory or partition
    std::vector<std::pair<std::string, std::string>> properties;  // --prop, in order
    TransferCall call;
    std::vector<std::string> call_given;  // the kCallArguments keys the command line set
    double port_after_s = 0;
    bool no_port = false;
    double time_scale = 1;
    std::optional<int> tool_exit;
    std::optional<int> tool_signal;
    // Bring-up failures rehearsed: partitions absent from by-name, the transfer tool absent
    // or not executable.
    std::vector<std::string> no_partitions;  // --no-partition, partition names, in order
    bool no_tool = false;
    bool tool_not_executable = false;
    Format format = Format::kText;
    bool junit_file_line = false;  // --junit-file-line: file and line on each JUnit test case
    LogFormat log_format = LogFormat::kThreadtime;
    LogClock log_clock = LogClock::kLibrary;
    std::optional<std::string> log_file;
    std::optional<std::string> plot_file;  // --plot: the phases' time line as SVG
    unsigned fail_on = 0;
    // matrix: SKUs that may trip --fail-on without failing it (--allow, then --allow-file's)
    std::vector<std::string> allow;
    std::vector<std::string> allow_files;
    bool strict = false;  // matrix: every warning about the SKU table fails the gate
    std::optional<std::string> baseline;     // matrix: a stored --format json run to compare with
    std::optional<std::string> write_allow;  // matrix: the allow file of today's failures
    // init: the new device directory and what its build.prop sets (--board, --revision,
    // --slot as "_a" or "_b", --carrier)
    std::optional<std::string> init_dir;
    std::optional<std::string> board, revision, slot, carrier;
    // explain: the device directory to reproduce the capture's boots in, and the boot (0: all)
    std::optional<std::string> reproduce;
    unsigned boot = 0;
};

// Throws UsageError. A first operand that is no path of the working directory and lies close
// to a subcommand's name is refused as a mistyped subcommand.
Options parse_options(int argc, char** argv);

// The help of a command, made from the option table (cli/option_table.h): the whole for kBoot
// (and kHelp, kVersion), a subcommand's own paragraphs and options for kMatrix, kExplain, kList
// and kInit.
const char* help_text(Command command = Command::kHelp);

// The subcommands, as the command line names them.
std::vector<std::string_view> subcommand_names();

// "KILL", "SIGKILL" or "9" to a signal number that ends a process; throws UsageError.
int parse_signal(const std::string& text);

}  // namespace sim
