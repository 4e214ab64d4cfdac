// The library's only door to the device's system properties and log.
#pragma once

#include <android/log.h>

#include <cstddef>

namespace quarnel {

// The platform's largest property value, terminating NUL included.
inline constexpr std::size_t kPropertyValueMax = 92;
inline constexpr char kLogTag[] = "libquarnel";

using PropertyValue = char[kPropertyValueMax];

// Zero-fills value, then reads key. The result is the length stored: a set key's value, else
// the default's length, and below 1 for an absent key with a null default.
int read_property(const char* key, PropertyValue& value, const char* default_value);

// The same read into a caller's buffer of at least kPropertyValueMax bytes, not zero-filled
// first: the value overwrites only its own length and terminator.
int read_property_into(const char* key, char* value, const char* default_value);

}  // namespace quarnel

// Formats pass to the log as they stand; several end in "\n" on purpose.
#define QUARNEL_LOG(priority, ...) \
    ((void)__android_log_print((priority), ::quarnel::kLogTag, __VA_ARGS__))
#define QLOGD(...) QUARNEL_LOG(ANDROID_LOG_DEBUG, __VA_ARGS__)
#define QLOGI(...) QUARNEL_LOG(ANDROID_LOG_INFO, __VA_ARGS__)
#define QLOGE(...) QUARNEL_LOG(ANDROID_LOG_ERROR, __VA_ARGS__)
