// Records every path that the process hands to gzopen and open (the library imports both
// dynamically, so these definitions in the fuzz executable stand in for zlib's and the C
// library's, and zlib's own open of the archive passes through here as well).
#pragma once

#include <string>
#include <vector>

namespace fuzz {

struct Opened {
    bool gz;  // through gzopen, else through open
    std::string path;
    int flags;  // open's flags; 0 for gzopen
};

void watch_paths(bool on);  // starts afresh when on
const std::vector<Opened>& opened_paths();

}  // namespace fuzz
