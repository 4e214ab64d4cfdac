// Test helpers that lay out the phone's file system inside the private sandbox, drive the
// host stand-ins for properties and the log, and check what a call left behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tree.h"

namespace sandbox {

// The tests write /vendor, /firmware and /dev/block, which must never be the host's:
// main() starts with require_sandbox(). reset_tree() gives every case an empty tree.
using tree::exists;
using tree::make_dirs;
using tree::read_file;
using tree::require_sandbox;
using tree::reset_tree;

// Replaces path (its directories made) with content; a failure fails the case.
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);

// The stand-in transfer tool at /vendor/bin/ks: records its arguments, then exits with the
// code (or dies by the signal) the case asks for.
void install_tool();
void set_tool_exit(int code);
void set_tool_signal(const char* signal_name);
bool tool_ran();
// The tool's argv, argv[0] excluded.
std::vector<std::string> tool_args();

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
    bool operator==(const LogLine& o) const {
        return priority == o.priority && tag == o.tag && text == o.text;
    }
};
void PrintTo(const LogLine& line, std::ostream* os);

// A line of this library: tag "libquarnel".
LogLine D(std::string text);
LogLine I(std::string text);
LogLine E(std::string text);

std::vector<LogLine> log_lines();
void clear_log();

void set_property(const char* key, const char* value);
unsigned property_reads(const char* key);

int open_descriptor_count();
bool has_children();

// Fresh tree, properties and log for every case; checks no descriptor or child is left.
class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  private:
    int descriptors_ = 0;
};

}  // namespace sandbox
