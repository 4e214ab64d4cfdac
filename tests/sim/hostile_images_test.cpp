// quarnel-sim: vendor and firmware images that are hostile or odd, made with the real tools
// and then patched: names with shell syntax, entries that escape or are no files, loops, holes,
// owners the user is not, and FAT names in the case a firmware build writes them.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

class HostileImageTest : public SimImageTest {
  protected:
    // A vendor image the simulator must refuse, and what its one line of refusal says.
    struct Refusal {
        std::string name;
        fs::path image;
        std::string message;
    };

    // Each image refused with exit 65 and one line naming it, no partition touched.
    void expect_refused(const std::vector<Refusal>& cases) {
        const auto before = snapshot(partitions());
        for (const Refusal& c : cases) {
            SCOPED_TRACE(c.name);
            const SimRun run =
                sim({"--vendor", c.image.string(), "--partitions", partitions().string()});
            EXPECT_EQ(run.status, 65) << run.out;
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(snapshot(partitions()), before);
        }
    }

    // The ext4 and EROFS images of tree, named name, each boot and tell story.
    void expect_images_tell(const fs::path& tree, const std::string& name,
                            const std::string& story) {
        for (const fs::path& image : {ext4(tree, name), erofs(tree, name)}) {
            SCOPED_TRACE(image.filename().string());
            const SimRun run =
                sim({"--vendor", image.string(), "--partitions", partitions().string()});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(what_happened(run.out), story) << run.out << run.err;
        }
    }

    // The directory boot's story, which every image of the same tree must tell.
    std::string directory_story() {
        const SimRun run = sim({"--partitions", partitions().string()});
        EXPECT_EQ(run.status, 0) << run.err;
        return what_happened(run.out);
    }

    // The example's vendor tree with its built archives, to be changed by the case; ext4 made
    // without metadata checksums, so that a patched name is read as it stands.
    fs::path vendor_tree(const std::string& name) {
        const fs::path tree = work_ / ("tree-" + name);
        fs::copy(kExample / "vendor", tree, fs::copy_options::recursive);
        fs::create_directories(tree / "fsg");
        for (const auto& e : fs::directory_iterator(kExampleArchives)) {
            fs::copy_file(e.path(), tree / "fsg" / e.path().filename());
        }
        return tree;
    }
    fs::path ext4(const fs::path& tree, const std::string& name, const char* size = "4M") {
        const fs::path image = work_ / (name + ".img");
        tool({"mke2fs", "-q", "-F", "-t", "ext4", "-O", "^metadata_csum", "-d", tree.string(),
              image.string(), size});
        return image;
    }
    fs::path erofs(const fs::path& tree, const std::string& name) {
        const fs::path image = work_ / (name + ".erofs.img");
        tool({"mkfs.erofs", image.string(), tree.string()});
        return image;
    }
    void debugfs(const fs::path& image, const std::string& commands) {
        const fs::path script = work_ / "debugfs.cmds";
        write_file(script, commands);
        tool({"debugfs", "-w", "-f", script.string(), image.string()});
    }
    // The image's bytes with from (found exactly once) replaced by to, of the same length.
    void patch(const fs::path& image, const std::string& from, const std::string& to) {
        std::string bytes = read_file(image);
        const std::size_t at = bytes.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        ASSERT_EQ(bytes.find(from, at + 1), std::string::npos) << from;
        ASSERT_EQ(from.size(), to.size());
        bytes.replace(at, from.size(), to);
        write_file(image, bytes);
    }
};

std::string hole_name(char c) {
    return std::string(40, c);
}

TEST_F(HostileImageTest, ShellSyntaxInImagePathsRunsNothing) {
    const ExampleImages i = make_images();
    const fs::path dir = work_ / "odd";
    fs::create_directories(dir);
    const SimRun plain = spawn({QUARNEL_SIM, "--partitions", partitions().string()}, dir);
    const std::string story = what_happened(plain.out);
    const std::vector<std::string> names = {
        "x$(touch pwned).img",
        "x`touch pwned`.img",
        "a;touch pwned;.img",
        "a|touch pwned",
        "a&touch pwned&",
        "*",
        "?",
        "[x]",
        "sp ace",
        "new\nline",
        "q'u\"ote",
        "~",
        "-leading",
    };
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        fs::copy_file(i.bare_ext4, dir / n);
        fs::copy_file(i.fat, dir / (n + ".bin"));
        // Relative, from a working directory where a command would leave its mark.
        const SimRun run = spawn({QUARNEL_SIM, "--vendor", "./" + n, "--firmware",
                                  "./" + n + ".bin", "--partitions", partitions().string()},
                                 dir);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(what_happened(run.out), story) << run.out << run.err;
        EXPECT_FALSE(fs::exists(dir / "pwned"));
        EXPECT_FALSE(fs::exists(work_ / "pwned"));
        fs::remove(dir / n);
        fs::remove(dir / (n + ".bin"));
    }
}

TEST_F(HostileImageTest, EntriesThatEscapeOrAreNoFilesAreRefusedByName) {
    fs::create_directories(partitions());
    std::vector<Refusal> cases;

    {  // A name holding slashes that climb out of /vendor into the partitions.
        const fs::path tree = vendor_tree("slash");
        write_file(tree / "fsg" / hole_name('p'), "x\n");
        const fs::path image = ext4(tree, "slash");
        patch(image, hole_name('p'), "../../dev/block/bootdevice/by-name/pwned");
        cases.push_back({"ext4 name with slashes", image,
                         "fsg/../../dev/block/bootdevice/by-name/pwned: a name that is not one "
                         "path component"});
        const fs::path e = erofs(tree, "slash");
        patch(e, hole_name('p'), "../../dev/block/bootdevice/by-name/pwned");
        cases.push_back({"EROFS name with slashes", e,
                         "fsg/../../dev/block/bootdevice/by-name/pwned: a name that is not one "
                         "path component"});
    }
    {  // A name that is "..".
        const fs::path tree = vendor_tree("dotdot");
        write_file(tree / "fsg" / "Q7", "x\n");
        const fs::path image = ext4(tree, "dotdot");
        patch(image, std::string("\x02\x01Q7", 4), std::string("\x02\x01..", 4));
        cases.push_back({"ext4 name ..", image, "fsg/..: a name that is not one path component"});
    }
    {  // A link into the partitions, then a file of the same name written through it.
        const fs::path tree = vendor_tree("linkfile");
        fs::create_symlink("/dev/block/bootdevice/by-name/mdm1m9kefs1", tree / "fsg" / "aa");
        write_file(tree / "fsg" / "ab", "written through the link\n");
        const fs::path image = ext4(tree, "linkfile");
        patch(image,
              std::string("\x02\x01"
                          "ab",
                          4),
              std::string("\x02\x01"
                          "aa",
                          4));
        cases.push_back({"link then file", image,
                         "fsg/aa: a symbolic link to /dev/block/bootdevice/by-name/mdm1m9kefs1, "
                         "outside the phone's /vendor"});
    }
    {  // Relative links that climb out.
        const fs::path tree = vendor_tree("climb");
        fs::create_symlink("../../../etc/passwd", tree / "fsg" / "up");
        cases.push_back({"relative link out", ext4(tree, "climb"),
                         "fsg/up: a symbolic link to ../../../etc/passwd, outside the phone's "
                         "/vendor"});
    }
    {  // Nodes: a character device, a FIFO, a socket.
        const fs::path tree = vendor_tree("nodes");
        const fs::path fifo = ext4(tree, "fifo");
        debugfs(fifo, "cd /fsg\nmknod pipe p\n");
        cases.push_back({"FIFO", fifo, "fsg/pipe: a FIFO in the image"});
        const fs::path dev = ext4(tree, "dev");
        debugfs(dev, "cd /fsg\nmknod null c 1 3\n");
        cases.push_back({"character device", dev, "fsg/null: a character device in the image"});
        const fs::path sock = ext4(tree, "sock");
        debugfs(sock, "cd /fsg\nmknod sock p\nsif sock mode 0140644\n");
        cases.push_back({"socket", sock, "fsg/sock: a socket in the image"});
    }
    {  // /fsg a file; /fsg a link to the root.
        const fs::path file_tree = work_ / "tree-fsgfile";
        write_file(file_tree / "fsg", "not a directory\n");
        cases.push_back({"fsg a file", ext4(file_tree, "fsgfile"), "fsg: not a directory"});
        const fs::path root_tree = work_ / "tree-fsgroot";
        fs::create_directories(root_tree);
        fs::create_symlink("/", root_tree / "fsg");
        cases.push_back({"fsg a link to /", ext4(root_tree, "fsgroot"),
                         "fsg: a symbolic link to /, outside the phone's /vendor"});
    }
    {  // A directory that holds itself.
        const fs::path tree = vendor_tree("loop");
        fs::create_directories(tree / "fsg" / "sub");
        const fs::path image = ext4(tree, "loop");
        debugfs(image, "cd /fsg/sub\nlink /fsg again\n");
        cases.push_back({"directory loop", image, "fsg/sub/again: a directory loop"});
    }
    {  // 66 MiB of one repeated word, which a sparse image holds as a fill of a few bytes.
        const fs::path tree = vendor_tree("fill");
        write_file(tree / "fsg" / "big", std::string(66 << 20, '\xab'));
        const fs::path raw = ext4(tree, "fill", "80M");
        const fs::path sparse = work_ / "fill.sparse.img";
        tool({"img2simg", raw.string(), sparse.string()});
        fs::remove(raw);
        cases.push_back(
            {"fill past the limit", sparse, "fsg/big: the files to extract hold more than "});
        // The same in block maps, as ext4 without extents keeps a file's blocks: the limit is
        // found inside libext2fs' walk of them.
        write_file(tree / "fsg" / "big", std::string(66 << 20, '\xab'));
        const fs::path mapped_raw = work_ / "mapped.img";
        tool({"mke2fs", "-q", "-F", "-t", "ext4", "-O", "^metadata_csum,^extent,^64bit", "-d",
              tree.string(), mapped_raw.string(), "80M"});
        const fs::path mapped = work_ / "mapped.sparse.img";
        tool({"img2simg", mapped_raw.string(), mapped.string()});
        fs::remove(mapped_raw);
        fs::remove_all(tree);
        cases.push_back({"fill past the limit in block maps", mapped,
                         "fsg/big: the files to extract hold more than "});
    }
    {  // 1900 directories deep.
        const fs::path tree = vendor_tree("deep");
        int dir = open((tree / "fsg").c_str(), O_RDONLY | O_DIRECTORY);
        for (int d = 0; d < 1900 && dir >= 0; ++d) {
            ASSERT_EQ(mkdirat(dir, "d", 0755), 0);
            const int next = openat(dir, "d", O_RDONLY | O_DIRECTORY);
            close(dir);
            dir = next;
        }
        ASSERT_GE(dir, 0);
        close(dir);
        cases.push_back({"deep EROFS", erofs(tree, "deep"), "directories nested deeper than 128"});
    }

    expect_refused(cases);
}

void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int b = 0; b < width; ++b) bytes[at + b] = static_cast<char>(value >> (8 * b));
}

std::uint64_t get_le(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int b = width - 1; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[at + b]);
    return v;
}

// Numbers on disk that claim more than the file is: sizes, counts, sums that wrap, chains
// that loop on a volume claiming a terabyte. Each is refused in one line naming the image,
// quickly and in little memory, before a byte reaches the partitions.
TEST_F(HostileImageTest, ClaimsBeyondWhatTheImageIsAreRefusedByName) {
    const ExampleImages i = make_images();
    fs::create_directories(partitions());
    struct Case {
        std::string name;
        Args args;
        std::string message;
    };
    std::vector<Case> cases;
    auto vendor = [&](const fs::path& image) { return Args{"--vendor", image.string()}; };

    {  // The archive the boot opens declares a terabyte: one data block, the rest a hole.
        const fs::path tree = vendor_tree("tera");
        const fs::path image = ext4(tree, "tera");
        debugfs(image, "sif /fsg/lorimetpvt_dsds_26.img.gz size 1099511627776\n");
        cases.push_back({"ext4 file of 1 TiB", vendor(image),
                         "tera.img: fsg/lorimetpvt_dsds_26.img.gz: a file of 1099511627776 "
                         "bytes, more than the image can hold ("});
    }
    {  // A superblock whose block size would shift a 64-bit number out of range.
        std::string bytes = read_file(i.bare_ext4);
        put_le(bytes, 1024 + 24, 0xffffffff, 4);
        const fs::path image = work_ / "shift.img";
        write_file(image, bytes);
        cases.push_back({"ext4 block size 2^(10+2^32-1)", vendor(image),
                         "shift.img: an ext4 superblock with a block size of 2^4294967305 "
                         "bytes: damaged"});
    }
    {  // 2^20+1 chunks of 2^32-1 blocks left out after the file system: their sum wraps to
       // the header's count, and each start would lie before the one it follows.
        const fs::path raw = work_ / "wrap.raw.img";
        fs::copy_file(i.bare_ext4, raw);
        const fs::path base = work_ / "wrap-base.sparse.img";
        tool({"img2simg", raw.string(), base.string()});
        std::string bytes = read_file(base);
        const std::uint64_t chunks = (1u << 20) + 1;
        put_le(bytes, 16, get_le(bytes, 16, 4) + chunks * 0xffffffffull, 4);
        put_le(bytes, 20, get_le(bytes, 20, 4) + chunks, 4);
        std::string chunk(12, '\0');
        put_le(chunk, 0, 0xcac3, 2);
        put_le(chunk, 4, 0xffffffff, 4);
        put_le(chunk, 8, 12, 4);
        bytes.reserve(bytes.size() + chunks * chunk.size());
        for (std::uint64_t c = 0; c < chunks; ++c) bytes += chunk;
        const fs::path image = work_ / "wrap.sparse.img";
        write_file(image, bytes);
        cases.push_back({"sparse chunks whose sum wraps", vendor(image),
                         "wrap.sparse.img: not a whole Android sparse image (truncated or "
                         "damaged): chunk "});
        // A chunk count no file of this size could hold.
        put_le(bytes, 20, 0xffffffff, 4);
        const fs::path counted = work_ / "count.sparse.img";
        write_file(counted, bytes.substr(0, 4096));
        cases.push_back({"sparse chunk count past the file", vendor(counted),
                         "count.sparse.img: not a whole Android sparse image (truncated or "
                         "damaged): a count of 4294967295 chunks, more than the file holds"});
    }
    {  // FAT32 claiming 2^31 sectors, a directory whose cluster is its own next one; as a
       // small file, then padded to the terabyte it claims (a hole on the host).
        const fs::path tree = work_ / "fw32";
        fs::create_directories(tree / "image" / "ALPHA");
        write_file(tree / "image" / "ALPHA" / "x.mbn", "x\n");
        const fs::path fat = work_ / "loop32.bin";
        tool({"mkfs.vfat", "-F", "32", "-C", fat.string(), "40000"});
        tool({"mcopy", "-s", "-i", fat.string(), (tree / "image").string(), "::/"});
        std::string bytes = read_file(fat);
        const std::size_t alpha = bytes.find("ALPHA      \x10");
        ASSERT_NE(alpha, std::string::npos);
        const std::uint64_t cluster = get_le(bytes, alpha + 26, 2) | get_le(bytes, alpha + 20, 2)
                                                                         << 16;
        const std::uint64_t fat_at = get_le(bytes, 14, 2) * get_le(bytes, 11, 2);
        put_le(bytes, fat_at + cluster * 4, cluster, 4);
        put_le(bytes, 19, 0, 2);
        put_le(bytes, 32, 1u << 31, 4);
        const fs::path small = work_ / "small32.bin";
        write_file(small, bytes);
        cases.push_back({"FAT32 claiming 2^31 sectors",
                         {"--firmware", small.string()},
                         "small32.bin: truncated FAT image: the file system spans "
                         "1099511627776 bytes, the file holds "});
        write_file(fat, bytes);
        ASSERT_EQ(truncate(fat.c_str(), 1ll << 40), 0);
        cases.push_back({"FAT32 directory loop on a claimed terabyte",
                         {"--firmware", fat.string()},
                         "loop32.bin: the FAT file system cannot be read: a directory whose "
                         "clusters loop"});
    }

    const auto before = snapshot(partitions());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args words = {QUARNEL_SIM};
#ifndef QUARNEL_SIM_SANITIZED
        // A reader that kept every step of a chain, or a buffer the size a header claims,
        // would pass this; the sanitizers' shadow memory would not fit in it.
        words = {"prlimit", "--as=1073741824", "--", QUARNEL_SIM};
#endif
        words.insert(words.end(), c.args.begin(), c.args.end());
        words.insert(words.end(), {"--partitions", partitions().string()});
        const SimRun run = spawn(words);
        EXPECT_EQ(run.status, 65) << run.out;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(snapshot(partitions()), before);
    }
}

TEST_F(HostileImageTest, FatDirectoryCycleGivesOneLine) {
    const fs::path tree = work_ / "fw";
    fs::create_directories(tree / "image" / "ALPHA" / "BETA");
    const fs::path fat = work_ / "cycle.bin";
    tool({"mkfs.vfat", "-C", fat.string(), "1024"});
    tool({"mcopy", "-s", "-i", fat.string(), (tree / "image").string(), "::/"});
    // BETA's entry made to start at ALPHA's cluster.
    std::string bytes = read_file(fat);
    const std::size_t alpha = bytes.find("ALPHA      \x10");
    const std::size_t beta = bytes.find("BETA       \x10");
    ASSERT_NE(alpha, std::string::npos);
    ASSERT_NE(beta, std::string::npos);
    bytes.replace(beta + 26, 2, bytes.substr(alpha + 26, 2));
    write_file(fat, bytes);
    const SimRun run = sim({"--firmware", fat.string(), "--partitions", partitions().string()});
    EXPECT_EQ(run.status, 65) << run.out;
    EXPECT_NE(run.err.find("cycle.bin: image/alpha/beta: a directory loop"), std::string::npos)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST_F(HostileImageTest, HolesHardLinksAndFillsAreNeverMaterialised) {
    const std::string story = directory_story();
    // A 1 GiB hole and a file linked forty times.
    const fs::path tree = vendor_tree("holes");
    const fs::path filled_tree = vendor_tree("filled");
    {
        const int fd = open((tree / "fsg" / "hole").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 1ll << 30), 0);
        close(fd);
    }
    std::string big(2 << 20, 'b');
    write_file(tree / "fsg" / "big", big);
    for (int n = 0; n < 40; ++n) {
        fs::create_hard_link(tree / "fsg" / "big", tree / "fsg" / ("big" + std::to_string(n)));
    }
    // Names are bytes: a link met first under one that is no printable ASCII.
    fs::create_directories(tree / "fsg" / "odd\n\xe5");
    write_file(tree / "fsg" / "odd\n\xe5" / "\x01one", "linked twice\n");
    fs::create_hard_link(tree / "fsg" / "odd\n\xe5" / "\x01one",
                         tree / "fsg" / "odd\n\xe5" / "\x01two");
    // The file system has room for the hole's size: a file may not claim more than its image
    // holds, holes included.
    const fs::path raw = ext4(tree, "holes", "1100M");
    const fs::path sparse = work_ / "holes.sparse.img";
    tool({"img2simg", raw.string(), sparse.string()});
    const fs::path filled_raw = ext4(filled_tree, "filled");
    const fs::path filled_sparse = work_ / "filled-base.sparse.img";
    tool({"img2simg", filled_raw.string(), filled_sparse.string()});
    // A FILL chunk of a GiB after the file system, as a build's padding makes one.
    const fs::path filled = work_ / "filled.sparse.img";
    {
        std::string bytes = read_file(filled_sparse);
        auto le32 = [&](std::size_t at) {
            std::uint32_t v = 0;
            for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[at + b]);
            return v;
        };
        auto put32 = [](std::string& s, std::size_t at, std::uint32_t v) {
            for (int b = 0; b < 4; ++b) s[at + b] = static_cast<char>(v >> (8 * b));
        };
        const std::uint32_t block = le32(12);
        const std::uint32_t blocks = (1u << 30) / block;
        put32(bytes, 16, le32(16) + blocks);
        put32(bytes, 20, le32(20) + 1);
        std::string chunk(16, '\0');
        put32(chunk, 0, 0xcac2);
        put32(chunk, 4, blocks);
        put32(chunk, 8, 16);
        put32(chunk, 12, 0xdeadbeef);
        write_file(filled, bytes + chunk);
    }
    for (const fs::path& image : {raw, sparse, filled}) {
        SCOPED_TRACE(image.filename().string());
        Args words = {QUARNEL_SIM, "--vendor", image.string(), "--partitions",
                      partitions().string()};
        // The fill past the file system is never written: no file may pass 64 MiB (the hole
        // stays a hole, but its file has its size, so that image runs without the limit).
        if (image == filled) {
            words.insert(words.begin(), {"prlimit", "--fsize=67108864"});
        }
        const SimRun run = spawn(words);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(what_happened(run.out), story) << run.out << run.err;
    }
}

TEST_F(HostileImageTest, LinksInsideThePhonesTreeAreFollowedThere) {
    const std::string story = directory_story();
    const fs::path tree = vendor_tree("links");
    fs::create_directories(tree / "store");
    for (const auto& e : fs::directory_iterator(tree / "fsg")) {
        const std::string name = e.path().filename().string();
        fs::rename(e.path(), tree / "store" / name);
        // Half by the phone's absolute path, half relative.
        if (name.size() % 2 == 0) {
            fs::create_symlink("/vendor/store/" + name, tree / "fsg" / name);
        } else {
            fs::create_symlink("../store/" + name, tree / "fsg" / name);
        }
    }
    expect_images_tell(tree, "links", story);
}

// The firmware tree's files are made at their size alone, as nothing reads their bytes; an
// archive that is also there (a hard link, or a link's target) still gets its bytes in fsg/,
// whichever tree the reader meets first.
TEST_F(HostileImageTest, ArchivesSharedWithTheFirmwareTreeKeepTheirBytes) {
    const std::string story = directory_story();
    const fs::path tree = vendor_tree("shared");
    const fs::path store = tree / "firmware_mnt" / "store";
    fs::create_directories(store);
    for (const auto& e : fs::directory_iterator(tree / "fsg")) {
        const std::string name = e.path().filename().string();
        fs::rename(e.path(), store / name);
        if (name.size() % 2 == 0) {
            fs::create_hard_link(store / name, tree / "fsg" / name);
        } else {
            fs::create_symlink("../firmware_mnt/store/" + name, tree / "fsg" / name);
        }
    }
    expect_images_tell(tree, "shared", story);
}

TEST_F(HostileImageTest, FatNamesAreLookedUpAsVfatDoes) {
    const ExampleImages i = make_images();
    const std::string story = directory_story();
    // The firmware tree in upper case, as a firmware build's FAT tool writes it: a name that
    // fits 8.3 as a bare 8.3 entry, a longer one with its long name in upper case.
    const fs::path upper = work_ / "UPPER";
    for (const auto& e : fs::recursive_directory_iterator(i.firmware_dir / "image")) {
        std::string rel = fs::relative(e.path(), i.firmware_dir).string();
        for (char& c : rel) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (e.is_directory()) {
            fs::create_directories(upper / rel);
        } else {
            fs::create_directories((upper / rel).parent_path());
            fs::copy_file(e.path(), upper / rel);
        }
    }
    // FAT12, FAT16 and FAT32, as mkfs.vfat picks them by size (sparse files on disk).
    const std::vector<Args> formats = {{"-F", "12"}, {"-F", "16"}, {"-F", "32"}};
    const char* sizes[] = {"1024", "16384", "40000"};
    for (std::size_t f = 0; f < formats.size(); ++f) {
        SCOPED_TRACE("FAT" + formats[f][1]);
        const fs::path fat = work_ / ("UPPER" + formats[f][1] + ".bin");
        tool({"mkfs.vfat", formats[f][0], formats[f][1], "-C", fat.string(), sizes[f]});
        tool({"mcopy", "-s", "-i", fat.string(), (upper / "IMAGE").string(), "::/"});
        const SimRun run = sim({"--vendor", i.bare_ext4.string(), "--firmware", fat.string(),
                                "--partitions", partitions().string()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(what_happened(run.out), story) << run.out << run.err;
    }
}

std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xffffffff;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// mkfs.erofs -zlz4 and -zlz4hc, full and compact indexes: the archive the boot opens made
// compressible (gzip's stored blocks, then zero padding the library reads to its end), so that
// its checks see every byte the reader decompressed.
TEST_F(HostileImageTest, CompressedErofsBootsAsTheDirectoryDoes) {
    const fs::path tree = vendor_tree("lz4");
    const fs::path archive = tree / "fsg" / "lorimetpvt_dsds_26.img.gz";
    const std::string content = spawn({"gzip", "-dc", archive.string()}).out;
    ASSERT_FALSE(content.empty());
    std::string stored("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x01", 11);
    auto le = [&](std::uint32_t v, int bytes) {
        for (int b = 0; b < bytes; ++b) stored += static_cast<char>(v >> (8 * b));
    };
    le(static_cast<std::uint32_t>(content.size()), 2);
    le(static_cast<std::uint32_t>(~content.size()), 2);
    stored += content;
    le(crc32(content), 4);
    le(static_cast<std::uint32_t>(content.size()), 4);
    write_file(archive, stored + std::string(300 << 10, '\0'));
    std::string text;
    for (int n = 0; n < 2000; ++n) text += "line " + std::to_string(n % 37) + " of the firmware\n";
    write_file(tree / "firmware_mnt" / "image" / "notes.txt", text);
    const SimRun directory =
        sim({"--vendor", tree.string(), "--partitions", partitions().string()});
    ASSERT_EQ(directory.status, 0) << directory.err;
    const std::string story = what_happened(directory.out);
    const std::vector<Args> makes = {{"-zlz4"}, {"-zlz4hc"}, {"-zlz4", "-Elegacy-compress"}};
    for (const Args& how : makes) {
        SCOPED_TRACE(how.back());
        const fs::path image = work_ / "lz4.erofs.img";
        Args words = {"mkfs.erofs"};
        words.insert(words.end(), how.begin(), how.end());
        words.insert(words.end(), {image.string(), tree.string()});
        tool(words);
        const SimRun run = sim({"--vendor", image.string(), "--partitions", partitions().string()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(what_happened(run.out), story) << run.out << run.err;
    }
}

// Layouts builds write: ext4 with inline_data (small files and directories held in their
// inodes), EROFS with chunk-based files. The archive the boot opens is made large and
// incompressible, gzip's own, with a hole behind it, so that it spans chunks and every byte the
// reader hands out reaches the library's checks and the partition.
TEST_F(HostileImageTest, LayoutsBuildsWriteBootAsTheDirectoryDoes) {
    const fs::path tree = vendor_tree("layouts");
    const fs::path archive = tree / "fsg" / "lorimetpvt_dsds_26.img.gz";
    std::string content(300 << 10, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    write_file(work_ / "content", content);
    write_file(archive, spawn({"gzip", "-n", "-c", (work_ / "content").string()}).out);
    ASSERT_EQ(truncate(archive.c_str(), static_cast<off_t>(fs::file_size(archive) + (200 << 10))),
              0);
    // A small file of its own, held in its inode, and a directory of a few entries.
    write_file(tree / "firmware_mnt" / "image" / "notes.txt", "built by the layouts case\n");
    const SimRun directory =
        sim({"--vendor", tree.string(), "--partitions", partitions().string()});
    ASSERT_EQ(directory.status, 0) << directory.err;
    const std::string story = what_happened(directory.out);
    const auto written = snapshot(partitions());

    const fs::path inline_ext4 = work_ / "inline.img";
    tool({"mke2fs", "-q", "-F", "-t", "ext4", "-O", "inline_data", "-d", tree.string(),
          inline_ext4.string(), "8M"});
    const fs::path inline_sparse = work_ / "inline.sparse.img";
    tool({"img2simg", inline_ext4.string(), inline_sparse.string()});
    std::vector<std::pair<std::string, fs::path>> images = {
        {"ext4 inline_data", inline_ext4},
        {"sparse ext4 inline_data", inline_sparse},
    };
    for (const char* size : {"4096", "65536", "1048576"}) {
        const fs::path image = work_ / ("chunks" + std::string(size) + ".erofs.img");
        tool({"mkfs.erofs", std::string("--chunksize=") + size, image.string(), tree.string()});
        images.push_back({std::string("EROFS chunks of ") + size, image});
    }
    for (const auto& [name, image] : images) {
        SCOPED_TRACE(name);
        fs::remove_all(partitions());
        const SimRun run = sim({"--vendor", image.string(), "--partitions", partitions().string()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(what_happened(run.out), story) << run.out << run.err;
        EXPECT_EQ(snapshot(partitions()), written);
    }
}

// Each incompatible feature an EROFS superblock names is either read or refused by its name;
// one the reader does not know is refused by its bit, never read as if it were absent.
TEST_F(HostileImageTest, ErofsFeaturesAreReadOrRefusedByName) {
    const fs::path tree = vendor_tree("features");
    fs::create_directories(partitions());
    auto with_features = [&](const std::string& name, std::uint32_t bits) {
        const fs::path image = work_ / (name + ".erofs.img");
        tool({"mkfs.erofs", image.string(), tree.string()});
        std::string bytes = read_file(image);
        put_le(bytes, 1024 + 80, get_le(bytes, 1024 + 80, 4) | bits, 4);
        write_file(image, bytes);
        return image;
    };
    const fs::path big = work_ / "big-clusters.erofs.img";
    tool({"mkfs.erofs", "-zlz4hc", "-C65536", big.string(), tree.string()});
    const std::vector<Refusal> cases = {
        {"clusters of several blocks", big,
         "big-clusters.erofs.img: an EROFS feature the simulator does not read: compression "
         "settings and clusters of several blocks (mkfs.erofs -C)"},
        {"extra devices", with_features("devices", 0x08),
         "devices.erofs.img: an EROFS feature the simulator does not read: a table of extra "
         "devices"},
        {"packed tails", with_features("ztail", 0x10),
         "ztail.erofs.img: an EROFS feature the simulator does not read: compressed tails"},
        {"fragments", with_features("fragments", 0x20),
         "fragments.erofs.img: an EROFS feature the simulator does not read: fragments"},
        {"unknown", with_features("unknown", 0x80000100),
         "unknown.erofs.img: EROFS features the simulator does not know (0x80000100)"},
    };
    expect_refused(cases);
    // The shared name prefixes change only the attributes' names, which the reader skips.
    const SimRun prefixes = sim({"--vendor", with_features("prefixes", 0x40).string(),
                                 "--partitions", partitions().string()});
    EXPECT_EQ(prefixes.status, 0) << prefixes.err;
}

// The files of a real vendor image belong to root, system and shell, their directories 0750:
// none of that may matter to who boots it.
TEST_F(HostileImageTest, AnyUserBootsAnyImage) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the image's files their owners";
    const ExampleImages i = make_images();
    const std::string story = directory_story();
    const fs::path tree = vendor_tree("owned");
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        const uid_t owner = n++ % 3 == 0 ? 0 : n % 3 == 1 ? 1000 : 2000;
        ASSERT_EQ(lchown(e.path().c_str(), owner, owner), 0);
        fs::permissions(e.path(), e.is_directory() ? fs::perms(0750) : fs::perms(0640));
    }
    fs::permissions(tree, fs::perms(0750));
    const fs::path raw = ext4(tree, "owned", "8M");
    const fs::path sparse = work_ / "owned.sparse.img";
    tool({"img2simg", raw.string(), sparse.string()});
    const fs::path ero = erofs(tree, "owned");
    const fs::path fat = work_ / "owned.bin";
    tool({"mkfs.vfat", "-C", fat.string(), "1024"});
    tool({"mcopy", "-s", "-i", fat.string(), (tree / "firmware_mnt" / "image").string(), "::/"});
    ASSERT_EQ(chown(partitions().c_str(), 65534, 65534), 0);
    for (const auto& e : fs::directory_iterator(partitions())) {
        ASSERT_EQ(chown(e.path().c_str(), 65534, 65534), 0);
    }
    // The case's directory must be reachable by the unprivileged user.
    for (fs::path p = work_; p != p.root_path(); p = p.parent_path()) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        if ((st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << p << " is closed to other users";
    }
    const std::vector<std::pair<std::string, Args>> boots = {
        {"ext4", {"--vendor", raw.string()}},
        {"sparse ext4", {"--vendor", sparse.string()}},
        {"EROFS", {"--vendor", ero.string()}},
        {"FAT", {"--vendor", i.bare_ext4.string(), "--firmware", fat.string()}},
    };
    Args probe_words = kAsNobody;
    probe_words.insert(probe_words.end(), {"bwrap", "--ro-bind", "/", "/", "true"});
    const SimRun probe = spawn(probe_words);
    if (probe.status != 0) GTEST_SKIP() << "bubblewrap does not run as uid 65534: " << probe.err;
    for (const auto& [name, args] : boots) {
        for (const bool root : {true, false}) {
            SCOPED_TRACE(name + (root ? " as root" : " as uid 65534"));
            Args words = {QUARNEL_SIM};
            if (!root) {
                words = kAsNobody;
                words.push_back(QUARNEL_SIM);
            }
            words.insert(words.end(), args.begin(), args.end());
            words.insert(words.end(), {"--partitions", partitions().string()});
            const SimRun run = spawn(words);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(what_happened(run.out), story) << run.out << run.err;
            // The partitions stay the unprivileged user's, whoever wrote them last.
            for (const auto& e : fs::directory_iterator(partitions())) {
                ASSERT_EQ(chown(e.path().c_str(), 65534, 65534), 0);
            }
        }
    }
}

}  // namespace
}  // namespace simtest
