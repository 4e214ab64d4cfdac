// The exported image map and A/B partition list, as a caller sees them after loading.
#include <quarnel.h>

#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

// Collects a record's values in order by stepping over flag and value pairs: even slots hold "-s",
// odd slots the value. It ends at the first null flag or after all 40 slots, so a full list needs
// no terminator.
std::vector<std::string> values(const sahara_map_entry& record) {
    std::vector<std::string> out;
    for (int i = 0; i < 40 && record.ks_args[i] != nullptr; i += 2) {
        EXPECT_STREQ(record.ks_args[i], "-s") << record.mdm_name << " slot " << i;
        EXPECT_NE(record.ks_args[i + 1], nullptr);
        out.push_back(record.ks_args[i + 1]);
    }
    return out;
}

// The 13 values shared in form by MDM9x55, SDX50M and DEFAULT. Nine are images below dir; the last
// four are by-name partitions that do not depend on it.
std::vector<std::string> classic(const std::string& dir) {
    // clang-format off
    return {"21:" + dir + "/sbl1.mbn", "25:" + dir + "/tz.mbn",      "23:" + dir + "/rpm.mbn",
            "30:" + dir + "/sdi.mbn",  "29:" + dir + "/acdb.mbn",    "31:" + dir + "/mba.mbn",
            "8:" + dir + "/qdsp6sw.mbn", "28:" + dir + "/dsp2.mbn",  "6:" + dir + "/apps.mbn",
            "16:/dev/block/bootdevice/by-name/mdm1m9kefs1",
            "17:/dev/block/bootdevice/by-name/mdm1m9kefs2",
            "20:/dev/block/bootdevice/by-name/mdm1m9kefs3",
            "34:/dev/block/bootdevice/by-name/mdmddr"};
    // clang-format on
}

// Checks every record field by field against a literal table. Order matters both among records and
// within a record's values, since the vectors are compared element by element.
TEST(ImageMap, RecordsInOrderWithTheirImages) {
    const std::string sdx55 = "/vendor/firmware_mnt/image/sdx55m";
    // clang-format off
    const std::vector<std::string> sdx55_values = {
        "21:" + sdx55 + "/sbl1.mbn",        "37:" + sdx55 + "/multi_image.mbn",
        "38:" + sdx55 + "/xbl_config.elf",  "36:" + sdx55 + "/multi_image_qti.mbn",
        "41:" + sdx55 + "/devcfg.mbn",      "25:" + sdx55 + "/tz.mbn",
        "23:" + sdx55 + "/aop.mbn",         "8:" + sdx55 + "/qdsp6sw.mbn",
        "6:" + sdx55 + "/apps.mbn",         "16:/dev/block/bootdevice/by-name/mdm1m9kefs1",
        "17:/dev/block/bootdevice/by-name/mdm1m9kefs2",
        "20:/dev/block/bootdevice/by-name/mdm1m9kefs3",
        "29:" + sdx55 + "/acdb.mbn",        "34:/dev/block/bootdevice/by-name/mdmddr",
        "40:" + sdx55 + "/apdp.mbn",        "33:" + sdx55 + "/hyp.mbn",
        "42:" + sdx55 + "/sec.elf"};
    // clang-format on
    struct Case {
        const char* name;
        // Two rows point into the string sdx55, which therefore has to outlive the array.
        const char* dir;
        std::vector<std::string> values;
    };
    // clang-format off
    const Case cases[] = {
        {"MDM9x55", "/firmware/image/mdm9x55", classic("/firmware/image/mdm9x55")},
        {"SDX50M", "/vendor/firmware_mnt/image/sdx50m", classic("/vendor/firmware_mnt/image/sdx50m")},
        {"SDX55M", sdx55.c_str(), sdx55_values},
        {"SDXPRAIRIE", sdx55.c_str(), sdx55_values},
        {"DEFAULT", "/firmware/image", classic("/firmware/image")},
    };
    // clang-format on
    ASSERT_EQ(sizeof(sahara_map_arr) / sizeof(sahara_map_arr[0]), 5u);
    // The size assertion above stops the test first if the map has another length, so i stays
    // inside both arrays.
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(cases[i].name);
        const sahara_map_entry& record = sahara_map_arr[i];
        EXPECT_STREQ(record.mdm_name, cases[i].name);
        EXPECT_STREQ(record.image_dir, cases[i].dir);
        EXPECT_EQ(values(record), cases[i].values);
        // Zero-filled after the terminators, null after the list.
        const std::size_t name_len = std::strlen(record.mdm_name);
        // Covers the terminator and the rest of the fixed name array, so leftover bytes after a
        // short name would fail.
        for (std::size_t j = name_len; j < sizeof(record.mdm_name); ++j)
            EXPECT_EQ(record.mdm_name[j], 0);
        // Each value takes two slots. With 13 values the null tail starts at slot 26, with 17 at
        // slot 34.
        for (std::size_t j = 2 * cases[i].values.size(); j < 40; ++j)
            EXPECT_EQ(record.ks_args[j], nullptr);
    }
}

// Compares pointers, not characters: equal texts at different addresses would fail here although
// they pass the test above.
TEST(ImageMap, TextsAreSharedConstants) {
    // One "-s" for every flag; the by-name values and the two SDX55 records share their texts.
    const char* const flag = sahara_map_arr[0].ks_args[0];
    // find_value gives the address of the slot, so the shared text is reached through one more
    // dereference below.
    const char** efs3 = sandbox::find_value(sahara_map_arr[0], "20:");
    ASSERT_NE(efs3, nullptr);
    for (sahara_map_entry& record : sahara_map_arr) {
        SCOPED_TRACE(record.mdm_name);
        // The slot just before a value holds its flag, hence the index -1.
        for (const char** value : sandbox::value_slots(record)) EXPECT_EQ(value[-1], flag);
        const char** own = sandbox::find_value(record, "20:");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(*own, *efs3);
    }
    sahara_map_entry* sdx55 = sandbox::find_record("SDX55M");
    sahara_map_entry* prairie = sandbox::find_record("SDXPRAIRIE");
    ASSERT_NE(sdx55, nullptr);
    ASSERT_NE(prairie, nullptr);
    // Runs over all slots, the null tail included, so the two records must also end at the same
    // place.
    for (std::size_t i = 0; i < std::size(sdx55->ks_args); ++i)
        EXPECT_EQ(sdx55->ks_args[i], prairie->ks_args[i]);
}

// Sixteen bytes are two 8-byte pointers: the one name and the null that ends the list. The record
// sizes pin the exported layout for 64-bit builds: 5 records of 4448 bytes make 22240, and callers
// compiled against the header step through the array by that size.
TEST(ImageMap, AbPartitionsNameOnlyTheEfsPartition) {
    ASSERT_EQ(sizeof(ab_partitions), 16u);
    EXPECT_STREQ(ab_partitions[0], "mdm1m9kefs3");
    EXPECT_EQ(ab_partitions[1], nullptr);
    EXPECT_EQ(sizeof(sahara_map_entry), 4448u);
    EXPECT_EQ(sizeof(sahara_map_arr), 22240u);
}

}  // namespace
