// kiv_hw_rev_str: each device's rules for turning "ro.vendor.hw.hwrev" into a revision name.
#include <quarnel.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

using sandbox::D;
using sandbox::LogLine;

class HwRevTest : public sandbox::SandboxTest {};

// These ids are what kiv_hw_rev_str takes; kEmbrol is the highest, and the test of ids past the
// table starts from kEmbrol + 1.
constexpr std::uint32_t kLorimet = 0, kQuessa = 1, kTyv = 2, kEmbrol = 3;

// Runs each row as one property value and one device id, and checks both the returned name and the
// log line. Neighbouring values sit on both sides of a threshold, as B1AF and B1B0 do for embrol,
// so a comparison that is off by one shows up.
TEST_F(HwRevTest, EachDeviceNamesItsBoardsByItsOwnRules) {
    struct Case {
        const char* hwrev;  // nullptr: unset
        std::uint32_t device_id;
        const char* name;
    };
    // Values read as hexadecimal in either case, with or without 0x, skipping leading blanks and
    // stopping at the first other character. 10000B1A0 keeps its low 32 bits, B1A0, and matches;
    // 1B1A0 fits in 32 bits, stays above C000 and so is pvt on embrol.
    const Case cases[] = {
        // lorimet and quessa: exact boards only.
        {"B1A0", kLorimet, "dvt1a"},
        {"b1a0", kLorimet, "dvt1a"},
        {"0xB1A0", kLorimet, "dvt1a"},
        {"0XB1A0", kQuessa, "dvt1a"},
        {"B1B0", kLorimet, "dvt1a"},
        {"B1A1", kLorimet, ""},
        {"B1C0", kQuessa, "dvt1c"},
        {"B1D0", kLorimet, "dvt1d"},
        {"B2A0", kQuessa, "dvt2a"},
        {"B2B0", kLorimet, "pvt"},
        {"C000", kQuessa, "pvt"},
        {"C001", kLorimet, ""},
        {"B1A0-rev", kLorimet, "dvt1a"},
        {"  B1A0", kQuessa, "dvt1a"},
        {"B200", kLorimet, ""},
        // tyv: C000 itself is pvt, every other board from B1A0 up is dvt1a.
        {"B19F", kTyv, ""},
        {"B1A0", kTyv, "dvt1a"},
        {"B2B0", kTyv, "dvt1a"},
        {"C000", kTyv, "pvt"},
        {"C001", kTyv, "dvt1a"},
        {"FFFF", kTyv, "dvt1a"},
        // embrol: thresholds.
        {"B1AF", kEmbrol, ""},
        {"B1B0", kEmbrol, "dvt1b"},
        {"B1FF", kEmbrol, "dvt1b"},
        {"B200", kEmbrol, "dvt2"},
        {"BFFF", kEmbrol, "dvt2"},
        {"C000", kEmbrol, "pvt"},
        {"1B1A0", kEmbrol, "pvt"},
        // Only the low 32 bits count.
        {"10000B1A0", kLorimet, "dvt1a"},
        {"1B1A0", kLorimet, ""},
        {"1B1A0", kTyv, "dvt1a"},
        {"FFFFFFFF0000C000", kEmbrol, "pvt"},
        {"1FFFFFFFFFFFFFFFF", kTyv, "dvt1a"},  // beyond 64 bits: all ones
        // No digits parse as 0.
        {"xyz", kLorimet, ""},
        {"xyz", kTyv, ""},
        {"xyz", kEmbrol, ""},
        // Absent.
        {nullptr, kLorimet, ""},
        {nullptr, kTyv, ""},
        {nullptr, kEmbrol, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hwrev ? c.hwrev : "(unset)") + " on device " +
                     std::to_string(c.device_id));
        // A null hwrev stands for an unset property, which has to replace the value left by the
        // row before.
        sandbox::set_property("ro.vendor.hw.hwrev", c.hwrev);
        sandbox::clear_log();
        const char* name = kiv_hw_rev_str(c.device_id);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name);
        // The whole log is compared, so exactly one line is expected, even for a board without a
        // name, where the text ends after "is ".
        EXPECT_EQ(sandbox::log_lines(),
                  std::vector<LogLine>{D(std::string("kiv_hw_rev_str is ") + c.name)});
    }
}

// The header promises names for device ids 0 to 3 and "" past them.
TEST_F(HwRevTest, IdsPastTheDeviceTableHaveNoName) {
    // C000 is pvt on all four devices, so an empty name here can come only from the id.
    sandbox::set_property("ro.vendor.hw.hwrev", "C000");
    // The first id past the table and the largest 32-bit one, which would turn into -1 if it were
    // handled as a signed index.
    for (std::uint32_t id : {kEmbrol + 1, 4294967295u}) {
        sandbox::clear_log();
        EXPECT_STREQ(kiv_hw_rev_str(id), "")
            << "device id " << id << " has rules: a device added to the table in "
            << "src/hwrev/hwrev.cpp also gets its cases in EachDeviceNamesItsBoardsByItsOwnRules "
            << "here, its constant beside kEmbrol, and its id in the range that "
            << "include/quarnel.h gives for kiv_hw_rev_str";
        EXPECT_EQ(sandbox::log_lines(), std::vector<LogLine>{D("kiv_hw_rev_str is ")});
    }
}

// Both results are compared after the second call. Had the names shared one buffer, first would by
// then read dvt2 as well.
TEST_F(HwRevTest, TheNameIsAConstantThatOutlivesTheProperty) {
    sandbox::set_property("ro.vendor.hw.hwrev", "C000");
    const char* first = kiv_hw_rev_str(kEmbrol);
    sandbox::set_property("ro.vendor.hw.hwrev", "B200");
    const char* second = kiv_hw_rev_str(kEmbrol);
    EXPECT_STREQ(first, "pvt");
    EXPECT_STREQ(second, "dvt2");
    // One read per call: the revision is not cached, so a changed property takes effect at the
    // next call.
    EXPECT_EQ(sandbox::property_reads("ro.vendor.hw.hwrev"), 2u);
}

}  // namespace
