// Board revision names: each listed device reads its hexadecimal hardware revision by rules of
// its own, so one board number can name different revisions on different devices.
#include "hwrev.h"

#include <quarnel.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "platform.h"

namespace quarnel {
namespace {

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

const char* revision_name(const RuleList& list, std::uint32_t revision) {
    for (std::size_t i = 0; i < list.count; ++i) {
        const Rule& rule = list.rules[i];
        const bool holds =
            rule.test == Test::kEquals ? revision == rule.revision : revision >= rule.revision;
        if (holds) return rule.name;
    }
    return kNone;
}

}  // namespace

void append_revision(PropertyValue& device) {
    for (const Device& row : kDevices) {
        if (std::string_view(device) != row.codename) continue;
        const std::size_t len = std::strlen(device);
        (void)std::snprintf(device + len, sizeof(device) - len, "%s", hw_rev_str(row.device_id));
    }
}

const char* hw_rev_str(std::uint32_t device_id) {
    PropertyValue value;
    (void)read_property(contract::kHwRevKey, value, "");
    const char* name = kNone;
    if (value[0] != '\0' && device_id < std::size(kDevices)) {
        // Only the low 32 bits of the board number count.
        const auto revision = static_cast<std::uint32_t>(std::strtoull(value, nullptr, 16));
        name = revision_name(kDevices[device_id].rules, revision);
    }
    QLOG(HWREV, name);
    return name;
}

}  // namespace quarnel

extern "C" const char* kiv_hw_rev_str(uint32_t device_id) {
    return quarnel::hw_rev_str(device_id);
}
