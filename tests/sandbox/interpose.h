// Stand-ins for fork, waitpid, write, property_get and __android_log_print, defined in the test
// executable so that they take the place of the C library's for the shipped library too (ordinary
// symbol interposition), beside the usleep and stat of wait_clock.h. No test sleeps for real:
// usleep only counts and runs the case's hook.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "wait_clock.h"

namespace interpose {

// Every interposer back to passing through, the wait clock's included.
void reset();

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

// Every property read and every line logged from inside libquarnel.so is looked up in the
// library's catalogue (src/platform/catalogue.h); each key or line the catalogue lacks is kept
// here, described, until reset(). SandboxTest fails a case that leaves any.
const std::vector<std::string>& uncatalogued();

}  // namespace interpose
