// The phone's file system inside run-in-sandbox, without a test framework: the file helpers the
// tests, fuzz targets and benchmarks lay out their cases with, the stand-in transfer tool and
// gzip archives, beside the sandbox's guard (guard.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "guard.h"

namespace tree {

void make_dirs(const std::string& path);
// Replaces path (its directories made) with content and mode; false with the reason in error.
bool write_file(const std::string& path, std::string_view content, mode_t mode, std::string* error);
// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);
bool exists(const std::string& path);
void remove_tree(const std::string& path, bool keep_top);

// Empties /vendor, /firmware, /dev/block/bootdevice/by-name, the /dev/mhi* nodes and the
// stand-in tool's records.
void reset_tree();

// The stand-in /vendor/bin/ks: a shell script (so an emulated caller can exec it) that writes
// its arguments NUL-separated to kToolArgs, then exits, or dies by a signal, as kToolControl
// says ("exit N" or "signal NAME"; exit 0 without it).
extern const char kToolScript[];
inline constexpr char kToolPath[] = "/vendor/bin/ks";
inline constexpr char kToolArgs[] = "/tmp/ks.argv";
inline constexpr char kToolControl[] = "/tmp/ks.control";

// A complete gzip file of data: header, deflate data at the best compression, CRC-32, length.
std::string gzip(std::string_view data);

}  // namespace tree
