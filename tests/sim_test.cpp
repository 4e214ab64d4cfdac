// quarnel-sim end to end, run as a user runs it: the bundled example and device directories
// made for the case, each run in its own work directory. The simulator makes its own sandbox,
// so these cases run outside tests/sandbox/run-in-sandbox (bubblewrap does not nest).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this. spawn() adds it behind its own variables, and
// run_tool() passes it on as it is.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

// Where partitions stand on the phone. The document reports them under this path, while the bytes
// land in files of the same last name in partitions() on the host.
constexpr char kByName[] = "/dev/block/bootdevice/by-name/";
// The paths come from macros set by the build. The example holds the sources of its archives; the
// built archives lie apart in the overlay, and device_copy() brings the two together.
const fs::path kExample = QUARNEL_EXAMPLE_DIR;
const fs::path kExampleArchives = fs::path(QUARNEL_EXAMPLE_OVERLAY) / "vendor" / "fsg";

// Binary, so that archives and images come through byte for byte. A file that cannot be opened
// gives "", the same as an empty one.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates missing parent directories and replaces a file that exists. The stream is a temporary,
// so the content is flushed and the file closed before the function returns.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Every file below dir with its content: what a run may not change.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keys are paths relative to dir, so snapshots of the same tree compare with ==. Directories
    // are entered with a marker, so a new empty directory shows up too.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        files[rel] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    }
    return files;
}

// What one finished run left behind, read back after the process has ended. Copies are
// independent, so tests may keep several runs and compare them.
struct SimRun {
    int status = -1;  // exit status; -1 when the simulator died by a signal
    std::string out;
    std::string err;
    // Holds nlohmann's discarded value when standard output was something else, such as a text
    // story. Check is_discarded() before looking up keys, as a lookup on it throws.
    json doc;  // standard output, when it is JSON
};

// Gives each test an empty work directory and runs programs as child processes with their output
// caught in files there. sim() and boot() build on spawn(): sim() puts the simulator's path in
// front, and boot() adds JSON output and the test's own partitions and checks that status and
// document agree. The methods use EXPECT, so a failure inside is recorded and the caller still
// gets its SimRun.
class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        // Parameterised tests have slashes in their names, which would otherwise turn into nested
        // directories.
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        work_ = fs::path(QUARNEL_SIM_WORK) / name;
        // Cleared before the test and not after it, so the files of a failed test can be looked at
        // until it runs again.
        fs::remove_all(work_);
        fs::create_directories(work_);
    }

    // words[0] run with the rest as arguments, in cwd (unless empty), with env added to this
    // process's environment.
    SimRun spawn(Args words, const fs::path& cwd = {}, const Args& env = {}) {
        // Numbered by runs_, so the output of earlier runs in the same test stays on disk.
        const fs::path out = work_ / ("out." + std::to_string(runs_));
        const fs::path err = work_ / ("err." + std::to_string(runs_));
        ++runs_;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A child that reads standard input gets end of file at once instead of waiting on the
        // terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // File actions take place in the order they were added, so the files above are opened
        // before the directory changes.
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> argv;
        // argv wants pointers to writable characters, so words is a copy and must not change until
        // the child has started.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        Args env_words = env;
        std::vector<char*> envp;
        // The added variables come before the inherited ones. getenv gives the first match, so a
        // TZ or HOME passed by a test wins over the one in this process's environment.
        for (std::string& e : env_words) envp.push_back(e.data());
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        envp.push_back(nullptr);
        pid_t pid = -1;
        SimRun run;
        // posix_spawn does not search PATH, so argv[0] has to be the path of the program.
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read after waitpid, when the child has finished writing.
        run.out = read_file(out);
        run.err = read_file(err);
        // The last argument turns exceptions off: a text story gives a discarded value instead of
        // a throw.
        run.doc = json::parse(run.out, nullptr, false);
        return run;
    }

    // Just puts the simulator's path before args. Neither a format nor a partitions directory is
    // added, so tests of the defaults come through here.
    SimRun sim(const Args& args) {
        Args words = {QUARNEL_SIM};
        words.insert(words.end(), args.begin(), args.end());
        return spawn(words);
    }

    // A boot of the bundled example (or of args' device) as JSON, on partitions of the case.
    SimRun boot(Args args) {
        // Appended behind the caller's words, so a device directory given first keeps its place.
        args.insert(args.end(), {"--format", "json", "--partitions", partitions().string()});
        SimRun run = sim(args);
        EXPECT_FALSE(run.doc.is_discarded()) << run.out << run.err;
        if (!run.doc.is_discarded()) {
            // The exit status of a boot is the library's result, so the document's "result" has to
            // repeat it. This is checked for every boot made through here.
            EXPECT_EQ(run.status, run.doc["result"]) << run.err;
        }
        return run;
    }

    // Lives as long as the work directory, so boots in one test share it. Tests that need a fresh
    // start remove it between runs.
    fs::path partitions() const { return work_ / "partitions"; }

    // The example device as a self-contained directory of the case: its built archives copied
    // into vendor/fsg, so no overlay is needed.
    fs::path device_copy() {
        // The target is the same on each call and nothing is overwritten, so a second call within
        // one test throws.
        const fs::path dir = work_ / "device";
        fs::copy(kExample, dir, fs::copy_options::recursive);
        fs::create_directories(dir / "vendor" / "fsg");
        for (const auto& e : fs::directory_iterator(kExampleArchives)) {
            fs::copy_file(e.path(), dir / "vendor" / "fsg" / e.path().filename());
        }
        return dir;
    }

    // Set by SetUp(); empty before that.
    fs::path work_;
    // Counts the calls of spawn() in this test and numbers their output files.
    int runs_ = 0;
};

// The texts in log order, without times and process ids, so the logs of two runs can be compared.
std::vector<std::string> log_texts(const json& log) {
    std::vector<std::string> texts;
    for (const json& r : log) texts.push_back(r["text"]);
    return texts;
}

// Asks for a record equal to text as a whole. A longer record that contains it does not count, and
// a line break at a record's end would have to be given too.
bool logged(const json& doc, const std::string& text) {
    for (const std::string& t : log_texts(doc["log"])) {
        if (t == text) return true;
    }
    return false;
}

// Follows the bundled example from the choice of the archive, through the bytes on the partition,
// to the command line of the transfer tool.
TEST_F(SimTest, ExampleBootsWithResultZero) {
    const SimRun run = boot({});
    ASSERT_EQ(run.status, 0) << run.err;
    const json& d = run.doc;
    EXPECT_EQ(d["image_map"]["record"], "SDX55M");

    const json& fsg = d["fsg"];
    // Exactly two tries: the name with the carrier "retus" does not exist, and the name without it
    // opens. The size is asserted because the lines below index both.
    ASSERT_EQ(fsg["attempts"].size(), 2u);
    EXPECT_EQ(fsg["attempts"][0]["path"], "/vendor/fsg/lorimetpvt_retus_dsds_26.img.gz");
    EXPECT_FALSE(fsg["attempts"][0]["opened"]);
    EXPECT_EQ(fsg["attempts"][1]["path"], "/vendor/fsg/lorimetpvt_dsds_26.img.gz");
    EXPECT_EQ(fsg["attempts"][1]["rung"], "product-radio");
    EXPECT_TRUE(fsg["attempts"][1]["opened"]);
    EXPECT_EQ(fsg["partition"], std::string(kByName) + "mdm1m9kefs3_b");

    // The bytes that reached the partition on the host are the archive's source text.
    const std::string source = read_file(kExample / "fsg-sources" / "lorimetpvt_dsds_26.txt");
    // The archive is compressed, so the count is compared with the size of its source text and not
    // with the file's own size.
    EXPECT_EQ(fsg["bytes"], source.size());
    const std::string written = read_file(partitions() / "mdm1m9kefs3_b");
    // The partition is 1 MiB however little is written. The text stands at its start and zeros
    // follow to the end; slot A, which this boot does not use, holds nothing but zeros.
    EXPECT_EQ(written.size(), 1024u * 1024u);
    EXPECT_EQ(written.substr(0, source.size()), source);
    EXPECT_EQ(written.find_first_not_of('\0', source.size()), std::string::npos);
    EXPECT_EQ(read_file(partitions() / "mdm1m9kefs3_a").find_first_not_of('\0'), std::string::npos);

    const json& tool = d["tool"];
    EXPECT_TRUE(tool["findings"].empty()) << tool["findings"].dump();
    const std::vector<std::string> argv = tool["argv"];
    // At least four words, or the range taken on the next line would run past the end.
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(Args(argv.begin(), argv.begin() + 4),
              (Args{"/vendor/bin/ks", "-o", "-p", "/dev/mhi_pipe_2"}));
    // Slot B, secure hardware: the suffixed EFS partition and kiv.sec in place of sec.elf.
    for (const char* image : {"20:/dev/block/bootdevice/by-name/mdm1m9kefs3_b",
                              "42:/vendor/firmware_mnt/image/sdx55m/kiv.sec"}) {
        // Searched for anywhere in the command line, so the order of the images is left open.
        EXPECT_NE(std::find(argv.begin(), argv.end(), image), argv.end()) << image;
    }
    // The port is there from the start, so the first query finds it.
    EXPECT_EQ(d["port"]["found_at_query"], 1);
    // The five files that WritesNothingOutsideTheSandboxButTheDevicesPartitions lists by name.
    EXPECT_EQ(d["partitions"].size(), 5u);
}

// A line break at the very end gives no extra empty line, so the size is the number of lines:
// "a\nb\n" gives 2.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines after the one starting with from, up to the one starting with to.
std::vector<std::string> lines_between(const std::string& text, const std::string& from,
                                       const std::string& to) {
    // The order of the three steps in the loop keeps both marker lines out: the end is tested
    // first, then the line is kept, and inside is set last. Without the first marker the result is
    // empty; without the second it runs to the end of the text.
    std::vector<std::string> lines;
    bool inside = false;
    for (const std::string& line : lines_of(text)) {
        if (inside && line.rfind(to, 0) == 0) break;
        if (inside) lines.push_back(line);
        inside = inside || line.rfind(from, 0) == 0;
    }
    return lines;
}

// One boot for each log format and place. The log lines must have the asked form, and the story
// after them is the same for all.
TEST_F(SimTest, TextBootShowsTheLogWhereLogcatPutsItAndWhatItMeant) {
    // The month, day and millisecond stamp that the threadtime and time formats share; brief has
    // none.
    const std::string when = R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)";
    const std::string threadtime = when + R"( +\d+ +\d+ [DIE] libquarnel: .*)";
    const std::string log_file = (work_ / "boot.log").string();
    struct Case {
        const char* name;
        Args args;
        std::string line;  // every log line matches it
        bool in_file;
    };
    // With --log the lines go to the file, so standard output must show none of them between its
    // two headings.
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
        // regex_match needs the whole line to fit, so stray text before or after a log line fails.
        for (const std::string& l : log) EXPECT_TRUE(std::regex_match(l, line)) << l;
        // A loop over an empty log would pass without checking a line; this makes sure there was
        // something to check.
        EXPECT_GT(log.size(), 10u);
        // Picked from four places of the story: the archive's rung, the bytes written, the image
        // list and the result.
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
    // Returns from inside the loop, so of several equal records the first one counts.
    for (const json& r : log) {
        if (r["text"] == text) return r["time"];
    }
    // ASSERT cannot be used in a function that returns a value. The failure is recorded here, and
    // the 0 after it is just a filler.
    ADD_FAILURE() << "not logged: " << text;
    return 0;
}

// The same boot without a port, once with times on the library's clock and once on the wall's.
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
    // On the library's clock the upper bounds allow one pause: 20 ms after 5 s and 100 ms after
    // 100 s. On the wall's clock the 100 s shrink to about one, and the bounds are wide because a
    // busy machine may be slower.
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
        // The other times are taken relative to this one, so what happens before the first query
        // does not count.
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

// The tool's exit code or signal is imposed by an option. The test checks what the library returns
// for it and what the document says about the ending.
TEST_F(SimTest, ResultFollowsTheTransferToolsEnding) {
    struct Case {
        Args args;
        int result;  // -1: whatever the library makes of it
        int exit_code;
        int signal;
    };
    // Exit code 11 gives result 2, while 7 gives the general 1. A -1 marks a field this case does
    // not check: a process ended by a signal has no exit code, and one that exits has no signal.
    // The signal may be named with or without SIG.
    const Case cases[] = {
        {{"--tool-exit", "0"}, 0, 0, -1},           {{"--tool-exit", "11"}, 2, 11, -1},
        {{"--tool-exit", "7"}, 1, 7, -1},           {{"--tool-signal", "KILL"}, -1, -1, 9},
        {{"--tool-signal", "SIGTERM"}, -1, -1, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const SimRun run = boot(c.args);
        const json& status = run.doc["tool"]["status"];
        if (c.result >= 0) {
            // boot() has already compared the status with the document's result; this compares it
            // with the value the case expects.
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

// Scaling shortens the real wait but must not change how many times the library asks for the port.
TEST_F(SimTest, PortWaitKeepsTheLibrarysCountOfQueriesInScaledTime) {
    struct Case {
        const char* name;
        Args args;
        bool found;
        unsigned queries;  // at the find, or in all
        bool slow_phase;
    };
    // Query n comes after n - 1 pauses: 250 of 20 ms, then 100 ms each. 3 s is 150 pauses, so
    // query 151. 7 s is 250 + 20, so query 271. 99.9 s is 250 + 949, so query 1200, the last. A
    // port due at 150 s comes after the library's 100 s and counts as not found.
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
        Args args = {"--time-scale", "1000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SimRun run = boot(args);
        const json& port = run.doc["port"];
        EXPECT_EQ(port["found"], c.found);
        // The "Retrying.." line is logged when the first 5 seconds have passed, so it tells the
        // quick phase from the slow one.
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
            // 0 stands for "not found", as the first query has number 1.
            EXPECT_EQ(port["found_at_query"], 0);
            // Every pause counted in full, whatever the scale: 250 x 20 ms + 950 x 100 ms.
            EXPECT_EQ(port["polled_us"], 100000000u);
            EXPECT_TRUE(logged(run.doc, "'/dev/mhi_pipe_2' was not found"));
            // Without a port the transfer tool is not started, and the library reports 1.
            EXPECT_FALSE(run.doc["tool"]["ran"]);
            EXPECT_EQ(run.status, 1);
        }
    }
}

// Faulty data ends in 65 and a faulty command line in 64. In both cases standard output stays
// empty and the device directory is left as it was.
TEST_F(SimTest, BadInputsGiveClearErrorsAndWriteNothing) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // of the case's device directory
        Args args;                                 // "DEV" stands for that directory
        int status;
        std::string message;
    };
    // One file below vendor/ is enough to pass as a device directory, so the cases that have it
    // get as far as the fault they are about.
    const std::string vendor_file = "vendor/firmware_mnt/image/sdx55m/sbl1.mbn";
    // The files form a small device directory, complete except for the one fault. In the tables
    // the line number counts the header as 1, so the short second row is "skus.tsv:3".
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
        {"unknown option",
         {{vendor_file, "x"}, {"build.prop", "ro.a=1\n"}},
         {"DEV", "--frobnicate"},
         64,
         "unknown option '--frobnicate'"},
        {"time scale out of range",
         {{vendor_file, "x"}, {"build.prop", "ro.a=1\n"}},
         {"DEV", "--time-scale", "0"},
         64,
         "--time-scale wants a number from 1 to 1000000, not '0'"},
        {"fail-on for a boot",
         {{vendor_file, "x"}, {"build.prop", "ro.a=1\n"}},
         {"DEV", "--fail-on", "default"},
         64,
         "--fail-on is for the matrix"},
        {"unknown fail-on ending",
         {{vendor_file, "x"}, {"build.prop", "ro.a=1\n"}},
         {"matrix", "DEV", "--fail-on", "default,nothing"},
         64,
         "--fail-on is default, none or fallback, not 'nothing'"},
        {"signal that ends nothing",
         {{vendor_file, "x"}, {"build.prop", "ro.a=1\n"}},
         {"DEV", "--tool-signal", "STOP"},
         64,
         "does not end a process"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case, so files of an earlier one cannot hide what is missing here.
        const fs::path dev = work_ / ("dev" + std::to_string(n++));
        // Needed for the case without files: the snapshot below would throw if the directory did
        // not exist.
        fs::create_directories(dev);
        for (const auto& [name, content] : c.files) write_file(dev / name, content);
        const auto before = snapshot(dev);
        Args args;
        for (const std::string& a : c.args) {
            // "DEV/missing" keeps what follows the first three characters, so it becomes a path
            // below the case's directory.
            args.push_back(a.rfind("DEV", 0) == 0 ? dev.string() + a.substr(3) : a);
        }
        // No --partitions is given. The default place for them is inside the device directory, so
        // partitions made in spite of the error would show in the snapshot.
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
    // nullptr for removed leaves the device whole. Secure hardware decides which file image 42 is:
    // kiv.sec with it, sec.elf without. In the last case the copy still reaches mdm1m9kefs3_b,
    // while the image list names mdm1m9kefs3_bx, which does not exist.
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
    // One copy serves all the cases, so each one has to put back what it removes.
    const fs::path dev = device_copy();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(partitions());
        fs::path removed;
        std::string kept;
        if (c.removed != nullptr) {
            removed = dev / c.removed;
            // The content is kept in memory before the file is deleted, so it can be written again
            // after the boot.
            kept = read_file(removed);
            fs::remove(removed);
        }
        Args args = {dev.string()};
        for (const std::string& p : c.props) args.insert(args.end(), {"--prop", p});
        const SimRun run = boot(args);
        // Before the checks, since the next case needs the device whole.
        if (!removed.empty()) write_file(removed, kept);

        EXPECT_EQ(run.status, c.result) << run.err;
        const json& findings = run.doc["tool"]["findings"];
        if (c.finding.empty()) {
            EXPECT_TRUE(findings.empty()) << findings.dump();
        } else {
            // Exactly one, so a missing image does not bring up others that are there.
            ASSERT_EQ(findings.size(), 1u) << findings.dump();
            EXPECT_EQ(findings[0]["kind"], "missing");
            EXPECT_EQ(findings[0]["text"], c.finding);
        }
        EXPECT_EQ(run.doc["fsg"]["partition"], kByName + c.fsg_partition);
    }
}

// Runs on a private copy with no --partitions, so the files made by default and their place can be
// seen.
TEST_F(SimTest, WritesNothingOutsideTheSandboxButTheDevicesPartitions) {
    const fs::path dev = device_copy();
    const auto before = snapshot(dev);
    // A machine may really have these paths. They are noted before the run, and their absence
    // afterwards is required just where they were absent before.
    const bool host_had_port = fs::exists("/dev/mhi_pipe_2");
    const bool host_had_tool = fs::exists("/vendor/bin/ks");

    const SimRun run = sim({dev.string()});
    ASSERT_EQ(run.status, 0) << run.err;

    // Takes the partitions out of the second snapshot, so that the rest can be compared with the
    // first as a whole.
    auto after = snapshot(dev);
    std::vector<std::string> made;
    for (auto it = after.begin(); it != after.end();) {
        if (it->first.rfind("partitions", 0) == 0) {
            // The directory itself is expected and left out of the list. The map is sorted, so the
            // names come in the order written below.
            if (it->first != "partitions") made.push_back(it->first);
            // erase returns the next element; raising the old iterator after the erase would use
            // one that is no longer valid.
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

// The archive paths of the ladder as the library logged them, read here on their own.
std::vector<std::string> ladder_in_log(const std::vector<std::string>& texts) {
    // The lazy group stops before ", trying default", so the path comes alone: "Couldn't open
    // /vendor/fsg/a.img.gz, trying default\n" gives /vendor/fsg/a.img.gz. These records end in a
    // line break, which both patterns ask for.
    const std::regex tried(R"(Couldn't open (.*?)(, trying default( for .*)?)? ?\n)");
    const std::regex opened(R"(Success: opened fsg file: (.*)\n)");
    std::vector<std::string> paths;
    std::smatch m;
    for (const std::string& t : texts) {
        // Either pattern leaves the path in group 1. The second is tried when the first fails and
        // then fills m anew.
        if (std::regex_match(t, m, tried) || std::regex_match(t, m, opened)) paths.push_back(m[1]);
    }
    return paths;
}

// Each row of the matrix is booted for real with the row's properties, and what the matrix
// foretold is compared with the library's own log.
TEST_F(SimTest, MatrixMatchesWhatTheLibraryLogsWhenEachSkuBoots) {
    const SimRun matrix = sim({"matrix", "--format", "json"});
    ASSERT_EQ(matrix.status, 0) << matrix.err;
    const json& rows = matrix.doc["rows"];
    // With no rows the loop below would pass without comparing anything.
    ASSERT_FALSE(rows.empty());
    for (const json& row : rows) {
        SCOPED_TRACE(row["sku"].get<std::string>());
        Args args;
        for (const auto& [key, value] : row["properties"].items()) {
            // The row's properties are repeated as --prop, so the boot sees the values the matrix
            // used for this SKU.
            args.insert(args.end(), {"--prop", key + "=" + value.get<std::string>()});
        }
        fs::remove_all(partitions());
        const SimRun run = boot(args);
        ASSERT_FALSE(run.doc.is_discarded());

        // The matrix's provisioning logged exactly what the boot's did, in one piece.
        const std::vector<std::string> sku_log = log_texts(row["log"]);
        const std::vector<std::string> boot_log = log_texts(run.doc["log"]);
        // An empty sequence is found in any log, so the search below would prove nothing.
        ASSERT_FALSE(sku_log.empty());
        // std::search looks for the row's lines as one unbroken run inside the boot's longer log.
        EXPECT_NE(std::search(boot_log.begin(), boot_log.end(), sku_log.begin(), sku_log.end()),
                  boot_log.end());

        std::vector<std::string> ladder;
        for (const json& a : row["ladder"]) ladder.push_back(a["path"]);
        // The right side is read from log text by this test's own patterns, not taken from the
        // document's list of attempts.
        EXPECT_EQ(ladder, ladder_in_log(boot_log));
        EXPECT_EQ(row["archive"], run.doc["fsg"]["archive"]);
        EXPECT_EQ(row["partition"], run.doc["fsg"]["partition"]);
        EXPECT_EQ(row["bytes"], run.doc["fsg"]["bytes"]);
        // Both directions at once: the mark stands where the default archive was used, and nowhere
        // else.
        EXPECT_EQ(row["mark"] == "DEFAULT 0.img.gz", row["archive"] == "/vendor/fsg/0.img.gz");
    }
}

// Builds small devices with one board and checks the ladder, the chosen archive and the mark for a
// SKU that has an archive and for one that has none.
TEST_F(SimTest, MatrixMarksSkusThatFallBackToTheDefaultOrToNothing) {
    // One board, two radios: radio 1 has its own archive, radio 2 has none.
    const std::string archive = read_file(kExampleArchives / "lorimetpvt_26.img.gz");
    // The "own" row leaves the last cell empty, so its archive name has no multisim part:
    // board_1.img.gz.
    const std::string tsv =
        "sku\tro.vendor.hw.radio\tpersist.vendor.radio.multisim.config\n"
        "own\t1\t\nnone\t2\tdsds\n";
    // The same two rows as the tab-separated table, with quotes around some cells that must not
    // change their values.
    const std::string csv =
        "sku,ro.vendor.hw.radio,persist.vendor.radio.multisim.config\n"
        "own,\"1\",\n\"none\",2,dsds\n";
    // The first name stands twice, once for each rung that tried it: the ladder lists attempts,
    // not distinct files.
    const std::string none_ladder = "board_dsds_2.img.gz,board_dsds_2.img.gz,2.img.gz,0.img.gz";
    struct Case {
        const char* name;
        bool default_archive;
        const char* table;  // file name
        std::string content;
        Args args;
        std::vector<std::string> none;  // the "none" SKU's ladder, archive and mark
    };
    // The same ladder ends in NO ARCHIVE or in the default, depending on whether 0.img.gz exists.
    // In the last case --prop wins over the cells of both rows, so "none" turns into radio 1
    // without multisim and finds board_1.img.gz.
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
        const fs::path dev = work_ / ("dev" + std::to_string(n++));
        write_file(dev / "build.prop", "ro.vendor.hw.device=board\n");
        // The archive's content is copied from the example, so it can be unpacked; under this name
        // it belongs to radio 1.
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
        // Fixes the order of the columns, on which the cell numbers 3, 4 and 7 below depend.
        EXPECT_EQ(line, "sku\tflags\thw_revision\tladder\tarchive\tpartition\tbytes\tmark");
        while (std::getline(lines, line)) {
            std::vector<std::string> cells;
            std::istringstream in(line);
            for (std::string cell; std::getline(in, cell, '\t');) cells.push_back(cell);
            // getline gives no cell after a tab at the end of the line, so a row with an empty
            // mark comes out one short. Padding to the eight columns makes cells[7] an empty
            // string.
            cells.resize(8);
            marks[cells[0]] = {cells[3], cells[4], cells[7]};
        }
        // The same in all cases: "own" finds its archive at the first try, with or without a
        // default.
        EXPECT_EQ(marks["own"], (std::vector<std::string>{"board_1.img.gz", "board_1.img.gz", ""}));
        EXPECT_EQ(marks["none"], c.none);
    }
}

// The platform's own image tools, run as a build would: their exit status.
int run_tool(const Args& words, const fs::path& log) {
    // Unlike SimTest::spawn(), this finds the program through PATH and appends the output to one
    // shared log, so the messages of several steps stay together.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Comes after the open of descriptor 1, so standard error goes to the log as well and not to
    // the test's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // argv needs writable characters, and words is const.
    Args copy = words;
    std::vector<char*> argv;
    for (std::string& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Stays -1 when the program cannot be started. WIFEXITED is false for that value, so the
    // function returns -1, as it does for a program killed by a signal.
    int status = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        (void)waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The "--- what happened ---" part of a text boot, up to the properties that follow it.
std::string what_happened(const std::string& out) {
    // Without the first heading the result is "", and without the second it is the rest of the
    // output. The log before the part and the properties after it are left out, so two boots can
    // be compared by their story.
    const std::size_t start = out.find("--- what happened ---");
    const std::size_t end = out.find("--- properties the library read ---");
    if (start == std::string::npos) return "";
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The example phone's partitions as its build would make them, from one tree holding the
// built archives: /vendor as ext4 (raw and sparse) and EROFS, a vendor image without the
// firmware, and the firmware partition as FAT. Small: 4 MiB and 1 MiB.
struct ExampleImages {
    fs::path vendor_dir, firmware_dir;
    // bare_ext4 has the archives but an empty firmware_mnt, for use together with a firmware
    // partition; no_fsg is a sound ext4 without the archives.
    fs::path ext4, sparse, erofs, bare_ext4, fat, no_fsg;
};

// Adds partition images to SimTest, made by the usual command-line tools from a copy of the
// example device. The tests then hand these to --vendor and --firmware.
class SimImageTest : public SimTest {
  protected:
    // Lays out three source trees below work_ (the whole vendor directory, one without firmware,
    // one without archives) and turns them into images. A failed step is recorded with the tools'
    // output, and the paths are returned all the same.
    ExampleImages make_images() {
        ExampleImages i;
        const fs::path device = device_copy();
        const fs::path dir = work_ / "images";
        const fs::path log = work_ / "tools.log";
        fs::create_directories(dir);
        i.vendor_dir = device / "vendor";
        // A vendor partition carries its own bin/; the simulator's stand-in must still serve.
        write_file(i.vendor_dir / "bin" / "ks", "#!/bin/sh\nexit 99\n");
        fs::permissions(i.vendor_dir / "bin" / "ks", fs::perms::owner_all);
        i.firmware_dir = i.vendor_dir / "firmware_mnt";
        i.ext4 = dir / "vendor.img";
        i.sparse = dir / "vendor.sparse.img";
        i.erofs = dir / "vendor.erofs.img";
        i.bare_ext4 = dir / "vendor-bare.img";
        i.fat = dir / "NON-HLOS.bin";
        i.no_fsg = dir / "system.img";
        const fs::path bare = work_ / "bare";
        // firmware_mnt exists but is empty, the place where a separate firmware partition appears.
        fs::create_directories(bare / "firmware_mnt");
        fs::copy(i.vendor_dir / "fsg", bare / "fsg");
        const fs::path other = work_ / "other";
        write_file(other / "etc" / "fstab", "none\n");
        // The order matters: img2simg reads the ext4 image made just before it, and mcopy fills
        // the FAT image that mkfs.vfat created. mke2fs -d and mcopy copy files in without a mount,
        // so root rights are not needed. 1024 blocks of 1 KiB make the 1 MiB FAT image.
        const std::vector<Args> steps = {
            {"mke2fs", "-q", "-F", "-t", "ext4", "-d", i.vendor_dir.string(), i.ext4.string(),
             "4M"},
            {"img2simg", i.ext4.string(), i.sparse.string()},
            {"mkfs.erofs", i.erofs.string(), i.vendor_dir.string()},
            {"mke2fs", "-q", "-F", "-t", "ext4", "-d", bare.string(), i.bare_ext4.string(), "4M"},
            {"mke2fs", "-q", "-F", "-t", "ext4", "-d", other.string(), i.no_fsg.string(), "4M"},
            {"mkfs.vfat", "-C", i.fat.string(), "1024"},
            {"mcopy", "-s", "-i", i.fat.string(), (i.firmware_dir / "image").string(), "::/"},
        };
        for (const Args& step : steps) {
            EXPECT_EQ(run_tool(step, log), 0) << step[0] << ": " << read_file(log);
        }
        return i;
    }
};

// The same files must give the same story however they are packed, as a directory or as an image.
TEST_F(SimImageTest, ImagesBootAsTheDirectoryDoes) {
    const ExampleImages i = make_images();
    // The story names the partition's path on the host, so all boots share one directory; separate
    // ones would make equal boots differ.
    const Args common = {"--partitions", partitions().string()};
    auto text_boot = [&](Args args) {
        args.insert(args.end(), common.begin(), common.end());
        return sim(args);
    };
    const SimRun directory = text_boot({});
    ASSERT_EQ(directory.status, 0) << directory.err;
    // The example directory's story is the yardstick. It is first checked to be a successful boot,
    // so that two equal failures cannot pass.
    const std::string story = what_happened(directory.out);
    ASSERT_NE(story.find("result      0: booted"), std::string::npos) << directory.out;

    const std::vector<std::pair<std::string, Args>> boots = {
        {"vendor directory", {"--vendor", i.vendor_dir.string()}},
        {"ext4", {"--vendor", i.ext4.string()}},
        {"sparse ext4", {"--vendor", i.sparse.string()}},
        {"EROFS", {"--vendor", i.erofs.string()}},
        {"ext4 and FAT firmware", {"--vendor", i.bare_ext4.string(), "--firmware", i.fat.string()}},
        {"ext4 and firmware directory",
         {"--vendor", i.bare_ext4.string(), "--firmware", i.firmware_dir.string()}},
    };
    for (const auto& [name, args] : boots) {
        SCOPED_TRACE(name);
        const SimRun run = text_boot(args);
        EXPECT_EQ(run.status, 0) << run.err;
        // Compares the whole text, so a difference in archive, images, bytes or result shows
        // without a check of its own.
        EXPECT_EQ(what_happened(run.out), story) << run.out << run.err;
    }

    // The firmware at /firmware: the SDX55M record's directory is missing, so the DEFAULT
    // record serves, and the story names what was missing.
    const SimRun moved = text_boot({"--vendor", i.bare_ext4.string(), "--firmware", i.fat.string(),
                                    "--firmware-at", "/firmware"});
    // The story shows the fallback to the DEFAULT record, and this boot does not succeed; the
    // lines checked below tell where the images belong.
    EXPECT_EQ(moved.status, 1);
    EXPECT_NE(moved.out.find("image map   DEFAULT record, images in /firmware/image "
                             "(/vendor/firmware_mnt/image/sdx55m missing)"),
              std::string::npos)
        << moved.out;
    EXPECT_NE(moved.out.find("next        the SDX55M images belong in "
                             "/vendor/firmware_mnt/image/sdx55m"),
              std::string::npos)
        << moved.out;
}

// An image cut short, damaged or of the wrong kind must be refused with a message that names the
// file, before a boot starts or a file is written.
TEST_F(SimImageTest, BrokenImagesGiveClearErrorsAndWriteNothing) {
    const ExampleImages i = make_images();
    const fs::path dir = work_ / "broken";
    fs::create_directories(dir);
    // Writes the first bytes of an image under "cut-" plus its old name. The name keeps the
    // messages apart, as each is expected to start with it.
    auto cut = [&](const fs::path& from, std::size_t bytes) {
        const fs::path to = dir / ("cut-" + from.filename().string());
        write_file(to, read_file(from).substr(0, bytes));
        return to;
    };
    // The block group descriptors (block 2 of a 1 KiB-block ext4) overwritten.
    std::string damaged = read_file(i.ext4);
    // The superblock at byte 1024 stays whole, so the file still passes for ext4 and fails when it
    // is read further.
    damaged.replace(2048, 1024, std::string(1024, '\xff'));
    write_file(dir / "damaged.img", damaged);
    write_file(dir / "notes.txt", "not an image at all\n");
    // Made before the snapshot, so the directory itself does not count as something written by a
    // run.
    fs::create_directories(partitions());

    struct Case {
        const char* name;
        Args args;
        std::string message;
    };
    // The calls of cut() run while this array is built, so their files are on disk before the
    // snapshot. The ext4 message gives both sizes: 4194304 bytes are the 4 MiB the image was made
    // with, 300000 is what was kept.
    const Case cases[] = {
        {"truncated ext4",
         {"--vendor", cut(i.ext4, 300000).string()},
         "cut-vendor.img: truncated ext4 image: the file system spans 4194304 bytes, the file "
         "holds 300000"},
        {"truncated sparse",
         {"--vendor", cut(i.sparse, 20000).string()},
         "cut-vendor.sparse.img: not a whole Android sparse image (truncated or damaged)"},
        {"truncated EROFS",
         {"--vendor", cut(i.erofs, 4096).string()},
         "cut-vendor.erofs.img: truncated EROFS image"},
        {"damaged ext4",
         {"--vendor", (dir / "damaged.img").string()},
         "damaged.img: debugfs cannot read it"},
        {"no /fsg", {"--vendor", i.no_fsg.string()}, "system.img: the image has no /fsg"},
        {"not an image",
         {"--vendor", (dir / "notes.txt").string()},
         "notes.txt: not an image: it holds neither an Android sparse image nor an ext4 or EROFS "
         "file system"},
        {"truncated FAT",
         {"--firmware", cut(i.fat, 20000).string()},
         "cut-NON-HLOS.bin: truncated FAT image"},
        {"ext4 as firmware",
         {"--firmware", i.ext4.string()},
         "vendor.img: an ext4 image, not the FAT file system of a modem firmware partition"},
    };
    // Covers the whole work directory, so a file left beside the images would be noticed as well.
    const auto before = snapshot(work_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = c.args;
        args.insert(args.end(), {"--partitions", partitions().string()});
        const SimRun run = sim(args);
        EXPECT_EQ(run.status, 65);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
    // Only the runs' own output files are new.
    auto after = snapshot(work_);
    for (auto it = after.begin(); it != after.end();) {
        const bool output = it->first.rfind("out.", 0) == 0 || it->first.rfind("err.", 0) == 0;
        // Drops out.N and err.N files that were not there before. What remains has to match the
        // first snapshot in names and content.
        it = output && before.count(it->first) == 0 ? after.erase(it) : std::next(it);
    }
    EXPECT_EQ(after, before);
}

// Follows values through several property files and --prop: which place wins, which place is named
// as overridden, and which lines bring a note.
TEST_F(SimTest, PropertyFilesLayerAndSayWhereEachValueCameFrom) {
    const fs::path dir = work_ / "props";
    // The example's own file with two lines added: an import, which is skipped, and a value of 100
    // bytes, more than the 91 a property holds.
    const std::string build_prop = read_file(kExample / "build.prop") +
                                   "import /vendor/etc/odm.prop\n"
                                   "ro.vendor.hw.sku_name=" +
                                   std::string(100, 'x') + "\n";
    write_file(dir / "build.prop", build_prop);
    // Each line ends in a line break, so their count is also the number of the last line, the one
    // with the long value. The import stands one line before it.
    const int build_lines =
        static_cast<int>(std::count(build_prop.begin(), build_prop.end(), '\n'));
    write_file(dir / "getprop.txt",
               "[ro.carrier]: [retus]\n"
               "[ro.vendor.fsg-id]: [vzw]\n"
               "[ro.product.model]: [lorimet]\n"
               "[ro.boot.slot_suffix]: [_a]\n");
    write_file(dir / "extra.prop", "ro.vendor.build.kivfactroy=1\n");
    const SimRun run = boot({"--property-file", (dir / "build.prop").string(), "--property-file",
                             (dir / "getprop.txt").string(), "--property-file",
                             (dir / "extra.prop").string(), "--prop", "ro.carier=vzw"});
    ASSERT_EQ(run.status, 0) << run.err;
    // "vzw" and, below, slot A come from getprop.txt, so both show that the later file won over
    // build.prop.
    EXPECT_EQ(run.doc["fsg"]["archive"], "/vendor/fsg/lorimetpvt_vzw_dsds_26.img.gz");
    EXPECT_EQ(run.doc["fsg"]["partition"], std::string(kByName) + "mdm1m9kefs3_a");

    std::map<std::string, json> read;
    // Indexed by key for the lookups below; the document gives a list.
    for (const json& r : run.doc["properties_read"]) read[r["key"]] = r;
    auto origin = [&](const std::string& key) {
        // "none" covers two cases: a key the library did not read, and one it read that no source
        // had set, whose origin is not a string. The count comes first because operator[] would
        // add an empty entry.
        return read.count(key) && read[key]["origin"].is_string() ? std::string(read[key]["origin"])
                                                                  : std::string("none");
    };
    // Origins start with the path of the work directory, so just the file name and line at the end
    // are compared.
    auto ends = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_EQ(read["ro.boot.slot_suffix"]["value"], "_a");
    EXPECT_TRUE(ends(origin("ro.boot.slot_suffix"), "getprop.txt:4"))
        << origin("ro.boot.slot_suffix");
    // "over" lists the places whose value lost; here it is the one in build.prop.
    ASSERT_EQ(read["ro.boot.slot_suffix"]["over"].size(), 1u);
    EXPECT_TRUE(ends(read["ro.boot.slot_suffix"]["over"][0], "build.prop:3"));
    EXPECT_TRUE(ends(origin("ro.vendor.fsg-id"), "getprop.txt:2"));
    EXPECT_TRUE(ends(origin("ro.vendor.hw.device"), "build.prop:5"));
    EXPECT_EQ(origin("ro.vendor.build.kivfactory"), "none");  // read, never set
    EXPECT_EQ(read.count("ro.product.model"), 0u);            // set, never read

    // A misspelt key brings a suggestion, from a file and from --prop alike. The two added lines
    // of build.prop are named by the numbers worked out above.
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
    // The text shows winner and loser in one row: value, origin, then the overridden place in
    // brackets.
    const std::regex slot_row(
        R"(\nro\.boot\.slot_suffix +_a +\S*getprop\.txt:4 \(over \S*build\.prop:3\)\n)");
    EXPECT_TRUE(std::regex_search(text.out, slot_row)) << text.out;

    // A SKU column the library never reads.
    write_file(dir / "skus.tsv", "sku\tro.carier\nfirst\tretus\n");
    const SimRun matrix = sim({"matrix", kExample.string(), (dir / "skus.tsv").string()});
    // An unread column brings a warning and not a failure, as no --fail-on was given.
    EXPECT_EQ(matrix.status, 0) << matrix.err;
    EXPECT_NE(matrix.err.find("skus.tsv:1: column 2: the library never reads ro.carier; did you "
                              "mean ro.carrier?"),
              std::string::npos)
        << matrix.err;
}

// A story's rows, label and text, continuation lines joined to their row.
std::vector<std::pair<std::string, std::string>> story_rows(const std::string& story) {
    // A row has its label in the first 12 columns and its text after them; a line starting with a
    // blank continues the row above. "port        found" gives the pair "port" and "found".
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream in(story);
    for (std::string line; std::getline(in, line);) {
        // Headings are no rows. Lines shorter than 12 characters are passed over too, since
        // substr(12) would throw on them.
        if (line.rfind("---", 0) == 0 || line.rfind("===", 0) == 0 ||
            line.rfind("quarnel-sim", 0) == 0 || line.size() < 12) {
            continue;
        }
        const std::string label = line.substr(0, line.find(' '));
        if (line[0] == ' ' && !rows.empty()) {
            // Joined with one blank, so the comparison does not depend on where a long text was
            // wrapped.
            rows.back().second += " " + line.substr(12);
        } else {
            rows.push_back({label, line.substr(12)});
        }
    }
    return rows;
}

// What a simulated boot and its explained capture both tell: the rows read from the log. The
// port wait (the simulator's clock against the capture's), the stand-in tool's findings and
// the partition's host path are the simulator's own.
std::vector<std::pair<std::string, std::string>> told_by_log(const std::string& story) {
    // Reduces a story to what the log alone can tell, so a simulated boot and the explanation of
    // its capture can be compared row by row. It is applied to both sides.
    std::vector<std::pair<std::string, std::string>> rows;
    for (auto [label, text] : story_rows(story)) {
        if (label == "port" || label == "checked" || label == "note") continue;
        // Cuts the bracket behind the partition's name, which holds the path on the host.
        if (label == "partition") text = text.substr(0, text.find(" ("));
        for (const char* rehearsed : {" (as --tool-exit asked)", " (as --tool-signal asked)"}) {
            // A capture cannot know that an ending was asked for on the command line, so this
            // remark is taken out and the rest of the row stays.
            const std::size_t at = text.find(rehearsed);
            if (at != std::string::npos) text.erase(at, std::strlen(rehearsed));
        }
        rows.push_back({label, text});
    }
    return rows;
}

// The log lines of a text boot, as logcat would have captured them on the phone.
std::string log_of(const std::string& out) {
    // Just the lines between the two headings, each with its line break put back.
    std::string log;
    for (const std::string& line :
         lines_between(out, "--- libquarnel log", "--- what happened ---"))
        log += line + "\n";
    return log;
}

// Lines of a threadtime capture rewritten to another pid, or to -v brief or -v time.
std::string rewritten(const std::string& capture, const std::string& format, int pid) {
    // Takes a threadtime line apart into time, pid, tid, priority, tag and text and prints it
    // again in the wanted form. The time is kept, so the order and the distances between lines
    // stay the same.
    std::string out;
    std::istringstream in(capture);
    const std::regex threadtime(
        R"((\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d) +(\d+) +(\d+) ([VDIWEF]) (\S+) *: (.*))");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, threadtime)) {
            // Lines of another form pass through unchanged.
            out += line + "\n";
            continue;
        }
        const std::string p = std::to_string(pid);
        char pid_field[16];
        // Pads the pid to five places: 77 in brief becomes "I/libquarnel(   77): text".
        std::snprintf(pid_field, sizeof(pid_field), "%5d", pid);
        if (format == "brief") {
            out += m[4].str() + "/" + m[5].str() + "(" + pid_field + "): " + m[6].str() + "\n";
        } else if (format == "time") {
            out += m[1].str() + " " + m[4].str() + "/" + m[5].str() + "(" + pid_field +
                   "): " + m[6].str() + "\n";
        } else {
            char head[64];
            // The pid stands in the tid's place too, so a moved boot looks like a process with one
            // thread.
            std::snprintf(head, sizeof(head), "%s %5d %5d %s ", m[1].str().c_str(), pid, pid,
                          m[4].str().c_str());
            out += head + m[5].str() + ": " + m[6].str() + "\n";
        }
    }
    return out;
}

// Two captures merged line by line, as two processes' lines meet in one log.
std::string interleaved(const std::string& a, const std::string& b) {
    std::istringstream in_a(a), in_b(b);
    std::string out, la, lb;
    bool more_a = true, more_b = true;
    // Takes one line from each in turn, beginning with a, so the boot given first also begins
    // first. When one text runs out, the rest of the other follows without gaps.
    while (more_a || more_b) {
        if ((more_a = static_cast<bool>(std::getline(in_a, la)))) out += la + "\n";
        if ((more_b = static_cast<bool>(std::getline(in_b, lb)))) out += lb + "\n";
    }
    return out;
}

// Puts two boots and other programs' lines into one capture and requires the explanation of each
// boot to match the story the simulator told for it.
TEST_F(SimTest, ExplainTellsTheStoryOfEachBootInACapture) {
    // Holds things that are easy to confuse with a boot: a tag that merely starts with libquarnel,
    // and a text that mentions the number 1234, the pid used below.
    const std::string foreign =
        "--------- beginning of main\n"
        "12-22 17:30:52.100   612   612 I ActivityManager: Start proc 1234:com.android.phone\n"
        "12-22 17:30:52.200   700   701 E libquarnel_other: not ours\n"
        "12-22 17:30:52.300   700   701 W QMI_FW  : modem not ready\n";
    const SimRun other = sim({"--partitions", (work_ / "other-partitions").string(), "--prop",
                              "ro.boot.slot_suffix=_a"});
    ASSERT_EQ(other.status, 0) << other.err;
    // Moved to pid 4321, so the lines of the two boots can be told apart once they are mixed.
    const std::string second_boot = rewritten(log_of(other.out), "threadtime", 4321);

    struct Case {
        const char* name;
        Args args;
        int result;
        std::string shown;  // in the explained story
    };
    // The status of explain is 0 for all of these, whatever the boot's own result; the result is
    // part of the story. One phrase per case makes sure that its special ending is really told.
    const Case cases[] = {
        {"success", {}, 0, "result      0: booted: the transfer tool exited 0"},
        {"default archive", {"--prop", "ro.vendor.hw.hwrev=0xC001"}, 0, "opened (default)"},
        {"no port",
         {"--no-port", "--time-scale", "1000000"},
         1,
         "port        /dev/mhi_pipe_2 never appeared: the library gave up, after"},
        {"tool exit 11",
         {"--tool-exit", "11"},
         2,
         "next        the transfer tool's own log: exit code 11"},
        {"signal", {"--tool-signal", "KILL"}, 1, "killed by SIGKILL, and the library reports 1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = c.args;
        args.insert(args.end(), {"--partitions", partitions().string()});
        const SimRun run = sim(args);
        ASSERT_EQ(run.status, c.result) << run.err;
        // A new capture file for each case, while the other formats tried below overwrite it in
        // turn.
        const fs::path capture = work_ / ("capture." + std::to_string(n++));
        write_file(capture, foreign + interleaved(rewritten(log_of(run.out), "threadtime", 1234),
                                                  second_boot));
        const SimRun explained = sim({"explain", capture.string()});
        ASSERT_EQ(explained.status, 0) << explained.err;
        EXPECT_NE(explained.out.find(": 2 boots logged by libquarnel"), std::string::npos)
            << explained.out;
        // Finds the heading that goes with a pid by searching from 20 characters before it. If the
        // pid is missing, the start lies past the end of the text, the search fails as well and
        // the ASSERT below reports it.
        const std::size_t own = explained.out.find("===", explained.out.find("pid 1234") - 20);
        const std::size_t theirs = explained.out.find("===", explained.out.find("pid 4321") - 20);
        ASSERT_NE(own, std::string::npos) << explained.out;
        ASSERT_NE(theirs, std::string::npos) << explained.out;
        // The boots are told in the order they began: this one's first line comes first.
        ASSERT_LT(own, theirs);
        // From this boot's heading up to the next one, so rows of the other boot cannot slip into
        // the comparison.
        const std::string own_story = explained.out.substr(own, theirs - own);
        EXPECT_EQ(told_by_log(own_story), told_by_log(what_happened(run.out))) << own_story;
        // The second boot is the same in all cases and must read the same whatever it is mixed
        // with.
        EXPECT_EQ(told_by_log(explained.out.substr(theirs)), told_by_log(what_happened(other.out)));
        EXPECT_NE(own_story.find(c.shown), std::string::npos) << own_story;

        // The same boot in the other formats logcat prints, and the simulator's whole output.
        for (const char* format : {"brief", "time"}) {
            SCOPED_TRACE(format);
            // Just one boot here, since brief and time are tested for their form and not for
            // mixing.
            write_file(capture, rewritten(log_of(run.out), format, 77));
            const SimRun again = sim({"explain", capture.string()});
            ASSERT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(told_by_log(again.out), told_by_log(what_happened(run.out))) << again.out;
        }
        // What a user gets by saving everything the simulator printed: the story's own lines
        // around the log must not disturb the reading.
        write_file(capture, run.out + run.err);
        const SimRun whole = sim({"explain", capture.string()});
        ASSERT_EQ(whole.status, 0) << whole.err;
        // Starts at the heading, so what stands before the first boot stays out of the comparison.
        EXPECT_EQ(told_by_log(whole.out.substr(whole.out.find("==="))),
                  told_by_log(what_happened(run.out)));
    }
}

// Writes the log with --log in each format and has explain read that very file.
TEST_F(SimTest, ExplainReadsTheLogFileInEveryFormatTheSimulatorWrites) {
    const fs::path log = work_ / "boot.log";
    // The same file is written again each time. Since explain's line count must equal that of the
    // file and just one boot is expected, lines left from the previous format would be noticed.
    for (const char* format : {"threadtime", "brief", "time"}) {
        SCOPED_TRACE(format);
        const SimRun run = sim({"--partitions", partitions().string(), "--prop",
                                "ro.vendor.hw.hwrev=0xC001", "--log", log.string(), "-v", format});
        ASSERT_EQ(run.status, 0) << run.err;
        const SimRun explained = sim({"explain", log.string()});
        ASSERT_EQ(explained.status, 0) << explained.err;
        // Every line of the file is the library's.
        EXPECT_NE(explained.out.find(": 1 boot logged by libquarnel (" +
                                     std::to_string(lines_of(read_file(log)).size()) +
                                     " lines, 0 of other tags or programs)"),
                  std::string::npos)
            << explained.out;
        EXPECT_EQ(told_by_log(explained.out), told_by_log(what_happened(run.out))) << explained.out;
    }
}

// A capture without a boot is an error and not an empty story, and so is a file that does not
// exist.
TEST_F(SimTest, ExplainSaysWhenACaptureHoldsNoLibraryLines) {
    write_file(
        work_ / "capture",
        "--------- beginning of main\n"
        "12-22 17:30:52.100   612   612 I ActivityManager: Start proc 1234:com.android.phone\n"
        "W/QMI_FW  (  700): modem not ready\n");
    const SimRun run = sim({"explain", (work_ / "capture").string()});
    EXPECT_EQ(run.status, 65);
    // The count of 3 includes the "beginning of main" marker, so the reader can see that the whole
    // file was read.
    EXPECT_NE(run.err.find("capture: no line of libquarnel's in 3 lines"), std::string::npos)
        << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    const SimRun missing = sim({"explain", (work_ / "nothing").string()});
    EXPECT_EQ(missing.status, 65);
    EXPECT_NE(missing.err.find("nothing: No such file or directory"), std::string::npos)
        << missing.err;
}

// The gate fails the run just for the endings named by --fail-on, and lists the SKUs that met
// them.
TEST_F(SimTest, MatrixFailsOnTheEndingsAskedFor) {
    const std::string bundled = read_file(kExample / "skus.tsv");
    std::string without;  // the bundled table less its unknown-board row
    for (const std::string& line : lines_of(bundled)) {
        // rfind with position 0 tests the start of the line, where the label stands.
        if (line.rfind("unknown-board", 0) != 0) without += line + "\n";
    }
    write_file(work_ / "without.tsv", without);
    // In the order the document is expected to list them, as JSON arrays compare by order.
    // unknown-board ends on the default archive and counts as a fallback too.
    const std::vector<std::string> fallbacks = {"us-retail", "us-single-sim", "dvt2a-board",
                                                "eu-radio-27", "unknown-board"};
    struct Case {
        const char* name;
        Args args;
        int status;
        std::vector<std::string> failing;
    };
    // Endings may be joined with commas or given in repeated options. "none" alone fails nothing
    // here, so its pairing with "fallback" gives the same list as "fallback" does.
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
        ASSERT_FALSE(run.doc.is_discarded()) << run.out;
        EXPECT_EQ(run.doc["failing"], c.failing);
        for (const std::string& sku : c.failing) {
            // Each failing SKU has its reason on standard error, beside its entry in the document.
            EXPECT_NE(run.err.find(": " + sku + " ends on "), std::string::npos) << run.err;
        }
        if (c.failing.empty()) {
            // A gate that passes, or one that was not asked for, leaves standard error empty.
            EXPECT_EQ(run.err, "");
        }
    }
    // Counts read as words do.
    std::string one_row = lines_of(bundled)[0] + "\n";
    // Header and one row make a table of a single SKU, for the check that the text says "1 SKU"
    // and not "1 SKUs".
    for (const std::string& line : lines_of(bundled)) {
        if (line.rfind("us-retail", 0) == 0) one_row += line + "\n";
    }
    write_file(work_ / "one.tsv", one_row);
    const SimRun one = sim({"matrix", kExample.string(), (work_ / "one.tsv").string()});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out.find(" (the bundled example), 1 SKU\n"), std::string::npos) << one.out;
}

// Checks the fields a reader of the JSON output depends on, for the boot and the matrix together.
TEST_F(SimTest, JsonDocumentsCarryTheirSchema) {
    const SimRun boot_run = boot({});
    const SimRun matrix = sim({"matrix", "--format", "json"});
    ASSERT_FALSE(matrix.doc.is_discarded()) << matrix.out << matrix.err;
    ASSERT_FALSE(matrix.doc["rows"].empty());
    // The flags are numbers, not booleans. The first row of the bundled table is expected to give
    // the same ones as the plain boot.
    const json us_retail_flags = {
        {"b_factory", 0}, {"b_device", 1}, {"b_carrier", 1}, {"b_radio", 1}, {"b_multisim", 1}};
    EXPECT_EQ(boot_run.doc["fsg"]["flags"], us_retail_flags);
    EXPECT_EQ(matrix.doc["rows"][0]["flags"], us_retail_flags);
    for (const json* doc : {&boot_run.doc, &matrix.doc}) {
        EXPECT_EQ((*doc)["schema_version"], 1);
        EXPECT_EQ((*doc)["log_clock"], "library");
    }
    // Pointers, so the logs are not copied. They point into boot_run and matrix, which stay alive
    // to the end of the test.
    std::vector<const json*> logs = {&boot_run.doc["log"]};
    for (const json& row : matrix.doc["rows"]) logs.push_back(&row["log"]);
    for (const json* log : logs) {
        // An empty log would pass the loop below without a single check.
        ASSERT_FALSE(log->empty());
        for (const json& r : *log) {
            EXPECT_TRUE(r["time"].is_number()) << r;
            EXPECT_GT(r["time"].get<double>(), 1.6e9) << r;  // seconds since 1970
            EXPECT_TRUE(r["pid"].is_number_integer()) << r;
            EXPECT_TRUE(r["tid"].is_number_integer()) << r;
            EXPECT_TRUE(r["priority"].is_number_integer()) << r;
            EXPECT_EQ(r["tag"], "libquarnel");
            EXPECT_TRUE(r["text"].is_string()) << r;
        }
    }
}

// The version text names the library file the simulator uses, so a user can see which build is
// being run.
TEST_F(SimTest, VersionNamesTheLibraryItRuns) {
    const SimRun run = sim({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(^quarnel-sim \d+\.\d+\.\d+\n)")))
        << run.out;
    std::smatch library;
    ASSERT_TRUE(std::regex_search(run.out, library,
                                  std::regex(R"(\nlibrary +(/\S+) \(SONAME libquarnel\.so\)\n)")))
        << run.out;
    // The path is taken out of the output and looked up, so a name that merely has the right form
    // is not enough.
    EXPECT_TRUE(fs::exists(library[1].str())) << library[1];
}

TEST_F(SimTest, InstalledSimulatorBootsItsExampleFromAnywhere) {
    // The prefix and the working directory lie outside the source and build trees.
    char dir[] = "/tmp/quarnel-sim-install.XXXXXX";
    // Replaces the X's in dir with a unique name, so dir has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Resolves symbolic links on the way to the temporary directory, so that the paths printed by
    // the programs can be compared as text.
    const fs::path outside = fs::canonical(dir);
    const fs::path prefix = outside / "prefix";
    // Installs from the finished build tree with CMake, as a user would. From here on the
    // installed program is run instead of QUARNEL_SIM.
    const SimRun install =
        spawn({QUARNEL_CMAKE, "--install", QUARNEL_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string sim = (prefix / "bin" / "quarnel-sim").string();
    // The example's partitions go below the user's cache directory by default. Setting it keeps
    // the test out of the real one and fixes the path expected further down.
    const Args cache = {"XDG_CACHE_HOME=" + (outside / "cache").string()};

    // Runs with outside as its working directory, so a path relative to the source or build tree
    // would not be found.
    const SimRun version = spawn({sim, "--version"}, outside);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find("\nlibrary     " + (prefix / "lib" / "libquarnel.so").string() +
                               " (SONAME libquarnel.so)\n"),
              std::string::npos)
        << version.out;

    const SimRun text = spawn({sim}, outside, cache);
    EXPECT_EQ(text.status, 0) << text.err;
    // The text names the example relative to the working directory, here "prefix/share/...", while
    // the JSON below gives the full path. rfind with position 0 asks for this at the very start.
    EXPECT_EQ(text.out.rfind("quarnel-sim: booting prefix/share/quarnel-sim/example (the bundled "
                             "example): SDX55M over PCIe\n",
                             0),
              0u)
        << text.out;
    EXPECT_NE(text.out.find("\nresult      0: booted"), std::string::npos) << text.out;

    // The name hides SimTest::boot(): this is a run of the installed program, so the format is
    // given by hand and no --partitions is added.
    const SimRun boot = spawn({sim, "--format", "json"}, outside, cache);
    EXPECT_EQ(boot.status, 0) << boot.err;
    ASSERT_FALSE(boot.doc.is_discarded()) << boot.out;
    EXPECT_EQ(boot.doc["device_dir"], (prefix / "share" / "quarnel-sim" / "example").string());
    EXPECT_EQ(boot.doc["partitions_dir"],
              (outside / "cache" / "quarnel-sim" / "example-partitions").string());
    EXPECT_EQ(boot.doc["fsg"]["archive"], "/vendor/fsg/lorimetpvt_dsds_26.img.gz");

    const std::string man = read_file(prefix / "share" / "man" / "man1" / "quarnel-sim.1");
    EXPECT_NE(man.find(".TH QUARNEL-SIM \"1\""), std::string::npos) << man.substr(0, 400);
    // In manual page source the hyphen of an option is written with a backslash before it.
    EXPECT_NE(man.find("fail\\-on"), std::string::npos);
    // The directory lies outside work_, so SetUp() of a later run would not clear it.
    fs::remove_all(outside);
}

}  // namespace

// InitGoogleTest takes GoogleTest's own options out of argv before the tests run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Gives 0 when the tests pass and 1 when one fails, which becomes the exit status of the
    // program.
    return RUN_ALL_TESTS();
}
