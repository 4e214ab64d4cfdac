// Devices whose FSG archive is chosen per board revision, and the revision names.
#pragma once

#include <cstdint>

#include "platform.h"

namespace quarnel {

// For each listed device whose codename device equals, in table order and each compared with
// device as the rows before left it, appends the board's revision name (hw_rev_str of that
// device), cut to fit. device is the profile's lower-cased name, cut at its first '_'.
void append_revision(PropertyValue& device);

// The revision name of the board in "ro.vendor.hw.hwrev" under the rules of device_id, or ""
// when none applies. A constant text; logs it.
const char* hw_rev_str(std::uint32_t device_id);

}  // namespace quarnel
