// One line of `adb logcat` in any of its -v formats, read into the record the library logged:
// its time, process, priority, tag and text. A capture's lines are read in order by one parser,
// which keeps what spans lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "read/log_record.h"

namespace sim {

inline constexpr char kCaptureTag[] = "libquarnel";
// Of a message, the bytes kept (liblog's own limit).
inline constexpr std::size_t kCaptureKeptText = 4096;

// How a line's time is written: -v epoch and -v monotonic print seconds, the others the
// phone's local wall clock.
enum class TimeKind { kNone, kWall, kEpoch, kMonotonic };

struct LogcatLine {
    LogRecord record;  // time_us: since the Unix epoch, or since the phone started (kMonotonic)
    TimeKind time = TimeKind::kNone;
    // A local time without a zone that the clock showed twice (the hour it went back): the
    // other reading. record.time_us is the first.
    std::optional<long long> other_time_us;
    bool pid_known = true;   // -v tag prints none
    std::string shown_time;  // "12-22 17:30:52.100", as the story's headings show a time
};

// Logcat's line layouts, each with the -v modifiers uid, year, zone, usec, nsec, epoch,
// monotonic, printable and color.
enum class LogcatFormat { kNone, kThreadtime, kTime, kBrief, kTag, kProcess, kLong, kThread };

// Reads lines in any layout, keeping what spans lines: -v long's header for the message lines
// under it, the year of a capture that prints none (it moves on at New Year), and the local
// clock's offset, asked of the C library once a minute of the capture, not once a line.
class LogcatParser {
  public:
    // now: the time that places a capture without a year, which cannot come from the future.
    explicit LogcatParser(long long now_s);

    enum class LineKind {
        kForeign,  // another tag's or program's, or no log line at all
        kUnread,   // names the library but reads as no layout of logcat's
        kFrame,    // the library's, without a message: -v long's header and the blank after
        kMessage,  // the library's message, in out
    };
    // What line is; -v long's message lines count as their header's. Lines that cannot be
    // the library's are told apart without being parsed.
    LineKind library_line(std::string_view line, LogcatLine& out);

    // The layout of any line (kNone for what logcat does not print), filling out.
    LogcatFormat parse(std::string_view line, LogcatLine& out);
    // The same without the time converted (out.record.time_us left 0): what a line is.
    LogcatFormat layout(std::string_view line, LogcatLine& out);

    // A new section of a bugreport: -v long's header and the year start again.
    void restart();

    struct Wall {
        int year = -1;  // -1: the capture prints none
        int month = 0, day = 0, hour = 0, minute = 0, second = 0;
        long long micro = 0;
        std::optional<int> zone_minutes;  // -v zone: east of UTC
    };

  private:
    void convert(LogcatLine& out);
    bool timestamp(std::string_view text, std::size_t& pos, LogcatLine& out);
    long long wall_time(const Wall& w, std::optional<long long>& other);
    int year_of(int month, int day);

    long long now_s_;
    bool long_open_ = false;  // in the message lines of a -v long entry
    bool long_ours_ = false;
    LogcatLine long_header_;
    std::optional<long long> last_day_;  // of the last line without a year
    int last_month_ = 0, last_month_day_ = 0;
    int year_ = 0;
    // Minutes converted, and their offsets from UTC (two in the hour the clock went back).
    struct Minute {
        bool known = false;
        long long utc = 0;
        long long offset_s = 0;
        std::optional<long long> other_offset_s;
    };
    static constexpr std::size_t kMinutes = 256;
    std::vector<Minute> minutes_ = std::vector<Minute>(kMinutes);
    Wall wall_;  // of the line parsed last, converted once it is known to be the library's
};

// "logcat -v threadtime", "-v long", ...: the base layout's name.
const char* logcat_format_name(LogcatFormat format);

}  // namespace sim
