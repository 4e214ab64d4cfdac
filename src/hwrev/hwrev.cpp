// Board revision names, by the rules of devices.h: the lookup for the profile and for
// kiv_hw_rev_str.
#include "hwrev.h"

#include <quarnel.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "devices.h"
#include "platform.h"

namespace quarnel {

using hwrev::kDevices;
using hwrev::kNone;

void append_revision(PropertyValue& device) {
    for (const hwrev::Device& row : kDevices) {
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
        name = hwrev::revision_name(kDevices[device_id].rules, revision);
    }
    QLOG(HWREV, name);
    return name;
}

}  // namespace quarnel

extern "C" const char* kiv_hw_rev_str(uint32_t device_id) {
    return quarnel::hw_rev_str(device_id);
}
