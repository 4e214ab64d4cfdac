// Devices whose FSG archive is chosen per board revision, and the revision names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarnel {

inline constexpr std::size_t kCodenameSize = 36;

struct HwRevDevice {
    std::uint32_t device_id;       // equals the row's position
    char codename[kCodenameSize];  // lower case, as the device profile compares it
};

// Read by the device profile: a device name equal to a codename takes that row's revision
// name, appended directly.
extern const std::array<HwRevDevice, 4> hw_rev_device_table;

// The revision name of the board in "ro.vendor.hw.hwrev" under the rules of device_id, or ""
// when none applies. A constant text; logs it.
const char* hw_rev_str(std::uint32_t device_id);

}  // namespace quarnel
