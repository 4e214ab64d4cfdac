// What the front end settled on, handed to the simulator's half inside the sandbox: every path
// resolved and checked, the layout of the sandbox, and the caller's choices.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "images.h"
#include "options.h"
#include "sku_table.h"

namespace sim {

// One place in the sandbox and where its content comes from on the host.
struct Mount {
    std::string sandbox;
    std::string host;
};

struct Plan {
    Command command = Command::kBoot;
    Format format = Format::kText;
    std::string cwd;  // the user's, to show paths as they typed them
    std::string device_dir;
    bool bundled_example = false;
    std::optional<std::string> overlay;
    std::string property_file;                // the first of property_files
    std::vector<std::string> property_files;  // laid over each other in order
    DeviceImages images;                      // --vendor and --firmware
    std::string partitions;  // host directory; empty for a matrix (scratch partitions)
    unsigned long long partition_size = 0;
    std::vector<std::pair<std::string, std::string>> properties;
    TransferCall call;
    long long port_after_us = 0;  // below 0: never
    double time_scale = 1;
    std::optional<int> tool_exit;
    std::optional<int> tool_signal;
    std::vector<Mount> mounts;
    SkuTable skus;
};

std::string plan_to_json(const Plan& plan);
// Throws std::exception on a text that no plan_to_json wrote.
Plan plan_from_json(const std::string& text);

// The host path behind a sandbox path, by the longest mount that holds it; the path itself
// when none does (a file of the sandbox's own).
std::string host_path(const Plan& plan, const std::string& sandbox_path);

}  // namespace sim
