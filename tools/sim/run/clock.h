// The library's port wait on the simulator's clock (sandbox/wait_clock.h): each pause is slept
// for 1/scale of its length and counted in full as simulated time; the port node appears once
// the simulated time reaches the chosen moment; queries of the port are counted.
#pragma once

#include <string>

#include "outcome.h"
#include "phone/port_wait.h"

namespace sim {

struct WaitSettings {
    std::string port_path;
    long long port_after_us = 0;  // 0: present from the start (made by the caller); < 0: never
    double time_scale = 1;
    bool progress = false;  // draw a live line on standard error (a terminal)
};

void start_wait_clock(const WaitSettings& settings);
WaitStats stop_wait_clock();

// How far the library's clock, which counts every pause in full, is ahead of the wall's.
long long library_clock_offset_us();

// Makes the port node (an empty file: the library only asks whether it exists). Returns an
// error text, empty on success.
std::string make_port_node(const std::string& path);

}  // namespace sim
