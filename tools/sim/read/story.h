// What one call of the library did, read back from its own log lines. The library is the
// source of truth: nothing here decides what it should have done, only what it said it did.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "read/log_lines.h"
#include "read/log_record.h"

namespace sim {

struct FsgAttempt {
    std::string path;
    std::string rung;  // "first choice", "product-radio", "radio", "default"
    bool opened = false;
};

struct FsgStory {
    bool ran = false;                         // the library logged FSG provisioning at all
    std::string flags;                        // "b_factory=0, b_device=1, ..." as logged
    std::optional<std::string> hw_revision;   // "kiv_hw_rev_str is %s"
    std::vector<std::string> profile_errors;  // logged while the profile was read
    std::vector<FsgAttempt> attempts;
    std::optional<std::string> archive;    // the path that opened
    std::optional<std::string> partition;  // "Opening the file path: %s"
    std::optional<long long> bytes;        // "Success: write %ld bytes ..."
    std::vector<std::string> errors;       // failures after the ladder, as logged
};

FsgStory read_fsg_story(const std::vector<LogRecord>& log);

// Every text the story took from the log, escaped as any text from an input is shown (a
// capture's lines may hold any bytes): for a story about to be shown, once its lines are read.
void escape_texts(FsgStory& s);

// A call the library refused, or a transfer tool it could not start or wait for.
enum class Refusal {
    kNone,
    kArguments,     // "Invalid arguments passed"
    kLink,          // "Invalid MDM and link type"
    kArgvOverflow,  // "No more room for execve arguments"
    kFork,          // "Forking new process failed"
    kExec,          // "Spawning process using execvp failed"
    kWait,          // "Waiting for the transfer tool failed..."
};

struct TransferStory {
    std::optional<std::string> mdm;  // "MDM name '%s', Link type '%s'"
    std::string link;
    std::string record;                     // "Using sahara mapping for %s"
    std::vector<std::string> map_misses;    // "Unable to find %s.Using default mapping"
    std::vector<std::string> fuse_updates;  // "Updated fuse file: %s as %s"
    std::optional<std::string> port;        // "Testing if file(port) ..."
    bool port_slow_phase = false;
    bool port_found = false;
    bool port_gave_up = false;
    std::optional<std::string> command;  // the "Running '%s'" text
    std::optional<int> status_word;      // "Process return value %d"
    bool completed = false;              // "Sahara transfer completed successfully"
    Refusal refusal = Refusal::kNone;    // the first one logged
};

TransferStory read_transfer_story(const std::vector<LogRecord>& log);

void escape_texts(TransferStory& t);

// When a line was logged, on the log's clock (microseconds since the Unix epoch, or since the
// phone started). other: the second reading of a local time without a zone in the hour the
// clock went back, which the capture cannot tell from the first.
struct LineTime {
    long long us = 0;
    std::optional<long long> other;
};

// The times of the lines that bound each phase of one call: unset where the log holds no such
// line (or holds it without a time).
struct CallTimes {
    bool untimed = false;                     // a line of the call carried no time
    std::optional<LineTime> first, last;      // the call's first and last line
    std::optional<LineTime> profile, ladder;  // the first profile line; the archive opened or none
    std::optional<LineTime> copy, copied;     // the partition opened; written, or the copy's error
    std::optional<LineTime> port, answer;     // the port tested; located or not found
    std::optional<LineTime> run, returned;    // the tool run; its return value
};

// Both stories read one line at a time, for a capture too large to keep: read_fsg_story and
// read_transfer_story are this reader over a whole log.
class StoryReader {
  public:
    // One message and its time (none: the log's format carries none); those of other tags are
    // passed over.
    void add(std::string_view tag, std::string_view text, std::optional<LineTime> time);
    // The same for a message of the library's tag already read by the catalogue's rows
    // (read_library_line of text; null for a text no row makes): each line is matched once.
    void add_read(const LibraryLine* line, std::string_view text, std::optional<LineTime> time);

    FsgStory fsg;
    TransferStory transfer;
    CallTimes times;

  private:
    void add_fsg(const LibraryLine& line, std::string_view text);
    void add_transfer(const LibraryLine& line, std::string_view text);
    void add_time(const LibraryLine* line, const std::optional<LineTime>& time);

    std::string rung_ = "first choice";
    bool ladder_started_ = false;  // the profile is read, and its errors logged, before
};

}  // namespace sim
