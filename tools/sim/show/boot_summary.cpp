/*
 * Tells a finished boot as labelled rows on stdout, for a simulated boot and for one read back
 * from a phone's capture alike. One printer per topic reads the shared outcome and changes nothing
 * in it, and they run in a fixed order that ends with the result and the advice. Where the two
 * sources differ, the code tests o.capture: a capture has its own port wording, and shows neither
 * tool findings nor a property table. Rows with a blank label continue the one above, so the order
 * of the calls carries meaning.
 */
#include "show/boot_summary.h"

#include <catalogue.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "base/text.h"
#include "phone/image_map.h"
#include "show/advice.h"
#include "show/report_rows.h"
#include "show/timing.h"

namespace sim {
namespace {

// Takes microseconds and keeps one decimal: 12340000 gives "12.3 s".
std::string seconds(unsigned long long us) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(us) / 1e6);
    return text;
}

// A capture has the phone's own clock for the wait, and no count of queries.
std::string captured_port_text(const BootOutcome& o) {
    // Called only when o.capture is set, as it is dereferenced without a check. The cases go from
    // the firmest to the weakest: found, gave up because of a denial, gave up, still waiting, and
    // no wait at all.
    const TransferStory& t = o.transfer;
    const std::string path = t.port.value_or(o.port_path);
    // port_ms is in milliseconds and seconds() takes microseconds, hence the factor of 1000.
    // Without a measured wait the phrase is left out.
    const std::string polled =
        o.capture->port_ms
            ? ", after " + seconds(static_cast<unsigned long long>(*o.capture->port_ms) * 1000) +
                  " of polling"
            : "";
    if (t.port_found) return path + " found" + polled + (t.port_slow_phase ? " (slow phase)" : "");
    // Has to come before the plain give-up below, which would also match and would say that the
    // port never appeared, although it was the library that could not see it.
    if (t.port_gave_up && denied_port(o) != nullptr) {
        return path + " not seen: SELinux denied the library its status, and the library gave up" +
               polled;
    }
    if (t.port_gave_up) return path + " never appeared: the library gave up" + polled;
    // A port was named but neither found nor given up, so the log stops in the middle of the wait.
    if (t.port) return path + " still awaited when the capture ends";
    return "not waited for";
}

// For a simulated boot the durations are polling time on the simulated clock; the real time spent
// is added only when --time-scale makes the two differ.
std::string port_text(const BootOutcome& o) {
    if (o.capture) return captured_port_text(o);
    const WaitStats& w = o.wait;
    const std::string path = o.transfer.port.value_or(o.port_path);
    char real[64] = "";
    if (w.time_scale != 1) {
        std::snprintf(real, sizeof(real), " (%.2f s real at --time-scale %s)", w.real_seconds,
                      number_text(w.time_scale).c_str());
    }
    if (o.transfer.port_found) {
        std::string text = path + " found at query " + std::to_string(w.found_at_query);
        // A negative appeared_at_us means there is no moment to report, so the text stops at the
        // query number; the JSON writes null for the same case.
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
    // Takes the word after each image flag as "id:path". "21:/fw/sbl1.mbn" has its colon at 2 and
    // its last slash at 6, which gives the word "21 sbl1.mbn" and the directory "/fw/". The
    // directories are returned through dirs so that the caller can name them once.
    std::vector<std::string> words;
    for (std::size_t i = 0; i + 1 < tool.argv.size(); ++i) {
        if (tool.argv[i] != quarnel::contract::kImageFlag) continue;
        const std::string& v = tool.argv[i + 1];
        const std::size_t colon = v.find(':');
        const std::size_t slash = v.rfind('/');
        // A value without an id and a path after it cannot be shortened, so it is shown whole and
        // adds no directory.
        if (colon == std::string::npos || slash == std::string::npos || slash < colon) {
            words.push_back(v);
            continue;
        }
        const std::string dir = v.substr(colon + 1, slash - colon);
        // A linear search keeps dirs free of duplicates and in the order first met, which is the
        // order print_tool names them in.
        bool known = false;
        for (const std::string& d : dirs) known = known || d == dir;
        if (!known) dirs.push_back(dir);
        words.push_back(v.substr(0, colon) + " " + v.substr(slash + 1));
        ++i;
    }
    // Commas go between images only. Writing i + 1 < size() avoids the wrap-around that size() - 1
    // would have on an empty list.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) words[i] += ",";
    return words;
}

// The command line as the tool received it, its images shortened to "id file" in their order.
void print_tool(const BootOutcome& o, int width) {
    // Splits the arguments around the images: head holds what comes before the first image flag
    // and rest the other words after it, so an option standing between two images is shown behind
    // the whole list.
    const KsReport& tool = o.tool;
    std::vector<std::string> head, rest;
    bool after_images = false;
    for (std::size_t i = 0; i < tool.argv.size(); ++i) {
        // An image flag that is the last argument has no value, so it is not skipped but shown
        // like any other word.
        if (tool.argv[i] == quarnel::contract::kImageFlag && i + 1 < tool.argv.size()) {
            after_images = true;
            ++i;
            continue;
        }
        (after_images ? rest : head).push_back(shell_quote(tool.argv[i]));
    }
    wrapped("tool", head, width);
    std::vector<std::string> dirs;
    std::vector<std::string> words = image_words(tool, dirs);
    // Without images, every argument is already in head and has been printed.
    if (words.empty()) return;
    // The images go out as a count, the shortened list, the remaining arguments and last the
    // directories that were cut from the paths.
    words.insert(words.begin(),
                 std::to_string(tool.images) + " × " + quarnel::contract::kImageFlag);
    words.insert(words.end(), rest.begin(), rest.end());
    words.push_back("(from " + join(dirs, " and ") + ")");
    wrapped("", words, width);
}

// Like systemd-analyze blame: the total, then each phase with its duration, in the order the
// library runs them (a stable order, for the eye and for diffs).
void print_times(const BootOutcome& o) {
    // Without timestamps there is nothing to compute, so a single row says how to capture with
    // them.
    if (o.capture && !o.capture->timed) {
        row("time",
            "the capture carries no times (logcat -v brief, tag and process print none): "
            "capture with -v threadtime to time the phases");
        return;
    }
    std::vector<Phase> phases = call_phases(o.times);
    // call_phases gives the total as its last entry; it is taken off so that it heads the rows and
    // is not listed again among the phases.
    const Phase total = phases.back();
    phases.pop_back();
    row("time", phase_text(total) + " from the call's first line to its last, " + o.clock);
    bool ambiguous = false;
    for (const Phase& p : phases) {
        // Only a timed phase has a duration to align in the ten-character column; for the other
        // states the name goes first and phase_text supplies the explanation.
        if (p.state == Phase::State::kTimed) {
            char line[128];
            std::snprintf(line, sizeof(line), "%10s  %s", phase_text(p).c_str(), p.name);
            row("", line);
        } else {
            row("", std::string(p.name) + ": " + phase_text(p));
        }
        ambiguous = ambiguous || p.state == Phase::State::kAmbiguous;
    }
    // The hint is printed once, however many phases are ambiguous, and also when only the total
    // is.
    if (ambiguous || total.state == Phase::State::kAmbiguous) {
        row("",
            "(local times without a zone in the hour the clock went back: logcat -v zone "
            "or -v epoch can tell)");
    }
}

// Worded for a run without findings, which the caller checks first; the text itself tests nothing.
// With 5 images and the slot "_a" it reads "found the port, all 5 images, the slot _a EFS
// partition: nothing missing".
std::string findings_summary(const BootOutcome& o) {
    std::string slot =
        o.slot_suffix.empty() ? "" : ", the slot " + escaped(o.slot_suffix) + " EFS partition";
    return "found the port, all " + std::to_string(o.tool.images) + " images" + slot +
           ": nothing missing";
}

// The record the library chose and where it looked for its images.
void print_image_map(const TransferStory& t, const std::string& image_dir) {
    if (t.record.empty()) return;
    // missed can be empty although map_misses is not; the row then says that a directory was
    // missing without naming it.
    const std::vector<std::string> missed = missed_image_dirs(t);
    row("image map", t.record + " record, images in " + image_dir +
                         (t.map_misses.empty() ? ""
                          : missed.empty()     ? " (a matching record's directory was missing)"
                                               : " (" + join(missed, " and ") + " missing)"));
    // The cause of a DEFAULT record people paste the story for: the name, not the images.
    if (t.mdm) {
        // Three answers are told apart here: no value means there is nothing to say, an empty name
        // means that no record is close enough to suggest, and any other name becomes the "did you
        // mean".
        if (const auto nearest = unclaimed_modem_name(*t.mdm)) {
            row("", "no record claims the modem name '" + escaped(*t.mdm) + "'" +
                        (nearest->empty() ? "" : "; did you mean " + *nearest + "?"));
        }
    }
}

// The device's profile, the archive names tried and what was written where.
void print_fsg(const BootOutcome& o, const std::string& cwd) {
    const FsgStory& f = o.fsg;
    // Without provisioning the other fields have nothing to tell, so one row stands for the whole
    // section.
    if (!f.ran) {
        row("fsg", "the library logged no FSG provisioning");
        return;
    }
    std::string profile = f.flags;
    // A revision that is absent leaves the phrase out, while one that is present but empty is
    // shown as "none".
    if (f.hw_revision) {
        profile += "; hw revision " + (f.hw_revision->empty() ? "none" : *f.hw_revision);
    }
    row("profile", profile);
    for (const std::string& e : f.profile_errors) {
        const std::string meaning = profile_error_meaning(e);
        row("", meaning.empty() ? e : e + ": " + meaning);
    }
    // The widest name has to be known before the first row is printed, so the attempts are walked
    // twice: once to measure and once to print in columns.
    std::size_t name_width = 0;
    for (const FsgAttempt& a : f.attempts) {
        name_width = std::max(name_width, file_name(a.path).size());
    }
    bool first = true;
    for (const FsgAttempt& a : f.attempts) {
        char line[512];
        // snprintf cuts a row that would not fit the buffer, so a very long name loses its tail
        // rather than overrunning.
        std::snprintf(line, sizeof(line), "%-*s  %s (%s)", static_cast<int>(name_width),
                      file_name(a.path).c_str(), a.opened ? "opened" : "not there", a.rung.c_str());
        row(first ? "fsg" : "", line);
        first = false;
    }
    if (f.attempts.empty()) row("fsg", "no archive name was tried");
    // Follows the attempts because each near archive is explained by the tried name it almost
    // matches, and that name is in the rows just above.
    for (const NearArchive& n : near_archives(o)) {
        row("", escaped(n.name) + " " + o.archives_seen_where + ": " +
                    count_text(n.slips, "letter") + " off the " + n.rung + " " + escaped(n.wanted) +
                    ", unused");
    }
    if (!f.archive) row("", "no archive: the EFS partition is left as it was");
    // The name comes from the path the library used, the location from the host file that stood
    // for it if there is one. Missing bytes mean nothing was written, which is not the same as a
    // count of 0.
    if (f.partition) {
        const std::string name = file_name(*f.partition);
        const std::string where = display_path(o.partition_host.value_or(*f.partition), cwd);
        row("partition",
            f.bytes ? name + ": " + std::to_string(*f.bytes) + " bytes written (" + where + ")"
                    : name + ": not written");
    }
    for (const std::string& e : f.errors) row("", e);
}

// The tool's command line and what the stand-in found wrong with it.
void print_tool_run(const BootOutcome& o, int width) {
    if (!o.tool.ran) return;
    print_tool(o, width);
    // Must come before the check for empty findings, or a capture would be reported as having
    // nothing missing.
    if (o.capture) return;  // the phone's tool leaves no findings behind
    if (o.tool.findings.empty()) {
        row("checked", findings_summary(o));
        return;
    }
    bool first = true;
    for (const KsFinding& k : o.tool.findings) {
        row(first ? "checked" : "", k.kind + ": " + k.text);
        first = false;
    }
}

// The fuse images the library swapped for a secure modem.
void print_secure(const BootOutcome& o) {
    for (const std::string& u : o.transfer.fuse_updates) {
        // "42:/dir/sec.elf as 42:/dir/kiv.sec": the two file names say it all.
        const std::size_t as = u.find(" as ");
        // A line without the " as " separator is shown as it is; the 4 used below is the length of
        // that separator.
        if (as == std::string::npos) {
            row("secure", u);
            continue;
        }
        row("secure", file_name(u.substr(0, as)) + " served as " + file_name(u.substr(as + 4)) +
                          " (ro.boot.secure_hardware=" + escaped(o.secure_hardware) + ")");
    }
}

// SELinux's decisions the capture ties to the boot, as logged.
void print_denials(const BootOutcome& o) {
    bool first = true;
    for (const Denial& d : o.denials) {
        row(first ? "selinux" : "", denial_text(d) + ", line " + std::to_string(d.line));
        first = false;
    }
}

// The result, what it means and what to check next.
void print_result(const BootOutcome& o, int width) {
    for (const std::string& n : o.notes) row("note", n);
    // Without an end there is no return value to trust, so o.result is not printed; the notes and
    // the next checks still are.
    if (o.capture && !o.capture->ended) {
        row("result", "unknown: the capture shows no end of the call");
    } else {
        row("result", std::to_string(o.result) + ": " + boot_meaning(o));
    }
    for (const std::string& n : next_checks(o)) {
        // Split at whitespace so that wrapped() can break the sentence between any two words; runs
        // of blanks collapse into one.
        std::vector<std::string> words;
        std::istringstream in(n);
        for (std::string w; in >> w;) words.push_back(w);
        wrapped("next", words, width);
    }
}

// Each key the library asked the store for, its value and where that came from.
void print_properties_read(const std::vector<PropertyRead>& reads) {
    std::printf("--- properties the library read ---\n");
    // Widths are measured on the escaped text because that is what gets printed; 5 is the length
    // of "unset", which stands in for an empty value.
    std::size_t key_width = 0, value_width = 0;
    for (const PropertyRead& r : reads) {
        key_width = std::max(key_width, escaped(r.key).size());
        value_width = std::max(value_width, r.value.empty() ? 5 : escaped(r.value).size());
    }
    for (const PropertyRead& r : reads) {
        // The origin is the layer whose value won, and the hidden list names the ones it lies
        // over.
        std::string from = r.origin.empty() ? "never set" : r.origin;
        if (!r.hidden.empty()) from += " (over " + join(r.hidden, ", ") + ")";
        std::printf("%-*s  %-*s  %s\n", static_cast<int>(key_width), escaped(r.key).c_str(),
                    static_cast<int>(value_width),
                    r.value.empty() ? "unset" : escaped(r.value).c_str(), from.c_str());
    }
}

}  // namespace

// Needs the outcome of a finished call. The sections follow the boot itself, from the image record
// through the archive and the port to the tool, and close with times and result, so the advice
// comes after the facts it rests on. cwd serves only to shorten the partition's path.
void print_boot_summary(const BootOutcome& o, const std::string& cwd) {
    const int width = output_width();
    std::printf("--- what happened ---\n");
    print_image_map(o.transfer, o.image_dir);
    print_fsg(o, cwd);
    row("port", port_text(o));
    print_tool_run(o, width);
    print_secure(o);
    print_denials(o);
    print_times(o);
    print_result(o, width);
    if (!o.capture) print_properties_read(o.properties_read);
}

}  // namespace sim
