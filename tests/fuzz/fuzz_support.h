// Shared pieces of the fuzz targets: the sandbox guard and a quiet, fresh platform per input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tree.h"

namespace fuzz {

// Targets that reach the FSG provisioning write /vendor and /dev/block, which must never be
// the host's: each starts with require_sandbox().
using tree::gzip;
using tree::make_dirs;
using tree::read_file;
using tree::remove_tree;
using tree::require_sandbox;

// Forgets every property and kept log message; the log is never echoed (it would drown the
// fuzzer's own output and slow every input down).
void reset_platform();

// Sets key, returns true when the property stand-in stored it (a value of 92 bytes or more is
// refused, as on the device; "" makes the key absent).
bool set_property(const char* key, const std::string& value);

// What a read of key yields after set_property: the value, or "" when it is absent.
std::string property_value(const char* key);

void write_file(const std::string& path, std::string_view content, unsigned mode = 0644);

// Aborts with a message: a fuzz target's oracle failed.
[[noreturn]] void fail(const char* what, const std::string& detail = "");

}  // namespace fuzz
