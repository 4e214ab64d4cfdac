// mdm_img_transfer end to end: record choice, slot suffix, EFS provisioning, link check, the
// transfer tool's command line and the result drawn from its ending.
#include <quarnel.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "fsg_support.h"
#include "interpose.h"
#include "sandbox.h"

namespace {

using sandbox::D;
using sandbox::E;
using sandbox::I;
using sandbox::LogLine;
using Args = std::vector<std::string>;

// The SDX55M and SDXPRAIRIE cases both create this directory and expect their own record to be
// chosen. A test that leaves it out gets the DEFAULT record instead.
constexpr char kSdx55Dir[] = "/vendor/firmware_mnt/image/sdx55m";
// The EFS value as the records hold it before a slot suffix is added. With the suffix "_b" it
// becomes "20:/dev/block/bootdevice/by-name/mdm1m9kefs3_b".
constexpr char kEfs3[] = "20:/dev/block/bootdevice/by-name/mdm1m9kefs3";

// Each test starts with a working transfer tool and port but no image directory. A plain boot()
// therefore returns 0 by way of the DEFAULT record, and a test that needs the SDX55M record must
// create kSdx55Dir first.
class TransferTest : public sandbox::SandboxTest {
  protected:
    // The tool and the port file are what a boot must find to return 0. Tests of a missing tool or
    // port delete them again after this has run.
    void SetUp() override {
        SandboxTest::SetUp();
        sandbox::install_tool();
        sandbox::write_file("/dev/mhi_pipe_2", "");
    }

    // With no instance, no -g value and mode 0, the command line has nothing between the -w value
    // and "-r". Tests that vary those arguments call mdm_img_transfer directly.
    static int boot(const char* mdm = "SDX55M", const char* link = "PCIe") {
        return mdm_img_transfer(mdm, link, nullptr, "/data/vendor/mdm", nullptr, 0);
    }

    // The record the call chose, from its "Using sahara mapping for %s" line.
    static std::string chosen() {
        // rfind with position 0 can match only at the start of the text, so this is a prefix test.
        // The prefix is 25 characters long, which leaves just the record name.
        for (const LogLine& line : sandbox::log_lines()) {
            if (line.text.rfind("Using sahara mapping for ", 0) == 0) return line.text.substr(25);
        }
        // An empty result equals no record name, so a call that logged no choice fails the
        // comparison in the caller.
        return "";
    }

    // The slot of the EFS partition's value ("20:...") in the named record.
    static const char** efs3_value(const char* record) {
        // Returns the address of the table's pointer, not the string, so a test can fetch it once
        // and see the value a later call puts there. Callers must check it for null before
        // dereferencing.
        sahara_map_entry* found = sandbox::find_record(record);
        return found == nullptr ? nullptr : sandbox::find_value(*found, "20:");
    }
};

// The image list of record 2 and 3 as the tool receives it.
Args sdx55_images(const std::string& efs3 = kEfs3, const char* last = "sec.elf") {
    const std::string d = kSdx55Dir;
    Args images;
    // The braced list must deduce a single element type. That is why the entries without d are
    // wrapped in std::string; a bare literal among them would not compile.
    for (const std::string& v :
         {"21:" + d + "/sbl1.mbn", "37:" + d + "/multi_image.mbn", "38:" + d + "/xbl_config.elf",
          "36:" + d + "/multi_image_qti.mbn", "41:" + d + "/devcfg.mbn", "25:" + d + "/tz.mbn",
          "23:" + d + "/aop.mbn", "8:" + d + "/qdsp6sw.mbn", "6:" + d + "/apps.mbn",
          std::string("16:/dev/block/bootdevice/by-name/mdm1m9kefs1"),
          std::string("17:/dev/block/bootdevice/by-name/mdm1m9kefs2"), efs3,
          "29:" + d + "/acdb.mbn", std::string("34:/dev/block/bootdevice/by-name/mdmddr"),
          "40:" + d + "/apdp.mbn", "33:" + d + "/hyp.mbn", "42:" + d + "/" + last}) {
        // Each value gets its own "-s", so the 17 images become 34 arguments.
        images.push_back("-s");
        images.push_back(v);
    }
    return images;
}

// Takes a by value and extends that copy, so calls can be nested and a shared list such as tail
// stays unchanged between cases.
Args concat(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The catalogue lists no key the library has stopped reading: the simulator reports what the
// library read from it. (The sandbox fails every case that reads a key the catalogue lacks.) A
// listed device with a board revision and no FSG id reaches every read.
TEST_F(TransferTest, ABootReadsEveryKeyTheCatalogueLists) {
    sandbox::set_property(fsg_support::kDevice, "lorimet");
    EXPECT_EQ(boot(), 0);
    for (const quarnel::contract::PropertyKey& row : quarnel::contract::kPropertyKeys) {
        SCOPED_TRACE(row.key);
        // A key may be read more than once; only a count of zero fails.
        EXPECT_GT(sandbox::property_reads(row.key), 0u);
    }
}

// A null in any of the three mandatory arguments must end the call before it has an effect: one
// error line, no property read, no tool run and no change to the image table.
TEST_F(TransferTest, RefusesMissingMandatoryArguments) {
    struct Case {
        const char* name;
        const char* mdm;
        const char* link;
        const char* w;
    };
    const Case cases[] = {
        {"no modem name", nullptr, "PCIe", "w"},
        {"no link type", "SDX55M", nullptr, "w"},
        {"no -w value", "SDX55M", "PCIe", nullptr},
    };
    // Set so that a rewrite would be visible. If a refused call still processed the record, the
    // value checked at the end would finish in "_b".
    sandbox::set_property("ro.boot.slot_suffix", "_b");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::clear_log();
        EXPECT_EQ(mdm_img_transfer(c.mdm, c.link, nullptr, c.w, nullptr, 0), 1);
        // The whole log is compared, so the "MDM name" line that opens an accepted call must not
        // appear either.
        EXPECT_EQ(sandbox::log_lines(),
                  std::vector<LogLine>{E("Invalid arguments passed to mdm_img_transfer")});
        EXPECT_EQ(sandbox::property_reads("ro.boot.slot_suffix"), 0u);
        EXPECT_FALSE(sandbox::tool_ran());
    }
    const char** efs3 = efs3_value("SDX55M");
    ASSERT_NE(efs3, nullptr);
    EXPECT_STREQ(*efs3, kEfs3);
}

// The link type is compared by prefix and by case: "PCIe-gen4" passes, while "pcie" and the
// shorter "PCI" are refused.
TEST_F(TransferTest, AcceptsOnlyLinkTypesBeginningWithPCIe) {
    struct Case {
        const char* link;
        int result;
    };
    const Case cases[] = {{"PCIe", 0}, {"PCIe-gen4", 0}, {"pcie", 1},
                          {"PCI", 1},  {"", 1},          {"USB", 1}};
    // Needed for the expected log below, which names SDX55M and has no "Unable to find" line.
    sandbox::make_dirs(kSdx55Dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        sandbox::clear_log();
        EXPECT_EQ(boot("SDX55M", c.link), c.result);
        EXPECT_EQ(sandbox::tool_ran(), c.result == 0);
        if (c.result == 1) {
            // The EFS partition is provisioned (here: no archive) before the link is judged.
            std::vector<LogLine> expected = {
                I(std::string("MDM name 'SDX55M', Link type '") + c.link + "'"),
                I("Using sahara mapping for SDX55M")};
            for (const LogLine& line : fsg_support::no_archive_lines()) expected.push_back(line);
            expected.push_back(E("Invalid MDM and link type"));
            EXPECT_EQ(sandbox::log_lines(), expected);
        }
        // Removes the tool's argument record, so that a refused link in the next case is not
        // credited with an earlier run.
        unlink("/tmp/ks.argv");
    }
}

// A record matches when the modem name begins with the record's name: "SDX55M-v2" selects SDX55M,
// but "SDX5" is too short and falls to DEFAULT. A match whose directory is missing also falls to
// DEFAULT, and the call still returns 0.
TEST_F(TransferTest, ChoosesTheFirstMatchingRecordWhoseDirectoryExists) {
    struct Case {
        const char* name;
        const char* mdm;
        std::vector<std::string> dirs;  // created before the call
        const char* record;
        // Tells the two ways to DEFAULT apart: 1 when a name matched but its directory was
        // missing, 0 when no name matched.
        int unable_to_find;  // "Unable to find ..." lines
    };
    const Case cases[] = {
        {"SDX55M present", "SDX55M", {kSdx55Dir}, "SDX55M", 0},
        {"SDX55M missing", "SDX55M", {}, "DEFAULT", 1},
        {"SDXPRAIRIE present", "SDXPRAIRIE", {kSdx55Dir}, "SDXPRAIRIE", 0},
        {"SDXPRAIRIE missing", "SDXPRAIRIE", {}, "DEFAULT", 1},
        {"name continues", "SDX55M-v2", {kSdx55Dir}, "SDX55M", 0},
        {"MDM9x55", "MDM9x55", {"/firmware/image/mdm9x55"}, "MDM9x55", 0},
        {"SDX50M", "SDX50M", {"/vendor/firmware_mnt/image/sdx50m"}, "SDX50M", 0},
        {"shorter than every name", "SDX5", {kSdx55Dir}, "DEFAULT", 0},
        {"DEFAULT itself", "DEFAULT", {}, "DEFAULT", 0},
        {"case differs", "sdx55m", {kSdx55Dir}, "DEFAULT", 0},
        {"unknown", "QCX216", {}, "DEFAULT", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the directories of the previous case, which could otherwise satisfy a "missing"
        // case. The tool and port have to be put back afterwards.
        sandbox::reset_tree();
        sandbox::install_tool();
        sandbox::write_file("/dev/mhi_pipe_2", "");
        sandbox::clear_log();
        for (const std::string& dir : c.dirs) sandbox::make_dirs(dir);
        EXPECT_EQ(boot(c.mdm), 0);
        EXPECT_EQ(chosen(), c.record);
        int unable = 0;
        for (const LogLine& line : sandbox::log_lines()) {
            // The prefix only finds the line; the full text and level are then compared, so
            // changed wording fails instead of going uncounted.
            if (line.text.rfind("Unable to find", 0) == 0) {
                EXPECT_EQ(line,
                          I("Unable to find No such file or directory.Using default mapping"));
                ++unable;
            }
        }
        EXPECT_EQ(unable, c.unable_to_find);
    }
}

// Only the existence of the path is tested, not its type, so a plain file keeps the SDX55M record
// from being passed over for DEFAULT.
TEST_F(TransferTest, AnExistingFileCountsAsTheImageDirectory) {
    sandbox::write_file(kSdx55Dir, "not a directory");
    EXPECT_EQ(boot(), 0);
    EXPECT_EQ(chosen(), "SDX55M");
}

// Four boots share one table: no suffix, "_b", "_a", then another record with "_a". They show that
// the rewrite lasts beyond the call, happens once, and touches only the record that was chosen.
TEST_F(TransferTest, SlotSuffixIsAppendedOncePerRecord) {
    sandbox::make_dirs(kSdx55Dir);
    const char** sdx55 = efs3_value("SDX55M");
    const char** prairie = efs3_value("SDXPRAIRIE");
    const char** fallback = efs3_value("DEFAULT");
    ASSERT_NE(sdx55, nullptr);
    ASSERT_NE(prairie, nullptr);
    ASSERT_NE(fallback, nullptr);
    sahara_map_entry& record = *sandbox::find_record("SDX55M");
    std::vector<std::string> others;  // the record's values but the EFS partition's
    for (const char** slot : sandbox::value_slots(record)) {
        // Compares slot addresses, not texts, so exactly the EFS entry is left out, whatever it
        // holds at the time.
        if (slot != sdx55) others.push_back(*slot);
    }

    const char* const original = *sdx55;
    EXPECT_EQ(boot(), 0);
    // Both sides are const char*, so this compares pointers: without a suffix the table must keep
    // the very same string, not merely an equal one.
    EXPECT_EQ(*sdx55, original) << "no suffix set: map unchanged";

    sandbox::set_property("ro.boot.slot_suffix", "_b");
    EXPECT_EQ(boot(), 0);
    const std::string suffixed = std::string(kEfs3) + "_b";
    // Here one side is a std::string, so the text is compared. The pointer is expected to lead to
    // a new string.
    EXPECT_EQ(*sdx55, suffixed);
    EXPECT_STREQ(*prairie, kEfs3) << "SDXPRAIRIE keeps its own pointer";
    std::vector<std::string> others_now;
    for (const char** slot : sandbox::value_slots(record)) {
        if (slot != sdx55) others_now.push_back(*slot);
    }
    EXPECT_EQ(others_now, others) << "only the A/B partition's value changes";
    // The tool receives the suffixed value in the same call, so the rewrite has to come before the
    // command line is built.
    EXPECT_EQ(sandbox::tool_args(),
              concat({"-o", "-p", "/dev/mhi_pipe_2", "-w", "/data/vendor/mdm", "-r", "-1",
                      "--partition_path", "/dev/block/bootdevice/by-name/"},
                     concat(sdx55_images(suffixed), {"-a", "9:mdmddr"})));

    // A later call, even with another suffix, does not append again.
    sandbox::set_property("ro.boot.slot_suffix", "_a");
    // The value now ends in "_b" and no longer in the partition name, so it does not qualify
    // again. A second append would give "mdm1m9kefs3_b_a".
    EXPECT_EQ(boot(), 0);
    EXPECT_EQ(*sdx55, suffixed);

    // A record chosen for the first time gets its own rewrite then.
    EXPECT_EQ(boot("SDXPRAIRIE"), 0);
    // The suffix is the one set when the record is first rewritten, so two records in one process
    // can carry different suffixes.
    EXPECT_EQ(*prairie, std::string(kEfs3) + "_a");
    EXPECT_STREQ(*fallback, kEfs3);
}

// The match needs the slash and the name at the very end of the value. The slash keeps out longer
// names that merely end the same way.
TEST_F(TransferTest, OnlyValuesEndingInSlashAndTheNameTakeTheSuffix) {
    // The DEFAULT record is exported writable; give its first values texts around the
    // partition name.
    sahara_map_entry* record = sandbox::find_record("DEFAULT");
    ASSERT_NE(record, nullptr);
    const std::vector<const char**> slots = sandbox::value_slots(*record);
    // Looked up before the table is changed: two of the texts put in below also begin with "20:",
    // and a later search by that prefix could return one of them.
    const char** efs3 = efs3_value("DEFAULT");
    ASSERT_GE(slots.size(), 5u);
    ASSERT_NE(efs3, nullptr);
    // Near misses in turn: no slash at all, another character where the slash should be, and a
    // character after the name.
    const char* const kept[] = {"mdm1m9kefs3", "20:xmdm1m9kefs3", "20:/mdm1m9kefs3x"};
    for (std::size_t i = 0; i < std::size(kept); ++i) sandbox::set_table_entry(slots[i], kept[i]);
    // The shortest text that qualifies. It has no "20:" in front, so the number plays no part in
    // the match.
    sandbox::set_table_entry(slots[3], "/mdm1m9kefs3");
    sandbox::set_property("ro.boot.slot_suffix", "_b");
    EXPECT_EQ(boot("unknown"), 0);
    for (std::size_t i = 0; i < std::size(kept); ++i) EXPECT_EQ(*slots[i], kept[i]);
    EXPECT_STREQ(*slots[3], "/mdm1m9kefs3_b");
    // The record's own EFS value is rewritten as well, so one call handles more than one matching
    // value.
    EXPECT_EQ(*efs3, std::string(kEfs3) + "_b");
}

TEST_F(TransferTest, CommandLineFollowsTheOptions) {
    sandbox::make_dirs(kSdx55Dir);
    // No slot suffix is set in this test, so this ending is the same for each case.
    const Args tail = concat({"-r", "-1", "--partition_path", "/dev/block/bootdevice/by-name/"},
                             concat(sdx55_images(), {"-a", "9:mdmddr"}));
    struct Case {
        const char* name;
        const char* mhi;
        const char* g;
        int mode;
        const char* port;
        Args options;  // between "-w" value and "-r"
    };
    // A null instance gives "/dev/mhi_pipe_2", but an empty one still adds its separator and gives
    // "/dev/mhi__pipe_2". Modes 1 to 3 each add their own option, after any -g pair, and values
    // outside that range add nothing.
    const Case cases[] = {
        {"plain", nullptr, nullptr, 0, "/dev/mhi_pipe_2", {}},
        {"instance", "0", nullptr, 0, "/dev/mhi_0_pipe_2", {}},
        {"empty instance", "", nullptr, 0, "/dev/mhi__pipe_2", {}},
        {"-g", nullptr, "dump", 0, "/dev/mhi_pipe_2", {"-g", "dump"}},
        {"mode 1", nullptr, nullptr, 1, "/dev/mhi_pipe_2", {"-m"}},
        {"mode 2", nullptr, nullptr, 2, "/dev/mhi_pipe_2", {"-i"}},
        {"mode 3 with -g", nullptr, "dump", 3, "/dev/mhi_pipe_2", {"-g", "dump", "-t", "0"}},
        {"mode 4", nullptr, nullptr, 4, "/dev/mhi_pipe_2", {}},
        {"mode -1", nullptr, nullptr, -1, "/dev/mhi_pipe_2", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The port path depends on the instance, so each case creates its own; a boot whose port
        // is absent fails before the tool starts.
        sandbox::write_file(c.port, "");
        // Without this, a case in which the tool did not start could be compared with the
        // arguments of the case before.
        unlink("/tmp/ks.argv");
        sandbox::clear_log();
        EXPECT_EQ(mdm_img_transfer("SDX55M", "PCIe", c.mhi, "/data/vendor/mdm", c.g, c.mode), 0);
        const Args expected =
            concat(concat({"-o", "-p", c.port, "-w", "/data/vendor/mdm"}, c.options), tail);
        EXPECT_EQ(sandbox::tool_args(), expected);
        // The logged command has a space after each argument, the last one included, so it ends in
        // "9:mdmddr '". It is expected here in full and must therefore stay within the 1023
        // characters the log keeps.
        std::string command = "/vendor/bin/ks ";
        for (const std::string& arg : expected) command += arg + " ";
        const std::vector<LogLine> lines = sandbox::log_lines();
        ASSERT_GE(lines.size(), 4u);
        // A successful call ends with the command, the return value and the success line, which
        // puts the command third from the end.
        EXPECT_EQ(lines[lines.size() - 3], E("Running '" + command + "'"));
    }
}

// Compares the complete log, which fixes the order of the steps: record choice, EFS provisioning,
// port test, fuse file change, tool run.
TEST_F(TransferTest, ASuccessfulBootLogsEveryStep) {
    sandbox::make_dirs(kSdx55Dir);
    sandbox::set_property("ro.boot.secure_hardware", "1");
    sandbox::set_property("ro.vendor.hw.device", "kiev");
    sandbox::set_property("ro.vendor.fsg-id", "retus");
    sandbox::set_property("persist.vendor.radio.multisim.config", "dsds");
    // The radio value is hexadecimal and reaches the archive name in decimal: 0x1A is 1 * 16 + 10
    // = 26, hence "kiev_retus_dsds_26.img.gz".
    sandbox::set_property("ro.vendor.hw.radio", "0x1A");
    const std::string efs = fsg_support::content(40000);
    fsg_support::put_archive("kiev_retus_dsds_26.img.gz", efs);
    fsg_support::make_partitions();
    EXPECT_EQ(mdm_img_transfer("SDX55M", "PCIe", nullptr, "/data/vendor/mdm", nullptr, 0), 0);
    const Args args = sandbox::tool_args();
    // With these properties the last image is kiv.sec instead of sec.elf. No slot suffix is set,
    // so the tool gets the bare EFS name, although the provisioning writes to the partition ending
    // in "_a".
    EXPECT_EQ(args, concat({"-o", "-p", "/dev/mhi_pipe_2", "-w", "/data/vendor/mdm", "-r", "-1",
                            "--partition_path", "/dev/block/bootdevice/by-name/"},
                           concat(sdx55_images(kEfs3, "kiv.sec"), {"-a", "9:mdmddr"})));

    // Built from the arguments the tool received, so the log line is checked against what was
    // really run.
    std::string command = "/vendor/bin/ks ";
    for (const std::string& arg : args) command += arg + " ";
    EXPECT_EQ(sandbox::log_lines(),
              (std::vector<LogLine>{
                  I("MDM name 'SDX55M', Link type 'PCIe'"),
                  I("Using sahara mapping for SDX55M"),
                  D("open_gzfsg: b_factory=0, b_device=1, b_carrier=1"),
                  D("open_gzfsg: b_radio=1, b_multisim=1"),
                  D("GZFSG open /vendor/fsg/kiev_retus_dsds_26.img.gz\n"),
                  D("Success: opened fsg file: /vendor/fsg/kiev_retus_dsds_26.img.gz\n"),
                  D("Opening the file path: /dev/block/bootdevice/by-name/mdm1m9kefs3_a\n"),
                  D("Success: write 40000 bytes to output file: "
                    "/dev/block/bootdevice/by-name/mdm1m9kefs3_a\n"),
                  I("Testing if file(port) \"/dev/mhi_pipe_2\" exists"),
                  I("File(port) :/dev/mhi_pipe_2: located"),
                  I("Updated fuse file: 42:/vendor/firmware_mnt/image/sdx55m/sec.elf as "
                    "42:/vendor/firmware_mnt/image/sdx55m/kiv.sec"),
                  E("Running '" + command + "'"),
                  E("Process return value 0"),
                  E("Sahara transfer completed successfully"),
              }));
    fsg_support::expect_partition_holds(fsg_support::kPartitionA, efs);
    fsg_support::expect_untouched(fsg_support::kPartitionB);
}

// The return value follows the link type alone: a missing or damaged archive does not fail a PCIe
// boot, and a good one does not rescue a USB call, though its data is written all the same.
TEST_F(TransferTest, ProvisioningRunsBeforeTheLinkTestAndNeverDecidesTheResult) {
    const std::string efs = fsg_support::content(20000);
    const std::string good = fsg_support::gzip(efs);
    std::string damaged = good;
    // A gzip file ends with a four-byte CRC and a four-byte length, so the sixth byte from the end
    // lies in the CRC. The compressed data stays intact and the error shows only once it has all
    // been unpacked.
    damaged[damaged.size() - 6] ^= 1;  // wrong CRC
    struct Case {
        const char* name;
        const std::string* archive;  // /vendor/fsg/0.img.gz; nullptr: none
        const char* link;
        int result;
        std::string last;       // the provisioning's last line
        std::string partition;  // what the partition holds afterwards
    };
    // The damaged archive must leave the partition as it is with no archive, even though its data
    // unpacks correctly up to the checksum.
    const Case cases[] = {
        {"no archive, PCIe", nullptr, "PCIe", 0, "Couldn't open /vendor/fsg/0.img.gz\n", ""},
        {"no archive, USB", nullptr, "USB", 1, "Couldn't open /vendor/fsg/0.img.gz\n", ""},
        {"damaged archive, PCIe", &damaged, "PCIe", 0,
         "Error: fsg file /vendor/fsg/0.img.gz is damaged: incorrect data check\n", ""},
        {"good archive, USB", &good, "USB", 1,
         "Success: write 20000 bytes to output file: /dev/block/bootdevice/by-name/mdm1m9kefs3_a\n",
         efs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The good archive and the partition contents of one case must not reach the next, so the
        // tree is rebuilt from nothing.
        sandbox::reset_tree();
        sandbox::make_dirs(kSdx55Dir);
        sandbox::install_tool();
        sandbox::write_file("/dev/mhi_pipe_2", "");
        fsg_support::make_partitions();
        if (c.archive != nullptr) fsg_support::put_file("0.img.gz", *c.archive);
        sandbox::clear_log();

        EXPECT_EQ(boot("SDX55M", c.link), c.result);
        EXPECT_EQ(sandbox::tool_ran(), c.result == 0);
        const std::vector<LogLine> lines = sandbox::log_lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[1], I("Using sahara mapping for SDX55M"));
        // The provisioning's lines stand between the mapping and the link test.
        std::size_t next = 2;
        // The number of provisioning lines varies by case, so the search runs to whichever line
        // follows them: the refusal of the link or the start of the port test.
        while (next < lines.size() && lines[next].text != "Invalid MDM and link type" &&
               lines[next].text.rfind("Testing if file(port)", 0) != 0) {
            ++next;
        }
        // If neither line was logged, next equals the size and the index below would be out of
        // range.
        ASSERT_LT(next, lines.size());
        EXPECT_EQ(lines[next - 1].text, c.last);
        EXPECT_EQ(lines[next].text, c.result == 1
                                        ? "Invalid MDM and link type"
                                        : "Testing if file(port) \"/dev/mhi_pipe_2\" exists");
        fsg_support::expect_partition_holds(fsg_support::kPartitionA, c.partition);
    }
}

// Only exit code 0 gives 0 and only 11 gives 2 among these endings; the other codes and death by a
// signal give 1.
TEST_F(TransferTest, ResultFollowsHowTheToolEnded) {
    struct Case {
        const char* name;
        int exit_code;  // -1: see signal
        const char* signal;
        // The raw wait status, which is what the log prints. An exit code sits in the second byte,
        // so 11 appears as 11 * 256 = 2816, while a signal number sits in the low bits, so SIGTERM
        // appears as 15.
        int status;
        int result;
    };
    const Case cases[] = {
        {"exit 0", 0, nullptr, 0, 0},
        {"exit 11", 11, nullptr, 11 << 8, 2},
        {"exit 1", 1, nullptr, 1 << 8, 1},
        {"exit 12", 12, nullptr, 12 << 8, 1},
        {"exit 255", 255, nullptr, 255 << 8, 1},
        {"killed", -1, "TERM", SIGTERM, 1},
        {"killed by KILL", -1, "KILL", SIGKILL, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::clear_log();
        if (c.signal != nullptr) {
            sandbox::set_tool_signal(c.signal);
        } else {
            sandbox::set_tool_exit(c.exit_code);
        }
        EXPECT_EQ(boot(), c.result);
        const std::vector<LogLine> lines = sandbox::log_lines();
        ASSERT_GE(lines.size(), 2u);
        // Success adds a line after the return value. For the other endings, result 2 included,
        // the return value is the last line.
        if (c.result == 0) {
            EXPECT_EQ(lines[lines.size() - 2], E("Process return value 0"));
            EXPECT_EQ(lines.back(), E("Sahara transfer completed successfully"));
        } else {
            EXPECT_EQ(lines.back(), E("Process return value " + std::to_string(c.status)));
        }
    }
}

TEST_F(TransferTest, ATransferToolThatCannotRunFails) {
    unlink("/vendor/bin/ks");
    // Mode 0 stands for no file at all, since the file is written only for a nonzero mode. 0644
    // gives a file that exists but has no execute permission.
    for (mode_t mode : {0, 0644}) {
        SCOPED_TRACE(mode);
        sandbox::clear_log();
        if (mode != 0) sandbox::write_file("/vendor/bin/ks", "#!/bin/sh\nexit 0\n", mode);
        EXPECT_EQ(boot(), 1);
        const std::vector<LogLine> lines = sandbox::log_lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], E("Spawning process using execvp failed"));
        // The child that cannot start the tool exits with 127, so the parent sees an ordinary exit
        // status of 127 * 256 = 32512 and returns 1 as for other failures.
        EXPECT_EQ(lines.back(), E("Process return value " + std::to_string(127 << 8)));
    }
}

TEST_F(TransferTest, PortThatNeverAppearsEndsBeforeTheTool) {
    unlink("/dev/mhi_pipe_2");
    EXPECT_EQ(boot(), 1);
    // The wait for the port is bounded: after 1200 sleeps the call gives up and returns 1.
    EXPECT_EQ(interpose::sleeps().calls, 1200u);
    EXPECT_FALSE(sandbox::tool_ran());
    const std::vector<LogLine> lines = sandbox::log_lines();
    EXPECT_EQ(lines.back(), E("'/dev/mhi_pipe_2' was not found"));
    for (const LogLine& line : lines) EXPECT_EQ(line.text.rfind("Running", 0), std::string::npos);
}

TEST_F(TransferTest, LongCommandLinesAreCutInTheLogOnly) {
    // Longer than the logged command may be, so the cut is certain to fall inside this value.
    const std::string w(2000, 'w');
    EXPECT_EQ(mdm_img_transfer("SDX55M", "PCIe", nullptr, w.c_str(), nullptr, 0), 0);
    // Index 4 follows "-o", "-p", the port and "-w". The tool must get the full 2000 characters.
    EXPECT_EQ(sandbox::tool_args().at(4), w);
    for (const LogLine& line : sandbox::log_lines()) {
        if (line.text.rfind("Running '", 0) != 0) continue;
        // The text before w is 40 characters long, so the cut leaves 983 of its characters and the
        // later arguments need not be built here. The closing quote is added after the cut and
        // stays.
        const std::string expected = "/vendor/bin/ks -o -p /dev/mhi_pipe_2 -w " + w;
        EXPECT_EQ(line.text, "Running '" + expected.substr(0, 1023) + "'");
    }
}

TEST_F(TransferTest, ProcessFailuresAreReported) {
    interpose::fail_next_fork();
    EXPECT_EQ(boot(), 1);
    EXPECT_EQ(sandbox::log_lines().back(), E("Forking new process failed"));
    EXPECT_FALSE(sandbox::tool_ran());

    // An interrupted wait is retried.
    sandbox::clear_log();
    // Clears the injected failure and the call counts, so that the count below covers this boot
    // only.
    interpose::reset();
    interpose::interrupt_waitpid(2);
    EXPECT_EQ(boot(), 0);
    // Two interrupted waits and the one that succeeds.
    EXPECT_EQ(interpose::waitpid_calls(), 3u);
    EXPECT_EQ(sandbox::log_lines().back(), E("Sahara transfer completed successfully"));

    // A caller that ignores SIGCHLD cannot learn the tool's ending: not a success.
    sandbox::clear_log();
    struct sigaction ignore = {}, old = {};
    // While SIGCHLD is ignored, the system discards the status of ended children, and waitpid
    // fails with ECHILD once the tool is gone.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    EXPECT_EQ(boot(), 1);
    // The disposition belongs to the whole process, so it is restored at once, before the checks
    // and any later test.
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(sandbox::log_lines().back(),
              E("Waiting for the transfer tool failed: No child processes"));
    EXPECT_TRUE(sandbox::tool_ran());
}

}  // namespace
