// Host stand-in for libcutils' property_get: an in-process store with the device's rules.
#include <cutils/properties.h>
#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarnel_host.h"

namespace {

constexpr size_t kKeyMax = 256;
constexpr size_t kMaxEntries = 1024;

struct Entry {
    char key[kKeyMax];
    char value[PROPERTY_VALUE_MAX];
    // False for an entry that was only read or was set to null or empty; property_get then falls
    // back to the default.
    bool set;
    unsigned reads;
};

Entry g_entries[kMaxEntries];
// Only the first g_used slots are live. Reset just zeroes this count, so find clears a slot when
// it claims it again.
size_t g_used;
bool g_loaded;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// Runs under g_lock. Returns null for an unknown key when create is false, the table is full or
// the key has 256 or more characters.
Entry* find(const char* key, bool create) {
    for (size_t i = 0; i < g_used; ++i) {
        if (std::strcmp(g_entries[i].key, key) == 0) return &g_entries[i];
    }
    if (!create || g_used == kMaxEntries || std::strlen(key) >= kKeyMax) return nullptr;
    Entry* e = &g_entries[g_used++];
    std::memset(e, 0, sizeof(*e));
    std::snprintf(e->key, sizeof(e->key), "%s", key);
    return e;
}

// A null or empty value unsets the property but keeps its entry, and with it the read count.
int set_locked(const char* key, const char* value) {
    if (key == nullptr || key[0] == '\0') return -1;
    if (value != nullptr && std::strlen(value) >= PROPERTY_VALUE_MAX) return -1;
    Entry* e = find(key, true);
    if (e == nullptr) return -1;
    e->set = value != nullptr && value[0] != '\0';
    std::snprintf(e->value, sizeof(e->value), "%s", e->set ? value : "");
    return 0;
}

// Trims in place and returns a pointer into s. The trailing pass also drops the newline fgets
// keeps, and a carriage return before it.
char* trim(char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    size_t n = std::strlen(s);
    while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = '\0';
    return s;
}

// Stores each line as it is read, so a failure leaves the earlier lines in effect, and a repeated
// key takes its last value.
int load_locked(const char* path, char* error, size_t error_size) {
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) {
        if (error) std::snprintf(error, error_size, "%s: %s", path, std::strerror(errno));
        return -1;
    }
    char line[1024];
    int number = 0;
    int rc = 0;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        ++number;
        // No newline before the end of the file means fgets filled the buffer and cut the line; a
        // last line without a newline passes.
        if (std::strchr(line, '\n') == nullptr && !std::feof(f)) {
            if (error) std::snprintf(error, error_size, "%s:%d: line too long", path, number);
            rc = -1;
            break;
        }
        char* text = trim(line);
        if (text[0] == '\0' || text[0] == '#') continue;
        // Splits at the first '=', so "a = b=c" gives key "a" and value "b=c".
        char* eq = std::strchr(text, '=');
        if (eq == nullptr) {
            if (error) std::snprintf(error, error_size, "%s:%d: expected key=value", path, number);
            rc = -1;
            break;
        }
        *eq = '\0';
        char* key = trim(text);
        char* value = trim(eq + 1);
        if (key[0] == '\0' || std::strlen(key) >= kKeyMax) {
            if (error) std::snprintf(error, error_size, "%s:%d: bad key", path, number);
            rc = -1;
            break;
        }
        if (std::strlen(value) >= PROPERTY_VALUE_MAX) {
            if (error) {
                std::snprintf(error, error_size, "%s:%d: value of %s longer than %d bytes", path,
                              number, key, PROPERTY_VALUE_MAX - 1);
            }
            rc = -1;
            break;
        }
        // Key and value lengths were checked above, which leaves a full table as the only cause of
        // failure.
        if (set_locked(key, value) != 0) {
            if (error) std::snprintf(error, error_size, "%s:%d: store full", path, number);
            rc = -1;
            break;
        }
    }
    std::fclose(f);
    return rc;
}

void load_environment_locked() {
    if (g_loaded) return;
    // Set before loading, so a file that fails is reported once and not retried on every call.
    g_loaded = true;
    const char* path = std::getenv("QUARNEL_PROPERTY_FILE");
    if (path == nullptr || path[0] == '\0') return;
    char error[512];
    if (load_locked(path, error, sizeof(error)) != 0) {
        std::fprintf(stderr, "property stand-in: %s\n", error);
    }
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    pthread_mutex_lock(&g_lock);
    load_environment_locked();
    // Creates the entry even for a key never set, so that its reads are counted too.
    Entry* e = find(key, true);
    if (e != nullptr) ++e->reads;
    int len = 0;
    if (e != nullptr && e->set) {
        len = static_cast<int>(std::strlen(e->value));
        std::memcpy(value, e->value, static_cast<size_t>(len) + 1);
    } else if (default_value != nullptr) {
        // A longer default is cut to PROPERTY_VALUE_MAX - 1 bytes, leaving room for the
        // terminator.
        len = static_cast<int>(strnlen(default_value, PROPERTY_VALUE_MAX - 1));
        std::memcpy(value, default_value, static_cast<size_t>(len));
        value[len] = '\0';
    } else {
        value[0] = '\0';
    }
    pthread_mutex_unlock(&g_lock);
    return len;
}

extern "C" int quarnel_property_set(const char* key, const char* value) {
    pthread_mutex_lock(&g_lock);
    load_environment_locked();
    int rc = set_locked(key, value);
    pthread_mutex_unlock(&g_lock);
    return rc;
}

extern "C" void quarnel_property_reset(void) {
    pthread_mutex_lock(&g_lock);
    g_used = 0;
    // Counts as loaded, so the environment's file does not refill the emptied store.
    g_loaded = true;
    pthread_mutex_unlock(&g_lock);
}

extern "C" int quarnel_property_load_file(const char* path, char* error, size_t error_size) {
    pthread_mutex_lock(&g_lock);
    // An explicit file takes the place of the environment's, but adds to entries already stored.
    g_loaded = true;
    int rc = load_locked(path, error, error_size);
    pthread_mutex_unlock(&g_lock);
    return rc;
}

// Neither creates an entry nor loads the environment's file, so asking leaves the counts
// unchanged.
extern "C" unsigned quarnel_property_read_count(const char* key) {
    pthread_mutex_lock(&g_lock);
    Entry* e = find(key, false);
    unsigned n = e != nullptr ? e->reads : 0;
    pthread_mutex_unlock(&g_lock);
    return n;
}
