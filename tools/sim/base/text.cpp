/*
 * Small helpers that turn values into text for messages and commands, and take names and paths
 * apart. Most are independent functions that return a new string and keep no state. The shared
 * piece is escaped(), which display_path() uses for its paths and which relies on is_plain() to
 * pass ordinary text through unchanged.
 */
#include "base/text.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace sim {

// Strips spaces, tabs and CRs, but not LFs, from both ends; text made only of these gives "".
std::string trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

std::string display_path(const std::string& abs, const std::string& cwd) {
    if (cwd.empty() || cwd == "/") return escaped(abs);
    if (abs == cwd) return ".";
    // The character after the prefix must be a slash: with cwd /a/b, the path /a/b/c becomes "c",
    // while /a/bc stays whole.
    if (starts_with(abs, cwd) && abs.size() > cwd.size() && abs[cwd.size()] == '/') {
        return escaped(std::string_view(abs).substr(cwd.size() + 1));
    }
    return escaped(abs);
}

std::string shell_quote(std::string_view word) {
    // Without the quotes an empty word would vanish from the command line.
    if (word.empty()) return "''";
    bool plain = true;
    for (char c : word) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') ||
                          std::string_view("/._-:=+,@%").find(c) != std::string_view::npos;
        if (!safe) plain = false;
    }
    if (plain) return std::string(word);
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so this closes them, adds an escaped
            // quote and opens them again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string number_text(double value) {
    char text[64];
    // 15 significant digits hide binary rounding: 0.1 + 0.2 prints as 0.3. They do not always
    // suffice to read the same double back.
    std::snprintf(text, sizeof(text), "%.15g", value);
    return text;
}

std::string count_text(std::size_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// A larger unit is used only when it divides evenly, so nothing is rounded: 2048 is "2 KiB", 1536
// stays "1536 bytes".
std::string human_size(unsigned long long bytes) {
    constexpr unsigned long long kKiB = 1024;
    char text[64];
    if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) {
        std::snprintf(text, sizeof(text), "%llu MiB", bytes / (kKiB * kKiB));
    } else if (bytes >= kKiB && bytes % kKiB == 0) {
        std::snprintf(text, sizeof(text), "%llu KiB", bytes / kKiB);
    } else {
        std::snprintf(text, sizeof(text), "%llu bytes", bytes);
    }
    return text;
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += separator;
        out += words[i];
    }
    return out;
}

std::string file_name(const std::string& path) {
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole path is returned.
    // A path ending in a slash gives "".
    return path.substr(path.rfind('/') + 1);
}

std::string signal_name(int number) {
    // sigabbrev_np() returns null for a number it has no name for; 9 gives "KILL".
    const char* abbrev = sigabbrev_np(number);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(number);
}

// max limits the bytes kept; the dots come on top, so a clipped result is max + 3 long.
std::string clipped(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    return std::string(text.substr(0, max)) + "...";
}

bool is_plain(std::string_view text) {
    // A byte is plain when it is 0x20 to 0x7e and no backslash: for eight at once, no byte
    // below 0x20, none with the high bit, none equal to 0x7f or '\\'.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    // Nonzero exactly when some byte of v is zero. A borrow can mark a higher byte wrongly, but
    // only when a lower byte really is zero, so the answer for the whole word holds. XOR with a
    // repeated character turns its matches into zero bytes.
    const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        // memcpy reads from any alignment, and byte order does not matter since only "any byte" is
        // asked.
        std::memcpy(&w, text.data() + i, sizeof(w));
        const std::uint64_t low = (w - 0x20 * kOnes) & ~w & kHigh;  // a byte below 0x20
        if ((low | (w & kHigh) | zero_byte(w ^ (0x7f * kOnes)) | zero_byte(w ^ ('\\' * kOnes))) !=
            0)
            return false;
    }
    // The last bytes, at most seven, are checked singly.
    for (; i < text.size(); ++i) {
        if (!is_plain(text[i])) return false;
    }
    return true;
}

// Splits at underscores up to the first dot and keeps empty fields: "a_b__c.txt" gives "a", "b",
// "", "c". An empty name gives one empty field, so back() always has an element.
std::vector<std::string> name_fields(std::string_view name) {
    std::vector<std::string> fields(1);
    for (char c : name.substr(0, name.find('.'))) {
        if (c == '_') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// A newline becomes \x0a. The backslash itself becomes \x5c, so text that already contains "\x0a"
// cannot be mistaken for an escaped byte.
std::string escaped(std::string_view text) {
    if (is_plain(text)) return std::string(text);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        if (is_plain(c)) {
            out += c;
            continue;
        }
        // Through unsigned char, as a negative char would give a negative index into kHex.
        const auto u = static_cast<unsigned char>(c);
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
    return out;
}

void NoteList::append_to(std::vector<std::string>& out, const std::string& prefix) const {
    out.insert(out.end(), kept.begin(), kept.end());
    // Notes that were counted but not kept appear as one closing line, such as "PREFIX and 3
    // more".
    if (more > 0) out.push_back(prefix + " and " + std::to_string(more) + " more");
}

// Takes microseconds since the epoch and shows them in the machine's local time zone.
std::string logcat_time(long long time_us) {
    const time_t seconds = static_cast<time_t>(time_us / 1000000);
    tm local{};
    localtime_r(&seconds, &local);
    // "MM-DD HH:MM:SS.mmm", digit by digit: a capture in -v epoch converts every line's time.
    const int fields[] = {local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec};
    const char after[] = "- ::.";
    // Five fields of two digits and a separator, plus three digits, fill all 18 characters. There
    // is no room for a NUL, so the string is built from an explicit length.
    char when[18];
    char* p = when;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        *p++ = static_cast<char>('0' + fields[i] / 10 % 10);
        *p++ = static_cast<char>('0' + fields[i] % 10);
        *p++ = after[i];
    }
    // Truncated, not rounded: 1234567 leaves 234567 microseconds, shown as 234.
    const int milli = static_cast<int>(time_us % 1000000 / 1000);
    *p++ = static_cast<char>('0' + milli / 100);
    *p++ = static_cast<char>('0' + milli / 10 % 10);
    *p++ = static_cast<char>('0' + milli % 10);
    return std::string(when, static_cast<std::size_t>(p - when));
}

}  // namespace sim
