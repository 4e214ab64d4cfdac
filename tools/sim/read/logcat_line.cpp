#include "read/logcat_line.h"

#include <catalogue.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/text.h"

namespace sim {
namespace {

constexpr std::size_t kKeptText = kCaptureKeptText;
constexpr std::string_view kTag = kCaptureTag;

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
        const int milli = static_cast<int>(fraction / 1000);
        const char three[] = {static_cast<char>('0' + milli / 100),
                              static_cast<char>('0' + milli / 10 % 10),
                              static_cast<char>('0' + milli % 10), '\0'};
        out.shown_time = std::to_string(whole) + "." + three + " s after the phone started";
    }
    return true;
}

// Whether w's fields can be a time of the clock (a leap second allowed).
bool in_range(const LogcatParser::Wall& w) {
    return w.month >= 1 && w.month <= 12 && w.day >= 1 && w.day <= 31 && w.hour <= 23 &&
           w.minute <= 59 && w.second <= 60;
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
    w.micro = micros_of(fraction, f);
    return in_range(w);
}

// "MM-DD HH:MM:SS.mmm " at pos, logcat's default, read at its fixed places into w: the form of
// nearly every line, which local_time reads the same. False for any other text.
bool fixed_local_time(std::string_view text, std::size_t pos, LogcatParser::Wall& w) {
    constexpr std::size_t kSize = 19;  // "00-00 00:00:00.000 "
    if (pos > text.size() || text.size() - pos < kSize) return false;
    const char* p = text.data() + pos;
    const auto digit = [p](std::size_t at) { return static_cast<unsigned char>(p[at] - '0') <= 9; };
    if (!(p[2] == '-' && p[5] == ' ' && p[8] == ':' && p[11] == ':' && p[14] == '.' &&
          p[18] == ' ' && digit(0) && digit(1) && digit(3) && digit(4) && digit(6) && digit(7) &&
          digit(9) && digit(10) && digit(12) && digit(13) && digit(15) && digit(16) && digit(17))) {
        return false;
    }
    const auto two = [p](std::size_t at) { return (p[at] - '0') * 10 + (p[at + 1] - '0'); };
    w.year = -1;
    w.month = two(0);
    w.day = two(3);
    w.hour = two(6);
    w.minute = two(9);
    w.second = two(12);
    w.micro = ((p[15] - '0') * 100 + two(16)) * 1000LL;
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
    r.tag.assign(trimmed(tag));
    r.text.assign(rest.substr(close + 3));
    r.tid = r.pid;
    return true;
}

// "P/TAG: text" of -v tag: no pid.
bool tag_only(Cursor& c, LogRecord& r) {
    if (!(c.priority(r.priority) && c.literal('/'))) return false;
    const std::string_view rest = c.rest();
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos || trimmed(rest.substr(0, colon)).empty()) return false;
    r.tag.assign(trimmed(rest.substr(0, colon)));
    r.text.assign(rest.substr(colon + 2));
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
        r.text.assign(after.substr(0, tag_at));
        r.tag.assign(trimmed(after.substr(tag_at + 3, after.size() - tag_at - 4)));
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
        r.tag.assign(trimmed(rest.substr(0, rest.size() - 1)));
        r.text.clear();
        return true;
    }
    r.tag.assign(trimmed(rest.substr(0, colon)));
    r.text.assign(rest.substr(colon + 2));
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
    r.tag.assign(trimmed(rest.substr(slash + 1)));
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

// Whether line holds the library's tag: found by its rarest letter, a q, that few lines hold.
bool names_tag(std::string_view line) {
    constexpr std::string_view tag = kCaptureTag;
    constexpr std::size_t q = tag.find('q');
    static_assert(q != std::string_view::npos, "the tag is found by its q");
    const char* const end = line.data() + line.size();
    const char* at = line.data() + std::min(q, line.size());
    while (at < end) {
        const void* found = std::memchr(at, 'q', static_cast<std::size_t>(end - at));
        if (found == nullptr) return false;
        const char* const p = static_cast<const char*>(found);
        if (static_cast<std::size_t>(end - (p - q)) >= tag.size() &&
            std::memcmp(p - q, tag.data(), tag.size()) == 0)
            return true;
        at = p + 1;
    }
    return false;
}

// Writes v (0 to 99) as two digits at out.
char* two(char* out, int v) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
    return out + 2;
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
    Wall w;
    if (fixed_local_time(text, pos, w)) {
        // No -v epoch or -v monotonic time has this shape: seconds_time would refuse it.
        if (!in_range(w)) return false;
        c.seek(pos + 18);
    } else {
        if (seconds_time(c, out)) {
            pos = c.pos();
            return true;
        }
        c.seek(pos);
        if (!local_time(c, w)) return false;
    }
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
    // "MM-DD HH:MM:SS.mmm", written digit by digit: every line of a capture is converted. The
    // fields were checked as read (a month of 1-12, a second of at most 60, ...).
    char shown[18];
    char* p = two(shown, w.month);
    *p++ = '-';
    p = two(p, w.day);
    *p++ = ' ';
    p = two(p, w.hour);
    *p++ = ':';
    p = two(p, w.minute);
    *p++ = ':';
    p = two(p, w.second);
    *p++ = '.';
    const int milli = static_cast<int>(w.micro / 1000);
    *p++ = static_cast<char>('0' + milli / 100);
    p = two(p, milli % 100);
    out.shown_time.assign(shown, static_cast<std::size_t>(p - shown));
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
            if (std::string_view(out.record.tag) != kTag) return LineKind::kForeign;
            if (out.record.text.size() > kKeptText) out.record.text.resize(kKeptText);
            convert(out);
            return LineKind::kMessage;
        }
    }
    // A -v long header: its message lines follow, up to a blank line.
    long_open_ = true;
    long_ours_ = std::string_view(out.record.tag) == kTag;
    if (long_ours_) {
        convert(out);
        long_header_ = out;
    }
    return long_ours_ ? LineKind::kFrame : LineKind::kForeign;
}

}  // namespace sim
