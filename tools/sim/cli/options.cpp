#include "cli/options.h"

#include <catalogue.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "base/suggest.h"
#include "base/text.h"
#include "phone/image_map.h"

namespace sim {
namespace {

enum LongOnly {
    kMdm = 256,
    kLink,
    kMhiInstance,
    kMode,
    kProp,
    kPropertyFile,
    kOverlay,
    kPartitions,
    kPartitionSize,
    kPortAfter,
    kNoPort,
    kTimeScale,
    kToolExit,
    kToolSignal,
    kFormat,
    kVendor,
    kFirmware,
    kFirmwareAt,
    kLog,
    kLogClock,
    kFailOn,
    kVersion,
    kPartitionsFollowLinks,
    kAllow,
    kAllowFile,
    kNoPartition,
    kNoTool,
    kToolNotExecutable,
    kPlot,
    kJunitFileLine,
    kStrict,
    kBaseline,
    kWriteAllow,
    kBoard,
    kRevision,
    kSlot,
    kCarrier,
    kReproduce,
    kBoot,
    kFollow,
};

// clang-format off
const option kLongOptions[] = {
    {"mdm",            required_argument, nullptr, kMdm},
    {"link",           required_argument, nullptr, kLink},
    {"mhi-instance",   required_argument, nullptr, kMhiInstance},
    {"mode",           required_argument, nullptr, kMode},
    {"prop",           required_argument, nullptr, kProp},
    {"property-file",  required_argument, nullptr, kPropertyFile},
    {"overlay",        required_argument, nullptr, kOverlay},
    {"partitions",     required_argument, nullptr, kPartitions},
    {"partition-size", required_argument, nullptr, kPartitionSize},
    {"port-after",     required_argument, nullptr, kPortAfter},
    {"no-port",        no_argument,       nullptr, kNoPort},
    {"time-scale",     required_argument, nullptr, kTimeScale},
    {"tool-exit",      required_argument, nullptr, kToolExit},
    {"tool-signal",    required_argument, nullptr, kToolSignal},
    {"format",         required_argument, nullptr, kFormat},
    {"vendor",         required_argument, nullptr, kVendor},
    {"firmware",       required_argument, nullptr, kFirmware},
    {"firmware-at",    required_argument, nullptr, kFirmwareAt},
    {"log",            required_argument, nullptr, kLog},
    {"log-clock",      required_argument, nullptr, kLogClock},
    {"fail-on",        required_argument, nullptr, kFailOn},
    {"partitions-follow-links", no_argument, nullptr, kPartitionsFollowLinks},
    {"allow",          required_argument, nullptr, kAllow},
    {"allow-file",     required_argument, nullptr, kAllowFile},
    {"no-partition",   required_argument, nullptr, kNoPartition},
    {"no-tool",        no_argument,       nullptr, kNoTool},
    {"tool-not-executable", no_argument,  nullptr, kToolNotExecutable},
    {"plot",           required_argument, nullptr, kPlot},
    {"junit-file-line", no_argument,      nullptr, kJunitFileLine},
    {"strict",         no_argument,       nullptr, kStrict},
    {"baseline",       required_argument, nullptr, kBaseline},
    {"write-allow",    required_argument, nullptr, kWriteAllow},
    {"board",          required_argument, nullptr, kBoard},
    {"revision",       required_argument, nullptr, kRevision},
    {"slot",           required_argument, nullptr, kSlot},
    {"carrier",        required_argument, nullptr, kCarrier},
    {"reproduce",      required_argument, nullptr, kReproduce},
    {"boot",           required_argument, nullptr, kBoot},
    {"follow",         no_argument,       nullptr, kFollow},
    {"version",        no_argument,       nullptr, kVersion},
    {"help",           no_argument,       nullptr, 'h'},
    {nullptr,          0,                 nullptr, 0},
};
// clang-format on

// The subcommands; any other first operand is a device directory.
struct Subcommand {
    const char* name;
    Command command;
};
constexpr Subcommand kSubcommands[] = {
    {"matrix", Command::kMatrix},
    {"explain", Command::kExplain},
    {"list", Command::kList},
    {"init", Command::kInit},
};

const Subcommand* find_subcommand(const std::string& word) {
    for (const Subcommand& s : kSubcommands) {
        if (word == s.name) return &s;
    }
    return nullptr;
}

// The long option an unknown one most likely meant, from kLongOptions: "" when none is close.
std::string nearest_option(const std::string& given) {
    std::string word = given.substr(0, given.find('='));
    if (!starts_with(word, "--")) return "";
    std::vector<std::string_view> names;
    for (const option* o = kLongOptions; o->name != nullptr; ++o) names.emplace_back(o->name);
    const std::string nearest = nearest_word(word.substr(2), names);
    return nearest.empty() ? "" : "--" + nearest;
}

// "unknown option '--no-prot'; did you mean --no-port?", or for the start of several long
// options, which getopt takes for any one it starts alone, the options it could be.
[[noreturn]] void unknown_option(const std::string& given) {
    const std::string word = given.substr(0, given.find('='));
    std::vector<std::string> starting;
    for (const option* o = kLongOptions; o->name != nullptr && starts_with(word, "--"); ++o) {
        if (word.size() > 2 && starts_with(o->name, word.substr(2))) {
            starting.push_back(std::string("--") + o->name);
        }
    }
    if (starting.size() > 1) {
        throw UsageError("option '" + word + "' is ambiguous: " + join(starting, ", "));
    }
    const std::string nearest = nearest_option(given);
    throw UsageError("unknown option '" + given + "'" +
                     (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
}

// A first operand that names no subcommand is a device directory; a word that is no path and
// lies a slip away from a subcommand's name is a mistyped subcommand.
void check_not_mistyped(const std::string& word) {
    struct stat st;
    if (lstat(word.c_str(), &st) == 0 || errno != ENOENT) return;
    const std::string nearest = nearest_word(word, subcommand_names());
    if (nearest.empty()) return;
    throw UsageError("'" + word + "' is no device directory nor a command; did you mean " +
                     nearest + "?");
}

// One of the names of a table; a value that is none of them is refused, naming them all.
template <typename T, std::size_t N>
T choose(const char* option, const std::string& value, const Named<T> (&names)[N]) {
    std::string list;
    for (std::size_t i = 0; i < N; ++i) {
        if (value == names[i].name) return names[i].value;
        list += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + names[i].name;
    }
    throw UsageError(std::string(option) + " is " + list + ", not '" + value + "'");
}

unsigned parse_fail_on(const std::string& text) {
    unsigned bits = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        bits |= choose("--fail-on", text.substr(start, comma - start), kFailOnNames);
        if (comma == std::string::npos) return bits;
        start = comma + 1;
    }
}

// The C library's conversions take leading blanks, a '+' and (strtod) hex, "inf" and "nan";
// the help offers none of these, so a value is only the characters it shows.
bool plain_decimal(const char* text, bool sign, bool fraction) {
    const char* p = text;
    if (sign && *p == '-') ++p;
    if (*p < '0' || *p > '9') return false;
    for (; *p != '\0'; ++p) {
        const bool digit = *p >= '0' && *p <= '9';
        const bool decimal =
            fraction && (*p == '.' || *p == 'e' || *p == 'E' ||
                         ((*p == '-' || *p == '+') && (p[-1] == 'e' || p[-1] == 'E')));
        if (!digit && !decimal) return false;
    }
    return true;
}

long long parse_integer(const char* option, const char* text, long long low, long long high) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (!plain_decimal(text, low < 0, false) || errno != 0 || end == text || *end != '\0' ||
        value < low || value > high) {
        throw UsageError(std::string(option) + " wants a whole number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ", not '" + text + "'");
    }
    return value;
}

double parse_number(const char* option, const char* text, double low, double high) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (!plain_decimal(text, low < 0, true) || errno != 0 || end == text || *end != '\0' ||
        !std::isfinite(value) || value < low || value > high) {
        throw UsageError(std::string(option) + " wants a number from " + number_text(low) + " to " +
                         number_text(high) + ", not '" + text + "'");
    }
    return value;
}

unsigned long long parse_size(const char* text) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    unsigned long long unit = 1;
    if (end != text && *end != '\0' && end[1] == '\0') {
        switch (*end) {
            case 'K':
            case 'k':
                unit = 1ull << 10;
                ++end;
                break;
            case 'M':
            case 'm':
                unit = 1ull << 20;
                ++end;
                break;
            case 'G':
            case 'g':
                unit = 1ull << 30;
                ++end;
                break;
            default: break;
        }
    }
    constexpr unsigned long long kMax = 1ull << 32;
    // Digits, then at most the unit: not " 1M", "+1M", "0x10" or "1M ".
    const std::size_t digits = std::strspn(text, "0123456789");
    const bool plain =
        digits > 0 && (text[digits] == '\0' || (std::strchr("KkMmGg", text[digits]) != nullptr &&
                                                text[digits + 1] == '\0'));
    if (!plain || errno != 0 || end == text || *end != '\0' || value == 0 || value > kMax / unit) {
        throw UsageError(std::string("--partition-size wants a size such as 65536, 512K or 2M "
                                     "(at most 4G), not '") +
                         text + "'");
    }
    return value * unit;
}

// The first control character in text (a line break, a tab, ...), as the message names it.
std::string control_in(std::string_view text) {
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) continue;
        if (c == '\n') return "a line break";
        if (c == '\r') return "a carriage return";
        if (c == '\t') return "a tab";
        char hex[8];
        std::snprintf(hex, sizeof(hex), "0x%02X", u);
        return std::string("the control character ") + hex;
    }
    return "";
}

std::pair<std::string, std::string> parse_property(const char* text) {
    const char* eq = std::strchr(text, '=');
    if (eq == nullptr || eq == text) {
        throw UsageError(std::string("--prop wants KEY=VALUE, not '") + text + "'");
    }
    std::string value = eq + 1;
    const std::string key(text, eq);
    // A property is one line of a property file: no line break or other control character.
    if (!control_in(key).empty()) {
        throw UsageError("--prop: the key holds " + control_in(key) + "; a key is one word");
    }
    if (!control_in(value).empty()) {
        throw UsageError("--prop " + key + ": the value holds " + control_in(value) +
                         "; a property value is one line of text");
    }
    if (value.size() > quarnel::contract::kLongestPropertyValue) {
        throw UsageError(std::string("--prop ") + std::string(text, eq) +
                         ": a property value holds at most " +
                         std::to_string(quarnel::contract::kLongestPropertyValue) + " bytes");
    }
    return {std::string(text, eq), value};
}

// The bring-up failures to rehearse are a boot's: the matrix runs no tool and writes scratch
// partitions of its own.
void check_rehearsals(const Options& o) {
    if (!o.no_partitions.empty()) (void)absent_partitions(o.no_partitions);
    if (o.no_tool && o.tool_not_executable) {
        throw UsageError("--no-tool and --tool-not-executable exclude each other");
    }
    if ((o.no_tool || o.tool_not_executable) && (o.tool_exit || o.tool_signal)) {
        throw UsageError(std::string(o.no_tool ? "--no-tool" : "--tool-not-executable") +
                         " leaves no tool to run, so " +
                         (o.tool_exit ? "--tool-exit" : "--tool-signal") + " has nothing to do");
    }
    if (o.command != Command::kBoot &&
        (!o.no_partitions.empty() || o.no_tool || o.tool_not_executable)) {
        throw UsageError(std::string(!o.no_partitions.empty() ? "--no-partition"
                                     : o.no_tool              ? "--no-tool"
                                                              : "--tool-not-executable") +
                         " is for a boot; the matrix writes scratch partitions and runs no tool");
    }
}

}  // namespace

bool set_call_argument(TransferCall& call, std::string_view key, const std::string& value,
                       const char* named_as) {
    if (key == "mdm") {
        call.mdm = value;
    } else if (key == "link") {
        call.link = value;
    } else if (key == "mhi-instance") {
        call.mhi_instance = value;
    } else if (key == "w") {
        call.w_option = value;
    } else if (key == "g") {
        call.g_option = value;
    } else if (key == "mode") {
        call.transfer_mode = static_cast<int>(parse_integer(
            named_as != nullptr ? named_as : "--mode", value.c_str(), -2147483647 - 1, 2147483647));
    } else {
        return false;
    }
    return true;
}

std::string call_argument_text(const TransferCall& call, std::string_view key) {
    if (key == "mdm") return call.mdm;
    if (key == "link") return call.link;
    if (key == "mhi-instance") return call.mhi_instance.value_or("NULL");
    if (key == "w") return call.w_option;
    if (key == "g") return call.g_option.value_or("NULL");
    return std::to_string(call.transfer_mode);
}

std::vector<std::string> fail_on_names(unsigned bits) {
    std::vector<std::string> names;
    for (const Named<FailOn>& n : kFailOnNames) {
        if (bits & n.value) names.emplace_back(n.name);
    }
    return names;
}

int parse_signal(const std::string& text) {
    std::string name = text;
    if (starts_with(name, "SIG")) name = name.substr(3);
    int number = 0;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        number = static_cast<int>(parse_integer("--tool-signal", name.c_str(), 1, NSIG - 1));
    } else {
        for (int i = 1; i < NSIG && number == 0; ++i) {
            const char* abbrev = sigabbrev_np(i);
            if (abbrev != nullptr && name == abbrev) number = i;
        }
    }
    // Signals whose default action does not end the process would leave the library's
    // waitpid blocked, or the tool running on.
    switch (number) {
        case 0: throw UsageError("--tool-signal: unknown signal '" + text + "'");
        case SIGCHLD:
        case SIGCONT:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGURG:
        case SIGWINCH:
            throw UsageError("--tool-signal " + text +
                             " does not end a process; pick one "
                             "that does, such as KILL, TERM or SEGV");
        default: return number;
    }
}

namespace {

// -w, -g, --mdm, --link, --mhi-instance and --mode: the arguments of mdm_img_transfer. False
// for an option of another group.
bool call_option(int c, Options& o) {
    const char* key = c == 'w'            ? "w"
                      : c == 'g'          ? "g"
                      : c == kMdm         ? "mdm"
                      : c == kLink        ? "link"
                      : c == kMhiInstance ? "mhi-instance"
                      : c == kMode        ? "mode"
                                          : nullptr;
    if (key == nullptr) return false;
    (void)set_call_argument(o.call, key, optarg, nullptr);
    o.call_given.emplace_back(key);
    return true;
}

// The phone's properties, images and partitions.
bool device_option(int c, Options& o) {
    switch (c) {
        case kProp: o.properties.push_back(parse_property(optarg)); return true;
        case kPropertyFile: o.property_files.emplace_back(optarg); return true;
        case kVendor: o.vendor = optarg; return true;
        case kFirmware: o.firmware = optarg; return true;
        case kFirmwareAt:
            o.firmware_at = optarg;
            if (o.firmware_at != "/vendor/firmware_mnt" && o.firmware_at != "/firmware") {
                throw UsageError("--firmware-at is /vendor/firmware_mnt or /firmware, not '" +
                                 o.firmware_at + "'");
            }
            return true;
        case kOverlay: o.overlay = optarg; return true;
        case kPartitions: o.partitions = optarg; return true;
        case kPartitionSize: o.partition_size = parse_size(optarg); return true;
        case kPartitionsFollowLinks: o.partitions_follow_links = true; return true;
        case kNoPartition: o.no_partitions.emplace_back(optarg); return true;
        default: return false;
    }
}

// The port's coming and the pace of the library's pauses.
bool port_option(int c, Options& o, bool& port_after_given) {
    switch (c) {
        case kPortAfter:
            o.port_after_s = parse_number("--port-after", optarg, 0, 1e6);
            port_after_given = true;
            return true;
        case kNoPort: o.no_port = true; return true;
        case kTimeScale: o.time_scale = parse_number("--time-scale", optarg, 1, 1e6); return true;
        default: return false;
    }
}

// What the stand-in transfer tool does, or that it is missing.
bool tool_option(int c, Options& o) {
    switch (c) {
        case kToolExit:
            o.tool_exit = static_cast<int>(parse_integer("--tool-exit", optarg, 0, 255));
            return true;
        case kToolSignal: o.tool_signal = parse_signal(optarg); return true;
        case kNoTool: o.no_tool = true; return true;
        case kToolNotExecutable: o.tool_not_executable = true; return true;
        default: return false;
    }
}

// How and where the run is shown: the format, the log's layout, file and clock, the plot.
bool output_option(int c, Options& o) {
    switch (c) {
        case kFormat: o.format = choose("--format", optarg, kFormatNames); return true;
        case 'v': o.log_format = choose("-v", optarg, kLogFormatNames); return true;
        case kLog: o.log_file = optarg; return true;
        case kLogClock: o.log_clock = choose("--log-clock", optarg, kLogClockNames); return true;
        case kPlot: o.plot_file = optarg; return true;
        case kReproduce: o.reproduce = optarg; return true;
        case kBoot:
            o.boot = static_cast<unsigned>(parse_integer("--boot", optarg, 1, 1000000));
            return true;
        case kJunitFileLine: o.junit_file_line = true; return true;
        case kFollow: o.follow = true; return true;
        default: return false;
    }
}

// The matrix's gate: --fail-on and the SKUs allowed to trip it.
bool matrix_option(int c, Options& o) {
    switch (c) {
        case kFailOn: o.fail_on |= parse_fail_on(optarg); return true;
        case kAllow: o.allow.emplace_back(optarg); return true;
        case kAllowFile: o.allow_files.emplace_back(optarg); return true;
        case kStrict: o.strict = true; return true;
        case kBaseline: o.baseline = optarg; return true;
        case kWriteAllow: o.write_allow = optarg; return true;
        default: return false;
    }
}

// What init writes into the new directory's build.prop.
bool init_option(int c, Options& o) {
    switch (c) {
        case kBoard: o.board = optarg; return true;
        case kRevision: {
            const std::string text = optarg;
            const std::size_t digits = starts_with(text, "0x") || starts_with(text, "0X") ? 2 : 0;
            if (text.size() == digits ||
                text.find_first_not_of("0123456789abcdefABCDEF", digits) != std::string::npos) {
                throw UsageError(
                    "--revision is the board revision in hexadecimal (B2B0 or "
                    "0xB2B0), not '" +
                    text + "'");
            }
            o.revision = text;
            return true;
        }
        case kSlot: {
            const std::string text = optarg;
            if (text != "a" && text != "b" && text != "_a" && text != "_b") {
                throw UsageError("--slot is a or b, not '" + text + "'");
            }
            o.slot = text[0] == '_' ? text : "_" + text;
            return true;
        }
        case kCarrier: o.carrier = optarg; return true;
        default: return false;
    }
}

// The operands after a subcommand (or the device directory of a boot), into o.
void take_operands(const Subcommand* sub, std::vector<std::string> operands, Options& o) {
    if (sub != nullptr && sub->command == Command::kMatrix) {
        o.command = Command::kMatrix;
        operands.erase(operands.begin());
        if (operands.size() > 2) throw UsageError("matrix takes DEVICE_DIR and SKUS, no more");
        if (!operands.empty()) o.device_dir = operands[0];
        if (operands.size() > 1) o.skus = operands[1];
    } else if (sub != nullptr && sub->command == Command::kList) {
        o.command = Command::kList;
        if (operands.size() != 1)
            throw UsageError("list takes no operand, got '" + operands[1] + "'");
    } else if (sub != nullptr && sub->command == Command::kInit) {
        o.command = Command::kInit;
        if (operands.size() != 2) throw UsageError("init takes one DIR, the directory to make");
        o.init_dir = operands[1];
    } else if (sub != nullptr && sub->command == Command::kExplain) {
        o.command = Command::kExplain;
        if (operands.size() != 2) throw UsageError("explain takes one LOGCAT capture ('-': stdin)");
        o.capture = operands[1];
    } else {
        if (operands.size() > 1) {
            throw UsageError("one device directory at most, got '" + operands[1] + "' too");
        }
        if (!operands.empty()) o.device_dir = operands[0];
    }
}

// Options that each parse alone but do not go together, or not with this command.
void check_combinations(const Options& o, bool port_after_given) {
    if (o.no_port && port_after_given)
        throw UsageError("--no-port and --port-after exclude each other");
    if (o.tool_exit && o.tool_signal)
        throw UsageError("--tool-exit and --tool-signal exclude each other");
    if (o.command == Command::kExplain && o.format != Format::kText && o.format != Format::kJson) {
        throw UsageError(std::string("--format ") + name_of(kFormatNames, o.format) +
                         " is for the matrix; explain shows text or json");
    }

    if (o.firmware_at != "/vendor/firmware_mnt" && !o.firmware) {
        throw UsageError("--firmware-at places --firmware, which is not given");
    }
    if ((o.format == Format::kTsv || o.format == Format::kJunit) && o.command != Command::kMatrix) {
        throw UsageError(std::string("--format ") + name_of(kFormatNames, o.format) +
                         " is for the matrix; a boot and the list show text or json");
    }
    const bool init_options = o.board || o.revision || o.slot || o.carrier;
    if (init_options && o.command != Command::kInit) {
        throw UsageError(std::string(o.board      ? "--board"
                                     : o.revision ? "--revision"
                                     : o.slot     ? "--slot"
                                                  : "--carrier") +
                         " is for init; a boot takes the board from build.prop (or --prop)");
    }
    if (o.command == Command::kInit &&
        std::find(o.call_given.begin(), o.call_given.end(), "mdm") == o.call_given.end()) {
        throw UsageError(
            "init wants --mdm RECORD, the image map's record the board's modem uses "
            "(quarnel-sim list shows them)");
    }
    if (o.reproduce && o.command != Command::kExplain) {
        throw UsageError("--reproduce makes a device directory from a capture explain reads");
    }
    if (o.boot != 0 && !o.reproduce) {
        throw UsageError(
            "--boot picks the boot --reproduce makes a directory of, which is not given");
    }
    if (o.baseline && o.command != Command::kMatrix) {
        throw UsageError("--baseline compares a matrix with a stored one; a boot has none");
    }
    if ((o.fail_on & kFailOnChanged) && !o.baseline) {
        throw UsageError("--fail-on changed compares with a --baseline, which is not given");
    }
    if (o.write_allow && (o.command != Command::kMatrix || o.fail_on == 0)) {
        throw UsageError(
            "--write-allow writes the SKUs that trip the matrix's --fail-on, which "
            "is not given");
    }
    if (o.strict && o.command != Command::kMatrix) {
        throw UsageError("--strict is for the matrix's SKU table");
    }
    if (o.junit_file_line && o.format != Format::kJunit) {
        throw UsageError("--junit-file-line shapes --format junit, which is not given");
    }
    if ((!o.allow.empty() || !o.allow_files.empty()) && o.command != Command::kMatrix) {
        throw UsageError(std::string(o.allow.empty() ? "--allow-file" : "--allow") +
                         " is for the matrix's --fail-on");
    }
    if ((!o.allow.empty() || !o.allow_files.empty()) && o.fail_on == 0) {
        throw UsageError(std::string(o.allow.empty() ? "--allow-file" : "--allow") +
                         " lets SKUs trip --fail-on, which is not given");
    }
    for (const std::string& sku : o.allow) {
        if (sku.empty()) throw UsageError("--allow wants a SKU label, not ''");
    }
    if (o.follow && o.command != Command::kExplain) {
        throw UsageError("--follow is for explain: it reads a capture as it grows");
    }
    if (o.follow && o.capture == "-") {
        throw UsageError(
            "--follow reads a file as it grows; standard input is told as it comes "
            "without it");
    }
    if (o.plot_file && o.command == Command::kMatrix) {
        throw UsageError("--plot draws a boot's phases or a capture's; the matrix has none");
    }
    if (o.fail_on != 0 && o.command != Command::kMatrix) {
        throw UsageError("--fail-on is for the matrix; a boot's exit status is its result");
    }
    check_rehearsals(o);
}

}  // namespace

Options parse_options(int argc, char** argv, bool check_paths) {
    Options o;
    bool port_after_given = false;
    bool help = false;
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, ":hw:g:v:", kLongOptions, nullptr)) != -1) {
        // Read on, for the subcommand whose help is asked ("matrix --help").
        if (c == 'h') {
            help = true;
            continue;
        }
        if (c == kVersion) {
            o.command = Command::kVersion;
            return o;
        }
        if (call_option(c, o) || device_option(c, o) || port_option(c, o, port_after_given) ||
            tool_option(c, o) || output_option(c, o) || matrix_option(c, o) || init_option(c, o)) {
            continue;
        }
        if (help) continue;  // past --help, a faulty option goes unsaid: the help is shown
        if (c == ':') throw UsageError(std::string(argv[optind - 1]) + " needs a value");
        unknown_option(argv[optind - 1]);
    }
    std::vector<std::string> operands(argv + optind, argv + argc);
    const Subcommand* sub = operands.empty() ? nullptr : find_subcommand(operands[0]);
    if (sub == nullptr && !operands.empty() && check_paths) check_not_mistyped(operands[0]);
    if (sub != nullptr && help) {
        // "quarnel-sim matrix --help": the subcommand's own help.
        o.command = Command::kHelp;
        o.help_for = sub->command;
        return o;
    }
    if (help) {
        o.command = Command::kHelp;
        return o;
    }
    take_operands(sub, std::move(operands), o);
    check_combinations(o, port_after_given);
    return o;
}

std::vector<std::string_view> subcommand_names() {
    std::vector<std::string_view> names;
    for (const Subcommand& s : kSubcommands) names.emplace_back(s.name);
    return names;
}

namespace {

const char* whole_help();

// The help's blocks, as blank lines part them.
std::vector<std::string> help_blocks() {
    std::vector<std::string> blocks;
    const std::string text = whole_help();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\n\n", start);
        if (end == std::string::npos) end = text.size();
        blocks.push_back(text.substr(start, end - start) + "\n");
        start = end + 2;
    }
    return blocks;
}

// The entries of an option block whose first line names one of the options, each with the
// lines that continue it.
std::string entries_of(const std::string& block, std::initializer_list<std::string_view> names) {
    std::string out;
    bool keep = false;
    std::size_t start = 0;
    while (start < block.size()) {
        const std::size_t end = block.find('\n', start);
        const std::string line = block.substr(start, end - start + 1);
        start = end + 1;
        if (starts_with(line, "  -")) {
            keep = false;
            for (std::string_view n : names) keep = keep || starts_with(line.substr(2), n);
        } else if (!starts_with(line, "   ")) {
            keep = false;
        }
        if (keep) out += line;
    }
    return out;
}

// A subcommand's help: its usage, its paragraphs and option blocks (those that begin with its
// name, or headed by it, "Matrix:"), the options of the whole it takes, and the exit status.
// exit_status, when given, stands for the whole's block: a command whose status is not a
// boot's result.
std::string subcommand_help(const std::string& name, const std::string& usage,
                            std::initializer_list<std::string_view> device_options,
                            std::initializer_list<std::string_view> output_options,
                            const char* exit_status = nullptr) {
    std::string header = name;
    header[0] = static_cast<char>(header[0] - 'a' + 'A');
    header += ":";
    std::string text = "Usage: quarnel-sim " + usage + "\n";
    std::string device, output, exit;
    for (const std::string& b : help_blocks()) {
        if (starts_with(b, "quarnel-sim " + name + " ") || starts_with(b, header + "\n")) {
            text += "\n" + b;
        } else if (starts_with(b, "Device:\n")) {
            device = entries_of(b, device_options);
        } else if (starts_with(b, "Output:\n")) {
            output = entries_of(b, output_options);
        } else if (starts_with(b, "Exit status")) {
            exit = b;
        }
    }
    if (!device.empty()) text += "\nDevice:\n" + device;
    if (!output.empty()) text += "\nOutput:\n" + output;
    return text + "\n" + (exit_status != nullptr ? std::string(exit_status) : exit);
}

}  // namespace

const char* help_text(Command command) {
    static const std::string init =
        subcommand_help("init",
                        "init DIR --mdm RECORD [--board NAME] [--revision HEX] "
                        "[--slot a|b] [--carrier NAME] [call options]",
                        {}, {"-h"});
    static const std::string matrix =
        subcommand_help("matrix", "matrix [OPTIONS] [DEVICE_DIR [SKUS]]",
                        {"--prop", "--property-file", "--vendor", "--firmware", "--overlay"},
                        {"--format", "--junit-file-line", "-h"});
    static const std::string explain =
        subcommand_help("explain", "explain [OPTIONS] LOGCAT", {"--property-file"},
                        {"--format", "--reproduce", "--boot", "--plot", "-h"},
                        "Exit status: 0 when the capture holds a boot of the library's, whatever "
                        "the boots' results;\n64 for a bad command line, 65 for a capture that "
                        "cannot be read or holds no line of\nthe library's, or a --plot file "
                        "that cannot be written, 70 for an internal failure, 74\nwhen standard "
                        "output could not be written (a full disk).\n");
    static const std::string list = subcommand_help("list", "list [--format json]", {}, {"-h"});
    if (command == Command::kMatrix) return matrix.c_str();
    if (command == Command::kExplain) return explain.c_str();
    if (command == Command::kList) return list.c_str();
    if (command == Command::kInit) return init.c_str();
    return whole_help();
}

namespace {

const char* whole_help() {
    return R"(Usage: quarnel-sim [OPTIONS] [DEVICE_DIR]
  or:  quarnel-sim matrix [OPTIONS] [DEVICE_DIR [SKUS]]
  or:  quarnel-sim explain LOGCAT
  or:  quarnel-sim list [--format json]
  or:  quarnel-sim init DIR --mdm RECORD [--board NAME] [--revision HEX] [--slot a|b]
                            [--carrier NAME]

Boots a phone's external modem on this desktop: runs the shipped libquarnel.so, with host
stand-ins for libcutils and liblog, inside a bubblewrap sandbox laid out from DEVICE_DIR on the
phone's real paths, calls mdm_img_transfer and shows on standard output what happened: the
library's log as logcat prints it, the FSG archive names tried and the one chosen, the EFS
partition written and its byte count, the transfer tool's command line, and the result with what
it means. The exit status is the result of mdm_img_transfer (0, 1 or 2).

Without DEVICE_DIR the bundled example phone is booted (examples/device in the sources,
share/quarnel-sim/example once installed; its partitions then go to
$XDG_CACHE_HOME/quarnel-sim/example-partitions).

A device directory holds:
  build.prop            the system properties, one key=value a line, # comments
  call.conf             the call's arguments (mdm, link, mhi-instance, w, g, mode: the options'
                        names), one key=value a line, # comments; the command line wins
  vendor/fsg/*.img.gz   the FSG archives, seen as /vendor/fsg
  vendor/firmware_mnt/...
                        the firmware image trees, seen as /vendor/firmware_mnt/...
  firmware/...          seen as /firmware/... (MDM9x55 and DEFAULT records)
  partitions/           the by-name partitions, seen as /dev/block/bootdevice/by-name; the
                        ones the image map names are created (sparse, --partition-size)
                        when absent. Nothing else outside the sandbox is written.

The transfer tool /vendor/bin/ks is a stand-in that checks what it is asked to serve: every
-s id:path names an existing file or partition, the port exists, and the EFS partition given is
the boot slot's. It reports what is missing and exits 0 when all is there, 1 when not.

Call of mdm_img_transfer:
  --mdm NAME            modem name (default SDX55M)
  --link TYPE           link type (default PCIe; the library accepts only PCIe...)
  --mhi-instance NAME   MHI instance: the port is /dev/mhi_NAME_pipe_2
                        (default: NULL, the port is /dev/mhi_pipe_2)
  -w VALUE              value of the tool's -w (default /data/vendor/mdm)
  -g VALUE              value of the tool's -g (default: NULL, no -g)
  --mode N              transfer_mode: 1 adds -m, 2 adds -i, 3 adds -t 0, others nothing
                        (default 0)

Device:
  --prop KEY=VALUE      set a property over the property files; an empty VALUE makes the key
                        absent (repeatable, later ones win)
  --property-file FILE  a property file (default DEVICE_DIR/build.prop): build.prop lines
                        (key=value; import lines and other directives are skipped with a
                        note) or `adb shell getprop` output ([key]: [value]). Repeatable:
                        each file lies over the ones before (build.prop, then a getprop dump).
                        A value longer than 91 bytes is ignored, as the phone does, with a note.
                        UTF-8 (with or without a byte-order mark) or UTF-16 with one; lines may
                        end in LF, CR LF or CR CR LF.
  --vendor PATH         the phone's /vendor in place of DEVICE_DIR/vendor: a directory, or an
                        image file (Android sparse or raw, ext4 or EROFS) whose fsg/ and
                        firmware_mnt/ are extracted inside the sandbox, never mounted;
                        /vendor/bin stays the stand-in tool
  --firmware PATH       the modem's firmware partition: a FAT image (FAT12, 16 or 32) or a
                        directory, whose root holds image/...
  --firmware-at DIR     where --firmware appears: /vendor/firmware_mnt (default) or /firmware
  --overlay DIR         a directory with the device directory's layout laid over it; its
                        files win (the bundled example's archives are built into one)
  --partitions DIR      where the partitions live (default: the overlay's partitions/ when an
                        overlay is in use, else DEVICE_DIR/partitions)
  --partition-size SIZE
                        size of partitions created when absent: bytes, or with K, M or G
                        (default 1M)
  --partitions-follow-links
                        write the partitions even when the partitions directory is a
                        symbolic link, or a partition is a symbolic link or has a second hard
                        link; refused otherwise, since writing through one changes a file
                        elsewhere
  --no-partition NAME   rehearse a phone whose partition table lacks NAME, one the image map
                        names (mdm1m9kefs3 for both slots): it is absent from
                        /dev/block/bootdevice/by-name, which then holds the map's other
                        partitions only; the partitions directory is left as it is (repeatable)

Port and time:
  --port-after SECONDS  the port node appears once the library has polled for SECONDS of
                        its own wait (default 0: present from the start; past 99.9, after
                        the library has given up)
  --no-port             the port node never appears: the library gives up after its full
                        count of 1200 queries (about 100 s of polling)
  --time-scale N        sleep 1/N of every pause the library asks for, N from 1 (real time,
                        the default) to 1000000; the count of queries stays the same
On a terminal the wait shows a live line: the query count against the library's 1200, the
phase, and the time left of the library's wait.

Transfer tool:
  --tool-exit N         the stand-in tool exits with N (0-255) whatever it finds
                        (11 is the code the library reports as result 2)
  --tool-signal SIG     the stand-in tool kills itself with SIG (KILL, TERM, 9, ...)
  --no-tool             /vendor/bin/ks is absent, as on a vendor image without it
  --tool-not-executable
                        /vendor/bin/ks is there with mode 0644, as on a vendor image that
                        installs it without its execute bits

quarnel-sim matrix [DEVICE_DIR [SKUS]] runs the library's own FSG provisioning once per row of
SKUS (default DEVICE_DIR/skus.tsv) against scratch partitions inside the sandbox, and prints
for each SKU the profile, the ladder of archive names tried and the archive that would be
written, marking SKUs that fall back to 0.img.gz or to no archive at all. SKUS is a table with
a header of property keys, tab-separated (.tsv) or comma-separated (.csv, "quoted" cells
allowed, ';' in place of ',' when the header has no comma); a column named "sku" labels the
rows, '#' lines are skipped, an empty cell makes that key absent, and keys not in the table keep
their device value. A table that cannot be read whole is exit 65, whatever --fail-on.

Matrix:
  --fail-on ENDINGS     exit 1, naming the SKUs on standard error, when a SKU ends on
                        default (0.img.gz), none (no archive) or fallback (anything but its
                        first choice), or changed (its archive, partition, bytes written or
                        result differ from the --baseline run's); comma-separated or repeated
  --baseline PREV.json  compare with a run stored by --format json: every SKU whose archive,
                        partition, bytes written or result changed is named with what changed
                        (failing --fail-on changed), and SKUs new or gone since are noted
  --allow SKU           SKU may trip --fail-on without failing it, like a lint baseline: its
                        ending is noted, and noted as stale once it passes (repeatable); a SKU
                        the table does not hold is an error
  --allow-file FILE     the same for each SKU in FILE, one a line ('#' comments, blank lines
                        skipped; UTF-8 or UTF-16 with a byte-order mark, CR LF line ends)
  --write-allow FILE    write the SKUs that trip --fail-on today to FILE as an allow file
                        for --allow-file (FILE is replaced once the matrix has run)
  --strict              every warning about SKUS fails the gate (exit 1), said as an error
                        with its file, line and column: a column the library never reads
                        (ro.vendor.hw.hw_rev), a value it would ignore (a '/', a factory flag
                        that is no number, a revision that is not hexadecimal), a row that sets
                        nothing it reads

quarnel-sim explain LOGCAT reads a logcat capture ('-': standard input; any adb logcat -v
layout but thread and raw, with uid, year, zone, epoch and the other modifiers; a dumpstate
bugreport, .txt or adb bugreport's .zip; other tags, programs and boots mixed in, or the
simulator's own output) and prints for each boot that libquarnel logged the same "what
happened" story that a simulated boot ends with, and what to check next. Each boot is checked
against the phone's properties, a bugreport's SYSTEM PROPERTIES or the --property-file files
given (a getprop dump, a build.prop, a bugreport): a slot, secure hardware or archive-name field
that contradicts what the log shows the library did is a note naming both lines. SELinux
denials on the library's domains and paths (logcat's, dmesg's, a bugreport's KERNEL LOG, auditd's)
are tied to their boot and named as the cause where they are one, with the rule the policy lacks
and the integration kit's file to put it in; a permissive one is a warning. From standard input
('-') each boot is told as soon as its last line arrives, and the count comes at the end, so
that `adb logcat | quarnel-sim explain -` tells a live phone's boots as they happen.

Explain:
  --follow              read LOGCAT on as it grows, as tail -f does, telling each boot as its
                        last line arrives, until interrupted (SIGINT or SIGTERM: the count
                        of what was read is printed, and the exit status is 0)

quarnel-sim list prints the library's own tables, as the library holds them: the image map's
records (their names, image directories and the -s id:path pairs the transfer tool gets, and
how the library picks one), the boards whose FSG archive names carry a revision name and their
rules, every property the library reads and what it decides, and the FSG archive names the
ladder tries. Nothing is booted.

quarnel-sim init DIR --mdm RECORD writes a new device directory ready to fill, for a board whose
modem uses RECORD of the image map: the record's images as empty placeholders (which the first
boot's stand-in tool reports as empty), a build.prop with every property the library reads
(commented where not given), call.conf with the call (--mdm and any other call option), the
header of skus.tsv and a README.md of what to put where. DIR must be absent or empty.

Init:
  --board NAME          ro.vendor.hw.device, the board's name
  --revision HEX        ro.vendor.hw.hwrev, its revision (B2B0 or 0xB2B0)
  --slot a|b            ro.boot.slot_suffix, the boot slot (_a or _b)
  --carrier NAME        ro.carrier, the carrier it is sold for

Output:
  --format text|json|tsv|junit
                        text for people (default), json for scripts (boot, matrix, explain,
                        list), tsv for the matrix, junit for the matrix as CI systems read
                        test reports (JUnit XML valid under the Jenkins xUnit plugin's
                        junit-10.xsd and Ant's JUnit.xsd: a test case per SKU, --fail-on as
                        failures, each row's FILE:LINE and ladder in the suite's system-out)
  --junit-file-line     with --format junit: file and line attributes and a system-out on
                        each test case, and the counts on testsuites, as some annotation
                        readers want them (neither schema allows these)
  -v threadtime|brief|time  logcat's format of the log lines (default threadtime)
  --log FILE            the log lines go to FILE instead of standard output
  --log-clock library|wall  what the log's times follow: the library's clock, on which every
                        pause counts in full whatever --time-scale (default), or the wall's
  --reproduce DIR       explain: also write a device directory whose simulated boot tells the
                        capture's story row for row (properties, the archives found and not,
                        the record's images, the call); what the capture cannot tell is in its
                        README.md. Several boots: DIR/boot-N each
  --boot N              with --reproduce: the capture's boot N alone, in DIR
  --plot FILE.svg       draw the call's phases (profile and ladder, EFS copy, port wait,
                        tool's run, total) on a time line in FILE.svg, logarithmic above 1 ms,
                        with the boot's end marked (booted, failed, the tool exited 11); for
                        explain, one group a boot told, all on the one axis
  -h, --help            this text (after matrix or explain: that command's own)
  --version             the simulator's version and the library it runs

Exit status: the result of mdm_img_transfer (0 booted, 1 failed, 2 the tool exited 11);
0 for a matrix that ran (1 when it tripped --fail-on or, under --strict, the table warned), a
capture explained, the list printed or a directory made by init; 64 for a bad command line, 65
for a missing or malformed device directory, call.conf, property file, SKU table, baseline,
vendor or firmware image, a capture with no line of the library's, or an init DIR that is not
empty, 69 when the sandbox cannot be set up, 70 for an internal failure, 74 when standard
output, the --log or --write-allow file or init's files could not be written (a full disk).
)";
}

}  // namespace

}  // namespace sim
