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

namespace sandbox {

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
    return !(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

void SandboxTest::SetUp() {
    reset_tree();
    quarnel_property_reset();
    quarnel_log_set_echo(std::getenv("QUARNEL_TEST_LOG") != nullptr);
    clear_log();
    descriptors_ = open_descriptor_count();
}

void SandboxTest::TearDown() {
    EXPECT_EQ(open_descriptor_count(), descriptors_) << "a descriptor was left open";
    EXPECT_FALSE(has_children()) << "a child process was left behind";
    reset_tree();
    clear_log();
}

}  // namespace sandbox
