// How long each phase of one call took, from the times of the library's own log lines, and
// the phases drawn on a time line as a standalone SVG.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "read/story.h"

namespace sim {

struct Phase {
    enum class State {
        kTimed,      // both ends logged, one duration
        kNotLogged,  // an end is not in the log
        kAmbiguous,  // local times in the hour the clock went back: more than one duration
        kBackward,   // the clock went back between the ends: no duration
        kUntimed,    // the log's format carries no times
    };
    const char* id = "";    // "profile", "efs_copy", "port_wait", "tool", "total"
    const char* name = "";  // "profile and ladder"
    State state = State::kNotLogged;
    long long start_us = 0, end_us = 0;  // kTimed: the ends, on the log's clock
    std::vector<long long> durations;    // kAmbiguous: every one the capture allows
};

// The four phases in the order the library runs them, then the call's total.
std::vector<Phase> call_phases(const CallTimes& times);

// "7.004 s"
std::string duration_text(long long us);

// What a phase's row says after its name: its duration, or why it has none.
std::string phase_text(const Phase& p);

// {"profile": {"start": s, "end": s, "seconds": s, "state": "timed"}, ...}: times in seconds
// since the Unix epoch on the log's clock, as the log records give them; null where unknown.
nlohmann::json phases_json(const std::vector<Phase>& phases);

// How a boot ended, as its mark on the plot shows it.
enum class PlotEnd { kUnknown, kBooted, kFailed, kToolExit };

// The mark of a call's result (0, 1, 2); kUnknown when the capture holds no end of the call.
PlotEnd plot_end(int result, bool ended);

// One boot's group of rows on the plot.
struct PlotGroup {
    std::string title;  // any text: a capture's names are escaped
    std::vector<Phase> phases;
    PlotEnd end = PlotEnd::kUnknown;
};

// The groups as an SVG 1.1 document, with no script and no external resource. Every group
// shares one time axis, from each boot's first line, on a scale that is linear below a
// millisecond and logarithmic above (a 3 ms boot and a 100 s port wait both read), its ticks
// drawn across all groups; each boot's end is marked where it came, by how it ended.
std::string phases_svg(const std::vector<PlotGroup>& groups, const std::string& title);

// Writes the document to path, or to fd (path naming it in messages), closing it; throws
// DeviceError when it cannot.
void write_plot(const std::string& path, const std::string& svg);
void write_plot(int fd, const std::string& path, const std::string& svg);

}  // namespace sim
