/*
 * Scales the library's polling pauses and makes the port node once enough simulated time has
 * passed. start_wait_clock resets the shared g_clock and registers pause as the sleep callback;
 * pause then reads the interpose counters, sleeps the scaled time and makes the node when it is
 * due; stop_wait_clock collects the counters into the statistics. There is a single global state,
 * so one wait must be stopped before the next is started.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "boot.h"
#include "wait_clock.h"

namespace sim {
namespace {

struct Clock {
    WaitSettings settings;
    WaitStats stats;
    bool port_made = false;
    std::chrono::steady_clock::time_point started;
    int columns = 80;
};

Clock g_clock;

void real_sleep(unsigned long long us) {
    // The nanosecond field must stay below one second, hence the split: 1500000 us becomes 1 s and
    // 500000000 ns. An interrupted nanosleep leaves the remainder in ts, so the loop sleeps just
    // that.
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
void draw_progress(unsigned long long polled_us, unsigned long long pause_us) {
    const Clock& c = g_clock;
    const double elapsed = static_cast<double>(polled_us) / 1e6;
    const char* phase = pause_us == 20000    ? "quick phase, polls every 20 ms"
                        : pause_us == 100000 ? "slow phase, polls every 100 ms"
                                             : "polling";
    char line[512];
    int n = std::snprintf(
        line, sizeof(line), "\r  waiting for %s: %5.1f s of polling, %s, query %u",
        c.settings.port_path.c_str(), elapsed, phase, interpose::stat_queries().count);
    if (c.settings.time_scale != 1) {
        n += std::snprintf(line + n, sizeof(line) - static_cast<std::size_t>(n), " (time x%g)",
                           c.settings.time_scale);
    }
    // A line wider than the terminal would wrap, and "\r" would then redraw only its tail.
    const int limit = c.columns > 2 ? c.columns - 1 : 1;
    // The carriage return takes a byte but no column, hence limit + 1: at 80 columns, 80 bytes
    // show 79 characters.
    if (n > limit + 1) n = limit + 1;
    write_all(line, static_cast<std::size_t>(n));
}

void erase_progress() {
    write_all("\r\033[K", 4);
}

// Each of the library's pauses: slept for 1/scale of its length, counted in full.
void pause(unsigned) {
    Clock& c = g_clock;
    const unsigned long long us = interpose::sleeps().last_us;
    const unsigned long long polled = interpose::sleeps().total_us;
    if (c.settings.progress) draw_progress(polled - us, us);
    real_sleep(static_cast<unsigned long long>(static_cast<double>(us) / c.settings.time_scale));
    if (c.settings.progress) erase_progress();
    const long long after = c.settings.port_after_us;
    // Tested after the sleep, against the simulated total: with 20 ms pauses and port_after_us
    // 50000, the node is made after the third pause and 60000 is recorded. port_made is set before
    // the attempt, so a failure is kept in port_error and not retried.
    if (!c.port_made && after > 0 && polled >= static_cast<unsigned long long>(after)) {
        c.port_made = true;
        c.stats.appeared_at_us = static_cast<long long>(polled);
        c.stats.port_error = make_port_node(c.settings.port_path);
    }
}

}  // namespace

std::string make_port_node(const std::string& path) {
    // Without O_EXCL or O_TRUNC, a file already there counts as success and keeps its content.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    (void)close(fd);
    return "";
}

void start_wait_clock(const WaitSettings& settings) {
    g_clock = Clock{};
    g_clock.settings = settings;
    // Zero means the caller has made the node already; a negative value leaves this false, and the
    // after > 0 test in pause then keeps the node from being made.
    g_clock.port_made = settings.port_after_us == 0;
    if (settings.progress) {
        winsize ws{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
            g_clock.columns = ws.ws_col;
    }
    interpose::reset_wait_clock();
    interpose::watch_stat(settings.port_path);
    interpose::on_sleep(pause);
    g_clock.started = std::chrono::steady_clock::now();
}

WaitStats stop_wait_clock() {
    WaitStats& s = g_clock.stats;
    s.real_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_clock.started).count();
    // The counters have to be read before the reset below.
    s.sleeps = interpose::sleeps().calls;
    s.simulated_us = interpose::sleeps().total_us;
    s.port_queries = interpose::stat_queries().count;
    s.found_at_query = interpose::stat_queries().found_at;
    interpose::reset_wait_clock();
    return s;
}

}  // namespace sim
