/*
 * Turns what was read from one SKU's log into the short strings of the matrix; the last attempt
 * stands for the rung that served.
 */
#include "show/matrix_marks.h"

#include <catalogue.h>

#include "base/text.h"

namespace sim {

std::string mark(const FsgStory& f) {
    if (!f.archive) return "NO ARCHIVE";
    // The default archive is checked before the rung, so it reads as DEFAULT whichever rung led to
    // it.
    if (file_name(*f.archive) == quarnel::contract::kDefaultArchive) {
        return std::string("DEFAULT ") + quarnel::contract::kDefaultArchive;
    }
    return f.attempts.empty() || f.attempts.back().rung == "first choice"
               ? ""
               : "fallback: " + f.attempts.back().rung;
}

std::vector<std::string> ladder(const FsgStory& f) {
    std::vector<std::string> names;
    for (const FsgAttempt& a : f.attempts) names.push_back(file_name(a.path));
    return names;
}

std::string partition_name(const FsgStory& f) {
    return f.partition ? file_name(*f.partition) : "";
}

}  // namespace sim
