// The modems this library can boot and the images the transfer tool serves to each.
#include <array>
#include <cstddef>
#include <string_view>

#include "image_map.h"
#include "text.h"

namespace quarnel {
namespace {

// Every text is a shared constant: records point at these, and the slot suffix rewrite only
// ever swaps a record's pointer, never writes into a text.
constexpr char kFlag[] = "-s";
constexpr char kEfs1[] = "16:/dev/block/bootdevice/by-name/mdm1m9kefs1";
constexpr char kEfs2[] = "17:/dev/block/bootdevice/by-name/mdm1m9kefs2";
constexpr char kEfs3[] = "20:/dev/block/bootdevice/by-name/mdm1m9kefs3";
constexpr char kDdr[] = "34:/dev/block/bootdevice/by-name/mdmddr";

// clang-format off
constexpr std::array kMdm9x55Images = {
    kFlag, "21:/firmware/image/mdm9x55/sbl1.mbn",
    kFlag, "25:/firmware/image/mdm9x55/tz.mbn",
    kFlag, "23:/firmware/image/mdm9x55/rpm.mbn",
    kFlag, "30:/firmware/image/mdm9x55/sdi.mbn",
    kFlag, "29:/firmware/image/mdm9x55/acdb.mbn",
    kFlag, "31:/firmware/image/mdm9x55/mba.mbn",
    kFlag, "8:/firmware/image/mdm9x55/qdsp6sw.mbn",
    kFlag, "28:/firmware/image/mdm9x55/dsp2.mbn",
    kFlag, "6:/firmware/image/mdm9x55/apps.mbn",
    kFlag, kEfs1,
    kFlag, kEfs2,
    kFlag, kEfs3,
    kFlag, kDdr,
};

constexpr std::array kSdx50mImages = {
    kFlag, "21:/vendor/firmware_mnt/image/sdx50m/sbl1.mbn",
    kFlag, "25:/vendor/firmware_mnt/image/sdx50m/tz.mbn",
    kFlag, "23:/vendor/firmware_mnt/image/sdx50m/rpm.mbn",
    kFlag, "30:/vendor/firmware_mnt/image/sdx50m/sdi.mbn",
    kFlag, "29:/vendor/firmware_mnt/image/sdx50m/acdb.mbn",
    kFlag, "31:/vendor/firmware_mnt/image/sdx50m/mba.mbn",
    kFlag, "8:/vendor/firmware_mnt/image/sdx50m/qdsp6sw.mbn",
    kFlag, "28:/vendor/firmware_mnt/image/sdx50m/dsp2.mbn",
    kFlag, "6:/vendor/firmware_mnt/image/sdx50m/apps.mbn",
    kFlag, kEfs1,
    kFlag, kEfs2,
    kFlag, kEfs3,
    kFlag, kDdr,
};

// Shared by "SDX55M" and "SDXPRAIRIE". sec.elf must stay the last element: the secure image
// substitution hands back one buffer that the next substituted element would overwrite.
constexpr std::array kSdx55mImages = {
    kFlag, "21:/vendor/firmware_mnt/image/sdx55m/sbl1.mbn",
    kFlag, "37:/vendor/firmware_mnt/image/sdx55m/multi_image.mbn",
    kFlag, "38:/vendor/firmware_mnt/image/sdx55m/xbl_config.elf",
    kFlag, "36:/vendor/firmware_mnt/image/sdx55m/multi_image_qti.mbn",
    kFlag, "41:/vendor/firmware_mnt/image/sdx55m/devcfg.mbn",
    kFlag, "25:/vendor/firmware_mnt/image/sdx55m/tz.mbn",
    kFlag, "23:/vendor/firmware_mnt/image/sdx55m/aop.mbn",
    kFlag, "8:/vendor/firmware_mnt/image/sdx55m/qdsp6sw.mbn",
    kFlag, "6:/vendor/firmware_mnt/image/sdx55m/apps.mbn",
    kFlag, kEfs1,
    kFlag, kEfs2,
    kFlag, kEfs3,
    kFlag, "29:/vendor/firmware_mnt/image/sdx55m/acdb.mbn",
    kFlag, kDdr,
    kFlag, "40:/vendor/firmware_mnt/image/sdx55m/apdp.mbn",
    kFlag, "33:/vendor/firmware_mnt/image/sdx55m/hyp.mbn",
    kFlag, "42:/vendor/firmware_mnt/image/sdx55m/sec.elf",
};

constexpr std::array kDefaultImages = {
    kFlag, "21:/firmware/image/sbl1.mbn",
    kFlag, "25:/firmware/image/tz.mbn",
    kFlag, "23:/firmware/image/rpm.mbn",
    kFlag, "30:/firmware/image/sdi.mbn",
    kFlag, "29:/firmware/image/acdb.mbn",
    kFlag, "31:/firmware/image/mba.mbn",
    kFlag, "8:/firmware/image/qdsp6sw.mbn",
    kFlag, "28:/firmware/image/dsp2.mbn",
    kFlag, "6:/firmware/image/apps.mbn",
    kFlag, kEfs1,
    kFlag, kEfs2,
    kFlag, kEfs3,
    kFlag, kDdr,
};
// clang-format on

template <std::size_t N>
constexpr bool is_pair_list(const std::array<const char*, N>& list) {
    if (N % 2 != 0 || N >= kKsArgSlots) return false;  // whole pairs, room for the null
    for (std::size_t i = 0; i < N; i += 2) {
        if (std::string_view(list[i]) != kFlag || list[i + 1] == nullptr) return false;
    }
    return true;
}
static_assert(is_pair_list(kMdm9x55Images) && kMdm9x55Images.size() == 26);
static_assert(is_pair_list(kSdx50mImages) && kSdx50mImages.size() == 26);
static_assert(is_pair_list(kSdx55mImages) && kSdx55mImages.size() == 34);
static_assert(is_pair_list(kDefaultImages) && kDefaultImages.size() == 26);
static_assert(std::string_view(kSdx55mImages.back()).find("sec.elf") != std::string_view::npos);

struct RecordRow {
    std::string_view name;
    std::string_view dir;
    const char* const* images;
    std::size_t count;
};

template <std::size_t N>
constexpr RecordRow row(std::string_view name, std::string_view dir,
                          const std::array<const char*, N>& images) {
    return {name, dir, images.data(), N};
}

// clang-format off
// Tried in order: the first record whose name prefixes the caller's and whose image directory
// exists wins. "DEFAULT" ends the table and is taken without a check.
constexpr RecordRow kRecords[] = {
    row("MDM9x55",    "/firmware/image/mdm9x55",           kMdm9x55Images),
    row("SDX50M",     "/vendor/firmware_mnt/image/sdx50m", kSdx50mImages),
    row("SDX55M",     "/vendor/firmware_mnt/image/sdx55m", kSdx55mImages),
    row("SDXPRAIRIE", "/vendor/firmware_mnt/image/sdx55m", kSdx55mImages),
    row("DEFAULT",    "/firmware/image",                   kDefaultImages),
};
// clang-format on

constexpr bool names_are_sound() {
    for (std::size_t i = 0; i < std::size(kRecords); ++i) {
        const std::string_view name = kRecords[i].name;
        if (name.empty() || name.size() >= sizeof(sahara_map_entry::mdm_name)) return false;
        if (kRecords[i].dir.size() >= sizeof(sahara_map_entry::image_dir)) return false;
        // Only the last record may begin with "DEFAULT": the lookup stops at the first one.
        const bool is_default = starts_with(name, kDefaultRecordName);
        if (is_default != (i + 1 == std::size(kRecords))) return false;
        // A name that prefixes another would claim that modem too.
        for (std::size_t j = 0; j < std::size(kRecords); ++j) {
            if (i != j && starts_with(kRecords[j].name, name)) return false;
        }
    }
    return true;
}
static_assert(std::size(kRecords) == kMapRecords);
static_assert(names_are_sound());

constexpr sahara_map_entry record(const RecordRow& row) {
    sahara_map_entry e{};
    for (std::size_t i = 0; i < row.name.size(); ++i) e.mdm_name[i] = row.name[i];
    for (std::size_t i = 0; i < row.dir.size(); ++i) e.image_dir[i] = row.dir[i];
    for (std::size_t i = 0; i < row.count; ++i) e.ks_args[i] = row.images[i];
    return e;
}

}  // namespace
}  // namespace quarnel

using quarnel::kRecords;
using quarnel::record;

// Constant-initialised: nothing runs at load time. The pointer slots stay writable for the
// slot suffix rewrite.
sahara_map_entry sahara_map_arr[5] = {
    record(kRecords[0]), record(kRecords[1]), record(kRecords[2]),
    record(kRecords[3]), record(kRecords[4]),
};

// Partition names that exist once per A/B slot; their values in the map take the suffix.
const char* ab_partitions[2] = {
    "mdm1m9kefs3",
    nullptr,
};
