// quarnel-sim explain LOGCAT: the "what happened" story of every boot that the library logged
// in a logcat capture from a phone (or from the simulator), printed as a simulated boot's is.
#pragma once

#include <optional>
#include <string>

namespace sim {

// Reads the capture ("-": standard input) and prints a story per boot. Returns 0 when the
// capture held at least one; throws DeviceError when it cannot be read or holds no line of
// the library's. With plot, the phases of the boots told are drawn in that SVG file.
int run_explain(const std::string& capture, const std::optional<std::string>& plot);

// explain --reproduce DIR [--boot N]: the stories as run_explain prints them, then a device
// directory per boot (DIR itself for one, DIR/boot-N for several; boot: that one alone) whose
// simulated boot tells the same story.
int run_explain(const std::string& capture, const std::optional<std::string>& plot,
                const std::optional<std::string>& reproduce, unsigned boot);

}  // namespace sim
