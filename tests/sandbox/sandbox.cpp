/*
 * Gives each case a clean start and looks for what it left behind. SetUp empties the tree, the
 * properties, the log and the interposers, then counts the open descriptors; TearDown compares
 * that count, looks for children and catalogue breaches, and puts the exported tables back. The
 * table helpers hand out pointers to slots inside sahara_map_arr itself, so writing through one
 * changes the exported table. restore_tables needs both the snapshot and g_placed to tell which
 * pointers it may free.
 */
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <quarnel_host.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "interpose.h"

namespace sandbox {
namespace {

// Holds the pointers of both tables, not copies of the strings, so a replaced entry shows as a
// different address.
struct Tables {
    sahara_map_entry map[std::size(sahara_map_arr)];
    const char* ab[std::size(ab_partitions)];
};

const Tables& loaded_tables() {
    // Filled on the first call only, so that call has to come before anything changes the tables.
    static const Tables loaded = [] {
        Tables t;
        std::memcpy(t.map, sahara_map_arr, sizeof(t.map));
        std::memcpy(t.ab, ab_partitions, sizeof(t.ab));
        return t;
    }();
    return loaded;
}

// What the running case put in the tables through set_table_entry.
std::vector<const char*> g_placed;

bool placed_by_the_case(const char* text) {
    for (const char* p : g_placed) {
        // Compares addresses, not text: a heap copy that spells the same as a placed string must
        // still be freed.
        if (p == text) return true;
    }
    return false;
}

// The slot suffix rewrite leaves heap copies in the record it chose, for the life of the
// process; a case ends by freeing them, so the next case and memcheck see the map as loaded.
void restore_tables() {
    const Tables& loaded = loaded_tables();
    for (std::size_t r = 0; r < std::size(sahara_map_arr); ++r) {
        for (std::size_t j = 0; j < std::size(sahara_map_arr[r].ks_args); ++j) {
            const char* now = sahara_map_arr[r].ks_args[j];
            // Has to run before the memcpy below, which overwrites the last pointers to the heap
            // copies.
            if (now != loaded.map[r].ks_args[j] && !placed_by_the_case(now))
                std::free(const_cast<char*>(now));
        }
    }
    std::memcpy(sahara_map_arr, loaded.map, sizeof(loaded.map));
    std::memcpy(ab_partitions, loaded.ab, sizeof(loaded.ab));
    g_placed.clear();
}

}  // namespace

void write_file(const std::string& path, std::string_view content, mode_t mode) {
    std::string error;
    ASSERT_TRUE(tree::write_file(path, content, mode, &error)) << error;
}

void install_tool() {
    write_file(tree::kToolPath, tree::kToolScript, 0755);
}

void set_tool_exit(int code) {
    write_file(tree::kToolControl, "exit " + std::to_string(code) + "\n");
}

void set_tool_signal(const char* signal_name) {
    write_file(tree::kToolControl, std::string("signal ") + signal_name + "\n");
}

bool tool_ran() {
    return exists(tree::kToolArgs);
}

std::vector<std::string> tool_args() {
    std::vector<std::string> args;
    const std::string raw = read_file(tree::kToolArgs);
    std::size_t start = 0;
    // Each NUL ends one argument, so an empty argument is kept as "": the bytes of -o, NUL, NUL
    // give {"-o", ""}. Text after the last NUL would be dropped.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
            args.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

void PrintTo(const LogLine& line, std::ostream* os) {
    *os << "{" << line.priority << ", \"" << line.tag << "\", \"";
    // GoogleTest calls PrintTo when a comparison fails; escaping line breaks keeps each log line
    // on one line of the report.
    for (char c : line.text) {
        if (c == '\n')
            *os << "\\n";
        else
            *os << c;
    }
    *os << "\"}";
}

LogLine D(std::string text) {
    return {3, "libquarnel", std::move(text)};
}
LogLine I(std::string text) {
    return {4, "libquarnel", std::move(text)};
}
LogLine E(std::string text) {
    return {6, "libquarnel", std::move(text)};
}

std::vector<LogLine> log_lines() {
    std::vector<LogLine> lines;
    const std::size_t n = quarnel_log_count();
    for (std::size_t i = 0; i < n; ++i) {
        int priority = 0;
        const char* tag = nullptr;
        const char* text = nullptr;
        if (quarnel_log_get(i, &priority, &tag, &text) == 0) lines.push_back({priority, tag, text});
    }
    return lines;
}

void clear_log() {
    quarnel_log_clear();
}

void set_property(const char* key, const char* value) {
    ASSERT_EQ(quarnel_property_set(key, value), 0) << key;
}

unsigned property_reads(const char* key) {
    return quarnel_property_read_count(key);
}

int open_descriptor_count() {
    int n = 0;
    // The count includes the descriptor opendir itself holds. That adds the same one to each
    // count, so two counts can be compared, though neither is exact by itself.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++n;
        }
        closedir(dir);
    }
    return n;
}

bool has_children() {
    errno = 0;
    // WNOHANG returns 0 while a child still runs and a pid for one that has ended, which this call
    // reaps. Only ECHILD means there are none; other errors count as having children.
    return !(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

sahara_map_entry* find_record(std::string_view name) {
    for (sahara_map_entry& record : sahara_map_arr) {
        if (name == record.mdm_name) return &record;
    }
    return nullptr;
}

std::vector<const char**> value_slots(sahara_map_entry& record) {
    std::vector<const char**> slots;
    // Walks option and value pairs and stops at the first null option. For {"-s", "20:a", "-s",
    // "42:b", nullptr} it returns the slots at 1 and 3.
    for (std::size_t j = 0; j + 1 < std::size(record.ks_args) && record.ks_args[j] != nullptr;
         j += 2) {
        slots.push_back(&record.ks_args[j + 1]);
    }
    return slots;
}

const char** find_value(sahara_map_entry& record, std::string_view prefix) {
    for (const char** slot : value_slots(record)) {
        // substr cuts at the end of a short value, so a value shorter than prefix simply compares
        // unequal.
        if (*slot != nullptr && std::string_view(*slot).substr(0, prefix.size()) == prefix)
            return slot;
    }
    return nullptr;
}

void set_table_entry(const char** slot, const char* text) {
    // Noted so that restore_tables does not pass the case's own string to free.
    g_placed.push_back(text);
    *slot = text;
}

void SandboxTest::keep_loaded_tables() {
    (void)loaded_tables();
}

void SandboxTest::SetUp() {
    keep_loaded_tables();
    reset_tree();
    quarnel_property_reset();
    quarnel_log_set_echo(std::getenv("QUARNEL_TEST_LOG") != nullptr);
    clear_log();
    interpose::reset();
    // Counted last, so descriptors opened by the steps above belong to the baseline and are not
    // blamed on the case.
    descriptors_ = open_descriptor_count();
}

void SandboxTest::TearDown() {
    // Has to be read before interpose::reset() below, which empties the list.
    for (const std::string& breach : interpose::uncatalogued()) ADD_FAILURE() << breach;
    EXPECT_EQ(open_descriptor_count(), descriptors_) << "a descriptor was left open";
    EXPECT_FALSE(has_children()) << "a child process was left behind";
    // A sleep hook may hold the finished case's locals.
    interpose::reset();
    restore_tables();
    reset_tree();
    clear_log();
}

}  // namespace sandbox
