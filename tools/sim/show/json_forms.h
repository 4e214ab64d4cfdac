// The JSON forms of the simulator's documents, in one place: the boot's (--format json), the
// matrix's and the list's. Their layout is kSchemaVersion's, described in the README; a change
// that takes or renames a field raises it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/json_optional.h"
#include "read/log_record.h"
#include "read/story.h"

namespace sim {

inline constexpr int kSchemaVersion = 1;

void to_json(nlohmann::json& j, const LogRecord& r);
void to_json(nlohmann::json& j, const FsgAttempt& a);

// "b_factory=0, b_device=1" as {"b_factory": 0, "b_device": 1}.
nlohmann::json flags_json(const std::string& flags);

}  // namespace sim
