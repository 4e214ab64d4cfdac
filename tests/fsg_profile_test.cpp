// The device profile, seen where a user sees it: the log of a provisioning call and the
// archive names it tries. No archive exists here, so every call walks the whole ladder.
#include <quarnel.h>
#include <quarnel_host.h>

#include <string>
#include <utility>
#include <vector>

#include "fsg_support.h"
#include "sandbox.h"

namespace {

using sandbox::D;
using sandbox::E;
using sandbox::LogLine;
using Properties = std::vector<std::pair<const char*, std::string>>;  // "" makes a key unset

using fsg_support::kCarrier;
using fsg_support::kDevice;
using fsg_support::kFactory;
using fsg_support::kFsgId;
using fsg_support::kHwRev;
using fsg_support::kMultisim;
using fsg_support::kRadio;

// A device with all four fields: its first choice shows each of them.
// clang-format off
const Properties kFullProfile = {
    {kDevice, "kiev"}, {kFsgId, "retus"}, {kMultisim, "dsds"}, {kRadio, "0x1A"}};

// provision() fills this from the log of a single call, splitting it at the "GZFSG open" line:
// what comes before goes to profile, and the path on that line becomes first. Keeping the two
// halves apart lets a test compare the profile's messages exactly while checking the names
// separately.
struct Provisioning {
    std::vector<LogLine> profile;       // the lines before "GZFSG open"
    // Stays empty when the log has no "GZFSG open" line, so a comparison with an expected path
    // then fails.
    std::string first;                  // the first archive path tried
    // Collected from the lines that report each outcome, not from the "GZFSG open" line, so it
    // does not depend on first.
    std::vector<std::string> attempts;  // every path tried, in order
};
// clang-format on

// The path a ladder line names: each attempt is named once, by the line that reports its
// failure or its success.
std::string attempt_of(const std::string& text) {
    // For "Couldn't open /vendor/fsg/0.img.gz\n" the prefix is 14 characters and the text 35. With
    // no ", trying" in it the end is 34, so substr(14, 20) gives the path without the newline.
    for (const char* prefix : {"Couldn't open ", "Success: opened fsg file: "}) {
        const std::string p = prefix;
        // rfind with position 0 can match only at the start of the text, so a prefix quoted
        // further inside a line does not count.
        if (text.rfind(p, 0) != 0) continue;
        // A failure line that goes on to name the next candidate is cut here; otherwise that
        // second path would be taken as part of this attempt. Without the marker the last
        // character is dropped, so such a line has to end in a newline.
        const std::size_t end = text.find(", trying");
        return text.substr(p.size(), (end == std::string::npos ? text.size() - 1 : end) - p.size());
    }
    // An empty result means the line reports no attempt; provision() skips those.
    return "";
}

// Tests describe a device with set() and then read the outcome of one call through provision().
// Nothing here puts an archive in place, which provision() relies on when it expects the call to
// fail.
class ProfileTest : public sandbox::SandboxTest {
  protected:
    // Pairs are applied in order and keys not listed keep their value. That is why a case can lay
    // its changes over kFullProfile with a second call, and why it has to reset the properties
    // first.
    static void set(const Properties& properties) {
        for (const auto& [key, value] : properties) sandbox::set_property(key, value.c_str());
    }

    // One call with no archive anywhere.
    static Provisioning provision() {
        // Table tests call this once per case, so lines left from the case before would otherwise
        // be counted again.
        sandbox::clear_log();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_EQ(kiv_open_and_copy_fsg_to_partition(), 1);
        Provisioning p;
        bool ladder = false;
        for (const LogLine& line : sandbox::log_lines()) {
            // The flag is raised before the profile check below, so the "GZFSG open" line itself
            // does not end up in profile.
            if (line.text.rfind("GZFSG open ", 0) == 0) {
                ladder = true;
                // The prefix is 11 characters and one closing character is dropped, hence 12: a
                // 32-character line leaves the 20 of "/vendor/fsg/0.img.gz".
                p.first = line.text.substr(11, line.text.size() - 12);
            }
            if (!ladder) p.profile.push_back(line);
            const std::string attempt = attempt_of(line.text);
            if (!attempt.empty()) p.attempts.push_back(attempt);
        }
        return p;
    }
};

// The vector is taken by value, so a case's own notes stay as they were. The two flag lines come
// last and in this order; the factory test depends on that when it looks up the second line from
// the end.
std::vector<LogLine> with_summary(std::vector<LogLine> notes, const std::string& flags1,
                                  const std::string& flags2) {
    notes.push_back(D("open_gzfsg: " + flags1));
    notes.push_back(D("open_gzfsg: " + flags2));
    return notes;
}

// What kFullProfile gives: it sets no factory property, and every other field has a value.
constexpr char kAllFlags1[] = "b_factory=0, b_device=1, b_carrier=1";
constexpr char kAllFlags2[] = "b_radio=1, b_multisim=1";

// The archive name joins device, carrier, multi-SIM value and radio with underscores. A device
// name is first cut at its underscore and lower-cased; only a listed name then gets a suffix from
// the hardware revision, so LORIMET_ABC with C000 becomes lorimet and then lorimetpvt. A hex radio
// turns decimal, 0x1A giving 26, while any other radio is just lower-cased.
TEST_F(ProfileTest, ValuesAreNormalisedIntoTheArchiveName) {
    struct Case {
        const char* name;
        Properties changes;          // over kFullProfile
        std::string first;           // file name under /vendor/fsg
        std::vector<LogLine> notes;  // the profile's lines before its summary
    };
    // Capitals, so that the expected lower-case names show the whole value was both converted and
    // kept at full length.
    const std::string r91(91, 'R'), d91(91, 'D');
    // clang-format off
    const Case cases[] = {
        {"hex radio in decimal", {}, "kiev_retus_dsds_26.img.gz", {}},
        {"capital prefix and digits", {{kRadio, "0X1a"}}, "kiev_retus_dsds_26.img.gz", {}},
        {"digits end at the first other", {{kRadio, "0x1Ag"}}, "kiev_retus_dsds_26.img.gz", {}},
        {"prefix alone", {{kRadio, "0x"}}, "kiev_retus_dsds_0.img.gz", {}},
        {"no hex digit", {{kRadio, "0xZZ"}}, "kiev_retus_dsds_0.img.gz", {}},
        {"beyond 64 bits", {{kRadio, "0x1FFFFFFFFFFFFFFFF"}},
         "kiev_retus_dsds_18446744073709551615.img.gz", {}},
        {"no prefix: lower-cased", {{kRadio, "1A"}}, "kiev_retus_dsds_1a.img.gz", {}},
        {"first character not 0", {{kRadio, "x12"}}, "kiev_retus_dsds_x12.img.gz", {}},
        {"91-character radio", {{kRadio, r91}},
         "kiev_retus_dsds_" + std::string(91, 'r') + ".img.gz", {}},
        {"device cut at its first underscore", {{kDevice, "KIEV_ABC_2"}},
         "kiev_retus_dsds_26.img.gz", {D("truncate device name, remain first 4 charaters")}},
        {"listed device without a revision", {{kDevice, "LORIMET_ABC"}},
         "lorimet_retus_dsds_26.img.gz",
         {D("truncate device name, remain first 7 charaters"), D("kiv_hw_rev_str is ")}},
        {"listed device with a revision", {{kDevice, "LORIMET_ABC"}, {kHwRev, "C000"}},
         "lorimetpvt_retus_dsds_26.img.gz",
         {D("truncate device name, remain first 7 charaters"), D("kiv_hw_rev_str is pvt")}},
        {"tyv cut twice over", {{kDevice, "tyv_x_y"}, {kHwRev, "B1A0"}},
         "tyvdvt1a_retus_dsds_26.img.gz",
         {D("truncate device name, remain first 3 charaters"), D("kiv_hw_rev_str is dvt1a")}},
        {"quessa", {{kDevice, "QUESSA"}, {kHwRev, "B2A0"}}, "quessadvt2a_retus_dsds_26.img.gz",
         {D("kiv_hw_rev_str is dvt2a")}},
        {"embrol", {{kDevice, "embrol"}, {kHwRev, "B200"}}, "embroldvt2_retus_dsds_26.img.gz",
         {D("kiv_hw_rev_str is dvt2")}},
        {"name that continues a codename", {{kDevice, "lorimetx"}, {kHwRev, "C000"}},
         "lorimetx_retus_dsds_26.img.gz", {}},
        {"name with a digit after a codename", {{kDevice, "LORIMET2"}, {kHwRev, "C000"}},
         "lorimet2_retus_dsds_26.img.gz", {}},
        {"device that begins with underscore", {{kDevice, "_abc"}}, "_retus_dsds_26.img.gz",
         {D("truncate device name, remain first 0 charaters")}},
        {"91-character device", {{kDevice, d91}}, std::string(91, 'd') + "_retus_dsds_26.img.gz",
         {}},
        {"only ASCII capitals change", {{kDevice, "K\xc3\x89V-\xff"}},
         "k\xc3\x89v-\xff_retus_dsds_26.img.gz", {}},
        {"mixed-case fsg id", {{kFsgId, "RetUS"}, {kCarrier, "VZW"}}, "kiev_retus_dsds_26.img.gz",
         {}},
        {"carrier without an fsg id", {{kFsgId, ""}, {kCarrier, "VZW"}}, "kiev_vzw_dsds_26.img.gz",
         {}},
        {"mixed-case multi-SIM value", {{kMultisim, "SsSs-2"}}, "kiev_retus_ssss-2_26.img.gz", {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // kFullProfile sets neither the carrier nor the hardware revision, so without the reset a
        // value from an earlier case would carry over into this one.
        quarnel_property_reset();
        set(kFullProfile);
        set(c.changes);
        const Provisioning p = provision();
        EXPECT_EQ(p.first, "/vendor/fsg/" + c.first);
        // The flags are the same for every case: a device cut down to nothing ("_abc") or a radio
        // without a valid digit ("0xZZ", read as 0) still counts as present.
        EXPECT_EQ(p.profile, with_summary(c.notes, kAllFlags1, kAllFlags2));
    }
}

TEST_F(ProfileTest, FsgIdIsPreferredToTheCarrier) {
    set(kFullProfile);
    sandbox::set_property(kCarrier, "vzw");
    EXPECT_EQ(provision().first, "/vendor/fsg/kiev_retus_dsds_26.img.gz");
    // Not only unused but not even read: the fsg id settles the field before the carrier is looked
    // up.
    EXPECT_EQ(sandbox::property_reads(kCarrier), 0u);
    EXPECT_EQ(sandbox::property_reads(kHwRev), 0u) << "kiev is not a listed device";
}

// A missing field loses its flag and its part of the name, separator included, as in
// kiev_retus_rf1 without a multi-SIM value. Complaints come in the order radio, device, carrier,
// multi-SIM, ahead of the flags.
TEST_F(ProfileTest, MissingValuesClearTheirFlags) {
    struct Case {
        const char* name;
        Properties properties;
        // The complete expected profile, summary included, since the flags differ from case to
        // case.
        std::vector<LogLine> profile;
        std::string first;
    };
    const LogLine no_radio = E("Error reading Radio system property\n");
    const LogLine no_device = E("Error reading Device system property\n");
    const LogLine no_carrier =
        E("Error reading Carrier system property ..Continue with other params\n");
    const LogLine no_multisim = E("Error reading Multisim system property\n");
    // clang-format off
    const Case cases[] = {
        {"nothing set", {}, fsg_support::unset_profile_lines(), "0.img.gz"},
        {"factory build, nothing else",
         {{kFactory, "1"}},
         with_summary({no_radio, no_device, no_multisim}, "b_factory=1, b_device=0, b_carrier=0",
                      "b_radio=0, b_multisim=0"),
         "0.img.gz"},
        {"radio only",
         {{kRadio, "0x10"}},
         with_summary({no_device, no_carrier, no_multisim}, "b_factory=0, b_device=0, b_carrier=0",
                      "b_radio=1, b_multisim=0"),
         "16.img.gz"},
        {"no multi-SIM value",
         {{kDevice, "kiev"}, {kCarrier, "retus"}, {kRadio, "rf1"}},
         with_summary({no_multisim}, "b_factory=0, b_device=1, b_carrier=1",
                      "b_radio=1, b_multisim=0"),
         "kiev_retus_rf1.img.gz"},
        {"factory build without a carrier says nothing of it",
         {{kFactory, "1"}, {kDevice, "kiev"}, {kMultisim, "dsds"}, {kRadio, "rf1"}},
         with_summary({}, "b_factory=1, b_device=1, b_carrier=0", "b_radio=1, b_multisim=1"),
         "kiev_dsds_rf1.img.gz"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Unlike the other tables, these cases start from nothing: kFullProfile would fill in the
        // very values that should be missing.
        quarnel_property_reset();
        set(c.properties);
        const Provisioning p = provision();
        EXPECT_EQ(p.profile, c.profile);
        EXPECT_EQ(p.first, "/vendor/fsg/" + c.first);
    }
}

// Only a value of exactly 1 marks a factory build. Leading space, sign, octal and hex forms are
// accepted and trailing text is ignored; 4294967297 is 2^32 + 1, whose low 32 bits are 1.
TEST_F(ProfileTest, FactoryFlagTakesNumbersInAnyBase) {
    struct Case {
        const char* value;
        int factory;
    };
    // clang-format off
    const Case cases[] = {
        {"1", 1},   {"01", 1},  {"0x1", 1}, {"0X1", 1}, {" 1", 1}, {"+1", 1},
        {"1abc", 1}, {"4294967297", 1},  // only the low 32 bits count
        {"0", 0},   {"2", 0},   {"yes", 0}, {"0x", 0},  {"-1", 0}, {"", 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        // No reset is needed, as each case overwrites the one property this test sets.
        sandbox::set_property(kFactory, c.value);
        const Provisioning p = provision();
        // Guards the index below: with fewer than two lines the unsigned subtraction would wrap,
        // so the test has to stop here.
        ASSERT_GE(p.profile.size(), 2u);
        EXPECT_EQ(
            p.profile[p.profile.size() - 2],
            D("open_gzfsg: b_factory=" + std::to_string(c.factory) + ", b_device=0, b_carrier=0"));
        // A factory build carries no carrier, and says nothing of it.
        EXPECT_EQ(p.profile.size(), c.factory == 1 ? 5u : 6u);
    }
}

// A '/' in a field would let a property choose a file outside /vendor/fsg to be written to
// the modem's EFS partition; the multi-SIM value can even be set at run time.
TEST_F(ProfileTest, ValueWithASlashIsNotUsed) {
    // The check applies to the value as it would enter the name. "a/b_c" is cut to "a/b" and
    // refused, "ab_c/d" is cut to "ab" and used, and "0x1/2" has already become 1. Without its
    // radio the first choice falls to 0.img.gz, and without its device to the radio alone, whereas
    // a refused carrier or multi-SIM value only drops out of the name.
    struct Case {
        const char* name;
        Properties changes;  // over kFullProfile
        std::vector<LogLine> notes;
        const char* flags1;
        const char* flags2;
        std::string first;  // file name under /vendor/fsg
    };
    const char* all1 = kAllFlags1;
    const char* all2 = kAllFlags2;
    // clang-format off
    const Case cases[] = {
        {"radio", {{kRadio, "a/b"}}, {E("Error: ro.vendor.hw.radio value contains '/', ignored\n")},
         all1, "b_radio=0, b_multisim=1", "0.img.gz"},
        {"radio leaving the directory", {{kRadio, "../../data/x"}},
         {E("Error: ro.vendor.hw.radio value contains '/', ignored\n")}, all1,
         "b_radio=0, b_multisim=1", "0.img.gz"},
        {"hex radio: its decimal has none", {{kRadio, "0x1/2"}}, {}, all1, all2,
         "kiev_retus_dsds_1.img.gz"},
        {"device", {{kDevice, "../x"}},
         {E("Error: ro.vendor.hw.device value contains '/', ignored\n")},
         "b_factory=0, b_device=0, b_carrier=1", all2, "26.img.gz"},
        {"device before its cut", {{kDevice, "a/b_c"}},
         {D("truncate device name, remain first 3 charaters"),
          E("Error: ro.vendor.hw.device value contains '/', ignored\n")},
         "b_factory=0, b_device=0, b_carrier=1", all2, "26.img.gz"},
        {"device after its cut: cut away", {{kDevice, "ab_c/d"}},
         {D("truncate device name, remain first 2 charaters")}, all1, all2,
         "ab_retus_dsds_26.img.gz"},
        {"fsg id: the carrier is not taken instead", {{kFsgId, "x/y"}, {kCarrier, "vzw"}},
         {E("Error: ro.vendor.fsg-id value contains '/', ignored\n")},
         "b_factory=0, b_device=1, b_carrier=0", all2, "kiev_dsds_26.img.gz"},
        {"carrier", {{kFsgId, ""}, {kCarrier, "a/b"}},
         {E("Error: ro.carrier value contains '/', ignored\n")},
         "b_factory=0, b_device=1, b_carrier=0", all2, "kiev_dsds_26.img.gz"},
        {"multi-SIM value", {{kMultisim, "../../data/x"}},
         {E("Error: persist.vendor.radio.multisim.config value contains '/', ignored\n")}, all1,
         "b_radio=1, b_multisim=0", "kiev_retus_26.img.gz"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quarnel_property_reset();
        set(kFullProfile);
        set(c.changes);
        const Provisioning p = provision();
        EXPECT_EQ(p.profile, with_summary(c.notes, c.flags1, c.flags2));
        EXPECT_EQ(p.first, "/vendor/fsg/" + c.first);
        // Also keeps the loop below from passing on an empty list.
        ASSERT_EQ(p.attempts.size(), 4u);
        for (const std::string& path : p.attempts) {
            // The search starts at index 12, just past "/vendor/fsg/", so any further slash in a
            // fallback name is caught as well as one in the first choice.
            EXPECT_EQ(path.find('/', std::string("/vendor/fsg/").size()), std::string::npos)
                << path;
        }
    }
}

}  // namespace
