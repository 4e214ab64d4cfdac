// quarnel-sim: field captures explained.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"

namespace simtest {
namespace {

TEST_F(SimTest, ExplainTellsTheStoryOfEachBootInACapture) {
    const std::string foreign =
        "--------- beginning of main\n"
        "12-22 17:30:52.100   612   612 I ActivityManager: Start proc 1234:com.android.phone\n"
        "12-22 17:30:52.200   700   701 E libquarnel_other: not ours\n"
        "12-22 17:30:52.300   700   701 W QMI_FW  : modem not ready\n";
    const SimRun other = sim({"--partitions", (work_ / "other-partitions").string(), "--prop",
                              "ro.boot.slot_suffix=_a"});
    ASSERT_EQ(other.status, 0) << other.err;
    const std::string second_boot = rewritten(log_of(other.out), "threadtime", 4321);

    struct Case {
        const char* name;
        Args args;
        int result;
        std::string shown;  // in the explained story
    };
    const Case cases[] = {
        {"success", {}, 0, "result      0: booted: the transfer tool exited 0"},
        {"default archive", {"--prop", "ro.vendor.hw.hwrev=0xC001"}, 0, "opened (default)"},
        {"no port",
         {"--no-port", "--time-scale", "1000000"},
         1,
         "port        /dev/mhi_pipe_2 never appeared: the library gave up, after"},
        {"tool exit 11",
         {"--tool-exit", "11"},
         2,
         "next        the transfer tool's own log: exit code 11"},
        {"signal", {"--tool-signal", "KILL"}, 1, "killed by SIGKILL, and the library reports 1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = c.args;
        args.insert(args.end(), {"--partitions", partitions().string()});
        const SimRun run = sim(args);
        ASSERT_EQ(run.status, c.result) << run.err;
        const fs::path capture = work_ / ("capture." + std::to_string(n++));
        write_file(capture, foreign + interleaved(rewritten(log_of(run.out), "threadtime", 1234),
                                                  second_boot));
        const SimRun explained = sim({"explain", capture.string()});
        ASSERT_EQ(explained.status, 0) << explained.err;
        EXPECT_NE(explained.out.find(": 2 boots logged by libquarnel"), std::string::npos)
            << explained.out;
        const std::size_t own = explained.out.find("===", explained.out.find("pid 1234") - 20);
        const std::size_t theirs = explained.out.find("===", explained.out.find("pid 4321") - 20);
        ASSERT_NE(own, std::string::npos) << explained.out;
        ASSERT_NE(theirs, std::string::npos) << explained.out;
        // The boots are told in the order they began: this one's first line comes first.
        ASSERT_LT(own, theirs);
        const std::string own_story = explained.out.substr(own, theirs - own);
        EXPECT_EQ(told_by_log(own_story), told_by_log(what_happened(run.out))) << own_story;
        EXPECT_EQ(told_by_log(explained.out.substr(theirs)), told_by_log(what_happened(other.out)));
        EXPECT_NE(own_story.find(c.shown), std::string::npos) << own_story;

        // The same boot in the other formats logcat prints, and the simulator's whole output.
        for (const char* format : {"brief", "time"}) {
            SCOPED_TRACE(format);
            write_file(capture, rewritten(log_of(run.out), format, 77));
            const SimRun again = sim({"explain", capture.string()});
            ASSERT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(told_by_log(again.out), told_by_log(what_happened(run.out))) << again.out;
        }
        // Pasted from a terminal that pads every line with blanks, as a chat or a ticket keeps it.
        std::string padded;
        for (const std::string& line : lines_of(rewritten(log_of(run.out), "threadtime", 77)))
            padded += line + "    \t \n";
        write_file(capture, padded);
        const SimRun pasted = sim({"explain", capture.string()});
        ASSERT_EQ(pasted.status, 0) << pasted.err;
        EXPECT_EQ(told_by_log(pasted.out), told_by_log(what_happened(run.out))) << pasted.out;
        write_file(capture, run.out + run.err);
        const SimRun whole = sim({"explain", capture.string()});
        ASSERT_EQ(whole.status, 0) << whole.err;
        EXPECT_EQ(told_by_log(whole.out.substr(whole.out.find("==="))),
                  told_by_log(what_happened(run.out)));
    }
}

TEST_F(SimTest, ExplainNamesTheModemNameNoRecordClaims) {
    // The cause people paste the story for is the name, not the nine images the DEFAULT
    // record's directory lacks: a capture of the boot says it as the boot does.
    const SimRun run = sim({"--mdm", "sdx50m", "--partitions", partitions().string()});
    ASSERT_EQ(run.status, 1) << run.err;
    write_file(work_ / "capture", log_of(run.out));
    const SimRun explained = sim({"explain", (work_ / "capture").string()});
    ASSERT_EQ(explained.status, 0) << explained.err;
    for (const SimRun* told : {&run, &explained}) {
        const std::string story = what_happened(told->out);
        EXPECT_NE(story.find("image map   DEFAULT record, images in /firmware/image\n"
                             "            no record claims the modem name 'sdx50m'; did you mean "
                             "SDX50M?\n"),
                  std::string::npos)
            << story;
        bool named = false;
        for (const auto& [label, text] : story_rows(story)) {
            named = named || (label == "next" &&
                              text.find("the modem name 'sdx50m' that the caller passed") == 0 &&
                              text.find("the record nearest to it is SDX50M") != std::string::npos);
        }
        EXPECT_TRUE(named) << story;
    }
}

TEST_F(SimTest, ExplainReadsTheLogFileInEveryFormatTheSimulatorWrites) {
    const fs::path log = work_ / "boot.log";
    for (const char* format : {"threadtime", "brief", "time"}) {
        SCOPED_TRACE(format);
        const SimRun run = sim({"--partitions", partitions().string(), "--prop",
                                "ro.vendor.hw.hwrev=0xC001", "--log", log.string(), "-v", format});
        ASSERT_EQ(run.status, 0) << run.err;
        const SimRun explained = sim({"explain", log.string()});
        ASSERT_EQ(explained.status, 0) << explained.err;
        // Every line of the file is the library's.
        EXPECT_NE(explained.out.find(": 1 boot logged by libquarnel (" +
                                     std::to_string(lines_of(read_file(log)).size()) +
                                     " lines, 0 of other tags or programs)"),
                  std::string::npos)
            << explained.out;
        EXPECT_EQ(told_by_log(explained.out), told_by_log(what_happened(run.out))) << explained.out;
    }
}

TEST_F(SimTest, ExplainSaysWhenACaptureHoldsNoLibraryLines) {
    write_file(
        work_ / "capture",
        "--------- beginning of main\n"
        "12-22 17:30:52.100   612   612 I ActivityManager: Start proc 1234:com.android.phone\n"
        "W/QMI_FW  (  700): modem not ready\n");
    const SimRun run = sim({"explain", (work_ / "capture").string()});
    EXPECT_EQ(run.status, 65);
    EXPECT_NE(run.err.find("capture: no line of libquarnel's in 3 lines"), std::string::npos)
        << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    const SimRun missing = sim({"explain", (work_ / "nothing").string()});
    EXPECT_EQ(missing.status, 65);
    EXPECT_NE(missing.err.find("nothing: No such file or directory"), std::string::npos)
        << missing.err;
}

}  // namespace
}  // namespace simtest
