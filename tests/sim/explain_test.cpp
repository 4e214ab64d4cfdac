// quarnel-sim: field captures explained.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

// Each case is booted, its log mixed with a second boot's and with strangers' lines, and
// explained. The explained rows must equal the rows the simulator itself told for that boot, so
// the two tellings check each other.
TEST_F(SimTest, ExplainTellsTheStoryOfEachBootInACapture) {
    // None of these lines may count as the library's. The libquarnel_other tag starts with the
    // library's own name, so matching tags by prefix would wrongly take it in.
    const std::string foreign =
        "--------- beginning of main\n"
        "12-22 17:30:52.100   612   612 I ActivityManager: Start proc 1234:com.android.phone\n"
        "12-22 17:30:52.200   700   701 E libquarnel_other: not ours\n"
        "12-22 17:30:52.300   700   701 W QMI_FW  : modem not ready\n";
    // This boot runs once, on a partitions directory apart from the cases' own, and its log serves
    // as the second boot in each capture.
    const SimRun other = sim({"--partitions", (work_ / "other-partitions").string(), "--prop",
                              "ro.boot.slot_suffix=_a"});
    ASSERT_EQ(other.status, 0) << other.err;
    const std::string second_boot = rewritten(log_of(other.out), "threadtime", 4321);

    struct Case {
        const char* name;
        Args args;
        // Exit status of the simulated boot. Explaining the capture must exit 0 even where this is
        // 1 or 2.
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
        // The cases run one after another on the same partitions directory.
        args.insert(args.end(), {"--partitions", partitions().string()});
        const SimRun run = sim(args);
        ASSERT_EQ(run.status, c.result) << run.err;
        const fs::path capture = work_ / ("capture." + std::to_string(n++));
        // The order of the arguments matters: the case's own boot goes first, so its first line
        // precedes the second boot's and its section must be told first. The pids 1234 and 4321
        // are what tell the mixed lines apart.
        write_file(capture, foreign + interleaved(rewritten(log_of(run.out), "threadtime", 1234),
                                                  second_boot));
        const SimRun explained = sim({"explain", capture.string()});
        ASSERT_EQ(explained.status, 0) << explained.err;
        EXPECT_NE(explained.out.find(": 2 boots logged by libquarnel"), std::string::npos)
            << explained.out;
        // Stepping back 20 characters from the pid lands before its heading, so the search finds
        // the heading's opening marks. If the pid is not there, npos - 20 is still far past the
        // end, the search gives npos again, and the assertion below stops the test.
        const std::size_t own = explained.out.find("===", explained.out.find("pid 1234") - 20);
        const std::size_t theirs = explained.out.find("===", explained.out.find("pid 4321") - 20);
        ASSERT_NE(own, std::string::npos) << explained.out;
        ASSERT_NE(theirs, std::string::npos) << explained.out;
        // The boots are told in the order they began: this one's first line comes first.
        ASSERT_LT(own, theirs);
        // The length theirs - own is unsigned and would wrap if the sections came the other way
        // round, which is why the order is asserted first.
        const std::string own_story = explained.out.substr(own, theirs - own);
        // Both sides pass through told_by_log because the simulator's story has rows no capture
        // can hold. Comparing the raw stories would fail on those.
        EXPECT_EQ(told_by_log(own_story), told_by_log(what_happened(run.out))) << own_story;
        EXPECT_EQ(told_by_log(explained.out.substr(theirs)), told_by_log(what_happened(other.out)));
        // The comparison above would also pass if both tellings lost the same row, so a fixed
        // piece of wording is looked for too.
        EXPECT_NE(own_story.find(c.shown), std::string::npos) << own_story;

        // The same boot in the other formats logcat prints, and the simulator's whole output.
        for (const char* format : {"brief", "time"}) {
            SCOPED_TRACE(format);
            // The capture file is overwritten with this boot alone, so the whole output can be
            // compared without cutting out a section.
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
        // Here the log sits among everything else the simulator prints, its own story included,
        // with standard error after it. Only the log lines should shape the explanation.
        write_file(capture, run.out + run.err);
        const SimRun whole = sim({"explain", capture.string()});
        ASSERT_EQ(whole.status, 0) << whole.err;
        EXPECT_EQ(told_by_log(whole.out.substr(whole.out.find("==="))),
                  told_by_log(what_happened(run.out)));
    }
}

// The name given differs from the record's only in case, so the boot fails with status 1 and the
// story has to suggest SDX50M. The live output and the explained capture go through the same
// checks.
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
        // The match includes the layout: the label fills a column 12 characters wide, and the
        // continuation line is indented by the same 12.
        EXPECT_NE(story.find("image map   DEFAULT record, images in /firmware/image\n"
                             "            no record claims the modem name 'sdx50m'; did you mean "
                             "SDX50M?\n"),
                  std::string::npos)
            << story;
        bool named = false;
        // story_rows joins continuation lines to their row, so these searches do not depend on
        // where the text wraps. One matching next row is enough, at any place among them.
        for (const auto& [label, text] : story_rows(story)) {
            named = named || (label == "next" &&
                              text.find("the modem name 'sdx50m' that the caller passed") == 0 &&
                              text.find("the record nearest to it is SDX50M") != std::string::npos);
        }
        EXPECT_TRUE(named) << story;
    }
}

TEST_F(SimTest, ExplainNamesAnArchiveTheCaptureNamesNearTheFirstChoice) {
    // The archive meant for the phone, put in place two letters off the name the profile
    // makes, and an `adb shell ls /vendor/fsg` pasted above the log.
    const fs::path dev = device_copy();
    // The new name has retsu where the first choice has retus. The last two letters are swapped,
    // so two positions differ, which gives the "2 letters off" expected below. The rename happens
    // in the case's copy, so the bundled example stays as it was.
    fs::rename(dev / "vendor" / "fsg" / "lorimetpvt_dsds_26.img.gz",
               dev / "vendor" / "fsg" / "lorimetpvt_retsu_dsds_26.img.gz");
    const SimRun run = sim({dev.string(), "--partitions", partitions().string()});
    // The boot still succeeds without the first choice, so the hint has to appear for a working
    // boot too.
    ASSERT_EQ(run.status, 0) << run.err;
    std::string listing = "$ adb shell ls /vendor/fsg\n";
    // The directory iterator gives names in no set order, so the hint must not depend on where in
    // the listing the archive stands.
    for (const auto& e : fs::directory_iterator(dev / "vendor" / "fsg"))
        listing += e.path().filename().string() + "\n";
    write_file(work_ / "capture", listing + log_of(run.out));
    const SimRun explained = sim({"explain", (work_ / "capture").string()});
    ASSERT_EQ(explained.status, 0) << explained.err;
    std::vector<std::string> next;
    for (const auto& [label, text] : story_rows(what_happened(explained.out))) {
        if (label == "next") next.push_back(text);
    }
    ASSERT_FALSE(next.empty()) << explained.out;
    // rfind with position 0 can match only at the start, so this asks that the first next row
    // begin with the hint. Advice placed ahead of it would fail the case.
    EXPECT_EQ(next.front().rfind("the archive lorimetpvt_retsu_dsds_26.img.gz named in the "
                                 "capture is 2 letters off lorimetpvt_retus_dsds_26.img.gz, the "
                                 "first choice",
                                 0),
              0u)
        << explained.out;
    // Searched in the raw output, not through story_rows, because the 12 blanks of indentation are
    // part of what is checked.
    EXPECT_NE(
        explained.out.find("            lorimetpvt_retsu_dsds_26.img.gz named in the capture: "
                           "2 letters off the first choice"),
        std::string::npos)
        << explained.out;
}

// kSourceDir is defined earlier in this translation unit, through the fixture header, so it is
// initialised before these two paths are built from it.
const fs::path kJsonCheck = kSourceDir / "tests" / "sim" / "json_check.py";
const fs::path kExplainSchema = kSourceDir / "tools" / "sim" / "show" / "explain.schema.json";

// Each "=== boot ... ===" section of an explained text, by the number its heading gives.
std::map<int, std::string> told_boots(const std::string& out) {
    std::map<int, std::string> boots;
    // The leading newline ties a heading to the start of a line, so a mention of a boot inside a
    // row is not taken for one. It also means a heading on the very first line of the output would
    // not match.
    const std::regex heading(R"(\n=== boot (\d+)[ :])");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), heading);
         it != std::sregex_iterator(); ++it) {
        // The match starts at the newline before the heading; adding 1 makes the section begin at
        // its "===".
        const std::size_t start = static_cast<std::size_t>(it->position(0)) + 1;
        // Any line starting with "===" ends the section, not just another boot's heading, so text
        // under a different heading is not credited to the boot before it.
        const std::size_t end = out.find("\n===", start);
        boots[std::stoi((*it)[1])] =
            out.substr(start, end == std::string::npos ? end : end - start);
    }
    return boots;
}

// Each capture is explained twice, as text and as JSON. The JSON is checked against its schema,
// then its values are used to build or look up what the text must say, so neither form can drift
// from the other.
TEST_F(SimTest, ExplainJsonValidatesAndCarriesTheTextsFacts) {
    const SimRun booted = sim({"--partitions", partitions().string()});
    const SimRun no_port = sim({"--partitions", partitions().string(), "--no-port", "--time-scale",
                                "1000000", "--mdm", "sdx50m"});
    ASSERT_EQ(booted.status, 0) << booted.err;
    ASSERT_EQ(no_port.status, 1) << no_port.err;
    const std::string one = rewritten(log_of(booted.out), "threadtime", 1234);
    // Two boots mixed, a third the capture cuts short; then a capture of many tiny boots, of
    // which explain tells some in sum.
    std::vector<std::string> cut = lines_of(rewritten(log_of(booted.out), "threadtime", 99));
    // Five lines leave the boot without its end, which leads to the branch below where the result
    // is null and the text says unknown.
    cut.resize(5);
    std::string many;
    // Pids 100 to 129 make 30 boots out of one log.
    for (int pid = 100; pid < 130; ++pid) many += rewritten(log_of(booted.out), "threadtime", pid);
    const std::vector<std::pair<std::string, std::string>> captures = {
        {"mixed", interleaved(one, rewritten(log_of(no_port.out), "threadtime", 4321)) + cut[0] +
                      "\n" + cut[1] + "\n" + cut[2] + "\n" + cut[3] + "\n" + cut[4] + "\n" +
                      // The kernel's word on why the second boot's port never showed.
                      "[   12.345678] audit: type=1400 audit(1766424660.123:45): avc:  denied  { "
                      "getattr } for path=\"/dev/mhi_pipe_2\" dev=\"tmpfs\" ino=1 "
                      "scontext=u:r:vendor_mdm_boot:s0 tcontext=u:object_r:device:s0 "
                      "tclass=chr_file permissive=0\n"},
        {"many", many},
    };
    for (const auto& [name, content] : captures) {
        SCOPED_TRACE(name);
        const fs::path capture = work_ / (name + ".log");
        write_file(capture, content);
        const SimRun text = sim({"explain", capture.string()});
        const SimRun doc = sim({"explain", "--format", "json", capture.string()});
        ASSERT_EQ(text.status, 0) << text.err;
        ASSERT_EQ(doc.status, 0) << doc.err;
        ASSERT_FALSE(doc.doc.is_discarded()) << doc.out;
        write_file(work_ / "explain.json", doc.out);
        const SimRun valid = spawn({"python3", kJsonCheck.string(), kExplainSchema.string(),
                                    (work_ / "explain.json").string()});
        EXPECT_EQ(valid.status, 0) << valid.out << valid.err;

        EXPECT_NE(text.out.find(": " + std::to_string(doc.doc["boot_count"].get<int>()) +
                                " boots logged by libquarnel (" +
                                std::to_string(doc.doc["lines"].get<int>()) + " lines, " +
                                std::to_string(doc.doc["foreign"].get<int>()) +
                                " of other tags or programs)"),
                  std::string::npos)
            << text.out;
        const std::map<int, std::string> told = told_boots(text.out);
        ASSERT_EQ(told.size(), doc.doc["boots"].size());
        // The summed field must be null for the mixed capture and filled for the one with 30
        // boots.
        EXPECT_EQ(doc.doc["summed"].is_null(), name != "many");
        for (const json& boot : doc.doc["boots"]) {
            const int number = boot["number"];
            SCOPED_TRACE(number);
            // Asserted before the lookup, since at() throws on a number the text does not tell.
            ASSERT_EQ(told.count(number), 1u);
            const std::string& story = told.at(number);
            std::vector<std::string> next, notes;
            std::string result, image_map;
            std::size_t selinux = 0;
            for (const auto& [label, row] : story_rows(story)) {
                if (label == "selinux") ++selinux;
                if (label == "next") next.push_back(row);
                if (label == "note") notes.push_back(row);
                if (label == "result") result = row;
                if (label == "image") image_map = row;  // the label "image map"
            }
            // Turning the vector into a JSON array compares count, order and wording at once, and
            // no rows at all equals an empty array.
            EXPECT_EQ(json(next), boot["next"]);
            EXPECT_EQ(selinux, boot["denials"].size());
            for (const json& d : boot["denials"]) {
                const std::string rule = d["rule"];
                // This flag hides the map of the same name, but only inside this loop.
                bool told = false;
                for (const std::string& n : next) told = told || n.find(rule) != std::string::npos;
                EXPECT_TRUE(told) << rule;
            }
            // Only the mixed capture carries the audit line about /dev/mhi_pipe_2, so only there
            // must the boot that gave up on the port hold exactly one denial.
            if (boot["port"]["gave_up"].get<bool>() && name == "mixed") {
                EXPECT_EQ(boot["denials"].size(), 1u) << boot.dump(2);
            }
            EXPECT_EQ(json(notes), boot["notes"]);
            if (boot["ended"]) {
                // For a boot that ended well the row reads "0: booted: the transfer tool exited
                // 0": the number from result, the rest from meaning.
                EXPECT_EQ(result, std::to_string(boot["result"].get<int>()) + ": " +
                                      boot["meaning"].get<std::string>());
            } else {
                // A null keeps a boot cut short apart from one that returned 0, which would read
                // as success.
                EXPECT_TRUE(boot["result"].is_null());
                EXPECT_EQ(result, "unknown: the capture shows no end of the call");
            }
            if (!boot["image_map"]["record"].get<std::string>().empty()) {
                EXPECT_EQ(image_map.rfind(boot["image_map"]["record"].get<std::string>() +
                                              " record, images in " +
                                              boot["image_map"]["image_dir"].get<std::string>(),
                                          0),
                          0u)
                    << image_map;
            }
            for (const json& a : boot["fsg"]["attempts"]) {
                const std::string path = a["path"];
                // The text need only name the file, so the directory is cut off. For a path
                // without a slash, npos + 1 wraps to 0 and the whole string is used.
                EXPECT_NE(story.find(path.substr(path.rfind('/') + 1)), std::string::npos) << a;
            }
            const std::string pid =
                boot["pid"].is_null() ? "no pid" : "pid " + std::to_string(boot["pid"].get<int>());
            // In a mixed capture the line ranges of two boots can overlap, because each runs from
            // its boot's first line to its last, with the other's lines between.
            EXPECT_NE(story.find(pid + ", lines " + std::to_string(boot["first_line"].get<int>()) +
                                 "-" + std::to_string(boot["last_line"].get<int>())),
                      std::string::npos)
                << story.substr(0, 120);
        }
    }
}

TEST_F(SimTest, ExplainReadsTheLogFileInEveryFormatTheSimulatorWrites) {
    // One path serves all three formats. The single boot expected below holds only if each run
    // starts the file afresh instead of adding to it.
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
    // The capture mixes a divider, a threadtime line and a brief line. The message must count all
    // three, the divider included.
    write_file(
        work_ / "capture",
        "--------- beginning of main\n"
        "12-22 17:30:52.100   612   612 I ActivityManager: Start proc 1234:com.android.phone\n"
        "W/QMI_FW  (  700): modem not ready\n");
    const SimRun run = sim({"explain", (work_ / "capture").string()});
    EXPECT_EQ(run.status, 65);
    EXPECT_NE(run.err.find("capture: no line of libquarnel's in 3 lines"), std::string::npos)
        << run.err;
    // The complaint goes to standard error alone, so a reader of standard output gets no half-made
    // story.
    EXPECT_TRUE(run.out.empty()) << run.out;
    const SimRun missing = sim({"explain", (work_ / "nothing").string()});
    // A file that cannot be opened gives the same status as one without library lines; only the
    // message tells them apart.
    EXPECT_EQ(missing.status, 65);
    EXPECT_NE(missing.err.find("nothing: No such file or directory"), std::string::npos)
        << missing.err;
}

}  // namespace
}  // namespace simtest
