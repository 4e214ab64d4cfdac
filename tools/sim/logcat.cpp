#include "logcat.h"

#include <android/log.h>

#include <cstdlib>

#include "text.h"

namespace sim {
namespace {

// clang-format off
constexpr std::string_view kPriorities = "VDIWEF";  // from ANDROID_LOG_VERBOSE on, in order
// clang-format on
static_assert(ANDROID_LOG_FATAL - ANDROID_LOG_VERBOSE + 1 == 6);

class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool digits(std::size_t n, long long& value) {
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
        if (n == 0 || n > 9) return false;
        long long v = 0;
        (void)digits(n, v);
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
    bool priority(int& value) {
        if (pos_ >= text_.size()) return false;
        const std::size_t at = kPriorities.find(text_[pos_]);
        if (at == std::string_view::npos) return false;
        value = ANDROID_LOG_VERBOSE + static_cast<int>(at);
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

// "[YYYY-]MM-DD HH:MM:SS.mmm", as milliseconds into the year (months counted as 31 days: only
// differences within a capture matter, and a boot does not span a month's end).
bool timestamp(Cursor& c, long long& ms) {
    long long year, month, day, hour, minute, second, milli;
    const std::size_t start = c.pos();
    if (!(c.digits(4, year) && c.literal('-'))) c.seek(start);
    if (!(c.digits(2, month) && c.literal('-') && c.digits(2, day) && c.literal(' ') &&
          c.digits(2, hour) && c.literal(':') && c.digits(2, minute) && c.literal(':') &&
          c.digits(2, second) && c.literal('.') && c.digits(3, milli))) {
        return false;
    }
    ms = ((((month * 31 + day) * 24 + hour) * 60 + minute) * 60 + second) * 1000 + milli;
    return true;
}

// "P/TAG(  PID): text" of -v brief and -v time.
bool brief(Cursor& c, LogcatLine& l) {
    if (!(c.priority(l.record.priority) && c.literal('/'))) return false;
    const std::string_view rest = c.rest();
    const std::size_t open = rest.find('(');
    const std::size_t close = rest.find("): ", open);
    if (open == std::string_view::npos || close == std::string_view::npos) return false;
    Cursor pid(rest.substr(open + 1, close - open - 1));
    if (!pid.number(l.pid)) return false;
    std::string_view tag = rest.substr(0, open);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    l.record.tag = std::string(tag);
    l.record.text = std::string(rest.substr(close + 3));
    l.tid = l.pid;
    return true;
}

// "  PID   TID P TAG     : text" of -v threadtime, after the time.
bool threadtime(Cursor& c, LogcatLine& l) {
    if (!(c.number(l.pid) && c.number(l.tid) && c.literal(' ') && c.priority(l.record.priority) &&
          c.literal(' '))) {
        return false;
    }
    const std::string_view rest = c.rest();
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) return false;
    std::string_view tag = rest.substr(0, colon);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    l.record.tag = std::string(tag);
    l.record.text = std::string(rest.substr(colon + 2));
    return true;
}

}  // namespace

std::optional<LogcatLine> parse_logcat_line(std::string_view line) {
    if (ends_with(line, "\r")) line.remove_suffix(1);
    LogcatLine l;
    Cursor c(line);
    long long ms = 0;
    if (timestamp(c, ms)) {
        l.ms = ms;
        l.time = std::string(line.substr(0, c.pos()));
        c.blanks();
        const std::size_t after_time = c.pos();
        if (threadtime(c, l)) return l;
        c.seek(after_time);
        if (brief(c, l)) return l;
        return std::nullopt;
    }
    c.seek(0);
    if (brief(c, l)) return l;
    return std::nullopt;
}

}  // namespace sim
