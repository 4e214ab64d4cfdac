/*
 * Takes the phone's vendor and modem firmware partitions, each a directory or an image file, from
 * a path on the host to files laid out at the phone's paths. The checking half resolves a path,
 * reads the head of the file and picks its format from the magic numbers found there, refusing
 * what is truncated or of the wrong kind for its option. Its result, DeviceImages, is all that the
 * unpacking half knows of the partitions, so the check has to come first. Unpacking opens each
 * image again by its path and hands image::extract a Job for it; directories are left alone.
 */
#include "images/device_images.h"

#include <fcntl.h>
#include <quarnel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "images/disk.h"
#include "images/extract.h"

namespace sim {
namespace fs = std::filesystem;
namespace {

// Enough for every header detect() looks at: the FAT boot sector in the first 512 bytes, and the
// ext4 and EROFS superblocks, which start at byte 1024.
constexpr std::size_t kHeaderBytes = 4096;

// An image's first bytes and its size. Each file system's header is read through its one
// declaration (images/disk.h), only when the bytes read hold all of it.
struct Header {
    // Cut to what was really read, so its length shows where a short file ends.
    std::vector<unsigned char> bytes;
    // The whole file's length from fstat, not the count of bytes kept above; the size checks in
    // detect() compare against this one.
    unsigned long long size = 0;

    template <typename T>
    bool holds(std::size_t at) const {
        // For a 100-byte file and a 28-byte structure at 1024, 1052 <= 100 fails, so the structure
        // counts as absent rather than being read past the buffer.
        return at + sizeof(T) <= bytes.size();
    }
    template <typename T>
    T at(std::size_t offset) const {
        // Makes no length test of its own: detect() tests the length before each call, and a new
        // caller must do the same.
        return image::from_bytes<T>(bytes.data(), offset);
    }
    bool text_at(std::size_t at, std::string_view text) const {
        // The length test comes first, so the comparison cannot run past the buffer. Only the
        // given characters are compared: "FAT" matches a field that holds "FAT16".
        return at + text.size() <= bytes.size() &&
               std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
    }
};

std::string shown(const std::string& path, const std::string& cwd) {
    return display_path(path, cwd);
}

Header read_header(const std::string& path, const std::string& name) {
    // The path was checked earlier, but it may name something else by now; O_NONBLOCK keeps the
    // open from waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw DeviceError(name + ": cannot read it: " + std::strerror(errno));
    Header h;
    struct stat st;
    if (fstat(fd, &st) == 0) h.size = static_cast<unsigned long long>(st.st_size);
    h.bytes.resize(kHeaderBytes);
    std::size_t got = 0;
    // One read may return less than was asked for, so this goes on until the buffer is full or the
    // file ends.
    while (got < h.bytes.size()) {
        const ssize_t n = read(fd, h.bytes.data() + got, h.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Kept before close(), which may set errno itself.
    const int saved = errno;
    (void)close(fd);
    // An empty file is let through with no bytes, so that detect() can name it as empty.
    if (got == 0 && h.size > 0)
        throw DeviceError(name + ": cannot read it: " + std::strerror(saved));
    h.bytes.resize(got);
    return h;
}

// The length the file system says it spans, against what the file holds.
void expect_size(const std::string& name, const char* what, unsigned long long needed,
                 unsigned long long held) {
    // Only a shortfall is an error. A file longer than its file system passes, as with padding
    // after the last block.
    if (needed > held) {
        throw DeviceError(name + ": truncated " + what + ": the file system spans " +
                          std::to_string(needed) + " bytes, the file holds " +
                          std::to_string(held));
    }
}

// Tries the formats in turn and returns the first whose magic matches. The firmware flag changes
// only the wording of the last error; whether the kind suits the option is for check_device_images
// to decide.
ImageKind detect(const Header& h, const std::string& name, bool firmware) {
    using namespace image;
    if (h.holds<SparseHeader>(0) && h.at<SparseHeader>(0).magic == kSparseMagic) {
        const SparseHeader sparse = h.at<SparseHeader>(0);
        // The header sizes must equal the structures this program declares, and the block size
        // must be a multiple of 4 because a fill chunk repeats a 4-byte pattern.
        if (sparse.major_version != 1 || sparse.file_hdr_sz != sizeof(SparseHeader) ||
            sparse.chunk_hdr_sz != sizeof(SparseChunk) || sparse.blk_sz == 0 ||
            sparse.blk_sz % 4 != 0) {
            throw DeviceError(name +
                              ": an Android sparse image of a format the simulator does not "
                              "read (version " +
                              std::to_string(sparse.major_version) + ")");
        }
        // No size check here: a sparse file is normally shorter than the image it expands to, and
        // what file system it holds is not looked at yet.
        return ImageKind::kSparse;
    }
    if (h.holds<Ext4SuperHead>(kExt4Super) &&
        h.at<Ext4SuperHead>(kExt4Super).s_magic == kExt4Magic) {
        const Ext4SuperHead sb = h.at<Ext4SuperHead>(kExt4Super);
        // ext4's blocks are 1 KiB to 64 KiB (s_log_block_size 0 to 6).
        if (sb.s_log_block_size > 6) {
            throw DeviceError(name + ": an ext4 superblock with a block size of 2^" +
                              std::to_string(10ull + sb.s_log_block_size) + " bytes: damaged");
        }
        // A stored 2 gives 1024 << 2 = 4096 bytes; with 262144 blocks the file system spans 1 GiB.
        const std::uint64_t block = 1024ull << sb.s_log_block_size;
        std::uint64_t blocks = sb.s_blocks_count_lo;
        // The upper half of the block count has meaning only when the 64-bit feature is set, so it
        // is left out otherwise.
        if ((sb.s_feature_incompat & kExt4Incompat64Bit) != 0 &&
            h.holds<Le32>(kExt4BlocksCountHi)) {
            blocks |= std::uint64_t{h.at<Le32>(kExt4BlocksCountHi)} << 32;
        }
        std::uint64_t spans = 0;
        // A product that wrapped could come out small and pass; the largest value instead makes
        // expect_size refuse the image.
        if (__builtin_mul_overflow(blocks, block, &spans)) spans = ~0ull;
        expect_size(name, "ext4 image", spans, h.size);
        return ImageKind::kExt4;
    }
    if (h.holds<ErofsSuper>(kErofsSuper) && h.at<ErofsSuper>(kErofsSuper).magic == kErofsMagic) {
        const ErofsSuper sb = h.at<ErofsSuper>(kErofsSuper);
        const std::uint64_t block = 1ull << (sb.blkszbits & 31);
        expect_size(name, "EROFS image", sb.blocks * block, h.size);
        return ImageKind::kErofs;
    }
    // The size test guards the byte indexes after it. 0xeb and 0xe9 are the x86 jumps a boot
    // sector starts with, and 55 aa is its closing signature.
    const bool boot_sector = h.bytes.size() >= 512 && h.bytes[kFatSignature] == 0x55 &&
                             h.bytes[kFatSignature + 1] == 0xaa &&
                             (h.bytes[0] == 0xeb || h.bytes[0] == 0xe9);
    // The type label is at byte 54 in FAT12 and FAT16 and at byte 82 in FAT32. A signature alone
    // is not enough, since other boot sectors carry it too.
    if (boot_sector && (h.text_at(54, "FAT") || h.text_at(82, "FAT32"))) {
        const FatBootSector fat = h.at<FatBootSector>(0);
        // The 16-bit count is zero when the number does not fit: 131072 sectors of 512 bytes (64
        // MiB) are found in the 32-bit field.
        const std::uint64_t sectors = fat.sectors16 != 0 ? fat.sectors16 : fat.sectors32;
        expect_size(name, "FAT image", sectors * fat.bytes_per_sector, h.size);
        return ImageKind::kFat;
    }
    if (h.size == 0) throw DeviceError(name + ": an empty file, not an image");
    throw DeviceError(name + ": not an image: it holds " +
                      (firmware ? std::string("no FAT file system")
                                : std::string("neither an Android sparse image nor an ext4 or "
                                              "EROFS file system")));
}

// clang-format off
constexpr char          kNoFsg[]     = "the image has no /fsg, where the library's FSG archives "
                                       "are (/vendor/fsg): is it the vendor partition?";
constexpr char          kNoImageDir[] = "no image/ at its root, where the modem's images are: is "
                                        "it the modem's firmware partition?";
// What an extraction may write beyond the image's own size: room for what a file system
// holds in less space than its files (tails packed after inodes, a sparse image's fills).
constexpr std::uint64_t kScratchSlack = 64ull << 20;
// clang-format on

// The paths below at that the image map's records look up, for a file system that folds case.
std::vector<std::string> lookups_below(const std::string& at) {
    // Kept in the order first met and without duplicates, as several map records may name the same
    // directory or file.
    std::vector<std::string> paths;
    auto add = [&](std::string_view path) {
        // The slash keeps a sibling out: with at "/firmware", "/firmware_mnt/image" does not
        // match, while "/firmware/image" is added as "image".
        if (!starts_with(path, at + "/")) return;
        const std::string rel(path.substr(at.size() + 1));
        if (std::find(paths.begin(), paths.end(), rel) == paths.end()) paths.push_back(rel);
    };
    for (const sahara_map_entry& r : sahara_map_arr) {
        add(r.image_dir);
        for (const char* arg : r.ks_args) {
            // A null entry ends the arguments before the array does.
            if (arg == nullptr) break;
            const std::string_view value = arg;
            const std::size_t colon = value.find(":/");
            if (colon == std::string_view::npos) continue;
            // Skips the colon and keeps the slash: "2:/firmware/image/a.elf" gives
            // "/firmware/image/a.elf".
            const std::string path(value.substr(colon + 1));
            add(path);
            // The secure boot's substitute, beside the image it stands for.
            if (ends_with(path, "sec.elf")) add(path.substr(0, path.size() - 7) + "kiv.sec");
        }
    }
    return paths;
}

// Opens the image for reading without blocking on a FIFO or a device, and only if it is a
// regular file.
int open_image(const std::string& path, const std::string& name) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw DeviceError(name + ": cannot read it: " + std::strerror(errno));
    struct stat st;
    // Tests the open descriptor rather than the path, so the answer holds for the very file that
    // will be read, even if the path has been replaced since the check.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)close(fd);
        throw DeviceError(name + ": neither a directory nor an image file");
    }
    return fd;
}

std::string existing(const std::string& given, const std::string& what, const std::string& cwd,
                     bool& is_dir) {
    std::error_code ec;
    // An absolute path replaces cwd in the join, and a relative one is taken below it. canonical()
    // follows links and fails on a path that does not exist, so the result stays valid whatever
    // the working directory is later.
    const fs::path path = fs::canonical(fs::path(cwd) / given, ec);
    if (ec) throw DeviceError(what + " " + given + ": " + ec.message());
    // stat, never open: a FIFO or a terminal is refused before anything could wait on it.
    is_dir = fs::is_directory(path, ec);
    if (!is_dir && !fs::is_regular_file(path, ec)) {
        throw DeviceError(what + " " + given + ": neither a directory nor an image file");
    }
    return path.string();
}

}  // namespace

const char* image_kind_name(ImageKind kind) {
    switch (kind) {
        case ImageKind::kDirectory: return "directory";
        case ImageKind::kSparse: return "Android sparse image";
        case ImageKind::kExt4: return "ext4 image";
        case ImageKind::kErofs: return "EROFS image";
        case ImageKind::kFat: return "FAT image";
    }
    return "";
}

DeviceImages check_device_images(const std::optional<std::string>& vendor,
                                 const std::optional<std::string>& firmware,
                                 const std::string& firmware_at, const std::string& cwd) {
    DeviceImages d;
    d.firmware_at = firmware_at;
    if (vendor) {
        bool is_dir = false;
        d.vendor = existing(*vendor, "--vendor", cwd, is_dir);
        const std::string name = shown(*d.vendor, cwd);
        if (is_dir) {
            // A link there is the phone's, resolved in the sandbox (check_phone_trees).
            std::error_code ec;
            const fs::path fsg = fs::path(*d.vendor) / "fsg";
            // is_directory follows a link and is false when its target is absent on the host, so a
            // link is accepted by itself.
            if (!fs::is_directory(fsg, ec) && !fs::is_symlink(fsg, ec)) {
                throw DeviceError(name +
                                  ": no fsg/ in it, where the library's FSG archives are "
                                  "(/vendor/fsg): is it the vendor partition?");
            }
        } else {
            d.vendor_kind = detect(read_header(*d.vendor, name), name, false);
            if (d.vendor_kind == ImageKind::kFat) {
                throw DeviceError(name +
                                  ": a FAT file system is a firmware image, not /vendor "
                                  "(give it with --firmware)");
            }
        }
    }
    if (firmware) {
        bool is_dir = false;
        d.firmware = existing(*firmware, "--firmware", cwd, is_dir);
        const std::string name = shown(*d.firmware, cwd);
        if (is_dir) {
            std::error_code ec;
            if (!fs::is_directory(fs::path(*d.firmware) / "image", ec)) {
                throw DeviceError(name + ": " + kNoImageDir);
            }
        } else {
            d.firmware_kind = detect(read_header(*d.firmware, name), name, true);
            // Firmware must be plain FAT: a sparse image is refused too, whatever it would expand
            // to.
            if (d.firmware_kind != ImageKind::kFat) {
                throw DeviceError(name + ": an " + image_kind_name(d.firmware_kind) +
                                  ", not the FAT file system of a modem firmware partition");
            }
        }
    }
    return d;
}

namespace {

// The image's descriptor is the job's: closed once the extraction ends, whatever its end.
void extract_and_close(image::Job& job) {
    try {
        image::extract(job);
    } catch (...) {
        (void)close(job.image);
        throw;
    }
    (void)close(job.image);
}

}  // namespace

void unpack_device_images(const DeviceImages& d, const std::string& cwd) {
    // True for a firmware directory as well as an image: either one takes the place of the vendor
    // image's own firmware_mnt.
    const bool firmware_over_vendor = d.firmware && d.firmware_at == "/vendor/firmware_mnt";
    auto job_for = [&](const std::string& path, ImageKind kind) {
        image::Job job;
        job.kind = kind;
        job.name = shown(path, cwd);
        job.image = open_image(path, job.name);
        struct stat st;
        // A 1 GiB image may write up to 1088 MiB. If fstat fails, the slack alone is the limit.
        job.limit = (fstat(job.image, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0) +
                    kScratchSlack;
        return job;
    };
    if (d.vendor && d.vendor_kind != ImageKind::kDirectory) {
        image::Job job = job_for(*d.vendor, d.vendor_kind);
        job.dest = "/vendor";
        job.phone_root = "/vendor";
        job.wanted = {"fsg"};
        // Left out when --firmware supplies that directory, so files from the two sources do not
        // mix there.
        if (!firmware_over_vendor) job.wanted.push_back("firmware_mnt");
        job.required = "fsg";
        job.missing = kNoFsg;
        job.data = {"fsg"};
        extract_and_close(job);
    }
    // The check lets only a directory or FAT through for firmware, so what this skips is a
    // directory.
    if (d.firmware && d.firmware_kind == ImageKind::kFat) {
        image::Job job = job_for(*d.firmware, d.firmware_kind);
        job.dest = d.firmware_at;
        job.phone_root = d.firmware_at;
        job.required = "image";
        job.missing = kNoImageDir;
        // FAT matches names without regard to case, so the job carries the spellings the image map
        // uses.
        job.lookups = lookups_below(d.firmware_at);
        extract_and_close(job);
    }
}

}  // namespace sim
