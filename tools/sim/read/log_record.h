// One message of the library's log, as logcat shows it: the simulator keeps each one the
// library logs (logcat.h), and a capture from a phone is read back into the same records
// (capture.h).
#pragma once

#include <string>
#include <string_view>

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

}  // namespace sim
