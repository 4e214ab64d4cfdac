// Extraction of an image's files into the sandbox's memory file systems. The image is parsed in
// a child of its own that drops to the unprivileged user, with no capabilities and no way to
// gain any, and writes only into a scratch directory it is handed as a descriptor: only regular
// files, directories and symbolic links' targets, each name one path component, never through
// a symbolic link, holes left holes, within a named limit; only the files whose bytes something
// reads get them. The parent then moves the result
// into place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "images/device_images.h"

namespace sim::image {

struct Job {
    ImageKind kind = ImageKind::kExt4;  // of the file given: sparse, ext4, EROFS or FAT
    int image = -1;                     // the image, open for reading
    std::string name;                   // as the user named it, for messages
    std::string dest;                   // the phone's directory the files go to
    std::string phone_root;             // what the image's root is on the phone: "/vendor"
    // The root entries to extract (all when empty), and the one that must be a directory.
    std::vector<std::string> wanted;
    std::string required;
    std::string missing;  // the message when required is not there
    // Paths below dest the library looks up: on a file system that folds case, a name in
    // another case is made to resolve too, as vfat would find it.
    std::vector<std::string> lookups;
    std::uint64_t limit = 0;  // bytes of file data the extraction may write
    // The root entries whose files' bytes are read (fsg/: the library reads its archives);
    // the files below any other are made at their size, a hole, as the transfer tool and the
    // library look only at their names and sizes.
    std::vector<std::string> data;
};

// Throws DeviceError naming the image and the entry.
void extract(const Job& job);

// The unprivileged user that image parsers run as when the simulator runs as root.
inline constexpr unsigned kNobody = 65534;

}  // namespace sim::image
