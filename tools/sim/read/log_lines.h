// The library's log lines read back by the catalogue's own rows: a line's text is matched
// against every format the library logs, and its fields are taken out as the format put them
// in. A changed format changes what is read, with no copy of its words here to drift.
#pragma once

#include <catalogue.h>

#include <optional>
#include <string_view>
#include <vector>

namespace sim {

struct LibraryLine {
    const quarnel::contract::Message* message = nullptr;
    std::vector<std::string_view> fields;  // one per conversion, views into the text
};

// The row whose format made text (the message as logged, a trailing newline and blanks
// allowed to be lost), with the values of its %s, %d and %ld; nullopt for a text no row makes.
// Where two formats fit, the one with more fixed text wins ("Couldn't open %s, trying default
// for radio" over "Couldn't open %s"). Bounded: each conversion tries at most a few places.
std::optional<LibraryLine> read_library_line(std::string_view text);

// True when line is the catalogue's row of id.
bool is(const LibraryLine& line, quarnel::contract::MessageId id);

}  // namespace sim
