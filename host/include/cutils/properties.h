/* Host stand-in for the device's libcutils property API, as far as libquarnel uses it. */
#ifndef QUARNEL_HOST_CUTILS_PROPERTIES_H
#define QUARNEL_HOST_CUTILS_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_VALUE_MAX 92

/* Copies key's value (at most PROPERTY_VALUE_MAX - 1 bytes, NUL-terminated) into value and
 * returns its length. An absent key, or one set to the empty value, gives the default (cut to
 * the same bound) and its length, or 0 with an empty value when default_value is NULL. */
int property_get(const char *key, char *value, const char *default_value);

#ifdef __cplusplus
}
#endif

#endif
