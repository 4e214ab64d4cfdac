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

// What the call returned as far as its log tells, or nothing if the log does not settle it.
// Boots::add takes the empty answer to mark a boot as cut short by the next one. The tests go in
// order: a refusal or a port that gave up decides before any exit status is looked at.
std::optional<int> call_result(const TransferStory& t) {
    // A tool that could not be executed is reaped, and its status logged, all the same.
    if (t.refusal != Refusal::kNone && t.refusal != Refusal::kExec) return 1;
    if (t.port_gave_up) return 1;
    if (!t.status_word) return std::nullopt;
    const int status = *t.status_word;
    if (!WIFEXITED(status)) return quarnel::contract::kFailed;
    const int result = quarnel::contract::result_of_exit(WEXITSTATUS(status));
    if (result != quarnel::contract::kBooted) return result;
    // An exit status that maps to kBooted does not settle the result alone; the story must be
    // completed too.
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

// The first character of the format of the catalogue's row id; '\0' for an id it lacks.
constexpr char first_character(std::string_view id) {
    // Evaluated at compile time for the constants below, so a row that loses its id fails the
    // static_assert and does not quietly stop matching.
    for (const quarnel::contract::Message& row : quarnel::contract::kMessages) {
        if (id == row.id) return row.format[0];
    }
    return '\0';
}

// A call's first line is the modem and link it was given, or its refusal of them. Each line
// is first tested by the first character of these formats, a cheap test before reading it
// against every row of the catalogue.
constexpr char kModemLineFirst = first_character("MDM_AND_LINK");
constexpr char kRefusalLineFirst = first_character("INVALID_ARGUMENTS");
static_assert(kModemLineFirst != '\0' && kModemLineFirst != '%' && kRefusalLineFirst != '\0' &&
                  kRefusalLineFirst != '%',
              "starts_a_boot and log_line's count of bare lines pre-check a line by the first "
              "character of MDM_AND_LINK's and INVALID_ARGUMENTS' formats: it must be fixed text");
// The function whose refusal ends a call before it logs the modem: INVALID_ARGUMENTS' %s.
constexpr std::string_view kEntryPoint = "mdm_img_transfer";

// Whether line, as the catalogue's rows read it, is a call's first.
bool starts_a_boot(const LibraryLine& line) {
    if (is_row<row_of("MDM_AND_LINK")>(line)) return true;
    return is_row<row_of("INVALID_ARGUMENTS")>(line) && line.fields.at(0) == kEntryPoint;
}

bool starts_a_boot(std::string_view text) {
    if (text.empty() || (text[0] != kModemLineFirst && text[0] != kRefusalLineFirst)) return false;
    const std::optional<LibraryLine> line = read_library_line(text);
    return line && starts_a_boot(*line);
}

std::string seconds_text(long long us) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(us) / 1e6);
    return text;
}

// One line's time as Boots keeps it for the port wait: other is the second reading in the hour the
// clock goes back, shown the text used in notes.
struct Stamp {
    long long us = 0;
    std::optional<long long> other;
    TimeKind kind = TimeKind::kNone;
    std::string shown;
};

// A boot still being gathered. What the story has read moves into boot only when the boot ends.
struct OpenBoot {
    CapturedBoot boot;
    StoryReader story;
    std::optional<Stamp> port_start, port_answer;
    std::size_t unlisted = 0;  // list entries past kListed
};

// The boots in progress, by process, the least recently logging one last.
class Boots {
  public:
    // Keeps a reference to on_boot, which must outlive this object.
    explicit Boots(const std::function<void(CapturedBoot&&)>& on_boot) : on_boot_(on_boot) {}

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
        if (l.time == TimeKind::kNone) return;
        // The lines that bound the wait, as the story read them, with their times as shown.
        const auto stamp = [&l] {
            return Stamp{l.record.time_us, l.other_time_us, l.time, l.shown_time};
        };
        if (!port_tested && b.story.times.port) b.port_start = stamp();
        if (!port_answered && b.story.times.answer) b.port_answer = stamp();
    }

    // Every boot in progress, in the order they began.
    void end_all() {
        // end erases from open_, so the iterators are gathered first; erasing one list node leaves
        // the others valid. open_ is ordered by last activity, hence the sort by number.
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

    // Completes a boot and hands it over. c lives inside the list node, so the map key is read
    // from it before the move, and the node is erased last.
    void end(std::list<OpenBoot>::iterator it) {
        OpenBoot& b = *it;
        CapturedBoot& c = b.boot;
        c.fsg = std::move(b.story.fsg);
        c.transfer = std::move(b.story.transfer);
        c.times = b.story.times;
        // Times of two kinds, such as monotonic and wall, may count from different starts, so they
        // are not subtracted and the wait stays untimed.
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
        // Pairs each reading of the start with each of the answer, drops waits that run backwards
        // and counts equal ones once. If 02:10:00 and 02:10:05 both fall in the repeated hour, the
        // pairs give 5 s, 3605 s, a negative wait and 5 s again: two waits remain, so a note tells
        // both and port_ms is not set.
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

// A capture's lines, taken one by one by the bugreport section each lies in: its log's lines
// handed to the boots, every other line counted.
class CaptureReader {
  public:
    CaptureReader(const LineReader& in, const std::function<void(CapturedBoot&&)>& on_boot)
        : sections_(in.name(), false), boots_(on_boot) {}

    void add(const TextLine& line) {
        CaptureTotals& t = totals_;
        t.lines = line.number;
        const BugreportSections::Place place = sections_.add(line);
        if (sections_.log_ended()) end_log_section();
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
            case LogcatParser::LineKind::kMessage: boots_.add(line.number, l_); break;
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

    CaptureTotals totals_;
    BugreportSections sections_;
    LogcatParser parser_{static_cast<long long>(time(nullptr))};
    Boots boots_;
    LogcatLine l_, sample_;
};

}  // namespace

CaptureTotals read_capture(const std::string& capture, const std::string& name,
                           const std::function<void(CapturedBoot&&)>& on_boot) {
    CaptureSource source(capture, name);
    LineReader& in = source.reader();
    CaptureReader reader(in, on_boot);
    TextLine line;
    while (in.next(line)) reader.add(line);
    source.finish();
    return reader.finish(source.entry());
}

}  // namespace sim
