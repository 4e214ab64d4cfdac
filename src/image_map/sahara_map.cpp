// The modems this library can boot, the images the transfer tool serves to each, and the search
// that picks a modem's record.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "image_map.h"
#include "platform.h"
#include "text.h"

namespace quarnel {
namespace {

namespace contract = ::quarnel::contract;

// Every text is a shared constant: records point at these, and the slot suffix rewrite only
// ever swaps a record's pointer, never writes into a text.
// The partitions are the catalogue's: the by-name directory, the A/B EFS partition that the FSG
// copy writes, the DDR partition that the tool's -a names too.
constexpr const char* kFlag = contract::kImageFlag;
constexpr auto kEfs1Text = contract::join("16:", contract::kByNameDir, "mdm1m9kefs1");
constexpr auto kEfs2Text = contract::join("17:", contract::kByNameDir, "mdm1m9kefs2");
constexpr auto kEfs3Text = contract::join("20:", contract::kByNameDir, contract::kEfsPartitionName);
constexpr auto kDdrText = contract::join("34:", contract::kByNameDir, contract::kDdrPartitionName);
constexpr const char* kEfs1 = kEfs1Text.c_str();
constexpr const char* kEfs2 = kEfs2Text.c_str();
constexpr const char* kEfs3 = kEfs3Text.c_str();
constexpr const char* kDdr = kDdrText.c_str();

constexpr char kMdm9x55Dir[] = "/firmware/image/mdm9x55";
constexpr char kSdx50mDir[] = "/vendor/firmware_mnt/image/sdx50m";
constexpr char kSdx55mDir[] = "/vendor/firmware_mnt/image/sdx55m";
constexpr char kDefaultDir[] = "/firmware/image";

// clang-format off
// Each record's images as the tool takes them: "-s" and "id:path", in the order the modem asks
// for them. MDM9x55, SDX50M and DEFAULT share the classic layout, each in its own directory.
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
// Shared by "SDX55M" and "SDXPRAIRIE".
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
// The image map, one row per record of sahara_map_arr: the constant rows below (kRecords) and
// the exported table are both made from this list. Tried in order: the first record whose name
// prefixes the caller's and whose image directory exists wins. "DEFAULT" ends the table and is
// taken without a check.
#define QUARNEL_SAHARA_MAP(ROW)                     \
    ROW("MDM9x55",    kMdm9x55Dir, kMdm9x55Images), \
    ROW("SDX50M",     kSdx50mDir,  kSdx50mImages),  \
    ROW("SDX55M",     kSdx55mDir,  kSdx55mImages),  \
    ROW("SDXPRAIRIE", kSdx55mDir,  kSdx55mImages),  \
    ROW("DEFAULT",    kDefaultDir, kDefaultImages)
// clang-format on

constexpr RecordRow kRecords[] = {QUARNEL_SAHARA_MAP(row)};

static_assert(std::size(kRecords) == kMapRecords,
              "one record per slot of sahara_map_arr, whose size is the ABI: a record added or "
              "removed here changes include/quarnel.h (sahara_map_arr's size, its comment and its "
              "size static_asserts) and the ABI checks of tests/abi (the table's size and the "
              "stored baseline), in the same commit");

// What the search relies on: only the last record begins with "DEFAULT", since the search takes
// the first such record without a check; no name prefixes another, which it would shadow; every
// name and directory fits its field with its NUL.
constexpr bool names_are_sound() {
    for (std::size_t i = 0; i < std::size(kRecords); ++i) {
        const std::string_view name = kRecords[i].name;
        if (name.empty() || name.size() >= sizeof(sahara_map_entry::mdm_name)) return false;
        if (kRecords[i].dir.size() >= sizeof(sahara_map_entry::image_dir)) return false;
        const bool is_default = contract::is_default_record(name);
        if (is_default != (i + 1 == std::size(kRecords))) return false;
        for (std::size_t j = 0; j < std::size(kRecords); ++j) {
            if (i != j && contract::record_claims(name, kRecords[j].name)) return false;
        }
    }
    return true;
}
static_assert(names_are_sound(), "record names: unique prefixes, \"DEFAULT\" last, each fits");

// What the launch and the slot suffix rewrite rely on: whole "-s" / value pairs with a null
// slot after them, and "sec.elf" only in the last value, because the secure substitution hands
// back one buffer that every later element would overwrite.
constexpr bool lists_are_sound() {
    for (const RecordRow& record : kRecords) {
        if (record.count % 2 != 0 || record.count >= kKsArgSlots) return false;
        for (std::size_t i = 0; i < record.count; i += 2) {
            if (std::string_view(record.images[i]) != kFlag) return false;
            if (record.images[i + 1] == nullptr) return false;
            const bool secure =
                std::string_view(record.images[i + 1]).find("sec.elf") != std::string_view::npos;
            if (secure && i + 2 != record.count) return false;
        }
    }
    return true;
}
static_assert(lists_are_sound(), "image lists: \"-s\" / value pairs, a null after, sec.elf last");

// Each value is "id:path", the path an EFS or DDR partition or a file in the record's own image
// directory: a list copied from another record keeps the other record's directory otherwise.
constexpr bool paths_are_sound() {
    constexpr std::string_view kPartitions = contract::kByNameDir;
    for (const RecordRow& record : kRecords) {
        for (std::size_t i = 1; i < record.count; i += 2) {
            const std::string_view value = record.images[i];
            const std::size_t colon = value.find(':');
            if (colon == std::string_view::npos || colon == 0) return false;
            const std::string_view path(value.data() + colon + 1, value.size() - colon - 1);
            if (starts_with(path, kPartitions)) continue;
            if (!starts_with(path, record.dir) || path.size() <= record.dir.size() + 1 ||
                path[record.dir.size()] != '/') {
                return false;
            }
        }
    }
    return true;
}
static_assert(paths_are_sound(),
              "image values: \"id:\" and a partition or a file of the record's directory");

// One exported record. The checks above hold for every row, since kRecords is made from the
// same list.
template <std::size_t N>
constexpr sahara_map_entry record(std::string_view name, std::string_view dir,
                                  const std::array<const char*, N>& images) {
    sahara_map_entry e{};
    for (std::size_t i = 0; i < name.size(); ++i) e.mdm_name[i] = name[i];
    for (std::size_t i = 0; i < dir.size(); ++i) e.image_dir[i] = dir[i];
    for (std::size_t i = 0; i < N; ++i) e.ks_args[i] = images[i];
    return e;
}

std::string_view bounded(const char (&text)[sizeof(sahara_map_entry::mdm_name)]) {
    return {text, strnlen(text, sizeof(text))};
}

}  // namespace

sahara_map_entry& select_record(std::string_view mdm_name) {
    for (std::size_t i = 0; i < kMapRecords; ++i) {
        sahara_map_entry& record = sahara_map_arr[i];
        const std::string_view name = bounded(record.mdm_name);
        if (contract::is_default_record(name)) return record;
        if (!contract::record_claims(name, mdm_name)) continue;
        struct stat st;
        if (stat(record.image_dir, &st) == 0) return record;
        QLOG(NO_IMAGE_DIR, std::strerror(errno));
    }
    // Only reachable when a caller has overwritten the exported table's names.
    return sahara_map_arr[kMapRecords - 1];
}

}  // namespace quarnel

// Constant-initialised from the rows, nothing runs at load time. The pointer slots stay writable
// for the slot suffix rewrite.
#define QUARNEL_EXPORTED_RECORD(name, dir, images) \
    quarnel::record(name, quarnel::dir, quarnel::images)
sahara_map_entry sahara_map_arr[] = {QUARNEL_SAHARA_MAP(QUARNEL_EXPORTED_RECORD)};
#undef QUARNEL_EXPORTED_RECORD
static_assert(std::size(sahara_map_arr) == quarnel::kMapRecords);
#undef QUARNEL_SAHARA_MAP

// Partition names that exist once per A/B slot; their values in the map take the suffix.
const char* ab_partitions[2] = {
    quarnel::contract::kEfsPartitionName,
    nullptr,
};
