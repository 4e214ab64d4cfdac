// Writes the chosen FSG archive, decompressed, to the start of the boot slot's EFS partition.
#include <fcntl.h>
#include <linux/fs.h>
#include <quarnel.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fsg.h"
#include "platform.h"
#include "text.h"

namespace quarnel {
namespace {

constexpr char kBaseDir[] = "/vendor";
constexpr char kSlotAPartition[] = "/dev/block/bootdevice/by-name/mdm1m9kefs3_a";
constexpr char kSlotBPartition[] = "/dev/block/bootdevice/by-name/mdm1m9kefs3_b";

using ByteCount = long;  // logged with "%ld"
using CopyBuffer = std::array<char, kCopyChunk>;
static_assert(sizeof(ByteCount) == sizeof(std::int64_t), "the device is LP64");

// The partition named by the latest call that got as far as choosing one. Kept between
// calls; only this file reads it.
const char* fsg_output_path = nullptr;

// zlib's text for the archive's state, without the "path: " it puts in front: our messages
// name the archive already.
const char* archive_error(gzFile file, const char* path) {
    int code = Z_OK;
    const char* text = gzerror(file, &code);
    const std::string_view message(text);
    const std::string_view prefix(path);
    if (message.size() > prefix.size() + 2 && starts_with(message, prefix) &&
        text[prefix.size()] == ':' && text[prefix.size() + 1] == ' ') {
        return text + prefix.size() + 2;
    }
    return message.empty() ? "read failed" : text;
}

// Reads the whole archive once, so that a damaged one is refused before the partition holds
// any of it: zlib hands out a member's data before it checks the trailer, ends a truncated
// file like a complete one, and passes a file without a gzip header through as plain bytes.
bool measure_archive(gzFile file, const char* path, CopyBuffer& buffer, ByteCount& size) {
    size = 0;
    int n;
    while ((n = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) size += n;
    int code = Z_OK;
    (void)gzerror(file, &code);
    const char* cause = nullptr;
    if (n < 0 || code != Z_OK) {
        cause = archive_error(file, path);
    } else if (gzdirect(file) == 1) {
        cause = size == 0 ? "empty file" : "not a gzip archive";
    }
    if (cause == nullptr) return true;
    QLOGE("Error: fsg file %s is damaged: %s\n", path, cause);
    return false;
}

// The bytes the partition can take: a block device's size, or a regular file's current one
// (a stand-in partition must not grow). Anything else has no size to compare: known is false.
bool partition_size(int fd, ByteCount& size, bool& known) {
    struct stat st;
    std::uint64_t bytes = 0;
    known = false;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
        size = static_cast<ByteCount>(bytes);
        known = true;
    } else if (S_ISREG(st.st_mode)) {
        size = static_cast<ByteCount>(st.st_size);
        known = true;
    }
    return true;
}

// Slot B only for a suffix that begins with "_b"; everything else, unset included, is A.
const char* choose_partition(PropertyValue& slot) {
    if (read_property("ro.boot.slot_suffix", slot, nullptr) >= 1 && slot[0] == '_' &&
        slot[1] == 'b') {
        QLOGI("KIV:updated to slot B outputfile");
        return kSlotBPartition;
    }
    return kSlotAPartition;
}

}  // namespace

int copy_fsg_to_partition() {
    struct stat st = {};
    CopyBuffer buffer = {};
    PropertyValue slot = {};
    BaseDir base = {};
    fsg_profile profile = {};
    FsgPath path = {};
    (void)std::snprintf(base, sizeof(base), "%s", kBaseDir);

    GzArchive archive = open_gzfsg(profile, base, path);
    if (!archive) return 1;
    if (stat(path, &st) != 0) {
        QLOGE("Error: stat fsg file: %s\n", path);
        return 1;
    }
    ByteCount size = 0;
    if (!measure_archive(archive.get(), path, buffer, size)) return 1;

    fsg_output_path = choose_partition(slot);
    QLOGD("Opening the file path: %s\n", fsg_output_path);
    // Synchronous writes into the existing node: the partition is never created or truncated,
    // and bytes past the archive keep what they held.
    const UniqueFd out(open(fsg_output_path, O_WRONLY | O_SYNC));
    if (out.get() < 0) {
        const int error = errno;
        QLOGE("Error: open output file: %s\n", fsg_output_path);
        QLOGE("string errno: %s\n", std::strerror(error));
        return 1;
    }
    ByteCount capacity = 0;
    bool known = false;
    if (!partition_size(out.get(), capacity, known)) {
        const int error = errno;
        QLOGE("Error: size of output file: %s\n", fsg_output_path);
        QLOGE("string errno: %s\n", std::strerror(error));
        return 1;
    }
    if (known && size > capacity) {
        QLOGE("Error: fsg file %s holds %ld bytes, more than the %ld of %s\n", path, size,
              capacity, fsg_output_path);
        return 1;
    }
    if (gzrewind(archive.get()) != 0) {
        QLOGE("Error: rewind fsg file: %s\n", path);
        return 1;
    }

    ByteCount written = 0;
    int n;
    while ((n = gzread(archive.get(), buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
        // The archive was sound a moment ago; one that changes now must not overrun the size
        // that was checked.
        if (written + n > size) break;
        if (write(out.get(), buffer.data(), static_cast<std::size_t>(n)) != n) {
            QLOGE("Error: write to output file: %s\n", fsg_output_path);
            return 1;
        }
        written += n;
    }
    if (n < 0) {
        QLOGE("Error: fsg file %s is damaged: %s\n", path, archive_error(archive.get(), path));
        return 1;
    }
    if (n > 0 || written != size) {
        QLOGE("Error: fsg file %s changed while it was copied: %ld bytes, %ld when checked\n",
              path, written + n, size);
        return 1;
    }
    QLOGD("Success: write %ld bytes to output file: %s\n", written, fsg_output_path);
    return 0;
}

}  // namespace quarnel

extern "C" int kiv_open_and_copy_fsg_to_partition(void) {
    return quarnel::copy_fsg_to_partition();
}
