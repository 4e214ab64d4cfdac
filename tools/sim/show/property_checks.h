// What a capture's properties (a bugreport's SYSTEM PROPERTIES, or a property file given with
// it) say against what the log shows the library did with them: the slot it wrote, the secure
// image it swapped in, each field of the archive name it tried first. The library is the
// source of truth for what it did; a contradiction says the properties are not the ones the
// boot saw, or that the phone's build reads them otherwise than its people think.
#pragma once

#include <string>
#include <vector>

#include "outcome.h"
#include "read/capture.h"

namespace sim {

// One note per contradiction, naming the property's line and the log's.
std::vector<std::string> property_contradictions(const BootOutcome& outcome,
                                                 const std::vector<CapturedProperty>& properties);

}  // namespace sim
