// quarnel-sim matrix as CI reads it: the JUnit report validated against the schemas CI servers
// check it with and read by a JUnit parser, the allow-list of SKUs that may fall back, and
// file:line on every message about a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

// Debian's python3 and its junitparser (python3-junitparser) read the report as CI's reporters
// do; the script prints what they found as JSON: the suite's counts as its attributes hold
// them and as counted from its cases, and each case's name, class, result and output.
constexpr char kReadReport[] = R"PY(
import json, sys
from junitparser import JUnitXml, Failure, Error, Skipped
xml = JUnitXml.fromfile(sys.argv[1])
suites = list(xml) if isinstance(xml, JUnitXml) else [xml]
out = {"suites": []}
for suite in suites:
    counted = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
    cases = []
    for case in suite:
        counted["tests"] += 1
        results = []
        for r in case.result:
            kind = {Failure: "failure", Error: "error", Skipped: "skipped"}[type(r)]
            counted[{"failure": "failures", "error": "errors", "skipped": "skipped"}[kind]] += 1
            results.append({"kind": kind, "type": r.type or "", "message": r.message or ""})
        cases.append({"name": case.name, "classname": case.classname,
                      "file": case._elem.get("file"), "line": case._elem.get("line"),
                      "results": results, "out": case.system_out or ""})
    out["suites"].append({"name": suite.name, "cases": cases, "counted": counted,
                          "out": suite._elem.findtext("system-out") or "",
                          "tests": suite.tests, "failures": suite.failures,
                          "errors": suite.errors, "skipped": suite.skipped})
json.dump(out, sys.stdout)
)PY";

// Runs the matrix and hands its report to two outside judges: xmllint for its form and a Python
// JUnit parser for its content. The tests compare what those read, so a report that merely looks
// right as text does not pass.
class MatrixCiTest : public SimTest {
  protected:
    // The report of a junit run, as the parser read it.
    json parse_report(const std::string& report) {
        // reports_ is shared with schema_errors, and each file takes the next number, so a failed
        // test leaves the reports it checked side by side.
        const fs::path file = work_ / ("report" + std::to_string(reports_) + ".xml");
        const fs::path script = work_ / "read_report.py";
        ++reports_;
        write_file(file, report);
        write_file(script, kReadReport);
        const SimRun run = spawn({"/usr/bin/python3", script.string(), file.string()});
        EXPECT_EQ(run.status, 0) << run.err << "\n" << report;
        // With exceptions turned off, output that is no JSON gives a discarded value. Callers test
        // is_discarded() before they index into it, unless a crash of the script has already been
        // reported above.
        return json::parse(run.out, nullptr, false);
    }

    // A table over the bundled example's device, written as the field writes it.
    fs::path table(const std::string& name, const std::string& content) {
        const fs::path path = work_ / name;
        write_file(path, content);
        return path;
    }

    // The simulator run in the case's directory, where the tables lie: paths in messages are
    // as the user typed them.
    SimRun run_here(const Args& args) {
        Args words = {QUARNEL_SIM};
        words.insert(words.end(), args.begin(), args.end());
        // The working directory is what makes a bare "skus.tsv" resolve, and what lets the
        // expected messages name the table without the path of a temporary directory.
        return spawn(words, work_);
    }

    // What xmllint says of report against each schema CI servers validate JUnit with: the
    // Jenkins xUnit plugin's and Ant's, copied from their sources with their licences.
    // "" when it validates against both.
    std::string schema_errors(const std::string& report) {
        const fs::path file = work_ / ("checked" + std::to_string(reports_++) + ".xml");
        write_file(file, report);
        std::string errors;
        for (const char* schema : {"junit-10.xsd", "JUnit.xsd"}) {
            const SimRun run =
                spawn({"xmllint", "--noout", "--schema",
                       (fs::path(QUARNEL_JUNIT_SCHEMAS) / schema).string(), file.string()});
            // The schema's name is added even when xmllint prints nothing, so a failed check never
            // comes back as an empty string. Both schemas are tried whatever the first one says.
            if (run.status != 0) errors += std::string(schema) + ": " + run.err;
        }
        return errors;
    }

    int reports_ = 0;
};

// Where a case's row is and what it printed, as a reader finds them in either layout.
struct CaseRow {
    std::string file;
    // 0 means the report gave no line; real lines start at 1, which the tests assert before using
    // it as an index.
    int line = 0;
    std::string out;
};

// By SKU: from the case's own attributes and output (--junit-file-line), else from the suite's
// output, where each case is its row's "FILE:LINE: LABEL" and the lines indented under it.
std::map<std::string, CaseRow> case_rows(const json& suite, bool file_line,
                                         const std::string& file) {
    // Turns both layouts into the same map, so one set of checks serves the two. A label that is
    // missing from the report is simply missing from the map, and callers count the entries.
    std::map<std::string, CaseRow> rows;
    if (file_line) {
        for (const json& k : suite["cases"]) {
            CaseRow& r = rows[k["name"]];
            // The script prints null for an attribute the case does not have. That becomes "" or 0
            // here, because converting null to a string would throw.
            r.file = k["file"].is_string() ? k["file"].get<std::string>() : "";
            r.line = k["line"].is_string() ? std::stoi(k["line"].get<std::string>()) : 0;
            r.out = k["out"];
        }
        return rows;
    }
    // The row the indented lines belong to. It points into the map, which is allowed to grow
    // meanwhile: std::map does not move its elements on insertion.
    CaseRow* current = nullptr;
    for (const std::string& l : lines_of(suite["out"])) {
        if (current != nullptr && l.rfind("  ", 0) == 0) {
            // Line breaks go between lines and not before the first. A search for "\ntried: "
            // therefore also says that something stands above that line.
            current->out += (current->out.empty() ? "" : "\n") + l.substr(2);
            continue;
        }
        // The search starts behind "FILE:", so a ": " inside the file's name is not taken for the
        // end of the line number. For "skus.tsv:3: us-retail" it starts at 9 and finds 10; the
        // number is the one character at 9 and the label starts at 12.
        const std::size_t colon = l.find(": ", file.size() + 1);
        if (l.rfind(file + ":", 0) != 0 || colon == std::string::npos) {
            ADD_FAILURE() << "not a row's head: " << l;
            // Forgets the row, so that lines indented under a bad head are reported too instead of
            // being added to the row before it.
            current = nullptr;
            continue;
        }
        current = &rows[l.substr(colon + 2)];
        current->file = file;
        current->line = std::stoi(l.substr(file.size() + 1, colon - file.size() - 1));
    }
    return rows;
}

// Each case's result: "" for a pass, else "kind type".
std::map<std::string, std::string> results_of(const json& suite) {
    // A result without a type keeps the blank after its kind, which is why an allowed SKU is
    // expected as "skipped " below. Two results on one case are joined by "; ", so an unexpected
    // second one makes the comparison fail.
    std::map<std::string, std::string> results;
    for (const json& c : suite["cases"]) {
        std::string r;
        for (const json& x : c["results"]) {
            r += (r.empty() ? "" : "; ") + x["kind"].get<std::string>() + " " +
                 x["type"].get<std::string>();
        }
        results[c["name"]] = r;
    }
    return results;
}

TEST_F(MatrixCiTest, JunitReportReadsAsCiReadsIt) {
    // A copy of the bundled table under the same name, so that line numbers in the report can be
    // looked up in the original.
    table("skus.tsv", read_file(kExample / "skus.tsv"));
    struct Case {
        const char* name;
        Args args;
        int status;
        std::map<std::string, std::string> results;  // by SKU: "" passes
        int failures, skipped;
    };
    // The type of a failure is the rule that was tripped, not the whole --fail-on list: with
    // "default,fallback", unknown-board fails as default and the others as fallback. The counts
    // follow from the map: with us-retail allowed, four fail, one is skipped and two pass, which
    // makes seven.
    const Case cases[] = {
        {"no gate: every SKU passes",
         {},
         0,
         {{"us-retail", ""},
          {"us-verizon", ""},
          {"us-single-sim", ""},
          {"dvt2a-board", ""},
          {"eu-radio-27", ""},
          {"unknown-board", ""},
          {"factory", ""}},
         0,
         0},
        {"default and fallback, us-retail allowed",
         {"--fail-on", "default,fallback", "--allow", "us-retail"},
         1,
         {{"us-retail", "skipped "},
          {"us-verizon", ""},
          {"us-single-sim", "failure fallback"},
          {"dvt2a-board", "failure fallback"},
          {"eu-radio-27", "failure fallback"},
          {"unknown-board", "failure default"},
          {"factory", ""}},
         4,
         1},
        {"default only",
         {"--fail-on", "default"},
         1,
         {{"us-retail", ""},
          {"us-verizon", ""},
          {"us-single-sim", ""},
          {"dvt2a-board", ""},
          {"eu-radio-27", ""},
          {"unknown-board", "failure default"},
          {"factory", ""}},
         1,
         0},
    };
    const std::vector<std::string> lines = lines_of(read_file(kExample / "skus.tsv"));
    for (const bool file_line : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (file_line ? ", --junit-file-line" : ""));
            Args args = {"matrix", kExample.string(), "skus.tsv", "--format", "junit"};
            if (file_line) args.emplace_back("--junit-file-line");
            args.insert(args.end(), c.args.begin(), c.args.end());
            const SimRun run = run_here(args);
            EXPECT_EQ(run.status, c.status) << run.err;
            // The older layout is the one the schemas refuse.
            if (file_line) {
                // Expects at least one schema to object. If the layout with file and line ever
                // validated, this would fail and show that the two layouts need not be kept apart.
                EXPECT_NE(schema_errors(run.out), "");
            } else {
                EXPECT_EQ(schema_errors(run.out), "") << run.out;
            }
            const json report = parse_report(run.out);
            ASSERT_FALSE(report.is_discarded()) << run.out;
            ASSERT_EQ(report["suites"].size(), 1u);
            const json& suite = report["suites"][0];
            EXPECT_EQ(suite["name"], "skus");
            // Compares whole maps, so a SKU that is missing, added or given another result fails
            // here, whatever the totals say.
            EXPECT_EQ(results_of(suite), c.results);
            // The counts the suite states are the ones its cases hold.
            const json& counted = suite["counted"];
            EXPECT_EQ(suite["tests"], counted["tests"]);
            EXPECT_EQ(suite["failures"], counted["failures"]);
            EXPECT_EQ(suite["errors"], counted["errors"]);
            EXPECT_EQ(suite["skipped"], counted["skipped"]);
            EXPECT_EQ(counted["tests"], 7);
            EXPECT_EQ(counted["failures"], c.failures);
            EXPECT_EQ(counted["skipped"], c.skipped);
            const std::map<std::string, CaseRow> rows = case_rows(suite, file_line, "skus.tsv");
            // Seven rows for seven cases: together with the lookup of each name below, this rules
            // out a row that belongs to no case.
            EXPECT_EQ(rows.size(), 7u);
            for (const json& k : suite["cases"]) {
                SCOPED_TRACE(k["name"].get<std::string>());
                EXPECT_EQ(k["classname"], "skus");
                ASSERT_EQ(rows.count(k["name"]), 1u);
                const CaseRow& row = rows.at(k["name"]);
                EXPECT_EQ(row.file, "skus.tsv");
                // The line is the row's in the table.
                ASSERT_GE(row.line, 1);
                // Both bounds are asserted because the next line indexes with row.line - 1.
                ASSERT_LE(static_cast<std::size_t>(row.line), lines.size());
                // The tab after the label matters: without it a label would also match a row whose
                // label merely starts the same way.
                EXPECT_EQ(lines[row.line - 1].rfind(k["name"].get<std::string>() + "\t", 0), 0u);
                // The ladder, the archive and what was written are the case's output.
                EXPECT_NE(row.out.find("\ntried: "), std::string::npos) << row.out;
                EXPECT_NE(row.out.find("\narchive: "), std::string::npos) << row.out;
                // The part after the underscore is the slot, which is left open since it comes
                // from the example device and not from the table.
                EXPECT_NE(row.out.find(" B to mdm1m9kefs3_"), std::string::npos) << row.out;
                for (const json& r : k["results"]) {
                    const std::string m = r["message"];
                    if (r["kind"] == "skipped") {
                        // us-retail is written out because it is the one SKU that these cases
                        // allow. The skip has to quote the rule that it would have tripped.
                        EXPECT_EQ(
                            m.rfind("allowed by --allow: --fail-on fallback: us-retail ends on ",
                                    0),
                            0u)
                            << m;
                    } else {
                        EXPECT_NE(m.find(k["name"].get<std::string>() + " ends on "),
                                  std::string::npos)
                            << m;
                    }
                }
            }
        }
    }
}

TEST_F(MatrixCiTest, JunitReportHoldsHostileLabelsAndCells) {
    // Labels with markup and a byte that is not UTF-8; a carrier cell with a control character
    // XML 1.0 forbids, which reaches the ladder's archive names.
    const std::string head =
        "sku\tro.vendor.hw.hwrev\tro.vendor.hw.radio\tro.carrier\t"
        "persist.vendor.radio.multisim.config\n";
    // The label with the stray byte is split into two literals because a hexadecimal escape takes
    // as many digits as follow it: in one literal, the b of "byte" would become part of \xff.
    table("hostile.tsv", head +
                             "a<b&c>\t0xB2B0\t0x1A\tretus\tdsds\n"
                             "]]>\t0xB2B0\t0x1A\tretus\tdsds\n"
                             "\"q' &amp;\t0xB2B0\t0x1A\tretus\tdsds\n"
                             "bad\xff"
                             "byte\t0xB2B0\t0x1A\tretus\tdsds\n"
                             "esc\t0xB2B0\t0x1A\tre\x1b[2Jt\x01us\tdsds\n");
    const SimRun run = run_here(
        {"matrix", kExample.string(), "hostile.tsv", "--format", "junit", "--fail-on", "fallback"});
    // The five rows fall back, so the gate fails them and each label also has to pass through a
    // failure message and not just a case name.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(schema_errors(run.out), "") << run.out;
    const json report = parse_report(run.out);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    const json& suite = report["suites"][0];
    EXPECT_EQ(suite["name"], "hostile");
    std::vector<std::string> names;
    for (const json& c : suite["cases"]) names.push_back(c["name"]);
    // The labels come back as they were typed, after the XML parser has undone the escaping. The
    // third already holds "&amp;" as plain text, so its ampersand has to be escaped again or it
    // would return as "&". The byte that is no UTF-8 becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(names, (std::vector<std::string>{"a<b&c>", "]]>", "\"q' &amp;",
                                               "bad\xEF\xBF\xBD"
                                               "byte",
                                               "esc"}));
    EXPECT_EQ(suite["failures"], 5);
    // The control characters are gone from the report, the rest of the cell is kept.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find('\x01'), std::string::npos);
    const std::string out = case_rows(suite, false, "hostile.tsv")["esc"].out;
    // Each control character turns into one U+FFFD and the text round it survives. The J of the
    // cell is a small j here because the archive name holds the carrier in lower case.
    EXPECT_NE(out.find("lorimetpvt_re\xEF\xBF\xBD[2jt\xEF\xBF\xBDus_dsds_26.img.gz"),
              std::string::npos)
        << out;
}

TEST_F(MatrixCiTest, AllowListLetsListedSkusFallBackAndNamesStaleAndUnknownOnes) {
    // The header is taken from the bundled table, so the rows below have to fill its columns in
    // that order, with empty cells where they set nothing.
    const std::string header = lines_of(read_file(kExample / "skus.tsv"))[0];
    const std::string rows = header +
                             "\n"
                             "us-retail\t0xB2B0\t0x1A\t\tretus\tdsds\t\n"
                             "us-verizon\t0xB2B0\t0x1A\tvzw\tretus\tdsds\t\n"
                             "eu-radio-27\t0xB2B0\t0x1B\t\treteu\tdsds\t\n";
    table("skus.tsv", rows);
    const std::string shown_skus = "skus.tsv";
    struct Case {
        const char* name;
        std::string allow_file;  // as a spreadsheet or Notepad saves it; "" for none
        Args args;
        int status;
        std::vector<std::string> err;  // lines standard error holds
        std::string report;            // the report's results, "" for text
    };
    const std::string allow = "allow.txt";
    const Case cases[] = {
        {"allowed SKUs that fall back: noted, the gate passes",
         "\xEF\xBB\xBF# SKUs still on a shared archive\r\nus-retail\r\n\r\n"
         "eu-radio-27   # until the 27 archive lands\r\n",
         {"--fail-on", "fallback"},
         0,
         {"quarnel-sim: " + shown_skus +
              ":2: note: us-retail ends on lorimetpvt_dsds_26.img.gz (product-radio), allowed by " +
              allow + ":2 (--fail-on fallback)",
          "quarnel-sim: " + shown_skus +
              ":4: note: eu-radio-27 ends on 27.img.gz (radio), allowed by " + allow +
              ":4 (--fail-on fallback)"},
         "skipped;;skipped"},
        {"listed twice, in the file and on the command line: used, not stale",
         "us-retail\neu-radio-27\n",
         {"--fail-on", "fallback", "--allow", "eu-radio-27"},
         0,
         {"quarnel-sim: " + shown_skus +
          ":4: note: eu-radio-27 ends on 27.img.gz (radio), allowed by --allow (--fail-on "
          "fallback)"},
         ""},
        {"an allowed SKU that passes now is stale",
         "us-verizon\nus-retail\n",
         {"--fail-on", "fallback"},
         1,
         {"quarnel-sim: " + allow + ":1: note: us-verizon passes now; remove it from the list",
          "quarnel-sim: " + shown_skus +
              ":4: --fail-on fallback: eu-radio-27 ends on 27.img.gz (radio)"},
         ""},
        {"stale on the command line",
         "",
         {"--fail-on", "default", "--allow", "us-retail"},
         0,
         {"quarnel-sim: note: --allow us-retail: passes now; remove it from the list"},
         ""},
        {"a SKU the table does not hold, in the file",
         "us-retail\r\nus-retial\r\n",
         {"--fail-on", "fallback"},
         65,
         {"quarnel-sim: " + allow + ":2: us-retial: " + shown_skus +
          " holds no SKU of that name (did you mean us-retail?); an allow-list names SKUs by "
          "their label in the table"},
         ""},
        {"a SKU the table does not hold, on the command line",
         "",
         {"--fail-on", "fallback", "--allow", "eu-radio-72"},
         64,
         {"quarnel-sim: --allow eu-radio-72: " + shown_skus +
          " holds no SKU of that name (did you mean eu-radio-27?)"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = {"matrix", kExample.string(), "skus.tsv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // An empty allow_file means no option at all, not an empty list. A file left by an earlier
        // case may still lie there, but the run is not told of it.
        if (!c.allow_file.empty()) {
            write_file(work_ / allow, c.allow_file);
            args.insert(args.end(), {"--allow-file", allow});
        }
        const SimRun text = run_here(args);
        EXPECT_EQ(text.status, c.status) << text.err;
        const std::vector<std::string> err = lines_of(text.err);
        // Looks both ways: a stale note has to appear when one is expected and must be absent
        // otherwise, which the search for expected lines alone would not notice.
        const bool stale = std::any_of(c.err.begin(), c.err.end(), [](const std::string& l) {
            return l.find("passes now") != std::string::npos;
        });
        EXPECT_EQ(text.err.find("passes now") != std::string::npos, stale) << text.err;
        for (const std::string& line : c.err) {
            // Looks for whole lines, so extra text at either end counts as a miss. Other lines on
            // standard error are let through.
            EXPECT_NE(std::find(err.begin(), err.end(), line), err.end())
                << "missing: " << line << "\n"
                << text.err;
        }
        // Goes on for cases with an expected report, which is the first one here; the others have
        // had their status and messages checked.
        if (c.report.empty()) continue;
        // A script reads which SKUs were let through.
        Args json_args = args;
        // Works on a copy: args takes its own --format for the JUnit run further down.
        json_args.insert(json_args.end(), {"--format", "json"});
        const SimRun doc = run_here(json_args);
        EXPECT_EQ(doc.status, c.status) << doc.err;
        EXPECT_EQ(doc.doc["allowed"], (std::vector<std::string>{"us-retail", "eu-radio-27"}));
        // The SKUs let through are listed apart and do not count as failing, although they did
        // trip the rule.
        EXPECT_EQ(doc.doc["failing"], std::vector<std::string>{});
        args.insert(args.end(), {"--format", "junit"});
        const SimRun junit = run_here(args);
        EXPECT_EQ(junit.status, c.status) << junit.err;
        EXPECT_EQ(schema_errors(junit.out), "") << junit.out;
        const json report = parse_report(junit.out);
        ASSERT_FALSE(report.is_discarded()) << junit.out;
        // The separator keeps the place of a case that passes: "skipped;;skipped" is us-retail
        // skipped, us-verizon with no result and eu-radio-27 skipped.
        std::string kinds;  // each case's results, the cases joined by ';'
        bool first = true;
        for (const json& k : report["suites"][0]["cases"]) {
            if (!first) kinds += ";";
            first = false;
            for (const json& r : k["results"]) kinds += r["kind"].get<std::string>();
        }
        EXPECT_EQ(kinds, c.report);
    }
}

TEST_F(MatrixCiTest, ArchiveThatCannotBeCopiedFailsEveryGate) {
    // radio 1's archive, its first choice, is no gzip file: the library opens it and writes
    // nothing. radio 2's is sound.
    const fs::path dev = work_ / "dev";
    write_file(dev / "build.prop", "ro.vendor.hw.device=board\n");
    // The name fits radio 1, so the choice of archive succeeds and the failure comes only when the
    // copy is made. That is what sets this case apart from a fallback.
    write_file(dev / "vendor/fsg/board_1.img.gz", "not gzip\n");
    write_file(dev / "vendor/fsg/board_2.img.gz",
               read_file(kExampleArchives / "lorimetpvt_26.img.gz"));
    table("skus.tsv", "sku\tro.vendor.hw.radio\nbroken\t1\nsound\t2\n");
    // Not even --fail-on none lets a failed copy through, nor does --allow, which names the broken
    // SKU in each of these runs.
    for (const char* rule : {"fallback", "default", "none"}) {
        SCOPED_TRACE(rule);
        const Args args = {"matrix", dev.string(), "skus.tsv", "--fail-on",
                           rule,     "--allow",    "broken"};
        const SimRun text = run_here(args);
        EXPECT_EQ(text.status, 1) << text.err;
        EXPECT_NE(text.err.find("quarnel-sim: skus.tsv:2: --fail-on " + std::string(rule) +
                                ": broken ends on board_1.img.gz (first choice) but nothing was "
                                "written (Error: fsg file /vendor/fsg/board_1.img.gz is damaged"),
                  std::string::npos)
            << text.err;
        EXPECT_EQ(text.err.find("sound"), std::string::npos) << text.err;
        // broken is allowed and ends on its first choice, so it trips no fallback rule. It still
        // must not be called stale, since it did not pass.
        EXPECT_EQ(text.err.find("passes now"), std::string::npos) << text.err;

        Args junit_args = args;
        junit_args.insert(junit_args.end(), {"--format", "junit"});
        const SimRun junit = run_here(junit_args);
        EXPECT_EQ(junit.status, 1) << junit.err;
        EXPECT_EQ(schema_errors(junit.out), "") << junit.out;
        const json report = parse_report(junit.out);
        ASSERT_FALSE(report.is_discarded()) << junit.out;
        // The kind is error and not failure: the rule was not tripped, the copy itself went wrong.
        // The suite counts it under errors accordingly.
        EXPECT_EQ(results_of(report["suites"][0]),
                  (std::map<std::string, std::string>{{"broken", "error copy"}, {"sound", ""}}));
        EXPECT_EQ(report["suites"][0]["errors"], 1);
    }
}

TEST_F(MatrixCiTest, CommandLinesTheReportAndTheAllowListRefuse) {
    struct Case {
        const char* name;
        Args args;
        std::string err;
    };
    const Case cases[] = {
        {"junit for a boot", {"--format", "junit"}, "--format junit is for the matrix"},
        {"an unknown format",
         {"matrix", "--format", "xml"},
         "--format is text, json, tsv or junit, not 'xml'"},
        {"--allow without a gate",
         {"matrix", "--allow", "us-retail"},
         "--allow lets SKUs trip --fail-on, which is not given"},
        {"--allow-file without a gate",
         {"matrix", "--allow-file", "allow.txt"},
         "--allow-file lets SKUs trip --fail-on, which is not given"},
        {"--allow for a boot", {"--allow", "us-retail"}, "--allow is for the matrix's --fail-on"},
    };
    // No table has been written to the directory, and the gate cases name no allow file that
    // exists. The refusal therefore has to come from the command line alone, with status 64 and
    // nothing on standard output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimRun run = run_here(c.args);
        EXPECT_EQ(run.status, 64) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // An allow-file that is not there is named as given.
    const SimRun missing =
        run_here({"matrix", "--fail-on", "default", "--allow-file", "no-such-allow.txt"});
    // Unlike the cases above, the command line is sound and a file it names is at fault, so the
    // status is 65.
    EXPECT_EQ(missing.status, 65) << missing.err;
    EXPECT_NE(missing.err.find("no-such-allow.txt"), std::string::npos) << missing.err;
}

TEST_F(MatrixCiTest, EveryGateMessageNamesTheTableAndTheRowsLine) {
    // Comments and blank lines between rows, CR LF ends: a row's line is not its index.
    std::string content;
    // Adds a blank line and a comment after each data row, so a row moves down by two lines for
    // each row above it. factory, with six rows above it, moves by at least 12; a message that
    // counted rows and not lines would point at the wrong place.
    for (const std::string& line : lines_of(read_file(kExample / "skus.tsv"))) {
        content += line + "\r\n";
        if (line.rfind("#", 0) != 0 && line.rfind("sku\t", 0) != 0) content += "\r\n# next\r\n";
    }
    const std::vector<std::string> lines = lines_of(read_file(table("spaced.tsv", content)));
    for (const char* format : {"text", "json", "tsv", "junit"}) {
        SCOPED_TRACE(format);
        const SimRun run = run_here({"matrix", kExample.string(), "spaced.tsv", "--format", format,
                                     "--fail-on", "default,fallback", "--allow", "dvt2a-board"});
        EXPECT_EQ(run.status, 1) << run.err;
        // Matches a failing row ("--fail-on ...: LABEL ends on") and an allowed one ("note: LABEL
        // ends on"). The first group is the line, the second the label, which has to be free of
        // blanks.
        const std::regex about_row(
            R"(quarnel-sim: spaced\.tsv:(\d+): (?:note: )?(?:--fail-on [a-z,]+: )?(\S+) ends on .*)");
        int rows = 0;
        for (const std::string& line : lines_of(run.err)) {
            // Other messages on standard error are passed over. A line with these words that does
            // not fit the pattern, for want of a file or a line number say, ends the test at the
            // assertion below.
            if (line.find(" ends on ") == std::string::npos) continue;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, about_row)) << line;
            const int n = std::stoi(m[1]);
            ASSERT_LE(static_cast<std::size_t>(n), lines.size());
            // Checks the number against the file as written: the line it names has to begin with
            // the label that the same message gives.
            EXPECT_EQ(lines[n - 1].rfind(m[2].str() + "\t", 0), 0u) << line;
            ++rows;
        }
        EXPECT_EQ(rows, 5) << run.err;  // four failing, one allowed
    }
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

// --strict: a table that warns fails the gate, each warning an error naming its file, line and
// column; without it the same table warns and the matrix passes. The example device has no
// FSG id and no factory flag; its board is a lorimet.
TEST_F(MatrixCiTest, StrictFailsTheGateOnEveryWarningAboutTheTable) {
    struct Case {
        const char* name;
        // The extension matters: the contents under .tsv are separated by tabs, the one under .csv
        // by commas.
        const char* file;
        std::string content;  // as the field writes it
        Args args;
        std::vector<std::string> errors;  // what follows "quarnel-sim: error: ", in order
    };
    // The first two cases differ by ro.carrier: with it, a row still sets something the library
    // reads; without it, a second warning about the whole table follows. Column numbers count the
    // columns of the file, the sku column among them. In the --prop case the row "nothing" has an
    // empty id and a carrier that the option overrides, while "set" still brings vzw and so is not
    // named.
    const Case cases[] = {
        {"a misspelled revision column",
         "skus.tsv",
         "sku\tro.vendor.hw.hw_rev\tro.carrier\r\nold-board\t0xB2A0\tretus\r\n",
         {},
         {"skus.tsv:1: column 2: the library never reads ro.vendor.hw.hw_rev; did you mean "
          "ro.vendor.hw.hwrev?"}},
        {"only a misspelled column: no row applies anything",
         "skus.tsv",
         "sku\tro.vendor.hw.hw_rev\nold-board\t0xB2A0\nnew-board\t0xB2B0\n",
         {},
         {"skus.tsv:1: column 2: the library never reads ro.vendor.hw.hw_rev; did you mean "
          "ro.vendor.hw.hwrev?",
          "skus.tsv:1: no column is one the FSG provisioning reads: every row judges the device "
          "as it stands"}},
        {"values the library ignores, in the columns they stand in",
         "skus.tsv",
         "ro.vendor.build.kivfactory\tsku\tro.vendor.hw.hwrev\tro.carrier\tro.vendor.hw.radio\n"
         "yes\tf\t0xB2B0\tretus\t0x1A\n"
         "1\trev\tB2B0-2\tretus\t0x1A\n"
         "\tslash\t0xB2B0\tre/tus\t0x1G\n",
         {},
         {"skus.tsv:2: column 1: 'yes' is no number, which the library reads as 0: "
          "ro.vendor.build.kivfactory is 1, 01 or 0x1 for a factory build",
          "skus.tsv:3: column 3: 'B2B0-2' is not hexadecimal whole; the library reads "
          "ro.vendor.hw.hwrev only up to its first character that is not",
          "skus.tsv:4: column 4: 're/tus' holds a '/', so the library ignores ro.carrier (it "
          "logs \"value contains '/', ignored\")",
          "skus.tsv:4: column 5: '0x1G' starts as hexadecimal but is not whole; the library "
          "reads ro.vendor.hw.radio only up to its first character that is not"}},
        {"a switch the matrix's provisioning never reads, in a spreadsheet's CSV",
         "skus.csv",
         "\xEF\xBB\xBFsku,ro.boot.secure_hardware,ro.carrier\r\nsecure,1,retus\r\n",
         {},
         {"skus.csv:2: column 2: the matrix runs the FSG provisioning alone, which never reads "
          "ro.boot.secure_hardware (a boot's transfer does)"}},
        {"rows that set nothing: empty where the device has no value, or under a --prop",
         "skus.tsv",
         "sku\tro.vendor.fsg-id\tro.carrier\nnothing\t\tretus\nset\tvzw\tretus\n",
         {"--prop", "ro.carrier=retus"},
         {"skus.tsv:2: nothing sets no property the FSG provisioning reads (its cells are "
          "empty where the device has no value, or under a --prop): it judges the device as "
          "it stands"}},
        {"the bundled example's table", "skus.tsv", read_file(kExample / "skus.tsv"), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table(c.file, c.content);
        // The same table is run both ways, and just two things may differ: the word before each
        // message and the exit status.
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(strict ? "--strict" : "without --strict");
            Args args = {"matrix", kExample.string(), c.file};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (strict) args.emplace_back("--strict");
            const SimRun run = run_here(args);
            // A table without warnings passes under --strict as well, which the bundled example's
            // case shows.
            EXPECT_EQ(run.status, strict && !c.errors.empty() ? 1 : 0) << run.err;
            std::vector<std::string> said;
            const std::string word = strict ? "quarnel-sim: error: " : "quarnel-sim: warning: ";
            for (const std::string& l : lines_of(run.err)) {
                // Keeps the text behind the prefix. Without --strict a message that said "error"
                // would not be collected, and the comparison below would miss it, so the severity
                // is checked too.
                if (l.rfind(word, 0) == 0) said.push_back(l.substr(word.size()));
            }
            // Compares in order and in full: a warning too many fails just as a missing one does.
            EXPECT_EQ(said, c.errors) << run.err;
            // The closing line states the number of warnings. The search stops at " warning", so
            // it fits one warning and several.
            const bool closing =
                run.err.find("quarnel-sim: --strict: " + std::to_string(c.errors.size()) +
                             " warning") != std::string::npos;
            EXPECT_EQ(closing, strict && !c.errors.empty()) << run.err;
        }
    }
    // The documents carry the warnings too: the JSON's list, the JUnit suite's system-err.
    table("skus.tsv", cases[0].content);
    const SimRun doc =
        run_here({"matrix", kExample.string(), "skus.tsv", "--format", "json", "--strict"});
    EXPECT_EQ(doc.status, 1) << doc.err;
    EXPECT_EQ(doc.doc["strict"], true);
    // The entries carry the severity word of the run, so a stored document shows that its warnings
    // were counted as errors.
    EXPECT_EQ(doc.doc["table_warnings"], std::vector<std::string>{"error: " + cases[0].errors[0]});
    const SimRun junit =
        run_here({"matrix", kExample.string(), "skus.tsv", "--format", "junit", "--strict"});
    EXPECT_EQ(junit.status, 1) << junit.err;
    EXPECT_EQ(schema_errors(junit.out), "") << junit.out;
    EXPECT_NE(junit.out.find("<system-err>error: skus.tsv:1: column 2: the library never reads "
                             "ro.vendor.hw.hw_rev"),
              std::string::npos)
        << junit.out;
}

TEST_F(MatrixCiTest, StrictIsForTheMatrix) {
    const SimRun run = sim({"--strict"});
    EXPECT_EQ(run.status, 64);
    EXPECT_NE(run.err.find("--strict is for the matrix's SKU table"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

// The SKUs a gate's messages name as changed, from "FILE:LINE: ... LABEL changed since" and
// "--fail-on ...: LABEL ends on ..., changed since".
std::vector<std::string> changed_in(const std::string& err) {
    // Covers both forms of the message. Without the gate it is "note: LABEL changed since ...";
    // with it, "--fail-on changed: LABEL ends on ARCHIVE, changed since ...", where the middle
    // part is optional in the pattern. Lines about new or vanished SKUs do not match.
    static const std::regex changed(
        R"(quarnel-sim: [^:]+:\d+: (?:note: |--fail-on [a-z,]+: )(\S+) (?:ends on .*, )?changed since .*)");
    std::vector<std::string> labels;
    for (const std::string& l : lines_of(err)) {
        std::smatch m;
        if (std::regex_match(l, m, changed)) labels.push_back(m[1]);
    }
    return labels;
}

// --baseline against a run stored as --format json names exactly the SKUs whose archive,
// partition, bytes written or result a changed table, tree or property changes, and
// --fail-on changed fails on them alone.
TEST_F(MatrixCiTest, BaselineNamesExactlyTheSkusAChangeChanges) {
    // A copy, because the cases add and overwrite archives in the tree.
    const fs::path dev = device_copy();
    const std::string skus = read_file(kExample / "skus.tsv");
    table("skus.tsv", skus);
    // Stored once, before any change. Each case is compared with this one run, so each has to put
    // the tree back afterwards.
    const SimRun stored = run_here({"matrix", dev.string(), "skus.tsv", "--format", "json"});
    ASSERT_EQ(stored.status, 0) << stored.err;
    write_file(work_ / "prev.json", stored.out);
    const fs::path fsg = dev / "vendor" / "fsg";
    // Only the carrier cell changes, from vzw to att. No archive is named for att, so the SKU ends
    // on the one without a carrier.
    const std::string verizon_att = std::regex_replace(skus, std::regex("\tvzw\t"), "\tatt\t");
    struct Case {
        const char* name;
        std::function<void()> change;  // made before the run, undone after it
        std::function<void()> undo;
        std::string table;
        Args args;
        std::vector<std::string> changed;
    };
    // Read before the cases run: dsds is what the undo of the content case writes back, and
    // first_choice serves as an archive whose bytes differ from it.
    const std::string first_choice = read_file(fsg / "lorimetpvt_26.img.gz");
    const std::string dsds = read_file(fsg / "lorimetpvt_dsds_26.img.gz");
    // In the content case factory is listed beside us-retail because it ends on the same archive:
    // the name stays, the bytes differ. In the last case the archives stay the same, but the
    // partition's name ends in the slot, so all seven SKUs change.
    const Case cases[] = {
        {"nothing changed", [] {}, [] {}, skus, {}, {}},
        {"a table's carrier: another archive, other bytes",
         [] {},
         [] {},
         verizon_att,
         {},
         {"us-verizon"}},
        {"an archive added to the tree: one SKU gets its first choice",
         [&] { write_file(fsg / "lorimetpvt_retus_dsds_26.img.gz", first_choice); },
         [&] { fs::remove(fsg / "lorimetpvt_retus_dsds_26.img.gz"); },
         skus,
         {},
         {"us-retail"}},
        {"an archive's content: the same name, other bytes for the two SKUs that get it",
         [&] { write_file(fsg / "lorimetpvt_dsds_26.img.gz", first_choice); },
         [&] { write_file(fsg / "lorimetpvt_dsds_26.img.gz", dsds); },
         skus,
         {},
         {"us-retail", "factory"}},
        {"the boot slot: every SKU's partition",
         [] {},
         [] {},
         skus,
         {"--prop", "ro.boot.slot_suffix=_a"},
         {"us-retail", "us-verizon", "us-single-sim", "dvt2a-board", "eu-radio-27", "unknown-board",
          "factory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not the name of the stored table. The first case shows that this alone is no change:
        // rows are matched by their label.
        table("now.tsv", c.table);
        c.change();
        for (const bool gate : {false, true}) {
            Args args = {"matrix", dev.string(), "now.tsv", "--baseline", "prev.json"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (gate) args.insert(args.end(), {"--fail-on", "changed"});
            const SimRun run = run_here(args);
            // Without the gate a change is a note and the run passes; with the gate it fails,
            // unless nothing changed.
            EXPECT_EQ(run.status, gate && !c.changed.empty() ? 1 : 0) << run.err;
            EXPECT_EQ(changed_in(run.err), c.changed) << run.err;
            if (!gate) continue;
            args.insert(args.end(), {"--format", "json"});
            const SimRun doc = run_here(args);
            EXPECT_EQ(doc.doc["changed"], c.changed) << doc.err;
            // No other rule is in the gate, so the failing SKUs have to be the changed ones, in
            // the order of the table.
            EXPECT_EQ(doc.doc["failing"], c.changed);
            EXPECT_EQ(doc.doc["baseline"], "prev.json");
            // The last word is the "json" added above; replacing it asks for the same run as a
            // JUnit report.
            args.back() = "junit";
            const SimRun junit = run_here(args);
            EXPECT_EQ(schema_errors(junit.out), "") << junit.out;
            const json report = parse_report(junit.out);
            std::vector<std::string> failed;
            for (const auto& [sku, result] : results_of(report["suites"][0])) {
                if (result == "failure changed") failed.push_back(sku);
            }
            std::vector<std::string> expected = c.changed;
            // results_of gives a map, so the failed SKUs come sorted by label, while the expected
            // ones stand in the order of the table.
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(failed, expected);
        }
        // The checks in this loop are EXPECTs, which do not leave the test, so this line is
        // reached after a mismatch too. An ASSERT in the loop would return with the tree still
        // changed.
        c.undo();
    }
    // What the change was, in the words of the message.
    table("now.tsv", verizon_att);
    const SimRun run = run_here(
        {"matrix", dev.string(), "now.tsv", "--baseline", "prev.json", "--fail-on", "changed"});
    // The tree is as it was stored, so the table is the sole cause. The message gives the old and
    // the new value of each thing that differs, here the archive and the bytes written, and is
    // silent on the partition and the result, which stayed the same.
    EXPECT_NE(run.err.find("quarnel-sim: now.tsv:4: --fail-on changed: us-verizon ends on "
                           "lorimetpvt_dsds_26.img.gz (product-radio), changed since prev.json: "
                           "archive lorimetpvt_vzw_dsds_26.img.gz -> lorimetpvt_dsds_26.img.gz, "
                           "bytes written 201 -> 192\n"),
              std::string::npos)
        << run.err;
}

TEST_F(MatrixCiTest, BaselineNotesSkusNewAndGoneAndRefusesWhatIsNoStoredMatrix) {
    table("skus.tsv", read_file(kExample / "skus.tsv"));
    // The stored run fails its own gate and exits 1, yet its document is complete: a baseline may
    // come from a run that did not pass.
    const SimRun stored = run_here(
        {"matrix", kExample.string(), "skus.tsv", "--format", "json", "--fail-on", "default"});
    ASSERT_EQ(stored.status, 1) << stored.err;
    write_file(work_ / "prev.json", stored.out);
    std::string fewer;
    for (const std::string& l : lines_of(read_file(kExample / "skus.tsv"))) {
        if (l.rfind("factory\t", 0) != 0) fewer += l + "\n";
    }
    fewer += "brand-new\t0xB2B0\t0x1A\t\tretus\tdsds\t\n";
    table("now.tsv", fewer);
    const SimRun run = run_here({"matrix", kExample.string(), "now.tsv", "--baseline", "prev.json",
                                 "--fail-on", "changed"});
    // A SKU that is new or gone has nothing to be compared with, so it is noted and does not trip
    // --fail-on changed.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("quarnel-sim: now.tsv:9: note: brand-new is new since prev.json\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("quarnel-sim: prev.json: note: factory (skus.tsv:9 then) is gone from "
                           "now.tsv\n"),
              std::string::npos)
        << run.err;

    // A real JSON document of the simulator that is no matrix, for the second of the bad
    // baselines.
    const SimRun boot_doc = boot({});
    ASSERT_EQ(boot_doc.status, 0) << boot_doc.err;
    struct Bad {
        const char* name;
        std::string content;
        std::string error;
    };
    // Each entry gets one step further than a file that is no JSON: valid JSON without rows,
    // another schema version, a row without a label, and a result that is a whole number but
    // larger than the 2147483647 an int holds.
    const Bad bad[] = {
        {"no JSON", "sku\tarchive\n", "prev.json: is no JSON document"},
        {"a boot's document", boot_doc.out, "prev.json: holds no \"rows\" of a matrix"},
        {"another schema", "{\"schema_version\": 2, \"rows\": []}",
         "prev.json: is no matrix document of schema_version 1"},
        {"a row without its label", "{\"schema_version\": 1, \"rows\": [{\"result\": 0}]}",
         "prev.json: row 1: has no \"sku\" label"},
        {"a result past an int",
         "{\"schema_version\": 1, \"rows\": [{\"sku\": \"a\", \"result\": 99999999999}]}",
         "prev.json: row 1: has no whole-number \"result\""},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        write_file(work_ / "prev.json", b.content);
        const SimRun r =
            run_here({"matrix", kExample.string(), "skus.tsv", "--baseline", "prev.json"});
        EXPECT_EQ(r.status, 65) << r.err;
        // The hint in brackets closes each of these errors, so it is matched along with the cause.
        EXPECT_NE(r.err.find("quarnel-sim: " + b.error +
                             " (--baseline takes a matrix run stored "
                             "by --format json)"),
                  std::string::npos)
            << r.err;
    }
}

// --write-allow: today's failures as an allow file that the next run's --allow-file takes,
// written whole once the matrix has run, in place of the allow file it read.
TEST_F(MatrixCiTest, WriteAllowListsTodaysFailuresAndReplacesTheFileOnlyOnceRun) {
    table("skus.tsv", read_file(kExample / "skus.tsv"));
    const Args gate = {"matrix", kExample.string(), "skus.tsv", "--fail-on", "fallback"};
    Args args = gate;
    args.insert(args.end(), {"--write-allow", "allow.txt"});
    const SimRun first = run_here(args);
    // Writing the list does not excuse the run that writes it: it still exits 1 on the SKUs it
    // lists.
    EXPECT_EQ(first.status, 1) << first.err;
    const std::vector<std::string> written = lines_of(read_file(work_ / "allow.txt"));
    // The heading is a comment, which an allow file may hold, and the SKUs follow in the order of
    // the table.
    EXPECT_EQ(written,
              (std::vector<std::string>{
                  "# SKUs of skus.tsv that trip --fail-on fallback, one a line "
                  "(quarnel-sim matrix --write-allow)",
                  "us-retail", "us-single-sim", "dvt2a-board", "eu-radio-27", "unknown-board"}));
    // The file read and the file written are one: the run reads the old list whole.
    args.insert(args.end(), {"--allow-file", "allow.txt"});
    const SimRun second = run_here(args);
    EXPECT_EQ(second.status, 0) << second.err;
    // The second run passes because its SKUs are allowed, yet it writes the same list again: a SKU
    // that trips the rule is listed whether or not it was let through. If allowed SKUs were left
    // out, the new file would be empty and the next run would fail.
    EXPECT_EQ(lines_of(read_file(work_ / "allow.txt")), written);
    // A run that stops before the matrix leaves the file as it was, and no scratch file.
    table("broken.tsv", "sku\tro.carrier\nx\n");
    const SimRun broken = run_here({"matrix", kExample.string(), "broken.tsv", "--fail-on",
                                    "fallback", "--write-allow", "allow.txt"});
    // The row has one cell under two columns, so the table is refused before any SKU is judged.
    EXPECT_EQ(broken.status, 65) << broken.err;
    EXPECT_EQ(lines_of(read_file(work_ / "allow.txt")), written);
    int files = 0;
    for (const auto& e : fs::directory_iterator(work_)) {
        // Adds 1 for each name that starts with "allow.txt". The file itself is the one expected;
        // a scratch file named after it would make the count two.
        files += e.path().filename().string().rfind("allow.txt", 0) == 0;
    }
    EXPECT_EQ(files, 1);
    // A directory that cannot take the file is named before anything runs.
    const SimRun nowhere = run_here({"matrix", kExample.string(), "skus.tsv", "--fail-on",
                                     "fallback", "--write-allow", "no/such/allow.txt"});
    EXPECT_EQ(nowhere.status, 65) << nowhere.err;
    EXPECT_NE(nowhere.err.find("--write-allow no/such/allow.txt: No such file or directory"),
              std::string::npos)
        << nowhere.err;
}

// Each option depends on another word of the command line, and the message has to name the one
// that is missing. No file named here is written by the test, so status 64 shows that the refusal
// comes before any of them is read.
TEST_F(MatrixCiTest, BaselineOptionsGoWithTheMatrixAndEachOther) {
    struct Case {
        Args args;
        std::string error;
    };
    const Case cases[] = {
        {{"--baseline", "prev.json"}, "--baseline compares a matrix with a stored one"},
        {{"matrix", "--fail-on", "changed"},
         "--fail-on changed compares with a --baseline, which is not given"},
        {{"matrix", "--write-allow", "allow.txt"},
         "--write-allow writes the SKUs that trip the matrix's --fail-on, which is not given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const SimRun run = sim(c.args);
        EXPECT_EQ(run.status, 64);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace simtest
