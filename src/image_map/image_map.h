// The built-in Sahara image map and the per-argument secure image substitution.
#pragma once

#include <quarnel.h>

#include <cstddef>
#include <iterator>

namespace quarnel {

inline constexpr std::size_t kMapRecords = std::size(sahara_map_arr);
inline constexpr std::size_t kKsArgSlots = std::size(sahara_map_arr[0].ks_args);
inline constexpr char kDefaultRecordName[] = "DEFAULT";

// Returns arg, or the library's fuse buffer holding arg with "sec.elf" made "kiv.sec" when
// the boot reports secure hardware.
const char* replace_fuse(const char* arg);

}  // namespace quarnel
