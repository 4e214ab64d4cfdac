/*
 * Reads a file of key=value lines into a TransferCall and records where each argument came from.
 * Options given on the command line win: a file line for such an argument is still checked in
 * full, but is only noted as overridden. call_origins lays out one entry per kCallArguments
 * element, and read_call_file relies on that order to reach an entry by its index. An error throws
 * at once, by which time call may already hold values from earlier lines.
 */
#include "plan/call_file.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/errors.h"
#include "base/line_reader.h"
#include "base/suggest.h"
#include "base/text.h"

namespace sim {
namespace {

// A value longer than a path the kernel takes is no argument anyone passes.
constexpr std::size_t kValueMax = 4095;

[[noreturn]] void fail(const std::string& shown, long long line, const std::string& reason) {
    throw DeviceError(shown + ":" + std::to_string(line) + ": " + reason);
}

// The list holds argument keys as kCallArguments spells them, not option names.
bool given_on_command_line(const std::vector<std::string>& given, std::string_view key) {
    return std::find(given.begin(), given.end(), key) != given.end();
}

std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < std::size(kCallArguments); ++i) {
        if (key == kCallArguments[i].key) return i;
    }
    // The table's size stands for "not found"; callers must test for it before using the result as
    // an index.
    return std::size(kCallArguments);
}

// The first control character of text, as a message names it; "" when none.
std::string control_in(std::string_view text) {
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The cast to unsigned char matters: where char is signed, the bytes of UTF-8 text would
        // be negative and count as control characters.
        if (u >= 0x20 && u != 0x7F) continue;
        return c == '\t' ? "a tab" : "a control character";
    }
    return "";
}

}  // namespace

std::vector<CallOrigin> call_origins(const std::vector<std::string>& given) {
    std::vector<CallOrigin> origins;
    for (const CallArgument& a : kCallArguments) {
        origins.push_back({a.key, given_on_command_line(given, a.key) ? a.option : "", ""});
    }
    return origins;
}

std::vector<CallOrigin> read_call_file(const std::string& path, const std::string& shown,
                                       const std::vector<std::string>& given, TransferCall& call) {
    std::vector<CallOrigin> origins = call_origins(given);
    // Holds the line on which each key was set, with 0 for not yet; the number is reused in the
    // message about a repeat.
    std::vector<long long> set_at(std::size(kCallArguments), 0);
    LineReader in(path, shown);
    TextLine line;
    while (in.next(line)) {
        // Tested before comments are skipped, so an overlong comment line is refused too.
        if (line.cut) fail(shown, line.number, "a line of more than 64 KiB");
        const std::string text = trim(line.text);
        if (text.empty() || text[0] == '#') continue;
        // Only the first "=" splits the line: "link=a=b" gives the key "link" and the value "a=b".
        // A "#" later in a line is part of the value.
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos) {
            fail(shown, line.number,
                 "'" + clipped(text) +
                     "' is no key=value line (the keys: mdm, link, "
                     "mhi-instance, w, g, mode)");
        }
        const std::string key = trim(std::string_view(text).substr(0, eq));
        const std::string value = trim(std::string_view(text).substr(eq + 1));
        const std::size_t i = index_of(key);
        if (i == std::size(kCallArguments)) {
            std::vector<std::string_view> keys;
            for (const CallArgument& a : kCallArguments) keys.emplace_back(a.key);
            const std::string near = nearest_word(key, keys);
            fail(shown, line.number,
                 "'" + clipped(key) + "' is no argument of the call" +
                     (near.empty() ? " (the keys: mdm, link, mhi-instance, w, g, mode)"
                                   : "; did you mean " + near + "?"));
        }
        // Comes before the command line is considered, so a repeated key is an error even where
        // the file's value would not be used.
        if (set_at[i] != 0) {
            fail(shown, line.number,
                 key + " is set twice, first on line " + std::to_string(set_at[i]));
        }
        set_at[i] = line.number;
        const std::string control = control_in(value);
        if (!control.empty()) {
            fail(shown, line.number, "the value of " + key + " holds " + control);
        }
        // A value of 4095 bytes passes and one of 4096 is refused.
        if (value.size() > kValueMax) {
            fail(shown, line.number,
                 "the value of " + key + " is " + std::to_string(value.size()) +
                     " bytes, longer than the " + std::to_string(kValueMax) + " a call takes here");
        }
        // The file's value is checked whether or not the command line wins over it.
        TransferCall scratch;
        try {
            (void)set_call_argument(scratch, key, value, key.c_str());
        } catch (const UsageError& e) {
            // Rethrown as a DeviceError with file and line, since the mistake lies in the file and
            // not in the options typed.
            fail(shown, line.number, e.what());
        }
        const std::string here = shown + ":" + std::to_string(line.number);
        // The entry's origin keeps the option's name; over records the file line that lost to it,
        // and call is left alone.
        if (given_on_command_line(given, key)) {
            origins[i].over = here;
            continue;
        }
        (void)set_call_argument(call, key, value, key.c_str());
        origins[i].origin = here;
    }
    return origins;
}

}  // namespace sim
