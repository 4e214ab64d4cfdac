#include "suggest.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace sim {
namespace {

// clang-format off
// Every key that libquarnel passes to property_get: the FSG profile, the boot slot (the FSG
// copy and the image map) and the secure-hardware switch of the fuse image. A new
// property read in src/ belongs here too.
constexpr std::array<std::string_view, 9> kLibraryKeys = {
    "ro.boot.slot_suffix",
    "ro.boot.secure_hardware",
    "ro.vendor.hw.device",
    "ro.vendor.hw.hwrev",
    "ro.vendor.hw.radio",
    "ro.vendor.fsg-id",
    "ro.carrier",
    "persist.vendor.radio.multisim.config",
    "ro.vendor.build.kivfactory",
};
// clang-format on

// The edit distance of a and b when it is below limit, else limit: a row whose every cell
// has reached limit cannot lead below it.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        std::size_t least = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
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
    return {kLibraryKeys.begin(), kLibraryKeys.end()};
}

bool library_reads(std::string_view key) {
    return std::find(kLibraryKeys.begin(), kLibraryKeys.end(), key) != kLibraryKeys.end();
}

// Close means a slip of at most two characters (ro.carier, ro.vendor.hw.hw_rev), or the same
// last part under another prefix (ro.hw.device for ro.vendor.hw.device).
std::string nearest_library_key(std::string_view key) {
    std::string_view best;
    std::size_t best_distance = 3;
    for (std::string_view known : kLibraryKeys) {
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
        for (std::string_view known : kLibraryKeys) {
            if (last_part(known) == last_part(key)) return std::string(known);
        }
    }
    return std::string(best);
}

std::string unread_key_message(std::string_view key) {
    const std::string nearest = nearest_library_key(key);
    std::string text = "the library never reads " + std::string(key);
    if (!nearest.empty()) return text + "; did you mean " + nearest + "?";
    text += " (it reads ";
    for (std::size_t i = 0; i < kLibraryKeys.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::string(kLibraryKeys[i]);
    }
    return text + ")";
}

}  // namespace sim
