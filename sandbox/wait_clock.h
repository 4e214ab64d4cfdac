// The library's port wait as its caller drives it: usleep and stat, defined in the executable
// that links this, take the C library's place for the shipped library too (ordinary symbol
// interposition). usleep never sleeps by itself: it counts the pause (by the port wait's phases in
// the library's catalogue) and hands it to the hook, which makes the port node for a test or sleeps
// a scaled pause for the simulator. stat counts the queries of one watched path. The tests and
// quarnel-sim share it.
#pragma once

#include <functional>
#include <string>

namespace interpose {

struct Sleeps {
    unsigned calls = 0;
    unsigned long long total_us = 0;
    unsigned long long last_us = 0;
    unsigned quick_calls = 0;  // pauses of the port wait's quick phase (catalogue.h)
    unsigned slow_calls = 0;   // pauses of its slow phase
};

// Called after each counted usleep with the 1-based number of the call.
using SleepHook = std::function<void(unsigned call)>;

const Sleeps& sleeps();
void on_sleep(SleepHook hook);

// The status queries of the watched path: how many, and the 1-based number of the first that
// found it (0: none did).
struct Queries {
    unsigned count = 0;
    unsigned found_at = 0;
};
void watch_stat(std::string path);
const Queries& stat_queries();

// Forgets the sleeps, the hook, the watched path and its queries.
void reset_wait_clock();

}  // namespace interpose
