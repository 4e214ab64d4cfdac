// The slot suffix rewrite of mdm_img_transfer with any "ro.boot.slot_suffix" value, any
// record choice, and any values in the writable DEFAULT record: exactly the chosen record's
// values that end in '/' and the partition name become value + suffix, in fresh heap texts;
// every other slot of every record keeps its pointer.
#include <fuzzer/FuzzedDataProvider.h>
#include <quarnel.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "catalogue.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kRecords = std::size(sahara_map_arr);
constexpr std::size_t kSlots = std::size(sahara_map_arr[0].ks_args);
constexpr std::size_t kDefault = kRecords - 1;
// A name that prefixes no record's name, so the lookup ends on DEFAULT without a query.
constexpr const char* kNames[kRecords] = {"MDM9x55", "SDX50M", "SDX55M", "SDXPRAIRIE", "QCX"};

using Slots = std::array<const char*, kSlots>;
std::array<Slots, kRecords> g_shipped;
const char* g_shipped_partition;

bool names_partition(const std::string& value, const std::string& name) {
    return value.size() > name.size() &&
           value.compare(value.size() - name.size(), name.size(), name) == 0 &&
           value[value.size() - name.size() - 1] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::require_sandbox();
    // Every named record's image directory exists, so each can be chosen by name.
    for (std::size_t r = 0; r < kDefault; ++r) fuzz::make_dirs(sahara_map_arr[r].image_dir);
    for (std::size_t r = 0; r < kRecords; ++r) {
        std::memcpy(g_shipped[r].data(), sahara_map_arr[r].ks_args, sizeof(Slots));
    }
    g_shipped_partition = ab_partitions[0];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz::reset_platform();

    const std::size_t chosen = in.ConsumeIntegralInRange<std::size_t>(0, kRecords - 1);
    const std::string suffix = in.ConsumeRandomLengthString(100);
    (void)fuzz::set_property(quarnel::contract::kSlotSuffixKey, suffix);
    const std::string stored = fuzz::property_value(quarnel::contract::kSlotSuffixKey);

    // The partition name and DEFAULT's values are exported, writable data: vary them too.
    std::string partition = g_shipped_partition;
    if (in.ConsumeBool()) partition = in.ConsumeRandomLengthString(40);
    ab_partitions[0] = partition.c_str();
    const std::string name = partition.c_str();  // what the library sees
    std::vector<std::string> values;
    values.reserve(kSlots / 2);
    const std::size_t replaced = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t k = 0; k < replaced; ++k) values.push_back(in.ConsumeRandomLengthString(80));
    for (std::size_t k = 0; k < values.size(); ++k) {
        sahara_map_arr[kDefault].ks_args[2 * k + 1] = values[k].c_str();
    }

    std::array<Slots, kRecords> before;
    for (std::size_t r = 0; r < kRecords; ++r) {
        std::memcpy(before[r].data(), sahara_map_arr[r].ks_args, sizeof(Slots));
    }
    // A rejected link type stops the call right after the rewrite and the provisioning.
    if (mdm_img_transfer(kNames[chosen], "USB", nullptr, "w", nullptr, 0) != 1) {
        fuzz::fail("rejected link type did not give 1");
    }

    for (std::size_t r = 0; r < kRecords; ++r) {
        for (std::size_t j = 0; j < kSlots; ++j) {
            const char* was = before[r][j];
            const char* now = sahara_map_arr[r].ks_args[j];
            const bool rewritable = r == chosen && j % 2 == 1 && was != nullptr &&
                                    !stored.empty() && names_partition(was, name);
            if (!rewritable) {
                if (now != was)
                    fuzz::fail("slot changed", std::to_string(r) + "/" + std::to_string(j));
                continue;
            }
            if (now == was) fuzz::fail("value not rewritten", was);
            if (std::string(now) != std::string(was) + stored) fuzz::fail("wrong rewrite", now);
            std::free(const_cast<char*>(now));  // the library keeps it for good; we reset
        }
        std::memcpy(sahara_map_arr[r].ks_args, g_shipped[r].data(), sizeof(Slots));
    }
    ab_partitions[0] = g_shipped_partition;
    return 0;
}
