// The host stand-ins of <cutils/properties.h> and <android/log.h> against AOSP's, included here
// first, with the stand-ins in a namespace of their own: the functions the library calls have
// the same types, and the bound and the priorities the same values.
#include <android/log.h>
#include <cutils/properties.h>

#include <type_traits>

constexpr int kRealPropertyValueMax = PROPERTY_VALUE_MAX;
#undef PROPERTY_VALUE_MAX

namespace standin {
#include QUARNEL_STANDIN_PROPERTIES_H
#include QUARNEL_STANDIN_LOG_H
}  // namespace standin

static_assert(PROPERTY_VALUE_MAX == kRealPropertyValueMax, "PROPERTY_VALUE_MAX");

// The printf format attribute is no part of a function's type; the types are compared without it.
#pragma GCC diagnostic ignored "-Wignored-attributes"
static_assert(std::is_same_v<decltype(standin::property_get), decltype(::property_get)>,
              "property_get");
static_assert(
    std::is_same_v<decltype(standin::__android_log_print), decltype(::__android_log_print)>,
    "__android_log_print");

#define QUARNEL_SAME_PRIORITY(name) \
    static_assert(static_cast<int>(standin::name) == static_cast<int>(::name), #name)
QUARNEL_SAME_PRIORITY(ANDROID_LOG_UNKNOWN);
QUARNEL_SAME_PRIORITY(ANDROID_LOG_DEFAULT);
QUARNEL_SAME_PRIORITY(ANDROID_LOG_VERBOSE);
QUARNEL_SAME_PRIORITY(ANDROID_LOG_DEBUG);
QUARNEL_SAME_PRIORITY(ANDROID_LOG_INFO);
QUARNEL_SAME_PRIORITY(ANDROID_LOG_WARN);
QUARNEL_SAME_PRIORITY(ANDROID_LOG_ERROR);
QUARNEL_SAME_PRIORITY(ANDROID_LOG_FATAL);
QUARNEL_SAME_PRIORITY(ANDROID_LOG_SILENT);
