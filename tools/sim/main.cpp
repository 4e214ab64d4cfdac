// quarnel-sim: boots a phone's external modem on a desktop, the shipped libquarnel.so inside a
// bubblewrap sandbox laid out from a device directory. The front end checks what the user gave
// and lays out the sandbox; the same program, started inside it, makes the call.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot.h"
#include "device.h"
#include "explain.h"
#include "images.h"
#include "matrix.h"
#include "options.h"
#include "sandbox.h"

namespace {

// sysexits(3): the simulator's own failures stay clear of the library's results 0, 1 and 2.
constexpr int kExitUsage = 64;
constexpr int kExitData = 65;
constexpr int kExitUnavailable = 69;
constexpr int kExitSoftware = 70;

std::string read_descriptor(int fd) {
    std::string text;
    char buffer[65536];
    (void)lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    (void)close(fd);
    return text;
}

int sandboxed(int plan_fd, int started_fd) {
    sim::require_sandbox();
    // Tells the front end the sandbox was set up: any failure from here on is ours to report.
    (void)!write(started_fd, "S", 1);
    (void)close(started_fd);
    const sim::Plan plan = sim::plan_from_json(read_descriptor(plan_fd));
    sim::unpack_device_images(plan.images);
    return plan.command == sim::Command::kMatrix ? sim::run_matrix(plan) : sim::run_boot(plan);
}

int front_end(int argc, char** argv) {
    const sim::Options options = sim::parse_options(argc, argv);
    if (options.command == sim::Command::kHelp) {
        std::fputs(sim::help_text(), stdout);
        return 0;
    }
    if (options.command == sim::Command::kExplain) return sim::run_explain(*options.capture);
    std::vector<std::string> warnings;
    sim::Plan plan = sim::resolve_plan(options, warnings);
    for (const std::string& w : warnings)
        std::fprintf(stderr, "quarnel-sim: warning: %s\n", w.c_str());
    return sim::run_in_sandbox(plan);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == sim::kSandboxedFlag) {
            return sandboxed(std::atoi(argv[2]), std::atoi(argv[3]));
        }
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
