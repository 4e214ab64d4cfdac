// The phone's /vendor and modem firmware partitions given as their images: an Android sparse
// or raw image holding ext4 or EROFS, a FAT firmware image, or a directory (an extracted
// partition). Images are read with the platform's own tools (simg2img, debugfs, fsck.erofs,
// dump.erofs, mtools); nothing is mounted, and what they extract lands only in the sandbox's
// own memory file systems, which vanish with the run.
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
    std::string cwd;                                   // to name the files as the user did
};

// Finds each path, tells what it holds and checks it as far as can be done without writing
// anything: the image's header and size, and that a vendor image has /fsg and a firmware image
// image/ at its root (inside a sparse image, that waits for unpack_device_images). Throws
// DeviceError naming the file and the cause.
DeviceImages check_device_images(const std::optional<std::string>& vendor,
                                 const std::optional<std::string>& firmware,
                                 const std::string& firmware_at, const std::string& cwd);

// In the sandbox: extracts the images' fsg/ and firmware_mnt/ into /vendor and the firmware
// image into its mount point, both memory file systems the sandbox made for them. Throws
// DeviceError.
void unpack_device_images(const DeviceImages& images);

// "ext4 image", "Android sparse image", "directory": for the header of a boot.
const char* image_kind_name(ImageKind kind);

// Where the sandbox's scratch for a sparse image's expansion lives.
inline constexpr char kImageScratch[] = "/tmp/quarnel-sim/images";

}  // namespace sim
