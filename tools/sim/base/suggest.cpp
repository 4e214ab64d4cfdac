#include "base/suggest.h"

#include <catalogue.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "base/text.h"

namespace sim {
namespace {

// Every key that libquarnel passes to property_get, from the library's own catalogue.
constexpr const auto& kLibraryKeys = quarnel::contract::kPropertyKeys;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same(char a, char b, bool ignore_case) {
    return ignore_case ? lower(a) == lower(b) : a == b;
}

// The edit distance of a and b when it is below limit, else limit: a row whose every cell
// has reached limit cannot lead below it.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit,
                          bool ignore_case = false) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        std::size_t least = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                               diagonal + (same(a[i - 1], b[j - 1], ignore_case) ? 0 : 1)});
            diagonal = above;
            least = std::min(least, row[j]);
        }
        if (least >= limit) return limit;
    }
    return std::min(row[b.size()], limit);
}

std::string_view last_part(std::string_view key) {
    const std::size_t dot = key.rfind('.');
    return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

}  // namespace

std::vector<std::string_view> library_keys() {
    std::vector<std::string_view> keys;
    for (const auto& row : kLibraryKeys) keys.emplace_back(row.key);
    return keys;
}

bool library_reads(std::string_view key) {
    return quarnel::contract::find_key(key) != nullptr;
}

// Close means a slip of at most two characters (ro.carier, ro.vendor.hw.hw_rev), or the same
// last part under another prefix (ro.hw.device for ro.vendor.hw.device).
std::string nearest_library_key(std::string_view key) {
    std::string_view best;
    std::size_t best_distance = 3;
    for (std::string_view known : library_keys()) {
        // The lengths' difference is the least the distance can be: most keys of a real dump
        // are ruled out without the quadratic count.
        const std::size_t gap =
            key.size() > known.size() ? key.size() - known.size() : known.size() - key.size();
        if (gap >= best_distance) continue;
        const std::size_t d = edit_distance(key, known, best_distance);
        if (d < best_distance) {
            best = known;
            best_distance = d;
        }
    }
    if (best.empty()) {
        for (std::string_view known : library_keys()) {
            if (last_part(known) == last_part(key)) return std::string(known);
        }
    }
    return std::string(best);
}

std::string nearest_word(std::string_view word, const std::vector<std::string_view>& candidates) {
    std::string_view best;
    std::size_t best_distance = 3;
    for (std::string_view c : candidates) {
        const std::size_t d = edit_distance(word, c, best_distance, true);
        if (d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    return std::string(best);
}

std::string unread_key_message(std::string_view key) {
    const std::string nearest = nearest_library_key(key);
    std::string text = "the library never reads " + escaped(key);
    if (!nearest.empty()) return text + "; did you mean " + nearest + "?";
    text += " (it reads ";
    for (std::size_t i = 0; i < std::size(kLibraryKeys); ++i) {
        text += (i == 0 ? "" : ", ") + std::string(kLibraryKeys[i].key);
    }
    return text + ")";
}

}  // namespace sim
