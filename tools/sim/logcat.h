// The library's log as logcat shows it, both ways: the simulator stamps and keeps each message
// the library logs and writes it in one of logcat's -v formats, and a capture from a phone (or
// from the simulator) is read back into the same records (capture.h), so one reading of the
// library's log (story.h) serves a simulated boot and `explain` alike.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace sim {

// logcat's letter of each priority, by its android_LogPriority value (VERBOSE 2 to FATAL 7).
inline constexpr std::string_view kPriorityLetters = "??VDIWEFS";

struct LogRecord {
    long long time_us = 0;  // since the Unix epoch, on the log's clock
    int pid = 0;
    int tid = 0;
    int priority = 0;
    std::string tag;
    std::string text;
};

// From here on every message the library logs through the host liblog is stamped with the time
// (of the library's clock, or the wall's), its writer's pid and tid, kept, and written as it
// comes to out (when not null) in logcat's format.
void start_log(LogFormat format, LogClock clock, std::FILE* out);

// Every message kept since start_log or the last clear_log.
const std::vector<LogRecord>& kept_log();
void clear_log();

// "threadtime", "brief", "time".
const char* log_format_name(LogFormat format);

}  // namespace sim
