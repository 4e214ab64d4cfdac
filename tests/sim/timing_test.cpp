// quarnel-sim: each phase of the library's call timed from its own log lines, in the story, the
// JSON document and a plot drawn as SVG and rendered by a real browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

const fs::path kSvgCheck = kSourceDir / "tests" / "sim" / "svg_check.py";
const char* const kPhases[] = {"profile and ladder", "EFS copy", "port wait", "tool's run"};

// The time rows of a story: each phase's text after its name ("7.002 s", "not logged"), and
// the total's under "total".
std::map<std::string, std::string> time_rows(const std::string& out) {
    // The block opens with a line labelled "time" and goes on as long as lines start with 12
    // blanks, the width of the label column. in_time keeps indented lines under other labels from
    // being read as phases.
    std::map<std::string, std::string> rows;
    bool in_time = false;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("time        ", 0) == 0) {
            in_time = true;
            // "time        12.040 s from the call's first line" gives "12.040 s". Without " from
            // the call's" the length is still huge after the subtraction, so the rest of the line
            // is taken.
            rows["total"] = line.substr(12, line.find(" from the call's") - 12);
            continue;
        }
        if (!in_time || line.rfind("            ", 0) != 0) {
            // A line with another label closes the block, so its own continuation lines are passed
            // over.
            in_time = false;
            continue;
        }
        const std::string text = line.substr(12);
        for (const char* phase : kPhases) {
            const std::string name = phase;
            const std::size_t at = text.find(name);
            if (at == std::string::npos) continue;
            // A phase without a time starts with its name, and the + 2 skips the colon and blank
            // after it. A timed one has the duration in front, as in " 7.002 s  port wait": the
            // value starts at the first non-blank and ends at the double blank.
            if (at == 0) {
                rows[name] = text.substr(name.size() + 2);  // "EFS copy: not logged"
            } else {
                std::size_t from = text.find_first_not_of(' ');
                rows[name] = text.substr(from, text.find("  ", from) - from);  // "7.002 s"
            }
        }
    }
    return rows;
}

double seconds_of(const std::string& text) {
    // strtod stops at the blank before the unit: "7.002 s" gives 7.002. Text that starts with no
    // number gives 0.
    return std::strtod(text.c_str(), nullptr);
}

// A threadtime capture moved onto a clock of the test's own: its first line at `start_s`
// seconds past midnight of 01-02, each later line `step_ms` after the one before, or, with
// step_ms 0, as far from the first as it was. A boot whose length the test asserts is given
// steps, so a loaded machine's slow copy cannot move its end.
std::string restamped(const std::string& capture, long start_s, long step_ms) {
    const auto ms_of = [](const std::string& line, long* ms) {
        int mon, day, h, m, s, milli;
        if (std::sscanf(line.c_str(), "%2d-%2d %2d:%2d:%2d.%3d", &mon, &day, &h, &m, &s, &milli) !=
            6)
            return false;
        *ms = ((day * 24L + h) * 60 + m) * 60000L + s * 1000L + milli;
        return line.size() > 18 && line[18] == ' ';
    };
    std::string out;
    std::istringstream in(capture);
    long first = -1, n = 0;
    for (std::string line; std::getline(in, line);) {
        long at = 0;
        if (!ms_of(line, &at)) {
            out += line + "\n";
            continue;
        }
        if (first < 0) first = at;
        const long t = start_s * 1000 + (step_ms != 0 ? n++ * step_ms : at - first);
        char stamp[32];
        std::snprintf(stamp, sizeof(stamp), "01-02 %02ld:%02ld:%02ld.%03ld", t / 3600000 % 24,
                      t / 60000 % 60, t / 1000 % 60, t % 1000);
        out += stamp + line.substr(18) + "\n";
    }
    return out;
}

class TimingTest : public SimTest {
  protected:
    // what selects the kind of file, "svg" or "png". When the script fails the result is null, and
    // looking up a key in a const null value throws, which GoogleTest reports as a failure of the
    // test.
    json check(const char* what, const fs::path& file) {
        const SimRun r = spawn({"python3", kSvgCheck.string(), what, file.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? json::parse(r.out) : json();
    }

    // Headless chromium's picture of the page at plot in a window of size ("800,600"), as png,
    // started as the machine's closed network and a root user need.
    SimRun screenshot(const std::string& browser, const fs::path& plot, const fs::path& png,
                      const char* size) {
        Args words = {"timeout", "-k", "5", "50", browser, "--headless", "--disable-gpu"};
        if (geteuid() == 0) words.push_back("--no-sandbox");
        words.insert(
            words.end(),
            {"--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--no-first-run", "--user-data-dir=" + (work_ / "chromium-profile").string(),
             "--screenshot=" + png.string(), std::string("--window-size=") + size,
             "file://" + plot.string()});
        return spawn(words, work_, {"HOME=" + work_.string()});
    }
};

// Times one boot twice, from the JSON document and from the log file it wrote, and requires both
// to agree.
TEST_F(TimingTest, BootAndItsExplainedLogTimeEachPhaseOnTheLibrarysClock) {
    const fs::path log = work_ / "boot.log";
    // --time-scale: the library's clock counts every pause in full, so the 7 s wait is 7 s on it.
    const SimRun run = boot({"--port-after", "7", "--time-scale", "1000", "--log", log.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const json& phases = run.doc["phases"];
    for (const char* id : {"profile", "efs_copy", "port_wait", "tool", "total"}) {
        SCOPED_TRACE(id);
        // Stops at a phase that was not timed, since the checks after it need numbers.
        ASSERT_EQ(phases[id]["state"], "timed") << phases.dump(2);
        EXPECT_GE(phases[id]["start"].get<double>(), phases["total"]["start"].get<double>());
        EXPECT_LE(phases[id]["end"].get<double>(), phases["total"]["end"].get<double>());
    }
    const double wait = phases["port_wait"]["seconds"];
    // With 20 ms pauses for the first 5 s and 100 ms pauses after that, 250 + 20 pauses lead to
    // the query at 7.0 s, so the port is found there or soon after. The half second above leaves
    // room for the time between pauses.
    EXPECT_GE(wait, 7.0);
    EXPECT_LT(wait, 7.5);
    // The wait runs from the line that starts it to the one that answers it.
    for (const json& r : run.doc["log"]) {
        const std::string text = r["text"];
        // rfind with position 0 asks whether the text starts with the phrase.
        if (text.rfind("Testing if file(port)", 0) == 0) {
            EXPECT_EQ(r["time"], phases["port_wait"]["start"]);
        }
        if (text.find(": located") != std::string::npos) {
            EXPECT_EQ(r["time"], phases["port_wait"]["end"]);
        }
    }
    // The wait and the tool's run do not overlap, and both lie inside the call, so the total is at
    // least their sum.
    EXPECT_GE(phases["total"]["seconds"].get<double>(),
              wait + phases["tool"]["seconds"].get<double>());

    // The capture of the same boot tells the same phases, to logcat's millisecond.
    const SimRun explained = sim({"explain", log.string()});
    ASSERT_EQ(explained.status, 0) << explained.err;
    EXPECT_NE(explained.out.find(" from the call's first line to its last, on the phone's clock"),
              std::string::npos)
        << explained.out;
    const auto rows = time_rows(explained.out);
    // Pairs the story's wording with the ids of the JSON document.
    const std::pair<const char*, const char*> named[] = {{"profile and ladder", "profile"},
                                                         {"EFS copy", "efs_copy"},
                                                         {"port wait", "port_wait"},
                                                         {"tool's run", "tool"},
                                                         {"total", "total"}};
    for (const auto& [name, id] : named) {
        SCOPED_TRACE(name);
        ASSERT_EQ(rows.count(name), 1u) << explained.out;
        // A capture keeps milliseconds, so the start, the end and the printed difference may each
        // be off by part of one.
        EXPECT_NEAR(seconds_of(rows.at(name)), phases[id]["seconds"].get<double>(), 0.0025)
            << explained.out;
    }
}

// A phase the call did not get to must say "not logged", with null for its seconds instead of a
// zero that would read as a measured time.
TEST_F(TimingTest, PhasesTheLibraryNeverReachedAreNotLogged) {
    struct Case {
        const char* name;
        Args args;
        std::map<std::string, std::string> states;  // by id; the others timed
    };
    // Without a port the wait itself is still timed, as the library waits to the end before it
    // gives up. A refused link type ends before the first query, so the wait is missing as well.
    // The last case expects nothing in states: with no archive found, all five entries are still
    // timed.
    const Case cases[] = {
        {"no port: the library gives up",
         {"--no-port", "--time-scale", "1000000"},
         {{"tool", "not logged"}}},
        {"a link type refused",
         {"--link", "USB"},
         {{"port_wait", "not logged"}, {"tool", "not logged"}}},
        {"no archive",
         {"--prop", "ro.vendor.hw.hwrev=0xC001", "--prop", "ro.carrier=", "--prop",
          "ro.vendor.hw.device="},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimRun run = boot(c.args);
        ASSERT_TRUE(run.doc.contains("phases")) << run.out << run.err;
        const json& phases = run.doc["phases"];
        for (const char* id : {"profile", "efs_copy", "port_wait", "tool", "total"}) {
            SCOPED_TRACE(id);
            // An id missing from states falls back to "timed", so a case lists just its
            // exceptions.
            const auto want = c.states.find(id);
            const std::string state = want == c.states.end() ? "timed" : want->second;
            EXPECT_EQ(phases[id]["state"], state) << phases.dump(2);
            EXPECT_EQ(phases[id]["seconds"].is_null(), state != "timed");
        }
        if (c.states.count("tool") != 0) {
            // The text says so too.
            const SimRun text = sim(c.args);
            // operator[] gives "" for a row that is missing, so the comparison fails instead of
            // throwing.
            EXPECT_EQ(time_rows(text.out)["tool's run"], "not logged") << text.out;
        }
    }
}

// A capture of one boot at 2025-11-02 01:30 local time in New York, the hour the clock went
// back, with the given MDM name; zone: logcat -v zone's " -0500", or "".
std::string repeated_hour_capture(const std::string& mdm, const std::string& zone = "") {
    // The lines fix the durations the tests expect: the wait runs from 00.020 to 10.020, 10.000 s;
    // the tool from 10.030 to 12.030, 2.000 s; the call from 00.000 to 12.040.
    std::string capture;
    const auto line = [&](const char* second, const std::string& rest) {
        capture += std::string("2025-11-02 01:30:") + second + zone + "  1234  1234 " + rest + "\n";
    };
    // The name goes in as it is, which lets the caller put markup or stray bytes into the first
    // line.
    line("00.000", "I libquarnel: MDM name '" + mdm + "', Link type 'PCIe'");
    line("00.010", "I libquarnel: Using sahara mapping for SDX55M");
    line("00.020", "I libquarnel: Testing if file(port) \"/dev/mhi_pipe_2\" exists");
    line("10.020", "I libquarnel: File(port) :/dev/mhi_pipe_2: located");
    line("10.030", "E libquarnel: Running '/vendor/bin/ks -p /dev/mhi_pipe_2'");
    line("12.030", "E libquarnel: Process return value 0");
    line("12.040", "E libquarnel: Sahara transfer completed successfully");
    return capture;
}

// When times are absent or can be read two ways, the story has to say so, and the plot may not
// draw a bar for them.
TEST_F(TimingTest, ExplainSaysWhatACapturesTimesCannotTell) {
    // The simulator's own capture in -v brief, which prints no times.
    const fs::path brief = work_ / "brief.log";
    ASSERT_EQ(
        sim({"--partitions", partitions().string(), "-v", "brief", "--log", brief.string()}).status,
        0);
    write_file(work_ / "dst.log", repeated_hour_capture("SDX55M"));
    struct Case {
        const char* name;
        fs::path capture;
        std::vector<std::string> shown;
    };
    // 01:30 came twice that night. If the clock went back between two lines, an hour is added to
    // their distance, so 10.000 s may be 3610.000 s and 12.040 s may be 3612.040 s.
    const Case cases[] = {
        {"no times",
         brief,
         {"time        the capture carries no times (logcat -v brief, tag and process print "
          "none)"}},
        {"the repeated hour",
         work_ / "dst.log",
         {"port wait: ambiguous: 10.000 s or 3610.000 s",
          "tool's run: ambiguous: 2.000 s or 3602.000 s",
          "time        ambiguous: 12.040 s or 3612.040 s from the call's first line",
          "logcat -v zone or -v epoch can tell"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path plot = work_ / "plot.svg";
        // The capture names no zone, so the doubt exists just for a reader in a zone that repeats
        // the hour. spawn() puts these variables before the inherited ones, so this TZ is the one
        // found first.
        const SimRun explained =
            spawn({QUARNEL_SIM, "explain", c.capture.string(), "--plot", plot.string()}, {},
                  {"TZ=America/New_York"});
        ASSERT_EQ(explained.status, 0) << explained.err;
        for (const std::string& s : c.shown) {
            EXPECT_NE(explained.out.find(s), std::string::npos) << s << "\n" << explained.out;
        }
        // A wait without a time must not appear as a measured zero either.
        EXPECT_EQ(explained.out.find(" 0.000 s  port wait"), std::string::npos) << explained.out;
        // No duration is invented on the plot either: no bar without a time.
        const json svg = check("svg", plot);
        EXPECT_EQ(svg["bars"], 0) << svg.dump();
    }
}

// Names taken from a capture must arrive in the SVG as text: the file stays well-formed, gains no
// element from them and still shows them.
TEST_F(TimingTest, HostileNamesInACaptureMakeAWellFormedPlot) {
    // Holds a tag, a ready-made entity, the end of a CDATA section and the start of a comment.
    // After these come \x01, which XML 1.0 does not allow, and two bytes that are not valid UTF-8.
    const std::string hostile = "<script>alert(1)</script>&amp;]]><!-- \x01\xff\xc3";
    // Another program's line under a tag of markup, which the story passes over.
    const std::string foreign =
        "2025-11-02 01:30:00.005  1234  1234 W <script>&]]>: libquarnel <svg onload=x>\n";
    const std::string plain = repeated_hour_capture(hostile);
    // The start of the second line. The foreign line, at 00.005, goes in there, between 00.000 and
    // 00.010, so the capture stays in time order.
    const std::size_t second = plain.find('\n') + 1;
    write_file(work_ / "hostile &<x>.log",
               plain.substr(0, second) + foreign + plain.substr(second));
    // Also timed, in a zone: the bars are drawn.
    write_file(work_ / "zoned.log", repeated_hour_capture(hostile, " -0500"));
    // zoned.log has to come last: both runs write the same plot.svg, and the bar count after the
    // loop reads what is left.
    for (const char* name : {"hostile &<x>.log", "zoned.log"}) {
        SCOPED_TRACE(name);
        const fs::path plot = work_ / "plot.svg";
        const SimRun explained =
            spawn({QUARNEL_SIM, "explain", (work_ / name).string(), "--plot", plot.string()}, {},
                  {"TZ=America/New_York"});
        ASSERT_EQ(explained.status, 0) << explained.err;
        const json svg = check("svg", plot);
        // check() gives null when the script fails; stopping here avoids lookups on it.
        ASSERT_TRUE(svg.is_object());
        EXPECT_EQ(svg["root"], "{http://www.w3.org/2000/svg}svg");
        EXPECT_EQ(svg["scripts"], 0);
        EXPECT_EQ(svg["foreign"], json::array());
        bool shown = false;
        for (const json& t : svg["texts"]) {
            // Compared up to the start of the comment marker, since the bytes behind it cannot
            // stand in XML as they are.
            shown = shown || t.get<std::string>().find("<script>alert(1)</script>&amp;]]><!-- ") !=
                                 std::string::npos;
        }
        EXPECT_TRUE(shown) << svg.dump();
        // The first text names the capture, and the file name with & and < has to come back from
        // the parser unchanged.
        EXPECT_NE(svg["texts"][0].get<std::string>().find(name), std::string::npos) << svg.dump();
    }
    const json zoned_svg = check("svg", work_ / "plot.svg");
    EXPECT_EQ(zoned_svg["bars"], 3) << zoned_svg.dump();  // the wait, the tool, the total
}

// The program NAME on PATH, or "" when it is not installed: Debian's chromium, and
// rsvg-convert of librsvg2-bin.
std::string on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path p = fs::path(dir) / name;
        if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
    }
    return "";
}

TEST_F(TimingTest, TheBootsPlotRendersInABrowser) {
    const fs::path plot = work_ / "boot.svg";
    const SimRun run = sim({"--partitions", partitions().string(), "--port-after", "7",
                            "--time-scale", "1000", "--plot", plot.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const json svg = check("svg", plot);
    EXPECT_EQ(svg["bars"], 5) << svg.dump();  // four phases and the total
    EXPECT_EQ(svg["scripts"], 0);

    const std::string browser = on_path("chromium");
    if (browser.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup-debian.sh)";
    const fs::path shot = work_ / "boot.png";
    const SimRun rendered = screenshot(browser, plot, shot, "800,600");
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    ASSERT_TRUE(fs::exists(shot)) << rendered.err;
    const json png = check("png", shot);
    EXPECT_EQ(png["width"], 800);
    EXPECT_GT(png["nonwhite"].get<long long>(), 2000) << png.dump();
    // The port wait's bar, 7 s of a 10 s axis that is logarithmic above 1 ms, spans some 380
    // of its 480 pixels, 14 high.
    EXPECT_GT(png["blue"].get<long long>(), 4000) << png.dump();
}

TEST_F(TimingTest, OneAxisShowsAHundredSecondWaitAndAFewMillisecondBootWithTheirEnds) {
    // Three boots a bench sees in one capture: one booted in a few milliseconds, one whose
    // port never came (100 s of polling on the library's clock), one whose tool exited 11.
    struct Boot {
        Args args;
        int pid;
        const char* end;        // the mark's kind
        long start_s, step_ms;  // where the test's clock puts it (restamped)
    };
    const Boot boots[] = {
        {{}, 1001, "booted", 36000, 1},
        {{"--no-port", "--time-scale", "1000000"}, 1002, "failed", 36060, 0},
        {{"--tool-exit", "11"}, 1003, "tool-exit", 36300, 1},
    };
    std::string capture;
    for (const Boot& b : boots) {
        Args args = b.args;
        args.insert(args.end(), {"--partitions", partitions().string()});
        const SimRun run = sim(args);
        capture += restamped(rewritten(log_of(run.out), "threadtime", b.pid), b.start_s, b.step_ms);
    }
    write_file(work_ / "bench.log", capture);
    const fs::path figure = work_ / "bench.svg";
    const SimRun explained =
        sim({"explain", (work_ / "bench.log").string(), "--plot", figure.string()});
    ASSERT_EQ(explained.status, 0) << explained.err;
    // A boot's own plot is drawn the same way: its axis and its end.
    const fs::path own = work_ / "no-port.svg";
    const SimRun no_port = sim({"--no-port", "--time-scale", "1000000", "--partitions",
                                partitions().string(), "--plot", own.string()});
    ASSERT_EQ(no_port.status, 1) << no_port.err;

    // Read from the document: the axis's ticks, once each, a decade apart from 1 ms to 100 s,
    // and left to right; each boot's mark, where its last line came on that axis.
    const auto tick_x = [](const json& svg, const std::string& text) {
        for (const json& t : svg["ticks"]) {
            if (t[0] == text) return t[1].get<double>();
        }
        return -1.0;
    };
    for (const fs::path& plot : {figure, own}) {
        SCOPED_TRACE(plot.filename().string());
        const json svg = check("svg", plot);
        ASSERT_TRUE(svg.is_object());
        std::vector<std::string> ticks;
        for (const json& t : svg["ticks"]) ticks.push_back(t[0]);
        EXPECT_EQ(ticks, (std::vector<std::string>{"0", "1 ms", "10 ms", "100 ms", "1 s", "10 s",
                                                   "100 s"}))
            << svg.dump();
        for (std::size_t i = 1; i < svg["ticks"].size(); ++i) {
            EXPECT_GT(svg["ticks"][i][1].get<double>(), svg["ticks"][i - 1][1].get<double>() + 20);
        }
        const json& marks = svg["marks"];
        const double hundred_s = tick_x(svg, "100 s");
        if (plot == own) {
            ASSERT_EQ(marks.size(), 1u) << svg.dump();
            EXPECT_EQ(marks[0][0], "failed");
            EXPECT_NEAR(marks[0][1].get<double>(), hundred_s, 3) << svg.dump();
            continue;
        }
        ASSERT_EQ(marks.size(), 3u) << svg.dump();
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(marks[i][0], boots[i].end);
        // The quick boots end between 1 ms and 100 ms; the one that waited, at 100 s.
        for (std::size_t i : {0u, 2u}) {
            EXPECT_GT(marks[i][1].get<double>(), tick_x(svg, "1 ms")) << svg.dump();
            EXPECT_LT(marks[i][1].get<double>(), tick_x(svg, "100 ms")) << svg.dump();
        }
        EXPECT_NEAR(marks[1][1].get<double>(), hundred_s, 3) << svg.dump();
        // Both read: the few-millisecond boot's total bar is tens of pixels wide, the wait's
        // bar most of the axis.
        double widest = 0, quick_total = 0;
        for (const json& b : svg["bar_boxes"]) widest = std::max(widest, b[1].get<double>());
        quick_total = svg["bar_boxes"][4][1];  // the first boot's five bars end in its total
        EXPECT_GT(quick_total, 20) << svg.dump();
        EXPECT_GT(widest, 300) << svg.dump();
    }

    // Read from the pictures a real browser and rsvg draw of the figure: the bars' blue and
    // each end mark's colour (its square and its dashed line) are there.
    std::vector<std::pair<std::string, fs::path>> pictures;
    if (const std::string rsvg = on_path("rsvg-convert"); !rsvg.empty()) {
        const fs::path png = work_ / "bench-rsvg.png";
        const SimRun r = spawn({rsvg, figure.string(), "-o", png.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        pictures.emplace_back("rsvg-convert", png);
    }
    if (const std::string browser = on_path("chromium"); !browser.empty()) {
        const fs::path png = work_ / "bench-chromium.png";
        const SimRun r = screenshot(browser, figure, png, "900,700");
        ASSERT_EQ(r.status, 0) << r.err;
        pictures.emplace_back("chromium", png);
    }
    if (pictures.size() < 2) {
        GTEST_SKIP() << "rsvg-convert or chromium is not installed (scripts/setup-debian.sh)";
    }
    for (const auto& [renderer, png_file] : pictures) {
        SCOPED_TRACE(renderer);
        const json png = check("png", png_file);
        EXPECT_GT(png["blue"].get<long long>(), 4000) << png.dump();
        for (const char* end : {"booted", "failed", "tool-exit"}) {
            // A 10 by 10 square and a dashed line some 90 pixels down its group.
            EXPECT_GT(png[end].get<long long>(), 100) << end << " " << png.dump();
        }
    }
}

}  // namespace
}  // namespace simtest
