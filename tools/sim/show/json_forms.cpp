/*
 * Turns log records, FSG attempts and the flags text into nlohmann JSON values, the two to_json
 * overloads being found by the library through argument-dependent lookup.
 */
#include "show/json_forms.h"

#include <algorithm>
#include <cstdlib>

namespace sim {

void to_json(nlohmann::json& j, const LogRecord& r) {
    j = {{"time", static_cast<double>(r.time_us) / 1e6},
         {"pid", r.pid},
         {"tid", r.tid},
         {"priority", r.priority},
         {"tag", r.tag},
         {"text", r.text}};
}

void to_json(nlohmann::json& j, const FsgAttempt& a) {
    j = {{"path", a.path}, {"rung", a.rung}, {"opened", a.opened}};
}

nlohmann::json flags_json(const std::string& flags) {
    // Starting from an object makes empty flags give {} rather than null.
    nlohmann::json j = nlohmann::json::object();
    std::size_t start = 0;
    while (start < flags.size()) {
        // The last pair has no comma after it, so npos is cut to the text's size.
        const std::size_t comma = std::min(flags.find(", ", start), flags.size());
        const std::string pair = flags.substr(start, comma - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            const std::string value = pair.substr(eq + 1);
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            // strtol stops at once on an empty value and would pass it as 0, hence the check; "1a"
            // stays a string.
            j[pair.substr(0, eq)] =
                !value.empty() && *end == '\0' ? nlohmann::json(number) : nlohmann::json(value);
        }
        start = comma + 2;
    }
    return j;
}

}  // namespace sim
