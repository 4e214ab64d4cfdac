// kiv_replace_fuse with any argument and any "ro.boot.secure_hardware" value: the result is
// the argument itself or a NUL-terminated text inside the library's 256-byte buffer that
// differs from the argument only by "kiv.sec" over its first "sec.elf".
#include <fuzzer/FuzzedDataProvider.h>
#include <quarnel.h>

#include <cstring>
#include <string>

#include "catalogue.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kFuseBufferSize = 256;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::require_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz::reset_platform();
    // "1" is the only value that substitutes; give it a fair share of the inputs.
    const std::string secure = in.ConsumeBool() ? "1" : in.ConsumeRandomLengthString(120);
    (void)fuzz::set_property(quarnel::contract::kSecureHardwareKey, secure);
    const bool qualifies = fuzz::property_value(quarnel::contract::kSecureHardwareKey) == "1";

    const std::string arg = in.ConsumeRemainingBytesAsString();
    const std::string before(arg.c_str());  // what the library sees: up to the first NUL
    const char* result = kiv_replace_fuse(arg.c_str());

    if (std::strcmp(arg.c_str(), before.c_str()) != 0) fuzz::fail("argument was written", before);
    if (result == arg.c_str()) {
        const std::size_t at = before.find("sec.elf");
        if (qualifies && before.size() < kFuseBufferSize && at != std::string::npos) {
            fuzz::fail("substitution missed", before);
        }
        return 0;
    }
    // The buffer: the terminator lies inside its 256 bytes (ASan guards the bytes past it).
    const std::size_t len = strnlen(result, kFuseBufferSize);
    if (len == kFuseBufferSize) fuzz::fail("result not terminated within 256 bytes", before);
    if (!qualifies) fuzz::fail("substituted without secure hardware", secure);
    std::string expected = before;
    const std::size_t at = expected.find("sec.elf");
    if (at == std::string::npos) fuzz::fail("substituted without sec.elf", before);
    expected.replace(at, 7, "kiv.sec");
    if (expected != result) fuzz::fail("wrong substitution", before + " -> " + result);
    return 0;
}
