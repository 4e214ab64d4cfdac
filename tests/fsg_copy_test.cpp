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

// Bytes that zlib's inflate has produced for anyone in this process since the last reset: the
// library's check and, through gzread, its copy.
unsigned long long g_inflated;

}  // namespace

// The library imports inflate dynamically, and so does zlib's own gzread, so this definition
// stands in for zlib's in both.
extern "C" int inflate(z_streamp stream, int flush) {
    using Inflate = int (*)(z_streamp, int);
    static auto real = reinterpret_cast<Inflate>(dlsym(RTLD_NEXT, "inflate"));
    const uInt before = stream->avail_out;
    const int rc = real(stream, flush);
    g_inflated += before - stream->avail_out;
    return rc;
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

LogLine opening(const char* partition) {
    return D(std::string("Opening the file path: ") + partition + "\n");
}

std::vector<LogLine> written(long bytes, const char* partition) {
    return {opening(partition), D("Success: write " + std::to_string(bytes) +
                                  " bytes to output file: " + partition + "\n")};
}

// The partition is opened and its size read before the archive is checked; a damaged one
// then ends the call without a write.
std::vector<LogLine> damaged(const std::string& cause) {
    return {opening(kPartitionA),
            E(std::string("Error: fsg file ") + kDefaultArchive + " is damaged: " + cause + "\n")};
}

std::vector<LogLine> too_large(std::size_t partition) {
    return {opening(kPartitionA),
            E(std::string("Error: fsg file ") + kDefaultArchive + " holds more than the " +
              std::to_string(partition) + " bytes of " + kPartitionA + "\n")};
}

TEST_F(CopyTest, SlotSuffixChoosesThePartition) {
    struct Case {
        const char* suffix;  // nullptr: unset
        const char* partition;
    };
    const Case cases[] = {
        {nullptr, kPartitionA}, {"", kPartitionA},    {"_a", kPartitionA},
        {"_b", kPartitionB},    {"_bx", kPartitionB}, {"_B", kPartitionA},
        {"b", kPartitionA},     {"_", kPartitionA},   {"xb", kPartitionA},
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
        {0, kPartitionSize},
        {1, kPartitionSize},
        {16384, kPartitionSize},
        {16385, kPartitionSize},
        {32768, kPartitionSize},
        {kPartitionSize, kPartitionSize},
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
        // gzread would skip what follows the member and write the member alone.
        {"bytes after the member", good + "tail", "data after the last member"},
        {"a member after zero padding", good + std::string(512, '\0') + good,
         "data after the last member"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fsg_support::put_file("0.img.gz", c.bytes);
        EXPECT_EQ(provision(), 1);
        EXPECT_EQ(fsg_support::copy_lines(), damaged(c.cause));
        EXPECT_TRUE(interpose::writes().empty());
        fsg_support::expect_untouched(kPartitionA);
        fsg_support::expect_untouched(kPartitionB);
    }
}

// Real EFS images are block-sized, so their content ends on a 16 KiB chunk boundary, where
// zlib's gzread ends a file cut in its trailer exactly like a complete one. Every cut from one
// byte of the trailer to past it into the deflate data is refused, whatever the alignment.
TEST_F(CopyTest, ArchivesCutAnywhereInTheirTrailerAreRefused) {
    constexpr std::size_t kLargest = 2 * 1024 * 1024;
    constexpr std::size_t kTrailer = 8;  // CRC-32 and length
    fsg_support::make_partitions(kLargest);
    struct Content {
        std::size_t size;
        bool zeros;  // an erased EFS image: long runs that deflate to a few bytes
    };
    const Content contents[] = {
        {1, false},     {16383, false},    {16384, false},   {16385, false},
        {32768, false}, {65536, false},    {65536, true},    {524288, false},
        {524288, true}, {kLargest, false}, {kLargest, true},
    };
    for (const Content& c : contents) {
        const std::string data =
            c.zeros ? std::string(c.size, '\0')
                    : fsg_support::content(c.size, static_cast<std::uint32_t>(c.size));
        const std::string archive = fsg_support::gzip(data);
        for (std::size_t cut = 1; cut <= kTrailer + 2; ++cut) {
            SCOPED_TRACE(std::to_string(c.size) + (c.zeros ? " zero" : "") + " bytes, " +
                         std::to_string(cut) + " cut");
            fsg_support::put_file("0.img.gz", archive.substr(0, archive.size() - cut));
            EXPECT_EQ(provision(), 1);
            EXPECT_EQ(fsg_support::copy_lines(), damaged("unexpected end of file"));
            EXPECT_TRUE(interpose::writes().empty());
        }
        fsg_support::expect_untouched(kPartitionA, kLargest);
        SCOPED_TRACE(std::to_string(c.size) + " bytes, whole");
        fsg_support::put_file("0.img.gz", archive);
        EXPECT_EQ(provision(), 0);
        EXPECT_EQ(fsg_support::copy_lines(), written(static_cast<long>(c.size), kPartitionA));
        fsg_support::expect_partition_holds(kPartitionA, data, kLargest);
        fsg_support::make_partition(kPartitionA, kLargest);
    }
}

// Every member must end whole: an archive cut in its last member is refused, down to a last
// member of which only the first byte is left.
TEST_F(CopyTest, MultiMemberArchivesCutInTheirLastMemberAreRefused) {
    const std::string first = fsg_support::content(20000, 3);
    const std::string last = fsg_support::content(16384, 4);
    const std::string head = fsg_support::gzip(first);
    const std::string tail = fsg_support::gzip(last);
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 1; cut <= 10; ++cut) cuts.push_back(cut);
    cuts.push_back(tail.size() / 2);
    cuts.push_back(tail.size() - 10);  // the header alone
    cuts.push_back(tail.size() - 1);   // its first byte alone
    for (std::size_t cut : cuts) {
        SCOPED_TRACE(std::to_string(cut) + " of " + std::to_string(tail.size()) + " cut");
        fsg_support::put_file("0.img.gz", head + tail.substr(0, tail.size() - cut));
        EXPECT_EQ(provision(), 1);
        EXPECT_EQ(fsg_support::copy_lines(), damaged("unexpected end of file"));
        EXPECT_TRUE(interpose::writes().empty());
        fsg_support::expect_untouched(kPartitionA);
    }
    fsg_support::put_file("0.img.gz", head + tail);
    EXPECT_EQ(provision(), 0);
    EXPECT_EQ(fsg_support::copy_lines(), written(36384, kPartitionA));
    fsg_support::expect_partition_holds(kPartitionA, first + last);
}

// An archive stored in a block-sized image ends in zeros, which gzread skips as well.
TEST_F(CopyTest, ZeroPaddingAfterTheLastMemberIsAccepted) {
    const std::string data = fsg_support::content(30000, 5);
    std::string archive = fsg_support::gzip(data) + fsg_support::gzip("");
    archive.resize((archive.size() / 4096 + 1) * 4096, '\0');
    fsg_support::put_file("0.img.gz", archive);
    EXPECT_EQ(provision(), 0);
    EXPECT_EQ(fsg_support::copy_lines(), written(30000, kPartitionA));
    fsg_support::expect_partition_holds(kPartitionA, data);
}

// No image that holds the archive pads it with more zeros than the partition takes: beyond
// that the archive is damaged, found after reading no more than that much, even when the
// file's size claims a terabyte behind its member (a hole, as a damaged vendor image makes it).
TEST_F(CopyTest, ZeroPaddingLongerThanThePartitionIsRefused) {
    const std::string data = fsg_support::content(30000, 6);
    const std::string archive = fsg_support::gzip(data);
    struct Case {
        const char* name;
        std::uint64_t padding;
        bool accepted;
    };
    const Case cases[] = {
        {"as long as the partition", kPartitionSize, true},
        {"a byte longer", kPartitionSize + 1, false},
        {"a terabyte", 1ull << 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fsg_support::make_partitions();
        fsg_support::put_file("0.img.gz", archive);
        ASSERT_EQ(truncate(kDefaultArchive, static_cast<off_t>(archive.size() + c.padding)), 0);
        if (c.accepted) {
            EXPECT_EQ(provision(), 0);
            EXPECT_EQ(fsg_support::copy_lines(), written(30000, kPartitionA));
            fsg_support::expect_partition_holds(kPartitionA, data);
        } else {
            EXPECT_EQ(provision(), 1);
            EXPECT_EQ(fsg_support::copy_lines(), damaged("zero padding longer than the partition"));
            EXPECT_TRUE(interpose::writes().empty());
            fsg_support::expect_untouched(kPartitionA);
        }
    }
}

// A small file of zeros can inflate to gigabytes. The check gives up once the content outgrows
// the partition instead of inflating it whole first; a partition of no known size (here a
// character device) still gets the whole archive checked and written.
TEST_F(CopyTest, TheCheckStopsOnceTheContentOutgrowsThePartition) {
    const std::string member = fsg_support::gzip(std::string(16 << 20, '\0'));
    std::string bomb;
    for (int i = 0; i < 64; ++i) bomb += member;  // 1 GiB of zeros in about 1 MiB
    fsg_support::put_file("0.img.gz", bomb);
    g_inflated = 0;
    EXPECT_EQ(provision(), 1);
    EXPECT_EQ(fsg_support::copy_lines(), too_large(kPartitionSize));
    EXPECT_LE(g_inflated, kPartitionSize + fsg_support::kCopyChunk);
    EXPECT_TRUE(interpose::writes().empty());
    fsg_support::expect_untouched(kPartitionA);

    unlink(kPartitionA);
    ASSERT_EQ(symlink("/dev/null", kPartitionA), 0);
    const std::string data = fsg_support::content(100000);
    fsg_support::put_archive("0.img.gz", data);
    g_inflated = 0;
    EXPECT_EQ(provision(), 0);
    EXPECT_EQ(fsg_support::copy_lines(), written(100000, kPartitionA));
    EXPECT_EQ(g_inflated, 2u * data.size());
}

TEST_F(CopyTest, DirectoryInPlaceOfTheArchiveIsRefused) {
    sandbox::make_dirs(kDefaultArchive);
    EXPECT_EQ(provision(), 1);
    EXPECT_EQ(fsg_support::copy_lines(), damaged("Is a directory"));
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
            EXPECT_EQ(fsg_support::copy_lines(), too_large(c.partition));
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
        // The file is never executed, so no process running it can make the answer ETXTBSY.
        {"on a read-only file system",
         [] { ASSERT_EQ(symlink(QUARNEL_READ_ONLY_FILE, kPartitionA), 0); },
         "Read-only file system"},
    };
    fsg_support::put_archive("0.img.gz", fsg_support::content(100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kPartitionA);
        rmdir(kPartitionA);
        c.make();
        EXPECT_EQ(provision(), 1);
        EXPECT_EQ(
            fsg_support::copy_lines(),
            (std::vector<LogLine>{D(std::string("Opening the file path: ") + kPartitionA + "\n"),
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
              (std::vector<LogLine>{
                  D(std::string("Opening the file path: ") + kPartitionA + "\n"),
                  E(std::string("Error: write to output file: ") + kPartitionA + "\n")}));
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
    EXPECT_EQ(fsg_support::copy_lines(), too_large(kSize));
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
    g_inflated = 0;
    EXPECT_EQ(provision(), 0);
    EXPECT_EQ(g_inflated, 2ull * size);
}

}  // namespace
