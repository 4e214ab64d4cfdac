// quarnel-sim: the bundled example booted, the tool's endings, the port wait, bad inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

// One default boot is followed from end to end: the record chosen, the archive names tried, the
// bytes on the partition, the arguments of the transfer tool and the port query. The run's status
// is asserted first, because everything below reads the document of a boot that succeeded.
TEST_F(SimTest, ExampleBootsWithResultZero) {
    const SimRun run = boot({});
    ASSERT_EQ(run.status, 0) << run.err;
    const json& d = run.doc;
    EXPECT_EQ(d["image_map"]["record"], "SDX55M");

    const json& fsg = d["fsg"];
    // The count must be asserted before the elements are read, since indexing past the end of a
    // const JSON array is undefined. Exactly two also shows that the search ended with the name
    // that opened.
    ASSERT_EQ(fsg["attempts"].size(), 2u);
    EXPECT_EQ(fsg["attempts"][0]["path"], "/vendor/fsg/lorimetpvt_retus_dsds_26.img.gz");
    EXPECT_FALSE(fsg["attempts"][0]["opened"]);
    EXPECT_EQ(fsg["attempts"][1]["path"], "/vendor/fsg/lorimetpvt_dsds_26.img.gz");
    EXPECT_EQ(fsg["attempts"][1]["rung"], "product-radio");
    EXPECT_TRUE(fsg["attempts"][1]["opened"]);
    EXPECT_EQ(fsg["partition"], std::string(kByName) + "mdm1m9kefs3_b");

    // The bytes that reached the partition on the host are the archive's source text.
    const std::string source = read_file(kExample / "fsg-sources" / "lorimetpvt_dsds_26.txt");
    EXPECT_EQ(fsg["bytes"], source.size());
    // The partition is a 1 MiB image with the text at its start. From source.size() on,
    // find_first_not_of gives npos only if every remaining byte is zero, so both a long write and
    // stray data further on would fail. The slot A image must be zero throughout, which shows that
    // the copy went to slot B alone.
    const std::string written = read_file(partitions() / "mdm1m9kefs3_b");
    EXPECT_EQ(written.size(), 1024u * 1024u);
    EXPECT_EQ(written.substr(0, source.size()), source);
    EXPECT_EQ(written.find_first_not_of('\0', source.size()), std::string::npos);
    EXPECT_EQ(read_file(partitions() / "mdm1m9kefs3_a").find_first_not_of('\0'), std::string::npos);

    const json& tool = d["tool"];
    EXPECT_TRUE(tool["findings"].empty()) << tool["findings"].dump();
    const std::vector<std::string> argv = tool["argv"];
    // Guards the argv.begin() + 4 below, which would run past the end of a shorter vector.
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(Args(argv.begin(), argv.begin() + 4),
              (Args{"/vendor/bin/ks", "-o", "-p", "/dev/mhi_pipe_2"}));
    // Slot B, secure hardware: the suffixed EFS partition and kiv.sec in place of sec.elf.
    for (const char* image : {"20:/dev/block/bootdevice/by-name/mdm1m9kefs3_b",
                              "42:/vendor/firmware_mnt/image/sdx55m/kiv.sec"}) {
        EXPECT_NE(std::find(argv.begin(), argv.end(), image), argv.end()) << image;
    }
    // Queries are counted from 1, so 1 means that the port was there at the first look, without a
    // pause.
    EXPECT_EQ(d["port"]["found_at_query"], 1);
    EXPECT_EQ(d["partitions"].size(), 5u);
}

// Each case boots the example in text form and checks two things apart: the form and place of the
// log lines, and the summary, which must be the same in every format and wherever the log goes.
TEST_F(SimTest, TextBootShowsTheLogWhereLogcatPutsItAndWhatItMeant) {
    const std::string when = R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)";
    const std::string threadtime = when + R"( +\d+ +\d+ [DIE] libquarnel: .*)";
    // Both file cases write to this one path. The brief case therefore also shows that an earlier
    // log is replaced: threadtime lines left over from the case before it would not match the
    // brief pattern.
    const std::string log_file = (work_ / "boot.log").string();
    struct Case {
        const char* name;
        Args args;
        std::string line;  // every log line matches it
        bool in_file;
    };
    // The first row passes no -v and expects threadtime, which pins the default format. The rows
    // with in_file set expect the log section of standard output to be empty.
    const Case cases[] = {
        {"threadtime on standard output", {}, threadtime, false},
        {"brief", {"-v", "brief"}, R"([DIE]/libquarnel\( *\d+\): .*)", false},
        {"time", {"-v", "time"}, when + R"( [DIE]/libquarnel\( *\d+\): .*)", false},
        {"threadtime in a file", {"--log", log_file}, threadtime, true},
        {"brief in a file",
         {"--log", log_file, "-v", "brief"},
         R"([DIE]/libquarnel\( *\d+\): .*)",
         true},
    };
    const std::string source = read_file(kExample / "fsg-sources" / "lorimetpvt_dsds_26.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = {"--partitions", partitions().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Calls sim rather than boot because the text story is under test here, not the JSON
        // document.
        const SimRun run = sim(args);
        ASSERT_EQ(run.status, 0) << run.err;
        // Standard output redirected holds the whole story; standard error has nothing to say.
        EXPECT_EQ(run.err, "");
        const std::vector<std::string> shown =
            lines_between(run.out, "--- libquarnel log", "--- what happened ---");
        const std::vector<std::string> log = c.in_file ? lines_of(read_file(log_file)) : shown;
        if (c.in_file) {
            EXPECT_TRUE(shown.empty()) << run.out;
        }
        const std::regex line(c.line);
        // regex_match has to cover the whole line, so extra text before or after the pattern fails
        // as well.
        for (const std::string& l : log) EXPECT_TRUE(std::regex_match(l, line)) << l;
        // Without a lower bound an empty log would pass, since the loop above would have nothing
        // to check.
        EXPECT_GT(log.size(), 10u);
        // The strings are wrapped in std::string because a braced list in a range-for needs
        // elements of one type, and the second is a std::string already. The newline that opens
        // the last one ties the result row to the start of a line.
        for (const std::string& summary :
             {std::string("lorimetpvt_dsds_26.img.gz        opened (product-radio)"),
              "mdm1m9kefs3_b: " + std::to_string(source.size()) + " bytes written",
              std::string("20 mdm1m9kefs3_b"), std::string("\nresult      0: booted")}) {
            EXPECT_NE(run.out.find(summary), std::string::npos) << summary << "\n" << run.out;
        }
    }
}

// The time of the first record of text.
double logged_at(const json& log, const std::string& text) {
    // The whole text is compared, not a part of it. The library's final "was not found" is also
    // the beginning of its "was not found in first 5 seconds" line, so a search by prefix would
    // return the earlier record for both.
    for (const json& r : log) {
        if (r["text"] == text) return r["time"];
    }
    // ADD_FAILURE marks the test failed but lets it go on; the fatal macros cannot be used in a
    // function that returns a value. The 0 returned makes the caller's differences meaningless, so
    // this message is the one to read first.
    ADD_FAILURE() << "not logged: " << text;
    return 0;
}

TEST_F(SimTest, LogTimesFollowTheLibrarysClockAtAnyScale) {
    // At a scale of 100 the library's 100 s wait takes one real second: on the library's clock
    // the slow phase begins 5 s after the first query (250 pauses of 20 ms), within one pause,
    // and the library gives up 95 s later.
    struct Case {
        const char* name;
        Args args;
        const char* clock;
        double slow_from, slow_to;        // seconds after the first query
        double gave_up_from, gave_up_to;  // the same
    };
    // The library-clock ranges are one pause wide: 20 ms at the start of the slow phase, 100 ms at
    // the end. On the wall clock at scale 100 the same moments come after about 5 / 100 = 0.05 s
    // and 100 / 100 = 1 s, and the ranges are wide to allow for a busy machine.
    const Case cases[] = {
        {"the library's clock", {}, "library", 5.0, 5.02, 100.0, 100.1},
        {"the wall's", {"--log-clock", "wall"}, "wall", 0.0, 1.0, 0.5, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = {"--no-port", "--time-scale", "100"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SimRun run = boot(args);
        EXPECT_EQ(run.doc["log_clock"], c.clock);
        const json& log = run.doc["log"];
        // Log times are seconds since 1970, so only differences from this first query can be
        // compared with the table.
        const double first = logged_at(log, "Testing if file(port) \"/dev/mhi_pipe_2\" exists");
        const double slow =
            logged_at(log, "'/dev/mhi_pipe_2' was not found in first 5 seconds. Retrying..") -
            first;
        const double gave_up = logged_at(log, "'/dev/mhi_pipe_2' was not found") - first;
        EXPECT_GE(slow, c.slow_from);
        EXPECT_LT(slow, c.slow_to);
        EXPECT_GE(gave_up, c.gave_up_from);
        EXPECT_LT(gave_up, c.gave_up_to);
    }
}

// Covers how the tool's ending becomes the simulator's own exit status: 0 stays 0, 11 becomes 2
// and 7 becomes 1. For a signal only the reported number is checked.
TEST_F(SimTest, ResultFollowsTheTransferToolsEnding) {
    struct Case {
        Args args;
        int result;  // -1: whatever the library makes of it
        int exit_code;
        int signal;
    };
    // A -1 in any column means that the case expects nothing there, and the matching check below
    // is skipped. The two signal rows also show that a name is taken with or without its SIG
    // prefix.
    const Case cases[] = {
        {{"--tool-exit", "0"}, 0, 0, -1},           {{"--tool-exit", "11"}, 2, 11, -1},
        {{"--tool-exit", "7"}, 1, 7, -1},           {{"--tool-signal", "KILL"}, -1, -1, 9},
        {{"--tool-signal", "SIGTERM"}, -1, -1, 15},
    };
    for (const Case& c : cases) {
        // Reads two arguments without a check, so every row needs an option and its value.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const SimRun run = boot(c.args);
        const json& status = run.doc["tool"]["status"];
        if (c.result >= 0) {
            EXPECT_EQ(run.status, c.result);
        }
        if (c.exit_code >= 0) {
            EXPECT_EQ(status["exit_code"], c.exit_code);
        }
        if (c.signal >= 0) {
            EXPECT_EQ(status["signal"], c.signal);
        }
        // The tool found nothing missing; the ending was only rehearsed.
        EXPECT_TRUE(run.doc["tool"]["findings"].empty());
    }
}

TEST_F(SimTest, PortWaitKeepsTheLibrarysCountOfQueriesInScaledTime) {
    struct Case {
        const char* name;
        Args args;
        bool found;
        unsigned queries;  // at the find, or in all
        bool slow_phase;
    };
    // Query n comes after n - 1 pauses. After 3 s there have been 3000 / 20 = 150 pauses, so the
    // find is at query 151. After 7 s there have been 250 quick pauses (5 s) and 2000 / 100 = 20
    // slow ones, hence 271. At 99.9 s it is 250 + 949 = 1199 pauses, hence 1200, the last query. A
    // change to the library's pauses means working these out again.
    const Case cases[] = {
        {"present from the start", {}, true, 1, false},
        {"after 3 s, in the quick phase", {"--port-after", "3"}, true, 151, false},
        {"after 7 s, in the slow phase", {"--port-after", "7"}, true, 271, true},
        {"at the very last query", {"--port-after", "99.9"}, true, 1200, true},
        {"after the library's whole wait", {"--port-after", "150"}, false, 1200, true},
        {"never", {"--no-port"}, false, 1200, true},
        {"never, on a faster clock", {"--no-port", "--time-scale", "100000"}, false, 1200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At this scale the library's 100 s wait comes to a tenth of a second. The case's own
        // arguments follow, so the last row gives --time-scale twice.
        Args args = {"--time-scale", "1000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SimRun run = boot(args);
        const json& port = run.doc["port"];
        EXPECT_EQ(port["found"], c.found);
        // The slow phase is expected by time and not by outcome: a port that turns up after 7 s is
        // found, yet the line has been logged by then.
        EXPECT_EQ(logged(run.doc, "'/dev/mhi_pipe_2' was not found in first 5 seconds. Retrying.."),
                  c.slow_phase);
        // Accepted, with a note that the library gives up first.
        EXPECT_EQ(run.err.find("note: --port-after 150 is past the library's whole wait") !=
                      std::string::npos,
                  c.args.size() == 2 && c.args[1] == "150")
            << run.err;
        if (c.found) {
            EXPECT_EQ(port["found_at_query"], c.queries);
            EXPECT_EQ(run.status, 0);
        } else {
            EXPECT_EQ(port["queries"], c.queries);
            // As queries count from 1, 0 is free to mean that the port was not found.
            EXPECT_EQ(port["found_at_query"], 0);
            // Every pause counted in full, whatever the scale: 250 x 20 ms + 950 x 100 ms.
            EXPECT_EQ(port["polled_us"], 100000000u);
            EXPECT_TRUE(logged(run.doc, "'/dev/mhi_pipe_2' was not found"));
            // Without a port the tool must not be started at all, and the boot ends with 1.
            EXPECT_FALSE(run.doc["tool"]["ran"]);
            EXPECT_EQ(run.status, 1);
        }
    }
}

// Every case must fail with its status and message, print nothing on standard output and leave the
// device directory as it was. Status 65 goes with faults in the directory or its files, 64 with
// faults in the command line.
TEST_F(SimTest, BadInputsGiveClearErrorsAndWriteNothing) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // of the case's device directory
        Args args;                                 // "DEV" stands for that directory
        int status;
        std::string message;
    };
    // A single file below vendor/ is enough to make that directory exist. The row that expects
    // "holds neither vendor/ nor firmware/" leaves it out.
    const std::string vendor_file = "vendor/firmware_mnt/image/sdx55m/sbl1.mbn";
    // A device directory the simulator takes: the command line alone is at fault.
    const std::map<std::string, std::string> sound = {{vendor_file, "x"},
                                                      {"build.prop", "ro.a=1\n"}};
    const Case cases[] = {
        {"no such directory", {}, {"DEV/missing"}, 65, "missing: No such file or directory"},
        {"no build.prop",
         {{vendor_file, "x"}},
         {"DEV"},
         65,
         "build.prop: No such file or directory"},
        {"not a device directory",
         {{"build.prop", "ro.a=1\n"}},
         {"DEV"},
         65,
         "holds neither vendor/ nor firmware/"},
        {"vendor/fsg is a file",
         {{vendor_file, "x"}, {"build.prop", "ro.a=1\n"}, {"vendor/fsg", "x"}},
         {"DEV"},
         65,
         "vendor/fsg: should be a directory"},
        {"SKU row short of cells",
         {{vendor_file, "x"},
          {"build.prop", "ro.a=1\n"},
          {"skus.tsv", "sku\tro.a\tro.b\nfirst\t1\t2\nsecond\t1\n"}},
         {"matrix", "DEV"},
         65,
         "skus.tsv:3: 2 cells, the header has 3"},
        {"SKU label column twice",
         {{vendor_file, "x"},
          {"build.prop", "ro.a=1\n"},
          {"skus.tsv", "sku\tro.carrier\tsku\nfirst\tretus\tagain\n"}},
         {"matrix", "DEV"},
         65,
         "skus.tsv:1: the label column sku appears twice in the header"},
        {"SKU key twice",
         {{vendor_file, "x"},
          {"build.prop", "ro.a=1\n"},
          {"skus.tsv", "sku\tro.carrier\tro.carrier\nfirst\tretus\tretus\n"}},
         {"matrix", "DEV"},
         65,
         "skus.tsv:1: property key ro.carrier appears twice in the header"},
        {"unknown option", sound, {"DEV", "--frobnicate"}, 64, "unknown option '--frobnicate'"},
        {"time scale out of range",
         sound,
         {"DEV", "--time-scale", "0"},
         64,
         "--time-scale wants a number from 1 to 1000000, not '0'"},
        {"fail-on for a boot",
         sound,
         {"DEV", "--fail-on", "default"},
         64,
         "--fail-on is for the matrix"},
        {"unknown fail-on ending",
         sound,
         {"matrix", "DEV", "--fail-on", "default,nothing"},
         64,
         "--fail-on is default, none, fallback or changed, not 'nothing'"},
        {"signal that ends nothing",
         sound,
         {"DEV", "--tool-signal", "STOP"},
         64,
         "does not end a process"},
        {"mistyped subcommand",
         sound,
         {"matirx", "DEV"},
         64,
         "'matirx' is no device directory nor a command; did you mean matrix?"},
        {"mistyped explain", sound, {"explian", "DEV/capture.txt"}, 64, "did you mean explain?"},
        {"subcommand in another letter case", sound, {"MATRIX", "DEV"}, 64, "did you mean matrix?"},
        {"mistyped option",
         sound,
         {"DEV", "--no-prot"},
         64,
         "unknown option '--no-prot'; did you mean --no-port?"},
        {"mistyped option with its value",
         sound,
         {"DEV", "--tool-exti=3"},
         64,
         "unknown option '--tool-exti=3'; did you mean --tool-exit?"},
        {"mistyped option of the matrix",
         sound,
         {"matrix", "DEV", "--fial-on", "default"},
         64,
         "did you mean --fail-on?"},
        {"start of several options",
         sound,
         {"DEV", "--no-p"},
         64,
         "option '--no-p' is ambiguous: --no-partition, --no-port"},
        {"partition the image map does not name",
         sound,
         {"DEV", "--no-partition", "mdm1m9kefs3_c"},
         64,
         "the image map names no partition 'mdm1m9kefs3_c'; did you mean mdm1m9kefs3_a? (it "
         "names mdm1m9kefs1, mdm1m9kefs2, mdm1m9kefs3_a, mdm1m9kefs3_b, mdmddr"},
        {"rehearsed tool failure for the matrix",
         sound,
         {"matrix", "DEV", "--no-tool"},
         64,
         "--no-tool is for a boot"},
        {"no tool, yet its exit code",
         sound,
         {"DEV", "--no-tool", "--tool-exit", "0"},
         64,
         "--no-tool leaves no tool to run, so --tool-exit has nothing to do"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a directory of its own, because files left by an earlier one would hide
        // the fault: a build.prop already there would defeat the "no build.prop" row.
        const fs::path dev = work_ / ("dev" + std::to_string(n++));
        fs::create_directories(dev);
        for (const auto& [name, content] : c.files) write_file(dev / name, content);
        const auto before = snapshot(dev);
        Args args;
        for (const std::string& a : c.args) {
            // Only the leading "DEV" is replaced, so "DEV/missing" becomes the case's directory
            // followed by "/missing". Any argument that starts with these letters is rewritten,
            // which a new row must allow for.
            args.push_back(a.rfind("DEV", 0) == 0 ? dev.string() + a.substr(3) : a);
        }
        const SimRun run = sim(args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_EQ(snapshot(dev), before);
    }
}

TEST_F(SimTest, StandInToolReportsWhatIsMissing) {
    struct Case {
        const char* name;
        const char* removed;  // below the device directory
        Args props;
        int result;
        std::string finding;  // "" for none
        std::string fsg_partition;
    };
    const std::string img = "/vendor/firmware_mnt/image/sdx55m/";
    const Case cases[] = {
        {"all there on slot A", nullptr, {"ro.boot.slot_suffix=_a"}, 0, "", "mdm1m9kefs3_a"},
        {"secure image missing",
         "vendor/firmware_mnt/image/sdx55m/kiv.sec",
         {},
         1,
         "42:" + img + "kiv.sec: No such file or directory",
         "mdm1m9kefs3_b"},
        {"plain image missing without secure hardware",
         "vendor/firmware_mnt/image/sdx55m/sec.elf",
         {"ro.boot.secure_hardware=0"},
         1,
         "42:" + img + "sec.elf: No such file or directory",
         "mdm1m9kefs3_b"},
        // The FSG copy reads slot B from the first two characters; the image map appends the
        // whole suffix.
        {"suffix the two halves read differently",
         nullptr,
         {"ro.boot.slot_suffix=_bx"},
         1,
         std::string("20:") + kByName + "mdm1m9kefs3_bx: No such file or directory",
         "mdm1m9kefs3_b"},
    };
    const fs::path dev = device_copy();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one partitions directory, so it is cleared to keep one boot's partitions
        // from serving the next.
        fs::remove_all(partitions());
        fs::path removed;
        std::string kept;
        if (c.removed != nullptr) {
            removed = dev / c.removed;
            kept = read_file(removed);
            fs::remove(removed);
        }
        Args args = {dev.string()};
        for (const std::string& p : c.props) args.insert(args.end(), {"--prop", p});
        const SimRun run = boot(args);
        // The device copy is shared too, so the file goes back as soon as the boot is over. If
        // kiv.sec stayed away, the "_bx" case, which runs with secure hardware, would report two
        // findings instead of one.
        if (!removed.empty()) write_file(removed, kept);

        EXPECT_EQ(run.status, c.result) << run.err;
        const json& findings = run.doc["tool"]["findings"];
        if (c.finding.empty()) {
            EXPECT_TRUE(findings.empty()) << findings.dump();
        } else {
            ASSERT_EQ(findings.size(), 1u) << findings.dump();
            EXPECT_EQ(findings[0]["kind"], "missing");
            EXPECT_EQ(findings[0]["text"], c.finding);
        }
        // Checked whether or not the tool found something missing, since the FSG copy picks its
        // partition on its own. In the "_bx" case the two disagree: the copy goes to mdm1m9kefs3_b
        // while the tool looks for mdm1m9kefs3_bx.
        EXPECT_EQ(run.doc["fsg"]["partition"], kByName + c.fsg_partition);
    }
}

TEST_F(SimTest, WritesNothingOutsideTheSandboxButTheDevicesPartitions) {
    const fs::path dev = device_copy();
    const auto before = snapshot(dev);
    // The machine running the tests may already have these paths, so their absence is checked
    // afterwards only if they were absent before.
    const bool host_had_port = fs::exists("/dev/mhi_pipe_2");
    const bool host_had_tool = fs::exists("/vendor/bin/ks");

    // No --partitions is given, so the partition images land in the device directory itself, under
    // partitions/.
    const SimRun run = sim({dev.string()});
    ASSERT_EQ(run.status, 0) << run.err;

    auto after = snapshot(dev);
    std::vector<std::string> made;
    // Moves everything under partitions out of the snapshot and into made, so that the rest can be
    // compared whole with before. erase returns the next entry, so only the other branch advances
    // the iterator; advancing in both would skip entries.
    for (auto it = after.begin(); it != after.end();) {
        if (it->first.rfind("partitions", 0) == 0) {
            if (it->first != "partitions") made.push_back(it->first);
            it = after.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(made, (std::vector<std::string>{"partitions/mdm1m9kefs1", "partitions/mdm1m9kefs2",
                                              "partitions/mdm1m9kefs3_a",
                                              "partitions/mdm1m9kefs3_b", "partitions/mdmddr"}));
    if (!host_had_port) {
        EXPECT_FALSE(fs::exists("/dev/mhi_pipe_2"));
    }
    if (!host_had_tool) {
        EXPECT_FALSE(fs::exists("/vendor/bin/ks"));
    }
}

// Checks what a reader of the JSON relies on, for a boot and for the matrix alike: the schema
// version, the clock, the flags and the type of each log field. Neither command names a clock, so
// "library" is the default for both.
TEST_F(SimTest, JsonDocumentsCarryTheirSchema) {
    const SimRun boot_run = boot({});
    const SimRun matrix = sim({"matrix", "--format", "json"});
    // Output that did not parse leaves a discarded value with no rows to index, so this check
    // comes first and shows the raw output instead.
    ASSERT_FALSE(matrix.doc.is_discarded()) << matrix.out << matrix.err;
    ASSERT_FALSE(matrix.doc["rows"].empty());
    // A JSON list made only of pairs that begin with a string becomes an object, so this compares
    // by key. The boot and the first matrix row must give the same flags.
    const json us_retail_flags = {
        {"b_factory", 0}, {"b_device", 1}, {"b_carrier", 1}, {"b_radio", 1}, {"b_multisim", 1}};
    EXPECT_EQ(boot_run.doc["fsg"]["flags"], us_retail_flags);
    EXPECT_EQ(matrix.doc["rows"][0]["flags"], us_retail_flags);
    for (const json* doc : {&boot_run.doc, &matrix.doc}) {
        EXPECT_EQ((*doc)["schema_version"], 1);
        EXPECT_EQ((*doc)["log_clock"], "library");
    }
    // Holds pointers into the two documents, not copies, so boot_run and matrix must outlive the
    // loop and stay unchanged.
    std::vector<const json*> logs = {&boot_run.doc["log"]};
    for (const json& row : matrix.doc["rows"]) logs.push_back(&row["log"]);
    for (const json* log : logs) {
        // An empty log would pass the loop below without a single check.
        ASSERT_FALSE(log->empty());
        for (const json& r : *log) {
            EXPECT_TRUE(r["time"].is_number()) << r;
            // The bound tells a calendar time from one counted since start-up, which would be far
            // smaller.
            EXPECT_GT(r["time"].get<double>(), 1.6e9) << r;  // seconds since 1970
            EXPECT_TRUE(r["pid"].is_number_integer()) << r;
            EXPECT_TRUE(r["tid"].is_number_integer()) << r;
            EXPECT_TRUE(r["priority"].is_number_integer()) << r;
            EXPECT_EQ(r["tag"], "libquarnel");
            EXPECT_TRUE(r["text"].is_string()) << r;
        }
    }
}

}  // namespace
}  // namespace simtest
