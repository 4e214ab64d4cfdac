// FSG provisioning: the device profile, the archive it chooses and the copy of that archive
// into the modem's EFS partition.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstddef>

#include "platform.h"

namespace quarnel {

inline constexpr std::size_t kFsgPathSize = 1024;
inline constexpr std::size_t kCopyChunk = 16384;

using BaseDir = char[kPropertyValueMax];
using FsgPath = char[kFsgPathSize];

// What the device says about itself, as fields of an archive name. A field whose flag is 0
// is empty; a set flag with an empty device is possible (a name that begins with "_").
struct fsg_profile {
    int b_factory;
    PropertyValue radio;  // a 0x value in decimal, otherwise lower-cased
    int b_radio;
    PropertyValue device;  // cut at its first '_', lower-cased, revision name appended
    int b_device;
    PropertyValue carrier;  // the FSG id, or the carrier without one; lower-cased
    int b_carrier;
    PropertyValue multisim;  // lower-cased
    int b_multisim;
};

// Owns one handle and closes it on every path. The close keeps errno, so a message logged after
// it still names the real cause.
template <typename Traits>
class UniqueHandle {
  public:
    using Handle = typename Traits::Handle;

    explicit UniqueHandle(Handle handle = Traits::kNone) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) : handle_(other.release()) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle& operator=(UniqueHandle&& other) {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != Traits::kNone; }
    void reset() {
        if (handle_ == Traits::kNone) return;
        const int saved = errno;
        (void)Traits::close(handle_);
        errno = saved;
        handle_ = Traits::kNone;
    }

  private:
    Handle release() {
        const Handle handle = handle_;
        handle_ = Traits::kNone;
        return handle;
    }

    Handle handle_;
};

struct DescriptorTraits {
    using Handle = int;
    static constexpr int kNone = -1;
    static int close(int fd) { return ::close(fd); }
};

struct GzipTraits {
    using Handle = gzFile;
    static constexpr gzFile kNone = nullptr;
    static int close(gzFile file) { return gzclose(file); }
};

// A descriptor (the partition) and an open gzip archive.
using UniqueFd = UniqueHandle<DescriptorTraits>;
using GzArchive = UniqueHandle<GzipTraits>;

// Fills a zero-filled profile from the system properties; a value that cannot be had only
// clears its flag (and mostly logs why).
void read_fsg_profile(fsg_profile& profile);

// Reads the profile, then opens the most specific archive under base/fsg that exists, down a
// fixed ladder to 0.img.gz. path holds the path that opened. Empty (logged) when none did.
GzArchive open_gzfsg(fsg_profile& profile, const BaseDir& base, FsgPath& path);

// Writes the chosen archive to the boot slot's EFS partition: 0 when all of it was written,
// 1 on any failure, logged.
int copy_fsg_to_partition();

}  // namespace quarnel
