// A capture of the phone's log, read once from start to end whatever its size: `adb logcat` in
// any of its -v formats, a file, a pipe, a dumpstate bugreport (.txt, or the .zip that
// `adb bugreport` writes). Only the library's lines are kept, and of them only what the boots
// still open need; each boot is assembled from its lines and handed on once its story is whole.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "read/bugreport.h"
#include "read/logcat_line.h"
#include "read/story.h"

namespace sim {

// Of each list of one boot's story (errors, archives tried, image-map misses, fuse updates),
// the entries kept.
inline constexpr std::size_t kCaptureListed = 8;

// A boot the capture shows, handed on once it is over: another began in the same process,
// its section of a bugreport ended, or the capture did.
struct CapturedBoot {
    std::size_t number = 0;  // in the order the boots began, from 1
    int pid = 0;
    bool pid_known = true;
    long long first_line = 0;
    long long last_line = 0;
    std::string when;                  // its first line's time, "" when the capture has none
    bool timed = true;                 // every line of it carried a time
    FsgStory fsg;                      // their texts as the capture holds them: escape_texts before
    TransferStory transfer;            // showing them
    CallTimes times;                   // of the lines that bound each phase
    std::optional<long long> port_ms;  // from "Testing if file(port)" to its answer
    bool cut_by_next = false;          // the same process began another boot first
    // What the capture's clock or size leaves untold: an ambiguous or backward time, lines
    // past the first few of a kind.
    std::vector<std::string> notes;
};

struct CaptureTotals {
    long long lines = 0;
    long long foreign = 0;  // lines of other tags or programs
    std::size_t boots = 0;
    // A bugreport: the entry of the zip read ("" for a text), its log sections, and the
    // library's keys of its SYSTEM PROPERTIES.
    bool bugreport = false;
    std::string entry;
    std::vector<std::string> log_sections;  // "SYSTEM LOG (lines 12-3400)"
    bool has_properties = false;
    std::vector<CapturedProperty> properties;
    // Lines that name the library but read as no layout explain knows, and of the first few
    // hundred lines, how many were in each layout (why a capture shows no boot).
    long long unread = 0;
    std::string first_unread;
    long long first_unread_line = 0;
    std::size_t sampled = 0;
    std::size_t sampled_as[8] = {};  // by LogcatFormat
    long long raw_like = 0;          // lines that are the library's messages bare (-v raw)
};

// The library's result when the boot's lines say how it ended: 0, 1 or 2.
std::optional<int> call_result(const TransferStory& t);

// Reads capture ("-": standard input; name: as messages show it) and calls on_boot for each
// boot as it ends, then returns the counts. Throws DeviceError when the capture cannot be read:
// a directory, binary data, a damaged zip, a zip that inflates past its bounds.
CaptureTotals read_capture(const std::string& capture, const std::string& name,
                           const std::function<void(CapturedBoot&&)>& on_boot);

}  // namespace sim
