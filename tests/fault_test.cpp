// Faults around a transfer and the EFS provisioning: a tool that hangs, a caller that ignores
// SIGCHLD, a port node that the caller may not read, a partition that takes only part of a
// write or fails it, an archive that vanishes once opened, every property at its longest.
// Each ends on a clear log line and leaves no descriptor or child behind (the fixture checks
// both), and nothing lands where it should not.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <quarnel.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fsg_support.h"
#include "interpose.h"
#include "sandbox.h"

namespace {

// When set, the archive that gzopen has just opened is unlinked before the library goes on.
bool g_vanish_after_open;

}  // namespace

// The library imports gzopen dynamically, so this definition stands in for zlib's in it.
extern "C" gzFile gzopen(const char* path, const char* mode) {
    using Open = gzFile (*)(const char*, const char*);
    static auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "gzopen"));
    gzFile file = real(path, mode);
    if (file != nullptr && g_vanish_after_open) (void)unlink(path);
    return file;
}

namespace {

// While set, close_range fails with ENOSYS for the library, as on a kernel before 5.9.
bool g_without_close_range;

}  // namespace

// The library calls close_range through syscall(), which this definition stands in for; every
// other call passes through with the six argument words the kernel takes.
extern "C" long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long words[6];
    for (long& word : words) word = va_arg(args, long);
    va_end(args);
#if defined(SYS_close_range)
    if (g_without_close_range && number == SYS_close_range) {
        errno = ENOSYS;
        return -1;
    }
#endif
    using Syscall = long (*)(long, ...);
    static auto real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, words[0], words[1], words[2], words[3], words[4], words[5]);
}

namespace {

using sandbox::E;
using sandbox::I;
using sandbox::LogLine;

constexpr char kPort[] = "/dev/mhi_pipe_2";
constexpr char kReady[] = "/tmp/ks.ready";
constexpr char kGate[] = "/tmp/ks.gate";
constexpr char kDone[] = "/tmp/ks.done";

class TransferFaultTest : public sandbox::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        sandbox::write_file(kPort, "");
    }
    void TearDown() override {
        (void)unlink(kReady);
        (void)unlink(kGate);
        (void)unlink(kDone);
        SandboxTest::TearDown();
    }

    static int boot() {
        return mdm_img_transfer("SDX55M", "PCIe", nullptr, "/data/vendor/mdm", nullptr, 0);
    }
    static void install_tool(const std::string& body) {
        sandbox::write_file("/vendor/bin/ks",
                            "#!/bin/sh\nprintf '%s\\0' \"$@\" > /tmp/ks.argv\n" + body, 0755);
    }
};

// Opens a FIFO from a helper thread while the library blocks the test's own thread. Once the
// call has returned, release() opens the other end so that a helper still waiting for a tool
// that never came gives up: the helper is bounded by the library's return, not by a timer.
class FifoHelper {
  public:
    FifoHelper(const char* path, int flags, void (*work)(int fd)) : path_(path), flags_(flags) {
        EXPECT_EQ(mkfifo(path, 0600), 0) << std::strerror(errno);
        thread_ = std::thread([this, work] {
            const int fd = open(path_, flags_ | O_CLOEXEC);
            if (fd >= 0) {
                work(fd);
                (void)close(fd);
            }
        });
    }
    void release() {
        const int other = (flags_ & O_ACCMODE) == O_RDONLY ? O_WRONLY : O_RDONLY;
        const int fd = open(path_, other | O_NONBLOCK | O_CLOEXEC);
        thread_.join();
        if (fd >= 0) (void)close(fd);
    }

  private:
    const char* path_;
    int flags_;
    std::thread thread_;
};

TEST_F(TransferFaultTest, AToolThatHangsIsReapedOnceSomeoneKillsIt) {
    // The tool announces its pid and then never ends on its own.
    install_tool("echo $$ > /tmp/ks.ready\nexec sleep 86400\n");
    FifoHelper killer(kReady, O_RDONLY, [](int fd) {
        char text[32] = {};
        if (read(fd, text, sizeof(text) - 1) > 0) (void)kill(std::atoi(text), SIGKILL);
    });
    const int result = boot();
    killer.release();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(sandbox::tool_ran());
    EXPECT_EQ(sandbox::log_lines().back(), E("Process return value " + std::to_string(SIGKILL)));
}

TEST_F(TransferFaultTest, ACallerIgnoringSigchldStillWaitsForTheToolToEnd) {
    // The tool ends only after the gate opens, and leaves a mark as its very last act.
    install_tool("cat /tmp/ks.gate > /dev/null\n: > /tmp/ks.done\nexit 0\n");
    FifoHelper opener(kGate, O_WRONLY, [](int) {});
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    const int result = boot();
    (void)sigaction(SIGCHLD, &old, nullptr);
    opener.release();
    // The tool's ending cannot be read back, so it is no success; but the call returned only
    // after the tool had ended, and the kernel reaped it.
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(sandbox::exists(kDone));
    EXPECT_EQ(sandbox::log_lines().back(),
              E("Waiting for the transfer tool failed: No child processes"));
}

// A caller that has used up its descriptors still gets its modem booted: the launch needs
// none (the exec-report pipe is only a nicety).
TEST_F(TransferFaultTest, ACallerAtItsDescriptorLimitStillStartsTheTool) {
    sandbox::install_tool();
    rlimit old = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(sandbox::open_descriptor_count() + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    const int error = errno;
    const int result = boot();
    for (int fd : fillers) (void)close(fd);
    (void)setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(error, EMFILE);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(sandbox::tool_ran());
    EXPECT_EQ(sandbox::log_lines().back(), E("Sahara transfer completed successfully"));
}

// The tool starts with standard input, output and error only, whatever the caller left
// inheritable: a caller at its descriptor limit would otherwise hand every slot to the tool,
// whose loader then cannot open its libraries. Where close_range is missing (a kernel before
// 5.9, an emulator without it) the child closes slot by slot, up to the hard limit, since a
// descriptor may stand above a soft limit lowered after it was opened. The tool lists its
// descriptors as it starts (ls adds its own handle on the listed directory: 3).
TEST_F(TransferFaultTest, TheToolStartsWithOnlyTheStandardDescriptors) {
    struct Case {
        const char* name;
        bool fill_every_slot;
        bool above_soft_limit;  // one more descriptor past the lowered soft limit
        bool without_close_range;
    };
    const Case cases[] = {
        {"a few inheritable descriptors", false, false, false},
        {"every slot filled with inheritable descriptors", true, false, false},
        {"every slot filled, close_range missing", true, false, true},
        {"one descriptor above a lowered soft limit, close_range missing", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_tool("exec ls /proc/self/fd > /tmp/ks.fds\n");
        sandbox::clear_log();
        rlimit old = {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(sandbox::open_descriptor_count() + 8);
        ASSERT_LT(low.rlim_cur + 16, old.rlim_max);
        std::vector<int> leaked;
        if (c.above_soft_limit) {
            const int high = fcntl(0, F_DUPFD, static_cast<int>(low.rlim_cur + 16));
            ASSERT_GE(high, 0) << std::strerror(errno);
            leaked.push_back(high);
        }
        if (c.fill_every_slot) {
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        }
        for (int fd; (c.fill_every_slot || leaked.size() < 4) && (fd = fcntl(0, F_DUPFD, 0)) >= 0;)
            leaked.push_back(fd);
        const int error = errno;
        g_without_close_range = c.without_close_range;
        const int result = boot();
        g_without_close_range = false;
        for (int fd : leaked) (void)close(fd);
        (void)setrlimit(RLIMIT_NOFILE, &old);
        if (c.fill_every_slot) {
            EXPECT_EQ(error, EMFILE);
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(sandbox::read_file("/tmp/ks.fds"), "0\n1\n2\n3\n");
        EXPECT_EQ(sandbox::log_lines().back(), E("Sahara transfer completed successfully"));
        (void)unlink("/tmp/ks.fds");
    }
}

// A daemon that forks helpers from other threads: a helper forked while the library launches
// the tool must not hold the call once the tool has ended.
TEST_F(TransferFaultTest, AForkInAnotherThreadDoesNotHoldTheCall) {
    sandbox::install_tool();
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    pid_t helper = -1;
    // Right before the library's own fork, another thread forks a child that lives until the
    // gate closes (bounded at 60 s), holding copies of whatever descriptors were open then.
    interpose::before_next_fork([&] {
        std::thread([&] {
            helper = fork();
            if (helper == 0) {
                (void)close(gate[1]);
                pollfd p = {gate[0], POLLIN, 0};
                (void)poll(&p, 1, 60000);
                _exit(0);
            }
        }).join();
    });
    const int result = boot();
    ASSERT_GT(helper, 0);
    // The helper is still waiting at its gate: the call returned without waiting for it.
    int status = 0;
    EXPECT_EQ(waitpid(helper, &status, WNOHANG), 0) << "the call waited for another thread's child";
    (void)close(gate[1]);
    EXPECT_EQ(waitpid(helper, &status, 0), helper);
    (void)close(gate[0]);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sandbox::log_lines().back(), E("Sahara transfer completed successfully"));
}

// /proc/PID/status mask of the given line ("SigBlk", "SigIgn") of the tool, as it recorded it.
unsigned long long tool_signal_mask(const std::string& status, const std::string& field) {
    const std::size_t at = status.find(field + ":\t");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

// A daemon that blocks SIGTERM (to read it from a signalfd) and ignores SIGHUP and SIGPIPE
// starts a tool that init can still stop: nothing blocked, nothing ignored. The caller's own
// signal state stays as it was.
TEST_F(TransferFaultTest, TheToolStartsWithNoSignalBlockedOrIgnored) {
    install_tool("exec grep '^Sig' /proc/self/status > /tmp/ks.signals\n");
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
    struct sigaction ignore = {}, old_hup = {}, old_pipe = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &old_hup), 0);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

    const int result = boot();

    sigset_t mask_after;
    (void)pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    struct sigaction hup_after = {};
    (void)sigaction(SIGHUP, nullptr, &hup_after);
    (void)sigaction(SIGHUP, &old_hup, nullptr);
    (void)sigaction(SIGPIPE, &old_pipe, nullptr);
    (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    EXPECT_EQ(result, 0);
    const std::string status = sandbox::read_file("/tmp/ks.signals");
    (void)unlink("/tmp/ks.signals");
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    EXPECT_EQ(tool_signal_mask(status, "SigBlk"), 0u) << status;
    EXPECT_EQ(tool_signal_mask(status, "SigIgn") & (bit(SIGHUP) | bit(SIGPIPE)), 0u) << status;
    EXPECT_TRUE(sigismember(&mask_after, SIGTERM));
    EXPECT_TRUE(sigismember(&mask_after, SIGUSR1));
    EXPECT_EQ(hup_after.sa_handler, SIG_IGN);
}

// Runs wait_for_com_port in a child that has given up root, as the modem manager runs; the
// child's exit status is the result, or 100 when its last log line is not the expected one.
int wait_unprivileged(const char* path, const std::string& last_line) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && setresgid(65534, 65534, 65534) != 0) _exit(101);
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(101);
        const int result = wait_for_com_port(path);
        const std::vector<LogLine> lines = sandbox::log_lines();
        _exit(!lines.empty() && lines.back().text == last_line ? result : 100);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(TransferFaultTest, APortNodeWithoutReadPermissionStillCounts) {
    // The port is only looked at, never opened: a node nobody may open is the tool's concern.
    ASSERT_EQ(unlink(kPort), 0);
    if (mknod(kPort, S_IFCHR | 0000, makedev(1, 3)) != 0) {
        sandbox::write_file(kPort, "", 0000);  // no device nodes for an ordinary user
    }
    EXPECT_EQ(wait_unprivileged(kPort, "File(port) :/dev/mhi_pipe_2: located"), 1);

    sandbox::install_tool();
    EXPECT_EQ(boot(), 0);
    EXPECT_EQ(sandbox::tool_args().at(2), kPort);
    EXPECT_EQ(interpose::sleeps().calls, 0u);
    EXPECT_EQ(sandbox::log_lines().back(), E("Sahara transfer completed successfully"));
}

TEST_F(TransferFaultTest, APortBehindADirectoryWithoutSearchPermissionIsNotFound) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to lay out a directory it then cannot search";
    sandbox::make_dirs("/dev/mhi_locked");
    sandbox::write_file("/dev/mhi_locked/pipe_2", "");
    ASSERT_EQ(chmod("/dev/mhi_locked", 0700), 0);
    // Every query fails with EACCES for the unprivileged caller: the full wait, then absent.
    EXPECT_EQ(wait_unprivileged("/dev/mhi_locked/pipe_2", "'/dev/mhi_locked/pipe_2' was not found"),
              0);
}

using fsg_support::kPartitionA;
using fsg_support::kPartitionB;
using sandbox::D;

constexpr char kDefaultArchive[] = "/vendor/fsg/0.img.gz";
constexpr char kSmallFs[] = "/tmp/small";

class ProvisionFaultTest : public sandbox::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        g_vanish_after_open = false;
        fsg_support::make_partitions();
    }
    void TearDown() override {
        g_vanish_after_open = false;
        if (mounted_) (void)umount2(kSmallFs, MNT_DETACH);
        (void)rmdir(kSmallFs);
        SandboxTest::TearDown();
    }

    static int provision() { return fsg_support::provision_recording_writes(); }

    // Slot A's partition becomes a file of `size` bytes (sparse, so its size passes the check)
    // on a tmpfs that can hold only `room` bytes of data: a partition that runs out of space.
    bool partition_on_small_fs(std::size_t size, std::size_t room) {
        (void)mkdir(kSmallFs, 0755);
        const std::string options = "size=" + std::to_string(room);
        if (mount("tmpfs", kSmallFs, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            return false;
        }
        mounted_ = true;
        const std::string file = std::string(kSmallFs) + "/efs";
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        (void)close(fd);
        (void)unlink(kPartitionA);
        EXPECT_EQ(symlink(file.c_str(), kPartitionA), 0);
        return true;
    }

  private:
    bool mounted_ = false;
};

std::vector<std::size_t> write_sizes() {
    std::vector<std::size_t> sizes;
    for (const interpose::Write& w : interpose::writes()) sizes.push_back(w.size);
    return sizes;
}

TEST_F(ProvisionFaultTest, APartitionThatRunsOutOfSpaceEndsTheCopy) {
    struct Case {
        const char* name;
        std::size_t room;  // data the partition's file system can take
        std::size_t kept;  // bytes of the archive that reach the partition
    };
    const Case cases[] = {
        // 40 KiB: two chunks, then a write that takes only 8 KiB of its 16.
        {"short write", 40 * 1024, 40 * 1024},
        // 32 KiB: two chunks, then a write that takes nothing (ENOSPC).
        {"no space left", 32 * 1024, 32 * 1024},
    };
    const std::string data = fsg_support::content(100000);
    fsg_support::put_archive("0.img.gz", data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!partition_on_small_fs(128 * 1024, c.room)) {
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
        }
        EXPECT_EQ(provision(), 1);
        EXPECT_EQ(fsg_support::copy_lines(),
                  (std::vector<LogLine>{
                      D(std::string("Opening the file path: ") + kPartitionA + "\n"),
                      E(std::string("Error: write to output file: ") + kPartitionA + "\n")}));
        // No retry after the write that fell short; what fitted stays, nothing past it.
        EXPECT_EQ(write_sizes(), (std::vector<std::size_t>{16384, 16384, 16384}));
        const std::string bytes = sandbox::read_file(kPartitionA);
        ASSERT_EQ(bytes.size(), 128u * 1024);
        EXPECT_EQ(bytes.substr(0, c.kept), data.substr(0, c.kept));
        EXPECT_EQ(bytes.find_first_not_of('\0', c.kept), std::string::npos);
        fsg_support::expect_untouched(kPartitionB);
        ASSERT_EQ(umount2(kSmallFs, MNT_DETACH), 0);
    }
}

TEST_F(ProvisionFaultTest, AnIoErrorPartWayEndsTheCopy) {
    const std::string data = fsg_support::content(50000);
    fsg_support::put_archive("0.img.gz", data);
    interpose::fail_write(2, EIO);
    EXPECT_EQ(provision(), 1);
    EXPECT_EQ(fsg_support::copy_lines().back(),
              E(std::string("Error: write to output file: ") + kPartitionA + "\n"));
    EXPECT_EQ(write_sizes(), (std::vector<std::size_t>{16384, 16384}));
    // The chunk before the failure stays written; nothing after it.
    fsg_support::expect_partition_holds(kPartitionA, data.substr(0, 16384));
    fsg_support::expect_untouched(kPartitionB);
}

TEST_F(ProvisionFaultTest, AnArchiveThatVanishesOnceOpenedIsNotCopied) {
    fsg_support::put_archive("0.img.gz", fsg_support::content(20000));
    g_vanish_after_open = true;
    EXPECT_EQ(provision(), 1);
    EXPECT_EQ(
        fsg_support::copy_lines(),
        std::vector<LogLine>{E(std::string("Error: stat fsg file: ") + kDefaultArchive + "\n")});
    EXPECT_TRUE(interpose::writes().empty());
    fsg_support::expect_untouched(kPartitionA);
    fsg_support::expect_untouched(kPartitionB);
}

TEST_F(ProvisionFaultTest, EveryPropertyAtItsLongestStillBoots) {
    // 91 characters, the most a property holds. Four such fields make a file name far past
    // the 255 bytes a Linux file name may have, so the ladder reaches a name that can exist.
    const std::string x89(89, 'x');
    struct Case {
        const char* name;
        std::string device;
        std::string archive;  // the first name on the ladder that fits a file name
        std::vector<LogLine> ladder;
    };
    const std::string r = std::string(91, 'r'), c = std::string(91, 'c'), m = std::string(91, 'm');
    const std::string d = std::string(91, 'd');
    const std::string lorimet = "lorimetpvt";
    const Case cases[] = {
        {"every field 91 characters",
         std::string(91, 'D'),
         "/vendor/fsg/" + r + ".img.gz",
         {E("Couldn't open /vendor/fsg/" + d + "_" + c + "_" + m + "_" + r +
            ".img.gz, trying default for product-radio\n"),
          E("Couldn't open /vendor/fsg/" + d + "_" + m + "_" + r +
            ".img.gz, trying default for radio\n")}},
        {"a device with its revision",
         "LORIMET_" + std::string(83, 'Z'),
         "/vendor/fsg/" + lorimet + "_" + m + "_" + r + ".img.gz",
         {E("Couldn't open /vendor/fsg/" + lorimet + "_" + c + "_" + m + "_" + r +
            ".img.gz, trying default for product-radio\n")}},
    };
    const std::string data = fsg_support::content(30000);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(k.device.size(), 91u);
        sandbox::reset_tree();
        sandbox::install_tool();
        sandbox::write_file(kPort, "");
        sandbox::make_dirs("/vendor/firmware_mnt/image/sdx55m");
        fsg_support::make_partitions();
        fsg_support::put_file(k.archive.substr(12), fsg_support::gzip(data));
        sandbox::set_property("ro.boot.slot_suffix", ("_b" + x89).c_str());
        sandbox::set_property("ro.boot.secure_hardware", ("1" + std::string(90, ' ')).c_str());
        sandbox::set_property("ro.vendor.build.kivfactory", std::string(91, '0').c_str());
        sandbox::set_property("ro.vendor.hw.radio", std::string(91, 'R').c_str());
        sandbox::set_property("ro.vendor.hw.device", k.device.c_str());
        // Hexadecimal up to the first other character: B2B0, lorimet's "pvt".
        sandbox::set_property("ro.vendor.hw.hwrev", ("B2B0" + std::string(87, 'z')).c_str());
        sandbox::set_property("ro.vendor.fsg-id", std::string(91, 'C').c_str());
        sandbox::set_property("ro.carrier", std::string(91, 'K').c_str());
        sandbox::set_property("persist.vendor.radio.multisim.config", std::string(91, 'M').c_str());
        sandbox::clear_log();

        EXPECT_EQ(mdm_img_transfer("SDX55M", "PCIe", nullptr, "/data/vendor/mdm", nullptr, 0), 0);
        std::vector<LogLine> ladder;
        for (const LogLine& line : sandbox::log_lines()) {
            if (line.text.rfind("Couldn't open", 0) == 0) ladder.push_back(line);
        }
        EXPECT_EQ(ladder, k.ladder);
        // Slot B from the first two characters; the whole suffix on the map's value; no
        // substitution, since the secure hardware value is not exactly "1".
        fsg_support::expect_partition_holds(kPartitionB, data);
        fsg_support::expect_untouched(kPartitionA);
        const std::vector<std::string> args = sandbox::tool_args();
        EXPECT_NE(std::find(args.begin(), args.end(),
                            "20:/dev/block/bootdevice/by-name/mdm1m9kefs3_b" + x89),
                  args.end());
        EXPECT_EQ(args.at(args.size() - 3), "42:/vendor/firmware_mnt/image/sdx55m/sec.elf");
        EXPECT_EQ(sandbox::log_lines().back(), E("Sahara transfer completed successfully"));
    }
}

}  // namespace
