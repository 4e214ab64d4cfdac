// The partitions of the library's image map made for a boot or a matrix: sparse files in the
// partitions directory, which the sandbox's by-name holds or links to.
#pragma once

#include <string>
#include <vector>

#include "outcome.h"

namespace sim {

// Every partition that a record of the library's image map names under kByName, the A/B ones
// once per slot, but those in absent: made as sparse files of size bytes when absent, in map
// order (in kPartitionStore when absent is not empty). Throws std::runtime_error when one
// cannot be made.
std::vector<Partition> prepare_partitions(unsigned long long size,
                                          const std::vector<std::string>& absent = {});

}  // namespace sim
