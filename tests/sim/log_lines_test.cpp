// The simulator's reading of the library's log lines, against the catalogue that the library
// logs them from.
#include "read/log_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace contract = quarnel::contract;

// format with every conversion filled in as the library would: %s with a path-like text of its
// own, %d and %ld with a negative number, so that a field in the wrong place shows.
struct Filled {
    std::string text;
    std::vector<std::string> fields;
};

Filled fill(const char* format) {
    Filled f;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            f.text += *p;
            continue;
        }
        while (p[1] == 'l') ++p;
        ++p;
        if (*p == '%') {
            f.text += '%';
            continue;
        }
        const std::string value = *p == 's' ? "/vendor/fsg/value" + std::to_string(f.fields.size())
                                            : "-" + std::to_string(40 + f.fields.size());
        f.text += value;
        f.fields.push_back(value);
    }
    return f;
}

TEST(LibraryLines, EveryLineTheLibraryLogsReadsBackAsItsOwnRow) {
    for (const contract::Message& m : contract::kMessages) {
        SCOPED_TRACE(m.id);
        const Filled filled = fill(m.format);
        std::string bare = filled.text;
        while (!bare.empty() && bare.back() == '\n') bare.pop_back();
        std::string stripped = bare;  // as a capture that lost trailing blanks shows it
        while (!stripped.empty() && stripped.back() == ' ') stripped.pop_back();
        // ... and one pasted from a terminal, which pads each line with blanks.
        for (const std::string& text :
             {filled.text, bare, stripped, bare + "\r", bare + "   \t ", stripped + "  "}) {
            const auto line = sim::read_library_line(text);
            ASSERT_TRUE(line.has_value()) << text;
            EXPECT_STREQ(line->message->id, m.id) << text;
            std::vector<std::string> fields(line->fields.begin(), line->fields.end());
            EXPECT_EQ(fields, filled.fields) << text;
        }
    }
}

TEST(LibraryLines, TheMostSpecificFormatWinsAndOtherTextIsNoLine) {
    struct Case {
        const char* text;
        const char* id;  // nullptr: no line of the library's
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"Couldn't open /vendor/fsg/a.img.gz, trying default for radio\n",
         "ARCHIVE_TRY_RADIO",
         {"/vendor/fsg/a.img.gz"}},
        {"Couldn't open /vendor/fsg/0.img.gz\n", "ARCHIVE_NONE", {"/vendor/fsg/0.img.gz"}},
        {"kiv_hw_rev_str is ", "HWREV", {""}},
        {"kiv_hw_rev_str is", "HWREV", {""}},
        {"Process return value 2816", "RETURN_VALUE", {"2816"}},
        {"Process return value twelve", nullptr, {}},
        {"Updated fuse file: /a as b as c", "FUSE_UPDATED", {"/a", "b as c"}},
        {"MDM name 'SDX55M', Link type 'PCIe'", "MDM_AND_LINK", {"SDX55M", "PCIe"}},
        {"Start proc 1234:com.android.phone", nullptr, {}},
        {"", nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto line = sim::read_library_line(c.text);
        if (c.id == nullptr) {
            EXPECT_FALSE(line.has_value()) << line->message->id;
            continue;
        }
        ASSERT_TRUE(line.has_value());
        EXPECT_STREQ(line->message->id, c.id);
        EXPECT_EQ(std::vector<std::string>(line->fields.begin(), line->fields.end()), c.fields);
    }
}

TEST(LibraryLines, AHostileLineCostsAFewScans) {
    // Many places where a field could end, in a line as long as a capture's reader lets through.
    std::string text = "Error: fsg file ";
    while (text.size() < 64 * 1024) text += " holds more than the 1 bytes of ";
    text += "x";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) (void)sim::read_library_line(text);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0);  // about a millisecond a line on a desktop
}

}  // namespace
