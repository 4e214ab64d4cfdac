// quarnel-sim: property files laid over each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>

#include "fixture.h"

namespace simtest {
namespace {

// The files and the one --prop are laid over each other in the order of the command line, and the
// outcome is checked in the JSON report, the notes on stderr and the text summary.
TEST_F(SimTest, PropertyFilesLayerAndSayWhereEachValueCameFrom) {
    const fs::path dir = work_ / "props";
    // The two added lines come last so that their line numbers can be worked out from the length
    // of the file.
    const std::string build_prop = read_file(kExample / "build.prop") +
                                   "import /vendor/etc/odm.prop\n"
                                   "ro.vendor.hw.sku_name=" +
                                   std::string(100, 'x') + "\n";
    write_file(dir / "build.prop", build_prop);
    // One line break per line makes this the number of the last line: were the example 20 lines
    // long, the count would be 22, with the import at 21 and the 100-byte value at 22.
    const int build_lines =
        static_cast<int>(std::count(build_prop.begin(), build_prop.end(), '\n'));
    write_file(dir / "getprop.txt",
               "[ro.carrier]: [retus]\n"
               "[ro.vendor.fsg-id]: [vzw]\n"
               "[ro.product.model]: [lorimet]\n"
               "[ro.boot.slot_suffix]: [_a]\n");
    // The misspelt keys here and in --prop are wanted: each earns a did-you-mean note below.
    write_file(dir / "extra.prop", "ro.vendor.build.kivfactroy=1\n");
    const SimRun run = boot({"--property-file", (dir / "build.prop").string(), "--property-file",
                             (dir / "getprop.txt").string(), "--property-file",
                             (dir / "extra.prop").string(), "--prop", "ro.carier=vzw"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.doc["fsg"]["archive"], "/vendor/fsg/lorimetpvt_vzw_dsds_26.img.gz");
    EXPECT_EQ(run.doc["fsg"]["partition"], std::string(kByName) + "mdm1m9kefs3_a");

    std::map<std::string, json> read;
    for (const json& r : run.doc["properties_read"]) read[r["key"]] = r;
    // Both a key without a row and a row whose origin is not a string give "none"; asking count
    // first keeps the lookup from adding an empty row to the map.
    auto origin = [&](const std::string& key) {
        return read.count(key) && read[key]["origin"].is_string() ? std::string(read[key]["origin"])
                                                                  : std::string("none");
    };
    auto ends = [](const std::string& text, const std::string& tail) {
        // The size is compared first because the unsigned subtraction would wrap for a text
        // shorter than its tail.
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_EQ(read["ro.boot.slot_suffix"]["value"], "_a");
    EXPECT_TRUE(ends(origin("ro.boot.slot_suffix"), "getprop.txt:4"))
        << origin("ro.boot.slot_suffix");
    // getprop.txt is named after build.prop, so its _a wins and the value it covers is listed in
    // over; the assert keeps the index below in range.
    ASSERT_EQ(read["ro.boot.slot_suffix"]["over"].size(), 1u);
    EXPECT_TRUE(ends(read["ro.boot.slot_suffix"]["over"][0], "build.prop:3"));
    EXPECT_TRUE(ends(origin("ro.vendor.fsg-id"), "getprop.txt:2"));
    EXPECT_TRUE(ends(origin("ro.vendor.hw.device"), "build.prop:5"));
    EXPECT_EQ(origin("ro.vendor.build.kivfactory"), "none");  // read, never set
    EXPECT_EQ(read.count("ro.product.model"), 0u);            // set, never read

    // The std::string around the bare literals gives the braces one element type, without which
    // the loop's list could not be deduced.
    for (const std::string& note :
         {"build.prop:" + std::to_string(build_lines - 1) +
              ": 'import /vendor/etc/odm.prop' skipped",
          "build.prop:" + std::to_string(build_lines) +
              ": the value of ro.vendor.hw.sku_name is 100 bytes, longer than a property holds "
              "(91); ignored",
          std::string("extra.prop:1: the library never reads ro.vendor.build.kivfactroy; did you "
                      "mean ro.vendor.build.kivfactory?"),
          std::string("--prop ro.carier: the library never reads ro.carier; did you mean "
                      "ro.carrier?")}) {
        EXPECT_NE(run.err.find(note), std::string::npos) << note << "\n" << run.err;
    }
    // The keys of a real dump that the library has no use for are not reported.
    EXPECT_EQ(run.err.find("ro.product.model"), std::string::npos) << run.err;

    // The text summary shows the same.
    const SimRun text =
        sim({"--property-file", (dir / "build.prop").string(), "--property-file",
             (dir / "getprop.txt").string(), "--partitions", partitions().string()});
    ASSERT_EQ(text.status, 0) << text.err;
    // The line breaks at both ends hold the match to one whole row, and \S* takes the directory
    // before each file name, so that path may hold no blanks.
    const std::regex slot_row(
        R"(\nro\.boot\.slot_suffix +_a +\S*getprop\.txt:4 \(over \S*build\.prop:3\)\n)");
    EXPECT_TRUE(std::regex_search(text.out, slot_row)) << text.out;

    // One --property-file is read in place of the device directory's build.prop, as the
    // manual's example says, not laid over it: build.prop's device key is never set.
    const SimRun alone = boot({"--property-file", (dir / "getprop.txt").string()});
    ASSERT_EQ(alone.status, 0) << alone.err;
    for (const json& r : alone.doc["properties_read"]) {
        if (r["key"] == "ro.vendor.hw.device") {
            EXPECT_TRUE(r["origin"].is_null()) << r;
        }
    }

    // A SKU column the library never reads.
    write_file(dir / "skus.tsv", "sku\tro.carier\nfirst\tretus\n");
    const SimRun matrix = sim({"matrix", kExample.string(), (dir / "skus.tsv").string()});
    EXPECT_EQ(matrix.status, 0) << matrix.err;
    EXPECT_NE(matrix.err.find("skus.tsv:1: column 2: the library never reads ro.carier; did you "
                              "mean ro.carrier?"),
              std::string::npos)
        << matrix.err;
}

}  // namespace
}  // namespace simtest
