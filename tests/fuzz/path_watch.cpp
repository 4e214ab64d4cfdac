/*
 * Interposes gzopen and open: both record the path through note while watching is on, then forward
 * the call to the next definition in the dynamic library search order, looked up once and kept in
 * a static pointer. Turning watching off keeps the log readable.
 */
#include "path_watch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>

namespace fuzz {
namespace {

bool g_watch;
std::vector<Opened> g_opened;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void note(bool gz, const char* path, int flags) {
    if (!g_watch) return;
    // Growing the vector can allocate and change errno, so the caller's value is put back.
    const int saved = errno;
    g_opened.push_back({gz, path != nullptr ? path : "(null)", flags});
    errno = saved;
}

}  // namespace

void watch_paths(bool on) {
    if (on) g_opened.clear();
    g_watch = on;
}

const std::vector<Opened>& opened_paths() {
    return g_opened;
}

}  // namespace fuzz

extern "C" gzFile gzopen(const char* path, const char* mode) {
    fuzz::note(true, path, 0);
    static auto real = fuzz::next<gzFile (*)(const char*, const char*)>("gzopen");
    return real(path, mode);
}

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    // O_TMPFILE spans several bits, O_DIRECTORY among them, so the whole mask is compared.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    fuzz::note(false, path, flags);
    static auto real = fuzz::next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}
