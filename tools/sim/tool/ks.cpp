// Stand-in for the Sahara transfer tool /vendor/bin/ks, exec'd by the library inside the
// simulator's sandbox. It reads its command line by the library's catalogue of the tool's
// options, serves nothing and checks that what it was asked to serve is there: the port, every
// "-s id:path" image or partition (there and not empty), the "-a id:name" partition under
// --partition_path, and that the A/B EFS partition given is the boot slot's. It records its
// arguments and findings for the simulator, then exits 0 when all is there and 1 when not,
// unless the simulator asked for another ending to rehearse a failure.
#include <catalogue.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "tool/ks_report.h"

namespace {

using quarnel::contract::ToolValue;
using sim::KsFinding;

std::string why_absent(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "a directory, not an image";
    return "";
}

// The modem refuses an image of no bytes as it refuses a missing one.
bool empty(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// The flag the port follows.
std::string port_flag() {
    for (const quarnel::contract::ToolOption& row : quarnel::contract::kToolOptions) {
        if (row.value == ToolValue::kPort) return row.flag;
    }
    return "";
}

struct Checker {
    std::vector<KsFinding> findings;
    std::set<std::string> ids;
    std::vector<std::string> slot_partitions;
    std::string partition_path;
    bool port_given = false;

    void find(const char* kind, const std::string& text) { findings.push_back({kind, text}); }

    void image(const std::string& value) {
        const std::size_t colon = value.find(':');
        if (colon == 0 || colon == std::string::npos ||
            value.substr(0, colon).find_first_not_of("0123456789") != std::string::npos) {
            find("usage",
                 std::string(quarnel::contract::kImageFlag) + " " + value + ": not id:path");
            return;
        }
        const std::string id = value.substr(0, colon);
        const std::string path = value.substr(colon + 1);
        if (!ids.insert(id).second) {
            find("usage", std::string(quarnel::contract::kImageFlag) + " " + value + ": image id " +
                              id + " twice");
        }
        const std::string why = why_absent(path);
        if (!why.empty()) find("missing", value + ": " + why);
        if (why.empty() && empty(path)) find("empty", value + ": an empty file, no image");
        slot(value, path);
    }

    // An A/B partition of another slot, or without a slot, is a boot that would come up with
    // the other slot's modem file system.
    void slot(const std::string& value, const std::string& path) {
        for (const std::string& pair : slot_partitions) {
            const std::size_t eq = pair.find('=');
            const std::string base = pair.substr(0, eq);
            const std::string expected = eq == std::string::npos ? "" : pair.substr(eq + 1);
            if (sim::starts_with(path, base) && path != expected) {
                find("slot", value + ": not the boot slot's partition " + expected);
            }
        }
    }

    void check(const std::vector<std::string>& args) {
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            const bool has_value = i + 1 < args.size();
            const std::string value = has_value ? args[i + 1] : "";
            const quarnel::contract::ToolOption* option = quarnel::contract::find_tool_option(a);
            if (option == nullptr) {
                find("usage", "unknown argument '" + a + "'");
                continue;
            }
            if (option->value == ToolValue::kNone) continue;
            if (!has_value) {
                find("usage", a + " without a value");
                break;
            }
            ++i;
            switch (option->value) {
                case ToolValue::kPort: {
                    port_given = true;
                    const std::string why = why_absent(value);
                    if (!why.empty()) find("port", value + ": " + why);
                    break;
                }
                case ToolValue::kPartitionDir: partition_path = value; break;
                case ToolValue::kImages: image(value); break;
                case ToolValue::kPartition: {
                    const std::size_t colon = value.find(':');
                    const std::string name =
                        colon == std::string::npos ? "" : value.substr(colon + 1);
                    const std::string why =
                        name.empty() ? "not id:name" : why_absent(partition_path + name);
                    if (!why.empty()) find("missing", a + " " + value + ": " + why);
                    break;
                }
                default: break;
            }
        }
        if (!port_given) find("usage", "no port (" + port_flag() + ")");
    }
};

void record(const std::string& dir, const std::vector<std::string>& args,
            const std::vector<KsFinding>& findings) {
    std::ofstream argv(dir + "/argv", std::ios::binary);
    for (const std::string& a : args) argv << a << '\0';
    std::ofstream out(dir + "/findings");
    for (const KsFinding& f : findings) out << f.kind << '\t' << f.text << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    Checker checker;
    if (const char* slots = std::getenv(sim::kKsSlotPartitionsEnv)) {
        std::istringstream in(slots);
        std::string p;
        while (in >> p) checker.slot_partitions.push_back(p);
    }
    checker.check(args);
    if (const char* dir = std::getenv(sim::kKsReportEnv)) record(dir, args, checker.findings);

    if (const char* sig = std::getenv(sim::kKsSignalEnv)) {
        // A rehearsed crash leaves no core file on the host.
        const rlimit none{0, 0};
        (void)setrlimit(RLIMIT_CORE, &none);
        const int number = std::atoi(sig);
        (void)signal(number, SIG_DFL);
        (void)kill(getpid(), number);
        pause();
    }
    if (const char* code = std::getenv(sim::kKsExitEnv)) return std::atoi(code);
    return checker.findings.empty() ? 0 : 1;
}
