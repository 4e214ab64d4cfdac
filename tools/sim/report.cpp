/*
 * Prints one boot, simulated or read from a capture, as a text header, a text summary or a JSON
 * object. The header's last line opens the log section and the summary's first line ends it, so
 * the log itself belongs between those two calls. Text goes through row and wrapped, which keep
 * one label column; boot_meaning words the result for both the summary and the JSON, and
 * rehearsals serves the header and the JSON. A capture takes its own branches, since it has the
 * phone's clock but no query counts, tool findings or property reads.
 */
#include <catalogue.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "advice.h"
#include "boot.h"
#include "text.h"
#include "timing.h"

namespace sim {
namespace contract = quarnel::contract;
namespace {

// Includes the gap before the text: "properties" takes 10 columns and leaves 2 blanks. printf pads
// but never cuts, so a label of 12 characters or more would run into its text.
constexpr int kLabelWidth = 12;

// Output that goes to a pipe or a file gets a fixed 100 columns, so it does not change with the
// terminal. A terminal narrower than 60 columns gets 100 too, as the label column would leave
// little room for words.
int output_width() {
    winsize ws{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 60) {
        return ws.ws_col;
    }
    return 100;
}

void row(const std::string& label, const std::string& text) {
    std::printf("%-*s%s\n", kLabelWidth, label.c_str(), text.c_str());
}

// Words laid out on lines under the label column, the first line after the label.
void wrapped(const std::string& label, const std::vector<std::string>& words, int width) {
    std::string line;
    bool first = true;
    for (const std::string& w : words) {
        // The 1 is the blank before the word. At width 100 a line of 80 characters still takes a
        // word of 7 (12 + 80 + 1 + 7 = 100), while one of 8 starts a new line. A word too long for
        // any line stands alone, uncut.
        if (!line.empty() && static_cast<int>(kLabelWidth + line.size() + 1 + w.size()) > width) {
            row(first ? label : "", line);
            first = false;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + w;
    }
    // With no words at all, first is still true and the label is printed by itself.
    if (!line.empty() || first) row(first ? label : "", line);
}

std::string shown(const Plan& plan, const std::string& sandbox_path) {
    return display_path(host_path(plan, sandbox_path), plan.cwd);
}

std::string seconds(unsigned long long us) {
    // Room for any 64-bit count: the largest gives "18446744073709.6 s", 18 characters.
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(us) / 1e6);
    return text;
}

// A capture has the phone's own clock for the wait, and no count of queries.
std::string captured_port_text(const BootOutcome& o) {
    // Needs o.capture to be set. The order of the tests below matters: t.port is set as soon as
    // the port is tested, so only when it was neither found nor given up does it mean that the
    // capture stopped during the wait.
    const TransferStory& t = o.transfer;
    const std::string path = t.port.value_or(o.port_path);
    const std::string polled =
        o.capture->port_ms
            ? ", after " + seconds(static_cast<unsigned long long>(*o.capture->port_ms) * 1000) +
                  " of polling"
            : "";
    if (t.port_found) return path + " found" + polled + (t.port_slow_phase ? " (slow phase)" : "");
    if (t.port_gave_up) return path + " never appeared: the library gave up" + polled;
    if (t.port) return path + " still awaited when the capture ends";
    return "not waited for";
}

std::string port_text(const Plan& plan, const BootOutcome& o) {
    if (o.capture) return captured_port_text(o);
    const WaitStats& w = o.wait;
    const std::string path = o.transfer.port.value_or(o.port_path);
    char real[64] = "";
    if (plan.time_scale != 1) {
        std::snprintf(real, sizeof(real), " (%.2f s real at --time-scale %s)", w.real_seconds,
                      number_text(plan.time_scale).c_str());
    }
    if (o.transfer.port_found) {
        std::string text = path + " found at query " + std::to_string(w.found_at_query);
        // A negative time means that none was recorded. It has to be ruled out before the cast to
        // unsigned, which would turn -1 into an enormous duration.
        if (w.appeared_at_us >= 0) {
            text += ", after " + seconds(static_cast<unsigned long long>(w.appeared_at_us)) +
                    " of polling" + (o.transfer.port_slow_phase ? " (slow phase)" : "") + real;
        }
        return text;
    }
    if (o.transfer.port_gave_up) {
        return path + " never appeared: " + std::to_string(w.port_queries) + " queries over " +
               seconds(w.simulated_us) + " of polling" + real;
    }
    return "not waited for";
}

// "21 sbl1.mbn": the image list of the command line, short, in the order given.
std::vector<std::string> image_words(const KsReport& tool, std::vector<std::string>& dirs) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i + 1 < tool.argv.size(); ++i) {
        if (tool.argv[i] != "-s") continue;
        const std::string& v = tool.argv[i + 1];
        // For "21:/firmware/sbl1.mbn" the colon is at 2 and the last slash at 12, so dir is the 10
        // characters "/firmware/", its slash kept, and the word is "21 sbl1.mbn".
        const std::size_t colon = v.find(':');
        const std::size_t slash = v.rfind('/');
        // A value that is not "id:directory/file" is shown as it was given and adds no directory.
        if (colon == std::string::npos || slash == std::string::npos || slash < colon) {
            words.push_back(v);
            continue;
        }
        const std::string dir = v.substr(colon + 1, slash - colon);
        bool known = false;
        // A linear search keeps the directories in the order they were first seen; there are few
        // of them.
        for (const std::string& d : dirs) known = known || d == dir;
        if (!known) dirs.push_back(dir);
        words.push_back(v.substr(0, colon) + " " + v.substr(slash + 1));
        ++i;
    }
    for (std::size_t i = 0; i + 1 < words.size(); ++i) words[i] += ",";
    return words;
}

// The command line as the tool received it, its images shortened to "id file" in their order.
void print_tool(const BootOutcome& o, int width) {
    const KsReport& tool = o.tool;
    std::vector<std::string> head, rest;
    bool after_images = false;
    // Splits the arguments around the images: "ks -p P -s 21:/d/a -w W" gives head "ks -p P" and
    // rest "-w W". Anything after the first image goes to rest, even between two images, and is
    // printed after the whole list.
    for (std::size_t i = 0; i < tool.argv.size(); ++i) {
        if (tool.argv[i] == "-s" && i + 1 < tool.argv.size()) {
            after_images = true;
            ++i;
            continue;
        }
        (after_images ? rest : head).push_back(shell_quote(tool.argv[i]));
    }
    wrapped("tool", head, width);
    std::vector<std::string> dirs;
    std::vector<std::string> words = image_words(tool, dirs);
    // Nothing is lost by returning here: rest fills only after an -s with a value, and that gives
    // image_words at least one word.
    if (words.empty()) return;
    words.insert(words.begin(), std::to_string(tool.images) + " × -s");
    words.insert(words.end(), rest.begin(), rest.end());
    words.push_back("(from " + join(dirs, " and ") + ")");
    wrapped("", words, width);
}

// Like systemd-analyze blame: the total, then each phase with its duration, in the order the
// library runs them (a stable order, for the eye and for diffs).
void print_times(const Plan& plan, const BootOutcome& o) {
    // Returns before any phase is computed: without times each row could only say that its
    // duration is unknown.
    if (o.capture && !o.capture->timed) {
        row("time",
            "the capture carries no times (logcat -v brief, tag and process print none): "
            "capture with -v threadtime to time the phases");
        return;
    }
    std::vector<Phase> phases = call_phases(o.times);
    // call_phases puts the total last. It is copied out and removed so that the loop below lists
    // only the phases, and the list must not be empty.
    const Phase total = phases.back();
    phases.pop_back();
    row("time",
        phase_text(total) + " from the call's first line to its last, " + clock_text(plan, o));
    bool ambiguous = false;
    for (const Phase& p : phases) {
        if (p.state == Phase::State::kTimed) {
            char line[128];
            std::snprintf(line, sizeof(line), "%10s  %s", phase_text(p).c_str(), p.name);
            row("", line);
        } else {
            row("", std::string(p.name) + ": " + phase_text(p));
        }
        // Collected over all phases so that the explanation is printed once, after the rows,
        // however many of them it applies to.
        ambiguous = ambiguous || p.state == Phase::State::kAmbiguous;
    }
    if (ambiguous || total.state == Phase::State::kAmbiguous) {
        row("",
            "(local times without a zone in the hour the clock went back: logcat -v zone "
            "or -v epoch can tell)");
    }
}

// Claims that nothing is missing without checking it, so it may be called only when the tool ran
// and its findings are empty. The slot is left out on a device without a slot suffix.
std::string findings_summary(const BootOutcome& o) {
    std::string slot =
        o.slot_suffix.empty() ? "" : ", the slot " + o.slot_suffix + " EFS partition";
    return "found the port, all " + std::to_string(o.tool.images) + " images" + slot +
           ": nothing missing";
}

}  // namespace

namespace {

// The bring-up failures the command line asked to rehearse, one line each, for the header.
std::vector<std::string> rehearsals(const Plan& plan) {
    // Empty when nothing was rehearsed, which prints no header row and gives an empty JSON array.
    // The requests are independent, so several lines can appear together.
    std::vector<std::string> lines;
    if (!plan.absent_partitions.empty()) {
        lines.push_back(join(plan.absent_partitions, ", ") + " absent from " +
                        std::string(kByName, std::strlen(kByName) - 1) +
                        " (as --no-partition asked)");
    }
    if (plan.no_tool) lines.push_back("/vendor/bin/ks absent (as --no-tool asked)");
    if (plan.tool_not_executable) {
        lines.push_back(
            "/vendor/bin/ks present but not executable, mode 0644 "
            "(as --tool-not-executable asked)");
    }
    return lines;
}

}  // namespace

std::string boot_meaning(const Plan& plan, const BootOutcome& o) {
    // The early returns cover calls that ended before a tool gave a status, and each names the
    // first cause that fits. kExec is not among them: a failed exec still leaves a status word, so
    // it is handled with the exit codes below.
    const TransferStory& t = o.transfer;
    if (t.refusal == Refusal::kArguments) {
        return "the library refused the call: the modem name, the link type or the -w value "
               "is missing";
    }
    if (t.refusal == Refusal::kLink) {
        // A refused link does not mean that nothing happened: the EFS partition may have been
        // provisioned earlier in the same call, and the reader should know that it was touched.
        return "the library refused link type '" + plan.call.link +
               "': it boots only over a link type beginning with PCIe" +
               (o.fsg.ran ? " (the EFS partition was provisioned all the same)" : "");
    }
    if (t.port_gave_up) {
        return "the port never appeared, so the transfer tool was never started: on a phone, "
               "the modem's PCIe link or its MHI driver did not come up";
    }
    if (t.refusal == Refusal::kArgvOverflow) {
        return "the transfer tool's argument vector overflowed; no tool was started";
    }
    if (t.refusal == Refusal::kFork) return "the transfer tool could not be started";
    if (!t.status_word) return "the library ended without running the transfer tool";

    // A raw wait status, to be read with the W macros: 0 is exit code 0, 256 is exit code 1, and 9
    // is death by SIGKILL.
    const int status = *t.status_word;
    const std::string rehearsed = plan.tool_exit     ? " (as --tool-exit asked)"
                                  : plan.tool_signal ? " (as --tool-signal asked)"
                                                     : "";
    std::string how;
    // Signals must be tested first. WEXITSTATUS means something only for a normal exit: for status
    // 9 it yields 0, and a killed tool would be reported as a success.
    if (WIFSIGNALED(status)) {
        how = "the transfer tool was killed by " + signal_name(WTERMSIG(status)) + rehearsed +
              ", and the library reports " + std::to_string(o.result);
    } else if (WEXITSTATUS(status) == 0) {
        how = std::string(t.completed ? "booted: " : "") + "the transfer tool exited 0" + rehearsed;
    } else if (t.refusal == Refusal::kExec) {
        // The logged refusal decides this, not the code, because a tool that did start may itself
        // exit with 127. The test stands before the other codes so that the cause is not reduced
        // to a number.
        how = "the transfer tool could not be executed (exit code 127)" +
              std::string(plan.no_tool               ? " (as --no-tool asked)"
                          : plan.tool_not_executable ? " (as --tool-not-executable asked)"
                                                     : "");
    } else if (WEXITSTATUS(status) == contract::kExitSaharaFailed) {
        how = "the transfer tool exited " + std::to_string(contract::kExitSaharaFailed) +
              rehearsed + ", the failure the library reports apart, as 2";
    } else {
        how = "the transfer tool failed with exit code " + std::to_string(WEXITSTATUS(status)) +
              rehearsed;
    }
    if (!o.tool.findings.empty()) {
        how += "; it found " + std::to_string(o.tool.findings.size()) + " problem" +
               (o.tool.findings.size() == 1 ? "" : "s") + " (above)";
    }
    return how;
}

void print_boot_header(const Plan& plan, const BootOutcome& o) {
    const std::string device = display_path(plan.device_dir, plan.cwd);
    std::printf("quarnel-sim: booting %s%s: %s over %s\n", device.c_str(),
                plan.bundled_example ? " (the bundled example)" : "", plan.call.mdm.c_str(),
                plan.call.link.c_str());
    std::string props = display_path(plan.property_file, plan.cwd) + ": slot " +
                        (o.slot_suffix.empty() ? "unset" : o.slot_suffix) + ", secure hardware " +
                        (o.secure_hardware.empty() ? "unset" : o.secure_hardware);
    if (!plan.properties.empty()) {
        props += ", " + std::to_string(plan.properties.size()) + " --prop";
    }
    row("properties", props);
    // Starts at 1 because the row above already shows the base property file. The others are
    // listed in the order they are laid over it.
    for (std::size_t i = 1; i < plan.property_files.size(); ++i) {
        row("", "over it " + display_path(plan.property_files[i], plan.cwd));
    }
    if (plan.overlay) row("overlay", display_path(*plan.overlay, plan.cwd));
    const DeviceImages& images = plan.images;
    if (images.vendor) {
        row("vendor", display_path(*images.vendor, plan.cwd) + " (" +
                          image_kind_name(images.vendor_kind) + ")");
    }
    if (images.firmware) {
        row("firmware", display_path(*images.firmware, plan.cwd) + " (" +
                            image_kind_name(images.firmware_kind) + ") at " + images.firmware_at);
    }
    std::vector<std::string> made;
    for (const Partition& p : o.partitions) {
        // Only partitions made for this run are named; those that were already there are covered
        // by the directory alone.
        if (p.created) made.push_back(p.name);
    }
    row("partitions", display_path(plan.partitions, plan.cwd) +
                          (made.empty() ? ""
                                        : " (made " + join(made, ", ") + ", " +
                                              human_size(plan.partition_size) + " each)"));
    for (const std::string& r : rehearsals(plan)) row("rehearsed", r);
    std::string log = std::string("logcat -v ") + log_format_name(plan.log_format);
    if (plan.time_scale != 1) {
        log += plan.log_clock == LogClock::kLibrary ? ", the library's clock" : ", wall clock";
    }
    // The closing parenthesis is added here and not in the final format, so that the file name
    // falls outside it: "--- libquarnel log (logcat -v threadtime) in sim.log ---". The opening
    // one is in that format, and the two must be changed together.
    log += ")";
    if (plan.log_file) log += " in " + display_path(*plan.log_file, plan.cwd);
    std::printf("--- libquarnel log (%s ---\n", log.c_str());
}

void print_boot_summary(const Plan& plan, const BootOutcome& o) {
    const int width = output_width();
    std::printf("--- what happened ---\n");
    const TransferStory& t = o.transfer;
    if (!t.record.empty()) {
        // Directories can be missing without a name to show: misses were logged, but missed is
        // empty. The row then says only that a matching record's directory was missing.
        const std::vector<std::string> missed = missed_image_dirs(t);
        row("image map", t.record + " record, images in " + o.image_dir +
                             (t.map_misses.empty() ? ""
                              : missed.empty()     ? " (a matching record's directory was missing)"
                                                   : " (" + join(missed, " and ") + " missing)"));
    }

    const FsgStory& f = o.fsg;
    if (!f.ran) {
        row("fsg", "the library logged no FSG provisioning");
    } else {
        std::string profile = f.flags;
        if (f.hw_revision) {
            profile += "; hw revision " + (f.hw_revision->empty() ? "none" : *f.hw_revision);
        }
        row("profile", profile);
        for (const std::string& e : f.profile_errors) {
            // The library's own words are kept in either case; an explanation is added only where
            // one is known.
            const std::string meaning = profile_error_meaning(e);
            row("", meaning.empty() ? e : e + ": " + meaning);
        }
        std::size_t name_width = 0;
        for (const FsgAttempt& a : f.attempts) {
            // A first pass finds the longest name so that the second can line up the outcomes. The
            // names are measured as they are printed, without their directories.
            name_width = std::max(name_width, file_name(a.path).size());
        }
        bool first = true;
        for (const FsgAttempt& a : f.attempts) {
            char line[512];
            // The star in the format takes an int, hence the cast. A row longer than the buffer is
            // cut short, not overrun.
            std::snprintf(line, sizeof(line), "%-*s  %s (%s)", static_cast<int>(name_width),
                          file_name(a.path).c_str(), a.opened ? "opened" : "not there",
                          a.rung.c_str());
            row(first ? "fsg" : "", line);
            first = false;
        }
        if (f.attempts.empty()) row("fsg", "no archive name was tried");
        if (!f.archive) row("", "no archive: the EFS partition is left as it was");
        if (f.partition) {
            const std::string name = file_name(*f.partition);
            // bytes is set only by the library's success line, so a partition that was opened but
            // whose copy failed shows as not written, and the errors printed next give the reason.
            row("partition", f.bytes ? name + ": " + std::to_string(*f.bytes) + " bytes written (" +
                                           shown(plan, *f.partition) + ")"
                                     : name + ": not written");
        }
        for (const std::string& e : f.errors) row("", e);
    }

    row("port", port_text(plan, o));
    if (o.tool.ran) {
        print_tool(o, width);
        // The empty branch is needed: a capture's findings are empty as well, and the next branch
        // would then report that nothing was missing, which no one checked.
        if (o.capture) {
            // The phone's tool leaves no findings behind.
        } else if (o.tool.findings.empty()) {
            row("checked", findings_summary(o));
        } else {
            bool first = true;
            for (const KsFinding& k : o.tool.findings) {
                row(first ? "checked" : "", k.kind + ": " + k.text);
                first = false;
            }
        }
    }
    for (const std::string& u : t.fuse_updates) {
        // "42:/dir/sec.elf as 42:/dir/kiv.sec": the two file names say it all.
        const std::size_t as = u.find(" as ");
        // A text without " as " cannot be split into two files, so it is shown whole. Below, 4 is
        // the length of " as ".
        if (as == std::string::npos) {
            row("secure", u);
            continue;
        }
        row("secure", file_name(u.substr(0, as)) + " served as " + file_name(u.substr(as + 4)) +
                          " (ro.boot.secure_hardware=" + o.secure_hardware + ")");
    }
    print_times(plan, o);
    for (const std::string& n : o.notes) row("note", n);
    // If the capture stops before the call ends, o.result is not an answer from the library, so
    // neither it nor its meaning is printed.
    if (o.capture && !o.capture->ended) {
        row("result", "unknown: the capture shows no end of the call");
    } else {
        row("result", std::to_string(o.result) + ": " + boot_meaning(plan, o));
    }
    for (const std::string& n : next_checks(o)) {
        // Split at white space because wrapped breaks lines only between words; runs of blanks
        // become one.
        std::vector<std::string> words;
        std::istringstream in(n);
        for (std::string w; in >> w;) words.push_back(w);
        wrapped("next", words, width);
    }
    if (o.capture) return;
    std::printf("--- properties the library read ---\n");
    std::size_t key_width = 0, value_width = 0;
    for (const PropertyRead& r : o.properties_read) {
        key_width = std::max(key_width, r.key.size());
        // 5 is the length of "unset", which is printed in place of an empty value. Without it the
        // last column would shift when all the values are shorter.
        value_width = std::max(value_width, r.value.empty() ? 5 : r.value.size());
    }
    for (const PropertyRead& r : o.properties_read) {
        // Tells apart two cases that both show "unset" as their value: a property that no source
        // set, and one that a source set to an empty string.
        std::string from = r.origin.empty() ? "never set" : r.origin;
        if (!r.hidden.empty()) from += " (over " + join(r.hidden, ", ") + ")";
        std::printf("%-*s  %-*s  %s\n", static_cast<int>(key_width), r.key.c_str(),
                    static_cast<int>(value_width), r.value.empty() ? "unset" : r.value.c_str(),
                    from.c_str());
    }
}

std::string clock_text(const Plan& plan, const BootOutcome& o) {
    // Tested first because the plan's clock describes the simulator's log and says nothing about
    // times read from a phone.
    if (o.capture) return "on the phone's clock";
    if (plan.log_clock == LogClock::kWall) return "on the wall clock";
    return plan.time_scale != 1 ? "on the library's clock, every pause counted in full"
                                : "on the library's clock";
}

void print_boot_json(const Plan& plan, const BootOutcome& o) {
    using nlohmann::json;
    json partitions = json::array();
    for (const Partition& p : o.partitions) {
        partitions.push_back({{"name", p.name}, {"size", p.size}, {"created", p.created}});
    }
    json read = json::array();
    for (const PropertyRead& r : o.properties_read) {
        // An empty origin becomes null, so a reader of the JSON can tell "never set" from a
        // source, while the value stays a string even when it is empty.
        read.push_back({{"key", r.key},
                        {"value", r.value},
                        {"origin", r.origin.empty() ? json() : json(r.origin)},
                        {"over", r.hidden}});
    }
    json findings = json::array();
    for (const KsFinding& k : o.tool.findings) {
        findings.push_back({{"kind", k.kind}, {"text", k.text}});
    }
    const TransferStory& t = o.transfer;
    // Stays null when the library logged no return value. Otherwise at most one of exit_code and
    // signal is set: word 256 gives exit_code 1 and signal null, word 9 gives exit_code null and
    // signal 9.
    json status = json();
    if (t.status_word) {
        const int s = *t.status_word;
        status = {{"word", s},
                  {"exit_code", WIFEXITED(s) ? json(WEXITSTATUS(s)) : json()},
                  {"signal", WIFSIGNALED(s) ? json(WTERMSIG(s)) : json()}};
    }
    // The library makes an object of a braced list only if every entry is a pair that starts with
    // a string; one entry of another shape would turn the whole into an array. The keys are
    // printed in alphabetical order, not in the order written here.
    const json j = {
        {"schema_version", kSchemaVersion},
        {"log_clock", plan.log_clock == LogClock::kLibrary ? "library" : "wall"},
        {"device_dir", plan.device_dir},
        {"property_file", plan.property_file},
        {"property_files", plan.property_files},
        {"partitions_dir", plan.partitions},
        {"call",
         {{"mdm", plan.call.mdm},
          {"link", plan.call.link},
          {"mhi_instance", plan.call.mhi_instance},
          {"w", plan.call.w_option},
          {"g", plan.call.g_option},
          {"mode", plan.call.transfer_mode}}},
        {"slot_suffix", o.slot_suffix},
        {"secure_hardware", o.secure_hardware},
        {"partitions", partitions},
        {"log", o.log},
        {"image_map", {{"record", t.record}, {"image_dir", o.image_dir}, {"misses", t.map_misses}}},
        {"fsg",
         {{"ran", o.fsg.ran},
          {"flags", flags_json(o.fsg.flags)},
          {"hw_revision", o.fsg.hw_revision},
          {"profile_errors", o.fsg.profile_errors},
          {"attempts", o.fsg.attempts},
          {"archive", o.fsg.archive},
          {"partition", o.fsg.partition},
          {"partition_host", o.fsg.partition ? json(host_path(plan, *o.fsg.partition)) : json()},
          {"bytes", o.fsg.bytes},
          {"errors", o.fsg.errors}}},
        {"port",
         {{"path", o.port_path},
          {"queries", o.wait.port_queries},
          {"found_at_query", o.wait.found_at_query},
          {"found", t.port_found},
          {"sleeps", o.wait.sleeps},
          {"polled_us", o.wait.simulated_us},
          {"appeared_at_us", o.wait.appeared_at_us >= 0 ? json(o.wait.appeared_at_us) : json()},
          {"real_seconds", o.wait.real_seconds}}},
        {"tool",
         {{"ran", o.tool.ran},
          {"argv", o.tool.argv},
          {"logged_command", t.command},
          {"images", o.tool.images},
          {"findings", findings},
          {"status", status}}},
        {"phases", phases_json(call_phases(o.times))},
        {"fuse_updates", t.fuse_updates},
        {"notes", o.notes},
        {"rehearsed", rehearsals(plan)},
        {"next", next_checks(o)},
        {"properties_read", read},
        {"result", o.result},
        {"meaning", boot_meaning(plan, o)},
    };
    // The log can hold bytes that are not valid UTF-8. With replace they come out as the
    // replacement character, where the default handler would throw and print nothing. The false
    // leaves other non-ASCII text unescaped.
    std::printf("%s\n", j.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

}  // namespace sim
