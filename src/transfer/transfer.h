// The transfer's own pieces: the port wait and the tool launch.
#pragma once

#include <quarnel.h>

#include <cstddef>

namespace quarnel {

inline constexpr std::size_t kPortPathSize = 4096;
using PortPath = char[kPortPathSize];

struct TransferOptions {
    const char* mhi_instance;  // may be null: the port is then "/dev/mhi_pipe_2"
    const char* w_option;      // never null here
    const char* g_option;      // null leaves "-g" out
    int transfer_mode;
};

// Polls for path to exist; true when it does.
bool wait_for_port(const char* path);

// Builds the port path into port, waits for it, runs the transfer tool with the record's
// images and turns its ending into 0, 1 or 2.
int launch_transfer_tool(const sahara_map_entry& record, PortPath& port,
                         const TransferOptions& options);

}  // namespace quarnel
