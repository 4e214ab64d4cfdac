// Runs the Sahara transfer tool on the port and reads its exit code.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "image_map.h"
#include "platform.h"
#include "transfer.h"
#include "unique_handle.h"

namespace quarnel {
namespace {

using contract::kTransferTool;
constexpr std::size_t kArgSlots = 64;
constexpr std::size_t kCommandTextSize = 1024;

// The tool's argv: pointers only, no text is copied. push() reports a full vector, so no entry
// is ever stored past the last slot.
class ArgVector {
  public:
    // False once the vector is full: the entry was stored but no further one fits.
    bool push(const char* entry) {
        slots_[count_++] = entry;
        return count_ < kArgSlots;
    }
    char* const* argv() const { return const_cast<char* const*>(slots_.data()); }
    const char* operator[](std::size_t i) const { return slots_[i]; }

  private:
    std::array<const char*, kArgSlots> slots_{};
    std::size_t count_ = 0;
};

// What assemble() puts around a record's images, at most: the tool and the catalogue's options
// before the images (one mode among them), after them the options that follow and the
// terminating null.
constexpr std::size_t kMostLeadingArgs = contract::tool_words_before_images();
constexpr std::size_t kTrailingArgs = contract::tool_words_after_images() + 1;
static_assert(kMostLeadingArgs + kKsArgSlots + kTrailingArgs < kArgSlots,
              "a record's 40 ks_args slots always fit the tool's argument vector: with a larger "
              "sahara_map_entry::ks_args (include/quarnel.h) or more options, raise kArgSlots");

// One option of the catalogue's command line, as the call's options give it.
bool push_option(ArgVector& args, const contract::ToolOption& row, const sahara_map_entry& record,
                 const char* port, const TransferOptions& options) {
    using contract::ToolValue;
    if (row.mode != 0 && row.mode != options.transfer_mode) return true;
    switch (row.value) {
        case ToolValue::kNone: return args.push(row.flag);
        case ToolValue::kFixed:
        case ToolValue::kPartitionDir:
        case ToolValue::kPartition: return args.push(row.flag) && args.push(row.text);
        case ToolValue::kPort: return args.push(row.flag) && args.push(port);
        case ToolValue::kWOption: return args.push(row.flag) && args.push(options.w_option);
        case ToolValue::kGOption:
            return options.g_option == nullptr ||
                   (args.push(row.flag) && args.push(options.g_option));
        case ToolValue::kImages: {
            // Each image passes the secure substitution; sec.elf is the last element of its
            // list, so the shared fuse buffer still holds its text when the tool starts.
            bool ok = true;
            for (std::size_t i = 0; ok && i < kKsArgSlots && record.ks_args[i] != nullptr; ++i) {
                ok = args.push(replace_fuse(record.ks_args[i]));
            }
            return ok;
        }
    }
    return true;
}

bool assemble(ArgVector& args, const sahara_map_entry& record, const char* port,
              const TransferOptions& options) {
    bool ok = args.push(kTransferTool);
    for (const contract::ToolOption& row : contract::kToolOptions) {
        ok = ok && push_option(args, row, record, port, options);
    }
    return ok && args.push(nullptr);
}

// As much of the command line as fits in 1023 characters, each entry followed by a space.
void format_command(const ArgVector& args, char (&text)[kCommandTextSize]) {
    std::size_t len = 0;
    for (std::size_t i = 0; args[i] != nullptr && len < sizeof(text); ++i) {
        const int n = std::snprintf(text + len, sizeof(text) - len, "%s ", args[i]);
        if (n < 0) break;
        len += static_cast<std::size_t>(n);
    }
}

// The signal state the tool starts with, made before the fork so that the child only has to
// apply it.
struct ChildSignals {
    sigset_t all;
    sigset_t none;
    struct sigaction default_action;
};

ChildSignals child_signals() {
    ChildSignals signals = {};
    (void)sigfillset(&signals.all);
    (void)sigemptyset(&signals.none);
    signals.default_action.sa_handler = SIG_DFL;
    return signals;
}

// In the forked child: the tool starts as init would start it, with nothing blocked and nothing
// ignored. A daemon that blocks SIGTERM to read it from a signalfd, or ignores SIGPIPE, must not
// hand that on to a tool that init has to be able to stop. Everything stays blocked while the
// dispositions are reset, so none of the caller's handlers runs in the child. Only
// async-signal-safe calls.
void reset_signals(const ChildSignals& signals) {
    (void)sigprocmask(SIG_SETMASK, &signals.all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) {
            (void)sigaction(sig, &signals.default_action, nullptr);
        }
    }
    (void)sigprocmask(SIG_SETMASK, &signals.none, nullptr);
}

// Where close_range is missing, the child closes every slot up to the caller's hard limit (a
// descriptor may stand above a soft limit lowered after it was opened), read before the fork.
// Under an unlimited limit the loop stops at the kernel's own ceiling (fs.nr_open's default).
constexpr unsigned kMostDescriptors = 1u << 20;

unsigned descriptor_limit() {
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMostDescriptors;
    const rlim_t highest = limit.rlim_max > limit.rlim_cur ? limit.rlim_max : limit.rlim_cur;
    if (highest == RLIM_INFINITY || highest > kMostDescriptors) return kMostDescriptors;
    return static_cast<unsigned>(highest);
}

// In the forked child: closes every descriptor in [first, last] (last below the limit). A caller
// at its descriptor limit whose descriptors are inheritable would hand them all to the tool, whose
// loader then cannot open its libraries; its sockets and files are none of the tool's business
// either. close_range where the kernel (or the emulator running the caller) has it, else one
// close() per slot. Only async-signal-safe calls.
void close_descriptors(unsigned first, unsigned last, unsigned limit) {
    if (first > last) return;
#if defined(SYS_close_range)
    if (syscall(SYS_close_range, first, last, 0u) == 0) return;
#endif
    for (unsigned fd = first; fd <= last && fd < limit; ++fd) (void)close(static_cast<int>(fd));
}

// The tool starts with standard input, output and error only. The exec report pipe's write end
// stays open until the exec, which closes it.
void close_inherited(int report_fd, unsigned limit) {
    constexpr unsigned kFirst = STDERR_FILENO + 1;
    if (report_fd < static_cast<int>(kFirst)) {
        close_descriptors(kFirst, UINT_MAX, limit);
        return;
    }
    const auto kept = static_cast<unsigned>(report_fd);
    close_descriptors(kFirst, kept - 1, limit);
    close_descriptors(kept + 1, UINT_MAX, limit);
}

// Starts the tool and reaps it. Only async-signal-safe calls run in the child; an exec
// failure travels back as errno through a close-on-exec pipe and is logged here, in the parent.
// The pipe is a nicety: a caller without a descriptor to spare still gets its tool started,
// and only an exec failure then goes unnamed. It is read without blocking once the tool has
// been reaped, because a fork in another thread of the caller may hold a copy of its write
// end for as long as that child lives. False when the tool's ending is unknown (already logged).
bool run(const ArgVector& args, int& status) {
    const ChildSignals signals = child_signals();
    const unsigned limit = descriptor_limit();
    int ends[2] = {-1, -1};
    const bool reporting = pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0;
    UniqueFd report_in(reporting ? ends[0] : -1);
    UniqueFd report_out(reporting ? ends[1] : -1);
    const pid_t pid = fork();
    status = 0;
    if (pid < 0) {
        QLOG(FORK_FAILED);
        return false;
    }
    if (pid == 0) {
        // The holders are never destroyed here: exec or _exit ends the child.
        reset_signals(signals);
        close_inherited(report_out.get(), limit);
        (void)execvp(args[0], args.argv());
        if (reporting) {
            const int err = errno;
            (void)!write(report_out.get(), &err, sizeof(err));
        }
        _exit(contract::kExitExecFailed);
    }
    report_out.reset();

    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    const int wait_error = errno;
    if (reporting) {
        int err = 0;
        ssize_t n;
        do {
            n = read(report_in.get(), &err, sizeof(err));
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof(err))) QLOG(EXEC_FAILED);
    }
    if (waited < 0) {
        // The tool's outcome is unknown (a caller that ignores SIGCHLD gets ECHILD).
        QLOG(WAIT_FAILED, std::strerror(wait_error));
        return false;
    }
    return true;
}

}  // namespace

int launch_transfer_tool(const sahara_map_entry& record, const char* port,
                         const TransferOptions& options) {
    ArgVector args;
    char command[kCommandTextSize] = {};
    if (!assemble(args, record, port, options)) {
        // Unreachable with the record layout (the static_assert on kArgSlots); kept so that a
        // vector that did fill would refuse the launch rather than run a cut command line.
        QLOG(ARGS_FULL);
        return contract::kFailed;
    }
    format_command(args, command);
    QLOG(RUNNING, command);

    int status = 0;
    if (!run(args, status)) return contract::kFailed;
    QLOG(RETURN_VALUE, status);
    // A tool killed by a signal did not finish the transfer.
    if (!WIFEXITED(status)) return contract::kFailed;
    const contract::Result result = contract::result_of_exit(WEXITSTATUS(status));
    if (result == contract::kBooted) QLOG(TRANSFER_DONE);
    return result;
}

}  // namespace quarnel
