#include "run/follow.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/errors.h"

namespace sim {
namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) {
    g_stop = 1;
}

// How often the end of a file that has not grown is looked at again.
constexpr long kPollNs = 50'000'000;

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the reader is gone
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Follower::Follower(const std::string& path, const std::string& name) {
    file_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (file_ < 0) throw DeviceError(name + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(file_, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)close(file_);
        throw DeviceError(name + ": --follow reads a file that grows, not this");
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || dup2(fds[0], STDIN_FILENO) < 0) {
        const int e = errno;
        (void)close(file_);
        throw DeviceError(name + ": " + std::strerror(e));
    }
    (void)close(fds[0]);
    pipe_ = fds[1];
    // A reader that stops early (a capture refused at its first block) ends the copy through
    // EPIPE rather than killing the process.
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    (void)sigaction(SIGINT, &stop, nullptr);
    (void)sigaction(SIGTERM, &stop, nullptr);
    (void)signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] { copy(); });
}

Follower::~Follower() {
    g_stop = 1;
    // The reader may have stopped with the pipe full: closing its end frees the writer.
    (void)close(STDIN_FILENO);
    thread_.join();
    (void)close(file_);
}

void Follower::copy() {
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = read(file_, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            offset += n;
            if (!write_all(pipe_, buffer, static_cast<std::size_t>(n))) break;
            continue;
        }
        if (n < 0 || g_stop) break;
        // At the end: a file cut short (logcat -f rotating it) is read again from its start.
        struct stat st {};
        if (fstat(file_, &st) == 0 && st.st_size < offset) {
            offset = lseek(file_, 0, SEEK_SET);
            continue;
        }
        const timespec pause{0, kPollNs};
        (void)nanosleep(&pause, nullptr);
    }
    (void)close(pipe_);
}

}  // namespace sim
