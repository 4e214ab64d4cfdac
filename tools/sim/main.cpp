// quarnel-sim: boots a phone's external modem on a desktop, the shipped libquarnel.so inside a
// bubblewrap sandbox laid out from a device directory. The front end checks what the user gave
// and lays out the sandbox; the same program, started inside it with the same arguments, makes
// the call.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "boot.h"
#include "explain.h"
#include "tree.h"

namespace {

// sysexits(3): the simulator's own failures stay clear of the library's results 0, 1 and 2.
constexpr int kExitUsage = 64;
constexpr int kExitData = 65;
constexpr int kExitUnavailable = 69;
constexpr int kExitSoftware = 70;

// argv: the program, kSandboxedFlag, the descriptors of the started signal and of the log
// file, the user's working directory, then the user's arguments.
int sandboxed(int argc, char** argv) {
    tree::require_sandbox();
    // Tells the front end the sandbox was set up: any failure from here on is ours to report.
    const int started_fd = std::atoi(argv[2]);
    (void)!write(started_fd, "S", 1);
    (void)close(started_fd);
    const std::string cwd = argv[4];
    argv[4] = argv[0];  // the program's name before the user's arguments, for getopt
    sim::Plan plan = sim::resolve_plan(sim::parse_options(argc - 4, argv + 4), cwd, nullptr);
    plan.log_fd = std::atoi(argv[3]);
    (void)sim::sandbox_layout(plan);
    sim::unpack_device_images(plan.images);
    return plan.command == sim::Command::kMatrix ? sim::run_matrix(plan) : sim::run_boot(plan);
}

int front_end(int argc, char** argv) {
    const sim::Options options = sim::parse_options(argc, argv);
    if (options.command == sim::Command::kHelp) {
        std::fputs(sim::help_text(), stdout);
        return 0;
    }
    if (options.command == sim::Command::kVersion) {
        sim::print_version();
        return 0;
    }
    if (options.command == sim::Command::kExplain) return sim::run_explain(*options.capture);
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    std::vector<std::string> notices;
    sim::Plan plan = sim::resolve_plan(options, cwd, &notices);
    for (const std::string& n : notices) std::fprintf(stderr, "quarnel-sim: %s\n", n.c_str());
    return sim::run_in_sandbox(plan, std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 5 && std::string(argv[1]) == sim::kSandboxedFlag) return sandboxed(argc, argv);
        return front_end(argc, argv);
    } catch (const sim::UsageError& e) {
        std::fprintf(stderr, "quarnel-sim: %s\nTry 'quarnel-sim --help'.\n", e.what());
        return kExitUsage;
    } catch (const sim::DeviceError& e) {
        std::fprintf(stderr, "quarnel-sim: %s\n", e.what());
        return kExitData;
    } catch (const sim::SandboxError& e) {
        std::fprintf(stderr, "quarnel-sim: %s\n", e.what());
        return kExitUnavailable;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quarnel-sim: %s\n", e.what());
        return kExitSoftware;
    }
}
