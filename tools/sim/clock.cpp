#include "clock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

struct Clock {
    bool armed = false;
    WaitSettings settings;
    WaitStats stats;
    bool port_made = false;
    std::chrono::steady_clock::time_point started;
    int columns = 80;
};

Clock g_clock;

void real_sleep(unsigned long long us) {
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void write_all(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Drawn before each pause and erased after it, so that the library's own log lines, which go
// to the same terminal between pauses, never land on the progress line.
void draw_progress(useconds_t pause_us) {
    const Clock& c = g_clock;
    const double elapsed = static_cast<double>(c.stats.simulated_us) / 1e6;
    const char* phase = pause_us == 20000    ? "quick phase, polls every 20 ms"
                        : pause_us == 100000 ? "slow phase, polls every 100 ms"
                                             : "polling";
    char line[512];
    int n =
        std::snprintf(line, sizeof(line), "\r  waiting for %s: %5.1f s of polling, %s, query %u",
                      c.settings.port_path.c_str(), elapsed, phase, c.stats.port_queries);
    if (c.settings.time_scale != 1) {
        n += std::snprintf(line + n, sizeof(line) - static_cast<std::size_t>(n), " (time x%g)",
                           c.settings.time_scale);
    }
    // A line wider than the terminal would wrap, and "\r" would then redraw only its tail.
    const int limit = c.columns > 2 ? c.columns - 1 : 1;
    if (n > limit + 1) n = limit + 1;
    write_all(line, static_cast<std::size_t>(n));
}

void erase_progress() {
    write_all("\r\033[K", 4);
}

}  // namespace

std::string make_port_node(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    (void)close(fd);
    return "";
}

void start_wait_clock(const WaitSettings& settings) {
    g_clock = Clock{};
    g_clock.settings = settings;
    g_clock.port_made = settings.port_after_us == 0;
    if (settings.progress) {
        winsize ws{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
            g_clock.columns = ws.ws_col;
    }
    g_clock.started = std::chrono::steady_clock::now();
    g_clock.armed = true;
}

WaitStats stop_wait_clock() {
    g_clock.armed = false;
    g_clock.stats.real_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_clock.started).count();
    return g_clock.stats;
}

}  // namespace sim

extern "C" int usleep(useconds_t us) {
    using sim::g_clock;
    if (!g_clock.armed) {
        sim::real_sleep(us);
        return 0;
    }
    ++g_clock.stats.sleeps;
    if (g_clock.settings.progress) sim::draw_progress(us);
    sim::real_sleep(static_cast<unsigned long long>(us / g_clock.settings.time_scale));
    if (g_clock.settings.progress) sim::erase_progress();
    g_clock.stats.simulated_us += us;
    const long long after = g_clock.settings.port_after_us;
    if (!g_clock.port_made && after > 0 &&
        g_clock.stats.simulated_us >= static_cast<unsigned long long>(after)) {
        g_clock.port_made = true;
        g_clock.stats.appeared_at_us = static_cast<long long>(g_clock.stats.simulated_us);
        g_clock.stats.port_error = sim::make_port_node(g_clock.settings.port_path);
    }
    return 0;
}

extern "C" int stat(const char* path, struct stat* st) noexcept {
    const int rc = fstatat(AT_FDCWD, path, st, 0);
    using sim::g_clock;
    if (g_clock.armed && g_clock.settings.port_path == path) {
        ++g_clock.stats.port_queries;
        if (rc == 0 && g_clock.stats.found_at_query == 0) {
            g_clock.stats.found_at_query = g_clock.stats.port_queries;
        }
    }
    return rc;
}
