// Small text helpers shared by the simulator's front end, its sandboxed half and the stand-in
// transfer tool.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

inline bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The library's FSG formats end in "\n"; the reports compare and show texts without it.
inline std::string_view without_newline(std::string_view text) {
    return ends_with(text, "\n") ? text.substr(0, text.size() - 1) : text;
}

// text without the blanks and tabs at its end: a line as pasted from a terminal, which pads it.
inline std::string_view without_trailing_blanks(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// text without the blanks, tabs and carriage returns around it.
std::string trim(std::string_view text);

// abs shown relative to cwd when it lies below it (the reader typed relative paths), escaped as
// every name from an input is shown.
std::string display_path(const std::string& abs, const std::string& cwd);

// A word as a POSIX shell would need it quoted to give it back unchanged.
std::string shell_quote(std::string_view word);

// A number as the help writes it: 1000000, 99.9, 0.5 (never 1e+06).
std::string number_text(double value);

// "1 SKU", "7 SKUs".
std::string count_text(std::size_t n, const char* noun);

// "1 MiB", "4 KiB", "1500 bytes".
std::string human_size(unsigned long long bytes);

std::string join(const std::vector<std::string>& words, std::string_view separator);

// The last part of a path: the archive or partition name that the reports show.
std::string file_name(const std::string& path);

// "SIGKILL", or "signal 40" for one without a name.
std::string signal_name(int number);

// The fields of an FSG archive's name: its part before the first '.' cut at each '_'
// ("lorimetpvt_retus_dsds_26.img.gz" -> lorimetpvt, retus, dsds, 26).
std::vector<std::string> name_fields(std::string_view name);

// text cut to at most max bytes, "..." in place of the rest: input quoted in a message.
std::string clipped(std::string_view text, std::size_t max = 200);

// A name or text that came from an input (a file or entry name, a capture's line, a property)
// as the simulator shows it, on a terminal, in a log or in a document alike: each byte that is
// not printable ASCII, and the backslash, as \xNN. A name holding ESC[2J or ESC]0;...BEL can
// neither clear the screen nor retitle the terminal, and two names never show the same.
std::string escaped(std::string_view text);
// Whether c is shown as itself: printable ASCII but the backslash.
inline bool is_plain(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '\\';
}
// Whether escaped(text) is text itself. Every line of a capture is asked: eight bytes a step.
bool is_plain(std::string_view text);

// "12-22 17:30:53.200": a time as logcat prints it, in local time.
std::string logcat_time(long long time_us);

// Notes from one source: the first few kept, the others only counted, so that a file of a
// million junk lines costs a screenful.
struct NoteList {
    std::size_t limit = 10;
    std::vector<std::string> kept;
    std::size_t more = 0;

    void add(std::string note) {
        if (kept.size() < limit) {
            kept.push_back(std::move(note));
        } else {
            ++more;
        }
    }
    // False once full: the caller can count a note without making its text.
    bool wants_text() const { return kept.size() < limit; }
    // The kept notes, then "PREFIX and N more" when some were left out.
    void append_to(std::vector<std::string>& out, const std::string& prefix) const;
};

}  // namespace sim
