/*
 * Controls of the host stand-ins for libcutils and liblog, for tests and desktop tools.
 * Not part of the device build: on a phone the real property service and logd stand here.
 */
#ifndef QUARNEL_HOST_H
#define QUARNEL_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Properties. The store starts with the build.prop-style file named by the environment
 * variable QUARNEL_PROPERTY_FILE, when set, loaded on first use. */

/* Sets key to value; NULL or "" makes the key absent, as on the device. A value longer
 * than 91 bytes is refused. Returns 0, or -1 when refused or the store is full. */
int quarnel_property_set(const char *key, const char *value);

/* Removes every key and forgets the read counts. */
void quarnel_property_reset(void);

/* Loads "key=value" lines (blank lines and lines starting with '#' are skipped; blanks
 * around key and value are dropped) into the store. Returns 0, or -1 with the line number
 * and the reason written into error (when not NULL). */
int quarnel_property_load_file(const char *path, char *error, size_t error_size);

/* How many times property_get asked for key since the last reset. */
unsigned quarnel_property_read_count(const char *key);

/* Log. Every message is kept in order and, unless echo is off, written to standard error
 * as a logcat "threadtime" line. */

/* Turns the standard error echo on (1, the default) or off (0). */
void quarnel_log_set_echo(int on);

/* Hands every message, once kept, to sink in place of the standard error echo, in the process
 * and thread that logged it; NULL gives the echo back. The sink must not log. */
typedef void (*quarnel_log_sink)(void *context, int priority, const char *tag, const char *text);
void quarnel_log_set_sink(quarnel_log_sink sink, void *context);

/* Forgets the kept messages. */
void quarnel_log_clear(void);

/* Number of messages kept since the last clear. */
size_t quarnel_log_count(void);

/* Message index (0 = oldest): its priority, tag and formatted text (a format's trailing "\n"
 * kept). The texts stay valid until the next clear. Returns 0, or -1 past the end. */
int quarnel_log_get(size_t index, int *priority, const char **tag, const char **text);

#ifdef __cplusplus
}
#endif

#endif
