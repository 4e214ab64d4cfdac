/*
 * Both reads hand their arguments to property_get and return its result unchanged, while the build
 * checks pin the catalogue's constants to the platform's.
 */
#include <cutils/properties.h>

#include <cstring>

#include "platform.h"

namespace quarnel {

// property_get is given no buffer size, so a smaller constant here would let a long value overrun
// PropertyValue.
static_assert(contract::kPropertyValueMax == PROPERTY_VALUE_MAX);
static_assert(ANDROID_LOG_DEBUG == contract::kDebug && ANDROID_LOG_INFO == contract::kInfo &&
              ANDROID_LOG_ERROR == contract::kError);

int read_property(const char* key, PropertyValue& value, const char* default_value) {
    // The array reference keeps sizeof at the full buffer; a pointer parameter would clear only a
    // pointer's width.
    std::memset(value, 0, sizeof(value));
    return property_get(key, value, default_value);
}

int read_property_into(const char* key, char* value, const char* default_value) {
    return property_get(key, value, default_value);
}

}  // namespace quarnel
