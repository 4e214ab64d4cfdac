// The by-name partitions the image map hands to the transfer tool, made in the sandbox.
#pragma once

#include <string>
#include <vector>

namespace sim {

inline constexpr char kByName[] = "/dev/block/bootdevice/by-name/";

struct Partition {
    std::string name;
    unsigned long long size = 0;  // before the boot
    bool created = false;
};

// Every partition that a record of the library's image map names under kByName, the A/B ones
// (ab_partitions) once per slot: made as sparse files of size bytes when absent, in map order.
// Throws std::runtime_error when one cannot be made.
std::vector<Partition> prepare_partitions(unsigned long long size);

}  // namespace sim
