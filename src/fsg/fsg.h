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

// Owns a descriptor; closing keeps errno, so a message after it still names the real cause.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd& operator=(UniqueFd&& other) {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ < 0) return;
        const int saved = errno;
        (void)close(fd_);
        errno = saved;
        fd_ = -1;
    }

  private:
    int fd_;
};

// Owns an open gzip archive, closed the same way.
class GzArchive {
  public:
    explicit GzArchive(gzFile file = nullptr) : file_(file) {}
    GzArchive(GzArchive&& other) : file_(other.file_) { other.file_ = nullptr; }
    GzArchive(const GzArchive&) = delete;
    GzArchive& operator=(const GzArchive&) = delete;
    GzArchive& operator=(GzArchive&& other) {
        if (this != &other) {
            reset();
            file_ = other.file_;
            other.file_ = nullptr;
        }
        return *this;
    }
    ~GzArchive() { reset(); }
    gzFile get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    void reset() {
        if (file_ == nullptr) return;
        const int saved = errno;
        (void)gzclose(file_);
        errno = saved;
        file_ = nullptr;
    }

  private:
    gzFile file_;
};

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
