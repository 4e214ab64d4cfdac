// The device profile: the properties that name the FSG archive, normalised into the fields
// of its file name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fsg.h"
#include "hwrev.h"
#include "platform.h"

namespace quarnel {
namespace {

using contract::kCarrierKey;
using contract::kDeviceKey;
using contract::kFactoryKey;
using contract::kFsgIdKey;
using contract::kMultisimKey;
using contract::kRadioKey;

// ASCII only: bytes outside 'A'..'Z', UTF-8 included, stay as they are.
void lower_case(char* text, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + ('a' - 'A'));
    }
}

// A field becomes a file name inside /vendor/fsg, and the archive chosen is written to the
// modem's EFS partition: a '/' would let a property (the multi-SIM one is writable at run
// time) pick any file on the device. Such a value counts as not obtained.
bool keep_in_path(const char* key, PropertyValue& field) {
    if (std::strchr(field, '/') == nullptr) return true;
    QLOG(SLASH_IN_VALUE, key);
    std::memset(field, 0, sizeof(field));
    return false;
}

int read_factory(PropertyValue& scratch) {
    if (read_property(kFactoryKey, scratch, "") < 1 || scratch[0] == '\0') return 0;
    // Base 0, like the build scripts that set it: 1, 01 and 0x1 alike. Only the low 32 bits
    // are compared.
    return static_cast<std::uint32_t>(std::strtoull(scratch, nullptr, 0)) == 1 ? 1 : 0;
}

int read_radio(PropertyValue& scratch, PropertyValue& radio) {
    if (read_property(kRadioKey, scratch, "") < 1) {
        QLOG(RADIO_UNREAD);
        return 0;
    }
    if (scratch[0] == '\0') {
        QLOG(RADIO_EMPTY);
        return 0;
    }
    if (scratch[0] == '0' && (scratch[1] == 'x' || scratch[1] == 'X')) {
        // Archives name a hexadecimal radio id in decimal.
        (void)std::snprintf(radio, sizeof(radio), "%llu", std::strtoull(scratch, nullptr, 16));
    } else {
        const std::size_t len = strnlen(scratch, sizeof(radio) - 1);
        std::memcpy(radio, scratch, len);
        lower_case(radio, len);
    }
    return keep_in_path(kRadioKey, radio) ? 1 : 0;
}

int read_device(PropertyValue& scratch, PropertyValue& device) {
    if (read_property(kDeviceKey, scratch, "") < 1) {
        QLOG(DEVICE_UNREAD);
        return 0;
    }
    if (scratch[0] == '\0') {
        QLOG(DEVICE_EMPTY);
        return 0;
    }
    // Board variants share their archives: "lorimet_abc" is a lorimet.
    std::size_t len = strnlen(scratch, sizeof(device) - 1);
    if (const char* cut = static_cast<const char*>(std::memchr(scratch, '_', len))) {
        len = static_cast<std::size_t>(cut - scratch);
        QLOG(DEVICE_CUT, static_cast<int>(len));
    }
    std::memcpy(device, scratch, len);
    lower_case(device, len);
    if (!keep_in_path(kDeviceKey, device)) return 0;
    append_revision(device);
    return 1;
}

int read_carrier(int b_factory, PropertyValue& carrier) {
    const char* key = kFsgIdKey;
    if (read_property(kFsgIdKey, carrier, "") <= 0) {
        key = kCarrierKey;
        if (read_property(kCarrierKey, carrier, "") < 1) {
            // Factory builds carry no carrier on purpose.
            if (b_factory == 0) {
                QLOG(CARRIER_UNREAD);
            }
            return 0;
        }
    }
    if (carrier[0] == '\0') {
        QLOG(CARRIER_EMPTY);
        return 0;
    }
    lower_case(carrier, std::strlen(carrier));
    return keep_in_path(key, carrier) ? 1 : 0;
}

int read_multisim(PropertyValue& multisim) {
    if (read_property(kMultisimKey, multisim, "") < 1) {
        QLOG(MULTISIM_UNREAD);
        return 0;
    }
    if (multisim[0] == '\0') {
        QLOG(MULTISIM_EMPTY);
        return 0;
    }
    lower_case(multisim, std::strlen(multisim));
    return keep_in_path(kMultisimKey, multisim) ? 1 : 0;
}

}  // namespace

void read_fsg_profile(fsg_profile& profile) {
    // Takes the factory, radio and device values in turn; never a field of a path itself,
    // so nothing read earlier can reach one.
    PropertyValue scratch = {};
    profile.b_factory = read_factory(scratch);
    profile.b_radio = read_radio(scratch, profile.radio);
    profile.b_device = read_device(scratch, profile.device);
    profile.b_carrier = read_carrier(profile.b_factory, profile.carrier);
    profile.b_multisim = read_multisim(profile.multisim);

    QLOG(PROFILE_FLAGS, profile.b_factory, profile.b_device, profile.b_carrier);
    QLOG(PROFILE_MORE_FLAGS, profile.b_radio, profile.b_multisim);
}

}  // namespace quarnel
