#include "read/capture.h"

#include <catalogue.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/errors.h"
#include "base/line_reader.h"
#include "base/suggest.h"
#include "base/text.h"
#include "read/log_lines.h"

namespace sim {
namespace {

// clang-format off
// What one capture may cost, whatever it holds.
constexpr std::size_t kOpenBoots      = 256;         // boots followed at once; the least
                                                     // recently logging one ends first
constexpr std::size_t kListed         = kCaptureListed;
constexpr std::size_t kKeptText       = kCaptureKeptText;
constexpr std::size_t kSample         = 200;         // lines whose layout is counted
constexpr std::size_t kMaxProperties  = 65536;       // keys of a bugreport's properties
constexpr std::size_t kMaxDirectory   = 16u << 20;   // a zip's central directory
constexpr std::size_t kMaxMainEntry   = 4096;        // main_entry.txt
constexpr unsigned long long kMaxRatio  = 200;       // inflated to compressed, for entries
constexpr unsigned long long kRatioFrom = 16u << 20; // past 16 MiB (text deflates to 1/10)
// clang-format on

constexpr std::string_view kLetters = kPriorityLetters;
constexpr int kVerbose = 2, kFatal = 7;

class Cursor {
  public:
    Cursor(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}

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
    // A run of up to max digits, its length in n.
    bool run(long long& value, std::size_t& n, std::size_t max = 18) {
        n = 0;
        value = 0;
        while (pos_ + n < text_.size() && text_[pos_ + n] >= '0' && text_[pos_ + n] <= '9') {
            if (n == max) return false;
            value = value * 10 + (text_[pos_ + n] - '0');
            ++n;
        }
        pos_ += n;
        return n > 0;
    }
    // A run of digits after optional blanks.
    bool number(int& value) {
        blanks();
        long long v = 0;
        std::size_t n = 0;
        if (!run(v, n, 9)) return false;
        value = static_cast<int>(v);
        return true;
    }
    bool literal(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    void blanks() {
        while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    }
    // A word up to the next blank.
    std::string_view word() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ' ') ++pos_;
        return text_.substr(start, pos_ - start);
    }
    bool priority(int& value) {
        if (pos_ >= text_.size()) return false;
        const std::size_t at = kLetters.find(text_[pos_], kVerbose);
        if (at == std::string_view::npos || static_cast<int>(at) > kFatal) return false;
        value = static_cast<int>(at);
        ++pos_;
        return true;
    }
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    std::string_view rest() const { return text_.substr(pos_); }
    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// A fraction of a second written in digits digits (3, 6 or 9), in microseconds.
long long micros_of(long long fraction, std::size_t digits) {
    for (std::size_t i = digits; i < 6; ++i) fraction *= 10;
    for (std::size_t i = 6; i < digits; ++i) fraction /= 10;
    return fraction;
}

// -v epoch ("%19lld" seconds) and -v monotonic (seconds since the phone started), into out;
// out is left as it was when c is at neither.
bool seconds_time(Cursor& c, LogcatLine& out) {
    c.blanks();
    const std::size_t digits_at = c.pos();
    long long whole = 0, fraction = 0;
    std::size_t n = 0, f = 0;
    if (!(c.run(whole, n, 12) && c.literal('.') && c.run(fraction, f, 9) &&
          (f == 3 || f == 6 || f == 9) && c.peek() == ' ')) {
        return false;
    }
    fraction = micros_of(fraction, f);
    out.record.time_us = whole * 1000000 + fraction;
    if (n >= 9 || digits_at >= 10) {
        out.time = TimeKind::kEpoch;
        out.shown_time = logcat_time(out.record.time_us);
    } else {
        out.time = TimeKind::kMonotonic;
        char shown[96];
        std::snprintf(shown, sizeof(shown), "%lld.%03lld s after the phone started", whole,
                      fraction / 1000);
        out.shown_time = shown;
    }
    return true;
}

// "[YYYY-]MM-DD HH:MM:SS.mmm[uuu[nnn]]", the phone's local time, into w.
bool local_time(Cursor& c, LogcatParser::Wall& w) {
    const std::size_t start = c.pos();
    if (c.digits(4, w.year) && c.literal('-')) {
        const std::size_t at = c.pos();
        int probe = 0;
        if (!(c.digits(2, probe) && c.literal('-'))) return false;
        c.seek(at);
    } else {
        w.year = -1;
        c.seek(start);
    }
    long long fraction = 0;
    std::size_t f = 0;
    if (!(c.digits(2, w.month) && c.literal('-') && c.digits(2, w.day) && c.literal(' ') &&
          c.digits(2, w.hour) && c.literal(':') && c.digits(2, w.minute) && c.literal(':') &&
          c.digits(2, w.second) && c.literal('.') && c.run(fraction, f, 9) &&
          (f == 3 || f == 6 || f == 9))) {
        return false;
    }
    if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > 31 || w.hour > 23 || w.minute > 59 ||
        w.second > 60) {
        return false;
    }
    w.micro = micros_of(fraction, f);
    return true;
}

// -v zone's " +ZZZZ" after the wall time, into w; c stays where it was without one.
void read_zone(Cursor& c, LogcatParser::Wall& w) {
    const std::size_t before_zone = c.pos();
    int zone = 0;
    const char sign = c.literal(' ') ? c.peek() : '\0';
    if ((sign == '+' || sign == '-') && c.literal(sign) && c.digits(4, zone) &&
        (c.peek() == ' ' || c.peek() == '\0')) {
        const int minutes = zone / 100 * 60 + zone % 100;
        w.zone_minutes = sign == '-' ? -minutes : minutes;
    } else {
        c.seek(before_zone);
    }
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long days_from_civil(long long y, int m, int d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

bool is_number(std::string_view s) {
    return !s.empty() && s.size() <= 9 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int to_int(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// "[uid:]pid" of -v brief, time and process; a uid is a number or a name (radio, u0_a123).
bool uid_pid(std::string_view inside, int& pid) {
    const std::size_t colon = inside.find(':');
    std::string_view p = inside;
    if (colon != std::string_view::npos) {
        if (trimmed(inside.substr(0, colon)).empty()) return false;
        p = inside.substr(colon + 1);
    }
    p = trimmed(p);
    if (!is_number(p)) return false;
    pid = to_int(p);
    return true;
}

// "P/TAG(  [UID:]PID): text" of -v brief and -v time.
bool brief(Cursor& c, LogRecord& r) {
    if (!(c.priority(r.priority) && c.literal('/'))) return false;
    const std::string_view rest = c.rest();
    const std::size_t open = rest.find('(');
    if (open == std::string_view::npos) return false;
    const std::size_t close = rest.find("): ", open);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = rest.substr(0, open);
    if (tag.find(": ") != std::string_view::npos) return false;
    if (!uid_pid(rest.substr(open + 1, close - open - 1), r.pid)) return false;
    r.tag = std::string(trimmed(tag));
    r.text = std::string(rest.substr(close + 3));
    r.tid = r.pid;
    return true;
}

// "P/TAG: text" of -v tag: no pid.
bool tag_only(Cursor& c, LogRecord& r) {
    if (!(c.priority(r.priority) && c.literal('/'))) return false;
    const std::string_view rest = c.rest();
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos || trimmed(rest.substr(0, colon)).empty()) return false;
    r.tag = std::string(trimmed(rest.substr(0, colon)));
    r.text = std::string(rest.substr(colon + 2));
    return true;
}

// "P( [UID:]PID) text  (TAG)" of -v process; "P( [UID:]PID:  TID) text" of -v thread, which
// names no tag.
LogcatFormat process(Cursor& c, LogRecord& r) {
    if (!(c.priority(r.priority) && c.literal('('))) return LogcatFormat::kNone;
    const std::string_view rest = c.rest();
    const std::size_t close = rest.find(") ");
    if (close == std::string_view::npos) return LogcatFormat::kNone;
    const std::string_view inside = rest.substr(0, close);
    const std::string_view after = rest.substr(close + 2);
    const std::size_t tag_at = after.rfind("  (");
    const std::size_t colons =
        static_cast<std::size_t>(std::count(inside.begin(), inside.end(), ':'));
    if (tag_at != std::string_view::npos && !after.empty() && after.back() == ')' && colons <= 1 &&
        uid_pid(inside, r.pid)) {
        r.tid = r.pid;
        r.text = std::string(after.substr(0, tag_at));
        r.tag = std::string(trimmed(after.substr(tag_at + 3, after.size() - tag_at - 4)));
        return LogcatFormat::kProcess;
    }
    if (colons >= 1 && colons <= 2) {
        const std::string_view tid = trimmed(inside.substr(inside.rfind(':') + 1));
        if (is_number(tid)) return LogcatFormat::kThread;
    }
    return LogcatFormat::kNone;
}

// "[UID] PID TID P TAG: text" of -v threadtime, after the time.
bool threadtime(Cursor& c, LogRecord& r) {
    std::string_view words[3];
    std::size_t n = 0;
    for (;;) {
        c.blanks();
        const std::size_t at = c.pos();
        int priority = 0;
        if (n >= 2 && c.priority(priority) && c.peek() == ' ') {
            r.priority = priority;
            c.literal(' ');
            break;
        }
        c.seek(at);
        if (n == 3) return false;
        words[n] = c.word();
        if (words[n].empty()) return false;
        ++n;
    }
    // Three words: a uid (-v uid) before the pid, never taken for it.
    const std::string_view pid = words[n - 2], tid = words[n - 1];
    if (!is_number(pid) || !is_number(tid)) return false;
    r.pid = to_int(pid);
    r.tid = to_int(tid);
    const std::string_view rest = c.rest();
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) {
        // An empty message: "TAG:" at the end.
        if (rest.empty() || rest.back() != ':') return false;
        r.tag = std::string(trimmed(rest.substr(0, rest.size() - 1)));
        r.text.clear();
        return true;
    }
    r.tag = std::string(trimmed(rest.substr(0, colon)));
    r.text = std::string(rest.substr(colon + 2));
    return true;
}

// "[UID:]PID:TID P/TAG ]" of -v long's header, after the time.
bool long_header(Cursor& c, LogRecord& r) {
    std::string_view rest = c.rest();
    if (rest.empty() || rest.back() != ']') return false;
    rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::size_t space =
        rest.substr(0, slash == std::string_view::npos ? 0 : slash).rfind(' ');
    if (slash == std::string_view::npos || space == std::string_view::npos || slash != space + 2)
        return false;
    Cursor p(rest, space + 1);
    if (!p.priority(r.priority)) return false;
    r.tag = std::string(trimmed(rest.substr(slash + 1)));
    std::string_view ids = rest.substr(0, space);
    const std::size_t last = ids.rfind(':');
    if (last == std::string_view::npos) return false;
    const std::string_view tid = trimmed(ids.substr(last + 1));
    ids = ids.substr(0, last);
    const std::size_t before = ids.rfind(':');
    const std::string_view pid =
        trimmed(before == std::string_view::npos ? ids : ids.substr(before + 1));
    if (before != std::string_view::npos && trimmed(ids.substr(0, before)).empty()) return false;
    if (!is_number(pid) || !is_number(tid)) return false;
    r.pid = to_int(pid);
    r.tid = to_int(tid);
    r.text.clear();
    return true;
}

// Logcat's -v color wraps each line in an SGR escape and a reset.
std::string_view without_color(std::string_view line) {
    if (line.size() >= 3 && line[0] == '\x1B' && line[1] == '[') {
        const std::size_t m = line.find('m');
        if (m != std::string_view::npos && m < 24) line.remove_prefix(m + 1);
    }
    if (ends_with(line, "\x1B[0m")) line.remove_suffix(4);
    return line;
}

bool names_tag(std::string_view line) {
    return memmem(line.data(), line.size(), kCaptureTag, sizeof(kCaptureTag) - 1) != nullptr;
}

std::string two(int v) {
    char text[8];
    std::snprintf(text, sizeof(text), "%02d", v);
    return text;
}

}  // namespace

const char* logcat_format_name(LogcatFormat format) {
    switch (format) {
        case LogcatFormat::kThreadtime: return "threadtime";
        case LogcatFormat::kTime: return "time";
        case LogcatFormat::kBrief: return "brief";
        case LogcatFormat::kTag: return "tag";
        case LogcatFormat::kProcess: return "process";
        case LogcatFormat::kLong: return "long";
        case LogcatFormat::kThread: return "thread";
        case LogcatFormat::kNone: break;
    }
    return "none";
}

LogcatParser::LogcatParser(long long now_s) : now_s_(now_s) {}

void LogcatParser::restart() {
    long_open_ = false;
    long_ours_ = false;
    last_day_.reset();
}

int LogcatParser::year_of(int month, int day) {
    if (last_day_ && month == last_month_ && day == last_month_day_) return year_;
    if (!last_day_) {
        // A capture is not from the future: a date past today's (a day's grace for the zones
        // between phone and desk) is last year's.
        const time_t now = static_cast<time_t>(now_s_);
        tm today{};
        localtime_r(&now, &today);
        year_ = today.tm_year + 1900;
        if (days_from_civil(year_, month, day) >
            days_from_civil(year_, today.tm_mon + 1, today.tm_mday) + 1) {
            --year_;
        }
    } else {
        // The year nearest the last line's date: 01-01 after 12-31 is the next year's.
        int best = year_;
        long long best_gap = -1;
        for (int y = year_ - 1; y <= year_ + 1; ++y) {
            const long long gap = std::llabs(days_from_civil(y, month, day) - *last_day_);
            if (best_gap < 0 || gap < best_gap) {
                best = y;
                best_gap = gap;
            }
        }
        year_ = best;
    }
    last_day_ = days_from_civil(year_, month, day);
    last_month_ = month;
    last_month_day_ = day;
    return year_;
}

long long LogcatParser::wall_time(const Wall& w, std::optional<long long>& other) {
    const int year = w.year >= 0 ? w.year : year_of(w.month, w.day);
    const long long days = days_from_civil(year, w.month, w.day);
    const long long minute_utc = days * 86400 + w.hour * 3600 + w.minute * 60;
    other.reset();
    if (w.zone_minutes) return (minute_utc + w.second - *w.zone_minutes * 60LL) * 1000000 + w.micro;
    Minute& m = minutes_[static_cast<std::size_t>(days * 1440 + w.hour * 60 + w.minute) % kMinutes];
    if (!m.known || m.utc != minute_utc) {
        // The local clock's offset, once per minute of the capture. In the hour the clock goes
        // back both readings hold: the daylight one came first.
        std::vector<long long> offsets;
        // The wall's minute as mktime takes it, with the daylight flag asked for.
        const auto local_minute = [&](int dst) {
            tm t{};
            t.tm_year = year - 1900;
            t.tm_mon = w.month - 1;
            t.tm_mday = w.day;
            t.tm_hour = w.hour;
            t.tm_min = w.minute;
            t.tm_isdst = dst;
            return t;
        };
        for (int dst : {1, 0}) {
            tm t = local_minute(dst);
            const time_t at = mktime(&t);
            tm back{};
            if (at == static_cast<time_t>(-1) || localtime_r(&at, &back) == nullptr) continue;
            if (back.tm_year == year - 1900 && back.tm_mon == w.month - 1 &&
                back.tm_mday == w.day && back.tm_hour == w.hour && back.tm_min == w.minute &&
                back.tm_isdst == dst) {
                offsets.push_back(minute_utc - static_cast<long long>(at));
            }
        }
        if (offsets.empty()) {  // a time the clock skipped, or a zone without the flag
            tm t = local_minute(-1);
            offsets.push_back(minute_utc - static_cast<long long>(mktime(&t)));
        }
        std::sort(offsets.begin(), offsets.end(), std::greater<>());
        m.known = true;
        m.utc = minute_utc;
        m.offset_s = offsets[0];
        m.other_offset_s.reset();
        if (offsets.size() > 1 && offsets[1] != offsets[0]) m.other_offset_s = offsets[1];
    }
    if (m.other_offset_s) other = (minute_utc + w.second - *m.other_offset_s) * 1000000 + w.micro;
    return (minute_utc + w.second - m.offset_s) * 1000000 + w.micro;
}

bool LogcatParser::timestamp(std::string_view text, std::size_t& pos, LogcatLine& out) {
    Cursor c(text, pos);
    if (seconds_time(c, out)) {
        pos = c.pos();
        return true;
    }
    c.seek(pos);
    Wall w;
    if (!local_time(c, w)) return false;
    read_zone(c, w);
    out.time = TimeKind::kWall;
    wall_ = w;
    pos = c.pos();
    return true;
}

void LogcatParser::convert(LogcatLine& out) {
    if (out.time != TimeKind::kWall) return;
    const Wall& w = wall_;
    out.record.time_us = wall_time(w, out.other_time_us);
    out.shown_time = two(w.month) + "-" + two(w.day) + " " + two(w.hour) + ":" + two(w.minute) +
                     ":" + two(w.second) + "." + std::to_string(1000 + w.micro / 1000).substr(1);
}

LogcatFormat LogcatParser::parse(std::string_view line, LogcatLine& out) {
    const LogcatFormat f = layout(line, out);
    if (f != LogcatFormat::kNone) convert(out);
    return f;
}

LogcatFormat LogcatParser::layout(std::string_view line, LogcatLine& out) {
    line = without_color(line);
    out.record.pid = out.record.tid = out.record.priority = 0;
    out.record.time_us = 0;
    out.record.tag.clear();
    out.record.text.clear();
    out.time = TimeKind::kNone;
    out.other_time_us.reset();
    out.pid_known = true;
    out.shown_time.clear();
    std::size_t pos = 0;
    if (starts_with(line, "[ ")) {
        pos = 2;
        if (!timestamp(line, pos, out)) return LogcatFormat::kNone;
        Cursor c(line, pos);
        c.blanks();
        return long_header(c, out.record) ? LogcatFormat::kLong : LogcatFormat::kNone;
    }
    if (timestamp(line, pos, out)) {
        Cursor c(line, pos);
        if (!c.literal(' ')) return LogcatFormat::kNone;
        c.blanks();
        const std::size_t after_time = c.pos();
        if (threadtime(c, out.record)) return LogcatFormat::kThreadtime;
        c.seek(after_time);
        if (brief(c, out.record)) return LogcatFormat::kTime;
        c.seek(after_time);
        const LogcatFormat p = process(c, out.record);
        return p;
    }
    out.time = TimeKind::kNone;
    out.shown_time.clear();
    out.record.time_us = 0;
    Cursor c(line);
    if (brief(c, out.record)) return LogcatFormat::kBrief;
    c.seek(0);
    const LogcatFormat p = process(c, out.record);
    if (p != LogcatFormat::kNone) return p;
    c.seek(0);
    if (tag_only(c, out.record)) {
        out.pid_known = false;
        return LogcatFormat::kTag;
    }
    return LogcatFormat::kNone;
}

LogcatParser::LineKind LogcatParser::library_line(std::string_view line, LogcatLine& out) {
    const std::string_view bare = without_color(line);
    if (long_open_) {
        if (bare.empty()) {
            long_open_ = false;
            return long_ours_ ? LineKind::kFrame : LineKind::kForeign;
        }
        if (bare[0] != '[' || layout(line, out) != LogcatFormat::kLong) {
            if (!long_ours_) return LineKind::kForeign;
            out = long_header_;
            out.record.text = std::string(bare.substr(0, kKeptText));
            return LineKind::kMessage;
        }
    } else {
        // Only a line that names the tag can be the library's, or -v long's header.
        const bool header = !bare.empty() && bare[0] == '[';
        if (!header && !names_tag(line)) return LineKind::kForeign;
        const LogcatFormat f = layout(line, out);
        if (f == LogcatFormat::kNone || f == LogcatFormat::kThread) {
            return names_tag(line) ? LineKind::kUnread : LineKind::kForeign;
        }
        if (f != LogcatFormat::kLong) {
            if (out.record.tag != kCaptureTag) return LineKind::kForeign;
            if (out.record.text.size() > kKeptText) out.record.text.resize(kKeptText);
            convert(out);
            return LineKind::kMessage;
        }
    }
    // A -v long header: its message lines follow, up to a blank line.
    long_open_ = true;
    long_ours_ = out.record.tag == kCaptureTag;
    if (long_ours_) {
        convert(out);
        long_header_ = out;
    }
    return long_ours_ ? LineKind::kFrame : LineKind::kForeign;
}

std::optional<int> call_result(const TransferStory& t) {
    // A tool that could not be executed is reaped, and its status logged, all the same.
    if (t.refusal != Refusal::kNone && t.refusal != Refusal::kExec) return 1;
    if (t.port_gave_up) return 1;
    if (!t.status_word) return std::nullopt;
    const int status = *t.status_word;
    if (!WIFEXITED(status)) return quarnel::contract::kFailed;
    const int result = quarnel::contract::result_of_exit(WEXITSTATUS(status));
    if (result != quarnel::contract::kBooted) return result;
    if (t.completed) return quarnel::contract::kBooted;
    return std::nullopt;
}

namespace {

std::uint32_t le16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void read_at(int fd, unsigned char* data, std::size_t size, off_t at, const std::string& name) {
    while (size > 0) {
        const ssize_t n = pread(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw DeviceError(name + ": " + std::strerror(errno));
        if (n == 0) throw DeviceError(name + ": a damaged zip: it ends inside its own records");
        data += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
}

struct ZipEntry {
    std::string name;
    unsigned flags = 0, method = 0;
    std::uint32_t crc = 0;
    unsigned long long packed = 0, size = 0, local = 0;
};

// The entries of a zip's central directory, found from its end record.
std::vector<ZipEntry> zip_directory(int fd, unsigned long long file_size, const std::string& name,
                                    unsigned long long& directory_at) {
    const std::size_t tail =
        static_cast<std::size_t>(std::min<unsigned long long>(file_size, 22 + 65535));
    std::vector<unsigned char> end(tail);
    read_at(fd, end.data(), tail, static_cast<off_t>(file_size - tail), name);
    std::size_t at = std::string::npos;
    for (std::size_t i = tail >= 22 ? tail - 22 + 1 : 0; i-- > 0;) {
        if (le32(&end[i]) == 0x06054b50 && i + 22 + le16(&end[i + 20]) <= tail) {
            at = i;
            break;
        }
    }
    if (at == std::string::npos)
        throw DeviceError(name + ": a damaged zip: no end of central directory");
    const unsigned char* e = &end[at];
    const unsigned entries = le16(e + 10);
    const unsigned long long size = le32(e + 12), offset = le32(e + 16);
    if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != entries)
        throw DeviceError(name + ": a zip spanning several disks is not read");
    if (entries == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF)
        throw DeviceError(name + ": a zip64 archive is not read (a bugreport zip is under 4 GiB)");
    const unsigned long long end_at = file_size - tail + at;
    if (offset + size > end_at)
        throw DeviceError(name + ": a damaged zip: its directory lies past its end");
    if (size > kMaxDirectory) {
        throw DeviceError(name + ": a zip directory of " + std::to_string(size) +
                          " bytes, past the " + human_size(kMaxDirectory) + " read");
    }
    std::vector<unsigned char> dir(static_cast<std::size_t>(size));
    read_at(fd, dir.data(), dir.size(), static_cast<off_t>(offset), name);
    directory_at = offset;
    std::vector<ZipEntry> out;
    std::size_t p = 0;
    for (unsigned i = 0; i < entries; ++i) {
        if (p + 46 > dir.size() || le32(&dir[p]) != 0x02014b50)
            throw DeviceError(name + ": a damaged zip: entry " + std::to_string(i + 1) +
                              " of its directory");
        const unsigned char* h = &dir[p];
        const std::size_t name_size = le16(h + 28), extra = le16(h + 30), comment = le16(h + 32);
        if (p + 46 + name_size + extra + comment > dir.size())
            throw DeviceError(name + ": a damaged zip: entry " + std::to_string(i + 1) +
                              " of its directory");
        ZipEntry z;
        z.flags = le16(h + 8);
        z.method = le16(h + 10);
        z.crc = le32(h + 16);
        z.packed = le32(h + 20);
        z.size = le32(h + 24);
        z.local = le32(h + 42);
        z.name.assign(reinterpret_cast<const char*>(h + 46), name_size);
        out.push_back(std::move(z));
        p += 46 + name_size + extra + comment;
    }
    return out;
}

// The bytes an entry inflated to so far, held to the size and checksum its directory declares.
class Inflated {
  public:
    Inflated(const ZipEntry& z, const std::string& what) : z_(z), what_(what) {}

    // Throws as soon as the entry inflates past its declared size.
    void add(const unsigned char* data, std::size_t size) {
        made_ += size;
        if (made_ > z_.size) {
            throw DeviceError(what_ + ": inflates past the " + std::to_string(z_.size) +
                              " bytes its directory declares: a damaged zip or a bomb, not read");
        }
        crc_ = crc32(crc_, data, static_cast<uInt>(size));
    }

    // At the entry's end: all of it, and the bytes it declared.
    void check() const {
        if (made_ != z_.size)
            throw DeviceError(what_ + ": a damaged zip: " + std::to_string(made_) +
                              " bytes, not the " + std::to_string(z_.size) + " declared");
        if (crc_ != z_.crc)
            throw DeviceError(what_ + ": a damaged zip: its checksum does not match");
    }

  private:
    const ZipEntry& z_;
    const std::string& what_;
    unsigned long long made_ = 0;
    uLong crc_ = crc32(0, nullptr, 0);
};

// One entry of a zip inflated as it is read, onto a socket that a LineReader reads: memory is
// two blocks, whatever the entry's size.
class ZipStream {
  public:
    ZipStream(int fd, const std::string& name) : fd_(fd), name_(name) {
        struct stat st {};
        if (fstat(fd, &st) != 0) throw DeviceError(name + ": " + std::strerror(errno));
        const unsigned long long file_size = static_cast<unsigned long long>(st.st_size);
        std::vector<ZipEntry> entries = zip_directory(fd, file_size, name, directory_at_);
        // adb bugreport's zip names its report in main_entry.txt.
        std::string main;
        for (const ZipEntry& z : entries) {
            if (z.name != "main_entry.txt") continue;
            if (z.size > kMaxMainEntry)
                throw DeviceError(name + ": main_entry.txt: past " + human_size(kMaxMainEntry));
            check(z);
            std::string text;
            inflate_entry(z, [&](const char* data, std::size_t size) {
                text.append(data, size);
                return true;
            });
            main = trim(text.substr(0, text.find('\n')));
        }
        const ZipEntry* chosen = nullptr;
        std::vector<const ZipEntry*> reports;
        for (const ZipEntry& z : entries) {
            if (!main.empty() && z.name == main) chosen = &z;
            if (starts_with(z.name, "bugreport") && ends_with(z.name, ".txt") &&
                z.name.find('/') == std::string::npos) {
                reports.push_back(&z);
            }
        }
        if (!main.empty() && chosen == nullptr)
            throw DeviceError(name + ": main_entry.txt names " + main +
                              ", which the zip does not hold");
        if (chosen == nullptr && reports.size() == 1) chosen = reports[0];
        if (chosen == nullptr) {
            throw DeviceError(name + ": a zip without main_entry.txt and with " +
                              std::to_string(reports.size()) +
                              " entries named bugreport*.txt: not a bugreport of adb bugreport");
        }
        entry_ = *chosen;
        check(entry_);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw DeviceError(name + ": " + std::strerror(errno));
        read_fd_ = pair[0];
        write_fd_ = pair[1];
        pump_ = std::thread([this] { pump(); });
    }
    ~ZipStream() {
        if (read_fd_ >= 0) (void)shutdown(read_fd_, SHUT_RDWR);
        if (pump_.joinable()) pump_.join();
        if (read_fd_ >= 0) (void)close(read_fd_);
    }
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    int fd() const { return read_fd_; }
    const std::string& entry() const { return entry_.name; }

    // Once the reader met the end: throws what stopped the inflation, if anything did.
    void finish() {
        if (pump_.joinable()) pump_.join();
        if (!error_.empty()) throw DeviceError(error_);
    }

  private:
    void check(const ZipEntry& z) const {
        const std::string what = name_ + ": " + z.name;
        if (z.flags & 1) throw DeviceError(what + ": encrypted, not read");
        if (z.method != 0 && z.method != 8)
            throw DeviceError(what + ": compressed with method " + std::to_string(z.method) +
                              ", not read (only stored and deflated)");
        if (z.method == 0 && z.packed != z.size)
            throw DeviceError(what + ": a damaged zip: stored sizes differ");
        if (z.size > kRatioFrom && z.size > z.packed * kMaxRatio) {
            throw DeviceError(what + ": would inflate " + std::to_string(z.packed) + " bytes to " +
                              std::to_string(z.size) + " (" +
                              std::to_string(z.size / std::max(1ULL, z.packed)) + ":1), past the " +
                              std::to_string(kMaxRatio) + ":1 of any text: a zip bomb, not read");
        }
    }

    // Calls take(data, size) with the entry's bytes; stops when it returns false.
    template <typename Take>
    void inflate_entry(const ZipEntry& z, Take take) const {
        const std::string what = name_ + ": " + z.name;
        const unsigned long long data_at = data_of(z, what);
        z_stream s{};
        if (z.method == 8 && inflateInit2(&s, -MAX_WBITS) != Z_OK)
            throw DeviceError(what + ": zlib: out of memory");
        struct End {
            z_stream* s;
            bool on;
            ~End() {
                if (on) (void)inflateEnd(s);
            }
        } end{&s, z.method == 8};
        std::vector<unsigned char> in(LineReader::kBlock), out(LineReader::kBlock);
        unsigned long long read = 0;
        Inflated made(z, what);
        auto give = [&](const unsigned char* data, std::size_t size) {
            made.add(data, size);
            return size == 0 || take(reinterpret_cast<const char*>(data), size);
        };
        for (;;) {
            if ((z.method == 0 || s.avail_in == 0) && read < z.packed) {
                const std::size_t want = static_cast<std::size_t>(
                    std::min<unsigned long long>(in.size(), z.packed - read));
                read_at(fd_, in.data(), want, static_cast<off_t>(data_at + read), name_);
                read += want;
                s.next_in = in.data();
                s.avail_in = static_cast<uInt>(want);
            }
            if (z.method == 0) {
                if (s.avail_in == 0) break;
                if (!give(in.data(), s.avail_in)) return;
                s.avail_in = 0;
                continue;
            }
            s.next_out = out.data();
            s.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&s, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                throw DeviceError(what + ": a damaged zip: " +
                                  (s.msg != nullptr ? s.msg : "its data does not inflate"));
            }
            if (!give(out.data(), out.size() - s.avail_out)) return;
            if (rc == Z_STREAM_END) break;
            if (rc == Z_BUF_ERROR && s.avail_in == 0 && read == z.packed)
                throw DeviceError(what + ": a damaged zip: the entry ends before its data does");
        }
        made.check();
    }

    // Where z's data begins, after its local header, which must be there, and before the
    // directory. what: the entry as messages name it.
    unsigned long long data_of(const ZipEntry& z, const std::string& what) const {
        unsigned char local[30];
        read_at(fd_, local, sizeof(local), static_cast<off_t>(z.local), name_);
        if (le32(local) != 0x04034b50) throw DeviceError(what + ": a damaged zip: no local header");
        const unsigned long long data_at = z.local + 30 + le16(local + 26) + le16(local + 28);
        if (data_at + z.packed > directory_at_)
            throw DeviceError(what + ": a damaged zip: the entry runs into the directory");
        return data_at;
    }

    void pump() {
        try {
            inflate_entry(entry_, [this](const char* data, std::size_t size) {
                while (size > 0) {
                    const ssize_t n = send(write_fd_, data, size, MSG_NOSIGNAL);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return false;  // the reader stopped
                    data += n;
                    size -= static_cast<std::size_t>(n);
                }
                return true;
            });
        } catch (const std::exception& e) {
            error_ = e.what();
        }
        (void)close(write_fd_);
    }

    int fd_;
    std::string name_;
    unsigned long long directory_at_ = 0;
    ZipEntry entry_;
    int read_fd_ = -1, write_fd_ = -1;
    std::thread pump_;
    std::string error_;
};

// A capture's text, whatever holds it: a file, standard input, a pipe, a bugreport zip.
class Source {
  public:
    Source(const std::string& capture, const std::string& name) {
        if (capture == "-") {
            fd_ = STDIN_FILENO;
        } else {
            fd_ = open(capture.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
            if (fd_ < 0) throw DeviceError(name + ": " + std::strerror(errno));
            owned_ = true;
        }
        struct stat st {};
        if (fstat(fd_, &st) != 0) fail(name + ": " + std::strerror(errno));
        if (S_ISDIR(st.st_mode)) fail(name + ": a directory, not a capture");
        unsigned char magic[4] = {};
        if (S_ISREG(st.st_mode) && st.st_size >= 4 && pread(fd_, magic, 4, 0) == 4 &&
            le32(magic) == 0x04034b50) {
            try {
                zip_ = std::make_unique<ZipStream>(fd_, name);
            } catch (...) {
                if (owned_) (void)close(fd_);
                throw;
            }
            reader_ = std::make_unique<LineReader>(zip_->fd(), name + ": " + zip_->entry());
        } else {
            reader_ = std::make_unique<LineReader>(fd_, name);
        }
    }
    ~Source() {
        reader_.reset();
        zip_.reset();
        if (owned_) (void)close(fd_);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    LineReader& reader() { return *reader_; }
    std::string entry() const { return zip_ ? zip_->entry() : ""; }
    void finish() {
        if (zip_) zip_->finish();
    }

  private:
    [[noreturn]] void fail(const std::string& message) {
        if (owned_) (void)close(fd_);
        throw DeviceError(message);
    }

    int fd_ = -1;
    bool owned_ = false;
    std::unique_ptr<ZipStream> zip_;
    std::unique_ptr<LineReader> reader_;
};

// dumpstate's "------ TITLE (COMMAND) ------" and "------ 0.1s was the duration of 'TITLE' ------".
enum class Section { kNone, kLog, kProperties, kOther, kEnded };

Section section_of(std::string_view line, std::string& title) {
    if (!(line.size() > 14 && line[0] == '-' && starts_with(line, "------ ") &&
          ends_with(line, " ------"))) {
        return Section::kNone;
    }
    const std::string_view inner = line.substr(7, line.size() - 14);
    if (inner.find(" was the duration of '") != std::string_view::npos) return Section::kEnded;
    const std::size_t open = inner.find(" (");
    title = std::string(inner.substr(0, open));
    const std::string_view command = open == std::string_view::npos ? "" : inner.substr(open + 2);
    if (starts_with(command, "logcat")) return Section::kLog;
    if (starts_with(command, "getprop") || title == "SYSTEM PROPERTIES")
        return Section::kProperties;
    return Section::kOther;
}

// "[key]: [value]" of getprop.
bool getprop_line(std::string_view line, std::string_view& key, std::string_view& value) {
    const std::size_t mid = line.find("]: [");
    if (!starts_with(line, "[") || mid == std::string_view::npos || !ends_with(line, "]"))
        return false;
    key = line.substr(1, mid - 1);
    value = line.substr(mid + 4, line.size() - mid - 5);
    return !key.empty();
}

// The first character of the format of the catalogue's row id.
constexpr char first_character(quarnel::contract::MessageId id) {
    return quarnel::contract::message(id).format[0];
}

// A call's first line is the modem and link it was given, or its refusal of them. Each line
// is first tested by the first character of these formats, a cheap test before reading it
// against every row of the catalogue.
constexpr char kModemLineFirst = first_character(quarnel::contract::MessageId::MDM_AND_LINK);
constexpr char kRefusalLineFirst = first_character(quarnel::contract::MessageId::INVALID_ARGUMENTS);
static_assert(kModemLineFirst != '\0' && kModemLineFirst != '%' && kRefusalLineFirst != '\0' &&
                  kRefusalLineFirst != '%',
              "starts_a_boot and read_source's count of bare lines pre-check a line by the first "
              "character of MDM_AND_LINK's and INVALID_ARGUMENTS' formats: it must be fixed text");
// The function whose refusal ends a call before it logs the modem: INVALID_ARGUMENTS' %s.
constexpr std::string_view kEntryPoint = "mdm_img_transfer";

bool starts_a_boot(std::string_view text) {
    if (text.empty() || (text[0] != kModemLineFirst && text[0] != kRefusalLineFirst)) return false;
    const std::optional<LibraryLine> line = read_library_line(text);
    if (!line) return false;
    if (is(*line, quarnel::contract::MessageId::MDM_AND_LINK)) return true;
    return is(*line, quarnel::contract::MessageId::INVALID_ARGUMENTS) &&
           line->fields.at(0) == kEntryPoint;
}

std::string seconds_text(long long us) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(us) / 1e6);
    return text;
}

struct Stamp {
    long long us = 0;
    std::optional<long long> other;
    TimeKind kind = TimeKind::kNone;
    std::string shown;
};

struct OpenBoot {
    CapturedBoot boot;
    StoryReader story;
    std::optional<Stamp> port_start, port_answer;
    std::size_t unlisted = 0;  // list entries past kListed
};

// The boots in progress, by process, the least recently logging one last.
class Boots {
  public:
    explicit Boots(const std::function<void(CapturedBoot&&)>& on_boot) : on_boot_(on_boot) {}

    std::size_t begun() const { return begun_; }

    void add(long long number, const LogcatLine& l) {
        const long long key = l.pid_known ? l.record.pid : -1;
        const std::string_view text = without_newline(l.record.text);
        auto found = by_pid_.find(key);
        const bool starts = starts_a_boot(text);
        if (found != by_pid_.end() && starts) {
            OpenBoot& b = *found->second;
            b.boot.cut_by_next = !call_result(b.story.transfer).has_value();
            end(found->second);
            found = by_pid_.end();
        }
        if (found == by_pid_.end()) {
            if (open_.size() >= kOpenBoots) end(std::prev(open_.end()));
            open_.emplace_front();
            OpenBoot& b = open_.front();
            b.boot.number = ++begun_;
            b.boot.pid = l.record.pid;
            b.boot.pid_known = l.pid_known;
            b.boot.first_line = number;
            if (l.time != TimeKind::kNone) b.boot.when = l.shown_time;
            by_pid_[key] = open_.begin();
        } else if (found->second != open_.begin()) {
            open_.splice(open_.begin(), open_, found->second);
        }
        OpenBoot& b = open_.front();
        b.boot.last_line = number;
        if (l.time == TimeKind::kNone) b.boot.timed = false;
        const bool port_tested = b.story.times.port.has_value();
        const bool port_answered = b.story.times.answer.has_value();
        b.story.add(l.record.tag, l.record.text,
                    l.time == TimeKind::kNone
                        ? std::nullopt
                        : std::optional<LineTime>(LineTime{l.record.time_us, l.other_time_us}));
        b.unlisted += keep_first(b.story.fsg.profile_errors) + keep_first(b.story.fsg.errors) +
                      keep_first(b.story.fsg.attempts) + keep_first(b.story.transfer.map_misses) +
                      keep_first(b.story.transfer.fuse_updates);
        if (l.time == TimeKind::kNone) return;
        // The lines that bound the wait, as the story read them, with their times as shown.
        const Stamp stamp{l.record.time_us, l.other_time_us, l.time, l.shown_time};
        if (!port_tested && b.story.times.port) b.port_start = stamp;
        if (!port_answered && b.story.times.answer) b.port_answer = stamp;
    }

    // Every boot in progress, in the order they began.
    void end_all() {
        std::vector<std::list<OpenBoot>::iterator> all;
        for (auto it = open_.begin(); it != open_.end(); ++it) all.push_back(it);
        std::sort(all.begin(), all.end(),
                  [](const auto& a, const auto& b) { return a->boot.number < b->boot.number; });
        for (auto it : all) end(it);
    }

  private:
    template <typename T>
    static std::size_t keep_first(std::vector<T>& list) {
        if (list.size() <= kListed) return 0;
        list.resize(kListed);
        return 1;
    }

    void end(std::list<OpenBoot>::iterator it) {
        OpenBoot& b = *it;
        CapturedBoot& c = b.boot;
        c.fsg = std::move(b.story.fsg);
        c.transfer = std::move(b.story.transfer);
        c.times = b.story.times;
        if (b.port_start && b.port_answer && b.port_start->kind == b.port_answer->kind) {
            time_port(b);
        }
        if (b.unlisted > 0) {
            c.notes.push_back("the boot logged " + std::to_string(b.unlisted) +
                              " more errors, archives tried, image-map misses or fuse updates "
                              "than the first " +
                              std::to_string(kListed) + " of each told here");
        }
        by_pid_.erase(c.pid_known ? c.pid : -1);
        on_boot_(std::move(c));
        open_.erase(it);
    }

    static void time_port(OpenBoot& b) {
        const Stamp& s = *b.port_start;
        const Stamp& a = *b.port_answer;
        std::vector<long long> waits;
        for (const std::optional<long long> from : {std::optional<long long>(s.us), s.other}) {
            for (const std::optional<long long> to : {std::optional<long long>(a.us), a.other}) {
                if (!from || !to || *to < *from) continue;
                if (std::find(waits.begin(), waits.end(), *to - *from) == waits.end())
                    waits.push_back(*to - *from);
            }
        }
        std::sort(waits.begin(), waits.end());
        if (waits.size() == 1) {
            b.boot.port_ms = waits[0] / 1000;
        } else if (waits.empty()) {
            b.boot.notes.push_back("the capture's clock went back during the port wait (" +
                                   s.shown + ", then " + a.shown + "): the wait is not timed");
        } else {
            b.boot.notes.push_back(
                "the port wait ran from " + s.shown + " to " + a.shown +
                ", local times without a zone in the hour the clock went back, so it took " +
                seconds_text(waits.front()) + " or " + seconds_text(waits.back()) +
                ": the capture cannot tell which (logcat -v zone or -v epoch can)");
        }
    }

    const std::function<void(CapturedBoot&&)>& on_boot_;
    std::list<OpenBoot> open_;
    std::unordered_map<long long, std::list<OpenBoot>::iterator> by_pid_;
    std::size_t begun_ = 0;
};

struct Reading {
    CaptureTotals totals;
    std::map<std::string, CapturedProperty> properties;  // every key, or the library's
};

// A capture's lines, taken one by one by the bugreport section each lies in: its system
// properties kept, its log's lines handed to the boots, every other line counted.
class CaptureReader {
  public:
    CaptureReader(const LineReader& in, std::string entry, bool all_properties,
                  const std::function<void(CapturedBoot&&)>* on_boot)
        : in_(in),
          all_properties_(all_properties),
          read_log_(on_boot != nullptr),
          boots_(on_boot != nullptr ? *on_boot : none_) {
        r_.totals.entry = std::move(entry);
    }

    void add(const TextLine& line) {
        CaptureTotals& t = r_.totals;
        t.lines = line.number;
        if (section_line(line)) return;
        if (section_ == Section::kProperties) {
            property_line(line);
        } else if (section_ == Section::kOther || section_ == Section::kEnded || !read_log_) {
            ++t.foreign;
        } else {
            log_line(line);
        }
    }

    // After the last line: the boots still open end, and the counts are whole.
    Reading finish() {
        end_log_section(r_.totals.lines);
        boots_.end_all();
        r_.totals.boots = boots_.begun();
        return std::move(r_);
    }

  private:
    // dumpstate's line that begins or ends a section, which ends the log section before it;
    // false for any other line.
    bool section_line(const TextLine& line) {
        std::string new_title;
        const Section s = section_of(line.text, new_title);
        if (s == Section::kNone) return false;
        CaptureTotals& t = r_.totals;
        t.bugreport = true;
        end_log_section(line.number - 1);
        section_ = s;
        title_ = s == Section::kEnded ? "" : new_title;
        section_first_ = line.number + 1;
        ++t.foreign;
        return true;
    }

    void end_log_section(long long last) {
        if (section_ != Section::kLog) return;
        boots_.end_all();
        parser_.restart();
        r_.totals.log_sections.push_back(title_ + " (lines " + std::to_string(section_first_) +
                                         "-" + std::to_string(last) + ")");
    }

    // A line of SYSTEM PROPERTIES: the library's keys kept, or every key (all_properties).
    void property_line(const TextLine& line) {
        CaptureTotals& t = r_.totals;
        t.has_properties = true;
        std::string_view key, value;
        if (getprop_line(line.text, key, value) && (all_properties_ || library_reads(key))) {
            auto it = r_.properties.find(std::string(key));
            if (it == r_.properties.end()) {
                if (r_.properties.size() >= kMaxProperties) {
                    throw DeviceError(in_.name() + ": line " + std::to_string(line.number) +
                                      ": more than " + std::to_string(kMaxProperties) +
                                      " properties");
                }
                it = r_.properties.emplace(std::string(key), CapturedProperty{}).first;
            }
            it->second = {std::string(key), std::string(value), line.number,
                          in_.name() + ":" + std::to_string(line.number)};
        }
        ++t.foreign;
    }

    // A line of a log, or of a capture that is no bugreport: the library's go to their boot.
    void log_line(const TextLine& line) {
        CaptureTotals& t = r_.totals;
        const std::string_view text = line.text;
        if (t.sampled < kSample && !text.empty()) {
            ++t.sampled;
            ++t.sampled_as[static_cast<int>(parser_.layout(text, sample_))];
        }
        switch (parser_.library_line(text, l_)) {
            case LogcatParser::LineKind::kMessage: boots_.add(line.number, l_); break;
            case LogcatParser::LineKind::kFrame: break;
            case LogcatParser::LineKind::kUnread:
                if (t.unread++ == 0) {
                    t.first_unread = std::string(text.substr(0, 200));
                    t.first_unread_line = line.number;
                }
                ++t.foreign;
                break;
            case LogcatParser::LineKind::kForeign:
                if (!text.empty() && text[0] == kModemLineFirst && starts_a_boot(text))
                    ++t.raw_like;
                ++t.foreign;
                break;
        }
    }

    const LineReader& in_;
    const bool all_properties_;
    const bool read_log_;
    Reading r_;
    LogcatParser parser_{static_cast<long long>(time(nullptr))};
    const std::function<void(CapturedBoot&&)> none_ = [](CapturedBoot&&) {};
    Boots boots_;
    Section section_ = Section::kNone;
    std::string title_;
    long long section_first_ = 0;
    LogcatLine l_, sample_;
};

// One pass over the capture. all_properties: keep every key of SYSTEM PROPERTIES, not only
// the library's; on_boot null: read the properties only.
Reading read_source(const std::string& capture, const std::string& name, bool all_properties,
                    const std::function<void(CapturedBoot&&)>* on_boot) {
    Source source(capture, name);
    LineReader& in = source.reader();
    CaptureReader reader(in, source.entry(), all_properties, on_boot);
    TextLine line;
    while (in.next(line)) reader.add(line);
    source.finish();
    return reader.finish();
}

}  // namespace

CaptureTotals read_capture(const std::string& capture, const std::string& name,
                           const std::function<void(CapturedBoot&&)>& on_boot) {
    Reading r = read_source(capture, name, false, &on_boot);
    for (auto& [key, p] : r.properties) r.totals.properties.push_back(std::move(p));
    return std::move(r.totals);
}

std::optional<std::vector<CapturedProperty>> bugreport_properties(const std::string& path,
                                                                  const std::string& name) {
    // A bugreport is a zip, or dumpstate's text, which begins with its banner.
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return std::nullopt;
        struct stat st {};
        char head[512] = {};
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const ssize_t n = regular ? pread(fd, head, sizeof(head), 0) : 0;
        (void)close(fd);
        const std::string_view text(head, n > 0 ? static_cast<std::size_t>(n) : 0);
        const bool zip =
            text.size() >= 4 && le32(reinterpret_cast<const unsigned char*>(head)) == 0x04034b50;
        if (!zip && text.find("== dumpstate: ") == std::string_view::npos) return std::nullopt;
    }
    Reading r = read_source(path, name, true, nullptr);
    if (!r.totals.has_properties) return std::nullopt;
    std::vector<CapturedProperty> out;
    for (auto& [key, p] : r.properties) out.push_back(std::move(p));
    std::sort(out.begin(), out.end(),
              [](const CapturedProperty& a, const CapturedProperty& b) { return a.line < b.line; });
    return out;
}

}  // namespace sim
