// kiv_replace_fuse: sec.elf becomes kiv.sec on secure hardware, one shared buffer.
#include <quarnel.h>

#include <cstring>
#include <string>

#include "sandbox.h"

namespace {

using sandbox::I;
using sandbox::LogLine;

class ReplaceFuseTest : public sandbox::SandboxTest {};

constexpr char kSecElf[] = "42:/vendor/firmware_mnt/image/sdx55m/sec.elf";

// The property must be exactly "1"; "10", "01" and "1 " do not qualify. Both names are seven
// characters long, so the replacement keeps the length and whatever follows the name, and only the
// first occurrence changes.
TEST_F(ReplaceFuseTest, SubstitutesOnlyOnSecureHardware) {
    struct Case {
        const char* name;
        const char* secure;  // nullptr: unset
        const char* arg;
        const char* expected;  // nullptr: the same pointer comes back
    };
    const Case cases[] = {
        {"unset", nullptr, kSecElf, nullptr},
        {"zero", "0", kSecElf, nullptr},
        {"ten", "10", kSecElf, nullptr},
        {"leading zero", "01", kSecElf, nullptr},
        {"trailing blank", "1 ", kSecElf, nullptr},
        {"flag argument", "1", "-s", nullptr},
        {"sec.elf", "1", kSecElf, "42:/vendor/firmware_mnt/image/sdx55m/kiv.sec"},
        {"first of two", "1", "a/sec.elf/sec.elf", "a/kiv.sec/sec.elf"},
        {"text after the name", "1", "x:sec.elf.bak", "x:kiv.sec.bak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::clear_log();
        sandbox::set_property("ro.boot.secure_hardware", c.secure);
        const char* result = kiv_replace_fuse(c.arg);
        if (c.expected == nullptr) {
            // Compares addresses: without a substitution the caller gets its own argument back,
            // not a copy, and nothing is logged.
            EXPECT_EQ(result, c.arg);
            EXPECT_TRUE(sandbox::log_lines().empty());
        } else {
            EXPECT_NE(result, c.arg);
            EXPECT_STREQ(result, c.expected);
            EXPECT_EQ(sandbox::log_lines(),
                      std::vector<LogLine>{
                          I(std::string("Updated fuse file: ") + c.arg + " as " + c.expected)});
        }
    }
}

// A substituted result stays valid only until the next call, so a caller that needs it longer must
// copy it first. Here first and second are the same address, and first already shows the second
// call's text.
TEST_F(ReplaceFuseTest, OneBufferServesEveryCall) {
    sandbox::set_property("ro.boot.secure_hardware", "1");
    const char* first = kiv_replace_fuse(kSecElf);
    const char* second = kiv_replace_fuse("b/sec.elf");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "b/kiv.sec");
    // A call that substitutes nothing still copies its argument over the buffer.
    const char kFlag[] = "-s";
    // The return value is the argument itself, although the shared buffer was overwritten on the
    // way.
    EXPECT_EQ(kiv_replace_fuse(kFlag), kFlag);
    EXPECT_STREQ(first, "-s");
    // Without secure hardware only the property value lands at the start.
    sandbox::set_property("ro.boot.secure_hardware", "0");
    (void)kiv_replace_fuse(kSecElf);
    EXPECT_STREQ(first, "0");
}

// The buffer holds 256 bytes with the terminator, so 255 characters are the longest argument that
// can be substituted. At 256 the terminator no longer fits, and the argument comes back unchanged
// even though it ends in sec.elf.
TEST_F(ReplaceFuseTest, ArgumentsThatCannotFitPassUntouched) {
    sandbox::set_property("ro.boot.secure_hardware", "1");
    for (std::size_t len : {255u, 256u, 4000u}) {
        SCOPED_TRACE(len);
        // Leaves room for the seven characters of sec.elf, so the argument is exactly len long and
        // the name sits at the very end of the buffer.
        std::string arg(len - 7, 'a');
        arg += "sec.elf";
        const char* result = kiv_replace_fuse(arg.c_str());
        if (len < 256) {
            EXPECT_EQ(std::strlen(result), len);
            EXPECT_EQ(std::string(result).substr(len - 7), "kiv.sec");
        } else {
            EXPECT_EQ(result, arg.c_str());
        }
    }
}

}  // namespace
