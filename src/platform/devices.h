// The devices whose FSG archive is chosen per board revision, each with its rules for naming a
// hexadecimal hardware revision: one board number can name different revisions on different
// devices. Plain constexpr data and the C++17 standard library only, so that what shows the
// library's tables (the simulator's list) reads the rows the library itself uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace quarnel::hwrev {

// The rows have internal linkage, each including file its own copy of what it uses, as when
// they were private to hwrev.cpp: as inline variables the compiler would place them apart and
// reach them otherwise, and the device's library would change.
constexpr char kNone[] = "";
constexpr std::size_t kCodenameSize = 36;

enum class Test { kEquals, kAtLeast };

struct Rule {
    Test test;
    std::uint32_t revision;
    const char* name;
};

struct RuleList {
    const Rule* rules;
    std::size_t count;
};

template <std::size_t N>
constexpr RuleList rules(const Rule (&list)[N]) {
    return {list, N};
}

struct Device {
    std::uint32_t device_id;       // the id callers pass to kiv_hw_rev_str
    char codename[kCodenameSize];  // as the device profile makes names: lower case, no '_'
    RuleList rules;
};

// clang-format off
// Within a device the first rule that holds names the revision; a board that none fits
// gets "".
constexpr Rule kExactRules[] = {  // lorimet and quessa know only their exact boards
    {Test::kEquals,  0xB1A0, "dvt1a"},
    {Test::kEquals,  0xB1B0, "dvt1a"},
    {Test::kEquals,  0xB1C0, "dvt1c"},
    {Test::kEquals,  0xB1D0, "dvt1d"},
    {Test::kEquals,  0xB2A0, "dvt2a"},
    {Test::kEquals,  0xB2B0, "pvt"},
    {Test::kEquals,  0xC000, "pvt"},
};
constexpr Rule kTyvRules[] = {  // only C000 itself is pvt: later boards read as dvt1a
    {Test::kEquals,  0xC000, "pvt"},
    {Test::kAtLeast, 0xB1A0, "dvt1a"},
};
constexpr Rule kEmbrolRules[] = {  // thresholds, highest first
    {Test::kAtLeast, 0xC000, "pvt"},
    {Test::kAtLeast, 0xB200, "dvt2"},
    {Test::kAtLeast, 0xB1B0, "dvt1b"},
};

// The device profile compares names with the rows in this order. A device added here takes
// the next id, which kiv_hw_rev_str's comment in include/quarnel.h then lists too.
constexpr Device kDevices[] = {
    {0, "lorimet", rules(kExactRules)},
    {1, "quessa",  rules(kExactRules)},
    {2, "tyv",     rules(kTyvRules)},
    {3, "embrol",  rules(kEmbrolRules)},
};
// clang-format on

// What the lookups rely on: hw_rev_str finds a device by indexing with its id, and the profile
// only ever offers lower-case names cut at their first '_', so a codename with an upper-case
// letter or a '_' would never be matched.
constexpr bool devices_are_sound() {
    for (std::size_t i = 0; i < std::size(kDevices); ++i) {
        const Device& device = kDevices[i];
        if (device.device_id != i) return false;
        const std::string_view name(device.codename);
        if (name.empty() || name.size() >= kCodenameSize) return false;
        for (const char c : name) {
            if ((c >= 'A' && c <= 'Z') || c == '_') return false;
        }
    }
    return true;
}
static_assert(
    devices_are_sound(),
    "device rows: ids equal their positions, codenames fit and are lower case without '_'");

// The name the first rule that holds gives revision, or "" when none holds.
constexpr const char* revision_name(const RuleList& list, std::uint32_t revision) {
    for (std::size_t i = 0; i < list.count; ++i) {
        const Rule& rule = list.rules[i];
        const bool holds =
            rule.test == Test::kEquals ? revision == rule.revision : revision >= rule.revision;
        if (holds) return rule.name;
    }
    return kNone;
}

}  // namespace quarnel::hwrev
