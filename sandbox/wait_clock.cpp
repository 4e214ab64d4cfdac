#include "wait_clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue.h"

namespace interpose {
namespace {

Sleeps g_sleeps;
SleepHook g_hook;
std::string g_watched;
Queries g_queries;

}  // namespace

const Sleeps& sleeps() {
    return g_sleeps;
}
void on_sleep(SleepHook hook) {
    g_hook = std::move(hook);
}
void watch_stat(std::string path) {
    g_watched = std::move(path);
}
const Queries& stat_queries() {
    return g_queries;
}

void reset_wait_clock() {
    g_sleeps = {};
    g_hook = nullptr;
    g_watched.clear();
    g_queries = {};
}

}  // namespace interpose

extern "C" int usleep(useconds_t us) {
    using namespace interpose;
    ++g_sleeps.calls;
    g_sleeps.total_us += us;
    g_sleeps.last_us = us;
    const auto& [quick, slow] = quarnel::contract::kPortWait;
    if (us == quick.pause_us) ++g_sleeps.quick_calls;
    if (us == slow.pause_us) ++g_sleeps.slow_calls;
    if (g_hook) g_hook(g_sleeps.calls);
    return 0;
}

// Every stat of the process comes here (the executable's own, the C++ library's, libext2fs's):
// each is answered by the C library's fstatat as its stat would, and only the watched path, and
// only while one is watched, is counted.
extern "C" int stat(const char* path, struct stat* st) noexcept {
    using namespace interpose;
    const int rc = fstatat(AT_FDCWD, path, st, 0);
    if (!g_watched.empty() && g_watched == path) {
        ++g_queries.count;
        if (rc == 0 && g_queries.found_at == 0) g_queries.found_at = g_queries.count;
    }
    return rc;
}
