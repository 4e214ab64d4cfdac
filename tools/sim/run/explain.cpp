#include "run/explain.h"

#include <catalogue.h>
#include <quarnel.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/errors.h"
#include "base/suggest.h"
#include "base/text.h"
#include "outcome.h"
#include "phone/image_map.h"
#include "read/capture.h"
#include "run/reproduce.h"
#include "show/boot_summary.h"
#include "show/report_rows.h"
#include "show/timing.h"

namespace sim {
namespace {

// Boots told one by one: the first ones and the last; those between are told in sum, so that
// a capture of many tiny boots gives a story of bounded length.
constexpr std::size_t kToldBoots = 20;
constexpr std::size_t kSummedNotes = 8;

std::vector<std::string> words_of(const std::string& command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

const CapturedProperty* property(const CaptureTotals& t, std::string_view key) {
    for (const CapturedProperty& p : t.properties) {
        if (p.key == key) return &p;
    }
    return nullptr;
}

// What the capture leaves untold of boot b, whose lines say how it ended or not (ended); b's
// own notes are moved out.
std::vector<std::string> boot_notes(CapturedBoot& b, bool ended) {
    std::vector<std::string> notes;
    if (!b.transfer.mdm) {
        notes.push_back(
            "the capture holds no start of this call (\"MDM name ...\"): it begins "
            "part-way, or the FSG provisioning ran alone");
    } else if (!ended) {
        notes.push_back(b.cut_by_next ? "the same process began another boot before this one "
                                        "ended: did it restart?"
                                      : "the capture ends before the boot did: capture longer "
                                        "(adb logcat -d once the boot is over)");
    }
    for (std::string& n : b.notes) notes.push_back(std::move(n));
    return notes;
}

BootOutcome outcome_of(CapturedBoot& b, const CaptureTotals& totals) {
    const std::optional<int> result = call_result(b.transfer);
    // What the capture's lines named is shown escaped.
    escape_texts(b.fsg);
    escape_texts(b.transfer);
    BootOutcome o;
    o.notes = boot_notes(b, result.has_value());
    o.fsg = std::move(b.fsg);
    o.transfer = std::move(b.transfer);
    o.times = b.times;
    const TransferStory& t = o.transfer;
    o.call.mdm = t.mdm.value_or("");
    o.call.link = t.link;
    o.clock = "on the phone's clock";
    o.image_dir = record_image_dir(t.record);
    o.port_path = t.port.value_or("");
    // A bugreport says what the phone's properties were; a bare capture shows only that the
    // image was swapped, which takes the one value "1".
    if (const CapturedProperty* p = property(totals, quarnel::contract::kSecureHardwareKey)) {
        o.secure_hardware = p->value;
    } else if (!t.fuse_updates.empty()) {
        o.secure_hardware = "1";
    }
    if (const CapturedProperty* p = property(totals, quarnel::contract::kSlotSuffixKey))
        o.slot_suffix = p->value;
    if (t.command) {
        o.tool.ran = true;
        o.tool.argv = words_of(*t.command);
        for (const std::string& w : o.tool.argv) o.tool.images += w == "-s" ? 1 : 0;
    }
    CaptureFacts facts;
    facts.timed = b.timed;
    facts.port_ms = b.port_ms;
    facts.ended = result.has_value();
    o.result = result.value_or(1);
    o.capture = facts;
    return o;
}

// Prints the boot's story; returns its group of the plot.
PlotGroup print_boot(const std::string& cwd, CapturedBoot& b, const CaptureTotals& totals) {
    const BootOutcome o = outcome_of(b, totals);
    std::string heading =
        "boot " + std::to_string(b.number) + " of " + std::to_string(totals.boots) + ": " +
        (b.pid_known ? "pid " + std::to_string(b.pid) : "no pid (logcat -v tag)") + ", lines " +
        std::to_string(b.first_line) + "-" + std::to_string(b.last_line);
    if (!b.when.empty()) heading += ", " + b.when;
    if (o.transfer.mdm) heading += ", " + *o.transfer.mdm + " over " + o.transfer.link;
    std::printf("\n=== %s ===\n", heading.c_str());
    print_boot_summary(o, cwd);
    PlotGroup group{heading, call_phases(o.times)};
    if (!b.timed) group.title += " (the capture carries no times)";
    return group;
}

// The boots between the first ones told and the last, in sum: how they ended, and their notes
// by how often each came.
struct Summed {
    std::size_t count = 0;
    std::size_t first = 0, last = 0;
    long long first_line = 0, last_line = 0;
    std::map<std::string, std::size_t> results;
    std::vector<std::pair<std::string, std::size_t>> notes;
    std::size_t other_notes = 0;

    // Only how each boot ended and its notes are summed: its story is not made.
    void add(CapturedBoot& b) {
        const std::optional<int> result = call_result(b.transfer);
        if (count++ == 0) {
            first = b.number;
            first_line = b.first_line;
        }
        last = b.number;
        last_line = std::max(last_line, b.last_line);
        ++results[result ? std::to_string(*result) : "unknown"];
        for (const std::string& n : boot_notes(b, result.has_value())) {
            auto it = std::find_if(notes.begin(), notes.end(),
                                   [&](const auto& e) { return e.first == n; });
            if (it != notes.end()) {
                ++it->second;
            } else if (notes.size() < kSummedNotes) {
                notes.emplace_back(n, 1);
            } else {
                ++other_notes;
            }
        }
    }

    void print(std::size_t boots) const {
        std::printf("\n=== boots %zu-%zu of %zu, lines %lld-%lld: told in sum ===\n", first, last,
                    boots, first_line, last_line);
        std::string ends;
        for (const auto& [result, n] : results) {
            ends += (ends.empty() ? "" : ", ") + count_text(n, "boot") + " " +
                    (result == "unknown" ? "without an end in the capture" : "ended " + result);
        }
        row("results", ends);
        for (const auto& [note, n] : notes) row("note", note + " (" + count_text(n, "boot") + ")");
        if (other_notes > 0) {
            row("note", std::to_string(other_notes) + " more notes of other kinds");
        }
    }
};

// Why a capture shows no boot: it is in a layout without tags, or in none explain knows.
std::string no_boot_message(const std::string& name, const CaptureTotals& t) {
    const std::size_t thread = t.sampled_as[static_cast<int>(LogcatFormat::kThread)];
    std::size_t known = 0;
    for (int f = 1; f < 8; ++f) {
        if (f != static_cast<int>(LogcatFormat::kThread)) known += t.sampled_as[f];
    }
    const std::string layouts =
        "threadtime, time, brief, tag, process or long, with any of uid, year, zone, usec, "
        "nsec, epoch, monotonic, printable and color";
    if (t.unread > 0) {
        return name + ": line " + std::to_string(t.first_unread_line) +
               " names libquarnel but reads as none of logcat's layouts that explain knows (" +
               layouts + "): \"" + t.first_unread + "\" (" + std::to_string(t.unread) +
               " such lines)";
    }
    if (thread > 0 && thread * 2 >= t.sampled) {
        return name +
               ": a logcat -v thread capture, which prints no tag: the library's lines "
               "cannot be told from others'; capture with adb logcat -v threadtime";
    }
    if (t.raw_like > 0) {
        return name +
               ": the library's messages without logcat's fields (logcat -v raw?): no "
               "tag or process to tell the boots by; capture with adb logcat -v threadtime";
    }
    if (known == 0 && t.sampled > 0) {
        return name + ": no line of the first " + std::to_string(t.sampled) +
               " reads as logcat prints one (" + layouts + "): is it a logcat capture?";
    }
    return name + ": no line of libquarnel's in " + std::to_string(t.lines) +
           " lines (is it a logcat capture or a bugreport of the phone's boot?)";
}

void print_properties(const CaptureTotals& t) {
    std::printf(
        "\n--- properties the library reads, from the bugreport's SYSTEM PROPERTIES "
        "(the secure row takes ro.boot.secure_hardware from them) ---\n");
    std::size_t key_width = 0, value_width = 5;
    for (std::string_view key : library_keys()) key_width = std::max(key_width, key.size());
    for (const CapturedProperty& p : t.properties)
        value_width = std::max(value_width, escaped(p.value).size());
    for (std::string_view key : library_keys()) {
        const CapturedProperty* p = property(t, key);
        const std::string value = p == nullptr || p->value.empty() ? "unset" : escaped(p->value);
        const std::string from = p == nullptr ? "not in the bugreport" : p->origin;
        std::printf("%-*s  %-*s  %s\n", static_cast<int>(key_width), std::string(key).c_str(),
                    static_cast<int>(value_width), value.c_str(), from.c_str());
    }
}

// Each boot kept as a device directory: DIR for one, DIR/boot-N for several.
void reproduce_boots(const std::string& dir, unsigned boot, const std::vector<CapturedBoot>& boots,
                     const CaptureTotals& totals, const std::string& name) {
    if (boot != 0 && boots.empty()) {
        throw DeviceError(name + ": no boot " + std::to_string(boot) + " (it tells " +
                          std::to_string(totals.boots) + ")");
    }
    if (totals.boots > kToldBoots && boot == 0) {
        throw DeviceError(name + ": " + std::to_string(totals.boots) +
                          " boots; --boot N picks the one to reproduce");
    }
    std::printf("\n");
    for (const CapturedBoot& b : boots) {
        const std::string where =
            boots.size() == 1
                ? dir
                : (std::filesystem::path(dir) / ("boot-" + std::to_string(b.number))).string();
        const std::vector<std::string> options = write_reproduction(where, b, totals, name);
        row("reproduced", "boot " + std::to_string(b.number) + " in " + where + ": quarnel-sim " +
                              where + (options.empty() ? "" : " " + join(options, " ")));
    }
}

}  // namespace

int run_explain(const std::string& capture, const std::optional<std::string>& plot) {
    return run_explain(capture, plot, std::nullopt, 0);
}

int run_explain(const std::string& capture, const std::optional<std::string>& plot,
                const std::optional<std::string>& reproduce, unsigned boot) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    const std::string name =
        capture == "-" ? "standard input"
                       : display_path(std::filesystem::absolute(capture).lexically_normal(), cwd);

    // Kept to the end, when the count is known: the first boots, and the latest past them.
    std::map<std::size_t, CapturedBoot> told;
    std::optional<CapturedBoot> latest;
    Summed summed;
    CaptureTotals totals;
    std::vector<CapturedBoot> to_reproduce;  // at most kToldBoots
    const auto on_boot = [&](CapturedBoot&& b) {
        if (reproduce && (boot == 0 || b.number == boot) && to_reproduce.size() < kToldBoots) {
            to_reproduce.push_back(b);
        }
        if (b.number <= kToldBoots) {
            told.emplace(b.number, std::move(b));
            return;
        }
        if (latest && latest->number > b.number) {
            summed.add(b);
            return;
        }
        if (latest) summed.add(*latest);
        latest = std::move(b);
    };
    totals = read_capture(capture, name, on_boot);
    if (totals.boots == 0) throw DeviceError(no_boot_message(name, totals));

    std::printf(
        "quarnel-sim explain: %s: %zu boot%s logged by libquarnel (%lld lines, %lld of other "
        "tags or programs)\n",
        name.c_str(), totals.boots, totals.boots == 1 ? "" : "s", totals.lines, totals.foreign);
    if (totals.bugreport) {
        std::string sections = totals.log_sections.empty() ? std::string("no log section")
                                                           : join(totals.log_sections, ", ");
        row("bugreport", (totals.entry.empty() ? "" : totals.entry + " of the zip: ") + sections);
    }
    std::vector<PlotGroup> groups;
    for (auto& [number, b] : told) groups.push_back(print_boot(cwd, b, totals));
    if (summed.count > 0) summed.print(totals.boots);
    if (latest) groups.push_back(print_boot(cwd, *latest, totals));
    if (totals.has_properties) print_properties(totals);
    if (plot) {
        std::string title = "quarnel-sim explain: " + name + ", on the phone's clock";
        if (summed.count > 0) {
            title += " (boots " + std::to_string(summed.first) + "-" + std::to_string(summed.last) +
                     " told in sum, not drawn)";
        }
        write_plot(*plot, phases_svg(groups, title));
    }
    if (reproduce) reproduce_boots(*reproduce, boot, to_reproduce, totals, name);
    std::fflush(stdout);
    return 0;
}

}  // namespace sim
