// What a boot's story leaves to check next, for the person at the bench: read from the same
// outcome the summary shows, the simulated one or the one read back from a capture.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "outcome.h"

namespace sim {

// The image directories of the records that claimed the modem's name but were passed over,
// in table order: the library logs only that one was missing ("Unable to find ...").
std::vector<std::string> missed_image_dirs(const TransferStory& transfer);

// What a message the library logs while it reads the profile means for this phone, or "" when
// it speaks for itself.
std::string profile_error_meaning(const std::string& error);

// An archive the boot could have had that lies a slip of a letter or two from a name the
// ladder tried and missed: the archive someone put in place under a mistyped name.
struct NearArchive {
    std::string name;    // as seen
    std::string wanted;  // the name tried that it is nearest
    std::string rung;    // of that name: "first choice", "product-radio", ...
    std::size_t slips = 0;
};
inline constexpr std::size_t kNearListed = 4;

// On a fallback or no archive, the archives of outcome.archives_seen nearest to the names the
// ladder missed, in the order seen; at most kNearListed.
std::vector<NearArchive> near_archives(const BootOutcome& outcome);

// The enforced denial of the port that kept the library from seeing it, when the port wait
// gave up: the cause in place of the PCIe link.
const Denial* denied_port(const BootOutcome& outcome);

// A warning per permissive denial: what enforcing would deny, and the rule it lacks.
std::vector<std::string> denial_warnings(const BootOutcome& outcome);

// The modem name the caller passed when no record claims it and the DEFAULT record served:
// what to check, with the record nearest to it.
std::optional<std::string> modem_name_check(const TransferStory& transfer);

// One line per thing to look at, most likely cause first; empty for a clean boot.
std::vector<std::string> next_checks(const BootOutcome& outcome);

// What the result means, from what the library logged and how the tool ended.
std::string boot_meaning(const BootOutcome& outcome);

// The bring-up failures staged for a boot, one line each, for its header and its JSON.
std::vector<std::string> rehearsal_lines(const Rehearsed& rehearsed);

}  // namespace sim
