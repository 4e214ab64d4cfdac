// Test helpers that lay out the phone's file system inside the private sandbox, drive the
// host stand-ins for properties and the log, reach the exported tables by name and content,
// and check what a call left behind.
#pragma once

#include <gtest/gtest.h>
#include <quarnel.h>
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

// The exported image map, reached by what a record and a value hold rather than where they
// stand, so that a new record or image moves no case but the ones that pin the ABI.
// The record named name, nullptr when the map has none.
sahara_map_entry* find_record(std::string_view name);
// The record's value slots (each the element after its "-s"), in order.
std::vector<const char**> value_slots(sahara_map_entry& record);
// The slot of the record's first value that begins with prefix ("20:"), nullptr when none.
const char** find_value(sahara_map_entry& record, std::string_view prefix);
// Puts text, which must outlive the case, in a slot of sahara_map_arr or ab_partitions. A case
// changes the exported tables only through this: after the case every other pointer that differs
// from the loaded tables is one of the library's slot-suffixed copies, and is freed.
void set_table_entry(const char** slot, const char* text);

// Owns every piece of state the cases share: a fresh tree, properties, log and interposers for
// every case, and the exported tables put back as the library loaded them afterwards. Checks
// that no descriptor or child is left.
class SandboxTest : public ::testing::Test {
  public:
    // Records the exported tables as loaded; main() calls it before the first case runs.
    static void keep_loaded_tables();

  protected:
    void SetUp() override;
    void TearDown() override;

  private:
    int descriptors_ = 0;
};

}  // namespace sandbox
