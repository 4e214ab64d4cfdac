#include "read/log_lines.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>

namespace sim {
namespace {

namespace contract = quarnel::contract;

// A format cut into its fixed texts and its conversions: text[0] conv[0] text[1] ... text[n].
struct Pattern {
    const contract::Message* message;
    std::vector<std::string> texts;
    std::vector<char> conversions;  // 's', 'd' (%d and %ld)
    std::size_t fixed = 0;          // characters of fixed text, for the more specific first
};

std::string_view without_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

Pattern pattern_of(const contract::Message& m) {
    Pattern p{&m, {""}, {}, 0};
    const std::string_view f = without_line_end(m.format);
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%' || i + 1 >= f.size()) {
            p.texts.back() += f[i];
            continue;
        }
        std::size_t j = i + 1;
        while (j < f.size() && f[j] == 'l') ++j;
        if (f[j] == '%') {
            p.texts.back() += '%';
        } else {
            p.conversions.push_back(f[j] == 's' ? 's' : 'd');
            p.texts.emplace_back();
        }
        i = j;
    }
    for (const std::string& t : p.texts) p.fixed += t.size();
    return p;
}

// The patterns, the more specific first, and for each first character of a text the places of
// those that can make it (their fixed text begins with that character, or with a conversion):
// a line is held against a few rows, not against the whole catalogue.
struct Patterns {
    std::vector<Pattern> all;
    std::vector<std::size_t> by_first[256];
    // The same of the rows that can make a text ending in a blank: their format ends in one or
    // in a %s (one ending in other text, or in a number, cannot).
    std::vector<std::size_t> blank_ended_by_first[256];
};

const Patterns& patterns() {
    static const Patterns p = [] {
        Patterns v;
        for (const contract::Message& m : contract::kMessages) v.all.push_back(pattern_of(m));
        std::stable_sort(v.all.begin(), v.all.end(),
                         [](const Pattern& a, const Pattern& b) { return a.fixed > b.fixed; });
        for (std::size_t i = 0; i < v.all.size(); ++i) {
            const Pattern& p = v.all[i];
            const std::string& head = p.texts.front();
            const std::string& tail = p.texts.back();
            const bool blank_ended = tail.empty()
                                         ? !p.conversions.empty() && p.conversions.back() == 's'
                                         : tail.back() == ' ';
            for (std::size_t c = 0; c < 256; ++c) {
                if (!head.empty() && static_cast<unsigned char>(head[0]) != c) continue;
                v.by_first[c].push_back(i);
                if (blank_ended) v.blank_ended_by_first[c].push_back(i);
            }
        }
        return v;
    }();
    return p;
}

bool is_number(std::string_view v) {
    if (!v.empty() && v.front() == '-') v.remove_prefix(1);
    return !v.empty() &&
           std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Conversion k onwards of p against text from pos; a %s ends where the next fixed text is
// found, the nearest place first, and tries at most kTries places, so that a hostile line
// costs at most a few scans.
constexpr int kTries = 8;

bool match_from(const Pattern& p, std::size_t k, std::string_view text, std::size_t pos,
                LineFields& fields) {
    if (k == p.conversions.size()) return pos == text.size();
    const std::string& next = p.texts[k + 1];
    const bool last = k + 1 == p.conversions.size();
    std::size_t end = last ? text.size() - std::min(text.size() - pos, next.size()) : pos;
    for (int tries = 0; tries < kTries; ++tries) {
        if (!last) {
            end = text.find(next, end);
            if (end == std::string_view::npos) return false;
        }
        if (text.compare(end, next.size(), next) == 0) {
            const std::string_view value = text.substr(pos, end - pos);
            if (p.conversions[k] == 's' || is_number(value)) {
                fields.push_back(value);
                if (match_from(p, k + 1, text, end + next.size(), fields)) return true;
                fields.pop_back();
            }
        }
        if (last) return false;
        ++end;
    }
    return false;
}

// The most specific row that makes text exactly, and its place in patterns(): lower is more
// specific. Only rows placed before below are tried.
std::optional<std::pair<std::size_t, LibraryLine>> read_exactly(std::string_view text,
                                                                std::size_t below) {
    const Patterns& ps = patterns();
    // An empty text: only a row that begins with a conversion, or logs nothing, can make it.
    const std::size_t first = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
    const bool blank_ended = !text.empty() && text.back() == ' ';
    const std::vector<std::size_t>& rows =
        blank_ended ? ps.blank_ended_by_first[first] : ps.by_first[first];
    for (const std::size_t i : rows) {
        if (i >= below) break;
        const Pattern& p = ps.all[i];
        const std::string& head = p.texts.front();
        if (text.compare(0, head.size(), head) != 0) continue;
        LibraryLine line{p.message, {}};
        if (p.conversions.empty() ? text.size() == head.size()
                                  : match_from(p, 0, text, head.size(), line.fields)) {
            return std::make_pair(i, std::move(line));
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<LibraryLine> read_library_line(std::string_view text) {
    text = without_line_end(text);
    constexpr std::size_t kAll = static_cast<std::size_t>(-1);
    auto exact = read_exactly(text, kAll);
    // A capture may have lost the line's trailing blank ("trying default ", "kiv_hw_rev_str is "
    // with an empty name), as editors and some log viewers drop it: the more specific reading
    // of the two wins.
    if (text.empty() || text.back() == ' ') {
        if (!exact) return std::nullopt;
        return std::move(exact->second);
    }
    // Only a row more specific than the exact reading can take the padded text from it.
    thread_local std::string padded;
    padded.assign(text.data(), text.size());
    padded += ' ';
    auto restored = read_exactly(padded, exact ? exact->first : kAll);
    if (!restored || (exact && exact->first <= restored->first)) {
        if (!exact) return std::nullopt;
        return std::move(exact->second);
    }
    // Its fields view the caller's text, not the padded copy.
    LibraryLine line = std::move(restored->second);
    for (std::string_view& f : line.fields) {
        const std::size_t at =
            std::min(static_cast<std::size_t>(f.data() - padded.data()), text.size());
        f = text.substr(at, std::min(f.size(), text.size() - at));
    }
    return line;
}

const contract::Message& message_row(std::string_view id) {
    for (const contract::Message& m : contract::kMessages) {
        if (id == m.id) return m;
    }
    std::abort();
}

}  // namespace sim
