/*
 * Stand-in for bionic's <sys/system_properties.h>, as far as AOSP's <cutils/properties.h>
 * needs it: the two bounds it renames PROPERTY_KEY_MAX and PROPERTY_VALUE_MAX. Bionic's
 * values; a phone's libc reads a property value into at most PROP_VALUE_MAX bytes.
 */
#ifndef QUARNEL_BIONIC_SYS_SYSTEM_PROPERTIES_H
#define QUARNEL_BIONIC_SYS_SYSTEM_PROPERTIES_H

#include <sys/cdefs.h>

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

#endif
