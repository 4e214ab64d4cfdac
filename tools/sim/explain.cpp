/*
 * Reads a logcat capture and reports on the boots that libquarnel logged in it. run_explain parses
 * it line by line and groups the library's lines into one CapturedBoot per process and start;
 * outcome_of then rebuilds a BootOutcome from the log text alone, so that print_boot_summary can
 * show it. What the lines do not settle is kept apart from failure: ended_with returns no value,
 * and a note says why.
 */
#include "explain.h"

#include <quarnel.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "boot.h"
#include "text.h"

namespace sim {
namespace {

constexpr char kTag[] = "libquarnel";

// One run of lines from a single process. The line numbers count from 1 over the whole capture,
// other programs' lines included, so lines of other boots may lie between first_line and
// last_line.
struct CapturedBoot {
    int pid = 0;
    int first_line = 0;
    int last_line = 0;
    std::optional<long long> first_time_us;
    std::vector<LogcatLine> lines;
    bool cut_by_next = false;  // the same process began another boot first
};

bool starts_a_boot(std::string_view text) {
    return starts_with(text, "MDM name '") ||
           starts_with(text, "Invalid arguments passed to mdm_img_transfer");
}

// Gives the first matching line that carries a time; a match without one is skipped.
std::optional<long long> time_of(const std::vector<LogcatLine>& lines,
                                 bool (*match)(std::string_view)) {
    for (const LogcatLine& l : lines) {
        if (l.timed && match(without_newline(l.record.text))) return l.record.time_us;
    }
    return std::nullopt;
}

// The library's result, when the boot's lines say how it ended.
std::optional<int> ended_with(const TransferStory& t) {
    // A tool that could not be executed is reaped, and its status logged, all the same.
    if (t.refusal != Refusal::kNone && t.refusal != Refusal::kExec) return 1;
    if (t.port_gave_up) return 1;
    if (!t.status_word) return std::nullopt;
    // This is a wait status, not an exit code: on Linux 2816 is 11 * 256, so the tool exited with
    // 11 and the result is 2. Death by a signal gives 1.
    const int status = *t.status_word;
    if (!WIFEXITED(status)) return 1;
    if (WEXITSTATUS(status) == 11) return 2;
    if (WEXITSTATUS(status) != 0) return 1;
    // A clean exit alone is not taken as success: without the completion line the capture may have
    // stopped just before the end, so the result stays unknown.
    if (t.completed) return 0;
    return std::nullopt;
}

// Splits on white space alone, so an argument that itself contains a space comes apart into
// several words.
std::vector<std::string> words_of(const std::string& command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

BootOutcome outcome_of(const CapturedBoot& b, bool timed) {
    BootOutcome o;
    for (const LogcatLine& l : b.lines) o.log.push_back(l.record);
    o.fsg = read_fsg_story(o.log);
    o.transfer = read_transfer_story(o.log);
    const TransferStory& t = o.transfer;
    for (const sahara_map_entry& r : sahara_map_arr) {
        if (t.record == r.mdm_name) o.image_dir = r.image_dir;
    }
    o.port_path = t.port.value_or("");
    if (!t.fuse_updates.empty()) o.secure_hardware = "1";  // the only value that swaps the image
    if (t.command) {
        o.tool.ran = true;
        o.tool.argv = words_of(*t.command);
        // The images are counted by their -s options, one for each.
        for (const std::string& w : o.tool.argv) o.tool.images += w == "-s" ? 1 : 0;
    }
    CaptureFacts facts;
    facts.timed = timed;
    const auto start = time_of(
        b.lines, [](std::string_view x) { return starts_with(x, "Testing if file(port) \""); });
    const auto answer = time_of(b.lines, [](std::string_view x) {
        return ends_with(x, ": located") ||
               (starts_with(x, "'") && ends_with(x, "' was not found"));
    });
    // Left unset unless both lines were found with times. Microseconds are cut to whole
    // milliseconds: 1250900 becomes 1250.
    if (start && answer) facts.port_ms = (*answer - *start) / 1000;
    const std::optional<int> result = ended_with(t);
    facts.ended = result.has_value();
    // An unknown result is stored as 1, so facts.ended must be consulted to tell it from a real
    // failure.
    o.result = result.value_or(1);
    if (!t.mdm) {
        o.notes.push_back(
            "the capture holds no start of this call (\"MDM name ...\"): it begins "
            "part-way, or the FSG provisioning ran alone");
    } else if (!facts.ended) {
        o.notes.push_back(b.cut_by_next ? "the same process began another boot before this one "
                                          "ended: did it restart?"
                                        : "the capture ends before the boot did: capture longer "
                                          "(adb logcat -d once the boot is over)");
    }
    o.capture = facts;
    return o;
}

std::string read_capture(const std::string& path, const std::string& name) {
    std::ostringstream text;
    if (path == "-") {
        text << std::cin.rdbuf();
        return text.str();
    }
    std::error_code ec;
    // Opening a directory for reading can succeed on Linux and fail only at the read, which would
    // look like an empty capture.
    if (std::filesystem::is_directory(path, ec))
        throw DeviceError(name + ": a directory, not a capture");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw DeviceError(name + ": " + std::strerror(errno));
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int run_explain(const std::string& capture) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    const std::string name =
        capture == "-" ? "standard input"
                       : display_path(std::filesystem::absolute(capture).lexically_normal(), cwd);
    const std::string text = read_capture(capture, name);

    std::vector<CapturedBoot> boots;
    // Holds indexes rather than pointers, since boots moves its elements as it grows.
    std::map<int, std::size_t> open;  // pid: its boot in progress
    int number = 0, foreign = 0;
    bool timed = true;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::optional<LogcatLine> l = parse_logcat_line(line);
        if (!l || l->record.tag != kTag) {
            ++foreign;
            continue;
        }
        // One untimed line of the library's marks the whole capture as untimed.
        if (!l->timed) timed = false;
        const auto it = open.find(l->record.pid);
        // A process not seen before opens a boot whatever its line says, so a capture that begins
        // part-way is still reported. A known process opens another only at a starting line.
        if (it == open.end() || starts_a_boot(without_newline(l->record.text))) {
            if (it != open.end()) {
                // The earlier boot is judged before open is pointed at the new one. timed may
                // still change later in the capture, but only the ended flag is used here, and
                // that does not depend on it.
                const BootOutcome so_far = outcome_of(boots[it->second], timed);
                boots[it->second].cut_by_next = !so_far.capture->ended;
            }
            CapturedBoot b;
            b.pid = l->record.pid;
            b.first_line = number;
            if (l->timed) b.first_time_us = l->record.time_us;
            open[l->record.pid] = boots.size();
            boots.push_back(std::move(b));
        }
        CapturedBoot& b = boots[open[l->record.pid]];
        b.last_line = number;
        // Moves the line out, so l must not be used after this.
        b.lines.push_back(std::move(*l));
    }
    if (boots.empty()) {
        throw DeviceError(name + ": no line of libquarnel's in " + std::to_string(number) +
                          " lines (is it a logcat capture, -v threadtime, time or brief, of the "
                          "phone's boot?)");
    }

    std::printf(
        "quarnel-sim explain: %s: %zu boot%s logged by libquarnel (%d lines, %d of other "
        "tags or programs)\n",
        name.c_str(), boots.size(), boots.size() == 1 ? "" : "s", number, foreign);
    Plan plan;
    plan.cwd = cwd;
    for (std::size_t i = 0; i < boots.size(); ++i) {
        const CapturedBoot& b = boots[i];
        // Worked out afresh, now that timed covers the whole capture and cut_by_next is settled.
        const BootOutcome o = outcome_of(b, timed);
        plan.call.mdm = o.transfer.mdm.value_or("");
        plan.call.link = o.transfer.link;
        std::string heading = "boot " + std::to_string(i + 1) + " of " +
                              std::to_string(boots.size()) + ": pid " + std::to_string(b.pid) +
                              ", lines " + std::to_string(b.first_line) + "-" +
                              std::to_string(b.last_line);
        if (b.first_time_us) heading += ", " + logcat_time(*b.first_time_us);
        if (o.transfer.mdm) heading += ", " + *o.transfer.mdm + " over " + o.transfer.link;
        std::printf("\n=== %s ===\n", heading.c_str());
        print_boot_summary(plan, o);
    }
    std::fflush(stdout);
    // Zero means the capture was read and explained, even if the boots in it failed; an unusable
    // capture leaves by DeviceError.
    return 0;
}

}  // namespace sim
