// The built-in Sahara image map, the search that picks a modem's record, and the per-argument
// secure image substitution.
#pragma once

#include <quarnel.h>

#include <cstddef>
#include <iterator>
#include <string_view>

namespace quarnel {

inline constexpr std::size_t kMapRecords = std::size(sahara_map_arr);
inline constexpr std::size_t kKsArgSlots = std::size(sahara_map_arr[0].ks_args);

// The first record of sahara_map_arr whose name prefixes mdm_name and whose image directory
// exists (each one that is missing logged); otherwise the "DEFAULT" record that ends the table.
sahara_map_entry& select_record(std::string_view mdm_name);

// Returns arg, or the library's fuse buffer holding arg with "sec.elf" made "kiv.sec" when
// the boot reports secure hardware.
const char* replace_fuse(const char* arg);

}  // namespace quarnel
