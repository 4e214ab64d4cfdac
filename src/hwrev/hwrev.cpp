// Board revision names: each listed device reads its hexadecimal hardware revision by rules of
// its own, so one board number can name different revisions on different devices.
#include <quarnel.h>

#include <cstdlib>
#include <iterator>
#include <string_view>

#include "hwrev.h"
#include "platform.h"

namespace quarnel {

// clang-format off
// Row ids are the ids that the device profile passes back to hw_rev_str.
constexpr std::array<HwRevDevice, 4> hw_rev_device_table = {{
    {0, "lorimet"},
    {1, "quessa"},
    {2, "tyv"},
    {3, "embrol"},
}};
// clang-format on

namespace {

constexpr char kHwRevKey[] = "ro.vendor.hw.hwrev";
constexpr char kNone[] = "";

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

// Indexed by device_id.
constexpr RuleList kRulesById[] = {
    {kExactRules,  std::size(kExactRules)},   // lorimet
    {kExactRules,  std::size(kExactRules)},   // quessa
    {kTyvRules,    std::size(kTyvRules)},     // tyv
    {kEmbrolRules, std::size(kEmbrolRules)},  // embrol
};
// clang-format on

constexpr bool table_is_sound() {
    for (std::size_t i = 0; i < hw_rev_device_table.size(); ++i) {
        const HwRevDevice& row = hw_rev_device_table[i];
        if (row.device_id != i) return false;
        const std::string_view name(row.codename);
        if (name.empty() || name.size() >= kCodenameSize) return false;
        for (char c : name) {
            if (c >= 'A' && c <= 'Z') return false;  // the profile compares lower-cased names
            if (c == '_') return false;              // the profile cuts device names there
        }
    }
    return true;
}
static_assert(table_is_sound());
static_assert(std::size(kRulesById) == hw_rev_device_table.size());

const char* revision_name(std::uint32_t device_id, std::uint32_t revision) {
    const RuleList& list = kRulesById[device_id];
    for (std::size_t i = 0; i < list.count; ++i) {
        const Rule& rule = list.rules[i];
        const bool holds =
            rule.test == Test::kEquals ? revision == rule.revision : revision >= rule.revision;
        if (holds) return rule.name;
    }
    return kNone;
}

}  // namespace

const char* hw_rev_str(std::uint32_t device_id) {
    PropertyValue value;
    (void)read_property(kHwRevKey, value, "");
    const char* name = kNone;
    if (value[0] != '\0' && device_id < std::size(kRulesById)) {
        // Only the low 32 bits of the board number count.
        const auto revision = static_cast<std::uint32_t>(std::strtoull(value, nullptr, 16));
        name = revision_name(device_id, revision);
    }
    QLOGD("kiv_hw_rev_str is %s", name);
    return name;
}

}  // namespace quarnel

extern "C" const char* kiv_hw_rev_str(uint32_t device_id) {
    return quarnel::hw_rev_str(device_id);
}
