// explain --reproduce: a boot, its log, the device directory made from the log, and that
// directory's boot tell the same story, row for row, for every ending the simulator rehearses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

// Adds the second half of the round trip to the common fixture: a capture is turned into a device
// directory by explain, the options that a directory cannot hold are read back from explain's own
// output, and the directory is booted with them.
class ReproduceTest : public SimTest {
  protected:
    // The options the directory's boot needs, from explain's "reproduced" row.
    static Args options_of(const std::string& out, const std::string& dir) {
        // The directory is part of what is searched for, so with several reproduced rows the one
        // for dir is picked out.
        const std::string head = "quarnel-sim " + dir;
        for (const std::string& l : lines_of(out)) {
            if (l.rfind("reproduced", 0) != 0) continue;
            const std::size_t at = l.find(head);
            if (at == std::string::npos) continue;
            Args words;
            std::string rest = l.substr(at + head.size());
            // Cuts the rest of the row at its blanks. For " --tool-exit 11" the first word is
            // empty and dropped, then come --tool-exit and 11; after the last word no blank is
            // found, and substr stops at the end of the text by itself. Quotes have no meaning
            // here, so the options looked for must not hold blanks in their values.
            for (std::size_t start = 0; start < rest.size();) {
                const std::size_t space = rest.find(' ', start);
                const std::string w = rest.substr(start, space - start);
                if (!w.empty()) words.push_back(w);
                if (space == std::string::npos) break;
                start = space + 1;
            }
            return words;
        }
        // The failure is recorded and the caller goes on with no options, because a function that
        // returns a value cannot use a fatal assert.
        ADD_FAILURE() << "no reproduced row for " << dir << " in " << out;
        return {};
    }

    // explain --reproduce of the capture at log into dir, then a boot of dir with the options
    // the reproduction names.
    SimRun boot_reproduction(const fs::path& log, const std::string& dir) {
        const SimRun explained = sim({"explain", log.string(), "--reproduce", dir});
        EXPECT_EQ(explained.status, 0) << explained.err;
        // The directory comes first, then the options, just as in the command the reproduced row
        // prints.
        Args again = {dir};
        const Args options = options_of(explained.out, dir);
        again.insert(again.end(), options.begin(), options.end());
        return sim(again);
    }
};

// Each case boots, saves the log, makes a directory from that log alone and boots the directory.
// The second boot never sees the options of the first, so whatever shaped the story has to come
// back through the log.
TEST_F(ReproduceTest, BootLogReproduceBootTellsTheSameStory) {
    struct Case {
        const char* name;
        Args args;
    };
    // The --prop cases lead the library to different archives or to none, the tool and port cases
    // make the transfer fail or wait, and the last two change the call itself; the first case is
    // the example as it stands.
    const Case cases[] = {
        {"the example: a product-radio fallback, secure hardware, slot B", {}},
        {"the first choice", {"--prop", "ro.vendor.fsg-id=vzw"}},
        {"the radio rung", {"--prop", "ro.vendor.hw.radio=0x1B"}},
        {"the default archive", {"--prop", "ro.vendor.hw.hwrev=0xC001"}},
        {"a factory build", {"--prop", "ro.vendor.build.kivfactory=1"}},
        {"no archive at all",
         {"--prop", "ro.vendor.hw.radio=0x30", "--prop", "ro.vendor.hw.device=x"}},
        {"slot A, no secure hardware",
         {"--prop", "ro.boot.slot_suffix=_a", "--prop", "ro.boot.secure_hardware=0"}},
        {"a single-SIM board", {"--prop", "persist.vendor.radio.multisim.config="}},
        {"the tool exits 11", {"--tool-exit", "11"}},
        {"the tool is killed", {"--tool-signal", "KILL"}},
        {"the tool is absent", {"--no-tool"}},
        {"no port", {"--no-port", "--time-scale", "1000000"}},
        {"a late port", {"--port-after", "7", "--time-scale", "1000"}},
        {"another call", {"--mhi-instance", "0306_00.01.00", "--mode", "2", "-g", "/data/g"}},
        {"another record", {"--mdm", "SDXPRAIRIE"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case its own files: the first uses parts0, boot0.log and repro0. Sharing a
        // directory would fail from the second case on, since --reproduce refuses one that is not
        // empty.
        const std::string tag = std::to_string(n++);
        Args args = {"--partitions", (work_ / ("parts" + tag)).string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SimRun first = sim(args);
        // A boot that ran ends with 0, 1 or 2, and failures are part of the table. A higher status
        // means there is no boot to capture, so going on would be pointless.
        ASSERT_LE(first.status, 2) << first.err;
        const fs::path log = work_ / ("boot" + tag + ".log");
        write_file(log, log_of(first.out));
        const std::string dir = (work_ / ("repro" + tag)).string();
        const SimRun second = boot_reproduction(log, dir);
        // The status is compared with that of the first boot, not with 0: a tool that exits 11
        // must give 2 both times.
        EXPECT_EQ(second.status, first.status) << second.err;
        EXPECT_EQ(told_by_log(what_happened(second.out)), told_by_log(what_happened(first.out)))
            << read_file(fs::path(dir) / "README.md");
        EXPECT_TRUE(fs::is_regular_file(fs::path(dir) / "README.md"));
    }
}

// The same from each of logcat's layouts a capture comes in, times or none.
TEST_F(ReproduceTest, EveryLayoutOfTheCaptureReproducesTheSameStory) {
    // One boot serves all three layouts, so the stories can differ only through the way the log
    // was written down. The failing tool makes sure there is an ending to lose.
    const SimRun first = sim({"--partitions", (work_ / "parts").string(), "--tool-exit", "11"});
    ASSERT_EQ(first.status, 2) << first.err;
    // The brief layout carries no times at all, while the other two do, so the story must not lean
    // on them.
    for (const char* layout : {"threadtime", "brief", "time"}) {
        SCOPED_TRACE(layout);
        const fs::path log = work_ / (std::string(layout) + ".log");
        write_file(log, rewritten(log_of(first.out), layout, 1234));
        // A directory per layout, since the one made for the layout before is no longer empty.
        const std::string dir = (work_ / ("repro-" + std::string(layout))).string();
        const SimRun second = boot_reproduction(log, dir);
        EXPECT_EQ(second.status, 2) << second.err;
        EXPECT_EQ(told_by_log(what_happened(second.out)), told_by_log(what_happened(first.out)));
    }
}

// A bugreport: its SYSTEM PROPERTIES are the properties, as the phone held them.
TEST_F(ReproduceTest, ABugreportGivesThePhonesOwnProperties) {
    const SimRun first = sim({"--partitions", (work_ / "parts").string()});
    ASSERT_EQ(first.status, 0) << first.err;
    std::string props;
    for (const std::string& l : lines_of(read_file(kExample / "build.prop"))) {
        // Only the first equals sign separates key and value, so a value may hold more of them.
        // ro.vendor.hw.radio=0x1A becomes [ro.vendor.hw.radio]: [0x1A], the form getprop prints.
        const std::size_t eq = l.find('=');
        // Blank lines and comments are left out, as getprop lists neither; the empty test comes
        // before l[0] is looked at.
        if (l.empty() || l[0] == '#' || eq == std::string::npos) continue;
        props += "[" + l.substr(0, eq) + "]: [" + l.substr(eq + 1) + "]\n";
    }
    // The log and the properties stand in sections of their own between other lines, so explain
    // has to find both by their headings.
    const std::string report =
        "========================================================\n"
        "== dumpstate: 2025-12-22 17:31:00\n"
        "========================================================\n"
        "\n"
        "Build: TQ3A.230901.001\n"
        "Bugreport format version: 2.0\n"
        "------ SYSTEM LOG (logcat -v threadtime -v printable -d *:v) ------\n"
        "--------- beginning of main\n" +
        log_of(first.out) +
        "------ 0.473s was the duration of 'SYSTEM LOG' ------\n"
        "------ SYSTEM PROPERTIES (getprop) ------\n" +
        props + "------ 0.012s was the duration of 'SYSTEM PROPERTIES' ------\n";
    write_file(work_ / "bugreport.txt", report);
    const std::string dir = (work_ / "repro").string();
    const SimRun explained =
        sim({"explain", (work_ / "bugreport.txt").string(), "--reproduce", dir});
    ASSERT_EQ(explained.status, 0) << explained.err;
    const std::string prop = read_file(fs::path(dir) / "build.prop");
    // The line breaks around the property make this a match of the whole line, so a longer value
    // or a commented one does not pass.
    EXPECT_NE(prop.find("\nro.vendor.hw.radio=0x1A\n"), std::string::npos) << prop;
    EXPECT_NE(prop.find("the bugreport's SYSTEM PROPERTIES"), std::string::npos) << prop;
    // No options are passed on here: the boot was the plain example, so the directory alone must
    // be enough.
    const SimRun second = sim({dir});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(told_by_log(what_happened(second.out)), told_by_log(what_happened(first.out)));
}

TEST_F(ReproduceTest, SeveralBootsGiveADirectoryEachOrTheOneAsked) {
    const SimRun a = sim({"--partitions", (work_ / "pa").string()});
    const SimRun b = sim({"--partitions", (work_ / "pb").string(), "--tool-exit", "11"});
    const fs::path log = work_ / "two.log";
    // The order in the file decides the numbers: the plain boot is 1 and the one with the failing
    // tool is 2, which the checks on boot-2 rely on.
    write_file(log, log_of(a.out) + rewritten(log_of(b.out), "threadtime", 3));
    const std::string dir = (work_ / "both").string();
    const SimRun both = sim({"explain", log.string(), "--reproduce", dir});
    ASSERT_EQ(both.status, 0) << both.err;
    // With two boots and no --boot, each gets a numbered directory under the one named, counted
    // from 1.
    EXPECT_TRUE(fs::is_regular_file(fs::path(dir) / "boot-1" / "build.prop"));
    EXPECT_TRUE(fs::is_regular_file(fs::path(dir) / "boot-2" / "build.prop"));
    // An exact comparison: the option that made the second boot fail comes back, and nothing else
    // with it.
    EXPECT_EQ(options_of(both.out, dir + "/boot-2"), (Args{"--tool-exit", "11"}));
    const std::string one = (work_ / "one").string();
    const SimRun second = sim({"explain", log.string(), "--reproduce", one, "--boot", "2"});
    ASSERT_EQ(second.status, 0) << second.err;
    // With --boot the files go straight into the named directory, without a boot-2 level.
    EXPECT_TRUE(fs::is_regular_file(fs::path(one) / "build.prop"));
    const SimRun none =
        sim({"explain", log.string(), "--reproduce", (work_ / "x").string(), "--boot", "3"});
    EXPECT_EQ(none.status, 65);
    EXPECT_NE(none.err.find("no boot 3 (it tells 2)"), std::string::npos) << none.err;
    // Never into a directory that holds something.
    const SimRun full = sim({"explain", log.string(), "--reproduce", one, "--boot", "1"});
    EXPECT_EQ(full.status, 65);
    EXPECT_NE(full.err.find("not an empty directory"), std::string::npos) << full.err;
}

TEST_F(ReproduceTest, HostileNamesInTheCaptureAreNotedNotWritten) {
    // Two of the names climb out of their directories: /vendor/fsg/../../etc is /etc, and
    // /vendor/firmware_mnt/../../../tmp is /tmp. The third, /etc/passwd, is plain but lies outside
    // the vendor tree.
    const std::string log =
        "12-25 05:56:21.116  2  2 I libquarnel: MDM name 'SDX55M', Link type 'PCIe'\n"
        "12-25 05:56:21.116  2  2 I libquarnel: Using sahara mapping for SDX55M\n"
        "12-25 05:56:21.116  2  2 D libquarnel: open_gzfsg: b_factory=0, b_device=1, b_carrier=1\n"
        "12-25 05:56:21.116  2  2 D libquarnel: open_gzfsg: b_radio=1, b_multisim=0\n"
        "12-25 05:56:21.116  2  2 D libquarnel: GZFSG open /vendor/fsg/../../etc/x_26.img.gz\n"
        "12-25 05:56:21.116  2  2 D libquarnel: Success: opened fsg file: "
        "/vendor/fsg/../../etc/x_26.img.gz\n"
        "12-25 05:56:21.117  2  2 E libquarnel: Running '/vendor/bin/ks -o -p /dev/mhi_pipe_2 -w "
        "/data/vendor/mdm -s 21:/vendor/firmware_mnt/../../../tmp/evil -s 6:/etc/passwd'\n"
        "12-25 05:56:21.121  2  2 E libquarnel: Process return value 0\n";
    write_file(work_ / "hostile.log", log);
    const std::string dir = (work_ / "repro").string();
    const SimRun run = sim({"explain", (work_ / "hostile.log").string(), "--reproduce", dir});
    // Names that cannot be laid out do not fail the command; the directory is still made, and its
    // README lists them.
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string readme = read_file(fs::path(dir) / "README.md");
    EXPECT_NE(readme.find("cannot be laid out: /vendor/fsg/../../etc/x_26.img.gz"),
              std::string::npos)
        << readme;
    EXPECT_NE(readme.find("cannot be laid out: /vendor/firmware_mnt/../../../tmp/evil"),
              std::string::npos)
        << readme;
    EXPECT_NE(readme.find("cannot be laid out: /etc/passwd"), std::string::npos) << readme;
    EXPECT_FALSE(fs::exists(work_ / "etc"));
    // From repro/vendor/firmware_mnt three steps up lead to work_, so this is where the file would
    // land if the name were followed.
    EXPECT_FALSE(fs::exists(work_ / "tmp"));
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        EXPECT_EQ(e.path().string().find(".."), std::string::npos) << e.path();
    }

    // A control character in the call's texts: left out of call.conf, which stays readable.
    write_file(work_ / "escape.log",
               "12-25 05:56:21.116  2  2 I libquarnel: MDM name 'SDX\x1b[2J55M', Link type 'PCIe'\n"
               "12-25 05:56:21.117  2  2 E libquarnel: Running '/vendor/bin/ks -o -p "
               "/dev/mhi_pipe_2 -w /data/\x01mdm'\n"
               "12-25 05:56:21.121  2  2 E libquarnel: Process return value 0\n");
    const std::string esc = (work_ / "esc").string();
    const SimRun made = sim({"explain", (work_ / "escape.log").string(), "--reproduce", esc});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string call = read_file(fs::path(esc) / "call.conf");
    EXPECT_EQ(call.find('\x1b'), std::string::npos) << call;
    EXPECT_EQ(call.find('\x01'), std::string::npos) << call;
    // Which ending the boot has does not matter here; a status of at most 2 shows that call.conf
    // was read and a boot was run.
    const SimRun booted = sim({esc, "--format", "json"});
    EXPECT_LE(booted.status, 2) << booted.err;
}

}  // namespace
}  // namespace simtest
