// Stand-ins for usleep, fork, waitpid and write, defined in the test executable so that they take
// the place of the C library's for the shipped library too (ordinary symbol interposition).
// No test sleeps for real: usleep only counts and runs the case's hook.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace interpose {

struct Sleeps {
    unsigned calls = 0;
    unsigned long long total_us = 0;
    unsigned calls_of_20ms = 0;
    unsigned calls_of_100ms = 0;
};

// Called after each counted usleep with the 1-based number of the call.
using SleepHook = std::function<void(unsigned call)>;

void reset();
const Sleeps& sleeps();
void on_sleep(SleepHook hook);

// The next fork fails with EAGAIN.
void fail_next_fork();
// The next fork first runs hook, on the forking thread, then forks.
void before_next_fork(std::function<void()> hook);
// The next n waitpid calls fail with EINTR before waiting.
void interrupt_waitpid(unsigned n);
unsigned waitpid_calls();

// One write to a descriptor above standard error while recording: its size and the file
// status flags the descriptor was opened with (fcntl F_GETFL).
struct Write {
    std::size_t size;
    int flags;
};
// Starts recording afresh (on) or stops (off); writes pass through to the C library either way.
void record_writes(bool on);
const std::vector<Write>& writes();
// While recording, the nth recorded write (1-based) fails with error instead of writing.
void fail_write(unsigned nth, int error);

}  // namespace interpose
