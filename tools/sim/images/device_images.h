// The phone's /vendor and modem firmware partitions given as their images: an Android sparse
// or raw image holding ext4 or EROFS, a FAT firmware image, or a directory (an extracted
// partition). The front end only reads an image's header; inside the sandbox each image is read
// once, by the simulator's own readers (images/) in an unprivileged child, and what the boot
// needs lands only in the sandbox's own memory file systems, which vanish with the run. No
// image tool and no shell ever runs.
#pragma once

#include <optional>
#include <string>

namespace sim {

enum class ImageKind { kDirectory, kSparse, kExt4, kErofs, kFat };

struct DeviceImages {
    std::optional<std::string> vendor;  // absolute host path
    ImageKind vendor_kind = ImageKind::kDirectory;
    std::optional<std::string> firmware;
    ImageKind firmware_kind = ImageKind::kDirectory;
    std::string firmware_at = "/vendor/firmware_mnt";  // or "/firmware"
};

// Finds each path, tells what it holds and checks it as far as its header tells: its kind and
// size; a directory's fsg/ or image/. A FIFO, a device or a terminal is refused without being
// opened for reading. Throws DeviceError naming the file and the cause.
DeviceImages check_device_images(const std::optional<std::string>& vendor,
                                 const std::optional<std::string>& firmware,
                                 const std::string& firmware_at, const std::string& cwd);

// In the sandbox: extracts the vendor image's fsg/ and firmware_mnt/ into /vendor and the
// firmware image's tree into its mount point, both memory file systems the sandbox made for
// them; checks that /fsg (or image/) is there. Throws DeviceError naming the image and entry as
// the user did from cwd.
void unpack_device_images(const DeviceImages& images, const std::string& cwd);

// "ext4 image", "Android sparse image", "directory": for the header of a boot.
const char* image_kind_name(ImageKind kind);

}  // namespace sim
