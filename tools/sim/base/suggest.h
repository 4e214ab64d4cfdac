// The property keys the library reads, and the nearest of them to a key that it does not: a
// typo in a property file, a --prop or a SKU column would otherwise leave the key unread and
// the boot quietly on its default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Every key the library reads.
std::vector<std::string_view> library_keys();

// True when the library reads key.
bool library_reads(std::string_view key);

// The key the library reads that key most likely meant, or "" when none is close.
std::string nearest_library_key(std::string_view key);

// The candidate that word most likely meant, letter case aside (a slip of at most two
// characters: matirx for matrix, SDX55 for SDX55M), or "" when none is close.
std::string nearest_word(std::string_view word, const std::vector<std::string_view>& candidates);

// The slips between a and b, letter case aside (an edit distance), counted up to limit: a name
// on a phone that is "one letter off" the one the library made.
std::size_t slips(std::string_view a, std::string_view b, std::size_t limit);

// "the library never reads ro.carier; did you mean ro.carrier?", for a key the library does
// not read.
std::string unread_key_message(std::string_view key);

}  // namespace sim
