/*
 * Stands between the library's pauses and real time, so that a long port wait can be played
 * quickly yet counted in full. start_wait_clock resets the shared g_clock and hooks one_pause into
 * the interposed sleep; each pause then sleeps its scaled length, moves the library's clock ahead
 * and makes the port node when its moment comes. stop_wait_clock gathers the counters into
 * WaitStats. There is one global state without a lock, so waits must run one after another, each
 * start paired with a stop.
 */
#include "run/clock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/text.h"
#include "wait_clock.h"

namespace sim {
namespace {

struct Clock {
    WaitSettings settings;
    WaitStats stats;
    // Also true when the caller made the node before the start, so that one_pause does not make it
    // again.
    bool port_made = false;
    std::chrono::steady_clock::time_point started;
    int columns = 80;
    long long offset_us = 0;  // the library's clock ahead of the wall's
};

// Global because the sleep hook receives nothing but an unsigned, with no room for a context
// pointer.
Clock g_clock;

void real_sleep(unsigned long long us) {
    // Split into seconds and nanoseconds: 1500000 us gives 1 s and 500000 * 1000 = 500000000 ns.
    // When a signal interrupts it, nanosleep writes the rest back into ts, so the loop sleeps only
    // what is left.
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Continues after short writes and interruptions, but gives up silently on other errors: a lost
// progress line must not disturb the boot.
void write_all(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The line that fits the terminal, from the fullest down to the shortest.
std::string progress_line(unsigned long long polled_us, unsigned long long pause_us) {
    const Clock& c = g_clock;
    const unsigned query = interpose::stat_queries().count;
    // Held at zero, so that polling past kWaitUs does not show a negative time.
    const long long left_us = std::max(0LL, kWaitUs - static_cast<long long>(polled_us));
    char left[32];
    std::snprintf(left, sizeof(left), "%.1f s", static_cast<double>(left_us) / 1e6);
    const std::string count = std::to_string(query) + "/" + std::to_string(kWaitQueries);
    const std::string scale =
        c.settings.time_scale == 1 ? "" : ", time x" + number_text(c.settings.time_scale);
    const char* phase = static_cast<long long>(pause_us) == kQuickPauseUs  ? "quick"
                        : static_cast<long long>(pause_us) == kSlowPauseUs ? "slow"
                                                                           : "polling";
    const std::string every = number_text(static_cast<double>(pause_us) / 1000) + " ms";
    const std::string lines[] = {
        "  waiting for " + c.settings.port_path + ": query " + count + ", " + phase +
            " phase (every " + every + "), " + left + " of the library's wait left" + scale,
        "  " + c.settings.port_path + ": query " + count + ", " + phase + " phase, " + left +
            " left" + scale,
        "  query " + count + ", " + phase + ", " + left + " left",
        "  " + count + " " + left,
    };
    // A line as wide as the terminal would wrap, and "\r" would then redraw only its tail.
    const std::size_t width = c.columns > 1 ? static_cast<std::size_t>(c.columns - 1) : 1;
    for (const std::string& line : lines) {
        if (line.size() <= width) return line;
    }
    // Even the shortest line was too wide, so it is cut: a terminal of 6 columns gets its first 5
    // characters.
    return lines[std::size(lines) - 1].substr(0, width);
}

// Drawn before each pause and erased after it, so that the library's own log lines, which may
// go to the same terminal between pauses, never land on the progress line.
void draw_progress(unsigned long long polled_us, unsigned long long pause_us) {
    const std::string line = "\r" + progress_line(polled_us, pause_us);
    write_all(line.data(), line.size());
}

void erase_progress() {
    write_all("\r\033[K", 4);
}

// Each of the library's pauses: slept for 1/scale of its length and counted in full, on the
// library's clock too.
void one_pause(unsigned) {
    // The interposer's total already includes the pause being served, hence polled - us for the
    // time before it.
    Clock& c = g_clock;
    const unsigned long long us = interpose::sleeps().last_us;
    const unsigned long long polled = interpose::sleeps().total_us;
    if (c.settings.progress) draw_progress(polled - us, us);
    const auto before = std::chrono::steady_clock::now();
    real_sleep(static_cast<unsigned long long>(static_cast<double>(us) / c.settings.time_scale));
    const auto slept = std::chrono::steady_clock::now() - before;
    // The real sleep is measured, not assumed: a 100000 us pause at scale 10 that really took
    // 10200 us moves the offset by 89800, so oversleeping does not add up as drift.
    c.offset_us += static_cast<long long>(us) -
                   std::chrono::duration_cast<std::chrono::microseconds>(slept).count();
    if (c.settings.progress) erase_progress();
    const long long after = c.settings.port_after_us;
    // Checked after the pause, so the node appears at the end of the first pause that reaches the
    // moment: with 120000 us chosen and pauses of 50000, at 150000. The flag is set before the
    // attempt, so a failure is recorded once and not retried.
    if (!c.port_made && after > 0 && polled >= static_cast<unsigned long long>(after)) {
        c.port_made = true;
        c.stats.appeared_at_us = static_cast<long long>(polled);
        c.stats.port_error = make_port_node(c.settings.port_path);
    }
}

}  // namespace

// Keeps its value after stop_wait_clock and returns to 0 only at the next start.
long long library_clock_offset_us() {
    return g_clock.offset_us;
}

std::string make_port_node(const std::string& path) {
    // Without O_EXCL or O_TRUNC, a node that already exists counts as success and keeps its
    // content.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    (void)close(fd);
    return "";
}

void start_wait_clock(const WaitSettings& settings) {
    g_clock = Clock{};
    g_clock.settings = settings;
    // A negative moment leaves this false; the after > 0 test in one_pause is what keeps the node
    // from ever being made.
    g_clock.port_made = settings.port_after_us == 0;
    if (settings.progress) {
        winsize ws{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
            g_clock.columns = ws.ws_col;
    }
    interpose::reset_wait_clock();
    interpose::watch_stat(settings.port_path);
    interpose::on_sleep(one_pause);
    g_clock.started = std::chrono::steady_clock::now();
}

// The interposer's counters must be copied before its reset. The port error and the moment of
// appearance were already filled in by one_pause, and real_seconds spans the whole call, not just
// its pauses.
WaitStats stop_wait_clock() {
    WaitStats& s = g_clock.stats;
    s.time_scale = g_clock.settings.time_scale;
    s.real_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_clock.started).count();
    s.sleeps = interpose::sleeps().calls;
    s.simulated_us = interpose::sleeps().total_us;
    s.port_queries = interpose::stat_queries().count;
    s.found_at_query = interpose::stat_queries().found_at;
    interpose::reset_wait_clock();
    return s;
}

}  // namespace sim
