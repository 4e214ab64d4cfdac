/*
 * Puts a layer in front of a few C library and Android calls. An armed failure returns at once
 * without reaching the real function; other calls are recorded or checked where that applies and
 * go on to the next definition the dynamic linker finds. The armed failures, the fork hook and the
 * records share plain globals, so a case arms them before the call it means to affect and reads
 * the records before reset() clears them.
 */
#include "interpose.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "catalogue.h"

namespace interpose {
namespace {

bool g_fail_fork;
std::function<void()> g_before_fork;
unsigned g_interrupts;
unsigned g_waitpid_calls;
bool g_record_writes;
std::vector<Write> g_writes;
// Counted from 1. 0 matches no write, because g_writes already holds the current write when the
// two are compared.
unsigned g_failing_write;
int g_write_error;
std::vector<std::string> g_uncatalogued;

// RTLD_NEXT starts the search after the object that holds this code. An ordinary lookup could
// return the function defined here, which would then call itself without end.
template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// True when the code at address belongs to libquarnel.so, whose calls the catalogue must cover
// (the tests call the stand-ins directly too).
bool in_library(const void* address) {
    Dl_info info = {};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    const std::string name = info.dli_fname;
    // The leading slash keeps a path such as /x/notlibquarnel.so from matching, and the size test
    // keeps the subtraction from wrapping on a shorter path.
    const std::string suffix = "/libquarnel.so";
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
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
    g_uncatalogued.clear();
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

const std::vector<std::string>& uncatalogued() {
    return g_uncatalogued;
}

}  // namespace interpose

extern "C" pid_t fork(void) {
    using namespace interpose;
    // Tested before the hook: when both are armed, this fork fails and the hook waits for the next
    // one.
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
    // Interrupted calls count too: after interrupt_waitpid(2), a caller that retries on EINTR adds
    // 3.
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
        // The failed write stays in the list. With fail_write(2, ENOSPC) the first write passes,
        // the second is recorded and fails, and the third passes.
        if (g_writes.size() == g_failing_write) {
            errno = g_write_error;
            return -1;
        }
    }
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, data, size);
}

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    using namespace interpose;
    // The return address has to be taken in this function itself; inside in_library it would point
    // into this executable, not into the caller.
    if (in_library(__builtin_return_address(0)) &&
        (key == nullptr || quarnel::contract::find_key(key) == nullptr)) {
        g_uncatalogued.push_back(std::string("read a key the catalogue lacks: ") +
                                 (key != nullptr ? key : "(null)"));
    }
    static auto real = next<int (*)(const char*, char*, const char*)>("property_get");
    return real(key, value, default_value);
}

// Formats here and hands the text on, so the stand-in keeps and echoes exactly what it would
// have made of the format (both cut at its 4096-byte buffer).
extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
    using namespace interpose;
    static auto real = next<int (*)(int, const char*, const char*, ...)>("__android_log_print");
    if (format == nullptr) return real(priority, tag, format);
    const int saved = errno;
    if (in_library(__builtin_return_address(0)) &&
        (tag == nullptr || std::string(tag) != quarnel::contract::kLogTag ||
         quarnel::contract::find_message(priority, format) == nullptr)) {
        g_uncatalogued.push_back("logged a line the catalogue lacks: priority " +
                                 std::to_string(priority) + ", format \"" + format + "\"");
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    // n is the length of the whole text, even when the buffer holds only its first 4095 bytes.
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The check and the formatting may have changed errno. The finished text then goes on as the
    // argument of "%s", so a percent sign in it is not read as a format again.
    errno = saved;
    (void)real(priority, tag, "%s", text);
    errno = saved;
    return n;
}
