/*
 * Turns the command line into an Options value and builds the help, both from the rows of
 * SIM_OPTIONS. parse_options runs getopt_long over tables made from the rows, finds the row for
 * each value it returns and offers it to one group function after another until one applies it.
 * Single values are checked as they are read; the operands then settle the command, and only after
 * that are combinations checked. Bad input leaves as a UsageError. The scan goes through getopt's
 * globals (optarg, optind, opterr), so two parses must not run at once.
 */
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
#include <stdexcept>
#include <string_view>

#include "base/suggest.h"
#include "base/text.h"
#include "cli/option_table.h"
#include "phone/image_map.h"

namespace sim {
namespace {

// The parser's name for each row of the option table.
enum class OptionId {
// Takes the first column and swallows the others, so the table can gain a column without a change
// here. The ids and kOptionRows expand the same list, so an id's number is also its row's index:
// kMdm is 0, kLink 1, kMode 5.
#define SIM_OPTION_ID(id, ...) k##id,
    SIM_OPTIONS(SIM_OPTION_ID)
#undef SIM_OPTION_ID
};

// The text members point at string literals from the table, so rows can be constant expressions,
// and pointers to them or to their names stay valid for the whole run.
struct OptionRow {
    OptionId id;
    char short_name;        // 0: none
    const char* long_name;  // nullptr: none
    // Decides more than the help's text: long_options and short_options make the option require a
    // value when this is set. The functions that read optarg rely on it, as getopt leaves optarg
    // null for an option without a value.
    const char* value;      // nullptr: the option takes no value
    Section section;
    unsigned listed_in;
    const char* help;
};

// The macro fills the members by position, so its order has to match OptionRow. The section comes
// unqualified from the table and gets its Section:: here.
constexpr OptionRow kOptionRows[] = {
#define SIM_OPTION_ROW(id, short_name, long_name, value, section, listed_in, help) \
    {OptionId::k##id, short_name, long_name, value, Section::section, listed_in, help},
    SIM_OPTIONS(SIM_OPTION_ROW)
#undef SIM_OPTION_ROW
};

// Two rows of one name would leave getopt to take the first and the help to show both.
constexpr bool names_unique() {
    for (std::size_t i = 0; i < std::size(kOptionRows); ++i) {
        const OptionRow& a = kOptionRows[i];
        // A row with neither name could not be given on a command line.
        if (a.short_name == 0 && a.long_name == nullptr) return false;
        for (std::size_t j = i + 1; j < std::size(kOptionRows); ++j) {
            const OptionRow& b = kOptionRows[j];
            // 0 stands for "no letter" and is shared by most rows, so it must not count as a
            // clash.
            if (a.short_name != 0 && a.short_name == b.short_name) return false;
            // The names are compared as text through string_view; comparing the two pointers would
            // compare addresses, which says nothing about equal spelling.
            if (a.long_name != nullptr && b.long_name != nullptr &&
                std::string_view(a.long_name) == b.long_name) {
                return false;
            }
        }
    }
    return true;
}
// Runs the check while compiling, so a clashing row stops the build rather than surfacing as an
// option that cannot be reached.
static_assert(names_unique(), "every option has a name, and no two rows share one");

// getopt_long's value for a long option: past every character, the row's index.
constexpr int kFirstRowValue = 256;

// getopt_long's table of the long options, made from the rows.
const option* long_options() {
    // Built on the first call and kept, since getopt_long needs the same table through the whole
    // scan.
    static const std::vector<option> table = [] {
        std::vector<option> t;
        for (std::size_t i = 0; i < std::size(kOptionRows); ++i) {
            const OptionRow& r = kOptionRows[i];
            // Rows with only a letter leave no entry, so positions here and in kOptionRows drift
            // apart: --mode is the fourth entry but row 5. That is why the value below carries the
            // row's index and not the entry's.
            if (r.long_name == nullptr) continue;
            // With a null flag, getopt_long returns the value instead of storing it. For --mode
            // that is 256 + 5 = 261.
            t.push_back({r.long_name, r.value != nullptr ? required_argument : no_argument, nullptr,
                         kFirstRowValue + static_cast<int>(i)});
        }
        // getopt_long takes no count; it stops at an entry of zeros.
        t.push_back({nullptr, 0, nullptr, 0});
        return t;
    }();
    return table.data();
}

// getopt's string of the short options, made from the rows: ":hw:g:v:".
const char* short_options() {
    static const std::string text = [] {
        // The leading colon makes getopt return ':' for a missing value, where it would otherwise
        // return '?' as for an unknown option. parse_options needs the two apart. Having no '+' or
        // '-' in front keeps GNU getopt's habit of moving operands behind the options.
        std::string t = ":";
        for (const OptionRow& r : kOptionRows) {
            if (r.short_name == 0) continue;
            t += r.short_name;
            // A colon after a letter means that it takes a value. The rows give w, g and v one and
            // h none.
            if (r.value != nullptr) t += ':';
        }
        return t;
    }();
    return text.c_str();
}

// The row getopt_long's value names; nullptr for '?' and ':'.
const OptionRow* row_of(int c) {
    // A long option: 261 gives row 261 - 256 = 5, --mode. The upper bound keeps the index inside
    // the table.
    if (c >= kFirstRowValue && c < kFirstRowValue + static_cast<int>(std::size(kOptionRows))) {
        return &kOptionRows[c - kFirstRowValue];
    }
    // A short option arrives as its own character. '?' and ':' fall through to nullptr because no
    // row uses them as a letter.
    for (const OptionRow& r : kOptionRows) {
        if (r.short_name != 0 && r.short_name == c) return &r;
    }
    return nullptr;
}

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

// Wants the exact name, with no abbreviations, unlike the long options. The result points into the
// constant table, not into word, so it outlives the operand it was found with.
const Subcommand* find_subcommand(const std::string& word) {
    for (const Subcommand& s : kSubcommands) {
        if (word == s.name) return &s;
    }
    return nullptr;
}

// The long option an unknown one most likely meant, from the rows: "" when none is close.
std::string nearest_option(const std::string& given) {
    // Cuts off "=VALUE", which would otherwise count as part of the misspelled name. Without a
    // '=', find gives npos and substr keeps the whole word.
    std::string word = given.substr(0, given.find('='));
    // A faulty short option has too little text to guess from and gets no suggestion.
    if (!starts_with(word, "--")) return "";
    std::vector<std::string_view> names;
    for (const OptionRow& r : kOptionRows) {
        if (r.long_name != nullptr) names.emplace_back(r.long_name);
    }
    const std::string nearest = nearest_word(word.substr(2), names);
    return nearest.empty() ? "" : "--" + nearest;
}

// "unknown option '--no-prot'; did you mean --no-port?", or for the start of several long
// options, which getopt takes for any one it starts alone, the options it could be.
[[noreturn]] void unknown_option(const std::string& given) {
    const std::string word = given.substr(0, given.find('='));
    std::vector<std::string> starting;
    for (const OptionRow& r : kOptionRows) {
        // More than the two dashes is required, since the empty rest of a word like "--=x" would
        // be the start of every option.
        if (r.long_name != nullptr && word.size() > 2 && starts_with(word, "--") &&
            starts_with(r.long_name, word.substr(2))) {
            starting.push_back(std::string("--") + r.long_name);
        }
    }
    // "--pro" ends here, being the start of --prop and --property-file. getopt accepts an
    // abbreviation that fits one option alone, so a single match is no ambiguity and goes on to
    // the suggestion.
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
    // lstat does not follow links, so a dangling symbolic link still counts as something the user
    // named. Only ENOENT raises the suspicion of a typing slip; on any other error the word is
    // kept as a device directory, for later code to report on.
    if (lstat(word.c_str(), &st) == 0 || errno != ENOENT) return;
    const std::string nearest = nearest_word(word, subcommand_names());
    if (nearest.empty()) return;
    throw UsageError("'" + word + "' is no device directory nor a command; did you mean " +
                     nearest + "?");
}

// One of the names of a table; a value that is none of them is refused, naming them all.
template <typename T, std::size_t N>
T choose(const char* option, const std::string& value, const Named<T> (&names)[N]) {
    // Collects the names while searching, so that the message has them all when the loop runs out.
    // Three names A, B and C read "A, B or C"; the test for the first comes before the test for
    // the last, so a table of one name gets no "or".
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
        // For "default,none" the comma is at 7, the first piece is the seven characters before it,
        // and the next search starts at 8. There comma is npos, and the huge count that npos -
        // start gives is cut by substr to what is left.
        const std::size_t comma = text.find(',', start);
        bits |= choose("--fail-on", text.substr(start, comma - start), kFailOnNames);
        if (comma == std::string::npos) return bits;
        // After a trailing comma, start equals the text's length, which substr still accepts. The
        // empty piece is then looked up like any other word.
        start = comma + 1;
    }
}

// The C library's conversions take leading blanks, a '+' and (strtod) hex, "inf" and "nan";
// the help offers none of these, so a value is only the characters it shows.
bool plain_decimal(const char* text, bool sign, bool fraction) {
    // Filters characters and is no full parser: "1.2.3" passes here and is refused by the callers,
    // because strtod stops at the second point and leaves *end unequal to the terminator. Both
    // checks are needed.
    const char* p = text;
    if (sign && *p == '-') ++p;
    // Demanding a digit first refuses "", "-" and ".5". It also means a character stands before
    // any later sign, so that p[-1] below stays inside the text.
    if (*p < '0' || *p > '9') return false;
    for (; *p != '\0'; ++p) {
        const bool digit = *p >= '0' && *p <= '9';
        // A sign inside the number is taken only right after the exponent's letter: "1e-3" passes,
        // "1-3" does not.
        const bool decimal =
            fraction && (*p == '.' || *p == 'e' || *p == 'E' ||
                         ((*p == '-' || *p == '+') && (p[-1] == 'e' || p[-1] == 'E')));
        if (!digit && !decimal) return false;
    }
    return true;
}

long long parse_integer(const char* option, const char* text, long long low, long long high) {
    // On overflow strtoll returns the nearest limit and tells of it only through errno, which it
    // never clears itself. A value left from an earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Whether a minus is accepted follows from the range: --mode has a negative low and takes
    // "-1", while --tool-exit, with low 0, refuses it by its form. The base is fixed at 10, so
    // "010" is ten and not octal.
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
    // The finite test stands beside the range because a comparison with NaN is false and would let
    // one through. "1e400" already fails on errno, as strtod sets ERANGE for it.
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
    // Looks for a unit only when exactly one character follows the digits. For "2MB" end stays at
    // the 'M', and the check of *end below refuses the text.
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
    // The end of the text is tested before strchr on purpose: strchr also finds the terminating
    // zero of its string, and text[digits + 1] would then be read past the end of a plain number.
    const bool plain =
        digits > 0 && (text[digits] == '\0' || (std::strchr("KkMmGg", text[digits]) != nullptr &&
                                                text[digits + 1] == '\0'));
    // Divides the limit instead of multiplying the value, so the check itself cannot overflow: for
    // G the limit is 2^32 / 2^30 = 4, so "4G" passes and "5G" does not. strtoull would accept "-1"
    // and wrap it, but plain has already turned it down. 0 is refused as well.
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
        // As a plain char, a byte from 0x80 up may be negative and would pass for a control
        // character. Unsigned, the bytes of UTF-8 text outside ASCII go through.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) continue;
        if (c == '\n') return "a line break";
        if (c == '\r') return "a carriage return";
        if (c == '\t') return "a tab";
        char hex[8];
        std::snprintf(hex, sizeof(hex), "0x%02X", u);
        return std::string("the control character ") + hex;
    }
    // An empty result means that there is none; callers test for that and put the text into their
    // message otherwise.
    return "";
}

std::pair<std::string, std::string> parse_property(const char* text) {
    const char* eq = std::strchr(text, '=');
    // The first '=' divides key from value, so the value may hold more of them: "a=b=c" is key "a"
    // with value "b=c". An '=' at the very start would leave the key empty and is refused, while
    // an empty value is accepted.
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
    // The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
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
    // Called only for the UsageError it throws on a name that is no partition of the image map, so
    // that a wrong name is reported with the other command line errors. The list itself is
    // dropped.
    if (!o.no_partitions.empty()) (void)absent_partitions(o.no_partitions);
    if (o.no_tool && o.tool_not_executable) {
        throw UsageError("--no-tool and --tool-not-executable exclude each other");
    }
    // Past the check above at most one of the two flags is set, so the message can name the one
    // that was given by looking at no_tool alone.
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

// Sets one argument of the call by its key, for the options through call_option and for any other
// source of the same keys. An unknown key returns false and leaves call as it was. Only "mode" has
// its value checked, and that can throw a UsageError; named_as is the name this message uses, with
// null meaning "--mode".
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
        // The bounds are those of a 32-bit int, so the cast loses nothing. The lower one is
        // written as a subtraction because 2147483648 does not fit an int before the minus
        // applies.
        call.transfer_mode = static_cast<int>(parse_integer(
            named_as != nullptr ? named_as : "--mode", value.c_str(), -2147483647 - 1, 2147483647));
    } else {
        return false;
    }
    return true;
}

// The reverse of set_call_argument, for showing a call. An argument that is not set reads "NULL".
// Every key that is not one of the five tested here gets the transfer mode, so callers must pass a
// known key.
std::string call_argument_text(const TransferCall& call, std::string_view key) {
    if (key == "mdm") return call.mdm;
    if (key == "link") return call.link;
    if (key == "mhi-instance") return call.mhi_instance.value_or("NULL");
    if (key == "w") return call.w_option;
    if (key == "g") return call.g_option.value_or("NULL");
    return std::to_string(call.transfer_mode);
}

// Turns the bits of parse_fail_on back into names. They come in the table's order, whatever order
// the user gave, and each at most once.
std::vector<std::string> fail_on_names(unsigned bits) {
    std::vector<std::string> names;
    for (const Named<FailOn>& n : kFailOnNames) {
        if (bits & n.value) names.emplace_back(n.name);
    }
    return names;
}

int parse_signal(const std::string& text) {
    std::string name = text;
    // "SIGKILL", "KILL" and "9" all work, and so does "SIG9", since the prefix goes before the
    // digits are looked for.
    if (starts_with(name, "SIG")) name = name.substr(3);
    int number = 0;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        // The range starts at 1, so a number never gives the 0 that stands for an unknown name
        // below.
        number = static_cast<int>(parse_integer("--tool-signal", name.c_str(), 1, NSIG - 1));
    } else {
        for (int i = 1; i < NSIG && number == 0; ++i) {
            // sigabbrev_np gives names without "SIG" and null for a number that has none, such as
            // a real-time signal; those can be chosen by number only. The comparison is exact, so
            // "kill" is unknown.
            const char* abbrev = sigabbrev_np(i);
            if (abbrev != nullptr && name == abbrev) number = i;
        }
    }
    // Signals whose default action does not end the process would leave the library's
    // waitpid blocked, or the tool running on.
    switch (number) {
        case 0: throw UsageError("--tool-signal: unknown signal '" + text + "'");
        // By default SIGCHLD, SIGURG and SIGWINCH are ignored and SIGCONT merely resumes, so the
        // tool would carry on. SIGSTOP, SIGTSTP, SIGTTIN and SIGTTOU stop it without ending it.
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

// The arguments of mdm_img_transfer, the call group's rows: each sets the call argument its
// name names (kCallArguments). False for an option of another group.
bool call_option(const OptionRow& r, Options& o) {
    if (r.section != Section::kCall) return false;
    // The option's name doubles as the call argument's key: "mdm" for --mdm, "w" for -w.
    const std::string key = r.long_name != nullptr ? r.long_name : std::string(1, r.short_name);
    (void)set_call_argument(o.call, key, optarg, nullptr);
    // Notes that the user gave the argument, which its value cannot tell once defaults are in
    // place. check_combinations looks here to see whether init got its --mdm.
    o.call_given.push_back(key);
    return true;
}

// The phone's properties, images and partitions.
bool device_option(const OptionRow& r, Options& o) {
    // Like the functions for the other groups, returns false for an id it does not handle, which
    // lets parse_options try the next one. A bad value throws instead.
    switch (r.id) {
        case OptionId::kProp: o.properties.push_back(parse_property(optarg)); return true;
        case OptionId::kPropertyFile: o.property_files.emplace_back(optarg); return true;
        case OptionId::kVendor: o.vendor = optarg; return true;
        case OptionId::kFirmware: o.firmware = optarg; return true;
        // Only the spelling is checked here. Whether --firmware came along is left to
        // check_combinations, since it may follow later on the command line.
        case OptionId::kFirmwareAt:
            o.firmware_at = optarg;
            if (o.firmware_at != "/vendor/firmware_mnt" && o.firmware_at != "/firmware") {
                throw UsageError("--firmware-at is /vendor/firmware_mnt or /firmware, not '" +
                                 o.firmware_at + "'");
            }
            return true;
        case OptionId::kOverlay: o.overlay = optarg; return true;
        case OptionId::kPartitions: o.partitions = optarg; return true;
        case OptionId::kPartitionSize: o.partition_size = parse_size(optarg); return true;
        case OptionId::kPartitionsFollowLinks: o.partitions_follow_links = true; return true;
        case OptionId::kNoPartition: o.no_partitions.emplace_back(optarg); return true;
        default: return false;
    }
}

// The port's coming and the pace of the library's pauses.
bool port_option(const OptionRow& r, Options& o, bool& port_after_given) {
    switch (r.id) {
        case OptionId::kPortAfter:
            o.port_after_s = parse_number("--port-after", optarg, 0, 1e6);
            // Kept apart from the value because "--port-after 0" equals the default, yet still
            // contradicts --no-port.
            port_after_given = true;
            return true;
        case OptionId::kNoPort: o.no_port = true; return true;
        case OptionId::kTimeScale:
            o.time_scale = parse_number("--time-scale", optarg, 1, 1e6);
            return true;
        default: return false;
    }
}

// What the stand-in transfer tool does, or that it is missing.
bool tool_option(const OptionRow& r, Options& o) {
    switch (r.id) {
        case OptionId::kToolExit:
            // An exit status has eight bits, so a number above 255 could not come back from the
            // tool as given.
            o.tool_exit = static_cast<int>(parse_integer("--tool-exit", optarg, 0, 255));
            return true;
        case OptionId::kToolSignal: o.tool_signal = parse_signal(optarg); return true;
        case OptionId::kNoTool: o.no_tool = true; return true;
        case OptionId::kToolNotExecutable: o.tool_not_executable = true; return true;
        default: return false;
    }
}

// How and where the run is shown: the format, the log's layout, file and clock, the plot.
bool output_option(const OptionRow& r, Options& o) {
    switch (r.id) {
        case OptionId::kFormat: o.format = choose("--format", optarg, kFormatNames); return true;
        case OptionId::kLogFormat:
            // choose is given "-v" because this option has no long name for the message to show.
            o.log_format = choose("-v", optarg, kLogFormatNames);
            return true;
        case OptionId::kLog: o.log_file = optarg; return true;
        case OptionId::kLogClock:
            o.log_clock = choose("--log-clock", optarg, kLogClockNames);
            return true;
        case OptionId::kPlot: o.plot_file = optarg; return true;
        case OptionId::kReproduce: o.reproduce = optarg; return true;
        case OptionId::kBoot:
            // Counting starts at 1, which leaves 0 in Options to mean that --boot was not given.
            o.boot = static_cast<unsigned>(parse_integer("--boot", optarg, 1, 1000000));
            return true;
        case OptionId::kJunitFileLine: o.junit_file_line = true; return true;
        case OptionId::kFollow: o.follow = true; return true;
        default: return false;
    }
}

// The matrix's gate: --fail-on and the SKUs allowed to trip it.
bool matrix_option(const OptionRow& r, Options& o) {
    switch (r.id) {
        // The bits add up, so "--fail-on default --fail-on none" means the same as "--fail-on
        // default,none".
        case OptionId::kFailOn: o.fail_on |= parse_fail_on(optarg); return true;
        case OptionId::kAllow: o.allow.emplace_back(optarg); return true;
        case OptionId::kAllowFile: o.allow_files.emplace_back(optarg); return true;
        case OptionId::kStrict: o.strict = true; return true;
        case OptionId::kBaseline: o.baseline = optarg; return true;
        case OptionId::kWriteAllow: o.write_allow = optarg; return true;
        default: return false;
    }
}

// What init writes into the new directory's build.prop.
bool init_option(const OptionRow& r, Options& o) {
    switch (r.id) {
        case OptionId::kBoard: o.board = optarg; return true;
        case OptionId::kRevision: {
            const std::string text = optarg;
            // Where the hexadecimal digits begin: 2 for "0xB2B0", 0 for "B2B0".
            const std::size_t digits = starts_with(text, "0x") || starts_with(text, "0X") ? 2 : 0;
            // Catches a text without digits, "" or "0x". The search after it would find no wrong
            // character in an empty rest and let both pass.
            if (text.size() == digits ||
                text.find_first_not_of("0123456789abcdefABCDEF", digits) != std::string::npos) {
                throw UsageError(
                    "--revision is the board revision in hexadecimal (B2B0 or "
                    "0xB2B0), not '" +
                    text + "'");
            }
            // Kept as typed, prefix included.
            o.revision = text;
            return true;
        }
        case OptionId::kSlot: {
            const std::string text = optarg;
            if (text != "a" && text != "b" && text != "_a" && text != "_b") {
                throw UsageError("--slot is a or b, not '" + text + "'");
            }
            // Both spellings end up in the property's form: "a" becomes "_a", and "_a" stays.
            o.slot = text[0] == '_' ? text : "_" + text;
            return true;
        }
        case OptionId::kCarrier: o.carrier = optarg; return true;
        default: return false;
    }
}

// The operands after a subcommand (or the device directory of a boot), into o.
void take_operands(const Subcommand* sub, std::vector<std::string> operands, Options& o) {
    // sub is null for a boot. With a subcommand, operands[0] is still its name. Only the matrix
    // branch erases it, as both its operands are optional; the others count it, so a size of 2
    // there means one operand.
    if (sub != nullptr && sub->command == Command::kMatrix) {
        o.command = Command::kMatrix;
        operands.erase(operands.begin());
        if (operands.size() > 2) throw UsageError("matrix takes DEVICE_DIR and SKUS, no more");
        if (!operands.empty()) o.device_dir = operands[0];
        if (operands.size() > 1) o.skus = operands[1];
    } else if (sub != nullptr && sub->command == Command::kList) {
        o.command = Command::kList;
        // The name alone makes 1, so any other size means that operands[1] exists for the message.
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
        // A boot leaves o.command as it was and sets only the directory, which may be absent.
        if (!operands.empty()) o.device_dir = operands[0];
    }
}

// Options that each parse alone but do not go together, or not with this command.
void check_combinations(const Options& o, bool port_after_given) {
    // The first rule broken is the one reported, so the order of the tests decides which message
    // the user sees. Most of them read o.command or o.capture, which is why take_operands has to
    // come first.
    if (o.no_port && port_after_given)
        throw UsageError("--no-port and --port-after exclude each other");
    if (o.tool_exit && o.tool_signal)
        throw UsageError("--tool-exit and --tool-signal exclude each other");
    // Stands before the general test for tsv and junit below, so that explain names the formats it
    // does have.
    if (o.command == Command::kExplain && o.format != Format::kText && o.format != Format::kJson) {
        throw UsageError(std::string("--format ") + name_of(kFormatNames, o.format) +
                         " is for the matrix; explain shows text or json");
    }

    // Compares with the default place, so giving that place explicitly without --firmware goes
    // through.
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
    // Ties --boot to explain as well, since --reproduce with any other command was refused just
    // before.
    if (o.boot != 0 && !o.reproduce) {
        throw UsageError(
            "--boot picks the boot --reproduce makes a directory of, which is not given");
    }
    if (o.baseline && o.command != Command::kMatrix) {
        throw UsageError("--baseline compares a matrix with a stored one; a boot has none");
    }
    // The other endings are judged from the run itself; this one needs an earlier run to compare
    // with.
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
    // A wrong command is reported before a missing --fail-on: for a boot, advice to add --fail-on
    // would only lead to the next error.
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

Options parse_options(int argc, char** argv) {
    Options o;
    bool port_after_given = false;
    bool help = false;
    // Keeps getopt from printing messages of its own; errors leave as a UsageError with the
    // simulator's wording.
    opterr = 0;
    // Starts at the first argument, wherever an earlier parse left the index.
    optind = 1;
    int c;
    // getopt_long moves operands behind the options as it goes, reordering argv, so "matrix
    // --strict DIR" and "--strict matrix DIR" give the same result.
    while ((c = getopt_long(argc, argv, short_options(), long_options(), nullptr)) != -1) {
        const OptionRow* row = row_of(c);
        if (row == nullptr) {
            if (help) continue;  // past --help, a faulty option goes unsaid: the help is shown
            // A value can only be missing when the option is the last word. getopt has by then
            // stepped past it, so optind - 1 is the option itself.
            if (c == ':') throw UsageError(std::string(argv[optind - 1]) + " needs a value");
            unknown_option(argv[optind - 1]);
        }
        // Read on, for the subcommand whose help is asked ("matrix --help").
        if (row->id == OptionId::kHelp) {
            help = true;
            continue;
        }
        // Returns at once: nothing after --version is read, and it wins over an earlier --help.
        if (row->id == OptionId::kVersion) {
            o.command = Command::kVersion;
            return o;
        }
        // Each function returns true when it has applied the row, which ends the chain, so an
        // option is applied once.
        if (!call_option(*row, o) && !device_option(*row, o) &&
            !port_option(*row, o, port_after_given) && !tool_option(*row, o) &&
            !output_option(*row, o) && !matrix_option(*row, o) && !init_option(*row, o)) {
            // A row of the table that no group applies: the program's fault, not the user's.
            throw std::logic_error(
                std::string("no group applies the option ") +
                (row->long_name != nullptr ? row->long_name : "-") +
                (row->long_name != nullptr ? "" : std::string(1, row->short_name)));
        }
    }
    // After the reordering everything from optind on is an operand, including words after "--"
    // that start with a dash.
    std::vector<std::string> operands(argv + optind, argv + argc);
    const Subcommand* sub = operands.empty() ? nullptr : find_subcommand(operands[0]);
    // Comes before the help is handled, so a mistyped subcommand followed by --help gets the hint
    // instead of the general help.
    if (sub == nullptr && !operands.empty()) check_not_mistyped(operands[0]);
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
    // sub points into kSubcommands, so it stays valid when the operands are moved away.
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

// One row as the help shows it: the option and its value in the first 22 columns, its text
// beside them from column 24 (or under them, when the row's first line is empty or the option
// is too wide), each further line at column 24.
std::string row_help(const OptionRow& r) {
    std::string line = "  ";
    if (r.short_name != 0) line += std::string("-") + r.short_name;
    if (r.short_name != 0 && r.long_name != nullptr) line += ", ";
    if (r.long_name != nullptr) line += std::string("--") + r.long_name;
    if (r.value != nullptr) line += std::string(" ") + r.value;
    constexpr std::size_t kTextColumn = 24;
    const std::string indent(kTextColumn, ' ');
    std::string_view text = r.help;
    std::string out;
    bool first = true;
    for (;;) {
        const std::size_t end = text.find('\n');
        const std::string_view part = text.substr(0, end);
        if (first) {
            out = line;
            if (!part.empty()) {
                out +=
                    std::string(line.size() + 2 > kTextColumn ? 2 : kTextColumn - line.size(), ' ');
                out += part;
            }
            out += "\n";
            first = false;
        } else {
            out += indent + std::string(part) + "\n";
        }
        // Leaves before the cut below, which would otherwise go on from npos + 1, that is 0, and
        // repeat the text for ever.
        if (end == std::string_view::npos) return out;
        text = text.substr(end + 1);
    }
}

// The rows of a group, those of them listed in a subcommand's help (listed_in: its bit), or
// all (listed_in 0).
std::string group_rows(Section section, unsigned listed_in) {
    std::string out;
    for (const OptionRow& r : kOptionRows) {
        // The row of --help carries all four bits, 1 + 2 + 4 + 8 = 15, so 15 & 4 keeps it for
        // list. A row with 0 shows only when every row is asked for.
        if (r.section == section && (listed_in == 0 || (r.listed_in & listed_in) != 0)) {
            out += row_help(r);
        }
    }
    return out;
}

// A group whole: its heading, every row and its closing lines.
std::string group_help(const SectionText& s) {
    if (s.heading == nullptr) return "";
    return "\n" + std::string(s.heading) + "\n" + group_rows(s.section, 0) +
           (s.closing != nullptr ? s.closing : "");
}

std::string whole_help() {
    std::string text = kHelpPreamble;
    for (const SectionText& s : kSections) {
        // Added apart from group_help, which gives nothing for a group without a heading; the list
        // group still gets its paragraph this way.
        if (s.paragraph != nullptr) text += "\n" + std::string(s.paragraph);
        text += group_help(s);
    }
    return text + "\n" + kHelpExitStatus;
}

// A subcommand's help: its usage, its own paragraph and group, the other groups' rows listed in
// it under their headings, and its exit status.
std::string subcommand_help(const SectionText& own) {
    std::string text = "Usage: quarnel-sim " + std::string(own.usage) + "\n";
    if (own.paragraph != nullptr) text += "\n" + std::string(own.paragraph);
    text += group_help(own);
    for (const SectionText& s : kSections) {
        // Compares addresses, so own must be an element of kSections and not a copy, or its group
        // would be printed twice. The null test also protects the std::string made from the
        // heading below.
        if (&s == &own || s.heading == nullptr) continue;
        const std::string rows = group_rows(s.section, own.listed_in);
        // A heading goes out only with rows under it. The matrix's help thus has Device and Output
        // but neither Port nor Tool.
        if (!rows.empty()) text += "\n" + std::string(s.heading) + "\n" + rows;
    }
    return text + "\n" + (own.exit_status != nullptr ? own.exit_status : kHelpExitStatus);
}

}  // namespace

const char* help_text(Command command) {
    // The texts are static, so the returned pointer stays valid for the whole run and the caller
    // frees nothing.
    static const std::string whole = whole_help();
    static const std::vector<std::pair<Command, std::string>> own = [] {
        std::vector<std::pair<Command, std::string>> helps;
        for (const SectionText& s : kSections) {
            if (s.subcommand == nullptr) continue;
            const Subcommand* sub = find_subcommand(s.subcommand);
            if (sub != nullptr) helps.emplace_back(sub->command, subcommand_help(s));
        }
        return helps;
    }();
    for (const auto& [c, text] : own) {
        if (c == command) return text.c_str();
    }
    // Reached for a boot, for a plain --help and for any command without a group of its own.
    return whole.c_str();
}

}  // namespace sim
