/*
 * Tells what kind of image a path holds from its first 4096 bytes, checks it as far as possible
 * without writing, and later unpacks it with external programs. check_device_images runs first and
 * records canonical paths and kinds in a DeviceImages; unpack_device_images takes that record and
 * trusts its kinds, except that a sparse image is expanded and then detected again. Tools are
 * started through run_tool, whose captured output is parsed for root listings and whose error text
 * becomes the cause in a DeviceError. Because debugfs reports failure on standard error and not by
 * its exit status, each tool has its own test for failure.
 */
#include "images.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "plan.h"
#include "text.h"

// POSIX leaves it to the program to declare this variable; run_tool copies the inherited
// environment from it.
extern char** environ;

namespace sim {
namespace fs = std::filesystem;
namespace {

// Enough for every field detect reads: the furthest is the high half of the ext4 block count, at
// 1024 + 0x150 = 1360, which ends at byte 1364.
constexpr std::size_t kHeaderBytes = 4096;

// clang-format off
// Where each file system keeps the marks read here (little-endian, from the image's start).
constexpr std::uint32_t kSparseMagic     = 0xed26ff3a;  // at 0, libsparse's sparse_header
constexpr std::size_t   kExt4Super       = 1024;        // struct ext4_super_block
constexpr std::uint16_t kExt4Magic       = 0xef53;      //   s_magic at +56
constexpr std::uint32_t kErofsMagic      = 0xe0f5e1e2;  // at 1024, struct erofs_super_block
constexpr std::size_t   kFatSignature    = 510;         // 0x55 0xaa ends the boot sector
// clang-format on

struct Header {
    // Cut to what was really read, so it is shorter than kHeaderBytes for a small file.
    std::vector<unsigned char> bytes;
    // The whole file's length, not that of bytes; it stays 0 if fstat fails.
    unsigned long long size = 0;

    // Goes from the highest byte down, so the bytes 53 ef at 1080 give 0xef and then 0xef53. A
    // byte past the end counts as zero, which lets detect probe a short file without checking
    // lengths: the magic just does not match.
    std::uint64_t le(std::size_t at, int width) const {
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) {
            const std::size_t p = at + static_cast<std::size_t>(i);
            v = (v << 8) | (p < bytes.size() ? bytes[p] : 0);
        }
        return v;
    }
    bool text_at(std::size_t at, std::string_view text) const {
        // The length is compared first, so memcmp stays inside bytes even when the header was cut
        // short.
        return at + text.size() <= bytes.size() &&
               std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
    }
};

std::string shown(const std::string& path, const std::string& cwd) {
    return display_path(path, cwd);
}

Header read_header(const std::string& path, const std::string& name) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw DeviceError(name + ": " + std::strerror(errno));
    Header h;
    struct stat st;
    if (fstat(fd, &st) == 0) h.size = static_cast<unsigned long long>(st.st_size);
    h.bytes.resize(kHeaderBytes);
    std::size_t got = 0;
    // read may return less than asked for, so it is repeated until the buffer is full, the file
    // ends or an error stops it.
    while (got < h.bytes.size()) {
        const ssize_t n = read(fd, h.bytes.data() + got, h.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // close can change errno, so the value left by read is kept for the message below.
    const int saved = errno;
    (void)close(fd);
    // Nothing read from a file that has a length is a read failure. A file of length 0 passes, and
    // detect gives it a message of its own.
    if (got == 0 && h.size > 0) throw DeviceError(name + ": " + std::strerror(saved));
    h.bytes.resize(got);
    return h;
}

// The length the file system says it spans, against what the file holds.
void expect_size(const std::string& name, const char* what, unsigned long long needed,
                 unsigned long long held) {
    // A file longer than its file system is accepted, since a partition image may carry padding
    // after it.
    if (needed > held) {
        throw DeviceError(name + ": truncated " + what + ": the file system spans " +
                          std::to_string(needed) + " bytes, the file holds " +
                          std::to_string(held));
    }
}

// Tries the marks in turn and throws when none fits, so a returned kind has passed its checks. The
// flag firmware changes nothing but the wording of the last message.
ImageKind detect(const Header& h, const std::string& name, bool firmware) {
    if (h.le(0, 4) == kSparseMagic) {
        // The fields are the major version, the sizes of the file and chunk headers, and the block
        // size. The block size must be a nonzero multiple of 4 because a fill chunk repeats a
        // 4-byte value.
        if (h.le(4, 2) != 1 || h.le(8, 2) != 28 || h.le(10, 2) != 12 || h.le(12, 4) == 0 ||
            h.le(12, 4) % 4 != 0) {
            throw DeviceError(name +
                              ": an Android sparse image of a format simg2img does not "
                              "read (version " +
                              std::to_string(h.le(4, 2)) + ")");
        }
        return ImageKind::kSparse;
    }
    if (h.le(kExt4Super + 56, 2) == kExt4Magic) {
        // The superblock stores the block size as a shift of 1024: 0 means 1024 bytes, 2 means
        // 4096.
        const std::uint64_t block = 1024ull << h.le(kExt4Super + 24, 4);
        std::uint64_t blocks = h.le(kExt4Super + 4, 4);
        // Bit 0x80 of the incompatible features is ext4's 64-bit flag. Without it the word at
        // 0x150 is not part of the block count and must be left out.
        if (h.le(kExt4Super + 0x60, 4) & 0x80) blocks |= h.le(kExt4Super + 0x150, 4) << 32;
        expect_size(name, "ext4 image", blocks * block, h.size);
        return ImageKind::kExt4;
    }
    if (h.le(kExt4Super, 4) == kErofsMagic) {
        // EROFS stores the power of two itself, so 12 means 4096-byte blocks. The mask keeps the
        // shift below 32, whatever a damaged byte holds.
        const std::uint64_t block = 1ull << (h.le(kExt4Super + 12, 1) & 31);
        expect_size(name, "EROFS image", h.le(kExt4Super + 36, 4) * block, h.size);
        return ImageKind::kErofs;
    }
    // The 0x55 0xaa signature also ends a partition table's sector, so a jump opcode at byte 0 and
    // the FAT label below are required as well. The size test comes first because these bytes are
    // indexed directly.
    const bool boot_sector = h.bytes.size() >= 512 && h.bytes[kFatSignature] == 0x55 &&
                             h.bytes[kFatSignature + 1] == 0xaa &&
                             (h.bytes[0] == 0xeb || h.bytes[0] == 0xe9);
    if (boot_sector && (h.text_at(54, "FAT") || h.text_at(82, "FAT32"))) {
        // The 16-bit sector count is zero when the volume is too large for it, and the 32-bit
        // count at 32 then holds. For example, 0 at 19 and 131072 at 32 with 512-byte sectors span
        // 67108864 bytes.
        std::uint64_t sectors = h.le(19, 2);
        if (sectors == 0) sectors = h.le(32, 4);
        expect_size(name, "FAT image", sectors * h.le(11, 2), h.size);
        return ImageKind::kFat;
    }
    // An empty file gets this far because le reads zeros from it; it is named here before the
    // general message would claim something about its contents.
    if (h.size == 0) throw DeviceError(name + ": an empty file, not an image");
    throw DeviceError(name + ": not an image: it holds " +
                      (firmware ? std::string("no FAT file system")
                                : std::string("neither an Android sparse image nor an ext4 or "
                                              "EROFS file system")));
}

struct ToolRun {
    int status = -1;  // exit code; -1 when it could not run or died by a signal
    std::string out;
    std::string err;
};

// Takes over fd and closes it. The tool wrote through a duplicate that shares the file offset,
// which is now at the end, so reading has to start with a rewind.
std::string drain(int fd) {
    std::string text;
    char buffer[16384];
    (void)lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    (void)close(fd);
    return text;
}

// The tool's standard output and error go to memory files, so neither can fill a pipe.
ToolRun run_tool(std::vector<std::string> words) {
    // An early return leaves status at -1 and puts the cause in err. Callers that look at either
    // one therefore see a tool that did not start as a failure.
    ToolRun run;
    const int out = memfd_create("quarnel-sim-tool-out", MFD_CLOEXEC);
    const int err = memfd_create("quarnel-sim-tool-err", MFD_CLOEXEC);
    if (out < 0 || err < 0) {
        // The message is built before the closes below, which could change errno. Either
        // descriptor may be the one that failed, so each is tested before it is closed.
        run.err = std::string("memfd_create: ") + std::strerror(errno);
        if (out >= 0) (void)close(out);
        if (err >= 0) (void)close(err);
        return run;
    }
    std::vector<char*> argv;
    // argv points into words, which is why words is a copy this function may hand out as char*. It
    // must not change again before the spawn.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // mtools checks a FAT image's geometry against a floppy's unless told not to.
    std::vector<std::string> env = {"MTOOLS_SKIP_CHECK=1", "LC_ALL=C"};
    std::vector<char*> envp;
    // These two go in first and inherited values of the same names are skipped below, so the tool
    // sees one value for each. LC_ALL=C keeps its output in the untranslated form that the callers
    // parse.
    for (std::string& e : env) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) {
        if (!starts_with(*e, "LC_ALL=") && !starts_with(*e, "MTOOLS_SKIP_CHECK="))
            envp.push_back(*e);
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its input, a tool that asks a question gets end of file and cannot wait on
    // the user's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both memory files are close-on-exec; dup2 clears that flag on the copies, so the tool keeps
    // them as descriptors 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = -1;
    // Searches PATH for the tool. It returns the error number and does not report through errno,
    // hence strerror(rc) below.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        (void)close(out);
        (void)close(err);
        run.err = words[0] + ": " + std::strerror(rc);
        return run;
    }
    int status = 0;
    // A signal handler can interrupt the wait, and the child would be left unreaped if the loop
    // did not try again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after the child has been waited for, so the files hold everything it wrote.
    run.out = drain(out);
    run.err = drain(err);
    return run;
}

// The tool's complaints, one line, without the banner some print first.
std::string complaint(const std::string& err) {
    std::istringstream in(err);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // A banner is "debugfs " followed by a digit. A line such as "debugfs: not found" is kept,
        // because its eighth character is a colon and not a space. The length test guards line[8].
        const bool banner =
            starts_with(line, "debugfs ") && line.size() > 8 && line[8] >= '0' && line[8] <= '9';
        if (!line.empty() && !banner) lines.push_back(line);
    }
    return join(lines, "; ");
}

// Does not return. A tool that failed without a word is described by its exit status, so the
// message is not left without a cause.
void tool_failed(const std::string& name, const std::string& tool, const ToolRun& run) {
    const std::string why = complaint(run.err);
    throw DeviceError(name + ": " + tool + " cannot read it: " +
                      (why.empty() ? "exit status " + std::to_string(run.status) : why));
}

// The names in the file system's root directory.
std::vector<std::string> root_entries(ImageKind kind, const std::string& path,
                                      const std::string& name) {
    std::vector<std::string> names;
    ToolRun run;
    std::string tool;
    if (kind == ImageKind::kExt4) {
        tool = "debugfs";
        run = run_tool({"debugfs", "-R", "ls -p /", path});
        // "/inode/mode/uid/gid/name/size/" a line; debugfs exits 0 whatever happened.
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::size_t start = 0;
            // Cuts at each slash: "/12/040755/0/0/fsg//" gives an empty field, 12, 040755, 0, 0,
            // fsg and an empty size, so the name is field 5. The leading slash is what makes the
            // count start with an empty field.
            for (std::size_t slash; (slash = line.find('/', start)) != std::string::npos;) {
                fields.push_back(line.substr(start, slash - start));
                start = slash + 1;
            }
            if (fields.size() >= 6) names.push_back(fields[5]);
        }
        // Decided by the error text, as the exit status says nothing here. The banner does not
        // count, or every successful listing would fail.
        if (!complaint(run.err).empty()) tool_failed(name, tool, run);
    } else if (kind == ImageKind::kErofs) {
        tool = "dump.erofs";
        run = run_tool({"dump.erofs", "--ls", "--path=/", path});
        std::istringstream in(run.out);
        // Lines before the "NID TYPE" heading describe the directory itself and must not be taken
        // for entries. After it, the third word of a line is the name.
        bool listing = false;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string nid, type, entry;
            words >> nid >> type >> entry;
            if (nid == "NID" && type == "TYPE") {
                listing = true;
            } else if (listing && !entry.empty()) {
                names.push_back(entry);
            }
        }
        // An error marked <E> counts even with exit status 0, so a partial listing is not taken
        // for the whole.
        if (run.status != 0 || run.err.find("<E>") != std::string::npos) {
            tool_failed(name, tool, run);
        }
    } else {
        tool = "mdir";
        run = run_tool({"mdir", "-b", "-i", path, "::/"});
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);) {
            // mdir -b ends directories with a slash: "::/image/" becomes "::/image" here and
            // "image" below. For a line that is empty or all slashes, find_last_not_of gives npos,
            // and npos + 1 wraps to 0, leaving an empty entry that is skipped.
            std::string entry = line.substr(0, line.find_last_not_of('/') + 1);
            if (starts_with(entry, "::/")) names.push_back(entry.substr(3));
        }
        if (run.status != 0) tool_failed(name, tool, run);
    }
    return names;
}

bool holds(const std::vector<std::string>& names, const std::string& entry) {
    for (const std::string& n : names) {
        if (n == entry) return true;
    }
    return false;
}

void expect_fsg(const std::vector<std::string>& names, const std::string& name) {
    if (!holds(names, "fsg")) {
        throw DeviceError(name +
                          ": the image has no /fsg, where the library's FSG archives are "
                          "(/vendor/fsg): is it the vendor partition?");
    }
}

void expect_image_dir(const std::vector<std::string>& names, const std::string& name) {
    if (!holds(names, "image")) {
        throw DeviceError(name +
                          ": no image/ at its root, where the modem's images are: is it the "
                          "modem's firmware partition?");
    }
}

std::string existing(const std::string& given, const std::string& what, const std::string& cwd,
                     bool& is_dir) {
    std::error_code ec;
    // Resolves links and fails if nothing is there. An absolute given replaces cwd in the join, so
    // both forms work. Messages keep the spelling the user typed.
    const fs::path path = fs::canonical(fs::path(cwd) / given, ec);
    if (ec) throw DeviceError(what + " " + given + ": " + ec.message());
    is_dir = fs::is_directory(path, ec);
    if (!is_dir && !fs::is_regular_file(path, ec)) {
        throw DeviceError(what + " " + given + ": neither a directory nor an image file");
    }
    return path.string();
}

// Needs d.vendor set to a regular file, and fills in vendor_kind.
void check_vendor_image(DeviceImages& d, const std::string& name) {
    const Header h = read_header(*d.vendor, name);
    d.vendor_kind = detect(h, name, false);
    if (d.vendor_kind == ImageKind::kFat) {
        throw DeviceError(name +
                          ": a FAT file system is a firmware image, not /vendor "
                          "(give it with --firmware)");
    }
    // The file system inside a sparse image cannot be listed before it is expanded, and that would
    // mean writing; unpack_device_images makes this check then.
    if (d.vendor_kind != ImageKind::kSparse) {
        expect_fsg(root_entries(d.vendor_kind, *d.vendor, name), name);
    }
}

// Extracts the named root entries of an ext4 or EROFS image into dest.
void extract(ImageKind kind, const std::string& path, const std::string& name,
             const std::vector<std::string>& wanted, const fs::path& dest) {
    // For fsg and firmware_mnt into /vendor the request reads "rdump /fsg /firmware_mnt /vendor":
    // sources first, the target directory last.
    if (kind == ImageKind::kExt4) {
        std::string request = "rdump";
        for (const std::string& w : wanted) request += " /" + w;
        const ToolRun run = run_tool({"debugfs", "-R", request + " " + dest.string(), path});
        if (run.status != 0 || !complaint(run.err).empty()) tool_failed(name, "debugfs", run);
        return;
    }
    // fsck.erofs extracts the whole tree; what is not wanted is dropped at once.
    const fs::path whole = dest / ".erofs";
    const ToolRun run = run_tool({"fsck.erofs", "--extract=" + whole.string(), path});
    if (run.status != 0 || run.err.find("<E>") != std::string::npos) {
        // What was extracted before the failure is removed first, since tool_failed throws.
        fs::remove_all(whole);
        tool_failed(name, "fsck.erofs", run);
    }
    // The whole tree was put under dest, so keeping an entry is a rename and not a second copy in
    // memory. Each wanted name must exist in the image, or rename throws; the caller adds names it
    // has required or seen in the root.
    for (const std::string& w : wanted) fs::rename(whole / w, dest / w);
    fs::remove_all(whole);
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
    // Reached for a value outside the enumeration. With no default label, compiler warnings can
    // point out a kind that was added without a name.
    return "";
}

DeviceImages check_device_images(const std::optional<std::string>& vendor,
                                 const std::optional<std::string>& firmware,
                                 const std::string& firmware_at, const std::string& cwd) {
    // An option that was not given leaves its path empty and its kind kDirectory, which
    // unpack_device_images passes over.
    DeviceImages d;
    d.cwd = cwd;
    d.firmware_at = firmware_at;
    if (vendor) {
        bool is_dir = false;
        d.vendor = existing(*vendor, "--vendor", cwd, is_dir);
        const std::string name = shown(*d.vendor, cwd);
        if (is_dir) {
            // A link there is the phone's, resolved in the sandbox (check_phone_trees).
            std::error_code ec;
            const fs::path fsg = fs::path(*d.vendor) / "fsg";
            // is_directory follows links, so a link whose target exists just on the phone fails
            // it; is_symlink accepts that one.
            if (!fs::is_directory(fsg, ec) && !fs::is_symlink(fsg, ec)) {
                throw DeviceError(name +
                                  ": no fsg/ in it, where the library's FSG archives are "
                                  "(/vendor/fsg): is it the vendor partition?");
            }
        } else {
            check_vendor_image(d, name);
        }
    }
    if (firmware) {
        bool is_dir = false;
        d.firmware = existing(*firmware, "--firmware", cwd, is_dir);
        const std::string name = shown(*d.firmware, cwd);
        if (is_dir) {
            std::error_code ec;
            if (!fs::is_directory(fs::path(*d.firmware) / "image", ec)) {
                // The empty list holds no image entry, so this call throws; it is made for the
                // message.
                expect_image_dir({}, name);
            }
        } else {
            d.firmware_kind = detect(read_header(*d.firmware, name), name, true);
            // detect also recognizes sparse, ext4 and EROFS images here, so a vendor image given
            // by mistake is named as what it is.
            if (d.firmware_kind != ImageKind::kFat) {
                throw DeviceError(name + ": an " + image_kind_name(d.firmware_kind) +
                                  ", not the FAT file system of a modem firmware partition");
            }
            expect_image_dir(root_entries(ImageKind::kFat, *d.firmware, name), name);
        }
    }
    return d;
}

void unpack_device_images(const DeviceImages& d) {
    // A firmware tree given for this place takes the place of the vendor image's own firmware_mnt,
    // which is then not extracted, so the two cannot mix.
    const bool firmware_over_vendor = d.firmware && d.firmware_at == "/vendor/firmware_mnt";
    if (d.vendor && d.vendor_kind != ImageKind::kDirectory) {
        const std::string name = shown(*d.vendor, d.cwd);
        // path and kind describe the image to extract from: the user's file, or its expansion once
        // a sparse image has been replaced below.
        std::string path = *d.vendor;
        ImageKind kind = d.vendor_kind;
        if (kind == ImageKind::kSparse) {
            // The raw image is the sandbox's, in its memory; it goes when the run ends.
            fs::create_directories(kImageScratch);
            path = std::string(kImageScratch) + "/vendor.raw";
            const ToolRun run = run_tool({"simg2img", *d.vendor, path});
            if (run.status != 0) {
                throw DeviceError(name +
                                  ": not a whole Android sparse image (truncated or "
                                  "damaged): simg2img: " +
                                  complaint(run.err));
            }
            // The expansion is a new file with its own header, so its kind and length are checked
            // afresh. A second sparse layer or a FAT file system inside is refused.
            Header h = read_header(path, name);
            kind = detect(h, name + ", expanded,", false);
            if (kind != ImageKind::kExt4 && kind != ImageKind::kErofs) {
                throw DeviceError(name + ": the sparse image holds an " + image_kind_name(kind) +
                                  ", not an ext4 or EROFS file system");
            }
        }
        // Listed here for raw images too, because the names decide whether firmware_mnt can be
        // asked for.
        const std::vector<std::string> root = root_entries(kind, path, name);
        expect_fsg(root, name);
        std::vector<std::string> wanted = {"fsg"};
        if (holds(root, "firmware_mnt") && !firmware_over_vendor) wanted.push_back("firmware_mnt");
        extract(kind, path, name, wanted, "/vendor");
        // Frees the expansion's memory before the firmware is copied. The comparison protects the
        // user's own file, which path still names when the image was not sparse.
        if (path != *d.vendor) fs::remove(path);
    }
    if (d.firmware && d.firmware_kind == ImageKind::kFat) {
        const std::string name = shown(*d.firmware, d.cwd);
        const ToolRun run =
            run_tool({"mcopy", "-s", "-n", "-m", "-i", *d.firmware, "::/*", d.firmware_at + "/"});
        // Any text on standard error counts as failure, even with exit status 0, so files that
        // were skipped with a complaint do not go unnoticed.
        if (run.status != 0 || !run.err.empty()) tool_failed(name, "mcopy", run);
    }
}

}  // namespace sim
