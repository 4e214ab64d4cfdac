// The main entry: choose the modem's image map record, fit it to the boot slot, check the
// link and hand over to the transfer tool launch.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "fsg.h"
#include "image_map.h"
#include "platform.h"
#include "text.h"
#include "transfer.h"

namespace quarnel {
namespace {

// True when value ends in '/' followed by partition.
bool names_partition(std::string_view value, std::string_view partition) {
    return value.size() > partition.size() && ends_with(value, partition) &&
           value[value.size() - partition.size() - 1] == '/';
}

// Appends the boot slot suffix to the record's A/B partition values, once per process: a
// rewritten value no longer ends in the bare name. The copies stay referenced from the map.
void apply_slot_suffix(sahara_map_entry& record) {
    PropertyValue suffix;
    if (read_property(contract::kSlotSuffixKey, suffix, nullptr) < 1 || suffix[0] == '\0') return;
    const std::size_t suffix_len = std::strlen(suffix);

    for (std::size_t p = 0; p < std::size(ab_partitions) && ab_partitions[p] != nullptr; ++p) {
        const std::string_view partition = ab_partitions[p];
        const char** args = record.ks_args;
        for (std::size_t j = 0; j + 1 < kKsArgSlots && args[j] != nullptr; j += 2) {
            if (args[j + 1] == nullptr) break;
            const std::string_view value = args[j + 1];
            if (!names_partition(value, partition)) continue;
            char* copy = static_cast<char*>(std::malloc(value.size() + suffix_len + 1));
            if (copy == nullptr) continue;
            std::memcpy(copy, value.data(), value.size());
            std::memcpy(copy + value.size(), suffix, suffix_len + 1);
            args[j + 1] = copy;
        }
    }
}

// The MHI Sahara port of the instance, or the only one when the caller names none.
void format_port(PortPath& port, const char* mhi_instance) {
    if (mhi_instance != nullptr) {
        (void)std::snprintf(port, sizeof(port) - 1, "%s%s%s", contract::kPortPrefix, mhi_instance,
                            contract::kPortSuffix);
    } else {
        (void)std::snprintf(port, sizeof(port) - 1, "%s", contract::kDefaultPort);
    }
}

int transfer(const char* mdm_name, const char* link_type, const TransferOptions& options) {
    // A null w_option would end the tool's argument vector early, so it is refused too.
    // 1, not 0: 0 tells the caller the modem booted.
    if (mdm_name == nullptr || link_type == nullptr || options.w_option == nullptr) {
        QLOG(INVALID_ARGUMENTS, "mdm_img_transfer");
        return contract::kFailed;
    }
    QLOG(MDM_AND_LINK, mdm_name, link_type);

    sahara_map_entry& record = select_record(mdm_name);
    apply_slot_suffix(record);
    QLOG(USING_MAPPING, record.mdm_name);
    // The EFS partition is provisioned before every boot; the modem still boots on what the
    // partition held when no archive could be written.
    (void)copy_fsg_to_partition();

    if (std::strncmp(link_type, "PCIe", 4) != 0) {
        QLOG(INVALID_LINK);
        return contract::kFailed;
    }
    PortPath port = {};
    format_port(port, options.mhi_instance);
    if (!wait_for_port(port)) return contract::kFailed;
    return launch_transfer_tool(record, port, options);
}

}  // namespace
}  // namespace quarnel

extern "C" int mdm_img_transfer(const char* mdm_name, const char* link_type,
                                const char* mhi_instance, const char* w_option,
                                const char* g_option, int transfer_mode) {
    return quarnel::transfer(mdm_name, link_type,
                             {mhi_instance, w_option, g_option, transfer_mode});
}
