// The partitions of the library's image map, as the sandbox's by-name holds them: sparse files
// in the partitions directory, or links to them when some are rehearsed as absent.
#pragma once

#include <string>
#include <vector>

#include "outcome.h"

namespace sim {

inline constexpr char kByName[] = "/dev/block/bootdevice/by-name/";
// Where the partitions directory is bound when some partitions are left out of by-name, which
// then holds a link to each of the others there, as a phone's by-name links to its block
// devices.
inline constexpr char kPartitionStore[] = "/tmp/quarnel-sim/partitions/";

// Every partition that a record of the library's image map names under kByName, the A/B ones
// once per slot, but those in absent: made as sparse files of size bytes when absent, in map
// order (in kPartitionStore when absent is not empty). Throws std::runtime_error when one
// cannot be made.
std::vector<Partition> prepare_partitions(unsigned long long size,
                                          const std::vector<std::string>& absent = {});

// The partitions that --no-partition NAME... leaves out of by-name, in map order: each NAME one
// of partition_names(), or an A/B partition's own name for both slots. Throws UsageError,
// with the names it could be, for any other.
std::vector<std::string> absent_partitions(const std::vector<std::string>& names);

// The partitions prepare_partitions makes, by name, in map order.
std::vector<std::string> partition_names();

// The library's ab_partitions, the partitions that the image map suffixes with the boot slot.
std::vector<std::string> ab_partition_names();

}  // namespace sim
