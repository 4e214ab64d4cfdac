// quarnel-sim explain on what the field sends: every layout logcat prints, text as Windows
// writes it, dumpstate bugreports (.txt and adb bugreport's .zip), clocks that cross a year or
// go back an hour, and captures built to cost: endless, binary, or made of many tiny boots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "fixture.h"

namespace simtest {
namespace {

// One line of a threadtime capture.
struct Entry {
    // Fixed at 18 characters: utc_seconds and time_text cut the month, day, hour, minute, second
    // and milliseconds out by position, so a time of another shape would be read wrongly.
    std::string time;  // "12-22 17:30:52.100"
    int pid = 0, tid = 0;
    // priority must hold at least its one letter, since as_logcat reads its first character.
    std::string priority, tag, text;
};

// Keeps the lines that have the threadtime shape and drops others without complaint, such as
// logcat's "beginning of" banners. Callers that need entries have to check the size themselves.
std::vector<Entry> entries_of(const std::string& capture) {
    std::vector<Entry> entries;
    // Blanks that pad a short tag fall outside the tag's group, so "ks      : text" gives the tag
    // "ks". The expression is compiled once, ahead of the loop, because building it costs far more
    // than a match.
    const std::regex threadtime(
        R"((\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d) +(\d+) +(\d+) ([VDIWEF]) (\S+) *: (.*))");
    for (const std::string& line : lines_of(capture)) {
        std::smatch m;
        if (!std::regex_match(line, m, threadtime)) continue;
        entries.push_back({m[1], std::stoi(m[2]), std::stoi(m[3]), m[4], m[5], m[6]});
    }
    return entries;
}

// How logcat -v prints a line: the base layout and its modifiers.
struct Layout {
    // The test tables fill this by position: uid, year, usec, zone, epoch, monotonic, color.
    // {"threadtime", "", false, false, false, true} is therefore -v epoch, and a new modifier
    // belongs at the end, or the existing rows would silently change meaning. It is not explicit,
    // so that a braced list can initialise a Layout inside a table row.
    Layout(std::string base_, std::string uid_ = "", bool year_ = false, bool usec_ = false,
           bool zone_ = false, bool epoch_ = false, bool monotonic_ = false, bool color_ = false)
        : base(std::move(base_)),
          uid(std::move(uid_)),
          year(year_),
          usec(usec_),
          zone(zone_),
          epoch(epoch_),
          monotonic(monotonic_),
          color(color_) {}

    std::string base;  // threadtime, time, brief, process, tag, long, thread, raw
    std::string uid;   // -v uid: "1000", "radio", "u0_a123"; "" without
    bool year;         // -v year (2025)
    bool usec;         // -v usec
    bool zone;         // -v zone (" +0000")
    bool epoch;        // -v epoch
    bool monotonic;    // -v monotonic
    bool color;        // -v color
};

// Reads the time as UTC through timegm, so the zone of the machine running the tests has no say.
// The milliseconds are dropped; time_text adds them back from the string.
long long utc_seconds(const std::string& time, int year) {
    tm t{};
    t.tm_year = year - 1900;
    // tm counts months from 0 and years from 1900, so "12" is stored as 11 and 2025 as 125.
    t.tm_mon = std::stoi(time.substr(0, 2)) - 1;
    t.tm_mday = std::stoi(time.substr(3, 2));
    t.tm_hour = std::stoi(time.substr(6, 2));
    t.tm_min = std::stoi(time.substr(9, 2));
    t.tm_sec = std::stoi(time.substr(12, 2));
    return static_cast<long long>(timegm(&t));
}

// Epoch and monotonic replace the date altogether, so year, usec and zone have no effect with
// them, and epoch wins if both are set.
std::string time_text(const Entry& e, const Layout& l, long long first_s) {
    const std::string ms = e.time.substr(15, 3);
    char text[64];
    if (l.epoch || l.monotonic) {
        const long long s = utc_seconds(e.time, 2025);
        // Monotonic time starts at 7 seconds for the first entry: with first_s at 17:30:52, an
        // entry at 17:30:54.100 prints as "     9.100". Epoch seconds are padded to 19 columns and
        // monotonic ones to 6.
        std::snprintf(text, sizeof(text), l.epoch ? "%19lld.%s" : "%6lld.%s",
                      l.epoch ? s : s - first_s + 7, ms.c_str());
        return text;
    }
    // Microseconds are made by adding three fixed digits to the milliseconds. With year, usec and
    // zone all set, "12-22 17:30:52.100" becomes "2025-12-22 17:30:52.100042 +0000".
    std::string t = (l.year ? "2025-" : "") + e.time + (l.usec ? "042" : "");
    if (l.zone) t += " +0000";
    return t;
}

// Prints the entries in order, one record each. A base that no branch names falls through to the
// last one, which prints the message alone, as raw does.
std::string as_logcat(const std::vector<Entry>& entries, const Layout& l) {
    std::string out;
    // The monotonic clock counts from the first entry of this call, so parts printed by separate
    // calls and then joined each start at 7 seconds again.
    const long long first_s = entries.empty() ? 0 : utc_seconds(entries[0].time, 2025);
    for (const Entry& e : entries) {
        const std::string when = time_text(e, l, first_s);
        const char p = e.priority[0];
        char uid[32] = "";
        // The uid is right-aligned in five columns with a colon after it: "1000" becomes " 1000:",
        // while "u0_a123" is wider and is printed whole. Without a uid the string stays empty and
        // the column disappears.
        if (!l.uid.empty()) std::snprintf(uid, sizeof(uid), "%5s:", l.uid.c_str());
        // An entry has to fit in 8191 characters with its prefix; snprintf cuts a longer one, and
        // its newline is lost with the rest.
        char line[8192];
        const char* tag = e.tag.c_str();
        const char* text = e.text.c_str();
        if (l.base == "threadtime") {
            std::string u = uid;
            // threadtime sets the uid off with a blank where the other layouts use a colon, so the
            // last character is swapped: " 1000:" becomes " 1000 ". That leaves three number
            // columns in a row, and a reader must not take the first for the pid.
            if (!u.empty()) u.back() = ' ';
            std::snprintf(line, sizeof(line), "%s %s%5d %5d %c %-8s: %s\n", when.c_str(), u.c_str(),
                          e.pid, e.tid, p, tag, text);
        } else if (l.base == "time") {
            std::snprintf(line, sizeof(line), "%s %c/%-8s(%s%5d): %s\n", when.c_str(), p, tag, uid,
                          e.pid, text);
        } else if (l.base == "brief") {
            std::snprintf(line, sizeof(line), "%c/%-8s(%s%5d): %s\n", p, tag, uid, e.pid, text);
        } else if (l.base == "process") {
            std::snprintf(line, sizeof(line), "%c(%s%5d) %s  (%s)\n", p, uid, e.pid, text, tag);
        } else if (l.base == "tag") {
            std::snprintf(line, sizeof(line), "%c/%-8s: %s\n", p, tag, text);
        } else if (l.base == "thread") {
            // No tag is printed here, so the library's lines cannot be told from another
            // program's; NamesTheLayoutItCannotRead depends on that.
            std::snprintf(line, sizeof(line), "%c(%s%5d:%5d) %s\n", p, uid, e.pid, e.tid, text);
        } else if (l.base == "long") {
            // One entry covers several lines: a header in brackets, the message, then a blank line
            // that separates it from the next entry.
            std::snprintf(line, sizeof(line), "[ %s %s%5d:%5d %c/%-8s ]\n%s\n\n", when.c_str(), uid,
                          e.pid, e.tid, p, tag, text);
        } else {
            std::snprintf(line, sizeof(line), "%s\n", text);
        }
        if (l.color) {
            // The letter's code modulo 4 picks the colour: 'W' is 87 and takes index 3, while 'E'
            // (69) and 'I' (73) share index 1. The colours do not rank severity; they only put
            // realistic escapes around the text.
            const int colors[] = {75, 40, 166, 196};
            std::string colored;
            // Each line is wrapped by itself, so with the long layout the header and the message
            // both begin with an escape and end with a reset.
            for (const std::string& part : lines_of(line)) {
                colored += "\x1B[38;5;" + std::to_string(colors[p % 4]) + "m" + part + "\x1B[0m\n";
            }
            out += colored;
        } else {
            out += line;
        }
    }
    return out;
}

// Lines of other programs, as every capture has them around the library's.
std::vector<Entry> others(const std::string& time) {
    // Chosen to resemble the library's lines: libquarnel_other begins with the library's tag, so
    // matching by prefix would claim it, and the last line has both a pid of 1000, like the uid in
    // the tables, and "(1000): " inside its message.
    return {{time, 612, 612, "I", "ActivityManager", "Start proc 1234:com.android.phone/1001"},
            {time, 700, 701, "E", "libquarnel_other", "not ours"},
            {time, 1000, 1000, "W", "QMI_FW", "modem not ready (1000): retry"}};
}

// Splits the text and joins it again with the given ending, so a last line without a newline gains
// an ending too.
std::string with_line_ends(const std::string& text, const std::string& end) {
    std::string out;
    for (const std::string& line : lines_of(text)) out += line + end;
    return out;
}

// Cuts the report from its first "===" up to the properties section, or to the end when there is
// none. Output without any story gives "", which makes the comparisons that follow fail rather
// than match other text.
std::string story_part(const std::string& out) {
    const std::size_t start = out.find("===");
    const std::size_t end = out.find("--- properties the library reads");
    if (start == std::string::npos) return "";
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Every test starts from one real simulated boot. Its log, in boot_, is reshaped into captures,
// and the simulator's own account of it, in run_, is what the explained story has to equal.
class ExplainFieldTest : public SimTest {
  protected:
    // A real boot of the example, its log as the phone's logcat would show it.
    void SetUp() override {
        SimTest::SetUp();
        run_ = sim({"--partitions", partitions().string()});
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // successful run_ and a filled boot_.
        ASSERT_EQ(run_.status, 0) << run_.err;
        boot_ = entries_of(log_of(run_.out));
        // One known pid for all entries lets tests look for "pid 4321", and keeps the log a single
        // boot whatever pid the run really had.
        for (Entry& e : boot_) e.pid = e.tid = 4321;
        // Guards against a log that no longer matches the threadtime pattern. Later code takes
        // boot_[0] and splits the entries at begin() + 2 without checking again.
        ASSERT_GT(boot_.size(), 10u);
    }

    // TZ is pinned to UTC unless a test passes its own, since most captures carry local times
    // without a zone and would otherwise be read by the machine's setting.
    SimRun explain(const fs::path& capture, const Args& env = {"TZ=UTC"}) {
        return spawn({QUARNEL_SIM, "explain", capture.string()}, {}, env);
    }

    // The boot's times set: those before the port wait's answer to from, the rest to to.
    std::vector<Entry> timed(const std::string& from, const std::string& to) const {
        std::vector<Entry> entries = boot_;
        bool answered = false;
        for (Entry& e : entries) {
            // Once the entry holding ": located" is met, the flag stays set, so that entry and
            // those after it get the second time. The difference between the two times is then the
            // length of the port wait.
            answered = answered || e.text.find(": located") != std::string::npos;
            e.time = answered ? to : from;
        }
        return entries;
    }

    // The reference run: told_by_log(what_happened(run_.out)) is the expected story in most tests
    // here.
    SimRun run_;
    std::vector<Entry> boot_;
};

// One boot is printed in each layout between lines of other programs, and each time it has to give
// the same story as the run it came from.
TEST_F(ExplainFieldTest, ReadsEveryLayoutAndModifierLogcatPrints) {
    const std::vector<Entry> foreign = others(boot_[0].time);
    struct Case {
        const char* name;
        Layout layout;
        // The defaults let a row leave out both the line ending and the UTF-16 step.
        std::string line_end = "\n";
        bool utf16 = false;
    };
    const Case cases[] = {
        {"threadtime -v uid", {"threadtime", "1000"}},
        {"threadtime -v uid, a name", {"threadtime", "radio"}},
        {"threadtime -v uid, a long name", {"threadtime", "u0_a123"}},
        {"time -v uid", {"time", "1000"}},
        {"brief -v uid", {"brief", "radio"}},
        {"process", {"process"}},
        {"process -v uid", {"process", "1000"}},
        {"tag", {"tag"}},
        {"long", {"long"}},
        {"long -v uid", {"long", "1000"}},
        {"threadtime -v year", {"threadtime", "", true}},
        {"time -v usec", {"time", "", false, true}},
        {"threadtime -v zone", {"threadtime", "", false, false, true}},
        {"threadtime -v year -v usec -v zone -v uid", {"threadtime", "1000", true, true, true}},
        {"threadtime -v epoch", {"threadtime", "", false, false, false, true}},
        {"long -v epoch -v uid", {"long", "1000", false, false, false, true}},
        {"threadtime -v monotonic", {"threadtime", "", false, false, false, false, true}},
        {"brief -v color", {"brief", "", false, false, false, false, false, true}},
        {"threadtime -v color -v uid",
         {"threadtime", "1000", false, false, false, false, false, true}},
        {"long -v color", {"long", "", false, false, false, false, false, true}},
        {"threadtime -v uid, CR LF", {"threadtime", "1000"}, "\r\n"},
        {"threadtime -v uid, CR CR LF (adb shell logcat > file on Windows)",
         {"threadtime", "1000"},
         "\r\r\n"},
        {"threadtime, UTF-16LE with a BOM (PowerShell's > file)", {"threadtime"}, "\r\n", true},
    };
    const fs::path capture = work_ / "capture.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Foreign lines stand on both sides of the boot, so its start and end have to be found
        // from the library's own lines and not from the edges of the capture.
        std::string text =
            with_line_ends(as_logcat(foreign, c.layout) + as_logcat(boot_, c.layout) +
                               as_logcat(foreign, c.layout),
                           c.line_end);
        // Written for the UTF-16 case as well: iconv reads this file, and its output then replaces
        // it.
        write_file(capture, text);
        if (c.utf16) {
            const SimRun iconv = spawn({"iconv", "-f", "UTF-8", "-t", "UTF-16", capture.string()});
            ASSERT_EQ(iconv.status, 0) << iconv.err;
            // iconv's plain UTF-16 leaves the byte order to the implementation, so the mark is
            // checked before the capture is used as a little-endian one.
            ASSERT_EQ(iconv.out.substr(0, 2), "\xFF\xFE");  // a byte-order mark, little-endian
            write_file(capture, iconv.out);
        }
        const SimRun explained = explain(capture);
        ASSERT_EQ(explained.status, 0) << explained.err;
        EXPECT_NE(explained.out.find(": 1 boot logged by libquarnel"), std::string::npos)
            << explained.out;
        // The uid column is never the pid.
        const bool pid = c.layout.base != "tag";
        // The tag layout prints no pid, and the header has to say so instead of showing a number
        // taken from elsewhere.
        EXPECT_NE(explained.out.find(pid ? ": pid 4321, lines " : ": no pid"), std::string::npos)
            << explained.out;
        // Only what a log can tell is compared, since the simulator's own output also holds facts
        // that never reach logcat.
        EXPECT_EQ(told_by_log(explained.out), told_by_log(what_happened(run_.out)))
            << explained.out;
        const bool timed =
            c.layout.base == "threadtime" || c.layout.base == "time" || c.layout.base == "long";
        // brief, process and tag print no time, and epoch and monotonic print one in another form,
        // so the header cannot be compared with the entry's date for them.
        if (!timed || c.layout.epoch || c.layout.monotonic) continue;
        // The ", " in front of the time matters: even for a capture with year, microseconds or
        // zone, the header is expected to give the plain month-day time.
        EXPECT_NE(explained.out.find(", " + boot_[0].time + ", SDX55M over PCIe ==="),
                  std::string::npos)
            << explained.out;
    }
}

// The same boot that is readable elsewhere is printed without a field the reader needs. The
// refusal has to name the layout on standard error, with status 65 and nothing on standard output.
TEST_F(ExplainFieldTest, NamesTheLayoutItCannotRead) {
    struct Case {
        const char* name;
        Layout layout;
        std::string message;
    };
    const Case cases[] = {
        {"thread", {"thread", "1000"}, "a logcat -v thread capture, which prints no tag"},
        {"raw", {"raw"}, "the library's messages without logcat's fields (logcat -v raw?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(work_ / "capture.txt", as_logcat(boot_, c.layout));
        const SimRun explained = explain(work_ / "capture.txt");
        EXPECT_EQ(explained.status, 65);
        EXPECT_NE(explained.err.find("capture.txt: " + c.message), std::string::npos)
            << explained.err;
        EXPECT_TRUE(explained.out.empty()) << explained.out;
    }
}

// dumpstate's text: its banner, then sections, each "------ TITLE (COMMAND) ------" and its
// duration line; SYSTEM LOG is logcat -v threadtime -v printable -v uid.
std::string bugreport_text(const std::string& system_log, const std::string& properties) {
    // Both arguments have to end in a newline or be empty, because the line that closes their
    // section is joined straight on. The DUMPSYS section holds a line in the library's own shape,
    // which must not be told as a boot since the section is no log, and RADIO LOG is left without
    // lines on purpose.
    return "========================================================\n"
           "== dumpstate: 2025-12-22 17:31:00\n"
           "========================================================\n"
           "\n"
           "Build: TQ3A.230901.001\n"
           "Build fingerprint: 'quarnel/lorimet/lorimet:14/TQ3A.230901.001/1:user/release-keys'\n"
           "Bootloader: lorimet-1.0\n"
           "Radio: g5300q-230626-230818-B-10684853\n"
           "Kernel: Linux version 5.10.157-android13-4 (build-user@build-host) #1 SMP PREEMPT\n"
           "Uptime: up 0 weeks, 0 days, 0 hours, 4 minutes\n"
           "Bugreport format version: 2.0\n"
           "Dumpstate info: id=1 pid=4790 dry_run=0 parallel_run=1 args=-S bugreport_mode=\n"
           "\n"
           "------ UPTIME (uptime) ------\n"
           " 17:31:00 up 4 min,  0 users,  load average: 9.80, 5.01, 2.05\n"
           "------ 0.005s was the duration of 'UPTIME' ------\n"
           "------ SYSTEM LOG (logcat -v threadtime -v printable -v uid -d *:v) ------\n"
           "--------- beginning of main\n" +
           system_log +
           "------ 0.473s was the duration of 'SYSTEM LOG' ------\n"
           "------ EVENT LOG (logcat -b events -v threadtime -v printable -v uid -d *:v) ------\n"
           "--------- beginning of events\n"
           "12-22 17:30:50.000  1000  1501  1501 I am_proc_start: [0,1234,1001,com.android.phone]\n"
           "------ 0.021s was the duration of 'EVENT LOG' ------\n"
           "------ RADIO LOG (logcat -b radio -v threadtime -v printable -v uid -d *:v) ------\n"
           "------ 0.002s was the duration of 'RADIO LOG' ------\n"
           "------ DUMPSYS (/system/bin/dumpsys) ------\n"
           "12-22 17:30:52.100  1000   612   612 I libquarnel: MDM name 'NOT', Link type 'A LOG'\n"
           "------ 0.700s was the duration of 'DUMPSYS' ------\n"
           "------ SYSTEM PROPERTIES (getprop) ------\n" +
           properties + "------ 0.012s was the duration of 'SYSTEM PROPERTIES' ------\n";
}

// The same bugreport is given once as a text file and once inside a zip, and both have to tell the
// same boot and properties; only the name shown as the origin differs.
TEST_F(ExplainFieldTest, ReadsABugreportAsTextAndAsAdbBugreportsZip) {
    Layout uid{"threadtime", "1000"};
    const std::string log = as_logcat(others(boot_[0].time), uid) + as_logcat(boot_, uid);
    const std::string properties =
        "[dalvik.vm.heapsize]: [512m]\n"
        "[ro.boot.secure_hardware]: [1]\n"
        "[ro.boot.slot_suffix]: [_b]\n"
        "[ro.carrier]: [retus]\n"
        "[ro.vendor.hw.device]: [lorimet]\n"
        "[ro.vendor.hw.hwrev]: [0xB2B0]\n"
        "[ro.vendor.hw.radio]: [0x1A]\n"
        "[persist.vendor.radio.multisim.config]: [dsds]\n";
    const std::string text = bugreport_text(log, properties);
    const std::string entry = "bugreport-lorimet-TQ3A.230901.001-2025-12-22-17-31-00.txt";
    const fs::path dir = work_ / "zip";
    write_file(dir / entry, text);
    write_file(dir / "main_entry.txt", entry);
    write_file(dir / "version.txt", "2.0");
    write_file(dir / "dumpstate_log.txt", "dumpstate id 1: done\n");
    // A second copy of the log inside the zip: if it were read along with the main entry, the
    // report would count two boots instead of one.
    write_file(dir / "FS" / "data" / "misc" / "logd" / "logcat.01", log);
    const fs::path zip = work_ / "bugreport-lorimet-TQ3A.230901.001-2025-12-22-17-31-00.zip";
    // zip runs inside dir with relative names, so the entries are stored without the path of the
    // work directory.
    const SimRun zipped = spawn({"zip", "-q", "-r", zip.string(), "main_entry.txt", entry,
                                 "version.txt", "dumpstate_log.txt", "FS"},
                                dir);
    ASSERT_EQ(zipped.status, 0) << zipped.err;
    const std::size_t property_line =
        lines_of(text.substr(0, text.find("[ro.boot.slot_suffix]"))).size() + 1;

    struct Case {
        const char* name;
        fs::path capture;
        std::string origin;  // of a property
    };
    // A property read from the zip is traced through both names, the archive's and the entry's,
    // while the text file needs its own name only.
    const Case cases[] = {
        {"text", dir / entry, entry},
        {"zip", zip, zip.filename().string() + ": " + entry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimRun explained = explain(c.capture);
        ASSERT_EQ(explained.status, 0) << explained.err;
        // The count covers the whole bugreport, sections that are not logs included, and not just
        // the lines the story used.
        EXPECT_NE(explained.out.find(": 1 boot logged by libquarnel (" +
                                     std::to_string(lines_of(text).size()) + " lines"),
                  std::string::npos)
            << explained.out;
        EXPECT_NE(explained.out.find("SYSTEM LOG (lines "), std::string::npos) << explained.out;
        // The radio buffer was empty: its section has no line, and says so.
        EXPECT_NE(explained.out.find(", RADIO LOG (no lines)"), std::string::npos) << explained.out;
        EXPECT_NE(explained.out.find(", EVENT LOG (lines "), std::string::npos) << explained.out;
        // The properties section is cut off first, so the comparison covers the boot's story
        // alone.
        EXPECT_EQ(told_by_log(story_part(explained.out)), told_by_log(what_happened(run_.out)))
            << explained.out;
        EXPECT_NE(explained.out.find(": pid 4321, "), std::string::npos) << explained.out;
        // The properties the story took, and where from.
        EXPECT_NE(explained.out.find("--- properties the library reads, from the bugreport's "
                                     "SYSTEM PROPERTIES"),
                  std::string::npos)
            << explained.out;
        // The dots in the file names are escaped so that they match only dots. ".*" does not cross
        // a newline, which keeps the value _b, the origin and the line number on one row.
        const std::regex slot("\nro\\.boot\\.slot_suffix +_b +.*" +
                              std::regex_replace(c.origin, std::regex(R"([.])"), R"(\.)") + ":" +
                              std::to_string(property_line) + "\n");
        EXPECT_TRUE(std::regex_search(explained.out, slot)) << explained.out;
        // This property is left out of the dump above, so it has to be listed as missing from the
        // bugreport.
        EXPECT_NE(explained.out.find("ro.vendor.fsg-id "), std::string::npos);
        EXPECT_NE(explained.out.find("not in the bugreport"), std::string::npos);
        EXPECT_NE(explained.out.find("(ro.boot.secure_hardware=1)"), std::string::npos);

        // The same bugreport as the property file of a boot.
        const SimRun booted =
            sim({"--partitions", partitions().string(), "--property-file", c.capture.string()});
        ASSERT_EQ(booted.status, 0) << booted.err;
        // The dump holds the values the first run used, so a boot that takes its properties from
        // it should have nothing different to tell.
        EXPECT_EQ(told_by_log(what_happened(booted.out)), told_by_log(what_happened(run_.out)));
        EXPECT_NE(booted.out.find("ro.boot.slot_suffix                   _b       "),
                  std::string::npos)
            << booted.out;
    }
}

// The layouts a denial reaches a capture in: logcat's (logd's copy of the kernel record, under
// the denied process, with audit(0.0:N) as logd writes it), the kernel's log (dmesg, a
// bugreport's KERNEL LOG: "audit: " and the kernel's two blanks around "denied"), and auditd's.
std::string avc(const std::string& perms, const std::string& object, const std::string& source,
                const std::string& target, const std::string& tclass, bool permissive = false) {
    // Uses logd's single blanks. The denial test below replaces the first 12 characters, exactly
    // "avc: denied ", to get the kernel's spacing, so the record has to keep that beginning.
    return "avc: denied { " + perms + " } for " + object +
           " dev=\"tmpfs\" ino=123 scontext=u:r:" + source + ":s0 tcontext=u:object_r:" + target +
           ":s0 tclass=" + tclass + " permissive=" + (permissive ? "1" : "0");
}

// Each case simulates the symptom, such as a missing port, adds the denial that would explain it,
// and expects the story to name the denial as the cause and to print the missing rule first.
TEST_F(ExplainFieldTest, DenialsOnTheLibrarysPathsAreTheCauseWithTheMissingRule) {
    struct Case {
        const char* name;
        Args boot;            // the simulated boot whose log the capture holds
        std::string format;   // logcat's layout of the capture
        std::string where;    // "logcat": the denial among the log's lines; "kernel", "auditd"
        std::string denial;   // the avc record
        std::string meaning;  // in the result row, "" for the boot's own
        std::string next;     // the first next row holds it
        bool warning;         // permissive: named as a warning, the boot's story otherwise its own
    };
    const std::string kit = "examples/integration/sepolicy/";
    // The first two cases show how the target's label steers the advice. With the generic "device"
    // label the story asks for the allow rule and for a file label; with vendor_mhi_sahara_device
    // already in place the allow rule alone is enough. In both, the rule names the specific type
    // and not the one that was denied.
    const Case cases[] = {
        {"a port present but denied, logcat -v threadtime",
         {"--no-port", "--time-scale", "1000000"},
         "threadtime",
         "logcat",
         avc("getattr", "path=\"/dev/mhi_pipe_2\"", "vendor_mdm_boot", "device", "chr_file"),
         "1: SELinux denied vendor_mdm_boot getattr on the port /dev/mhi_pipe_2, so the library "
         "never saw it",
         "the missing rule, in " + kit +
             "vendor_mdm_boot.te: allow vendor_mdm_boot "
             "vendor_mhi_sahara_device:chr_file getattr; And label /dev/mhi_(.*_)?pipe_2 "
             "u:object_r:vendor_mhi_sahara_device:s0 in " +
             kit + "file_contexts",
         false},
        {"the same in the kernel's log",
         {"--no-port", "--time-scale", "1000000"},
         "threadtime",
         "kernel",
         avc("getattr", "path=\"/dev/mhi_pipe_2\"", "vendor_mdm_boot", "vendor_mhi_sahara_device",
             "chr_file"),
         "1: SELinux denied vendor_mdm_boot getattr on the port",
         "the missing rule, in " + kit +
             "vendor_mdm_boot.te: allow vendor_mdm_boot "
             "vendor_mhi_sahara_device:chr_file getattr;",
         false},
        {"the archives' directory, logcat -v brief",
         {"--prop", "ro.vendor.hw.hwrev=0xC001"},
         "brief",
         "logcat",
         avc("search", "name=\"fsg\"", "vendor_mdm_boot", "vendor_file", "dir"),
         "",
         "allow vendor_mdm_boot vendor_fsg_file:dir search; And label /vendor/fsg(/.*)?",
         false},
        {"the EFS partition by its block node, a bugreport's kernel log",
         {"--no-partition", "mdm1m9kefs3_b"},
         "time",
         "kernel",
         avc("write", "name=\"sda23\"", "vendor_mdm_boot", "vendor_mdm_efs_block_device",
             "blk_file"),
         "",
         "allow vendor_mdm_boot vendor_mdm_efs_block_device:blk_file write;",
         false},
        {"the by-name links' directory, logcat -v time",
         {"--no-partition", "mdm1m9kefs3_b"},
         "time",
         "logcat",
         avc("search", "name=\"by-name\"", "vendor_mdm_boot", "block_device", "dir"),
         "",
         "the missing rule, in " + kit +
             "vendor_mdm_boot.te: allow vendor_mdm_boot "
             "block_device:dir search;",
         false},
        // Unlabelled firmware: the kernel's log, a clock of its own, and the capture's one boot.
        {"the firmware's directory, the kernel's log",
         {},
         "threadtime",
         "kernel",
         avc("search", "name=\"image\" path=\"/vendor/firmware_mnt/image\"", "vendor_mdm_boot",
             "vendor_file", "dir"),
         "",
         "allow vendor_mdm_boot vendor_mdm_firmware_file:dir search; And label the mount's "
         "context=u:object_r:vendor_mdm_firmware_file:s0 (examples/integration/fstab.mdm",
         false},
        {"the tool, auditd's log",
         {"--no-tool"},
         "threadtime",
         "auditd",
         avc("execute", "name=\"ks\"", "vendor_mdm_boot", "vendor_file", "file"),
         "",
         "the missing rule, in " + kit +
             "vendor_mdm_boot.te: allow vendor_mdm_boot "
             "vendor_ks_exec:file execute; And label /vendor/bin/ks",
         false},
        {"the tool's firmware, permissive",
         {},
         "threadtime",
         "logcat",
         avc("read", "path=\"/vendor/firmware_mnt/image/sdx55m/sbl1.mbn\"", "vendor_ks",
             "vendor_mdm_firmware_file", "file", true),
         "0: booted",
         "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = c.boot;
        args.insert(args.end(), {"--partitions", partitions().string()});
        const SimRun run = sim(args);
        // The log as the phone's logcat has it, the denial among its lines at the boot's time.
        std::vector<std::string> lines = lines_of(log_of(run.out));
        // lines[2] is read next, and the denial placed after it has to have lines of the boot on
        // both sides.
        ASSERT_GT(lines.size(), 4u);
        // The first 18 characters are the threadtime stamp, so the denial shares the time of the
        // line it follows.
        const std::string at = lines[2].substr(0, 18);
        std::string log;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            log += lines[i] + "\n";
            if (i == 2 && c.where == "logcat") {
                // The line carries pid 2, not the library's, so it has to be tied to the boot by
                // its content and place. The tag follows the denied domain: ks for vendor_ks,
                // mdm_boot otherwise.
                log += at + "     2     2 W " +
                       (c.denial.find("vendor_ks") != std::string::npos ? "ks" : "mdm_boot") +
                       ": type=1400 audit(0.0:12): " + c.denial + "\n";
            }
        }
        // The layout is changed only after the denial is in, so that the denial is printed in the
        // same layout as the log around it.
        std::string capture = rewritten(log, c.format, 1234);
        std::string kernel = c.denial;
        // Turns "avc: denied { getattr }" into "avc:  denied  { getattr }". The logcat cases have
        // already used c.denial with single blanks; this copy goes to the kernel and auditd forms.
        kernel.replace(0, 12, "avc:  denied  ");  // the kernel's own spacing
        if (c.where == "kernel") {
            // A kernel log reaches a capture as a section of a bugreport, so the boot's log is
            // wrapped in one. The denial there is stamped with seconds since start-up, a clock
            // that cannot be compared directly with logcat's.
            capture = bugreport_text(capture, "");
            const std::string section =
                "------ KERNEL LOG (dmesg) ------\n"
                "[    1.000000] Booting Linux on physical CPU 0x0000000000 [0x411fd070]\n"
                "[   12.345678] audit: type=1400 audit(1766424660.123:45): " +
                kernel +
                "\n"
                "------ 0.010s was the duration of 'KERNEL LOG' ------\n";
            capture.insert(capture.find("------ SYSTEM PROPERTIES"), section);
        } else if (c.where == "auditd") {
            // The auditd record is put after the whole boot log, so its position alone does not
            // place it inside the boot.
            capture += "type=AVC msg=audit(1766424660.123:45): " + kernel + "\n";
        }
        write_file(work_ / "capture", capture);
        const SimRun explained = explain(work_ / "capture");
        ASSERT_EQ(explained.status, 0) << explained.err;
        const std::string story = story_part(explained.out);
        std::vector<std::string> next, notes, selinux;
        std::string result;
        // Rows are sorted by label. For result the last one wins, while next rows keep their
        // order, because the check below looks at the first.
        for (const auto& [label, row] : story_rows(story)) {
            if (label == "next") next.push_back(row);
            if (label == "note") notes.push_back(row);
            if (label == "result") result = row;
            if (label == "selinux") selinux.push_back(row);
        }
        // One denial gives one row, including the cases whose result stays the boot's own.
        EXPECT_EQ(selinux.size(), 1u) << story;
        if (!c.meaning.empty()) {
            EXPECT_EQ(result.rfind(c.meaning, 0), 0u) << story;
        }
        if (!c.next.empty()) {
            // Fatal, since front() of an empty vector is undefined. Only the first row is looked
            // at, which makes the missing rule the first advice and not just one item among
            // several.
            ASSERT_FALSE(next.empty()) << story;
            EXPECT_NE(next.front().find(c.next), std::string::npos) << story;
        }
        bool warned = false;
        for (const std::string& n : notes)
            warned = warned || n.rfind("warning: permissive=1", 0) == 0;
        // Compared in both directions: the permissive denial has to bring the warning, and an
        // enforced one must not.
        EXPECT_EQ(warned, c.warning) << story;
        // Never the PCIe link when the port was denied.
        EXPECT_EQ(story.find("lspci"), std::string::npos) << story;
    }
}

// A dump can come from another slot or device than the log. Each case changes at most one property
// of the matching set and lists the notes that have to appear, while the unchanged set has to
// bring none.
TEST_F(ExplainFieldTest, PropertiesThatContradictTheLogAreNotedNamingBothLines) {
    // The boot's own properties: slot _b, secure hardware, lorimet 0xB2B0 (pvt), retus, dsds,
    // radio 0x1A; its log writes mdm1m9kefs3_b and tries lorimetpvt_retus_dsds_26.img.gz first.
    const std::map<std::string, std::string> boot_properties = {
        {"ro.boot.secure_hardware", "1"},
        {"ro.boot.slot_suffix", "_b"},
        {"ro.carrier", "retus"},
        {"ro.vendor.hw.device", "lorimet"},
        {"ro.vendor.hw.hwrev", "0xB2B0"},
        {"ro.vendor.hw.radio", "0x1A"},
        {"persist.vendor.radio.multisim.config", "dsds"},
    };
    const std::string log = as_logcat(boot_, Layout{"threadtime", "1000"});
    struct Case {
        const char* name;
        // An empty value removes the property altogether, which the notes word as "unset".
        std::map<std::string, std::string> changed;  // over the boot's ("": left out)
        std::vector<std::string> notes;              // each with its property's line
    };
    const std::string first = "the first choice the log tried, lorimetpvt_retus_dsds_26.img.gz, ";
    // One wrong property may contradict the log in several places: slot _a clashes both with the
    // partition the log opens and with the one handed to the tool, hence two notes. Radio codes
    // are compared in decimal, so 0x1A is the 26 in the archive's name and 0x1B would make 27.
    const Case cases[] = {
        {"as the boot had them", {}, {}},
        {"the slot the integration guide warns of",
         {{"ro.boot.slot_suffix", "_a"}},
         {"the properties say [ro.boot.slot_suffix]: [_a] (@), but the log writes mdm1m9kefs3_b "
          "(\"Opening the file path: /dev/block/bootdevice/by-name/mdm1m9kefs3_b\"), the other "
          "slot's EFS partition",
          "the properties say [ro.boot.slot_suffix]: [_a] (@), but the tool was given "
          "mdm1m9kefs3_b (\"Running '... 20:/dev/block/bootdevice/by-name/mdm1m9kefs3_b ...'\")"}},
        {"no secure hardware, yet kiv.sec served",
         {{"ro.boot.secure_hardware", "0"}},
         {"the properties say [ro.boot.secure_hardware]: [0] (@), but the log swaps the secure "
          "image (\"Updated fuse file: 42:"}},
        {"another carrier",
         {{"ro.carrier", "vzw"}},
         {"the properties say [ro.carrier]: [vzw] (@), but " + first +
          "carries retus where "
          "they make vzw"}},
        {"another board revision",
         {{"ro.vendor.hw.hwrev", "0xB2A0"}},
         {"the properties say [ro.vendor.hw.hwrev]: [0xB2A0] (@), which the lorimet board's "
          "rules name \"dvt2a\", but the log has \"kiv_hw_rev_str is pvt\"",
          "the properties say [ro.vendor.hw.device]: [lorimet] (@), but " + first +
              "carries lorimetpvt where they make lorimetdvt2a"}},
        {"another radio", {{"ro.vendor.hw.radio", "0x1B"}}, {"carries 26 where they make 27"}},
        {"no multi-SIM configuration",
         {{"persist.vendor.radio.multisim.config", ""}},
         {"the properties say persist.vendor.radio.multisim.config unset, but the log's profile "
          "has b_multisim=1 (\"open_gzfsg: ... b_multisim=1\")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one case's change does not carry over to the next.
        std::map<std::string, std::string> props = boot_properties;
        for (const auto& [key, value] : c.changed) {
            if (value.empty()) {
                props.erase(key);
            } else {
                props[key] = value;
            }
        }
        std::string dump = "[dalvik.vm.heapsize]: [512m]\n";
        for (const auto& [key, value] : props) dump += "[" + key + "]: [" + value + "]\n";
        const std::string text = bugreport_text(log, dump);
        write_file(work_ / "bugreport.txt", text);
        const std::string getprop = work_.string() + "/getprop.txt";
        write_file(getprop, dump);
        // The same properties from the bugreport and from a getprop dump beside a bare capture.
        write_file(work_ / "capture.log", log);
        // The bugreport brings its log and properties in one file. The second run gets the same
        // two separately, so the notes have to be the same but for the file and line they name.
        const SimRun from_bugreport = explain(work_ / "bugreport.txt");
        const SimRun from_file = spawn(
            {QUARNEL_SIM, "explain", (work_ / "capture.log").string(), "--property-file", getprop},
            {}, {"TZ=UTC"});
        for (const SimRun* run : {&from_bugreport, &from_file}) {
            // The loop goes over pointers, so comparing addresses tells which of the two runs this
            // is.
            const bool bugreport = run == &from_bugreport;
            SCOPED_TRACE(bugreport ? "bugreport" : "property file");
            ASSERT_EQ(run->status, 0) << run->err;
            std::vector<std::string> said;
            for (const auto& [label, row] : story_rows(story_part(run->out))) {
                if (label == "note" && row.rfind("the properties say ", 0) == 0)
                    said.push_back(row);
            }
            // The count rules out extra contradictions; the loop below then checks that each
            // expected one is there.
            EXPECT_EQ(said.size(), c.notes.size()) << run->out;
            for (const std::string& note : c.notes) {
                // "(@)": the line of the property the note names, in the file it came from.
                std::vector<std::string> parts = {note};
                const std::size_t at = note.find("(@)");
                if (at != std::string::npos) {
                    // The key is the text between the note's first pair of brackets:
                    // "[ro.carrier]: [vzw]" gives ro.carrier.
                    const std::string key =
                        note.substr(note.find('[') + 1, note.find(']') - note.find('[') - 1);
                    // A property's line depends on where it was read: in the bugreport the
                    // sections above it count, in the getprop dump only the properties before it.
                    const std::string& file = bugreport ? text : dump;
                    const std::size_t line =
                        lines_of(file.substr(0, file.find("[" + key + "]"))).size() + 1;
                    // The note is split around its marker into the text before, the file name with
                    // the line number, and the text after. The directory printed ahead of the file
                    // name is left unchecked, because it changes with the work directory.
                    parts = {note.substr(0, at),
                             (bugreport ? "/bugreport.txt:" : "/getprop.txt:") +
                                 std::to_string(line) + ")",
                             note.substr(at + 3)};
                }
                bool found = false;
                for (const std::string& s : said) {
                    std::size_t from = 0;
                    for (const std::string& part : parts) {
                        // The parts have to occur in this order, each searched from where the one
                        // before it was found. Once one is missing, from stays at npos and this
                        // row cannot match.
                        from = from == std::string::npos ? from : s.find(part, from);
                    }
                    found = found || from != std::string::npos;
                }
                EXPECT_TRUE(found) << note << "\n" << run->out;
            }
        }
    }
}

// A zip that would cost more than its text can: refused, with the sizes named.
TEST_F(ExplainFieldTest, RefusesAZipThatInflatesPastItsBounds) {
    const fs::path dir = work_ / "zip";
    const std::string entry = "bugreport-lorimet-TQ3A-2025-12-22-17-31-00.txt";
    // With its newline each line is 1024 bytes, so 20 * 1024 of them make 20 MiB.
    const std::string line(1023, 'a');
    std::string big;
    for (int i = 0; i < 20 * 1024; ++i) big += line + "\n";  // 20 MiB, deflated 1000:1
    write_file(dir / entry, big);
    write_file(dir / "main_entry.txt", entry);
    const fs::path bomb = work_ / "bomb.zip";
    ASSERT_EQ(spawn({"zip", "-q", bomb.string(), "main_entry.txt", entry}, dir).status, 0);

    Layout uid{"threadtime", "1000"};
    // Replaces the oversized entry on disk with a normal bugreport. bomb.zip is already written by
    // now, so it keeps the old one.
    write_file(dir / entry, bugreport_text(as_logcat(boot_, uid), ""));
    const fs::path good = work_ / "good.zip";
    ASSERT_EQ(spawn({"zip", "-q", good.string(), "main_entry.txt", entry}, dir).status, 0);
    const std::string zip = read_file(good);
    // Reads a little-endian number of the given width, starting from its highest byte: 50 4B gives
    // 0x4B50. The cast matters, because a signed char of 0x80 or more would be extended and set
    // all the higher bits.
    auto le = [&](std::size_t at, int bytes) {
        unsigned long v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(zip[at + i]);
        return v;
    };
    // The entry's record in the central directory (the last copy of its name), and its data
    // after its local header.
    const std::size_t central = zip.rfind(entry) - 46;
    // A central record has 46 fixed bytes before its name, so stepping back from the name has to
    // land on this signature. If it does not, the offsets used below would point at unrelated
    // bytes.
    ASSERT_EQ(zip.substr(central, 4), "PK\x01\x02");
    // Offset 42 of the central record says where the entry's local header begins.
    const std::size_t local = le(central + 42, 4);
    ASSERT_EQ(zip.substr(local, 4), "PK\x03\x04");
    // The local header is 30 bytes long, followed by the name and an extra field whose lengths
    // stand at offsets 26 and 28; the compressed data comes after both.
    const std::size_t data = local + 30 + le(local + 26, 2) + le(local + 28, 2);
    // The zip with the field of bytes bytes at at set to value.
    auto with = [&](std::size_t at, int bytes, unsigned long value) {
        // Works on a copy, so each case has a single altered field and the rest of the archive
        // stays valid.
        std::string changed = zip;
        for (int i = 0; i < bytes; ++i) changed[at + i] = static_cast<char>(value >> (8 * i));
        return changed;
    };
    // Offset 24 is the uncompressed size. With half of it declared, the data goes on after the
    // promised bytes are out, so a reader has to count what it inflates.
    const std::string lying = with(central + 24, 4, le(central + 24, 4) / 2);  // size halved
    std::string damaged = zip;
    // Flips bits in the middle of the compressed data; offset 20 holds its length. The headers
    // stay intact, so the damage can only show while the data is inflated or checked.
    damaged[data + le(central + 20, 4) / 2] ^= 0x55;
    const std::size_t end = zip.rfind("PK\x05\x06");
    ASSERT_NE(end, std::string::npos);

    struct Case {
        const char* name;
        std::string content;  // "" for bomb.zip as made
        std::string message;
    };
    // The altered fields are the central record's flags (8, where bit 0 means encrypted), method
    // (10), checksum (16), compressed size (20) and header offset (42), and the directory's size
    // in the end record (12). Moving the header offset by 3 makes the reader land inside the
    // header, where no signature begins.
    const Case cases[] = {
        {"a bomb", "", "would inflate "},
        {"a size it lies about", lying, "inflates past the "},
        {"damaged data", damaged, "a damaged zip"},
        {"cut short", zip.substr(0, zip.size() / 2), "a damaged zip: no end of central directory"},
        {"a checksum that does not match", with(central + 16, 4, le(central + 16, 4) ^ 1),
         "a damaged zip: its checksum does not match"},
        {"no local header where the directory says", with(central + 42, 4, local + 3),
         "a damaged zip: no local header"},
        {"a compressed size past the file", with(central + 20, 4, 0x7FFFFFFF),
         " compressed bytes, more than the zip's "},
        {"a directory past the file", with(end + 12, 4, 0x7FFFFF00), "a damaged zip"},
        {"encrypted", with(central + 8, 2, le(central + 8, 2) | 1), "encrypted, not read"},
        {"compressed with bzip2", with(central + 10, 2, 12), "compressed with method 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path capture = c.content.empty() ? bomb : work_ / "bad.zip";
        if (!c.content.empty()) write_file(capture, c.content);
        const SimRun explained = explain(capture);
        EXPECT_EQ(explained.status, 65);
        EXPECT_NE(explained.err.find(c.message), std::string::npos) << explained.err;
        // One line, naming the file.
        EXPECT_EQ(lines_of(explained.err).size(), 1u) << explained.err;
        EXPECT_NE(explained.err.find(capture.filename().string() + ": "), std::string::npos)
            << explained.err;
        EXPECT_TRUE(explained.out.empty()) << explained.out;
    }
    // Shows that the archive the altered ones were made from is readable, so each refusal comes
    // from its one change.
    EXPECT_EQ(explain(good).status, 0);
}

// The first control byte of text other than a line's end, as "\x1b at 12"; "" when none.
std::string raw_control(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, bytes of 0x80 and above could be negative, fall below 0x20 and be
        // reported, which would flag ordinary UTF-8 text. A tab does count as a control byte here.
        const auto u = static_cast<unsigned char>(text[i]);
        if ((u < 0x20 && u != '\n') || u == 0x7f) {
            // Holds the longest result: 8 characters for the byte and " at ", up to 20 digits and
            // the terminating NUL.
            char shown[32];
            std::snprintf(shown, sizeof(shown), "\\x%02x at %zu", u, i);
            return shown;
        }
    }
    return "";
}

// A bugreport whose names and texts would retitle the terminal (ESC ] 0 ; ... BEL) or clear it
// (ESC [ 2 J): the entry's name, main_entry.txt, a section's title, the library's lines and a
// property. Explain, its refusals and a boot that takes the zip as its property file show each
// escaped, as \xNN; no raw control byte reaches the terminal.
TEST_F(ExplainFieldTest, ShowsEscapedWhatABugreportNames) {
    const std::string title = "\x1b]0;pwned\x07";
    const std::string clear = "\x1b[2J";
    const std::string entry = "bugreport-" + title + clear + ".txt";
    Layout uid{"threadtime", "1000"};
    std::vector<Entry> boot = boot_;
    for (Entry& e : boot) {
        const std::size_t at = e.text.find("/vendor/fsg/");
        // "/vendor/fsg/" is 12 characters long, so the sequence lands between the directory and
        // the archive's name, inside a path the story repeats.
        if (at != std::string::npos) e.text.insert(at + 12, clear);
    }
    std::string text = bugreport_text(as_logcat(boot, uid),
                                      "[ro.boot.slot_suffix]: [_b]\n"
                                      "[ro.carrier]: [" +
                                          title +
                                          "retus]\n"
                                          "[ro.boot.secure_hardware]: [1" +
                                          clear + "]\n");
    // Replaces the 17 characters of "------ SYSTEM LOG" with the same text plus the sequence. The
    // command in parentheses stays behind it, so the line is still read as a section's title.
    text.replace(text.find("------ SYSTEM LOG"), 17, "------ SYSTEM LOG" + title);
    const fs::path dir = work_ / "zip";
    write_file(dir / entry, text);
    // The entry's name is followed by a newline here, where the other zips have none; both forms
    // have to lead to the entry.
    write_file(dir / "main_entry.txt", entry + "\n");
    const fs::path zip = work_ / ("bugreport" + clear + ".zip");
    ASSERT_EQ(spawn({"zip", "-q", zip.string(), "main_entry.txt", entry}, dir).status, 0);
    // The first zip is finished, so main_entry.txt can now name an entry that is absent. The
    // refusal has to quote that name, and so has to escape it.
    write_file(dir / "main_entry.txt", "bugreport-" + title + "missing.txt\n");
    const fs::path missing = work_ / "missing.zip";
    ASSERT_EQ(spawn({"zip", "-q", missing.string(), "main_entry.txt", entry}, dir).status, 0);

    const SimRun explained = explain(zip);
    ASSERT_EQ(explained.status, 0) << explained.err;
    EXPECT_EQ(raw_control(explained.out), "") << explained.out;
    EXPECT_EQ(raw_control(explained.err), "") << explained.err;
    // Finding the escaped forms shows that the names were printed and not dropped, which the check
    // for raw bytes alone would allow.
    for (const std::string shown :
         {"bugreport\\x1b[2J.zip: ", "bugreport-\\x1b]0;pwned\\x07\\x1b[2J.txt of the zip",
          "SYSTEM LOG\\x1b]0;pwned\\x07 (lines", "\\x1b[2Jlorimetpvt_dsds_26.img.gz",
          "1\\x1b[2J "}) {
        EXPECT_NE(explained.out.find(shown), std::string::npos) << shown << "\n" << explained.out;
    }

    const SimRun refused = explain(missing);
    EXPECT_EQ(refused.status, 65);
    EXPECT_EQ(raw_control(refused.err), "") << refused.err;
    EXPECT_NE(refused.err.find("main_entry.txt names bugreport-\\x1b]0;pwned\\x07missing.txt"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(lines_of(refused.err).size(), 1u) << refused.err;

    const SimRun booted =
        sim({"--partitions", partitions().string(), "--property-file", zip.string()});
    EXPECT_EQ(booted.status, 0) << booted.err;
    EXPECT_EQ(raw_control(booted.out), "") << booted.out;
    EXPECT_EQ(raw_control(booted.err), "") << booted.err;
    // The property's value has to be visible in the boot's own output too, not only in explain's.
    EXPECT_NE(booted.out.find("1\\x1b[2J"), std::string::npos) << booted.out << booted.err;
}

// Each case sets a time before and after the port wait and expects its length. Where local times
// fit two readings, both lengths have to be given instead of a guess.
TEST_F(ExplainFieldTest, TimesTheWaitAcrossNewYearAndTheHourTheClockGoesBack) {
    struct Case {
        const char* name;
        std::string tz;
        Layout layout;
        std::string from, to;
        std::string shown;  // in the port row or a note
    };
    // Across New Year, 23:59:59 to 00:00:40 is 41 seconds. At the clock change, 01:59:50 EDT plus
    // ten seconds is 01:00:00 EST, although the printed time went backwards. With both times
    // inside the repeated hour the second may be an hour later, so 10 seconds could be 3610. The
    // last row's captures print +0000, which settles the question whatever TZ says.
    const Case cases[] = {
        {"New Year",
         "TZ=UTC",
         {"threadtime"},
         "12-31 23:59:59.000",
         "01-01 00:00:40.000",
         "/dev/mhi_pipe_2 found, after 41.0 s of polling"},
        {"New Year, -v time",
         "TZ=UTC",
         {"time"},
         "12-31 23:59:30.500",
         "01-01 00:00:02.500",
         "/dev/mhi_pipe_2 found, after 32.0 s of polling"},
        {"the month-day clock wraps",
         "TZ=America/New_York",
         {"threadtime", "1000"},
         "12-31 23:59:50.000",
         "01-01 00:01:00.000",
         "found, after 70.0 s of polling"},
        // 2025-11-02 01:59:50 EDT, then ten seconds on, 01:00:00 EST.
        {"the clock goes back during the wait",
         "TZ=America/New_York",
         {"threadtime", "", true},
         "11-02 01:59:50.000",
         "11-02 01:00:00.000",
         "found, after 10.0 s of polling"},
        {"both times in the repeated hour",
         "TZ=America/New_York",
         {"threadtime", "", true},
         "11-02 01:30:00.000",
         "11-02 01:30:10.000",
         "local times without a zone in the hour the clock went back, so it took 10.0 s or "
         "3610.0 s: the capture cannot tell which"},
        {"into the repeated hour",
         "TZ=America/New_York",
         {"threadtime", "", true},
         "11-02 00:59:55.000",
         "11-02 01:00:05.000",
         "so it took 10.0 s or 3610.0 s"},
        // A zone whose clock goes back on 11-01 each year: a capture without a year.
        {"the repeated hour, no year",
         "TZ=XST5XDT,J60/2,J305/2",
         {"threadtime", "1000"},
         "11-01 01:10:00.000",
         "11-01 01:10:03.000",
         "so it took 3.0 s or 3603.0 s"},
        {"a zone given",
         "TZ=America/New_York",
         {"threadtime", "", true, false, true},
         "11-02 01:30:00.000",
         "11-02 01:30:10.000",
         "found, after 10.0 s of polling"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(work_ / "capture.txt", as_logcat(timed(c.from, c.to), c.layout));
        const SimRun explained = explain(work_ / "capture.txt", {c.tz});
        EXPECT_EQ(explained.status, 0) << explained.err;
        EXPECT_NE(explained.out.find(c.shown), std::string::npos) << explained.out;
        // A wait counted in hours or below zero would mean that the year or the clock change was
        // handled wrongly.
        EXPECT_EQ(explained.out.find(" h "), std::string::npos) << explained.out;
        EXPECT_EQ(explained.out.find("after -"), std::string::npos) << explained.out;
        // The new times change how long the wait took, but not what happened.
        EXPECT_EQ(told_by_log(explained.out), told_by_log(what_happened(run_.out)))
            << explained.out;
    }
}

// 256 MiB of address space, where AddressSanitizer, which reserves terabytes for its shadow,
// does not run the simulator.
#if defined(__SANITIZE_ADDRESS__)
#define QUARNEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test for the feature is nested in its own #if, because a compiler without __has_feature
// could not parse the call in the same condition.
#define QUARNEL_ASAN 1
#endif
#endif
#ifdef QUARNEL_ASAN
constexpr char kAddressLimit[] = "--as=unlimited";
#else
// 268435456 is 256 * 1024 * 1024.
constexpr char kAddressLimit[] = "--as=268435456";
#endif

// None of these inputs can become a capture, and /dev/zero has neither a newline nor an end. A
// reader that waited for a whole line would grow until it met the limit, so the refusal has to
// come early.
TEST_F(ExplainFieldTest, EndsInBoundedTimeAndMemoryOnEndlessOrBinaryInput) {
    struct Case {
        const char* name;
        fs::path capture;
        std::string message;
    };
    write_file(work_ / "zeros", std::string(1 << 20, '\0'));
    const Case cases[] = {
        {"/dev/zero", "/dev/zero", "/dev/zero: line 1: holds NUL bytes"},
        {"a file of zeros", work_ / "zeros", "zeros: line 1: holds NUL bytes"},
        {"a directory", work_, "a directory, not a capture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // prlimit sets the limits and then runs the simulator in its place. Running out of memory
        // or using more than 20 seconds of processor time would end it with something other than
        // 65 and the expected message.
        const SimRun explained = spawn(
            {"prlimit", kAddressLimit, "--cpu=20", QUARNEL_SIM, "explain", c.capture.string()});
        EXPECT_EQ(explained.status, 65) << explained.err;
        EXPECT_NE(explained.err.find(c.message), std::string::npos) << explained.err;
    }
}

// Output that follows the boots told, not the capture: many tiny boots, or one boot of many
// junk lines, give a story of bounded size with the rest summed up.
TEST_F(ExplainFieldTest, TellsACaptureOfManyBootsOrJunkLinesInBoundedOutput) {
    std::string tiny;
    // Each line has its own pid and so is a boot of its own. Odd pids log a refusal, which ends a
    // boot with 1; even ones log "x", which says nothing about an end.
    for (int pid = 1; pid <= 20000; ++pid) {
        char line[128];
        std::snprintf(line, sizeof(line), "12-22 17:30:52.100 %5d %5d E libquarnel: %s\n", pid, pid,
                      pid % 2 ? "Invalid arguments passed to mdm_img_transfer" : "x");
        tiny += line;
    }
    // The first two entries go ahead of the junk and the rest after it, all with pid 4321, so the
    // 50000 lines fall inside one boot.
    std::string junk =
        as_logcat(std::vector<Entry>(boot_.begin(), boot_.begin() + 2), {"threadtime"});
    for (int i = 0; i < 50000; ++i) {
        // A line of the library's own shape, so that the story takes it in.
        junk += "12-22 17:30:52.100  4321  4321 E libquarnel: Error: fsg file /vendor/fsg/junk" +
                std::to_string(i) + ".img.gz is damaged: junk\n";
    }
    junk += as_logcat(std::vector<Entry>(boot_.begin() + 2, boot_.end()), {"threadtime"});
    struct Case {
        const char* name;
        std::string capture;
        std::string shown;
    };
    const Case cases[] = {
        {"20000 tiny boots", tiny, "=== boots 21-19999 of 20000, lines 21-19999: told in sum ==="},
        {"50000 junk lines", junk, "more errors, archives tried, image-map misses or fuse updates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(work_ / "capture.txt", c.capture);
        const SimRun explained = explain(work_ / "capture.txt");
        ASSERT_EQ(explained.status, 0) << explained.err;
        EXPECT_NE(explained.out.find(c.shown), std::string::npos) << explained.out.substr(0, 4000);
        // The limits are absolute and relative: under 64 KiB, and less than a tenth of the
        // capture.
        EXPECT_LT(explained.out.size(), 64u * 1024) << explained.out.substr(0, 4000);
        EXPECT_LT(explained.out.size() * 10, c.capture.size());
    }
    write_file(work_ / "capture.txt", tiny);
    const SimRun explained = explain(work_ / "capture.txt");
    // The edges of the summed range: the first 20 boots and the last are told in full, so 21 to
    // 19999 remain.
    EXPECT_NE(explained.out.find("=== boot 20 of 20000: pid 20, lines 20-20"), std::string::npos);
    EXPECT_NE(explained.out.find("=== boot 20000 of 20000: pid 20000, lines 20000-20000"),
              std::string::npos);
    // The sum covers 19979 boots: the odd pids from 21 to 19999 are 9990, and the even ones from
    // 22 to 19998 are 9989.
    EXPECT_NE(explained.out.find("results     9990 boots ended 1, 9989 boots without an end in "
                                 "the capture"),
              std::string::npos)
        << explained.out.substr(0, 4000);
}

TEST_F(ExplainFieldTest, ReadsACaptureFromAPipe) {
    write_file(work_ / "capture.txt", as_logcat(boot_, {"threadtime", "1000"}));
    // The paths go in as the shell's positional parameters, so they need no quoting inside the
    // script; the extra "sh" fills $0. The status is that of explain, the last command in the
    // pipeline.
    const SimRun piped = spawn({"sh", "-c", "cat \"$1\" | \"$2\" explain -", "sh",
                                (work_ / "capture.txt").string(), QUARNEL_SIM});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("quarnel-sim explain: standard input: 1 boot logged by libquarnel"),
              std::string::npos);
    EXPECT_EQ(told_by_log(piped.out), told_by_log(what_happened(run_.out))) << piped.out;
}

// explain reading a capture that is still being written, through pipes of the test's own: the
// test writes a boot, then waits for its story before it writes the next one, so a story that
// came only at the end of input would never come (the wait's limit is a guard, not a timing).
class LiveExplain {
  public:
    // With feed the child reads standard input from a pipe that write() fills. Without it the
    // child keeps the input it inherits, in_ stays -1, and write() and close_input() must not be
    // called.
    LiveExplain(const Args& args, bool feed) {
        int out[2];
        // Close-on-exec keeps the pipes' original descriptors out of the child. If it held the
        // write end of its own input, it would not see the end of that input after close_input().
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        int in[2] = {-1, -1};
        if (feed) {
            EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate made on descriptor 0 does not carry the close-on-exec flag, so it survives
        // into the program while the original is closed.
        if (feed) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> words = {QUARNEL_SIM, "explain"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into words, which therefore must not change or go away before the
        // spawn.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so the first word has to be a path to the program.
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // While this process kept the write end open, reading out_ would not report the end of
        // output even after the child had exited.
        close(out[1]);
        out_ = out[0];
        if (feed) {
            close(in[0]);
            in_ = in[1];
        }
    }
    ~LiveExplain() {
        if (in_ >= 0) close(in_);
        close(out_);
        // A test that stops at a failed assertion does not reach finish(), so the child is killed
        // and reaped here. waited_ prevents signalling a pid that has been reaped and may belong
        // to another process by now.
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void write(const std::string& text) {
        // The qualified name calls the system's write and not this method. On a blocking pipe it
        // waits until the child has made room for all the text. A failed assertion returns from
        // this method only, not from the test.
        ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        close(in_);
        // Marks the descriptor as closed, so the destructor does not close it again.
        in_ = -1;
    }
    // Standard output until it holds text; false when the program ends or the guard runs out
    // first.
    bool read_until(const std::string& text) {
        // Searches everything read so far, so text that has already arrived is found without
        // another read.
        while (out.find(text) == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            // The minute applies to each wait for more output, not to the whole call, so a slow
            // program that keeps printing is not cut off.
            if (poll(&p, 1, 60000) <= 0) return false;
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof(buffer));
            if (n <= 0) return false;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads on for a text that is not expected to come, so the loop ends at the end of output.
    // Draining it first keeps the child from blocking on a full pipe while this process waits for
    // it. A child that is being fed needs close_input() beforehand, or it goes on waiting for
    // more.
    int finish() {
        while (read_until("\x01never")) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        // -1 stands for a child ended by a signal, so it cannot be mistaken for an exit status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }

    // Collects all standard output so far; the tests read it directly to check what has not been
    // printed yet.
    std::string out;

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool waited_ = false;
};

TEST_F(ExplainFieldTest, ALiveCaptureIsToldBootByBootAsItArrives) {
    std::vector<Entry> second = boot_;
    // Another pid makes the copied entries a second boot and gives the test a text that can only
    // come from it.
    for (Entry& e : second) e.pid = e.tid = 5555;
    const std::string first_boot = as_logcat(boot_, {"threadtime"});
    const std::string second_boot =
        as_logcat(others(boot_[0].time), {"threadtime"}) + as_logcat(second, {"threadtime"});
    const std::string result = "result      0: booted: the transfer tool exited 0";

    // adb logcat | quarnel-sim explain -, as text and as the JSON document.
    for (const char* format : {"text", "json"}) {
        SCOPED_TRACE(format);
        LiveExplain live({"--format", format, "-"}, true);
        live.write(first_boot);
        const std::string told = std::string(format) == "text" ? result : "\"number\": 1";
        ASSERT_TRUE(live.read_until(told)) << live.out;
        // Told before the second boot is written, and before the input ends.
        EXPECT_EQ(live.out.find("pid 5555"), std::string::npos) << live.out;
        live.write(second_boot);
        ASSERT_TRUE(live.read_until(std::string(format) == "text" ? "pid 5555" : "5555"))
            << live.out;
        live.close_input();
        EXPECT_EQ(live.finish(), 0) << live.out;
        if (std::string(format) == "text") {
            EXPECT_NE(live.out.find("quarnel-sim explain: standard input: 2 boots logged by "
                                    "libquarnel"),
                      std::string::npos)
                << live.out;
            // Checks the order as well: the first boot's result stands before anything about the
            // second.
            EXPECT_LT(live.out.find(result), live.out.find("pid 5555"));
        } else {
            // Parsed without exceptions, so that broken output fails the assertion below with its
            // text. The document was printed piece by piece, and once the input ends it has to be
            // complete JSON.
            const json doc = json::parse(live.out, nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << live.out;
            EXPECT_EQ(doc["boot_count"], 2);
            EXPECT_EQ(doc["boots"].size(), 2u);
            EXPECT_EQ(doc["boots"][1]["pid"], 5555);
        }
    }

    // explain --follow FILE, the file written on by the test, until SIGTERM.
    const fs::path file = work_ / "growing.log";
    write_file(file, first_boot);
    LiveExplain follow({"--follow", file.string()}, false);
    ASSERT_TRUE(follow.read_until(result)) << follow.out;
    {
        // Opened for appending, so the reader sees the file grow and not start over. Closing it
        // flushes the text to where the reader can find it.
        std::FILE* f = std::fopen(file.c_str(), "a");
        ASSERT_NE(f, nullptr);
        std::fputs(second_boot.c_str(), f);
        std::fclose(f);
    }
    ASSERT_TRUE(follow.read_until("pid 5555")) << follow.out;
    ASSERT_TRUE(follow.read_until(result + "\n")) << follow.out;
    // The count of boots belongs to the end of the report, so it must not appear while the file is
    // still being followed.
    EXPECT_EQ(follow.out.find("boots logged by libquarnel"), std::string::npos) << follow.out;
    // A followed file has no end of its own, so the signal stands in for it: the program has to
    // print its closing count and exit with 0, not die from the signal, which finish() would
    // report as -1.
    kill(follow.pid(), SIGTERM);
    EXPECT_EQ(follow.finish(), 0) << follow.out;
    EXPECT_NE(follow.out.find("growing.log: 2 boots logged by libquarnel"), std::string::npos)
        << follow.out;
}

}  // namespace
}  // namespace simtest
