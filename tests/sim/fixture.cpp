/*
 * Runs programs for the tests and turns their output into values that can be compared. SetUp gives
 * a test its directory, and sim, boot and tool all go through spawn, which sends a child's output
 * to numbered files there and reads them back once the child has ended. The free functions work on
 * that text: some cut a boot's output into its log and its story, some rework a log into other
 * captures, and told_by_log reduces a story to rows that match between a boot and its explanation.
 * make_images builds on device_copy and tool to produce disk images.
 */
#include "fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

// POSIX leaves this declaration to the program; spawn copies the entries into each child's
// environment.
extern char** environ;

namespace simtest {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before a child process is started on it. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << content;
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        // Directories get an entry as well, so an empty one that appears or vanishes changes the
        // snapshot.
        files[rel] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    }
    return files;
}

// Each record must have a "text" string: looking up an absent key in a const json object is
// undefined, and a value of another type throws.
std::vector<std::string> log_texts(const json& log) {
    std::vector<std::string> texts;
    for (const json& r : log) texts.push_back(r["text"]);
    return texts;
}

// Matches a whole message, not a part of one. The document must have a "log" key.
bool logged(const json& doc, const std::string& text) {
    for (const std::string& t : log_texts(doc["log"])) {
        if (t == text) return true;
    }
    return false;
}

// A final newline adds no empty element: "a\nb\n" gives two lines, while an empty line in the
// middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> lines_between(const std::string& text, const std::string& from,
                                       const std::string& to) {
    std::vector<std::string> lines;
    bool inside = false;
    for (const std::string& line : lines_of(text)) {
        // The order of these three steps sets the bounds: a line starting with to counts only once
        // inside, and the line starting with from is not collected because inside is set last. If
        // to never comes, the rest of the text is returned.
        if (inside && line.rfind(to, 0) == 0) break;
        if (inside) lines.push_back(line);
        inside = inside || line.rfind(from, 0) == 0;
    }
    return lines;
}

std::string what_happened(const std::string& out) {
    const std::size_t start = out.find("--- what happened ---");
    const std::size_t end = out.find("--- properties the library read ---");
    if (start == std::string::npos) return "";
    const std::string story =
        out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The time rows differ from run to run: the phases are told apart (tests/sim/timing_test.cpp).
    std::string kept;
    // Set from a time row through its continuation lines, which begin with 12 spaces. Any other
    // line clears it, so the row after the times is kept.
    bool in_time = false;
    std::istringstream in(story);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("time ", 0) == 0) {
            in_time = true;
        } else if (!(in_time && line.rfind("            ", 0) == 0)) {
            in_time = false;
        }
        if (!in_time) kept += line + "\n";
    }
    return kept;
}

// Rows have a fixed layout: the label fills the first 12 columns and the text follows. "result
// 0: booted" becomes {"result", "0: booted"}.
std::vector<std::pair<std::string, std::string>> story_rows(const std::string& story) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream in(story);
    for (std::string line; std::getline(in, line);) {
        // Headings and blank lines are not rows. The length test also protects substr(12), which
        // throws on a shorter line.
        if (line.rfind("---", 0) == 0 || line.rfind("===", 0) == 0 ||
            line.rfind("quarnel-sim", 0) == 0 || line.size() < 12) {
            continue;
        }
        const std::string label = line.substr(0, line.find(' '));
        // A line that begins with a space continues the row above. With no row above, it becomes a
        // row with an empty label.
        if (line[0] == ' ' && !rows.empty()) {
            rows.back().second += " " + line.substr(12);
        } else {
            rows.push_back({label, line.substr(12)});
        }
    }
    return rows;
}

std::vector<std::pair<std::string, std::string>> told_by_log(const std::string& story) {
    std::vector<std::pair<std::string, std::string>> rows;
    // Label and text are copies, so the text can be trimmed before it is stored.
    for (auto [label, text] : story_rows(story)) {
        if (label == "port" || label == "checked" || label == "note" || label == "time") continue;
        // Cuts the parenthesis that ends the row; without one, find gives npos and the text stays
        // whole.
        if (label == "partition") text = text.substr(0, text.find(" ("));
        // Only the simulator knows that an option asked for this ending. A capture shows just the
        // ending, so the remark has to go before the two can match.
        for (const char* rehearsed : {" (as --tool-exit asked)", " (as --tool-signal asked)"}) {
            const std::size_t at = text.find(rehearsed);
            if (at != std::string::npos) text.erase(at, std::strlen(rehearsed));
        }
        rows.push_back({label, text});
    }
    return rows;
}

// The opening heading is matched by its start, so it may say more after "log". Output without that
// heading gives an empty string.
std::string log_of(const std::string& out) {
    std::string log;
    for (const std::string& line :
         lines_between(out, "--- libquarnel log", "--- what happened ---"))
        log += line + "\n";
    return log;
}

std::string rewritten(const std::string& capture, const std::string& format, int pid) {
    std::string out;
    std::istringstream in(capture);
    const std::regex threadtime(
        R"((\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d) +(\d+) +(\d+) ([VDIWEF]) (\S+) *: (.*))");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, threadtime)) {
            out += line + "\n";
            continue;
        }
        const std::string p = std::to_string(pid);
        // Padded to five columns; the longest int takes 11 characters, so 16 bytes hold it.
        char pid_field[16];
        std::snprintf(pid_field, sizeof(pid_field), "%5d", pid);
        if (format == "brief") {
            out += m[4].str() + "/" + m[5].str() + "(" + pid_field + "): " + m[6].str() + "\n";
        } else if (format == "time") {
            out += m[1].str() + " " + m[4].str() + "/" + m[5].str() + "(" + pid_field +
                   "): " + m[6].str() + "\n";
        } else {
            // The pid also stands in for the thread id. The time is 18 characters, so even with
            // the longest numbers the head stays under 64 bytes.
            char head[64];
            std::snprintf(head, sizeof(head), "%s %5d %5d %s ", m[1].str().c_str(), pid, pid,
                          m[4].str().c_str());
            out += head + m[5].str() + ": " + m[6].str() + "\n";
        }
    }
    return out;
}

std::string interleaved(const std::string& a, const std::string& b) {
    std::istringstream in_a(a), in_b(b);
    std::string out, la, lb;
    bool more_a = true, more_b = true;
    while (more_a || more_b) {
        if ((more_a = static_cast<bool>(std::getline(in_a, la)))) out += la + "\n";
        if ((more_b = static_cast<bool>(std::getline(in_b, lb)))) out += lb + "\n";
    }
    return out;
}

fs::path closed_to_nobody(const fs::path& dir) {
    // Stops before the root, whose parent is itself. Only the search bit for others is tested, not
    // owner or group. A relative dir is followed only to its first component.
    for (fs::path p = dir; p != p.parent_path(); p = p.parent_path()) {
        if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) return p;
    }
    return {};
}

void SimTest::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        // Parameterised tests have slashes in their names, which would otherwise make nested
        // directories.
        if (c == '/') c = '_';
    }
    work_ = fs::path(QUARNEL_SIM_WORK) / (name + "." + std::to_string(getpid()));
    // A failed test leaves its directory behind, and a later process can get the same pid, so the
    // test starts by clearing the path.
    fs::remove_all(work_);
    fs::create_directories(work_);
}

void SimTest::TearDown() {
    if (!HasFailure()) {
        // The error_code overload keeps a failed removal from throwing out of a test that passed.
        std::error_code ec;
        fs::remove_all(work_, ec);
    }
}

// Blocks until the child ends. Output goes to files, not pipes, so a child that prints a lot
// cannot stall on a full pipe.
SimRun SimTest::spawn(Args words, const fs::path& cwd, const Args& env) {
    const fs::path out = work_ / ("out." + std::to_string(runs_));
    const fs::path err = work_ / ("err." + std::to_string(runs_));
    ++runs_;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after the opens, since file actions run in the order added: a relative output path
    // still resolves against this process's directory.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    // These pointers lead into words, which must stay untouched until the spawn call. It is taken
    // by value because argv needs writable strings.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Args env_words = env;
    std::vector<char*> envp;
    // The caller's entries go ahead of the inherited ones because getenv returns the first match,
    // so they win when a name appears twice.
    for (std::string& e : env_words) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid = -1;
    SimRun run;
    // EXPECT and not ASSERT, which may only be used in functions returning void.
    EXPECT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out);
    run.err = read_file(err);
    // With exceptions turned off, output that is not JSON gives a discarded value instead of a
    // throw, so text runs pass through here too.
    run.doc = json::parse(run.out, nullptr, false);
    return run;
}

SimRun SimTest::sim(const Args& args) {
    Args words = {QUARNEL_SIM};
    words.insert(words.end(), args.begin(), args.end());
    return spawn(words);
}

SimRun SimTest::boot(Args args) {
    args.insert(args.end(), {"--format", "json", "--partitions", partitions().string()});
    SimRun run = sim(args);
    EXPECT_FALSE(run.doc.is_discarded()) << run.out << run.err;
    // Indexing a discarded document would throw and hide the output reported just above.
    if (!run.doc.is_discarded()) {
        EXPECT_EQ(run.status, run.doc["result"]) << run.err;
    }
    return run;
}

void SimTest::tool(const Args& words) {
    const SimRun run = spawn(words);
    EXPECT_EQ(run.status, 0) << words[0] << ": " << run.out << run.err;
}

// Meant for one call per test: neither copy overwrites, so a second call would throw on the files
// already there.
fs::path SimTest::device_copy() {
    const fs::path dir = work_ / "device";
    fs::copy(kExample, dir, fs::copy_options::recursive);
    fs::create_directories(dir / "vendor" / "fsg");
    for (const auto& e : fs::directory_iterator(kExampleArchives)) {
        fs::copy_file(e.path(), dir / "vendor" / "fsg" / e.path().filename());
    }
    return dir;
}

ExampleImages SimImageTest::make_images() {
    ExampleImages i;
    const fs::path device = device_copy();
    const fs::path dir = work_ / "images";
    const fs::path log = work_ / "tools.log";
    fs::create_directories(dir);
    i.vendor_dir = device / "vendor";
    // A vendor partition carries its own bin/; the simulator's stand-in must still serve.
    write_file(i.vendor_dir / "bin" / "ks", "#!/bin/sh\nexit 99\n");
    // write_file creates a plain file; this makes it executable, so it could really be run and
    // would exit 99.
    fs::permissions(i.vendor_dir / "bin" / "ks", fs::perms::owner_all);
    i.firmware_dir = i.vendor_dir / "firmware_mnt";
    i.ext4 = dir / "vendor.img";
    i.sparse = dir / "vendor.sparse.img";
    i.erofs = dir / "vendor.erofs.img";
    i.bare_ext4 = dir / "vendor-bare.img";
    i.fat = dir / "NON-HLOS.bin";
    i.no_fsg = dir / "system.img";
    // A vendor tree with the archives but with firmware_mnt left empty, and without the bin/ks
    // written above.
    const fs::path bare = work_ / "bare";
    fs::create_directories(bare / "firmware_mnt");
    fs::copy(i.vendor_dir / "fsg", bare / "fsg");
    const fs::path other = work_ / "other";
    write_file(other / "etc" / "fstab", "none\n");
    // The order matters: img2simg reads the ext4 image made just before it, and mcopy needs the
    // FAT image that mkfs.vfat -C creates. mke2fs -d fills an image from a directory, so nothing
    // has to be mounted.
    const std::vector<Args> steps = {
        {"mke2fs", "-q", "-F", "-t", "ext4", "-d", i.vendor_dir.string(), i.ext4.string(), "4M"},
        {"img2simg", i.ext4.string(), i.sparse.string()},
        {"mkfs.erofs", i.erofs.string(), i.vendor_dir.string()},
        {"mke2fs", "-q", "-F", "-t", "ext4", "-d", bare.string(), i.bare_ext4.string(), "4M"},
        {"mke2fs", "-q", "-F", "-t", "ext4", "-d", other.string(), i.no_fsg.string(), "4M"},
        {"mkfs.vfat", "-C", i.fat.string(), "1024"},
        {"mcopy", "-s", "-i", i.fat.string(), (i.firmware_dir / "image").string(), "::/"},
    };
    // A failing step is recorded and the later ones still run, so one missing tool can bring
    // several failures.
    for (const Args& step : steps) {
        tool(step);
    }
    return i;
}

}  // namespace simtest
