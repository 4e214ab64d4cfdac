// quarnel-sim: the "next" lines of a boot's story name the cause a bench engineer should look
// at first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

// The text of every "next" row of a text boot, continuation lines joined.
std::vector<std::string> next_rows(const std::string& out) {
    // Keeps the order of the story, which matters to the caller: the first row is the advice to
    // follow first.
    std::vector<std::string> next;
    for (const auto& [label, text] : story_rows(what_happened(out))) {
        if (label == "next") next.push_back(text);
    }
    return next;
}

// Looks for text anywhere inside a row, so a case can name just the telling words.
bool any_holds(const std::vector<std::string>& rows, const std::string& text) {
    for (const std::string& r : rows) {
        if (r.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST_F(SimTest, NextLinesNameTheCause) {
    const std::string opened = "vendor/fsg/lorimetpvt_dsds_26.img.gz";
    struct Case {
        const char* name;
        std::string archive;  // replaces the archive the example opens, unless empty
        Args args;
        std::string first;     // the first "next" row holds it
        std::string never;     // no "next" row holds it
        std::string in_story;  // elsewhere in the story, unless empty
        std::string renamed;   // the archive the example opens is put under this name instead
    };
    const Case cases[] = {
        {"cut archive",
         "cut",
         {},
         "the archive /" + opened + " is damaged: unexpected end of file: rebuild it",
         "large enough",
         "",
         ""},
        {"not gzip",
         "plain text\n",
         {},
         "the archive /" + opened + " is damaged: not a gzip archive: rebuild it",
         "large enough",
         "",
         ""},
        {"slot suffix neither _a nor _b",
         "",
         {"--prop", "ro.boot.slot_suffix=_c"},
         "ro.boot.slot_suffix is '_c': the bootloader sets it to _a or _b",
         "",
         "",
         ""},
        {"single-SIM phone",
         "",
         {"--prop", "persist.vendor.radio.multisim.config="},
         "",
         "dual-SIM",
         "Error reading Multisim system property: expected on a single-SIM phone",
         ""},
        {"tool not found",
         "",
         {"--tool-exit", "127"},
         "/vendor/bin/ks: is it on the vendor partition, executable, and allowed to run by the "
         "SELinux policy?",
         "",
         "",
         ""},
        {"default archive",
         "",
         {"--prop", "ro.vendor.hw.hwrev=0xC001"},
         "the names tried are made of ro.vendor.hw.device with the revision name of "
         "ro.vendor.hw.hwrev, ro.vendor.fsg-id (or ro.carrier), "
         "persist.vendor.radio.multisim.config and ro.vendor.hw.radio in decimal",
         "",
         "",
         ""},
        {"modem name no record claims",
         "",
         {"--mdm", "sdx50m"},
         "the modem name 'sdx50m' that the caller passed, which no record of the image map "
         "claims (a record claims the names that start with its own, letter case counting): "
         "the record nearest to it is SDX50M",
         "",
         "            no record claims the modem name 'sdx50m'; did you mean SDX50M?\n",
         ""},
        // Put in place two letters off the first choice: the boot falls to 0.img.gz while the
        // archive meant for it sits unused. 27.img.gz, another radio's, is no slip of 26's.
        {"archive under a mistyped name",
         "",
         {},
         "the archive lorimetpvt_retsu_dsds_26.img.gz in /vendor/fsg is 2 letters off "
         "lorimetpvt_retus_dsds_26.img.gz, the first choice name the profile made",
         "27.img.gz",
         "            lorimetpvt_retsu_dsds_26.img.gz in /vendor/fsg: 2 letters off the first "
         "choice lorimetpvt_retus_dsds_26.img.gz, unused\n",
         "vendor/fsg/lorimetpvt_retsu_dsds_26.img.gz"},
    };
    const fs::path dev = device_copy();
    const std::string whole = read_file(dev / opened);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dev / opened, c.archive.empty()    ? whole
                                 : c.archive == "cut" ? whole.substr(0, whole.size() - 5)
                                                      : c.archive);
        for (const Case& other : cases) {
            if (!other.renamed.empty()) fs::remove(dev / other.renamed);
        }
        if (!c.renamed.empty()) fs::rename(dev / opened, dev / c.renamed);
        fs::remove_all(partitions());
        Args args = {dev.string(), "--partitions", partitions().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SimRun run = sim(args);
        const std::vector<std::string> next = next_rows(run.out);
        if (!c.first.empty()) {
            ASSERT_FALSE(next.empty()) << run.out;
            EXPECT_NE(next.front().find(c.first), std::string::npos) << run.out;
        }
        if (!c.never.empty()) {
            EXPECT_FALSE(any_holds(next, c.never)) << run.out;
        }
        if (!c.in_story.empty()) {
            EXPECT_NE(run.out.find(c.in_story), std::string::npos) << run.out;
        }
    }
}

TEST_F(SimTest, MatrixNamesTheArchivesNoSkuReaches) {
    const fs::path dev = device_copy();
    const SimRun all = sim({"matrix", dev.string()});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out.find("reached by no SKU"), std::string::npos) << all.out;
    // An archive shipped under a name no SKU's properties make, and one no SKU needs.
    write_file(dev / "vendor" / "fsg" / "lorimetpvt_retsu_dsds_26.img.gz",
               read_file(dev / "vendor" / "fsg" / "lorimetpvt_dsds_26.img.gz"));
    write_file(dev / "vendor" / "fsg" / "quessapvt_26.img.gz",
               read_file(dev / "vendor" / "fsg" / "lorimetpvt_26.img.gz"));
    const SimRun some = sim({"matrix", dev.string()});
    ASSERT_EQ(some.status, 0) << some.err;
    EXPECT_NE(some.out.find("\n2 archives in /vendor/fsg reached by no SKU: "
                            "lorimetpvt_retsu_dsds_26.img.gz, quessapvt_26.img.gz\n"),
              std::string::npos)
        << some.out;
}

// A name that no record claims still boots with the DEFAULT record, and the simulator adds a note
// on standard error. The table shows where the line runs: the longer SDX55M_V2 is claimed, while
// the shorter SDX55 and names in another letter case are not.
TEST_F(SimTest, ModemNamesNoRecordClaimsAreNamedBeforeTheBoot) {
    struct Case {
        const char* mdm;
        std::string said;  // "" for a name a record claims
    };
    // The part of the note that is the same for any modem name. Its absence is what proves that no
    // note was given for a claimed name.
    const std::string prefix = ": no record of the library's image map claims it";
    const Case cases[] = {
        {"sdx55m", "did you mean SDX55M?"},
        {"SDX55", "did you mean SDX55M?"},
        {"MDM9X55", "did you mean MDM9x55?"},
        {"NOSUCHMODEM", "(the records: MDM9x55, SDX50M, SDX55M, SDXPRAIRIE)"},
        {"SDX55M", ""},
        {"SDX55M_V2", ""},  // SDX55M's record claims it, as the library's search does
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mdm);
        const SimRun run = boot({"--mdm", c.mdm});
        const std::string record = run.doc["image_map"]["record"];
        // A claimed name must give no note and must reach a record of its own; the checks after
        // this block are for unclaimed names only.
        if (c.said.empty()) {
            EXPECT_EQ(run.err.find(prefix), std::string::npos) << run.err;
            EXPECT_NE(record, "DEFAULT");
            continue;
        }
        // The library's answer stays what it is: the DEFAULT record.
        EXPECT_EQ(record, "DEFAULT");
        EXPECT_NE(run.err.find(std::string("quarnel-sim: note: --mdm ") + c.mdm + prefix),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("takes the DEFAULT record, images in /firmware/image"),
                  std::string::npos)
            << run.err;
        // The suggestion or the list of records, checked apart from the fixed wording above.
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace simtest
