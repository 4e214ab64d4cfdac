// The library's only door to the device's system properties and log.
#pragma once

#include <android/log.h>

#include <cstddef>

#include "catalogue.h"

namespace quarnel {

// The platform's largest property value, terminating NUL included.
inline constexpr std::size_t kPropertyValueMax = contract::kPropertyValueMax;

using PropertyValue = char[kPropertyValueMax];

// Zero-fills value, then reads key. The result is the length stored: a set key's value, else
// the default's length, and below 1 for an absent key with a null default.
int read_property(const char* key, PropertyValue& value, const char* default_value);

// The same read into a caller's buffer of at least kPropertyValueMax bytes, not zero-filled
// first: the value overwrites only its own length and terminator.
int read_property_into(const char* key, char* value, const char* default_value);

}  // namespace quarnel

// QLOG(ID, args...) logs the catalogue's line QUARNEL_MSG_ID (catalogue.h) with its priority and
// format; the format reaches __android_log_print as a string literal, so -Wformat and FORTIFY
// check the arguments. Formats pass to the log as they stand; several end in "\n" on purpose.
#define QLOG(id, ...) QUARNEL_LOG_EXPANDED(QUARNEL_MSG_##id, ##__VA_ARGS__)
#define QUARNEL_LOG_EXPANDED(...) QUARNEL_LOG_PRINT(__VA_ARGS__)
#define QUARNEL_LOG_PRINT(priority, ...) \
    ((void)__android_log_print((priority), ::quarnel::contract::kLogTag, __VA_ARGS__))
