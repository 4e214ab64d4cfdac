// The library's port wait, as the simulator drives it: usleep and stat are defined in this
// executable, so the shipped library binds to them (plain symbol interposition). Each pause is
// slept for 1/scale of its length and counted in full as simulated time; the port node appears
// once the simulated time reaches the chosen moment; queries of the port are counted.
#pragma once

#include <string>

namespace sim {

struct WaitSettings {
    std::string port_path;
    long long port_after_us = 0;  // 0: present from the start (made by the caller); < 0: never
    double time_scale = 1;
    bool progress = false;  // draw a live line on standard error (a terminal)
};

struct WaitStats {
    unsigned port_queries = 0;
    unsigned found_at_query = 0;  // 0: never found
    unsigned sleeps = 0;
    unsigned long long simulated_us = 0;
    long long appeared_at_us = -1;  // when the node was made during the wait
    double real_seconds = 0;
    std::string port_error;  // why the node could not be made, if it could not
};

void start_wait_clock(const WaitSettings& settings);
WaitStats stop_wait_clock();

// Makes the port node (an empty file: the library only asks whether it exists). Returns an
// error text, empty on success.
std::string make_port_node(const std::string& path);

}  // namespace sim
