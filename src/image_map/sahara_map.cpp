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

constexpr char kDefaultRecordName[] = "DEFAULT";

// Every text is a shared constant: records point at these, and the slot suffix rewrite only
// ever swaps a record's pointer, never writes into a text.
constexpr char kFlag[] = "-s";
constexpr char kEfs1[] = "16:/dev/block/bootdevice/by-name/mdm1m9kefs1";
constexpr char kEfs2[] = "17:/dev/block/bootdevice/by-name/mdm1m9kefs2";
constexpr char kEfs3[] = "20:/dev/block/bootdevice/by-name/mdm1m9kefs3";
constexpr char kDdr[] = "34:/dev/block/bootdevice/by-name/mdmddr";

constexpr char kMdm9x55Dir[] = "/firmware/image/mdm9x55";
constexpr char kSdx50mDir[] = "/vendor/firmware_mnt/image/sdx50m";
constexpr char kSdx55mDir[] = "/vendor/firmware_mnt/image/sdx55m";
constexpr char kDefaultDir[] = "/firmware/image";

struct ClassicImage {
    std::string_view id;
    std::string_view file;
};

// clang-format off
// The classic layout, which MDM9x55, SDX50M and DEFAULT share but for its directory: these
// images as "id:dir/file", in this order, then the EFS and DDR partitions.
constexpr ClassicImage kClassicImages[] = {
    {"21", "sbl1.mbn"},
    {"25", "tz.mbn"},
    {"23", "rpm.mbn"},
    {"30", "sdi.mbn"},
    {"29", "acdb.mbn"},
    {"31", "mba.mbn"},
    {"8",  "qdsp6sw.mbn"},
    {"28", "dsp2.mbn"},
    {"6",  "apps.mbn"},
};
constexpr const char* kClassicPartitions[] = {kEfs1, kEfs2, kEfs3, kDdr};
// clang-format on

constexpr std::size_t longest_classic_image() {
    std::size_t longest = 0;
    for (const ClassicImage& image : kClassicImages) {
        const std::size_t size = image.id.size() + image.file.size();
        if (size > longest) longest = size;
    }
    return longest;
}

// The classic image texts of one directory, written at compile time; DirSize counts the
// directory's NUL, which leaves room for the text's own.
template <std::size_t DirSize>
struct ClassicTexts {
    char text[std::size(kClassicImages)][longest_classic_image() + sizeof(":/") + DirSize - 1];
};

template <std::size_t DirSize>
constexpr ClassicTexts<DirSize> classic_texts(const char (&dir)[DirSize]) {
    ClassicTexts<DirSize> texts{};
    for (std::size_t i = 0; i < std::size(kClassicImages); ++i) {
        std::size_t len = 0;
        auto append = [&](std::string_view part) {
            for (const char c : part) texts.text[i][len++] = c;
        };
        append(kClassicImages[i].id);
        append(":");
        append({dir, DirSize - 1});
        append("/");
        append(kClassicImages[i].file);
    }
    return texts;
}

template <std::size_t DirSize>
constexpr auto classic_list(const ClassicTexts<DirSize>& texts) {
    std::array<const char*, 2 * (std::size(kClassicImages) + std::size(kClassicPartitions))> list{};
    std::size_t n = 0;
    for (const char* text : texts.text) {
        list[n++] = kFlag;
        list[n++] = text;
    }
    for (const char* partition : kClassicPartitions) {
        list[n++] = kFlag;
        list[n++] = partition;
    }
    return list;
}

constexpr auto kMdm9x55Texts = classic_texts(kMdm9x55Dir);
constexpr auto kSdx50mTexts = classic_texts(kSdx50mDir);
constexpr auto kDefaultTexts = classic_texts(kDefaultDir);
constexpr auto kMdm9x55Images = classic_list(kMdm9x55Texts);
constexpr auto kSdx50mImages = classic_list(kSdx50mTexts);
constexpr auto kDefaultImages = classic_list(kDefaultTexts);

// clang-format off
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
// Tried in order: the first record whose name prefixes the caller's and whose image directory
// exists wins. "DEFAULT" ends the table and is taken without a check.
constexpr RecordRow kRecords[] = {
    row("MDM9x55",    kMdm9x55Dir, kMdm9x55Images),
    row("SDX50M",     kSdx50mDir,  kSdx50mImages),
    row("SDX55M",     kSdx55mDir,  kSdx55mImages),
    row("SDXPRAIRIE", kSdx55mDir,  kSdx55mImages),
    row("DEFAULT",    kDefaultDir, kDefaultImages),
};
// clang-format on

static_assert(std::size(kRecords) == kMapRecords,
              "one record per slot of sahara_map_arr, whose size is the ABI: a record added or "
              "removed here changes include/quarnel.h (sahara_map_arr's size, its comment and its "
              "size static_asserts), the initialiser of sahara_map_arr below, and the ABI checks "
              "of tests/abi (the table's size and the stored baseline), in the same commit");

// What the search relies on: only the last record begins with "DEFAULT", since the search takes
// the first such record without a check; no name prefixes another, which it would shadow; every
// name and directory fits its field with its NUL.
constexpr bool names_are_sound() {
    for (std::size_t i = 0; i < std::size(kRecords); ++i) {
        const std::string_view name = kRecords[i].name;
        if (name.empty() || name.size() >= sizeof(sahara_map_entry::mdm_name)) return false;
        if (kRecords[i].dir.size() >= sizeof(sahara_map_entry::image_dir)) return false;
        const bool is_default = starts_with(name, kDefaultRecordName);
        if (is_default != (i + 1 == std::size(kRecords))) return false;
        for (std::size_t j = 0; j < std::size(kRecords); ++j) {
            if (i != j && starts_with(kRecords[j].name, name)) return false;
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

constexpr sahara_map_entry record(std::size_t index) {
    const RecordRow& row = kRecords[index];
    sahara_map_entry e{};
    for (std::size_t i = 0; i < row.name.size(); ++i) e.mdm_name[i] = row.name[i];
    for (std::size_t i = 0; i < row.dir.size(); ++i) e.image_dir[i] = row.dir[i];
    for (std::size_t i = 0; i < row.count; ++i) e.ks_args[i] = row.images[i];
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
        if (starts_with(name, kDefaultRecordName)) return record;
        if (!starts_with(mdm_name, name)) continue;
        struct stat st;
        if (stat(record.image_dir, &st) == 0) return record;
        QLOGI("Unable to find %s.Using default mapping", std::strerror(errno));
    }
    // Only reachable when a caller has overwritten the exported table's names.
    return sahara_map_arr[kMapRecords - 1];
}

}  // namespace quarnel

using quarnel::record;

// Constant-initialised from kRecords, one initialiser per record: nothing runs at load time.
// The pointer slots stay writable for the slot suffix rewrite.
sahara_map_entry sahara_map_arr[quarnel::kMapRecords] = {
    record(0), record(1), record(2), record(3), record(4),
};

// Partition names that exist once per A/B slot; their values in the map take the suffix.
const char* ab_partitions[2] = {
    "mdm1m9kefs3",
    nullptr,
};
