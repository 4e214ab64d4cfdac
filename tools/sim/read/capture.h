// A capture of the phone's log, read once from start to end whatever its size: `adb logcat` in
// any of its -v formats, a file, a pipe, a dumpstate bugreport (.txt, or the .zip that
// `adb bugreport` writes). Only the library's lines are kept, and of them only what the boots
// still open need; each boot is handed on once its story is whole.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "read/log_record.h"
#include "read/story.h"

namespace sim {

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

inline constexpr char kCaptureTag[] = "libquarnel";
// Of each list of one boot's story (errors, archives tried, image-map misses, fuse updates),
// the entries kept; and of a message, the bytes (liblog's own limit).
inline constexpr std::size_t kCaptureListed = 8;
inline constexpr std::size_t kCaptureKeptText = 4096;

// A boot the capture shows, handed on once it is over: another began in the same process,
// its section of a bugreport ended, or the capture did.
struct CapturedBoot {
    std::size_t number = 0;  // in the order the boots began, from 1
    int pid = 0;
    bool pid_known = true;
    long long first_line = 0;
    long long last_line = 0;
    std::string when;   // its first line's time, "" when the capture has none
    bool timed = true;  // every line of it carried a time
    FsgStory fsg;
    TransferStory transfer;
    CallTimes times;                   // of the lines that bound each phase
    std::optional<long long> port_ms;  // from "Testing if file(port)" to its answer
    bool cut_by_next = false;          // the same process began another boot first
    // What the capture's clock or size leaves untold: an ambiguous or backward time, lines
    // past the first few of a kind.
    std::vector<std::string> notes;
};

// A property of a bugreport's SYSTEM PROPERTIES section ("[key]: [value]").
struct CapturedProperty {
    std::string key;
    std::string value;
    long long line = 0;
    std::string origin;  // "bugreport.txt:812", "bugreport.zip: bugreport-....txt:812"
};

struct CaptureTotals {
    long long lines = 0;
    long long foreign = 0;  // lines of other tags or programs
    std::size_t boots = 0;
    // A bugreport: the entry of the zip read ("" for a text), its log sections, and the
    // library's keys of its SYSTEM PROPERTIES.
    bool bugreport = false;
    std::string entry;
    std::vector<std::string> log_sections;  // "SYSTEM LOG (lines 12-3400)"
    bool has_properties = false;
    std::vector<CapturedProperty> properties;
    // Lines that name the library but read as no layout explain knows, and of the first few
    // hundred lines, how many were in each layout (why a capture shows no boot).
    long long unread = 0;
    std::string first_unread;
    long long first_unread_line = 0;
    std::size_t sampled = 0;
    std::size_t sampled_as[8] = {};  // by LogcatFormat
    long long raw_like = 0;          // lines that are the library's messages bare (-v raw)
};

// The library's result when the boot's lines say how it ended: 0, 1 or 2.
std::optional<int> call_result(const TransferStory& t);

// Reads capture ("-": standard input; name: as messages show it) and calls on_boot for each
// boot as it ends, then returns the counts. Throws DeviceError when the capture cannot be read:
// a directory, binary data, a damaged zip, a zip that inflates past its bounds.
CaptureTotals read_capture(const std::string& capture, const std::string& name,
                           const std::function<void(CapturedBoot&&)>& on_boot);

// The SYSTEM PROPERTIES of a bugreport, .txt or .zip, every key; nullopt when path is no
// bugreport. Throws DeviceError as read_capture does.
std::optional<std::vector<CapturedProperty>> bugreport_properties(const std::string& path,
                                                                  const std::string& name);

// "logcat -v threadtime", "-v long", ...: the base layout's name.
const char* logcat_format_name(LogcatFormat format);

}  // namespace sim
