// quarnel-sim: the SKU matrix against boots of each SKU, its marks and its gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

// The archive paths of the ladder as the library logged them, read here on their own.
std::vector<std::string> ladder_in_log(const std::vector<std::string>& texts) {
    // The path is captured lazily so that the optional tail stays out of it: "Couldn't open
    // /vendor/fsg/a.img.gz, trying default\n" yields /vendor/fsg/a.img.gz, where a greedy group
    // would take the tail as well.
    const std::regex tried(R"(Couldn't open (.*?)(, trying default( for .*)?)? ?\n)");
    const std::regex opened(R"(Success: opened fsg file: (.*)\n)");
    std::vector<std::string> paths;
    std::smatch m;
    for (const std::string& t : texts) {
        // Both patterns must match the whole text, line break included, and both hold the path in
        // group 1. The second is tried only if the first fails, so m belongs to the one that
        // matched. Paths keep the order of the log, repeats included.
        if (std::regex_match(t, m, tried) || std::regex_match(t, m, opened)) paths.push_back(m[1]);
    }
    return paths;
}

TEST_F(SimTest, MatrixMatchesWhatTheLibraryLogsWhenEachSkuBoots) {
    const SimRun matrix = sim({"matrix", "--format", "json"});
    ASSERT_EQ(matrix.status, 0) << matrix.err;
    const json& rows = matrix.doc["rows"];
    // Without a row the loop below would check nothing and the test would pass.
    ASSERT_FALSE(rows.empty());
    for (const json& row : rows) {
        SCOPED_TRACE(row["sku"].get<std::string>());
        Args args;
        for (const auto& [key, value] : row["properties"].items()) {
            args.insert(args.end(), {"--prop", key + "=" + value.get<std::string>()});
        }
        // Partitions left by the previous SKU's boot must not carry over into this one.
        fs::remove_all(partitions());
        const SimRun run = boot(args);
        ASSERT_FALSE(run.doc.is_discarded());

        // The matrix's provisioning logged exactly what the boot's did, in one piece.
        const std::vector<std::string> sku_log = log_texts(row["log"]);
        const std::vector<std::string> boot_log = log_texts(run.doc["log"]);
        // std::search finds an empty sequence at the start of any log, so an empty SKU log could
        // pass the next check unnoticed.
        ASSERT_FALSE(sku_log.empty());
        // The records must be adjacent and in order: b, c is found in a, b, c, d but not in b, x,
        // c.
        EXPECT_NE(std::search(boot_log.begin(), boot_log.end(), sku_log.begin(), sku_log.end()),
                  boot_log.end());

        std::vector<std::string> ladder;
        for (const json& a : row["ladder"]) ladder.push_back(a["path"]);
        EXPECT_EQ(ladder, ladder_in_log(boot_log));
        // The matrix writes its rows by hand, for speed: a ladder and a log record are spelled
        // as the boot's document spells them.
        EXPECT_EQ(row["ladder"], run.doc["fsg"]["attempts"]);
        const auto keys = [](const json& record) {
            std::vector<std::string> names;
            for (const auto& [key, value] : record.items()) names.push_back(key);
            return names;
        };
        // Only the field names of the two first records are compared, since the boot's log may
        // open with a different message than the provisioning's.
        EXPECT_EQ(keys(row["log"].front()), keys(run.doc["log"].front()));
        EXPECT_EQ(row["archive"], run.doc["fsg"]["archive"]);
        EXPECT_EQ(row["partition"], run.doc["fsg"]["partition"]);
        EXPECT_EQ(row["bytes"], run.doc["fsg"]["bytes"]);
        // Compares two truth values, so it holds both ways: the default archive must carry the
        // mark, and no other archive may. A row with neither gives false on both sides and passes.
        EXPECT_EQ(row["mark"] == "DEFAULT 0.img.gz", row["archive"] == "/vendor/fsg/0.img.gz");
    }
}

TEST_F(SimTest, MatrixMarksSkusThatFallBackToTheDefaultOrToNothing) {
    // One board, two radios: radio 1 has its own archive, radio 2 has none.
    const std::string archive = read_file(kExampleArchives / "lorimetpvt_26.img.gz");
    // The "own" row ends in a tab, which leaves its multisim cell empty; the "none" row asks for
    // radio 2 with dsds.
    const std::string tsv =
        "sku\tro.vendor.hw.radio\tpersist.vendor.radio.multisim.config\n"
        "own\t1\t\nnone\t2\tdsds\n";
    // The same table as tsv, with one value and one SKU name quoted: the quotes must not reach the
    // property or the name.
    const std::string csv =
        "sku,ro.vendor.hw.radio,persist.vendor.radio.multisim.config\n"
        "own,\"1\",\n\"none\",2,dsds\n";
    // The expected cell is compared as one string, so the order of the attempts and the repeated
    // board_dsds_2.img.gz both count. The default, 0.img.gz, is tried last.
    const std::string none_ladder = "board_dsds_2.img.gz,board_dsds_2.img.gz,2.img.gz,0.img.gz";
    struct Case {
        const char* name;
        bool default_archive;
        const char* table;  // file name
        std::string content;
        Args args;
        std::vector<std::string> none;  // the "none" SKU's ladder, archive and mark
    };
    // The last case overrides radio 2 and dsds with 1 and an empty value, so the "none" SKU finds
    // board_1.img.gz at its first attempt and loses its mark.
    const Case cases[] = {
        {"no default archive, tab-separated",
         false,
         "skus.tsv",
         tsv,
         {},
         {none_ladder, "", "NO ARCHIVE"}},
        {"no default archive, comma-separated",
         false,
         "skus.csv",
         csv,
         {},
         {none_ladder, "", "NO ARCHIVE"}},
        {"with the default archive",
         true,
         "skus.tsv",
         tsv,
         {},
         {none_ladder, "0.img.gz", "DEFAULT 0.img.gz"}},
        {"--prop over every row",
         false,
         "skus.tsv",
         tsv,
         {"--prop", "ro.vendor.hw.radio=1", "--prop", "persist.vendor.radio.multisim.config="},
         {"board_1.img.gz", "board_1.img.gz", ""}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a directory of its own, dev0 to dev3, so a default archive written for
        // one case cannot be found by another.
        const fs::path dev = work_ / ("dev" + std::to_string(n++));
        write_file(dev / "build.prop", "ro.vendor.hw.device=board\n");
        write_file(dev / "vendor/fsg/board_1.img.gz", archive);
        if (c.default_archive) write_file(dev / "vendor/fsg/0.img.gz", archive);
        write_file(dev / c.table, c.content);

        Args args = {"matrix", dev.string(), (dev / c.table).string(), "--format", "tsv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SimRun run = sim(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::map<std::string, std::vector<std::string>> marks;  // sku: ladder, archive, mark
        std::istringstream lines(run.out);
        std::string line;
        std::getline(lines, line);
        // Pins the column order that the indexes 3, 4 and 7 below rely on.
        EXPECT_EQ(line, "sku\tflags\thw_revision\tladder\tarchive\tpartition\tbytes\tmark");
        while (std::getline(lines, line)) {
            std::vector<std::string> cells;
            std::istringstream in(line);
            for (std::string cell; std::getline(in, cell, '\t');) cells.push_back(cell);
            // std::getline yields no cell after a final tab, so a row with an empty mark splits
            // into 7 cells. Padding to 8 makes cells[7] an empty string instead of a read past the
            // end.
            cells.resize(8);
            marks[cells[0]] = {cells[3], cells[4], cells[7]};
        }
        // This SKU ends the same way in every case: its first attempt succeeds, so neither the
        // default archive nor the --prop values change its row. Had the row been missing, marks[]
        // would give an empty vector and the comparison would fail.
        EXPECT_EQ(marks["own"], (std::vector<std::string>{"board_1.img.gz", "board_1.img.gz", ""}));
        EXPECT_EQ(marks["none"], c.none);
    }
}

TEST_F(SimTest, MatrixFailsOnTheEndingsAskedFor) {
    const std::string bundled = read_file(kExample / "skus.tsv");
    std::string without;  // the bundled table less its unknown-board row
    for (const std::string& line : lines_of(bundled)) {
        // rfind from position 0 can match only at the start of the line, so a row that mentions
        // the name further on is kept.
        if (line.rfind("unknown-board", 0) != 0) without += line + "\n";
    }
    write_file(work_ / "without.tsv", without);
    // Compared with the JSON array element by element, so this is also the order in which the SKUs
    // must be reported. The unknown-board SKU ends on the default, and the "repeated" case shows
    // that "fallback" covers it too, as "none" by itself selects nothing.
    const std::vector<std::string> fallbacks = {"us-retail", "us-single-sim", "dvt2a-board",
                                                "eu-radio-27", "unknown-board"};
    struct Case {
        const char* name;
        Args args;
        int status;
        std::vector<std::string> failing;
    };
    const Case cases[] = {
        {"nothing asked", {}, 0, {}},
        {"default", {"--fail-on", "default"}, 1, {"unknown-board"}},
        {"default, table without it",
         {kExample.string(), (work_ / "without.tsv").string(), "--fail-on", "default"},
         0,
         {}},
        {"no archive", {"--fail-on", "none"}, 0, {}},
        {"default and any fallback", {"--fail-on", "default,fallback"}, 1, fallbacks},
        {"repeated", {"--fail-on", "none", "--fail-on", "fallback"}, 1, fallbacks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = {"matrix", "--format", "json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SimRun run = sim(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        // A run that fails on an ending must still print its whole document; the exit status alone
        // carries the failure.
        ASSERT_FALSE(run.doc.is_discarded()) << run.out;
        EXPECT_EQ(run.doc["failing"], c.failing);
        for (const std::string& sku : c.failing) {
            EXPECT_NE(run.err.find(": " + sku + " ends on "), std::string::npos) << run.err;
        }
        if (c.failing.empty()) {
            EXPECT_EQ(run.err, "");
        }
    }
    // Counts read as words do.
    std::string one_row = lines_of(bundled)[0] + "\n";
    for (const std::string& line : lines_of(bundled)) {
        if (line.rfind("us-retail", 0) == 0) one_row += line + "\n";
    }
    write_file(work_ / "one.tsv", one_row);
    const SimRun one = sim({"matrix", kExample.string(), (work_ / "one.tsv").string()});
    EXPECT_EQ(one.status, 0) << one.err;
    // The line break right after "SKU" is part of the match, so "1 SKUs" would not pass.
    EXPECT_NE(one.out.find(" (the bundled example), 1 SKU\n"), std::string::npos) << one.out;
}

}  // namespace
}  // namespace simtest
