// kiv_hw_rev_str with any "ro.vendor.hw.hwrev" value and any device id, against the board
// rules as the device makers state them.
#include <fuzzer/FuzzedDataProvider.h>
#include <quarnel.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "catalogue.h"
#include "fuzz_support.h"

namespace {

std::string expected(std::uint32_t id, const std::string& value) {
    if (value.empty() || id >= 4) return "";
    // Parsing stops at the first non-hex character: "b1a0zz" gives 0xB1A0, and "zz" gives 0, which
    // matches no rule.
    const std::uint32_t r = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
    switch (id) {
        case 0:
        case 1:
            if (r == 0xB1A0 || r == 0xB1B0) return "dvt1a";
            if (r == 0xB1C0) return "dvt1c";
            if (r == 0xB1D0) return "dvt1d";
            if (r == 0xB2A0) return "dvt2a";
            if (r == 0xB2B0 || r == 0xC000) return "pvt";
            return "";
        // Only exactly 0xC000 is "pvt" here; 0xC001 falls through to the lower bound and gives
        // "dvt1a".
        case 2:
            if (r == 0xC000) return "pvt";
            return r >= 0xB1A0 ? "dvt1a" : "";
        // Only id 3 gets here. The bounds must be tested from high to low: 0xB250 fails the first,
        // passes the second and gives "dvt2".
        default:
            if (r >= 0xC000) return "pvt";
            if (r >= 0xB200) return "dvt2";
            return r >= 0xB1B0 ? "dvt1b" : "";
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::require_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz::reset_platform();
    // Ids 0 to 3 matter most; the rest of the 32-bit range must give "".
    const std::uint32_t id = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 4)
                                              : in.ConsumeIntegral<std::uint32_t>();
    (void)fuzz::set_property(quarnel::contract::kHwRevKey, in.ConsumeRemainingBytesAsString());
    // Read back rather than reuse the input, since the store may have refused it or cut it at a
    // NUL; the oracle must judge the stored value.
    const std::string value = fuzz::property_value(quarnel::contract::kHwRevKey);

    const char* name = kiv_hw_rev_str(id);
    if (name == nullptr) fuzz::fail("NULL name");
    // strnlen looks at no more than 8 bytes, so a name without a terminator is caught without
    // reading further.
    if (strnlen(name, 8) == 8) fuzz::fail("name longer than any revision name");
    const std::string want = expected(id, value);
    if (want != name) fuzz::fail("wrong name", std::to_string(id) + " '" + value + "' -> " + name);
    // This compares pointers, not characters: a repeated call must return the same address.
    if (kiv_hw_rev_str(id) != name) fuzz::fail("the same revision gave another text");
    return 0;
}
