// The library's log as logcat shows it, both ways: the simulator stamps and keeps each message
// the library logs and writes it in one of logcat's -v formats, and a capture from a phone (or
// from the simulator) is read back into the same records (capture.h), so one reading of the
// library's log (story.h) serves a simulated boot and `explain` alike.
#pragma once

#include <cstdio>
#include <vector>

#include "cli/options.h"
#include "read/log_record.h"

namespace sim {

// From here on every message the library logs through the host liblog is stamped with the time
// (of the library's clock, or the wall's), its writer's pid and tid, kept, and written as it
// comes to out (when not null) in logcat's format.
void start_log(LogFormat format, LogClock clock, std::FILE* out);

// Every message kept since start_log or the last clear_log.
const std::vector<LogRecord>& kept_log();
void clear_log();

}  // namespace sim
