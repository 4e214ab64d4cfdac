// Runs every benchmark inside the sandbox (bench/run.sh starts it there) and writes the
// tables and plot data. Each figure is a median over whole processes; the variants of one
// comparison run interleaved, in rotating order, so that a drift of the machine hits all alike.
//
//   quarnel_bench OUT_DIR DISK_DIR [--quick]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tree.h"

// Starts programs as child processes and times them from spawn to reaping; most are modes of the
// bench_driver beside its own executable. main sets the paths and the quick flag once, then runs
// the transfer, FSG and port benchmarks in turn. The first two prepare files, hand a list of
// variants to interleave and pass the samples to ratio_row; the port benchmark keeps several
// waiters alive at once and measures how soon each notices its node. Rows collect in shared string
// streams that reach disk only at the end, so a run that ends in die leaves no new table.md or
// ratios.dat.
extern char** environ;

namespace {

std::string g_driver;
std::string g_out;
std::string g_disk;
bool g_quick;
std::ostringstream g_table;
std::ostringstream g_ratios;

// Appends the text of the current errno, so a caller whose failure is not a system error clears
// errno first to keep a stale reason out of the message.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "quarnel_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

using tree::make_dirs;
using tree::read_file;

// Turns a failed write into the end of the run, so the benchmarks can lay out their files without
// checking each one.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::string error;
    if (!tree::write_file(path, content, mode, &error)) die("write " + error);
}

// Takes a copy because it sorts. v must not be empty; an even count gives the mean of the middle
// two, so 1, 2, 4, 9 yields 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank: the smallest sample with at least the share p of all samples at or below it. With
// p = 0.95, 200 samples give index 189, while 8 samples give ceil(7.6) - 1 = 7, the maximum. v
// must not be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const std::size_t i = static_cast<std::size_t>(std::ceil(p * v.size())) - 1;
    return v[std::min(i, v.size() - 1)];
}

struct Timing {
    double wall_ms;  // spawn to reaped
    double call_ms;  // what the process reported on its standard output, or -1
};

// Whoever receives a Child must both reap pid and close out.
struct Child {
    pid_t pid;
    int out;  // the read end of its standard output
};

// Starts args with its standard output on a pipe to us and its standard error on /dev/null.
// started (when given) is read right before the spawn.
Child spawn_child(const std::vector<std::string>& args, long long* started = nullptr) {
    // The pointers borrow the strings of args, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both raw pipe ends out of this child and later ones. The duplicate
    // installed as descriptor 1 does not inherit the flag and so survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // Read after the pipe and the file actions are set up, so their cost stays out of the
    // measurement.
    if (started != nullptr) *started = now_ns();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die(args[0]);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end has to go, or the reader would never see end of file after the
    // child exits.
    close(fds[1]);
    return {pid, fds[0]};
}

// Times one whole process; its standard error goes to /dev/null, its output is read back.
Timing time_process(const std::vector<std::string>& args) {
    long long start = 0;
    const Child child = spawn_child(args, &start);
    std::string out;
    char chunk[256];
    // Drains the pipe before reaping: a child blocked on a full pipe could not exit, and waitpid
    // would then wait forever.
    for (ssize_t n; (n = read(child.out, chunk, sizeof(chunk))) > 0;) out.append(chunk, n);
    int status = 0;
    if (waitpid(child.pid, &status, 0) != child.pid) die("waitpid");
    const long long end = now_ns();
    close(child.out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A bad exit status leaves no errno of its own, so the old value is cleared before die
        // prints it.
        errno = 0;
        die(args[0] + " " + (args.size() > 1 ? args[1] : "") + " ended with status " +
            std::to_string(status));
    }
    long long reported = -1;
    // Output that does not begin with a number counts as no report. A printed 1500000 becomes a
    // call_ms of 1.5.
    if (std::sscanf(out.c_str(), "%lld", &reported) != 1) reported = -1;
    return {(end - start) / 1e6, reported < 0 ? -1 : reported / 1e6};
}

// ms gains one entry per counted round; call_ms stays empty for a command that prints no time, so
// it can be compared in_call only when the process reports one.
struct Variant {
    std::string name;
    std::vector<std::string> command;
    std::vector<double> ms;       // whole process
    std::vector<double> call_ms;  // the caller's blocked time, when the process reports it
};

// Runs warmup + rounds of every variant; round r starts at variant r mod k and alternates
// direction, so no variant always follows the same one.
void interleave(std::vector<Variant>& variants, int rounds, int warmup) {
    const std::size_t k = variants.size();
    for (int r = -warmup; r < rounds; ++r) {
        for (std::size_t i = 0; i < k; ++i) {
            // r starts at -warmup, so the sum is never negative and the cast cannot wrap. With
            // three variants and one warm-up round, round 0 runs 1, 2, 0, round 1 runs 2, 1, 0 and
            // round 2 runs 0, 1, 2.
            const std::size_t shift = static_cast<std::size_t>(r + warmup) % k;
            // k is added before i is subtracted because the arithmetic is unsigned and shift may
            // be smaller than i.
            const std::size_t j = (r % 2 == 0) ? (shift + i) % k : (shift + k - i) % k;
            const Timing t = time_process(variants[j].command);
            // Warm-up runs still have to exit with 0, since time_process checks that; only their
            // times are dropped.
            if (r < 0) continue;
            variants[j].ms.push_back(t.wall_ms);
            if (t.call_ms >= 0) variants[j].call_ms.push_back(t.call_ms);
        }
    }
}

// A table cell: a '|' of a command line would end the cell.
std::string cell(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

// One table row; with a plot label, also a bar of the plot (its goal drawn when > 0).
void ratio_row(const std::string& label, const Variant& a, const Variant& b, double goal,
               bool in_call = false, const std::string& plot_label = "") {
    const std::vector<double>& va = in_call ? a.call_ms : a.ms;
    const std::vector<double>& vb = in_call ? b.call_ms : b.ms;
    // The ratio of the two medians, not the median of paired ratios; below 1 means that A is
    // faster.
    const double ma = median(va), mb = median(vb), ratio = ma / mb;
    char row[512];
    // A goal of 0 marks a row that is shown for context and never judged.
    if (goal > 0) {
        std::snprintf(row, sizeof(row),
                      "| %s | %s | %s | %zu | %.3f | %.3f | %.3f | ≤ %.2f | %s |\n", label.c_str(),
                      cell(a.name).c_str(), cell(b.name).c_str(), va.size(), ma, mb, ratio, goal,
                      ratio <= goal ? "met" : "missed");
    } else {
        std::snprintf(row, sizeof(row),
                      "| %s | %s | %s | %zu | %.3f | %.3f | %.3f | (context) | |\n", label.c_str(),
                      cell(a.name).c_str(), cell(b.name).c_str(), va.size(), ma, mb, ratio);
    }
    g_table << row;
    std::fputs(row, stdout);
    std::fflush(stdout);
    if (!plot_label.empty()) {
        g_ratios << '"' << plot_label << "\" " << ratio << ' ';
        // NaN fills the goal column, so each plot line keeps the same number of fields.
        if (goal > 0)
            g_ratios << goal << '\n';
        else
            g_ratios << "NaN\n";
    }
}

// Compares a transfer through the library with a plain fork, exec and wait of the same tool, and
// with the tool started directly from here. The tool, the port node and the image directory must
// be in place before the first driver run.
void bench_transfer() {
    write_file(tree::kToolPath, tree::kToolScript, 0755);
    write_file("/dev/mhi_pipe_2", "");
    make_dirs("/vendor/firmware_mnt/image/sdx55m");
    // The bare spawn gets exactly the argv that the library hands the tool.
    (void)time_process({g_driver, "transfer"});  // records the argv
    // Works from a copy, so the bare variants do not depend on the file that the tool records
    // into.
    write_file("/tmp/bench.argv", read_file("/tmp/ks.argv"));
    std::vector<std::string> bare = {"/vendor/bin/ks"};
    const std::string raw = read_file("/tmp/bench.argv");
    // Each argument ends with a NUL, so the bytes "-a", NUL, "b", NUL add two arguments. Empty
    // arguments are kept, and text after the last NUL would be dropped.
    for (std::size_t start = 0, i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
            bare.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<Variant> v = {
        {"mdm_img_transfer", {g_driver, "transfer"}, {}, {}},
        {"spawning the tool bare", {g_driver, "spawn", "/tmp/bench.argv"}, {}, {}},
        {"the tool's process alone", bare, {}, {}},
    };
    interleave(v, g_quick ? 30 : 400, g_quick ? 3 : 20);
    // Compares the times the driver prints, which leave out its own start and exit; the two rows
    // below use whole processes. The goal lets the library block its caller at most 12 % longer
    // than the bare spawn.
    ratio_row("transfer, port present, no archive: caller blocked", v[0], v[1], 1.12, true,
              "transfer");
    ratio_row("transfer, whole caller process", v[0], v[1], 0);
    ratio_row("transfer, whole caller process against the tool's own", v[0], v[2], 0);
}

// An EFS-like image: runs of zeros, repeated records and incompressible blocks.
std::string efs_content(std::size_t size) {
    // A fixed seed, so repeated calls with one size build the same image and runs stay comparable.
    std::mt19937_64 rng(42);
    std::string data;
    data.reserve(size);
    while (data.size() < size) {
        // Of the ten values, 0 to 2 leave the block zero, 3 to 5 fill it with one repeated record
        // and 6 to 9 with random bytes: about 30, 30 and 40 % of the blocks.
        const unsigned kind = rng() % 10;
        std::string block(4096, '\0');
        if (kind >= 6) {
            for (char& c : block) c = static_cast<char>(rng());
        } else if (kind >= 3) {
            const std::string record = "nv_item_" + std::to_string(rng() % 5000) + "=0x" +
                                       std::to_string(rng() % 65536) + ";";
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = record[i % record.size()];
        }
        data += block;
    }
    // Cuts the last block when size is not a multiple of 4096; the MiB sizes used here are, so
    // nothing is cut.
    data.resize(size);
    return data;
}

void write_archive(const std::string& path, const std::string& content) {
    make_dirs(path.substr(0, path.rfind('/')));
    gzFile gz = gzopen(path.c_str(), "wb6");
    // gzclose belongs to the check because it flushes the remaining compressed data, and a full
    // disk may show only there. The content must fit in an int, the type gzwrite returns.
    if (gz == nullptr ||
        gzwrite(gz, content.data(), static_cast<unsigned>(content.size())) !=
            static_cast<int>(content.size()) ||
        gzclose(gz) != Z_OK) {
        die("archive " + path);
    }
}

// Writes whole chunks of 1 MiB, so a size in between is rounded up. Real zeros and the fsync mean
// that the file's blocks are allocated and its data is written back before a timed run begins.
void prefill(const std::string& path, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die(path);
    const std::string zeros(1 << 20, '\0');
    for (std::size_t done = 0; done < size; done += zeros.size()) {
        if (write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) die(path);
    }
    if (fsync(fd) != 0) die(path);
    close(fd);
}

void bench_fsg() {
    const std::string archive = "/vendor/fsg/0.img.gz";
    const std::string node = "/dev/block/bootdevice/by-name/mdm1m9kefs3_a";
    for (std::size_t mib : {2u, 64u}) {
        const std::string content = efs_content(mib << 20);
        write_archive(archive, content);
        struct stat st;
        (void)stat(archive.c_str(), &st);
        std::printf("archive of %zu MiB: %lld bytes compressed\n", mib,
                    static_cast<long long>(st.st_size));
        for (const std::string& where : {std::string("disk"), std::string("tmpfs")}) {
            const std::string file = (where == "disk" ? g_disk : std::string("/tmp")) + "/efs.img";
            prefill(file, (mib + 1) << 20);
            (void)unlink(node.c_str());
            // The partition's name is a link to an ordinary file, which lets the same node lead to
            // the disk or to tmpfs.
            if (symlink(file.c_str(), node.c_str()) != 0) die(node);
            std::vector<Variant> v = {
                {"kiv_open_and_copy_fsg_to_partition", {g_driver, "fsg"}, {}, {}},
                {"gzip -dc | dd bs=16k oflag=sync",
                 {"/bin/sh", "-c",
                  "gzip -dc " + archive + " | dd of=" + node +
                      " bs=16k iflag=fullblock oflag=sync conv=notrunc status=none"},
                 {},
                 {}},
                {"gzread/write loop", {g_driver, "gzloop", archive, node}, {}, {}},
            };
            // Every variant must leave exactly the content in the partition.
            for (Variant& variant : v) {
                // Zeroed again before each variant; otherwise the check could pass on content left
                // by the previous one.
                prefill(file, (mib + 1) << 20);
                (void)time_process(variant.command);
                // Compares only the first content.size() bytes; the spare MiB behind them is not
                // looked at.
                if (read_file(file).compare(0, content.size(), content) != 0) {
                    errno = 0;
                    die(variant.name + " did not write the archive's content");
                }
            }
            // Each count is odd, so the median is a run that really took place.
            const int rounds = g_quick ? 3 : (mib == 2 ? 21 : 7);
            interleave(v, rounds, 1);
            const std::string label = "FSG " + std::to_string(mib) + " MiB, " + where;
            // The check is the price of never writing a damaged archive: judged against the
            // unchecked loop, with the two-process pipeline for context.
            ratio_row(label + ", against the loop", v[0], v[2], where == "disk" ? 1.25 : 0, false,
                      "FSG " + std::to_string(mib) + "M " + where);
            ratio_row(label + ", against the pipeline", v[0], v[1], 0);
            (void)unlink(node.c_str());
            (void)unlink(file.c_str());
        }
    }
}

// The times are CLOCK_MONOTONIC, which all processes share, so the return time printed by the
// driver can be set against created_ns. port_rounds fills them in as the round proceeds.
struct Waiter {
    pid_t pid;
    int out;
    std::string path;
    long long ready_ns;
    long long deadline_ns;
    long long created_ns;
};

Waiter start_waiter(const std::string& path) {
    const Child child = spawn_child({g_driver, "port", path});
    return {child.pid, child.out, path, 0, 0, 0};
}

// Reads single bytes so that nothing behind the newline is consumed: the waiter's result line
// comes later through the same pipe. End of file returns what has arrived, possibly nothing.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void sleep_until(long long ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    // The deadline is absolute, so restarting after a signal does not lengthen the sleep, and a
    // moment already past returns at once. clock_nanosleep returns its error instead of setting
    // errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Rounds of `parallel` waiters on separate nodes; each node appears at a random moment
// between `from` and `to` seconds after its waiter started polling. Returns latencies in ms,
// and the CPU time of each wait in ms through cpu_ms.
std::vector<double> port_rounds(int rounds, int parallel, double from, double to,
                                std::mt19937_64& rng, std::vector<double>* cpu_ms = nullptr) {
    std::uniform_real_distribution<double> moment(from, to);
    std::vector<double> latencies;
    for (int r = 0; r < rounds; ++r) {
        std::vector<Waiter> waiters;
        for (int i = 0; i < parallel; ++i) {
            const std::string path = "/dev/mhi_bench" + std::to_string(i) + "_pipe_2";
            (void)unlink(path.c_str());
            // All waiters of a round are started before any is waited for, so they poll side by
            // side.
            waiters.push_back(start_waiter(path));
        }
        for (Waiter& w : waiters) {
            if (read_line(w.out) != "ready") die("waiter did not start");
            w.ready_ns = now_ns();
            w.deadline_ns = w.ready_ns + static_cast<long long>(moment(rng) * 1e9);
        }
        std::vector<Waiter*> order;
        for (Waiter& w : waiters) order.push_back(&w);
        // One thread serves all the nodes, so it must take them by deadline; sleeping for a late
        // one first would hold up the earlier ones.
        std::sort(order.begin(), order.end(),
                  [](const Waiter* a, const Waiter* b) { return a->deadline_ns < b->deadline_ns; });
        for (Waiter* w : order) {
            // The file is created under another name ahead of time, so at the chosen moment only a
            // rename within /dev remains. substr(5) drops "/dev/", giving
            // "/dev/.stagedmhi_bench0_pipe_2" for the first waiter.
            const std::string staged = "/dev/.staged" + w->path.substr(5);
            write_file(staged, "");
            sleep_until(w->deadline_ns);
            // Taken before the rename: the node cannot be seen earlier, so the latency is not
            // negative, and it includes the rename itself.
            w->created_ns = now_ns();
            if (rename(staged.c_str(), w->path.c_str()) != 0) die("rename");
        }
        for (Waiter& w : waiters) {
            long long returned = 0, cpu_us = 0;
            if (std::sscanf(read_line(w.out).c_str(), "%lld %lld", &returned, &cpu_us) != 2) {
                die("waiter result");
            }
            int status = 0;
            (void)waitpid(w.pid, &status, 0);
            close(w.out);
            // The driver exits with 0 only if wait_for_com_port returned 1, so a wait that gave up
            // never enters the statistics.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("waiter failed");
            latencies.push_back((returned - w.created_ns) / 1e6);
            if (cpu_ms != nullptr) cpu_ms->push_back(cpu_us / 1e3);
            (void)unlink(w.path.c_str());
        }
    }
    return latencies;
}

void write_cdf(const std::string& name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::ofstream out(g_out + "/" + name);
    // Each line holds a value and the share of samples up to it; four samples get 0.25, 0.5, 0.75
    // and 1.
    for (std::size_t i = 0; i < v.size(); ++i) out << v[i] << ' ' << (i + 1.0) / v.size() << '\n';
}

void bench_port() {
    const unsigned seed = std::random_device{}();
    std::mt19937_64 rng(seed);
    const int parallel = 8;
    // 25 rounds of 8 waiters give 200 trials here, and 5 rounds give 40 for the late nodes below;
    // each range of moments targets one of the two polling periods.
    const std::vector<double> quick = port_rounds(g_quick ? 2 : 25, parallel, 0.0, 1.0, rng);
    const std::vector<double> slow = port_rounds(g_quick ? 1 : 5, parallel, 5.5, 7.5, rng);
    write_cdf("latency_quick.dat", quick);
    write_cdf("latency_slow.dat", slow);

    // The leading blank line ends the comparison table, which has other columns.
    g_table << "\n| port node appears | polling period | trials | median | p95 | max | goal | |\n"
               "|---|---|---|---|---|---|---|---|\n";
    struct Phase {
        const char* when;
        double period;
        const std::vector<double>& v;
    };
    for (const Phase& p :
         {Phase{"within the first second", 20, quick}, Phase{"after 5.5 to 7.5 s", 100, slow}}) {
        char row[512];
        // A node that appears just after a poll waits almost a full period, so the bound is the
        // period plus 1 ms, and the slowest trial must meet it, not the median.
        const double goal = p.period + 1, worst = *std::max_element(p.v.begin(), p.v.end());
        std::snprintf(row, sizeof(row),
                      "| %s | %.0f ms | %zu | %.2f ms | %.2f ms | %.2f ms | ≤ %.0f ms | %s |\n",
                      p.when, p.period, p.v.size(), median(p.v), percentile(p.v, 0.95), worst, goal,
                      worst <= goal ? "met" : "missed");
        g_table << row;
        std::fputs(row, stdout);
    }
    // With the seed, the same sequence of random moments can be drawn again.
    std::printf("random moments seeded with %u\n", seed);

    // CPU time of a 10-second wait: three waits at once, the node appearing after 10 s.
    std::vector<double> cpu;
    (void)port_rounds(1, 3, 10.0, 10.0, rng, &cpu);
    // The longest wait is judged. Its milliseconds are divided by the 10000 ms of the wait: 20 ms
    // would be 0.2 %, and the limit of 0.5 % is 50 ms.
    const double worst_cpu = *std::max_element(cpu.begin(), cpu.end());
    char row[512];
    std::snprintf(row, sizeof(row),
                  "\n| CPU time of a 10-second port wait | waits | median | max | share of a core "
                  "| goal | |\n|---|---|---|---|---|---|---|\n"
                  "| user + system | %zu | %.2f ms | %.2f ms | %.3f %% | ≤ 0.5 %% | %s |\n",
                  cpu.size(), median(cpu), worst_cpu, worst_cpu / 10000 * 100,
                  worst_cpu / 10000 * 100 <= 0.5 ? "met" : "missed");
    g_table << row;
    std::fputs(row, stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: quarnel_bench OUT_DIR DISK_DIR [--quick]\n");
        return 2;
    }
    g_out = argv[1];
    g_disk = argv[2];
    g_quick = argc > 3 && std::string(argv[3]) == "--quick";
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) < 0) die("/proc/self/exe");
    g_driver = std::string(self).substr(0, std::string(self).rfind('/')) + "/bench_driver";

    // Must come before the transfer and FSG benchmarks, whose rows continue this table.
    g_table << "| comparison | A | B | runs | median A (ms) | median B (ms) | A / B | goal | |\n"
               "|---|---|---|---|---|---|---|---|---|\n";
    bench_transfer();
    bench_fsg();
    bench_port();

    // Each temporary stream is flushed and closed at the end of its statement.
    std::ofstream(g_out + "/table.md") << g_table.str();
    std::ofstream(g_out + "/ratios.dat") << g_ratios.str();
    return 0;
}
