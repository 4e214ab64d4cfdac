#include "read/capture.h"

#include <catalogue.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <unordered_map>

#include "base/line_reader.h"
#include "base/text.h"
#include "read/capture_source.h"
#include "read/log_lines.h"

namespace sim {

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

// clang-format off
// What one capture may cost, whatever it holds.
constexpr std::size_t kOpenBoots      = 256;         // boots followed at once; the least
                                                     // recently logging one ends first
constexpr std::size_t kListed         = kCaptureListed;
constexpr std::size_t kSample         = 200;         // lines whose layout is counted
// clang-format on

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
              "starts_a_boot and log_line's count of bare lines pre-check a line by the first "
              "character of MDM_AND_LINK's and INVALID_ARGUMENTS' formats: it must be fixed text");
// The function whose refusal ends a call before it logs the modem: INVALID_ARGUMENTS' %s.
constexpr std::string_view kEntryPoint = "mdm_img_transfer";

// Whether line, as the catalogue's rows read it, is a call's first.
bool starts_a_boot(const LibraryLine& line) {
    if (is(line, quarnel::contract::MessageId::MDM_AND_LINK)) return true;
    return is(line, quarnel::contract::MessageId::INVALID_ARGUMENTS) &&
           line.fields.at(0) == kEntryPoint;
}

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
    Boots(const std::function<void(CapturedBoot&&)>& on_boot, bool live,
          const std::vector<Denial>& denials)
        : on_boot_(on_boot), live_(live), denials_(denials) {}

    std::size_t begun() const { return begun_; }

    void add(long long number, const LogcatLine& l) {
        const long long key = l.pid_known ? l.record.pid : -1;
        const std::string_view text = without_newline(l.record.text);
        auto found = by_pid_.find(key);
        // Read by the catalogue once, for where a boot begins and for its story.
        const std::optional<LibraryLine> line = read_library_line(text);
        const bool starts = line && starts_a_boot(*line);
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
        if (l.record.tag == quarnel::contract::kLogTag) {
            b.story.add_read(line ? &*line : nullptr, l.record.text,
                             l.time == TimeKind::kNone ? std::nullopt
                                                       : std::optional<LineTime>(LineTime{
                                                             l.record.time_us, l.other_time_us}));
        }
        b.unlisted += keep_first(b.story.fsg.profile_errors) + keep_first(b.story.fsg.errors) +
                      keep_first(b.story.fsg.attempts) + keep_first(b.story.transfer.map_misses) +
                      keep_first(b.story.transfer.fuse_updates);
        if (l.time == TimeKind::kNone) {
            end_if_over();
            return;
        }
        // The lines that bound the wait, as the story read them, with their times as shown.
        const auto stamp = [&l] {
            return Stamp{l.record.time_us, l.other_time_us, l.time, l.shown_time};
        };
        if (!port_tested && b.story.times.port) b.port_start = stamp();
        if (!port_answered && b.story.times.answer) b.port_answer = stamp();
        end_if_over();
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
    // A live capture's boot is told once its call has ended: the library logs nothing after
    // the line that says how.
    void end_if_over() {
        if (live_ && call_result(open_.front().story.transfer)) end(open_.begin());
    }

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
        if (live_) c.denials = denials_;  // otherwise the totals hold them all at the end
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
    const bool live_;
    const std::vector<Denial>& denials_;
    std::list<OpenBoot> open_;
    std::unordered_map<long long, std::list<OpenBoot>::iterator> by_pid_;
    std::size_t begun_ = 0;
};

// A capture's lines, taken one by one by the bugreport section each lies in: its log's lines
// handed to the boots, every other line counted.
class CaptureReader {
  public:
    CaptureReader(const LineReader& in, const std::function<void(CapturedBoot&&)>& on_boot,
                  bool live)
        : sections_(in.name(), false), boots_(on_boot, live, totals_.denials) {}

    void add(const TextLine& line) {
        CaptureTotals& t = totals_;
        t.lines = line.number;
        const BugreportSections::Place place = sections_.add(line);
        if (sections_.log_ended()) end_log_section();
        if (t.archives.size() < kCaptureArchives &&
            line.text.find(".img.gz") != std::string::npos) {
            archive_names(line.text);
        }
        // Denials come in every log layout and in the kernel's log, a section of its own.
        if (place != BugreportSections::Place::kProperties &&
            line.text.find("avc:") != std::string::npos) {
            denial_line(line, place == BugreportSections::Place::kLog);
        }
        if (place == BugreportSections::Place::kLog) {
            log_line(line);
        } else {
            ++t.foreign;
        }
    }

    // After the last line: the boots still open end, and the counts are whole.
    CaptureTotals finish(std::string entry) {
        if (sections_.finish(totals_.lines)) end_log_section();
        boots_.end_all();
        CaptureTotals& t = totals_;
        t.boots = boots_.begun();
        t.bugreport = sections_.bugreport();
        t.entry = std::move(entry);
        t.log_sections = sections_.log_sections();
        t.has_properties = sections_.has_properties();
        t.properties = sections_.take_properties();
        return std::move(t);
    }

  private:
    // A log section ended: its boots are over, and -v long's header and the year start again.
    void end_log_section() {
        boots_.end_all();
        parser_.restart();
    }

    // A line of a log, or of a capture that is no bugreport: the library's go to their boot.
    void log_line(const TextLine& line) {
        CaptureTotals& t = totals_;
        const std::string_view text = line.text;
        if (t.sampled < kSample && !text.empty()) {
            ++t.sampled;
            ++t.sampled_as[static_cast<int>(parser_.layout(text, sample_))];
        }
        switch (parser_.library_line(text, l_)) {
            case LogcatParser::LineKind::kMessage:
                // Blanks a paste added after the message are no part of it, nor of its last
                // field.
                l_.record.text.erase(without_trailing_blanks(l_.record.text).size());
                boots_.add(line.number, l_);
                break;
            case LogcatParser::LineKind::kFrame: break;
            case LogcatParser::LineKind::kUnread:
                if (t.unread++ == 0) {
                    t.first_unread = escaped(text.substr(0, 200));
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

    // Each word of text that names an FSG archive ("lorimetpvt_26.img.gz", with or without its
    // directory), kept once.
    void archive_names(std::string_view text) {
        const auto name_char = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-' || c == '.';
        };
        std::vector<std::string>& names = totals_.archives;
        for (std::size_t at = text.find(".img.gz"); at != std::string_view::npos;
             at = text.find(".img.gz", at + 7)) {
            const std::size_t end = at + 7;
            if (end < text.size() && name_char(text[end])) continue;
            std::size_t start = at;
            while (start > 0 && name_char(text[start - 1])) --start;
            if (start == at) continue;
            const std::string name(text.substr(start, end - start));
            if (std::find(names.begin(), names.end(), name) == names.end() &&
                names.size() < kCaptureArchives) {
                names.push_back(name);
            }
        }
    }

    // An avc record: kept when it concerns the library, with the time and pid of the logcat
    // line that carries it (logd logs a record under the denied process).
    void denial_line(const TextLine& line, bool in_log) {
        std::optional<Denial> d = read_denial(line.text);
        if (!d || !concerns_the_library(*d)) return;
        CaptureTotals& t = totals_;
        if (t.denials.size() >= kCaptureDenials) {
            ++t.denials_unlisted;
            return;
        }
        d->line = line.number;
        LogcatLine l;
        if (in_log && parser_.parse(line.text, l) != LogcatFormat::kNone) {
            if (l.time != TimeKind::kNone) d->time_us = l.record.time_us;
            if (l.pid_known) d->logged_pid = l.record.pid;
        }
        t.denials.push_back(std::move(*d));
    }

    CaptureTotals totals_;
    BugreportSections sections_;
    LogcatParser parser_{static_cast<long long>(time(nullptr))};
    Boots boots_;
    LogcatLine l_, sample_;
};

}  // namespace

CaptureTotals read_capture(const std::string& capture, const std::string& name,
                           const std::function<void(CapturedBoot&&)>& on_boot, bool live) {
    CaptureSource source(capture, name);
    LineReader& in = source.reader();
    CaptureReader reader(in, on_boot, live);
    TextLine line;
    while (in.next(line)) reader.add(line);
    source.finish();
    return reader.finish(source.entry());
}

}  // namespace sim
