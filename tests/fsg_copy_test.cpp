// The copy into the EFS partition: which partition, exactly which bytes, in which writes, and
// that a damaged or oversized archive never reaches it.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <quarnel.h>
#include <quarnel_host.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "fsg_support.h"
#include "interpose.h"
#include "sandbox.h"

namespace {

// Bytes that gzread has handed out to anyone in this process since the last reset.
unsigned long long g_decompressed;

}  // namespace

// The library imports gzread dynamically, so this definition stands in for zlib's in it.
extern "C" int gzread(gzFile file, voidp buf, unsigned len) {
    using Read = int (*)(gzFile, voidp, unsigned);
    static auto real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "gzread"));
    const int n = real(file, buf, len);
    if (n > 0) g_decompressed += static_cast<unsigned>(n);
    return n;
}

namespace {

using fsg_support::kPartitionA;
using fsg_support::kPartitionB;
using fsg_support::kPartitionSize;
using sandbox::D;
using sandbox::E;
using sandbox::I;
using sandbox::LogLine;

constexpr char kDefaultArchive[] = "/vendor/fsg/0.img.gz";

// With no property set the ladder ends on the default archive, so these cases put theirs there.
class CopyTest : public sandbox::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        fsg_support::make_partitions();
    }

    static int provision() { return fsg_support::provision_recording_writes(); }
};

std::vector<LogLine> written(long bytes, const char* partition) {
    return {D(std::string("Opening the file path: ") + partition + "\n"),
            D("Success: write " + std::to_string(bytes) + " bytes to output file: " + partition +
              "\n")};
}

TEST_F(CopyTest, SlotSuffixChoosesThePartition) {
    struct Case {
        const char* suffix;  // nullptr: unset
        const char* partition;
    };
    const Case cases[] = {
        {nullptr, kPartitionA}, {"", kPartitionA},    {"_a", kPartitionA}, {"_b", kPartitionB},
        {"_bx", kPartitionB},   {"_B", kPartitionA}, {"b", kPartitionA},  {"_", kPartitionA},
        {"xb", kPartitionA},
    };
    const std::string data = fsg_support::content(20000);
    fsg_support::put_archive("0.img.gz", data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix ? c.suffix : "(unset)");
        fsg_support::make_partitions();
        sandbox::set_property("ro.boot.slot_suffix", c.suffix);
        EXPECT_EQ(provision(), 0);
        const bool slot_b = c.partition == kPartitionB;
        std::vector<LogLine> expected = written(20000, c.partition);
        if (slot_b) expected.insert(expected.begin(), I("KIV:updated to slot B outputfile"));
        EXPECT_EQ(fsg_support::copy_lines(), expected);
        fsg_support::expect_partition_holds(c.partition, data);
        fsg_support::expect_untouched(slot_b ? kPartitionA : kPartitionB);
    }
}

TEST_F(CopyTest, WritesTheWholeArchiveIn16KiBSynchronousWrites) {
    struct Case {
        std::size_t size;
        std::size_t partition;
    };
    const Case cases[] = {
        {0, kPartitionSize},      {1, kPartitionSize},       {16384, kPartitionSize},
        {16385, kPartitionSize},  {32768, kPartitionSize},   {kPartitionSize, kPartitionSize},
        {3 * 1024 * 1024 + 123, 4 * 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        fsg_support::make_partitions(c.partition);
        const std::string data = fsg_support::content(c.size, static_cast<std::uint32_t>(c.size));
        fsg_support::put_archive("0.img.gz", data);
        EXPECT_EQ(provision(), 0);
        EXPECT_EQ(fsg_support::copy_lines(), written(static_cast<long>(c.size), kPartitionA));
        fsg_support::expect_partition_holds(kPartitionA, data, c.partition);
        fsg_support::expect_untouched(kPartitionB, c.partition);

        std::vector<std::size_t> sizes;
        for (std::size_t left = c.size; left > 0; left -= sizes.back()) {
            sizes.push_back(left < 16384 ? left : 16384);
        }
        const std::vector<interpose::Write>& writes = interpose::writes();
        ASSERT_EQ(writes.size(), sizes.size());
        for (std::size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].size, sizes[i]) << "write " << i;
            EXPECT_EQ(writes[i].flags & O_ACCMODE, O_WRONLY);
            EXPECT_EQ(writes[i].flags & O_SYNC, O_SYNC);
        }
    }
}

TEST_F(CopyTest, DamagedArchiveLeavesThePartitionUntouched) {
    // Large enough that zlib hands out whole chunks before it notices the damage.
    const std::string data = fsg_support::content(40000);
    const std::string good = fsg_support::gzip(data);
    auto changed = [&good](std::size_t at, char value) {
        std::string bytes = good;
        bytes[at] = value;
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* cause;
    };
    const Case cases[] = {
        {"wrong CRC", changed(good.size() - 6, static_cast<char>(good[good.size() - 6] ^ 1)),
         "incorrect data check"},
        {"wrong length", changed(good.size() - 2, static_cast<char>(good[good.size() - 2] ^ 1)),
         "incorrect length check"},
        {"damaged deflate data", changed(10, 0x07), "invalid block type"},  // reserved type
        {"cut in the middle", good.substr(0, good.size() / 2), "unexpected end of file"},
        {"cut in the trailer", good.substr(0, good.size() - 4), "unexpected end of file"},
        {"header alone", good.substr(0, 10), "unexpected end of file"},
        {"not gzip", data, "not a gzip archive"},
        {"zero bytes", "", "empty file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fsg_support::put_file("0.img.gz", c.bytes);
        EXPECT_EQ(provision(), 1);
        EXPECT_EQ(fsg_support::copy_lines(),
                  std::vector<LogLine>{E(std::string("Error: fsg file ") + kDefaultArchive +
                                         " is damaged: " + c.cause + "\n")});
        EXPECT_TRUE(interpose::writes().empty());
        fsg_support::expect_untouched(kPartitionA);
        fsg_support::expect_untouched(kPartitionB);
    }
}

TEST_F(CopyTest, DirectoryInPlaceOfTheArchiveIsRefused) {
    sandbox::make_dirs(kDefaultArchive);
    EXPECT_EQ(provision(), 1);
    EXPECT_EQ(fsg_support::copy_lines(),
              std::vector<LogLine>{E(std::string("Error: fsg file ") + kDefaultArchive +
                                     " is damaged: Is a directory\n")});
    fsg_support::expect_untouched(kPartitionA);
}

TEST_F(CopyTest, ArchiveLargerThanThePartitionIsRefused) {
    struct Case {
        std::size_t partition;
        std::size_t archive;
        bool fits;
    };
    const Case cases[] = {
        {kPartitionSize, kPartitionSize + 1, false},
        {kPartitionSize, kPartitionSize, true},
        {0, 1, false},
        {0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.archive) + " bytes into " + std::to_string(c.partition));
        fsg_support::make_partitions(c.partition);
        const std::string data = fsg_support::content(c.archive);
        fsg_support::put_archive("0.img.gz", data);
        EXPECT_EQ(provision(), c.fits ? 0 : 1);
        if (c.fits) {
            EXPECT_EQ(fsg_support::copy_lines(),
                      written(static_cast<long>(c.archive), kPartitionA));
            fsg_support::expect_partition_holds(kPartitionA, data, c.partition);
        } else {
            EXPECT_EQ(fsg_support::copy_lines(),
                      (std::vector<LogLine>{
                          D(std::string("Opening the file path: ") + kPartitionA + "\n"),
                          E(std::string("Error: fsg file ") + kDefaultArchive + " holds " +
                            std::to_string(c.archive) + " bytes, more than the " +
                            std::to_string(c.partition) + " of " + kPartitionA + "\n")}));
            EXPECT_TRUE(interpose::writes().empty());
            fsg_support::expect_untouched(kPartitionA, c.partition);
        }
    }
}

TEST_F(CopyTest, PartitionThatCannotBeOpenedForWriting) {
    struct Case {
        const char* name;
        void (*make)();
        const char* error;
    };
    const Case cases[] = {
        {"missing", [] {}, "No such file or directory"},
        {"a directory", [] { sandbox::make_dirs(kPartitionA); }, "Is a directory"},
        // Root opens a 0444 file for writing all the same; a read-only file system it cannot.
        {"on a read-only file system", [] { ASSERT_EQ(symlink("/usr/bin/env", kPartitionA), 0); },
         "Read-only file system"},
    };
    fsg_support::put_archive("0.img.gz", fsg_support::content(100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kPartitionA);
        rmdir(kPartitionA);
        c.make();
        EXPECT_EQ(provision(), 1);
        EXPECT_EQ(fsg_support::copy_lines(),
                  (std::vector<LogLine>{
                      D(std::string("Opening the file path: ") + kPartitionA + "\n"),
                      E(std::string("Error: open output file: ") + kPartitionA + "\n"),
                      E(std::string("string errno: ") + c.error + "\n")}));
        if (std::string(c.name) == "missing") {
            EXPECT_FALSE(sandbox::exists(kPartitionA)) << "the node was created";
        }
        fsg_support::expect_untouched(kPartitionB);
    }
    rmdir(kPartitionA);
}

TEST_F(CopyTest, FailedWriteIsReported) {
    // A node whose every write fails: the kernel's full device.
    unlink(kPartitionA);
    ASSERT_EQ(symlink("/dev/full", kPartitionA), 0);
    fsg_support::put_archive("0.img.gz", fsg_support::content(20000));
    EXPECT_EQ(provision(), 1);
    EXPECT_EQ(fsg_support::copy_lines(),
              (std::vector<LogLine>{D(std::string("Opening the file path: ") + kPartitionA + "\n"),
                                    E(std::string("Error: write to output file: ") + kPartitionA +
                                      "\n")}));
    EXPECT_EQ(interpose::writes().size(), 1u) << "no retry";
}

TEST_F(CopyTest, NoArchiveMeansNoPartitionIsTouched) {
    sandbox::set_property("ro.boot.slot_suffix", "_b");
    EXPECT_EQ(provision(), 1);
    const std::vector<LogLine> lines = sandbox::log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), E(std::string("Couldn't open ") + kDefaultArchive + "\n"));
    EXPECT_EQ(sandbox::property_reads("ro.boot.slot_suffix"), 0u);
    fsg_support::expect_untouched(kPartitionA);
    fsg_support::expect_untouched(kPartitionB);
}

TEST_F(CopyTest, EachCallWritesAgainAndKeepsBytesPastTheArchive) {
    sandbox::set_property("ro.boot.slot_suffix", "_b");
    const std::string first = fsg_support::content(30000, 7);
    const std::string second = fsg_support::content(20000, 8);
    fsg_support::put_archive("0.img.gz", first);
    EXPECT_EQ(provision(), 0);
    fsg_support::put_archive("0.img.gz", second);
    EXPECT_EQ(provision(), 0);
    EXPECT_EQ(fsg_support::copy_lines()[0], I("KIV:updated to slot B outputfile"));
    // The second archive over the first, whose tail stays.
    fsg_support::expect_partition_holds(kPartitionB, second + first.substr(second.size()));
    fsg_support::expect_untouched(kPartitionA);
}

// A real block device at a partition path: a loop device over a file in the sandbox's /tmp,
// its node bound over the path. Needs root and loop devices; ready() says why not.
class LoopPartition {
  public:
    LoopPartition(const char* path, std::size_t size) : path_(path) {
        sandbox::write_file(kBacking, std::string(size, fsg_support::kFill));
        sandbox::write_file(path, "");
        mkdir(kHostDev, 0755);
        if (mount("devtmpfs", kHostDev, "devtmpfs", MS_NOSUID | MS_NOEXEC, nullptr) != 0) {
            why_ = std::string("mount devtmpfs: ") + std::strerror(errno);
            return;
        }
        dev_mounted_ = true;
        const std::string control_node = std::string(kHostDev) + "/loop-control";
        const int control = open(control_node.c_str(), O_RDWR | O_CLOEXEC);
        if (control < 0) {
            why_ = std::string("loop-control: ") + std::strerror(errno);
            return;
        }
        const int backing = open(kBacking, O_RDWR | O_CLOEXEC);
        for (int attempt = 0; attempt < 8 && loop_ < 0; ++attempt) {
            const int n = ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) break;
            node_ = std::string(kHostDev) + "/loop" + std::to_string(n);
            loop_ = open(node_.c_str(), O_RDWR | O_CLOEXEC);
            if (loop_ >= 0 && ioctl(loop_, LOOP_SET_FD, backing) != 0) {  // taken meanwhile
                close(loop_);
                loop_ = -1;
            }
        }
        close(backing);
        close(control);
        if (loop_ < 0) {
            why_ = "no free loop device";
            return;
        }
        // Detached by the kernel once the last descriptor closes, even if this process dies.
        loop_info64 info = {};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        (void)ioctl(loop_, LOOP_SET_STATUS64, &info);
        if (mount(node_.c_str(), path, nullptr, MS_BIND, nullptr) != 0) {
            why_ = std::string("bind the loop node: ") + std::strerror(errno);
            return;
        }
        bound_ = true;
    }
    ~LoopPartition() {
        if (bound_) (void)umount2(path_, MNT_DETACH);
        if (loop_ >= 0) close(loop_);
        if (dev_mounted_) (void)umount2(kHostDev, MNT_DETACH);
        rmdir(kHostDev);
        unlink(kBacking);
    }
    bool ready() const { return bound_; }
    const std::string& why() const { return why_; }
    // The device's bytes, read through the loop device itself.
    std::string bytes() const { return sandbox::read_file(node_); }

  private:
    static constexpr char kBacking[] = "/tmp/efs.loop";
    static constexpr char kHostDev[] = "/tmp/hostdev";
    const char* path_;
    std::string node_;
    std::string why_;
    int loop_ = -1;
    bool dev_mounted_ = false;
    bool bound_ = false;
};

TEST_F(CopyTest, BlockDevicePartitionTakesWhatFitsItsSize) {
    constexpr std::size_t kSize = 128 * 1024;
    LoopPartition partition(kPartitionA, kSize);
    if (!partition.ready()) GTEST_SKIP() << "no loop block device here: " << partition.why();

    const std::string too_big = fsg_support::content(kSize + 1);
    fsg_support::put_archive("0.img.gz", too_big);
    EXPECT_EQ(provision(), 1);
    EXPECT_EQ(fsg_support::copy_lines().back(),
              E(std::string("Error: fsg file ") + kDefaultArchive +
                " holds 131073 bytes, more than the 131072 of " + kPartitionA + "\n"));
    EXPECT_EQ(partition.bytes(), std::string(kSize, fsg_support::kFill));

    const std::string data = fsg_support::content(100000);
    fsg_support::put_archive("0.img.gz", data);
    EXPECT_EQ(provision(), 0);
    EXPECT_EQ(fsg_support::copy_lines(), written(100000, kPartitionA));
    EXPECT_EQ(partition.bytes(), data + std::string(kSize - data.size(), fsg_support::kFill));
}

TEST_F(CopyTest, TheCheckCostsOneExtraPassOverTheArchive) {
    const std::size_t size = 3 * 1024 * 1024;
    fsg_support::make_partitions(size);
    fsg_support::put_archive("0.img.gz", fsg_support::content(size));
    g_decompressed = 0;
    EXPECT_EQ(provision(), 0);
    EXPECT_EQ(g_decompressed, 2ull * size);
}

}  // namespace
