// quarnel-sim: property files, getprop dumps, SKU tables and the command line as Windows,
// PowerShell, spreadsheets and hostile hands write them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

using namespace std::string_literals;

// Each test builds its input as a string, writes it under work_, runs the simulator on it through
// boot() or sim(), and judges the exit status, the messages in err and, for most accepted input,
// the parsed JSON in doc. The statuses keep the outcomes apart: 0 for a good run, 1 when the
// --fail-on gate finds failing rows, 65 for input that cannot be read, 64 for a refused command
// line. The helpers compose: table() makes rows, with_line_ends() changes their ends, iconv()
// encodes the result. Loops that boot repeatedly clear partitions() first, so no case leans on the
// one before.
class TextInputTest : public SimTest {
  protected:
    // text in encoding as `iconv -f UTF-8 -t ENCODING` writes it, bom in front: PowerShell 5's
    // `getprop > file` is UTF-16LE with a byte-order mark, Excel's "Unicode text" too.
    std::string iconv(const std::string& text, const std::string& encoding,
                      const std::string& bom) {
        const fs::path in = work_ / ("iconv." + std::to_string(runs_));
        write_file(in, text);
        // An encoding named with its byte order makes iconv write no mark of its own, so the
        // caller's bom is the only one, and an empty bom gives a file without any.
        const SimRun run = spawn({"iconv", "-f", "UTF-8", "-t", encoding, in.string()});
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used
        // in a function that returns a string.
        EXPECT_EQ(run.status, 0) << run.err;
        return bom + run.out;
    }

    // The device as the bundled example has it, its archives in place.
    fs::path device() {
        // The copy is made on first use and an empty path means not made yet. GoogleTest builds a
        // new fixture object for each test, so calls within one test share a copy and changes to
        // it do not reach the next test.
        if (device_.empty()) device_ = device_copy();
        return device_;
    }

    fs::path device_;
};

// "a\nb\n" with every line end replaced by end.
std::string with_line_ends(const std::string& text, const std::string& end) {
    std::string out;
    // A single pass, so an end that itself holds '\n' is not replaced again: "a\nb\n" with
    // "\r\r\n" gives "a\r\r\nb\r\r\n". Text without a final '\n' gets no end added.
    for (char c : text) {
        if (c == '\n') {
            out += end;
        } else {
            out += c;
        }
    }
    return out;
}

// Blanks after each line's text: spaces (and tabs, where tabs do not separate cells).
std::string lines_with_trailing_blanks(const std::string& text, bool tabs = true) {
    // The blanks go in front of a kept '\n', so the result can go through with_line_ends() again.
    // The blanks then stand before the new line end, as the TSV case of the gate test needs.
    return with_line_ends(text, tabs ? " \t \n" : "   \n");
}

// The key that picks the archive stands on the first line of each content, where a byte-order mark
// taken for text would spoil it. One expected archive then serves all the encodings and line ends.
TEST_F(TextInputTest, PropertyFilesAsWindowsAndPowerShellWriteThem) {
    // A getprop dump that picks the Verizon archive; the device's build.prop alone does not.
    const std::string getprop =
        "[ro.vendor.fsg-id]: [vzw]\n[ro.product.model]: [lorimet]\n[ro.carrier]: [retus]\n";
    const std::string build_prop = "ro.vendor.fsg-id=vzw\nro.carrier=retus\n";
    struct Case {
        const char* name;
        std::string content;
    };
    // Where CR LF and UTF-16 meet, the line ends are replaced before the conversion, so that each
    // CR becomes a two-byte unit like any other character.
    const std::vector<Case> cases = {
        {"getprop dump, UTF-16LE with a BOM (PowerShell 5)",
         iconv(getprop, "UTF-16LE", "\xFF\xFE")},
        {"getprop dump, UTF-16BE with a BOM", iconv(getprop, "UTF-16BE", "\xFE\xFF")},
        {"getprop dump, UTF-8 with a BOM (PowerShell 7, Notepad)", "\xEF\xBB\xBF" + getprop},
        {"getprop dump, UTF-16LE, CR LF",
         iconv(with_line_ends(getprop, "\r\n"), "UTF-16LE", "\xFF\xFE")},
        {"getprop dump, CR CR LF (adb shell on Windows)", with_line_ends(getprop, "\r\r\n")},
        {"build.prop, UTF-8 with a BOM, CR LF",
         "\xEF\xBB\xBF" + with_line_ends(build_prop, "\r\n")},
        {"build.prop, trailing blanks", lines_with_trailing_blanks(build_prop)},
        {"build.prop, lone CRs (an old Mac)", with_line_ends(build_prop, "\r")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A name of its own for each case, props0.txt, props1.txt and so on, lets the origin check
        // below tell this case's file from the others and from build.prop.
        const fs::path file = work_ / ("props" + std::to_string(n++) + ".txt");
        write_file(file, c.content);
        fs::remove_all(partitions());
        const SimRun run =
            boot({device().string(), "--property-file", (device() / "build.prop").string(),
                  "--property-file", file.string()});
        // ASSERT leaves the whole test, not just this case, so the cases after a failed boot do
        // not run.
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.doc["fsg"]["archive"], "/vendor/fsg/lorimetpvt_vzw_dsds_26.img.gz");
        EXPECT_EQ(run.err, "");  // every line read, none skipped
        std::string origin;
        // With no entry for the key, origin stays empty and the check below fails. The ":1" it
        // looks for shows that the value came from the first line of this file and that the mark
        // or the line ends did not shift the count.
        for (const json& r : run.doc["properties_read"]) {
            if (r["key"] == "ro.vendor.fsg-id") origin = r["origin"];
        }
        EXPECT_NE(origin.find(file.filename().string() + ":1"), std::string::npos) << origin;
    }
}

TEST_F(TextInputTest, UndecodableTextIsRefusedNamingFileEncodingAndLine) {
    const std::string getprop = "[ro.vendor.fsg-id]: [vzw]\n[ro.carrier]: [retus]\n";
    const std::string le = iconv(getprop, "UTF-16LE", "\xFF\xFE");
    struct Case {
        const char* name;
        std::string content;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"UTF-16LE without its BOM", le.substr(2),
         "bad.txt: line 1: looks like UTF-16 without a byte-order mark (UTF-16LE)"},
        {"UTF-16LE cut at an odd byte", le.substr(0, le.size() - 1),
         "bad.txt: line 2: UTF-16LE: the file ends in a lone byte"},
        {"UTF-16LE with an unpaired surrogate", le + "\x3D\xD8\x0A\x00"s,
         "bad.txt: line 3: UTF-16LE: an unpaired surrogate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(work_ / "bad.txt", c.content);
        // The same file goes to a single boot and to a matrix run, which must refuse it with the
        // same status and the same message.
        for (const Args& args : {Args{"--property-file", (work_ / "bad.txt").string(),
                                      "--partitions", partitions().string()},
                                 Args{"matrix", device().string(), "--property-file",
                                      (work_ / "bad.txt").string(), "--fail-on", "default"}}) {
            const SimRun run = sim(args);
            EXPECT_EQ(run.status, 65) << run.err;
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        }
    }
}

// The bundled table's rows as a spreadsheet holds them: hwrev first, so that a misread first
// header cell loses the key that makes unknown-board end on the default archive.
const char* const kRows[][3] = {
    {"ro.vendor.hw.hwrev", "sku", "ro.vendor.hw.radio"},
    {"0xB2B0", "us-verizon", "0x1A"},
    {"0xC001", "unknown-board", "0x1A"},
};

std::string table(char separator, const std::string& end) {
    std::string out;
    for (const auto& row : kRows) {
        // Starting with a std::string makes each + a concatenation. Cells are not quoted, so none
        // may hold the separator: with ',' and "\r\n" the last row is
        // "0xC001,unknown-board,0x1A\r\n".
        out += std::string(row[0]) + separator + row[1] + separator + row[2] + end;
    }
    return out;
}

TEST_F(TextInputTest, GateJudgesTablesAsSpreadsheetsWriteThem) {
    struct Case {
        const char* name;
        const char* file;
        std::string content;
    };
    // The trailing-blanks case adds spaces only, since a tab there would count as one more cell.
    // The quoted case writes its text by hand because table() cannot quote, and it adds a fourth
    // column whose cell holds a comma, doubled quotes and a line break.
    const std::vector<Case> cases = {
        {"Excel CSV UTF-8: BOM, CR LF", "skus.csv", "\xEF\xBB\xBF" + table(',', "\r\n")},
        {"Excel CSV where ',' is the decimal separator: ';'", "skus.csv",
         "\xEF\xBB\xBF" + table(';', "\r\n")},
        {"Excel Unicode text: UTF-16LE with a BOM, tabs, CR LF", "skus.tsv",
         iconv(table('\t', "\r\n"), "UTF-16LE", "\xFF\xFE")},
        {"TSV with trailing blanks, CR CR LF", "skus.tsv",
         with_line_ends(lines_with_trailing_blanks(table('\t', "\n"), false), "\r\r\n")},
        {"CSV, quoted cells with commas, quotes and line breaks", "skus.csv",
         "ro.vendor.hw.hwrev,sku,ro.vendor.hw.radio,vendor.qa.note\n"
         "0xB2B0,\"us-verizon\",0x1A,\"plain\"\n"
         "\"0xC001\",unknown-board,\"0x1A\",\"a, \"\"quoted\"\"\nsecond line\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(work_ / c.file, c.content);
        const SimRun run = sim({"matrix", device().string(), (work_ / c.file).string(), "--format",
                                "json", "--fail-on", "default"});
        EXPECT_EQ(run.status, 1) << run.err;
        // The later checks index into doc, so a text that did not parse as JSON has to stop the
        // test here. The row count is asserted for the same reason: indexing a const array past
        // its end is undefined.
        ASSERT_FALSE(run.doc.is_discarded()) << run.out;
        EXPECT_EQ(run.doc["failing"], json::array({"unknown-board"})) << run.err;
        ASSERT_EQ(run.doc["rows"].size(), 2u);
        EXPECT_EQ(run.doc["rows"][0]["sku"], "us-verizon");
        EXPECT_EQ(run.doc["rows"][1]["properties"]["ro.vendor.hw.hwrev"], "0xC001");
        EXPECT_EQ(run.doc["rows"][1]["line"], 3);
        // Only the quoted case has this column. Its doubled quotes must come back as single ones,
        // with the comma and the line break kept inside the cell.
        if (run.doc["rows"][1]["properties"].contains("vendor.qa.note")) {
            EXPECT_EQ(run.doc["rows"][1]["properties"]["vendor.qa.note"],
                      "a, \"quoted\"\nsecond line");
        }
    }
}

TEST_F(TextInputTest, GateFailsOnTablesItCannotRead) {
    std::string wide = "sku";
    std::string wide_row = "a";
    // With the sku column in front this makes 1101 columns, the number the expected message gives,
    // against a limit of 1000 keys.
    for (int i = 0; i < 1100; ++i) {
        wide += "\tvendor.column" + std::to_string(i);
        wide_row += "\tx";
    }
    const std::string long_key(300, 'k');
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"comma-separated table named .tsv", "skus.tsv", table(',', "\n"),
         "skus.tsv:1: the header holds no tab but ','"},
        {"semicolon-separated table named .tsv", "skus.tsv", table(';', "\n"),
         "skus.tsv:1: the header holds no tab but ';'"},
        {"a 300-byte key", "skus.tsv", "sku\t" + long_key + "\na\tb\n",
         "skus.tsv:1: column 2: the key '"},
        {"1100 columns", "skus.tsv", wide + "\n" + wide_row + "\n",
         "skus.tsv:1: 1101 columns; a table has at most 1000 property keys"},
        {"a quoted cell never closed", "skus.csv", "sku,ro.carrier\na,\"retus\nb,vzw\n",
         "skus.csv:2: a quoted cell is not closed"},
        {"a label with a line break", "skus.csv", "sku,ro.carrier\n\"a\nb\",retus\n",
         "skus.csv:2: column 1: the SKU label holds a line break"},
        {"a cell too long", "skus.csv", "sku,ro.carrier\na," + std::string(92, 'v') + "\n",
         "skus.csv:2: column 2: value of ro.carrier longer than 91 bytes"},
        {"UTF-16 without its BOM", "skus.tsv", iconv(table('\t', "\r\n"), "UTF-16LE", ""),
         "skus.tsv: line 1: looks like UTF-16 without a byte-order mark"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(work_ / c.file, c.content);
        // An unreadable table is an error whatever the gate asks for, so even "none" must end with
        // 65.
        for (const char* gate : {"default", "none", "fallback"}) {
            const SimRun run = sim({"matrix", device().string(), (work_ / c.file).string(),
                                    "--format", "tsv", "--fail-on", gate});
            EXPECT_EQ(run.status, 65) << run.err;
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
            // The names of 1100 columns alone come to more than 10,000 bytes, so this bound fails
            // if the message lists them.
            EXPECT_LT(run.err.size(), 1000u) << run.err;
        }
    }
}

TEST_F(TextInputTest, TableKeysKeepTheirRoomBesideAFullGetpropDump) {
    // A recent phone's dump holds more keys than the host store; the table's own column still
    // reaches every row.
    std::string dump = read_file(device() / "build.prop");
    // These keys follow the device's own properties in the same file, so the table's columns have
    // to find room after more than 1100 others.
    for (int i = 0; i < 1100; ++i) {
        dump += "vendor.dump.key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    }
    write_file(work_ / "getprop.prop", dump);
    write_file(work_ / "skus.tsv", "sku\tvendor.qa.note\tro.vendor.hw.hwrev\na\tx\t0xC001\n");
    const SimRun run =
        sim({"matrix", device().string(), (work_ / "skus.tsv").string(), "--property-file",
             (work_ / "getprop.prop").string(), "--format", "json", "--fail-on", "default"});
    // The gate's verdict is the probe: 0xC001 is the hwrev that leads to the default archive, so
    // row "a" failing is the sign that its cell was not crowded out.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.doc["failing"], json::array({"a"}));
}

TEST_F(TextInputTest, HugeAndJunkInputsCostBoundedOutput) {
    // A million junk lines, then the one line that matters.
    std::string junk;
    const int junk_lines = 1000000 / kHugeInputDivisor;
    for (int i = 0; i < junk_lines; ++i) junk += i % 2 ? "junk line\n" : "x\n";
    junk += "ro.vendor.fsg-id=vzw\n";
    write_file(work_ / "junk.prop", junk);
    // 200 000 keys, none the library reads.
    std::string keys;
    // These lines are well formed, unlike the junk, so they load the reading of keys rather than
    // the skipping of lines.
    for (int i = 0; i < 200000 / kHugeInputDivisor; ++i) {
        keys += "vendor.junk.key" + std::to_string(i) + "=1\n";
    }
    write_file(work_ / "keys.prop", keys);
    // A 64 KiB line and more.
    write_file(work_ / "long.prop", "ro.carrier=retus\n" + std::string(200000, 'l') + "\n");

    // The results are kept by file name, because the loop checks only what the three runs share
    // and the messages of single files are checked after it.
    std::map<std::string, SimRun> runs;
    for (const char* file : {"junk.prop", "keys.prop", "long.prop"}) {
        SCOPED_TRACE(file);
        fs::remove_all(partitions());
        const SimRun run =
            boot({device().string(), "--property-file", (device() / "build.prop").string(),
                  "--property-file", (work_ / file).string()});
        // Failure messages are cut to a prefix, since a run that breaks the bound could otherwise
        // flood the test log with the very output it is meant to limit.
        EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
        EXPECT_LT(run.err.size(), 4000u) << run.err.substr(0, 4000);
        EXPECT_LT(run.out.size(), 64000u);
        runs[file] = run;
    }
    const SimRun& junk_run = runs["junk.prop"];
    EXPECT_NE(junk_run.err.find("junk.prop:10: 'junk line' is no property line; skipped\n"),
              std::string::npos)
        << junk_run.err;
    // Ten warnings are printed and the rest are counted: with a divisor of 1 the summary reads
    // "and 999990 more". The valid last line is not in that count, and the archive checked next
    // shows that it was still read.
    EXPECT_NE(junk_run.err.find("/junk.prop: and " + std::to_string(junk_lines - 10) + " more\n"),
              std::string::npos)
        << junk_run.err;
    EXPECT_EQ(junk_run.doc["fsg"]["archive"], "/vendor/fsg/lorimetpvt_vzw_dsds_26.img.gz");
    EXPECT_NE(runs["long.prop"].err.find("long.prop:2: a line of more than 64 KiB; skipped"),
              std::string::npos)
        << runs["long.prop"].err;

    // A table whose header names 900 columns the library never reads: one warning each,
    // summarised, and one that no row applies anything (the bound holds the ten kept, the
    // summary and that one).
    std::string header = "sku", row = "a";
    // 900 columns stay under the limit of 1000 keys, so the table is accepted. Ten warnings are
    // kept, which leaves the 890 of the summary.
    for (int i = 0; i < 900; ++i) {
        header += "\tvendor.column" + std::to_string(i);
        row += "\tx";
    }
    write_file(work_ / "wide.tsv", header + "\n" + row + "\n");
    // Without --fail-on nothing is judged, so the run ends with 0 despite its warnings.
    const SimRun wide = sim({"matrix", device().string(), (work_ / "wide.tsv").string()});
    EXPECT_EQ(wide.status, 0) << wide.err.substr(0, 2000);
    EXPECT_LT(wide.err.size(), 4600u);
    EXPECT_NE(wide.err.find("columns the library never reads: and 890 more\n"), std::string::npos)
        << wide.err.substr(0, 4000);
    EXPECT_NE(wide.err.find("wide.tsv:1: no column is one the FSG provisioning reads"),
              std::string::npos)
        << wide.err;
}

TEST_F(TextInputTest, GateReasonsAreSummarised) {
    std::string skus = "sku\tro.vendor.hw.hwrev\n";
    // Every row has the hwrev that ends on the default archive, so all 300 fail, and the labels
    // board0 to board299 keep them distinct.
    for (int i = 0; i < 300; ++i) skus += "board" + std::to_string(i) + "\t0xC001\n";
    write_file(work_ / "skus.tsv", skus);
    const SimRun run = sim({"matrix", device().string(), (work_ / "skus.tsv").string(), "--format",
                            "json", "--fail-on", "default"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.doc["failing"].size(), 300u);
    EXPECT_EQ(run.doc["rows"].size(), 300u);
    // Twenty reasons, one line for the 280 left over and one for the total make 22.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 22) << run.err;
    EXPECT_NE(run.err.find("quarnel-sim: --fail-on default: and 280 more\n"
                           "quarnel-sim: 300 SKUs of 300 failed --fail-on default\n"),
              std::string::npos)
        << run.err;

    // The rows streamed through the gate's scratch file are the rows written straight out.
    const SimRun plain =
        sim({"matrix", device().string(), (work_ / "skus.tsv").string(), "--format", "json"});
    ASSERT_FALSE(plain.doc.is_discarded());
    ASSERT_EQ(plain.doc["rows"].size(), 300u);
    for (std::size_t i = 0; i < 300; ++i) {
        // Copies, because the log has to be erased before comparing and both runs are const. Every
        // other field of a row must be equal.
        json a = run.doc["rows"][i], b = plain.doc["rows"][i];
        a.erase("log");
        b.erase("log");
        EXPECT_EQ(a, b);
    }
}

TEST_F(TextInputTest, CommandLineTakesOnlyWhatTheHelpOffers) {
    struct Case {
        Args args;
        std::string error;
    };
    // Several of these numbers are ones strtol or strtod would take: both skip leading blanks and
    // accept a plus sign, and strtod also reads hex, inf and nan. In the control-character case
    // the escape \x1b ends at the 'u' only because that is no hex digit; a following a to f would
    // become part of it.
    const std::vector<Case> cases = {
        {{"--partition-size", "+1M"}, "--partition-size wants a size"},
        {{"--partition-size", " 1M"}, "--partition-size wants a size"},
        {{"--partition-size", "0x10"}, "--partition-size wants a size"},
        {{"--partition-size", "1M "}, "--partition-size wants a size"},
        {{"--partition-size", "-1"}, "--partition-size wants a size"},
        {{"--time-scale", " 5"}, "--time-scale wants a number"},
        {{"--time-scale", "+5"}, "--time-scale wants a number"},
        {{"--time-scale", "0x10"}, "--time-scale wants a number"},
        {{"--time-scale", "5 "}, "--time-scale wants a number"},
        {{"--port-after", "inf"}, "--port-after wants a number"},
        {{"--port-after", "nan"}, "--port-after wants a number"},
        {{"--tool-exit", " 3"}, "--tool-exit wants a whole number"},
        {{"--tool-exit", "+3"}, "--tool-exit wants a whole number"},
        {{"--mode", " -1"}, "--mode wants a whole number"},
        {{"--mode", "0x1"}, "--mode wants a whole number"},
        {{"--prop", "ro.carrier=retus\nro.vendor.fsg-id=vzw"},
         "--prop ro.carrier: the value holds a line break"},
        {{"--prop", "ro.carrier=ret\x1bus"}, "--prop ro.carrier: the value holds the control"},
        {{"--prop", "ro.car\nrier=retus"}, "--prop: the key holds a line break"},
    };
    for (const Case& c : cases) {
        // The quotes make leading and trailing blanks visible in the trace. Each case needs an
        // option and a value, as both are indexed here.
        SCOPED_TRACE(c.args[0] + " '" + c.args[1] + "'");
        Args args = c.args;
        args.insert(args.end(), {"--partitions", partitions().string()});
        const SimRun run = sim(args);
        EXPECT_EQ(run.status, 64) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    // What the help offers still works.
    for (const Args& args : {Args{"--partition-size", "512K"}, Args{"--partition-size", "2m"},
                             Args{"--time-scale", "1e3"}, Args{"--mode", "-1"},
                             Args{"--port-after", "0.5", "--time-scale", "1000"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        fs::remove_all(partitions());
        Args all = args;
        all.insert(all.end(), {"--partitions", partitions().string()});
        const SimRun run = sim(all);
        // Only the parsing is judged: 64 would mean the option was refused, while any other status
        // is the run's own affair.
        EXPECT_NE(run.status, 64) << run.err;
    }
}

}  // namespace
}  // namespace simtest
