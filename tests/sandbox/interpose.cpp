#include "interpose.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace interpose {
namespace {

bool g_fail_fork;
std::function<void()> g_before_fork;
unsigned g_interrupts;
unsigned g_waitpid_calls;
bool g_record_writes;
std::vector<Write> g_writes;
unsigned g_failing_write;
int g_write_error;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void reset() {
    reset_wait_clock();
    g_fail_fork = false;
    g_before_fork = nullptr;
    g_interrupts = 0;
    g_waitpid_calls = 0;
    g_record_writes = false;
    g_writes.clear();
    g_failing_write = 0;
    g_write_error = 0;
}

void fail_next_fork() {
    g_fail_fork = true;
}
void before_next_fork(std::function<void()> hook) {
    g_before_fork = std::move(hook);
}
void interrupt_waitpid(unsigned n) {
    g_interrupts = n;
}
unsigned waitpid_calls() {
    return g_waitpid_calls;
}

void record_writes(bool on) {
    if (on) g_writes.clear();
    g_record_writes = on;
}
const std::vector<Write>& writes() {
    return g_writes;
}

void fail_write(unsigned nth, int error) {
    g_failing_write = nth;
    g_write_error = error;
}

}  // namespace interpose

extern "C" pid_t fork(void) {
    using namespace interpose;
    if (g_fail_fork) {
        g_fail_fork = false;
        errno = EAGAIN;
        return -1;
    }
    // Taken before it runs, so that a fork inside the hook is an ordinary one.
    if (std::function<void()> hook = std::move(g_before_fork)) {
        g_before_fork = nullptr;
        hook();
    }
    static auto real = next<pid_t (*)()>("fork");
    return real();
}

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    using namespace interpose;
    ++g_waitpid_calls;
    if (g_interrupts > 0) {
        --g_interrupts;
        errno = EINTR;
        return -1;
    }
    static auto real = next<pid_t (*)(pid_t, int*, int)>("waitpid");
    return real(pid, status, options);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    using namespace interpose;
    // Standard output and error carry the test's and the log's own text.
    if (g_record_writes && fd > 2) {
        const int saved = errno;
        g_writes.push_back({size, fcntl(fd, F_GETFL)});
        errno = saved;
        if (g_writes.size() == g_failing_write) {
            errno = g_write_error;
            return -1;
        }
    }
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, data, size);
}
