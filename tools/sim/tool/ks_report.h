// What the simulator tells its stand-in transfer tool (through the environment the library's
// execvp passes on) and what the tool leaves behind for the simulator to show.
#pragma once

#include <string>
#include <vector>

namespace sim {

// Directory in the sandbox where the tool writes "argv" (its arguments, each ended by NUL)
// and "findings" (one "kind<TAB>text" line per problem).
inline constexpr char kKsReportEnv[] = "QUARNEL_SIM_KS_REPORT";
inline constexpr char kKsExitEnv[] = "QUARNEL_SIM_KS_EXIT";      // exit with this code
inline constexpr char kKsSignalEnv[] = "QUARNEL_SIM_KS_SIGNAL";  // die by this signal number
// The boot slot's A/B partitions, space-separated "unsuffixed=slot's" path pairs
// (".../mdm1m9kefs3=.../mdm1m9kefs3_b").
inline constexpr char kKsSlotPartitionsEnv[] = "QUARNEL_SIM_SLOT_PARTITIONS";

struct KsFinding {
    std::string kind;  // "missing", "empty", "port", "slot", "usage"
    std::string text;
};

struct KsReport {
    bool ran = false;
    std::vector<std::string> argv;
    std::vector<KsFinding> findings;
    unsigned images = 0;  // -s values served
};

KsReport read_ks_report(const std::string& dir);

}  // namespace sim
