// std::optional in nlohmann/json documents: an unset optional is null, both ways.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace nlohmann {

// An unset optional is null.
template <typename T>
struct adl_serializer<std::optional<T>> {
    static void to_json(json& j, const std::optional<T>& v) { j = v ? json(*v) : json(nullptr); }
    static void from_json(const json& j, std::optional<T>& v) {
        v = j.is_null() ? std::nullopt : std::optional<T>(j.get<T>());
    }
};

}  // namespace nlohmann
