// What one call of the library did, read back from its own log lines. The library is the
// source of truth: nothing here decides what it should have done, only what it said it did.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim {

struct LogRecord {
    int priority = 0;
    std::string tag;
    std::string text;
};

// Every message kept by the host liblog since its last clear.
std::vector<LogRecord> kept_log();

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
    std::vector<std::string> failures;   // refusals and launch failures, as logged
};

TransferStory read_transfer_story(const std::vector<LogRecord>& log);

// The file name of an archive path: what the matrix and the summary show.
std::string archive_name(const std::string& path);

}  // namespace sim
