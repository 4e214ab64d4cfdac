#include "read/story.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "read/log_lines.h"

namespace sim {
namespace {

// clang-format off
// What the library logs, at the point of detection, when it refuses a call or cannot run the
// tool.
constexpr struct {
    std::size_t row;  // row_of the catalogue's id
    Refusal refusal;
} kRefusals[] = {
    {row_of("INVALID_ARGUMENTS"), Refusal::kArguments},
    {row_of("INVALID_LINK"),      Refusal::kLink},
    {row_of("ARGS_FULL"),         Refusal::kArgvOverflow},
    {row_of("FORK_FAILED"),       Refusal::kFork},
    {row_of("EXEC_FAILED"),       Refusal::kExec},
    {row_of("WAIT_FAILED"),       Refusal::kWait},
};

// What the device profile logs about a property it could not use, and what the copy logs when
// it fails: the story keeps them as the library wrote them.
constexpr std::size_t kProfileErrors[] = {
    row_of("SLASH_IN_VALUE"), row_of("RADIO_UNREAD"),    row_of("RADIO_EMPTY"),
    row_of("DEVICE_UNREAD"),  row_of("DEVICE_EMPTY"),    row_of("CARRIER_UNREAD"),
    row_of("CARRIER_EMPTY"),  row_of("MULTISIM_UNREAD"), row_of("MULTISIM_EMPTY"),
};
constexpr std::size_t kCopyErrors[] = {
    row_of("ARCHIVE_STAT"),    row_of("PARTITION_OPEN"),    row_of("PARTITION_SIZE"),
    row_of("ERRNO"),           row_of("ARCHIVE_TOO_LARGE"), row_of("ARCHIVE_DAMAGED"),
    row_of("PARTITION_WRITE"), row_of("ARCHIVE_CHANGED"),
};
// The ladder's rungs, each named by the line that leaves the one before.
constexpr struct {
    std::size_t row;  // row_of the catalogue's id
    const char* next_rung;
} kRungs[] = {
    {row_of("ARCHIVE_TRY_PRODUCT"), "product-radio"},
    {row_of("ARCHIVE_TRY_RADIO"),   "radio"},
    {row_of("ARCHIVE_TRY_DEFAULT"), "default"},
    {row_of("ARCHIVE_NONE"),        nullptr},
};
// clang-format on

// Whether every id of these tables is the catalogue's.
constexpr bool all_rows_known() {
    constexpr std::size_t rows = std::size(quarnel::contract::kMessages);
    for (const auto& r : kRefusals) {
        if (r.row >= rows) return false;
    }
    for (const std::size_t r : kProfileErrors) {
        if (r >= rows) return false;
    }
    for (const std::size_t r : kCopyErrors) {
        if (r >= rows) return false;
    }
    for (const auto& r : kRungs) {
        if (r.row >= rows) return false;
    }
    return true;
}
static_assert(all_rows_known(), "an id of the story's tables is no row of the catalogue");

// Whether line is the catalogue's row at place row.
bool at_row(const LibraryLine& line, std::size_t row) {
    return line.message == &quarnel::contract::kMessages[row];
}

template <std::size_t N>
bool one_of(const LibraryLine& line, const std::size_t (&rows)[N]) {
    for (const std::size_t row : rows) {
        if (at_row(line, row)) return true;
    }
    return false;
}

// "open_gzfsg: b_radio=1, b_multisim=1" as "b_radio=1, b_multisim=1": what follows the line's
// label.
std::string after_label(std::string_view text) {
    // Cut at the first ": " only, so later colons stay: "Updated fuse file: 42:/a as 42:/b" gives
    // "42:/a as 42:/b". A text without a label comes back whole.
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
    const std::string_view t = without_newline(text);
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
    if (one_of(*line, kProfileErrors) || is_row<row_of("PROFILE_FLAGS")>(*line) ||
        is_row<row_of("PROFILE_MORE_FLAGS")>(*line) || is_row<row_of("HWREV")>(*line) ||
        is_row<row_of("ARCHIVE_FIRST")>(*line)) {
        first(t.profile);
    } else if (is_row<row_of("ARCHIVE_OPENED")>(*line) || is_row<row_of("ARCHIVE_NONE")>(*line)) {
        if (t.profile) first(t.ladder);
    } else if (is_row<row_of("OPENING_PARTITION")>(*line)) {
        first(t.copy);
    } else if (is_row<row_of("COPY_DONE")>(*line) || one_of(*line, kCopyErrors)) {
        if (t.copy) first(t.copied);
    } else if (is_row<row_of("PORT_TESTING")>(*line)) {
        first(t.port);
    } else if (is_row<row_of("PORT_LOCATED")>(*line) || is_row<row_of("PORT_NOT_FOUND")>(*line)) {
        if (t.port) first(t.answer);
    } else if (is_row<row_of("RUNNING")>(*line)) {
        first(t.run);
    } else if (is_row<row_of("RETURN_VALUE")>(*line)) {
        if (t.run) first(t.returned);
    }
}

void StoryReader::add_fsg(const LibraryLine& line, std::string_view text) {
    FsgStory& s = fsg;
    const auto field = [&line](std::size_t i) { return std::string(line.fields.at(i)); };
    if (one_of(line, kProfileErrors) && !ladder_started_) {
        s.profile_errors.emplace_back(text);
    } else if (is_row<row_of("PROFILE_FLAGS")>(line) ||
               is_row<row_of("PROFILE_MORE_FLAGS")>(line)) {
        s.ran = true;
        s.flags += (s.flags.empty() ? "" : ", ") + after_label(text);
    } else if (is_row<row_of("HWREV")>(line)) {
        s.hw_revision = field(0);
    } else if (is_row<row_of("ARCHIVE_FIRST")>(line)) {
        s.ran = true;
        ladder_started_ = true;
    } else if (is_row<row_of("ARCHIVE_OPENED")>(line)) {
        s.attempts.push_back({field(0), rung_, true});
        s.archive = field(0);
    } else if (is_row<row_of("OPENING_PARTITION")>(line)) {
        s.partition = field(0);
    } else if (is_row<row_of("COPY_DONE")>(line)) {
        s.bytes = std::strtoll(field(0).c_str(), nullptr, 10);
        s.partition = field(1);
    } else if (one_of(line, kCopyErrors)) {
        s.errors.emplace_back(text);
    } else {
        for (const auto& r : kRungs) {
            if (!at_row(line, r.row)) continue;
            s.attempts.push_back({field(0), rung_, false});
            if (r.next_rung != nullptr) rung_ = r.next_rung;
        }
    }
}

void StoryReader::add_transfer(const LibraryLine& line, std::string_view text) {
    TransferStory& s = transfer;
    const auto field = [&line](std::size_t i) { return std::string(line.fields.at(i)); };
    if (is_row<row_of("MDM_AND_LINK")>(line)) {
        s.mdm = field(0);
        s.link = field(1);
    } else if (is_row<row_of("USING_MAPPING")>(line)) {
        s.record = field(0);
    } else if (is_row<row_of("NO_IMAGE_DIR")>(line)) {
        s.map_misses.push_back(field(0));
    } else if (is_row<row_of("FUSE_UPDATED")>(line)) {
        s.fuse_updates.push_back(after_label(text));
    } else if (is_row<row_of("PORT_TESTING")>(line)) {
        s.port = field(0);
    } else if (is_row<row_of("PORT_RETRYING")>(line)) {
        s.port_slow_phase = true;
    } else if (is_row<row_of("PORT_NOT_FOUND")>(line)) {
        s.port_gave_up = true;
    } else if (is_row<row_of("PORT_LOCATED")>(line)) {
        s.port_found = true;
    } else if (is_row<row_of("RUNNING")>(line)) {
        s.command = field(0);
    } else if (is_row<row_of("RETURN_VALUE")>(line)) {
        s.status_word = std::atoi(field(0).c_str());
    } else if (is_row<row_of("TRANSFER_DONE")>(line)) {
        s.completed = true;
    } else if (s.refusal == Refusal::kNone) {
        for (const auto& r : kRefusals) {
            if (at_row(line, r.row)) s.refusal = r.refusal;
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

TransferStory read_transfer_story(const std::vector<LogRecord>& log) {
    StoryReader reader;
    for (const LogRecord& r : log) reader.add(r.tag, r.text, LineTime{r.time_us, {}});
    return reader.transfer;
}

}  // namespace sim
