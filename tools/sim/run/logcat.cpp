// The host liblog hands each message to the sink here, in the process that logged it (the
// library's forked child too), so the lines come out live and in order with the rest of the
// story. Captures are read back (capture.cpp) with the same letters, fields and time format.
#include "run/logcat.h"

#include <android/log.h>
#include <quarnel_host.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "run/clock.h"

namespace sim {
namespace {

constexpr std::string_view kLetters = kPriorityLetters;
static_assert(kLetters[ANDROID_LOG_VERBOSE] == 'V' && kLetters[ANDROID_LOG_FATAL] == 'F' &&
              kLetters.size() == ANDROID_LOG_SILENT + 1);

struct Log {
    LogFormat format = LogFormat::kThreadtime;
    LogClock clock = LogClock::kLibrary;
    std::FILE* out = nullptr;
    std::vector<LogRecord> records;
};

Log g_log;

char priority_letter(int priority) {
    return priority >= 0 && priority < static_cast<int>(kLetters.size()) ? kLetters[priority] : '?';
}

// The prefix of each line, as logcat's -v formats write it.
std::string prefix(const LogRecord& r, LogFormat format) {
    const std::string when = logcat_time(r.time_us);
    const char letter = priority_letter(r.priority);
    char text[160];
    switch (format) {
        case LogFormat::kBrief:
            std::snprintf(text, sizeof(text), "%c/%-8s(%5d): ", letter, r.tag.c_str(), r.pid);
            break;
        case LogFormat::kTime:
            std::snprintf(text, sizeof(text), "%s %c/%-8s(%5d): ", when.c_str(), letter,
                          r.tag.c_str(), r.pid);
            break;
        case LogFormat::kThreadtime:
            std::snprintf(text, sizeof(text), "%s %5d %5d %c %-8s: ", when.c_str(), r.pid, r.tid,
                          letter, r.tag.c_str());
            break;
    }
    return text;
}

// One line per text line, as logcat shows a message with embedded newlines; a trailing
// newline of the format makes no empty line.
void write_lines(const LogRecord& r) {
    const std::string head = prefix(r, g_log.format);
    std::string lines;
    std::size_t start = 0;
    do {
        const std::size_t end = std::min(r.text.find('\n', start), r.text.size());
        // The message names what the device's files and properties hold: escaped.
        lines += head + escaped(std::string_view(r.text).substr(start, end - start)) + "\n";
        start = end + 1;
    } while (start < r.text.size());
    std::fputs(lines.c_str(), g_log.out);
}

void keep(void*, int priority, const char* tag, const char* text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    LogRecord r;
    r.time_us = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    if (g_log.clock == LogClock::kLibrary) r.time_us += library_clock_offset_us();
    r.pid = static_cast<int>(getpid());
    r.tid = static_cast<int>(syscall(SYS_gettid));
    r.priority = priority;
    r.tag = tag;
    r.text = text;
    if (g_log.out != nullptr) write_lines(r);
    g_log.records.push_back(std::move(r));
}

}  // namespace

void start_log(LogFormat format, LogClock clock, std::FILE* out) {
    g_log = Log{format, clock, out, {}};
    quarnel_log_set_sink(keep, nullptr);
}

const std::vector<LogRecord>& kept_log() {
    return g_log.records;
}

void clear_log() {
    g_log.records.clear();
    quarnel_log_clear();  // the stand-in's own copies
}

}  // namespace sim
