#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <quarnel_host.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sandbox {
namespace {

constexpr long kTmpfsMagic = 0x01021994;
constexpr char kToolArgs[] = "/tmp/ks.argv";
constexpr char kToolControl[] = "/tmp/ks.control";

constexpr char kToolScript[] = R"(#!/bin/sh
# Stand-in transfer tool: records its arguments, then ends as the test asked.
printf '%s\0' "$@" > /tmp/ks.argv
how=exit
value=0
if [ -f /tmp/ks.control ]; then read -r how value < /tmp/ks.control; fi
if [ "$how" = signal ]; then kill -s "$value" $$; fi
exit "$value"
)";

void remove_tree(const std::string& path, bool keep_top) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                remove_tree(path + "/" + name, false);
            }
            closedir(dir);
        }
        if (!keep_top) rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

}  // namespace

void require_sandbox() {
    struct statfs fs;
    const char* flag = std::getenv("QUARNEL_SANDBOX");
    if (flag == nullptr || std::strcmp(flag, "1") != 0 || statfs("/", &fs) != 0 ||
        fs.f_type != kTmpfsMagic) {
        std::fprintf(stderr, "refusing to run outside tests/sandbox/run-in-sandbox\n");
        std::abort();
    }
}

void reset_tree() {
    remove_tree("/vendor", true);
    remove_tree("/firmware", true);
    remove_tree("/dev/block/bootdevice/by-name", true);
    if (DIR* dir = opendir("/dev")) {
        while (dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, "mhi", 3) == 0) {
                remove_tree(std::string("/dev/") + entry->d_name, false);
            }
        }
        closedir(dir);
    }
    unlink(kToolArgs);
    unlink(kToolControl);
}

void make_dirs(const std::string& path) {
    for (std::size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
    make_dirs(path.substr(0, path.rfind('/')));
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    fchmod(fd, mode);
    close(fd);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void install_tool() { write_file("/vendor/bin/ks", kToolScript, 0755); }

void set_tool_exit(int code) { write_file(kToolControl, "exit " + std::to_string(code) + "\n"); }

void set_tool_signal(const char* signal_name) {
    write_file(kToolControl, std::string("signal ") + signal_name + "\n");
}

bool tool_ran() { return exists(kToolArgs); }

std::vector<std::string> tool_args() {
    std::vector<std::string> args;
    const std::string raw = read_file(kToolArgs);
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
        if (c == '\n') *os << "\\n"; else *os << c;
    }
    *os << "\"}";
}

LogLine D(std::string text) { return {3, "libquarnel", std::move(text)}; }
LogLine I(std::string text) { return {4, "libquarnel", std::move(text)}; }
LogLine E(std::string text) { return {6, "libquarnel", std::move(text)}; }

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

void clear_log() { quarnel_log_clear(); }

void set_property(const char* key, const char* value) {
    ASSERT_EQ(quarnel_property_set(key, value), 0) << key;
}

unsigned property_reads(const char* key) { return quarnel_property_read_count(key); }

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
