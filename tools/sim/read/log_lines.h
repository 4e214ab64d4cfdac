// The library's log lines read back by the catalogue's own rows: a line's text is matched
// against every format the library logs, and its fields are taken out as the format put them
// in. A changed format changes what is read, with no copy of its words here to drift.
#pragma once

#include <catalogue.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace sim {

// The most conversions one format of the catalogue holds.
constexpr std::size_t most_conversions() {
    std::size_t most = 0;
    for (const quarnel::contract::Message& m : quarnel::contract::kMessages) {
        std::size_t n = 0;
        for (const char* p = m.format; *p != '\0'; ++p) {
            if (*p != '%') continue;
            if (p[1] == '%') {
                ++p;
            } else {
                ++n;
            }
        }
        most = n > most ? n : most;
    }
    return most;
}

// The values of a line's conversions, views into its text, held in place: every line of a
// capture is read, and none of them allocates.
class LineFields {
  public:
    static constexpr std::size_t kMax = most_conversions();

    void push_back(std::string_view v) { values_[size_++] = v; }  // at most kMax
    void pop_back() { --size_; }
    std::size_t size() const { return size_; }
    std::string_view at(std::size_t i) const {
        if (i >= size_) std::abort();  // a row's conversion that its format lacks
        return values_[i];
    }
    const std::string_view* begin() const { return values_; }
    const std::string_view* end() const { return values_ + size_; }
    std::string_view* begin() { return values_; }
    std::string_view* end() { return values_ + size_; }

  private:
    std::string_view values_[kMax > 0 ? kMax : 1];
    std::size_t size_ = 0;
};

struct LibraryLine {
    const quarnel::contract::Message* message = nullptr;
    LineFields fields;  // one per conversion, views into the text
};

// The row whose format made text (the message as logged, a trailing newline and blanks
// allowed to be lost), with the values of its %s, %d and %ld; nullopt for a text no row makes.
// Where two formats fit, the one with more fixed text wins ("Couldn't open %s, trying default
// for radio" over "Couldn't open %s"). Bounded: each conversion tries at most a few places.
std::optional<LibraryLine> read_library_line(std::string_view text);

// The catalogue's row of id ("RUNNING"); a name the catalogue lacks is a programming error, so
// this is for ids written in the simulator's own code, checked by its tests.
const quarnel::contract::Message& message_row(std::string_view id);

// The place of the catalogue's row id in its table; the table's size for an id it lacks.
constexpr std::size_t row_of(std::string_view id) {
    std::size_t i = 0;
    for (const quarnel::contract::Message& m : quarnel::contract::kMessages) {
        if (id == m.id) return i;
        ++i;
    }
    return i;
}

// True when line is the catalogue's row at place row: a comparison of places, for code that
// tells every line of a capture apart. is_row<row_of("RUNNING")>(line): the place is found as
// the program is compiled, and an id the catalogue lacks does not compile.
template <std::size_t row>
bool is_row(const LibraryLine& line) {
    static_assert(row < std::size(quarnel::contract::kMessages),
                  "no row of the catalogue has this id");
    return line.message == &quarnel::contract::kMessages[row];
}

// True when line is the catalogue's row of id. Most ids differ from the first characters on:
// the row's id is compared as far as it agrees, its length never taken.
inline bool is(const LibraryLine& line, std::string_view id) {
    if (line.message == nullptr) return false;
    const char* m = line.message->id;
    for (const char c : id) {
        if (*m != c) return false;
        ++m;
    }
    return *m == '\0';
}

}  // namespace sim
