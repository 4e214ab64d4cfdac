// quarnel-sim: bring-up failures rehearsed on the desktop (an EFS partition the phone's
// partition table lacks, a transfer tool the vendor image lacks or installs without its execute
// bits) fail in the library as on the phone, and the story names what was rehearsed and what to
// check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

// Looks for text anywhere inside a row, not for a whole row. An empty list gives false, and a row
// that is not a string makes get throw.
bool any_holds(const json& rows, const std::string& text) {
    for (const json& r : rows) {
        if (r.get<std::string>().find(text) != std::string::npos) return true;
    }
    return false;
}

// The library logs line, some of its messages with the line break of their format.
bool logged_line(const json& doc, const std::string& line) {
    return logged(doc, line) || logged(doc, line + "\n");
}

// The library's transfer tool as the build made it, for the simulator to lay into /vendor/bin.
fs::path stand_in_tool() {
    return fs::path(QUARNEL_SIM).parent_path() / "layer" / "vendor" / "bin" / "ks";
}

// Each case is run twice with the same options: once for the JSON report, where the log lines, the
// rehearsed rows, the meaning and the advice are checked, and once for the text story, where only
// the exit status and the place of the rehearsed header matter.
TEST_F(SimTest, RehearsedBringUpFailuresFailInTheLibraryAsOnAPhone) {
    const std::string by_name = kByName;
    const std::string boot_slot = by_name + "mdm1m9kefs3_b";  // the example boots slot B
    // Both tool cases share this advice because they end alike: the program cannot be started, the
    // child exits with 127, and the library logs the raw wait status, which keeps the exit code in
    // its second byte: 127 * 256 = 32512.
    const std::string tool_advice =
        "/vendor/bin/ks: is it on the vendor partition, executable, and allowed to run by the "
        "SELinux policy?";
    struct Case {
        const char* name;
        Args args;
        int result;
        std::vector<std::string> logged;  // the library's own lines, each logged
        std::string rehearsed;            // a "rehearsed" header row holds it
        std::string meaning;              // the result's meaning holds it
        std::string next;                 // the first "next" line holds it; "" for none
    };
    // A name given without its slot takes away both slots, so the second case names three
    // partitions and loses four, mdm1m9kefs3 counting as _a and _b. The third case is the
    // counterpart to the first: with slot B booting, the lack of mdm1m9kefs3_a is still reported
    // as rehearsed, but the boot succeeds and there is nothing to advise.
    const Case cases[] = {
        {"the boot slot's EFS partition absent",
         {"--no-partition", "mdm1m9kefs3_b"},
         1,
         {"Opening the file path: " + boot_slot, "Error: open output file: " + boot_slot,
          "string errno: No such file or directory"},
         "mdm1m9kefs3_b absent from /dev/block/bootdevice/by-name (as --no-partition asked)",
         "it found 1 problem",
         "the EFS partition " + boot_slot +
             " is not there: does the phone's partition table have mdm1m9kefs3_b"},
        {"every EFS partition absent",
         {"--no-partition", "mdm1m9kefs1", "--no-partition", "mdm1m9kefs2", "--no-partition",
          "mdm1m9kefs3"},
         1,
         {"Error: open output file: " + boot_slot, "string errno: No such file or directory"},
         "mdm1m9kefs1, mdm1m9kefs2, mdm1m9kefs3_a, mdm1m9kefs3_b absent from",
         "it found 3 problems",
         "the EFS partition " + boot_slot + " is not there"},
        {"the other slot's EFS partition absent",
         {"--no-partition", "mdm1m9kefs3_a"},
         0,
         {"Success: write 192 bytes to output file: " + boot_slot,
          "Sahara transfer completed successfully"},
         "mdm1m9kefs3_a absent from",
         "booted",
         ""},
        {"no transfer tool",
         {"--no-tool"},
         1,
         {"Spawning process using execvp failed", "Process return value 32512"},
         "/vendor/bin/ks absent (as --no-tool asked)",
         "could not be executed (exit code 127) (as --no-tool asked)",
         tool_advice},
        {"a transfer tool without its execute bits",
         {"--tool-not-executable"},
         1,
         {"Spawning process using execvp failed", "Process return value 32512"},
         "/vendor/bin/ks present but not executable, mode 0644",
         "could not be executed (exit code 127) (as --tool-not-executable asked)",
         tool_advice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Partition files made by the case before would otherwise still lie here, and a case must
        // not depend on its place in the table.
        fs::remove_all(partitions());
        const SimRun run = boot(c.args);
        EXPECT_EQ(run.status, c.result) << run.err;
        // Output that did not parse leaves a discarded document, and reading keys from it would
        // throw and end the test; the other cases still get their turn.
        if (run.doc.is_discarded()) continue;
        for (const std::string& line : c.logged) {
            EXPECT_TRUE(logged_line(run.doc, line)) << line;
        }
        EXPECT_TRUE(any_holds(run.doc["rehearsed"], c.rehearsed)) << run.doc["rehearsed"];
        EXPECT_NE(run.doc["meaning"].get<std::string>().find(c.meaning), std::string::npos)
            << run.doc["meaning"];
        const json& next = run.doc["next"];
        if (c.next.empty()) {
            EXPECT_TRUE(next.empty()) << next;
        } else {
            // This has to be an assert, since next[0] below needs a first row; a failure here ends
            // the whole test, not just this case.
            ASSERT_FALSE(next.empty());
            EXPECT_NE(next[0].get<std::string>().find(c.next), std::string::npos) << next;
            // An absent partition or a tool that cannot start is not a matter of size, so no row
            // of the advice may send the reader off to check one.
            EXPECT_FALSE(any_holds(next, "large enough")) << next;
        }

        // The text story says what was rehearsed before the library's log.
        Args text = c.args;
        text.insert(text.end(), {"--partitions", partitions().string()});
        const SimRun story = sim(text);
        EXPECT_EQ(story.status, c.result);
        const std::size_t header = story.out.find("rehearsed   ");
        EXPECT_NE(header, std::string::npos) << story.out;
        // A header that is missing fails here too, since npos is the largest value and so is below
        // no position.
        EXPECT_LT(header, story.out.find("--- libquarnel log")) << story.out;
    }
}

TEST_F(SimTest, ExplainedPartitionOpenFailurePointsAtThePartition) {
    // The capture of a boot whose partition table lacks the boot slot's EFS partition, and of
    // one whose policy forbids writing it.
    const SimRun run = sim({"--no-partition", "mdm1m9kefs3_b", "--partitions",
                            partitions().string(), "--log", (work_ / "absent.log").string()});
    ASSERT_EQ(run.status, 1) << run.err;
    const std::string absent = read_file(work_ / "absent.log");
    // The second capture is the first with its errno text exchanged, so the two differ in the
    // reason alone and any difference in the advice must come from that line.
    std::string denied = absent;
    const std::string reason = "string errno: No such file or directory";
    // If the reason were not in the log, replace would be given npos as its position and throw, so
    // the test stops here and shows the log instead.
    ASSERT_NE(denied.find(reason), std::string::npos) << denied;
    denied.replace(denied.find(reason), reason.size(), "string errno: Permission denied");
    write_file(work_ / "denied.log", denied);
    const std::string partition = std::string(kByName) + "mdm1m9kefs3_b";
    struct Case {
        const char* capture;
        std::string next;
    };
    const Case cases[] = {
        {"absent.log", "the EFS partition " + partition +
                           " is not there: does the phone's partition table have mdm1m9kefs3_b"},
        {"denied.log", "the EFS partition " + partition +
                           " could not be opened for writing (Permission denied): may the "
                           "caller's SELinux domain write it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        // The captured boot failed with 1, yet explain exits 0: its status says whether the
        // capture holds a boot, not how that boot ended.
        const SimRun explained = sim({"explain", (work_ / c.capture).string()});
        EXPECT_EQ(explained.status, 0) << explained.err;
        std::vector<std::string> next;
        // The rows keep the order of the story, so next[0] is the advice a reader sees first, and
        // that is the one held to the expected text.
        for (const auto& [label, text] : story_rows(what_happened(explained.out))) {
            if (label == "next") next.push_back(text);
        }
        ASSERT_FALSE(next.empty()) << explained.out;
        EXPECT_NE(next[0].find(c.next), std::string::npos) << next[0];
        EXPECT_EQ(next[0].find("large enough"), std::string::npos) << next[0];
    }
}

TEST_F(SimTest, AbsentPartitionIsHiddenNotRemoved) {
    // The user's own copy of the partition stays, unread and unwritten: by-name lacks it.
    fs::create_directories(partitions());
    // The words serve as a marker: had the boot written the partition, or the rehearsal cleared it
    // away, they would not read back unchanged below.
    write_file(partitions() / "mdm1m9kefs3_b", "the user's own bytes");
    const SimRun run = boot({"--no-partition", "mdm1m9kefs3_b"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(logged_line(run.doc, "string errno: No such file or directory"));
    EXPECT_EQ(read_file(partitions() / "mdm1m9kefs3_b"), "the user's own bytes");
    // The partitions the rehearsal leaves are made and written where a boot makes them.
    for (const char* made : {"mdm1m9kefs1", "mdm1m9kefs2", "mdm1m9kefs3_a", "mdmddr"}) {
        EXPECT_TRUE(fs::is_regular_file(partitions() / made)) << made;
    }
}

TEST_F(SimTest, RehearsedToolFailureLeavesTheStandInAsBuilt) {
    // The permissions are compared with what the build gave the file, not with a fixed mode, so
    // the test does not depend on the umask of the build.
    const fs::perms before = fs::status(stand_in_tool()).permissions();
    for (const char* option : {"--no-tool", "--tool-not-executable"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(boot({option}).status, 1);
        // Checked after each option, so that a failure names the rehearsal that touched the built
        // file; a change left by the first would also spoil the second.
        EXPECT_TRUE(fs::exists(stand_in_tool()));
        EXPECT_EQ(fs::status(stand_in_tool()).permissions(), before);
    }
    // An ordinary boot comes last to show that the tool can still be found and run after both
    // rehearsals.
    EXPECT_EQ(boot({}).status, 0);
}

TEST_F(SimTest, PathNamedLikeASubcommandStaysADeviceDirectory) {
    // The name is matrix with two letters swapped, close enough to be taken for a slip of the
    // subcommand; because a directory of that name exists, it must be read as a path.
    const fs::path dev = work_ / "matirx";
    fs::rename(device_copy(), dev);
    // The directory is given as a bare relative name, which is found only from work_, hence the
    // second argument.
    const SimRun run = spawn(
        {QUARNEL_SIM, "matirx", "--format", "json", "--partitions", partitions().string()}, work_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("did you mean"), std::string::npos) << run.err;
}

TEST_F(SimTest, SubcommandsPrintTheirOwnHelp) {
    struct Case {
        Args args;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    };
    // What a help text lacks counts as much as what it holds: each subcommand must leave out
    // options and paragraphs that belong to the others, such as --fail-on, which matrix shows and
    // explain, list and init do not. The general help is checked for options of several
    // subcommands at once and so has nothing to lack.
    const Case cases[] = {
        {{"matrix", "--help"},
         {"Usage: quarnel-sim matrix [OPTIONS] [DEVICE_DIR [SKUS]]",
          "quarnel-sim matrix [DEVICE_DIR [SKUS]] runs", "--fail-on ENDINGS", "--prop KEY=VALUE",
          "--format text|json|tsv", "Exit status"},
         {"--tool-exit", "--port-after", "quarnel-sim explain LOGCAT reads", "--no-tool"}},
        {{"explain", "-h"},
         {"Usage: quarnel-sim explain", "quarnel-sim explain LOGCAT reads", "--plot FILE.svg",
          "Exit status: 0 when the capture holds a boot of the library's, whatever the boots'"},
         {"--fail-on ENDINGS", "--port-after", "--prop KEY", "quarnel-sim matrix [DEVICE_DIR",
          "the result of mdm_img_transfer"}},
        {{"list", "--help"},
         {"Usage: quarnel-sim list [--format json]", "quarnel-sim list prints", "-h, --help",
          "Exit status"},
         {"--fail-on ENDINGS", "--prop KEY", "--board NAME", "Matrix:"}},
        {{"init", "--help"},
         {"Usage: quarnel-sim init DIR --mdm RECORD", "quarnel-sim init DIR --mdm RECORD writes",
          "Init:\n  --board NAME          ro.vendor.hw.device", "--carrier NAME", "-h, --help"},
         {"--fail-on ENDINGS", "--plot FILE.svg", "quarnel-sim list prints"}},
        {{"--help"},
         {"--no-partition NAME", "--no-tool", "--tool-not-executable", "--fail-on ENDINGS",
          "quarnel-sim explain LOGCAT reads"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const SimRun run = sim(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const std::string& h : c.holds) EXPECT_NE(run.out.find(h), std::string::npos) << h;
        for (const std::string& l : c.lacks) EXPECT_EQ(run.out.find(l), std::string::npos) << l;
        // The last line ends the text: no blank line under it.
        EXPECT_TRUE(run.out.size() > 2 && run.out.back() == '\n' &&
                    run.out[run.out.size() - 2] != '\n');
    }
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

TEST_F(SimImageTest, ToolFailuresRehearseOnAVendorImageToo) {
    // /vendor extracted from an image has the stand-in alone in its bin: the rehearsal takes
    // that one away, or its execute bits.
    const ExampleImages i = make_images();
    for (const char* option : {"--no-tool", "--tool-not-executable"}) {
        // Two options on two forms of the vendor image make four boots, and the trace names both
        // so that a failure can be told apart.
        for (const fs::path& vendor : {i.vendor_dir, i.ext4}) {
            SCOPED_TRACE(std::string(option) + " on " + vendor.filename().string());
            const SimRun run = boot({"--vendor", vendor.string(), option});
            EXPECT_EQ(run.status, 1) << run.err;
            if (run.doc.is_discarded()) continue;
            EXPECT_TRUE(logged(run.doc, "Spawning process using execvp failed"));
            EXPECT_TRUE(logged(run.doc, "Process return value 32512"));
            // The fsg bytes are already written when the tool fails, which shows that the boot got
            // as far as the tool and did not stop earlier over the image.
            EXPECT_EQ(run.doc["fsg"]["bytes"], 192) << run.doc["fsg"];
        }
    }
}

}  // namespace
}  // namespace simtest
