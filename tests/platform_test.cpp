// The host stand-ins keep the device's property and log rules that the library relies on.
#include <android/log.h>
#include <cutils/properties.h>
#include <quarnel_host.h>

#include <cstring>
#include <string>

#include "sandbox.h"

namespace {

using sandbox::SandboxTest;

class PropertiesTest : public SandboxTest {};

// property_get returns the length of the text it wrote, whether that came from the store or from
// the default. An empty stored value falls back to the default just as a missing key does.
TEST_F(PropertiesTest, AbsentAndEmptyKeysGiveTheDefault) {
    struct Case {
        const char* name;
        const char* stored;  // nullptr: never set
        const char* default_value;
        int result;
        const char* value;
    };
    const Case cases[] = {
        {"set", "_b", nullptr, 2, "_b"},
        {"absent, null default", nullptr, nullptr, 0, ""},
        {"absent, default", nullptr, "0", 1, "0"},
        {"empty counts as absent", "", "x", 1, "x"},
        {"empty, null default", "", nullptr, 0, ""},
        {"absent, empty default", nullptr, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the key stored by the previous row; without this the absent rows would still find
        // a value.
        quarnel_property_reset();
        if (c.stored != nullptr) sandbox::set_property("k", c.stored);
        char value[PROPERTY_VALUE_MAX];
        // Fills the buffer with non-zero bytes, so an empty result proves that a terminator was
        // written, also when the default is null.
        std::memset(value, 'z', sizeof(value));
        EXPECT_EQ(property_get("k", value, c.default_value), c.result);
        EXPECT_STREQ(value, c.value);
    }
}

// PROPERTY_VALUE_MAX counts the terminator, which leaves 91 bytes of text. The two ways in treat
// excess differently: the setter refuses a 92-byte value with -1, while property_get cuts a
// 94-byte default down to its first 91 bytes.
TEST_F(PropertiesTest, ValuesAreAtMost91Bytes) {
    const std::string longest(91, 'a');
    EXPECT_EQ(quarnel_property_set("k", longest.c_str()), 0);
    EXPECT_EQ(quarnel_property_set("k2", (longest + "a").c_str()), -1);
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("k", value, nullptr), 91);
    EXPECT_EQ(longest, value);
    // A long default is cut to the same bound.
    EXPECT_EQ(property_get("absent", value, (longest + "bcd").c_str()), 91);
    EXPECT_EQ(longest, value);
}

// The sample holds a comment, a blank line, blanks around key, equals sign and value, and an empty
// value. The carrier's length of 5 shows that the blanks on both sides of retus were trimmed.
TEST_F(PropertiesTest, LoadsBuildPropFiles) {
    sandbox::write_file("/tmp/build.prop",
                        "# comment\n\nro.boot.slot_suffix=_b\n  ro.carrier = retus \n"
                        "ro.vendor.hw.radio=\n");
    char error[256] = "";
    ASSERT_EQ(quarnel_property_load_file("/tmp/build.prop", error, sizeof(error)), 0) << error;
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("ro.boot.slot_suffix", value, nullptr), 2);
    EXPECT_EQ(property_get("ro.carrier", value, nullptr), 5);
    EXPECT_STREQ(value, "retus");
    EXPECT_EQ(property_get("ro.vendor.hw.radio", value, nullptr), 0);
    // Only the property_get above counts as a read; loading the file adds none.
    EXPECT_EQ(sandbox::property_reads("ro.carrier"), 1u);
}

// Lines are counted from 1, and the message begins with the path as it was passed in. A file that
// cannot be opened has no line to name, so its message carries the system's error text instead.
TEST_F(PropertiesTest, MalformedFilesNameTheLine) {
    struct Case {
        const char* content;
        const char* error;
    };
    // One byte over the limit. It is a named string because the table keeps only its c_str
    // pointer.
    const std::string too_long = "ro.x=" + std::string(92, 'v') + "\n";
    const Case cases[] = {
        {"a=1\nno equals sign\n", "/tmp/bad.prop:2: expected key=value"},
        {"=1\n", "/tmp/bad.prop:1: bad key"},
        {too_long.c_str(), "/tmp/bad.prop:1: value of ro.x longer than 91 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        sandbox::write_file("/tmp/bad.prop", c.content);
        char error[256] = "";
        EXPECT_EQ(quarnel_property_load_file("/tmp/bad.prop", error, sizeof(error)), -1);
        EXPECT_STREQ(error, c.error);
    }
    char error[256] = "";
    EXPECT_EQ(quarnel_property_load_file("/tmp/missing.prop", error, sizeof(error)), -1);
    EXPECT_STREQ(error, "/tmp/missing.prop: No such file or directory");
}

// The expected numbers 3 and 6 are the debug and error priorities. Text is stored after
// formatting, and a trailing newline is kept, so expected lines elsewhere must include one
// wherever the message has it.
TEST_F(SandboxTest, LogKeepsEachMessageWithPriorityTagAndText) {
    __android_log_print(ANDROID_LOG_DEBUG, "libquarnel", "GZFSG open %s\n", "/vendor/fsg/0.img.gz");
    __android_log_print(ANDROID_LOG_ERROR, "other", "n=%d", 7);
    EXPECT_EQ(sandbox::log_lines(),
              (std::vector<sandbox::LogLine>{{3, "libquarnel", "GZFSG open /vendor/fsg/0.img.gz\n"},
                                             {6, "other", "n=7"}}));
}

}  // namespace
