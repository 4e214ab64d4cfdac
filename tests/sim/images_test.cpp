// quarnel-sim: vendor and firmware partitions given as images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

// One boot from the plain vendor directory sets the reference, and each image form has to
// reproduce its story. The two later parts change one thing each: the property files, then the
// place the firmware is mounted at.
TEST_F(SimImageTest, ImagesBootAsTheDirectoryDoes) {
    const ExampleImages i = make_images();
    const Args common = {"--partitions", partitions().string()};
    // Takes its arguments by value, so the common options are appended to a copy and the caller's
    // list can be used again.
    auto text_boot = [&](Args args) {
        args.insert(args.end(), common.begin(), common.end());
        return sim(args);
    };
    const SimRun directory = text_boot({});
    ASSERT_EQ(directory.status, 0) << directory.err;
    const std::string story = what_happened(directory.out);
    // Checked first because the loop only compares stories: without it, two boots that fail in the
    // same way would count as equal.
    ASSERT_NE(story.find("result      0: booted"), std::string::npos) << directory.out;

    const std::vector<std::pair<std::string, Args>> boots = {
        {"vendor directory", {"--vendor", i.vendor_dir.string()}},
        {"ext4", {"--vendor", i.ext4.string()}},
        {"sparse ext4", {"--vendor", i.sparse.string()}},
        {"EROFS", {"--vendor", i.erofs.string()}},
        {"ext4 and FAT firmware", {"--vendor", i.bare_ext4.string(), "--firmware", i.fat.string()}},
        {"ext4 and firmware directory",
         {"--vendor", i.bare_ext4.string(), "--firmware", i.firmware_dir.string()}},
    };
    for (const auto& [name, args] : boots) {
        SCOPED_TRACE(name);
        const SimRun run = text_boot(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(what_happened(run.out), story) << run.out << run.err;
        // The bundled example's overlay holds only vendor/, which the image stands for.
        EXPECT_EQ(run.out.find("\noverlay "), std::string::npos) << run.out;
    }
    // The counterpart of the check in the loop. If the overlay line were renamed, the loop's
    // search would find nothing and pass; this one would then fail. The leading newline ties the
    // match to the start of a line.
    EXPECT_NE(directory.out.find("\noverlay "), std::string::npos) << directory.out;

    // A bench phone's getprop dump over the build's build.prop: the header credits the slot
    // to the line of the dump that set it, not to the build.prop it names first.
    write_file(work_ / "build.prop", "ro.boot.slot_suffix=_a\nro.boot.secure_hardware=1\n");
    write_file(work_ / "getprop.txt", "[ro.boot.slot_suffix]: [_b]\n");
    const SimRun bench =
        text_boot({"--vendor", i.ext4.string(), "--property-file", (work_ / "build.prop").string(),
                   "--property-file", (work_ / "getprop.txt").string()});
    EXPECT_EQ(bench.status, 0) << bench.err;
    // The header is the second line. at() throws on shorter output instead of reading past the
    // end.
    const std::string header = lines_of(bench.out).at(1);
    EXPECT_NE(header.find("build.prop: slot _b ("), std::string::npos) << header;
    EXPECT_NE(header.find("getprop.txt:1), secure hardware 1 ("), std::string::npos) << header;
    // "build.prop:2)" is 13 characters long, so this is an ends-with test. The size check comes
    // first because size() - 13 would wrap round on a shorter header and make substr throw.
    EXPECT_TRUE(header.size() > 13 && header.substr(header.size() - 13) == "build.prop:2)")
        << header;

    // The firmware at /firmware: the SDX55M record's directory is missing, so the DEFAULT
    // record serves, and the story names what was missing.
    const SimRun moved = text_boot({"--vendor", i.bare_ext4.string(), "--firmware", i.fat.string(),
                                    "--firmware-at", "/firmware"});
    // The boot runs to its end on the DEFAULT record but exits 1, unlike the image boots above,
    // which exit 0.
    EXPECT_EQ(moved.status, 1);
    EXPECT_NE(moved.out.find("image map   DEFAULT record, images in /firmware/image "
                             "(/vendor/firmware_mnt/image/sdx55m missing)"),
              std::string::npos)
        << moved.out;
    EXPECT_NE(moved.out.find("next        the SDX55M images belong in "
                             "/vendor/firmware_mnt/image/sdx55m"),
              std::string::npos)
        << moved.out;
}

TEST_F(SimImageTest, BrokenImagesGiveClearErrorsAndWriteNothing) {
    const ExampleImages i = make_images();
    const fs::path dir = work_ / "broken";
    fs::create_directories(dir);
    // Writes the first bytes of an image beside the original as "cut-" plus its name, which is the
    // name the expected messages hold. Each source is cut once below; a second cut of the same
    // image would replace the first.
    auto cut = [&](const fs::path& from, std::size_t bytes) {
        const fs::path to = dir / ("cut-" + from.filename().string());
        write_file(to, read_file(from).substr(0, bytes));
        return to;
    };
    // The block group descriptors (block 2 of a 1 KiB-block ext4) overwritten.
    std::string damaged = read_file(i.ext4);
    // Block 2 starts at 2 * 1024 = 2048. The superblock at 1024 stays intact, so the file is still
    // recognised as ext4, and replacing 1024 bytes by 1024 keeps its length, so the truncation
    // error does not come first.
    damaged.replace(2048, 1024, std::string(1024, '\xff'));
    write_file(dir / "damaged.img", damaged);
    write_file(dir / "notes.txt", "not an image at all\n");
    fs::create_directories(partitions());

    struct Case {
        const char* name;
        Args args;
        std::string message;
    };
    // The cut files are written while this table is initialised, so they exist before the snapshot
    // below. 4194304 is the 4 MiB the ext4 file system claims, against the 300000 bytes left of
    // it.
    const Case cases[] = {
        {"truncated ext4",
         {"--vendor", cut(i.ext4, 300000).string()},
         "cut-vendor.img: truncated ext4 image: the file system spans 4194304 bytes, the file "
         "holds 300000"},
        {"truncated sparse",
         {"--vendor", cut(i.sparse, 20000).string()},
         "cut-vendor.sparse.img: not a whole Android sparse image (truncated or damaged)"},
        {"truncated EROFS",
         {"--vendor", cut(i.erofs, 4096).string()},
         "cut-vendor.erofs.img: truncated EROFS image"},
        {"damaged ext4",
         {"--vendor", (dir / "damaged.img").string()},
         "damaged.img: the ext4 file system cannot be read"},
        {"no /fsg", {"--vendor", i.no_fsg.string()}, "system.img: the image has no /fsg"},
        {"not an image",
         {"--vendor", (dir / "notes.txt").string()},
         "notes.txt: not an image: it holds neither an Android sparse image nor an ext4 or EROFS "
         "file system"},
        {"truncated FAT",
         {"--firmware", cut(i.fat, 20000).string()},
         "cut-NON-HLOS.bin: truncated FAT image"},
        {"ext4 as firmware",
         {"--firmware", i.ext4.string()},
         "vendor.img: an ext4 image, not the FAT file system of a modem firmware partition"},
    };
    // Has to follow the table above, or the cut images would show up as files the runs had made.
    const auto before = snapshot(work_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = c.args;
        args.insert(args.end(), {"--partitions", partitions().string()});
        const SimRun run = sim(args);
        EXPECT_EQ(run.status, 65);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
    // Only the runs' own output files are new.
    auto after = snapshot(work_);
    // rfind with position 0 tests for a prefix. An output file that was there before is kept, so a
    // change to it would still show; erase returns the next iterator, which keeps the loop valid.
    for (auto it = after.begin(); it != after.end();) {
        const bool output = it->first.rfind("out.", 0) == 0 || it->first.rfind("err.", 0) == 0;
        it = output && before.count(it->first) == 0 ? after.erase(it) : std::next(it);
    }
    // The maps hold contents by path, so an added, a removed and an altered file each make them
    // differ.
    EXPECT_EQ(after, before);
}

// What is no image, or cannot be read, says so before anything waits on it; a reader that is
// killed is named with its signal.
TEST_F(SimImageTest, OddFilesAndKilledReadersAreNamed) {
    const ExampleImages i = make_images();
    const fs::path fifo = work_ / "vendor.fifo";
    // Opening a FIFO for reading blocks until a writer comes, and none does here. A simulator that
    // opened the path before looking at its type would hang in this case.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const fs::path hole_tree = work_ / "hole";
    fs::copy(i.vendor_dir, hole_tree, fs::copy_options::recursive);
    {
        const int fd = open((hole_tree / "fsg" / "hole").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // 64 << 20 is 67108864 bytes of length without data. The file fits the 4M image below, yet
        // is 64 times the 1048576 bytes that the file size limit allows.
        ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
        close(fd);
    }
    const fs::path hole = work_ / "hole.img";
    tool({"mke2fs", "-q", "-F", "-t", "ext4", "-d", hole_tree.string(), hole.string(), "4M"});
    const fs::path closed = work_ / "closed.img";
    fs::copy_file(i.ext4, closed);
    // Mode 0600: the owner can read the image, another user cannot.
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(partitions());
    const std::string p = partitions().string();

    struct Case {
        const char* name;
        // The whole command line rather than the simulator's options, since some cases start it
        // through another program.
        Args words;
        std::string message;
    };
    std::vector<Case> cases = {
        {"FIFO",
         {QUARNEL_SIM, "--vendor", fifo.string(), "--partitions", p},
         "vendor.fifo: neither a directory nor an image file"},
        {"standard input",
         {QUARNEL_SIM, "--firmware", "/dev/stdin", "--partitions", p},
         "neither a directory nor an image file"},
        {"a file size limit",
         {"prlimit", "--fsize=1048576", QUARNEL_SIM, "--vendor", hole.string(), "--partitions", p},
         "hole.img: its reader was killed by SIGXFSZ"},
    };
    // Needs root twice over: only root can switch to another user, and without the switch the
    // owner would read a 0600 file with no error.
    if (geteuid() == 0) {
        Args words = kAsNobody;
        words.insert(words.end(), {QUARNEL_SIM, "--vendor", closed.string(), "--partitions", p});
        cases.push_back({"unreadable", words, "closed.img: cannot read it: Permission denied"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimRun run = spawn(c.words);
        // The reader's death by a signal does not become the simulator's own: it still exits 65,
        // as it does for a file it refuses.
        EXPECT_EQ(run.status, 65) << run.out;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace simtest
