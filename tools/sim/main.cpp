// quarnel-sim: boots a phone's external modem on a desktop, the shipped libquarnel.so inside a
// bubblewrap sandbox laid out from a device directory. The front end finds and checks the places
// the user named and lays the sandbox out from them; the same program, started inside it and
// handed the parsed command line and those places, makes the plan and the call.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "cli/version.h"
#include "front/find_places.h"
#include "front/sandbox.h"
#include "guard.h"
#include "images/device_images.h"
#include "plan/phone_trees.h"
#include "plan/places.h"
#include "plan/plan.h"
#include "run/boot.h"
#include "run/explain.h"
#include "run/init.h"
#include "run/list.h"
#include "run/matrix.h"

namespace {

// sysexits(3): the simulator's own failures stay clear of the library's results 0, 1 and 2.
constexpr int kExitUsage = 64;
constexpr int kExitData = 65;
constexpr int kExitUnavailable = 69;
constexpr int kExitSoftware = 70;
constexpr int kExitIoError = 74;

// Whether all that was written to file reached it, as coreutils check their standard output:
// an error met on the way, or in the last flush and close, is a write error.
bool written(std::FILE* file, const std::string& name) {
    const bool failed_before = std::ferror(file) != 0;
    errno = 0;
    const bool failed_close = std::fclose(file) != 0;
    if (!failed_before && !failed_close) return true;
    const int reason = failed_close ? errno : 0;
    std::fprintf(stderr, "quarnel-sim: write error: %s%s%s\n", name.c_str(), reason ? ": " : "",
                 reason ? std::strerror(reason) : "");
    return false;
}

// The exit status once standard output has been closed: a write error if it could not be
// written, whatever the command did.
int with_output_written(int status) {
    return written(stdout, "standard output") ? status : kExitIoError;
}

// The command line and places as the front end wrote them to fd, read whole; the descriptor
// is closed.
sim::Handover received_handover(int fd) {
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    (void)close(fd);
    return sim::read_handover(text);
}

// argv: the program, kSandboxedFlag, the descriptors of the started signal and of the handover
// (the parsed command line and the places).
int sandboxed(char** argv) {
    tree::require_sandbox();
    // Tells the front end the sandbox was set up: any failure from here on is ours to report.
    const int started_fd = std::atoi(argv[2]);
    (void)!write(started_fd, "S", 1);
    (void)close(started_fd);
    sim::Handover handover = received_handover(std::atoi(argv[3]));
    sim::Plan plan = sim::make_plan(std::move(handover.options), std::move(handover.places));
    for (const std::string& n : plan.notices) std::fprintf(stderr, "quarnel-sim: %s\n", n.c_str());
    sim::unpack_device_images(plan.places.images, plan.places.cwd);
    sim::check_phone_trees(plan.places);
    const int status =
        plan.options.command == sim::Command::kMatrix ? sim::run_matrix(plan) : sim::run_boot(plan);
    const bool log_written = sim::opened_log() == nullptr ||
                             written(sim::opened_log(), "--log " + *plan.places.log_file);
    return with_output_written(log_written ? status : kExitIoError);
}

int front_end(int argc, char** argv) {
    const sim::Options options = sim::parse_options(argc, argv);
    if (options.command == sim::Command::kHelp) {
        std::fputs(sim::help_text(options.help_for), stdout);
        return with_output_written(0);
    }
    if (options.command == sim::Command::kVersion) {
        sim::print_version();
        return with_output_written(0);
    }
    if (options.command == sim::Command::kList) {
        return with_output_written(sim::run_list(options.format));
    }
    if (options.command == sim::Command::kInit) return with_output_written(sim::run_init(options));
    if (options.command == sim::Command::kExplain) {
        sim::ExplainOptions explain;
        explain.format = options.format;
        explain.property_files = options.property_files;
        explain.follow = options.follow;
        explain.reproduce = options.reproduce;
        explain.boot = options.boot;
        return with_output_written(sim::run_explain(*options.capture, options.plot_file, explain));
    }
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    sim::Places places = sim::find_places(options, cwd);
    // The sandboxed half makes the plan from the places and writes standard output and the
    // log, and checks that they were written.
    return sim::run_in_sandbox(options, places);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == sim::kSandboxedFlag) return sandboxed(argv);
        return front_end(argc, argv);
    } catch (const sim::UsageError& e) {
        std::fprintf(stderr, "quarnel-sim: %s\nTry 'quarnel-sim --help'.\n", e.what());
        return kExitUsage;
    } catch (const sim::DeviceError& e) {
        std::fprintf(stderr, "quarnel-sim: %s\n", e.what());
        return kExitData;
    } catch (const sim::WriteError& e) {
        std::fprintf(stderr, "quarnel-sim: write error: %s\n", e.what());
        return kExitIoError;
    } catch (const sim::SandboxError& e) {
        std::fprintf(stderr, "quarnel-sim: %s\n", e.what());
        return kExitUnavailable;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quarnel-sim: %s\n", e.what());
        return kExitSoftware;
    }
}
