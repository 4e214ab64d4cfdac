/*
 * Gives each fuzz input a clean property store and log, forwards property and file access to the
 * platform and tree helpers, and aborts on a failed write or check so the fuzzer records a crash.
 */
#include "fuzz_support.h"

#include <cutils/properties.h>
#include <quarnel_host.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void reset_platform() {
    quarnel_property_reset();
    quarnel_log_set_echo(0);
    quarnel_log_clear();
}

bool set_property(const char* key, const std::string& value) {
    // c_str() ends the value at its first NUL, so fuzzed bytes after one are dropped.
    return quarnel_property_set(key, value.c_str()) == 0;
}

std::string property_value(const char* key) {
    char value[PROPERTY_VALUE_MAX] = {};
    return property_get(key, value, nullptr) > 0 ? value : "";
}

void write_file(const std::string& path, std::string_view content, unsigned mode) {
    std::string error;
    if (!tree::write_file(path, content, mode, &error)) fail("cannot write", error);
}

void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz oracle failed: %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace fuzz
