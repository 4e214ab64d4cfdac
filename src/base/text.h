// Text tests that never throw: the library links no C++ runtime, so std::string_view members
// that can throw (substr, compare with a position) stay out of it.
#pragma once

#include <string_view>

namespace quarnel {

constexpr bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text.data(), prefix.size()) == prefix;
}

constexpr bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           std::string_view(text.data() + text.size() - suffix.size(), suffix.size()) == suffix;
}

}  // namespace quarnel
