// Lines of a logcat capture read back into the records the host liblog keeps, so one reading
// of the library's log (story.h) serves a simulated boot and a phone's capture alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "story.h"

namespace sim {

struct LogcatLine {
    LogRecord record;
    int pid = 0;
    int tid = 0;
    std::optional<long long> ms;  // since the start of the year; unset for -v brief
    std::string time;             // "12-22 17:30:53.200" as printed, "" for -v brief
};

// One line as `adb logcat` prints it with -v threadtime (the default), -v time or -v brief,
// a "YYYY-" year allowed in front; nullopt for anything else (headers such as "--------- beginning
// of main", other programs' output).
std::optional<LogcatLine> parse_logcat_line(std::string_view line);

}  // namespace sim
