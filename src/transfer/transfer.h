// The transfer's own pieces: the port wait and the tool launch.
#pragma once

#include <quarnel.h>

#include <cstddef>

#include "catalogue.h"

namespace quarnel {

inline constexpr std::size_t kPortPathSize = contract::kPortPathSize;
using PortPath = char[kPortPathSize];

struct TransferOptions {
    const char* mhi_instance;  // may be null: the port is then contract::kDefaultPort
    const char* w_option;      // never null here
    const char* g_option;      // null leaves "-g" out
    int transfer_mode;
};

// Polls for path to exist; true when it does.
bool wait_for_port(const char* path);

// Runs the transfer tool on port, which exists, with the record's images and turns its ending
// into a contract::Result.
int launch_transfer_tool(const sahara_map_entry& record, const char* port,
                         const TransferOptions& options);

}  // namespace quarnel
