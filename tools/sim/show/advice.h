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

// One line per thing to look at, most likely cause first; empty for a clean boot.
std::vector<std::string> next_checks(const BootOutcome& outcome);

// What the result means, from what the library logged and how the tool ended.
std::string boot_meaning(const BootOutcome& outcome);

// The bring-up failures staged for a boot, one line each, for its header and its JSON.
std::vector<std::string> rehearsal_lines(const Rehearsed& rehearsed);

}  // namespace sim
