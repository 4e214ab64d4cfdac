// The host liblog hands each message to the sink here, in the process that logged it (the
// library's forked child too), so the lines come out live and in order with the rest of the
// story. Captures are read back with the same letters, fields and time format.
#include "logcat.h"

#include <android/log.h>
#include <quarnel_host.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "boot.h"
#include "text.h"

namespace sim {
namespace {

// logcat's letter of each priority, by its android_LogPriority value.
constexpr std::string_view kLetters = "??VDIWEFS";
// Both directions lean on this pairing: priority_letter indexes the table by priority, and
// Cursor::priority takes the position of a letter as its priority. A shifted or missing letter
// would break the two alike, so the build stops instead.
static_assert(kLetters[ANDROID_LOG_VERBOSE] == 'V' && kLetters[ANDROID_LOG_FATAL] == 'F' &&
              kLetters.size() == ANDROID_LOG_SILENT + 1);

// What start_log sets and keep reads for each message. A null out means messages are kept but not
// written.
struct Log {
    LogFormat format = LogFormat::kThreadtime;
    LogClock clock = LogClock::kLibrary;
    std::FILE* out = nullptr;
    std::vector<LogRecord> records;
};

// An ordinary global, so after a fork the child appends to its own copy and the parent's records
// do not grow with it.
Log g_log;

// The range is checked before the table is indexed; a priority outside it gets '?', as 0 and 1 do.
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
            // Tag and pid are padded to line up: priority 5, tag "abc" and pid 42 give "W/abc
            // (   42): ". The readers below strip that padding again.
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
    // The body runs before the test, so an empty message still gets its one line. "a\nb\n" gives
    // two: after "b" start is 4, the size of the text, and the loop ends.
    do {
        const std::size_t end = std::min(r.text.find('\n', start), r.text.size());
        lines += head + r.text.substr(start, end - start) + "\n";
        start = end + 1;
    } while (start < r.text.size());
    std::fputs(lines.c_str(), g_log.out);
}

// The sink itself. It copies tag and text into the record, so neither may be null, and neither
// needs to outlive the call.
void keep(void*, int priority, const char* tag, const char* text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    LogRecord r;
    // Widened before the multiplication; 5 s and 1234567 ns become 5001234 us.
    r.time_us = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    if (g_log.clock == LogClock::kLibrary) r.time_us += library_clock_offset_us();
    r.pid = static_cast<int>(getpid());
    r.tid = static_cast<int>(syscall(SYS_gettid));
    r.priority = priority;
    r.tag = tag;
    r.text = text;
    // Must come before the push_back, which moves the record's strings away.
    if (g_log.out != nullptr) write_lines(r);
    g_log.records.push_back(std::move(r));
}

// A reading position over text it does not own, which must outlive it. A step that fails returns
// false, and number may by then have passed blanks, so callers that try another form go back with
// pos and seek.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Takes exactly n digits or does not move. On failure value may already hold the digits read
    // so far, so it counts only when the result is true.
    bool digits(std::size_t n, int& value) {
        if (pos_ + n > text_.size()) return false;
        value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        pos_ += n;
        return true;
    }
    // A run of digits after optional blanks.
    bool number(int& value) {
        blanks();
        std::size_t n = 0;
        while (pos_ + n < text_.size() && text_[pos_ + n] >= '0' && text_[pos_ + n] <= '9') ++n;
        // Nine digits at most keep the value within a 32-bit int; a longer run is refused whole
        // rather than cut.
        return n > 0 && n <= 9 && digits(n, value);
    }
    bool literal(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    void blanks() {
        while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    }
    bool priority(int& value) {
        if (pos_ >= text_.size()) return false;
        // Starting at VERBOSE passes over the two '?' places, and the test below refuses 'S', so
        // just V to F are read: 'W' gives 5.
        const std::size_t at = kLetters.find(text_[pos_], ANDROID_LOG_VERBOSE);
        if (at == std::string_view::npos || at > ANDROID_LOG_FATAL) return false;
        value = static_cast<int>(at);
        ++pos_;
        return true;
    }
    std::string_view rest() const { return text_.substr(pos_); }
    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// "[YYYY-]MM-DD HH:MM:SS.mmm" in local time, as logcat_time writes it; without a year, this
// year's.
bool timestamp(Cursor& c, long long& time_us) {
    tm when{};
    int milli = 0;
    const std::size_t start = c.pos();
    if (c.digits(4, when.tm_year) && c.literal('-')) {
        when.tm_year -= 1900;
    } else {
        // Four digits may have been consumed before the '-' was missed, and tm_year overwritten,
        // so both the position and the year are set anew.
        c.seek(start);
        const time_t now = time(nullptr);
        tm today{};
        localtime_r(&now, &today);
        when.tm_year = today.tm_year;
    }
    if (!(c.digits(2, when.tm_mon) && c.literal('-') && c.digits(2, when.tm_mday) &&
          c.literal(' ') && c.digits(2, when.tm_hour) && c.literal(':') &&
          c.digits(2, when.tm_min) && c.literal(':') && c.digits(2, when.tm_sec) &&
          c.literal('.') && c.digits(3, milli))) {
        return false;
    }
    when.tm_mon -= 1;
    // Leaves it to mktime to work out whether daylight saving applied on that date; a fixed 0
    // would put summer times off by the shift.
    when.tm_isdst = -1;
    time_us = static_cast<long long>(mktime(&when)) * 1000000 + milli * 1000LL;
    return true;
}

std::string_view without_trailing_blanks(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// "P/TAG(  PID): text" of -v brief and -v time.
bool brief(Cursor& c, LogRecord& r) {
    if (!(c.priority(r.priority) && c.literal('/'))) return false;
    const std::string_view rest = c.rest();
    const std::size_t open = rest.find('(');
    // With no '(' open is npos, and a search from there finds nothing, so one test below covers
    // both.
    const std::size_t close = rest.find("): ", open);
    if (open == std::string_view::npos || close == std::string_view::npos) return false;
    // For "abc     (   42): hi" open is 8 and close 14, so this cursor sees "   42" and number
    // skips the padding.
    Cursor pid(rest.substr(open + 1, close - open - 1));
    if (!pid.number(r.pid)) return false;
    r.tag = std::string(without_trailing_blanks(rest.substr(0, open)));
    r.text = std::string(rest.substr(close + 3));
    // These formats carry no thread id, so the pid stands in for it.
    r.tid = r.pid;
    return true;
}

// "  PID   TID P TAG     : text" of -v threadtime, after the time.
bool threadtime(Cursor& c, LogRecord& r) {
    if (!(c.number(r.pid) && c.number(r.tid) && c.literal(' ') && c.priority(r.priority) &&
          c.literal(' '))) {
        return false;
    }
    const std::string_view rest = c.rest();
    // The first ": " ends the tag, so the message itself may hold more of them.
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) return false;
    r.tag = std::string(without_trailing_blanks(rest.substr(0, colon)));
    r.text = std::string(rest.substr(colon + 2));
    return true;
}

}  // namespace

const char* log_format_name(LogFormat format) {
    switch (format) {
        case LogFormat::kBrief: return "brief";
        case LogFormat::kTime: return "time";
        // Leaves the switch for the return below, which also answers for a value outside the
        // enumerators.
        case LogFormat::kThreadtime: break;
    }
    return "threadtime";
}

std::string logcat_time(long long time_us) {
    const time_t seconds = static_cast<time_t>(time_us / 1000000);
    tm local{};
    localtime_r(&seconds, &local);
    char when[32];
    // Microseconds are cut, not rounded: 1234567 us ends in ".234". A time read back by timestamp
    // is therefore exact only to the millisecond.
    std::snprintf(when, sizeof(when), "%02d-%02d %02d:%02d:%02d.%03d", local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(time_us % 1000000 / 1000));
    return when;
}

void start_log(LogFormat format, LogClock clock, std::FILE* out) {
    // Replaces the whole state, dropping records kept earlier, and does so before the sink is set
    // so that the first message already meets the new settings.
    g_log = Log{format, clock, out, {}};
    quarnel_log_set_sink(keep, nullptr);
}

// The live vector, not a snapshot: the next message or clear_log changes it. run_sku copies it for
// that reason before the next row clears it.
const std::vector<LogRecord>& kept_log() {
    return g_log.records;
}

void clear_log() {
    g_log.records.clear();
    quarnel_log_clear();  // the stand-in's own copies
}

std::optional<LogcatLine> parse_logcat_line(std::string_view line) {
    // Captures saved with CRLF line ends would otherwise carry the '\r' into the text.
    if (ends_with(line, "\r")) line.remove_suffix(1);
    LogcatLine l;
    Cursor c(line);
    if (timestamp(c, l.record.time_us)) {
        l.timed = true;
        c.blanks();
        const std::size_t after_time = c.pos();
        if (threadtime(c, l.record)) return l;
        // threadtime may have read a pid before failing, so brief starts over from just after the
        // time. It sets each field threadtime could have filled.
        c.seek(after_time);
        if (brief(c, l.record)) return l;
        return std::nullopt;
    }
    // The failed timestamp may have moved the cursor; a line without a time is read as brief from
    // its start.
    c.seek(0);
    l.record.time_us = 0;
    if (brief(c, l.record)) return l;
    return std::nullopt;
}

}  // namespace sim
