// What one call of the library did, read back from its own log lines. The library is the
// source of truth: nothing here decides what it should have done, only what it said it did.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_lines.h"
#include "logcat.h"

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

// Both stories read one line at a time, for a capture too large to keep: read_fsg_story and
// read_transfer_story are this reader over a whole log.
class StoryReader {
  public:
    // One message; those of other tags are passed over.
    void add(std::string_view tag, std::string_view text);

    FsgStory fsg;
    TransferStory transfer;

  private:
    void add_fsg(const LibraryLine& line, std::string_view text);
    void add_transfer(const LibraryLine& line, std::string_view text);

    std::string rung_ = "first choice";
    bool ladder_started_ = false;  // the profile is read, and its errors logged, before
};

// The JSON forms shared by the boot's document and the matrix's, whose layout is
// kSchemaVersion's (described in the README).
inline constexpr int kSchemaVersion = 1;
void to_json(nlohmann::json& j, const LogRecord& r);
void to_json(nlohmann::json& j, const FsgAttempt& a);
// "b_factory=0, b_device=1" as {"b_factory": 0, "b_device": 1}.
nlohmann::json flags_json(const std::string& flags);

}  // namespace sim

namespace nlohmann {

// An unset optional is null.
template <typename T>
struct adl_serializer<std::optional<T>> {
    static void to_json(json& j, const std::optional<T>& v) { j = v ? json(*v) : json(nullptr); }
};

}  // namespace nlohmann
