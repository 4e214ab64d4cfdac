#include "read/story.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "read/log_lines.h"

namespace sim {
namespace {

using Id = quarnel::contract::MessageId;

// clang-format off
// What the library logs, at the point of detection, when it refuses a call or cannot run the
// tool.
constexpr struct {
    Id id;
    Refusal refusal;
} kRefusals[] = {
    {Id::INVALID_ARGUMENTS, Refusal::kArguments},
    {Id::INVALID_LINK,      Refusal::kLink},
    {Id::ARGS_FULL,         Refusal::kArgvOverflow},
    {Id::FORK_FAILED,       Refusal::kFork},
    {Id::EXEC_FAILED,       Refusal::kExec},
    {Id::WAIT_FAILED,       Refusal::kWait},
};

// What the device profile logs about a property it could not use, and what the copy logs when
// it fails: the story keeps them as the library wrote them.
constexpr Id kProfileErrors[] = {
    Id::SLASH_IN_VALUE, Id::RADIO_UNREAD,  Id::RADIO_EMPTY,     Id::DEVICE_UNREAD, Id::DEVICE_EMPTY,
    Id::CARRIER_UNREAD, Id::CARRIER_EMPTY, Id::MULTISIM_UNREAD, Id::MULTISIM_EMPTY,
};
constexpr Id kCopyErrors[] = {
    Id::ARCHIVE_STAT,      Id::PARTITION_OPEN,  Id::PARTITION_SIZE,  Id::ERRNO,
    Id::ARCHIVE_TOO_LARGE, Id::ARCHIVE_DAMAGED, Id::PARTITION_WRITE, Id::ARCHIVE_CHANGED,
};
// The ladder's rungs, each named by the line that leaves the one before.
constexpr struct {
    Id id;
    const char* next_rung;
} kRungs[] = {
    {Id::ARCHIVE_TRY_PRODUCT, "product-radio"},
    {Id::ARCHIVE_TRY_RADIO,   "radio"},
    {Id::ARCHIVE_TRY_DEFAULT, "default"},
    {Id::ARCHIVE_NONE,        nullptr},
};
// clang-format on

template <std::size_t N>
bool one_of(const LibraryLine& line, const Id (&ids)[N]) {
    for (Id id : ids) {
        if (is(line, id)) return true;
    }
    return false;
}

// "open_gzfsg: b_radio=1, b_multisim=1" as "b_radio=1, b_multisim=1": what follows the line's
// label.
std::string after_label(std::string_view text) {
    const std::size_t colon = text.find(": ");
    return std::string(colon == std::string_view::npos ? text : text.substr(colon + 2));
}

}  // namespace

void StoryReader::add(std::string_view tag, std::string_view text, std::optional<LineTime> time) {
    if (tag != quarnel::contract::kLogTag) return;
    const auto line = read_library_line(text);
    add_read(line ? &*line : nullptr, text, time);
}

void StoryReader::add_read(const LibraryLine* line, std::string_view text,
                           std::optional<LineTime> time) {
    add_time(line, time);
    if (line == nullptr) return;
    // Blanks a paste added after the message are no part of it (nor of its last field).
    const std::string_view t = without_trailing_blanks(without_newline(text));
    add_fsg(*line, t);
    add_transfer(*line, t);
}

void StoryReader::add_time(const LibraryLine* line, const std::optional<LineTime>& time) {
    CallTimes& t = times;
    if (!time) {
        t.untimed = true;
        return;
    }
    if (!t.first) t.first = time;
    t.last = time;
    if (line == nullptr) return;
    const auto first = [&time](std::optional<LineTime>& at) {
        if (!at) at = time;
    };
    if (one_of(*line, kProfileErrors) || is(*line, Id::PROFILE_FLAGS) ||
        is(*line, Id::PROFILE_MORE_FLAGS) || is(*line, Id::HWREV) || is(*line, Id::ARCHIVE_FIRST)) {
        first(t.profile);
    } else if (is(*line, Id::ARCHIVE_OPENED) || is(*line, Id::ARCHIVE_NONE)) {
        if (t.profile) first(t.ladder);
    } else if (is(*line, Id::OPENING_PARTITION)) {
        first(t.copy);
    } else if (is(*line, Id::COPY_DONE) || one_of(*line, kCopyErrors)) {
        if (t.copy) first(t.copied);
    } else if (is(*line, Id::PORT_TESTING)) {
        first(t.port);
    } else if (is(*line, Id::PORT_LOCATED) || is(*line, Id::PORT_NOT_FOUND)) {
        if (t.port) first(t.answer);
    } else if (is(*line, Id::RUNNING)) {
        first(t.run);
    } else if (is(*line, Id::RETURN_VALUE)) {
        if (t.run) first(t.returned);
    }
}

void StoryReader::add_fsg(const LibraryLine& line, std::string_view text) {
    FsgStory& s = fsg;
    const auto field = [&line](std::size_t i) { return std::string(line.fields.at(i)); };
    if (one_of(line, kProfileErrors) && !ladder_started_) {
        s.profile_errors.emplace_back(text);
    } else if (is(line, Id::PROFILE_FLAGS) || is(line, Id::PROFILE_MORE_FLAGS)) {
        s.ran = true;
        s.flags += (s.flags.empty() ? "" : ", ") + after_label(text);
    } else if (is(line, Id::HWREV)) {
        s.hw_revision = field(0);
    } else if (is(line, Id::ARCHIVE_FIRST)) {
        s.ran = true;
        ladder_started_ = true;
    } else if (is(line, Id::ARCHIVE_OPENED)) {
        s.attempts.push_back({field(0), rung_, true});
        s.archive = field(0);
    } else if (is(line, Id::OPENING_PARTITION)) {
        s.partition = field(0);
    } else if (is(line, Id::COPY_DONE)) {
        s.bytes = std::strtoll(field(0).c_str(), nullptr, 10);
        s.partition = field(1);
    } else if (one_of(line, kCopyErrors)) {
        s.errors.emplace_back(text);
    } else {
        for (const auto& r : kRungs) {
            if (!is(line, r.id)) continue;
            s.attempts.push_back({field(0), rung_, false});
            if (r.next_rung != nullptr) rung_ = r.next_rung;
        }
    }
}

void StoryReader::add_transfer(const LibraryLine& line, std::string_view text) {
    TransferStory& s = transfer;
    const auto field = [&line](std::size_t i) { return std::string(line.fields.at(i)); };
    if (is(line, Id::MDM_AND_LINK)) {
        s.mdm = field(0);
        s.link = field(1);
    } else if (is(line, Id::USING_MAPPING)) {
        s.record = field(0);
    } else if (is(line, Id::NO_IMAGE_DIR)) {
        s.map_misses.push_back(field(0));
    } else if (is(line, Id::FUSE_UPDATED)) {
        s.fuse_updates.push_back(after_label(text));
    } else if (is(line, Id::PORT_TESTING)) {
        s.port = field(0);
    } else if (is(line, Id::PORT_RETRYING)) {
        s.port_slow_phase = true;
    } else if (is(line, Id::PORT_NOT_FOUND)) {
        s.port_gave_up = true;
    } else if (is(line, Id::PORT_LOCATED)) {
        s.port_found = true;
    } else if (is(line, Id::RUNNING)) {
        s.command = field(0);
    } else if (is(line, Id::RETURN_VALUE)) {
        s.status_word = std::atoi(field(0).c_str());
    } else if (is(line, Id::TRANSFER_DONE)) {
        s.completed = true;
    } else if (s.refusal == Refusal::kNone) {
        for (const auto& r : kRefusals) {
            if (is(line, r.id)) s.refusal = r.refusal;
        }
    }
}

namespace {

void escape_text(std::string& text) {
    if (!is_plain(text)) text = escaped(text);
}
void escape_text(std::optional<std::string>& text) {
    if (text) escape_text(*text);
}
void escape_text(std::vector<std::string>& texts) {
    for (std::string& t : texts) escape_text(t);
}

}  // namespace

void escape_texts(FsgStory& s) {
    escape_text(s.flags);
    escape_text(s.hw_revision);
    escape_text(s.profile_errors);
    for (FsgAttempt& a : s.attempts) escape_text(a.path);
    escape_text(s.archive);
    escape_text(s.partition);
    escape_text(s.errors);
}

void escape_texts(TransferStory& t) {
    escape_text(t.mdm);
    escape_text(t.link);
    escape_text(t.record);
    escape_text(t.map_misses);
    escape_text(t.fuse_updates);
    escape_text(t.port);
    escape_text(t.command);
}

FsgStory read_fsg_story(const std::vector<LogRecord>& log) {
    StoryReader reader;
    for (const LogRecord& r : log) reader.add(r.tag, r.text, LineTime{r.time_us, {}});
    return reader.fsg;
}

}  // namespace sim
