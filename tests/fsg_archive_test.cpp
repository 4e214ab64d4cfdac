// The archive ladder: which names are tried, in which order, with which messages, and which
// archive opens.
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
using Properties = std::vector<std::pair<const char*, const char*>>;

using fsg_support::kCarrier;
using fsg_support::kDevice;
using fsg_support::kFactory;
using fsg_support::kFsgId;
using fsg_support::kHwRev;
using fsg_support::kMultisim;
using fsg_support::kRadio;

// Each test starts with both slots' partitions in place, because an archive that opens is copied
// on to one of them before the call can return 0.
class LadderTest : public sandbox::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        fsg_support::make_partitions();
    }
};

// The ladder's lines, from "GZFSG open" to the success or the closing failure.
std::vector<LogLine> ladder_lines() {
    std::vector<LogLine> lines;
    for (const LogLine& line : sandbox::log_lines()) {
        // Each opening line drops what was gathered so far, so property or slot messages logged
        // ahead of the ladder don't reach the comparison. The factory line starts with "GZFSG
        // factory", doesn't match this prefix and is kept.
        if (line.text.rfind("GZFSG open ", 0) == 0) lines.clear();
        lines.push_back(line);
        // Stopping here leaves out the lines of the copy that follows a success. When no archive
        // opens there is no such line, so everything up to the end of the log is returned and an
        // extra message after the last failure would break the comparison.
        if (line.text.rfind("Success: opened fsg file: ", 0) == 0) break;
    }
    return lines;
}

// What the ladder logs for these attempts (file names under /vendor/fsg), the last one
// opening when opens is true; factory_note marks the rung 1 path of a factory multi-SIM build.
std::vector<LogLine> expected_ladder(const std::vector<std::string>& names, bool opens,
                                     bool factory_note = false) {
    // Indexed by the attempt's position, so names may hold at most four entries. The path in each
    // message is the one that just failed, while the hint refers to the next rung.
    static const char* const kFailures[] = {
        "Couldn't open %s, trying default for product-radio\n",
        "Couldn't open %s, trying default for radio\n",
        "Couldn't open %s, trying default \n",
        "Couldn't open %s\n",
    };
    // The format must contain "%s": otherwise find returns npos and replace throws
    // std::out_of_range.
    auto with = [](const char* format, const std::string& path) {
        std::string text = format;
        return text.replace(text.find("%s"), 2, path);
    };
    std::vector<LogLine> lines;
    // For names {a, b} with opens true this gives "GZFSG open" for a, "Couldn't open" for a with
    // the product-radio hint, then "Success" for b. With opens false each name gets a failure
    // line.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = "/vendor/fsg/" + names[i];
        if (i == 0) lines.push_back(D("GZFSG open " + path + "\n"));
        // The note names the second path and comes before that path's own success or failure line.
        if (i == 1 && factory_note) {
            lines.push_back(D(with("GZFSG factory SW re-opened final path %s\n", path)));
        }
        if (opens && i + 1 == names.size()) {
            lines.push_back(D("Success: opened fsg file: " + path + "\n"));
        } else {
            lines.push_back(E(with(kFailures[i], path)));
        }
    }
    return lines;
}

// With no radio value the first name is already the default, 0.img.gz, which comes round again as
// the last rung. The two between are built from empty fields, leaving "_.img.gz" and ".img.gz".
// The lines are written out in full, so the message texts are checked here without
// expected_ladder.
TEST_F(LadderTest, NoValueAtAllTriesTheDefaultTwice) {
    EXPECT_EQ(kiv_open_and_copy_fsg_to_partition(), 1);
    EXPECT_EQ(ladder_lines(),
              (std::vector<LogLine>{
                  D("GZFSG open /vendor/fsg/0.img.gz\n"),
                  E("Couldn't open /vendor/fsg/0.img.gz, trying default for product-radio\n"),
                  E("Couldn't open /vendor/fsg/_.img.gz, trying default for radio\n"),
                  E("Couldn't open /vendor/fsg/.img.gz, trying default \n"),
                  E("Couldn't open /vendor/fsg/0.img.gz\n"),
              }));
}

// Missing values shape the names unevenly. Without a device the first name is the radio's alone,
// or the default on a factory build, while rung 1 keeps its leading underscore. A device of "_x"
// still counts as present but adds nothing before the underscore, giving "_rf.img.gz" at once.
TEST_F(LadderTest, TriesTheMostSpecificNameFirstThenAFixedLadder) {
    // clang-format off
    const Properties all = {
        {kDevice, "kiev"}, {kFsgId, "retus"}, {kMultisim, "dsds"}, {kRadio, "rf"}};
    struct Case {
        const char* name;
        Properties properties;
        // Several cases also hold archives from lower rungs, which shows that the ladder stops at
        // the first name that opens.
        std::vector<std::string> present;   // archives under /vendor/fsg
        std::vector<std::string> attempts;  // in order
        // When false, attempts must list all four rungs, since the ladder gives up only after the
        // last.
        bool opens;                         // the last attempt opens
        // True for the factory cases that have a multi-SIM value, even where a missing device
        // keeps that value out of the names.
        bool factory_note;
    };
    // clang-format on
    // clang-format off
    const Case cases[] = {
        {"all four, none present", all, {},
         {"kiev_retus_dsds_rf.img.gz", "kiev_dsds_rf.img.gz", "rf.img.gz", "0.img.gz"}, false,
         false},
        {"all four, the first present", all,
         {"kiev_retus_dsds_rf.img.gz", "kiev_dsds_rf.img.gz", "0.img.gz"},
         {"kiev_retus_dsds_rf.img.gz"}, true, false},
        {"all four, rung 1 present", all, {"kiev_dsds_rf.img.gz", "rf.img.gz", "0.img.gz"},
         {"kiev_retus_dsds_rf.img.gz", "kiev_dsds_rf.img.gz"}, true, false},
        {"all four, the radio's present", all, {"rf.img.gz", "0.img.gz"},
         {"kiev_retus_dsds_rf.img.gz", "kiev_dsds_rf.img.gz", "rf.img.gz"}, true, false},
        {"all four, the default present", all, {"0.img.gz"},
         {"kiev_retus_dsds_rf.img.gz", "kiev_dsds_rf.img.gz", "rf.img.gz", "0.img.gz"}, true,
         false},
        {"no multi-SIM value", {{kDevice, "kiev"}, {kFsgId, "retus"}, {kRadio, "rf"}}, {},
         {"kiev_retus_rf.img.gz", "kiev_rf.img.gz", "rf.img.gz", "0.img.gz"}, false, false},
        {"no carrier", {{kDevice, "kiev"}, {kMultisim, "dsds"}, {kRadio, "rf"}}, {},
         {"kiev_dsds_rf.img.gz", "kiev_dsds_rf.img.gz", "rf.img.gz", "0.img.gz"}, false, false},
        {"device and radio: the same name twice", {{kDevice, "kiev"}, {kRadio, "rf"}}, {},
         {"kiev_rf.img.gz", "kiev_rf.img.gz", "rf.img.gz", "0.img.gz"}, false, false},
        {"radio only", {{kRadio, "rf"}}, {},
         {"rf.img.gz", "_rf.img.gz", "rf.img.gz", "0.img.gz"}, false, false},
        {"radio and multi-SIM value", {{kRadio, "rf"}, {kMultisim, "dsds"}}, {},
         {"rf.img.gz", "_dsds_rf.img.gz", "rf.img.gz", "0.img.gz"}, false, false},
        {"no radio", {{kDevice, "kiev"}, {kFsgId, "retus"}, {kMultisim, "dsds"}}, {},
         {"0.img.gz", "kiev_dsds_.img.gz", ".img.gz", "0.img.gz"}, false, false},
        {"factory, all four: no carrier", {{kFactory, "1"}, {kDevice, "kiev"}, {kFsgId, "retus"},
                                           {kMultisim, "dsds"}, {kRadio, "rf"}},
         {}, {"kiev_dsds_rf.img.gz", "kiev_rf.img.gz", "rf.img.gz", "0.img.gz"}, false, true},
        {"factory, no multi-SIM value",
         {{kFactory, "1"}, {kDevice, "kiev"}, {kFsgId, "retus"}, {kRadio, "rf"}}, {},
         {"kiev_rf.img.gz", "kiev_rf.img.gz", "rf.img.gz", "0.img.gz"}, false, false},
        {"factory, radio without device", {{kFactory, "1"}, {kRadio, "rf"}}, {},
         {"0.img.gz", "_rf.img.gz", "rf.img.gz", "0.img.gz"}, false, false},
        {"factory, radio and multi-SIM value without device",
         {{kFactory, "1"}, {kRadio, "rf"}, {kMultisim, "dsds"}}, {},
         {"0.img.gz", "_rf.img.gz", "rf.img.gz", "0.img.gz"}, false, true},
        {"revision name joins the device", {{kDevice, "lorimet"}, {kHwRev, "B2B0"}, {kRadio, "rf"}},
         {"lorimetpvt_rf.img.gz"}, {"lorimetpvt_rf.img.gz"}, true, false},
        {"device that begins with underscore", {{kDevice, "_x"}, {kRadio, "rf"}}, {"_rf.img.gz"},
         {"_rf.img.gz"}, true, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so files, partitions and properties are rebuilt
        // here; otherwise an archive or value from one case would change the names or the result
        // of the next.
        sandbox::reset_tree();
        fsg_support::make_partitions();
        quarnel_property_reset();
        for (const auto& [key, value] : c.properties) sandbox::set_property(key, value);
        // Each archive holds its own name, so the partition tells which one was written.
        for (const std::string& name : c.present) fsg_support::put_archive(name, name);
        // Needed between cases: ladder_lines stops at the first success in the log, so a success
        // left from an earlier case would be returned in place of this one's lines.
        sandbox::clear_log();
        EXPECT_EQ(kiv_open_and_copy_fsg_to_partition(), c.opens ? 0 : 1);
        EXPECT_EQ(ladder_lines(), expected_ladder(c.attempts, c.opens, c.factory_note));
        // No case sets a slot suffix, so slot A is the target. The empty string stands for a
        // partition to which nothing was written.
        fsg_support::expect_partition_holds(fsg_support::kPartitionA,
                                            c.opens ? c.attempts.back() : "");
    }
}

}  // namespace
