// Secure image substitution: on secure hardware the modem takes kiv.sec in place of sec.elf.
#include <cstring>
#include <string_view>

#include "image_map.h"
#include "platform.h"

namespace quarnel {
namespace {

constexpr std::size_t kFuseBufferSize = 256;
constexpr std::string_view kSecureImage = "sec.elf";
constexpr std::string_view kFuseImage = "kiv.sec";
static_assert(kSecureImage.size() == kFuseImage.size());
static_assert(kFuseBufferSize >= kPropertyValueMax);

// Holds the property value, then the substituted argument; every call rewrites it.
char fuse_path_buffer[kFuseBufferSize];

}  // namespace

const char* replace_fuse(const char* arg) {
    (void)read_property_into(contract::kSecureHardwareKey, fuse_path_buffer, "0");
    if (std::string_view(fuse_path_buffer) != "1") return arg;

    // An argument that cannot fit with its terminator is passed on untouched.
    const std::size_t len = strnlen(arg, kFuseBufferSize);
    if (len == kFuseBufferSize) return arg;
    std::memset(fuse_path_buffer, 0, sizeof(fuse_path_buffer));
    std::memcpy(fuse_path_buffer, arg, len);

    char* found = std::strstr(fuse_path_buffer, kSecureImage.data());
    if (found == nullptr) return arg;
    // Same length, so the text around the name stays exactly as it was.
    std::memcpy(found, kFuseImage.data(), kFuseImage.size());
    QLOG(FUSE_UPDATED, arg, fuse_path_buffer);
    return fuse_path_buffer;
}

}  // namespace quarnel

extern "C" const char* kiv_replace_fuse(const char* arg) {
    return quarnel::replace_fuse(arg);
}
