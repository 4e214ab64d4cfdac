// FSG provisioning: the device profile, the archive it chooses and the copy of that archive
// into the modem's EFS partition.
#pragma once

#include <zlib.h>

#include <cstddef>

#include "platform.h"
#include "unique_handle.h"

namespace quarnel {

inline constexpr std::size_t kFsgPathSize = 1024;
inline constexpr std::size_t kCopyChunk = 16384;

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

struct GzipTraits {
    using Handle = gzFile;
    static constexpr gzFile kNone = nullptr;
    static int close(gzFile file) noexcept { return gzclose(file); }
};

// An open gzip archive.
using GzArchive = UniqueHandle<GzipTraits>;

// Fills a zero-filled profile from the system properties; a value that cannot be had only
// clears its flag (and mostly logs why).
void read_fsg_profile(fsg_profile& profile);

// Reads the profile, then opens the most specific archive under /vendor/fsg that exists, down a
// fixed ladder to 0.img.gz. path holds the path that opened. Empty (logged) when none did.
GzArchive open_gzfsg(FsgPath& path);

// Writes the chosen archive to the boot slot's EFS partition: 0 when all of it was written,
// 1 on any failure, logged.
int copy_fsg_to_partition();

}  // namespace quarnel
