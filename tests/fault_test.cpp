// Faults around a transfer: a tool that hangs, a caller that ignores SIGCHLD, a port node
// that the caller may not read. Each ends on a clear log line and leaves no descriptor or
// child behind (the fixture checks both).
#include <fcntl.h>
#include <quarnel.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "interpose.h"
#include "sandbox.h"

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
        interpose::reset();
        sandbox::write_file(kPort, "");
    }
    void TearDown() override {
        interpose::reset();
        (void)unlink(kReady);
        (void)unlink(kGate);
        (void)unlink(kDone);
        SandboxTest::TearDown();
    }

    static int boot() {
        return mdm_img_transfer("SDX55M", "PCIe", nullptr, "/data/vendor/mdm", nullptr, 0);
    }
    static void install_tool(const std::string& body) {
        sandbox::write_file("/vendor/bin/ks", "#!/bin/sh\nprintf '%s\\0' \"$@\" > /tmp/ks.argv\n" + body,
                            0755);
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

}  // namespace
