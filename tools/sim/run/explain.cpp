#include "run/explain.h"

#include <catalogue.h>
#include <quarnel.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/errors.h"
#include "base/suggest.h"
#include "base/text.h"
#include "outcome.h"
#include "phone/image_map.h"
#include "plan/props_file.h"
#include "read/capture.h"
#include "run/follow.h"
#include "run/reproduce.h"
#include "show/advice.h"
#include "show/boot_json.h"
#include "show/boot_summary.h"
#include "show/json_forms.h"
#include "show/property_checks.h"
#include "show/report_rows.h"
#include "show/timing.h"

namespace sim {
namespace {

// Boots told one by one: the first ones and the last; those between are told in sum, so that
// a capture of many tiny boots gives a story of bounded length.
constexpr std::size_t kToldBoots = 20;
// Limits the distinct note texts that Summed keeps, and so both its memory and the rows it prints.
constexpr std::size_t kSummedNotes = 8;

// Splits at white space only: quotes have no meaning here, and an argument that holds a space
// becomes two words.
std::vector<std::string> words_of(const std::string& command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The properties the boots are checked against: a property file's given with the capture,
// else a bugreport's SYSTEM PROPERTIES.
struct KnownProperties {
    std::vector<CapturedProperty> values;
    std::string from;  // "the bugreport's SYSTEM PROPERTIES", "getprop.txt"
    std::string absent = "in none of the files";
};

const CapturedProperty* property(const KnownProperties& known, std::string_view key) {
    const CapturedProperty* found = nullptr;
    for (const CapturedProperty& p : known.values) {
        if (p.key == key) found = &p;
    }
    return found;
}

// Whether the boot's story shows the library failing on what d denies.
bool fails_on(const BootOutcome& o, const Denial& d) {
    const TransferStory& t = o.transfer;
    switch (d.object) {
        case DeniedObject::kPort: return t.port_gave_up;
        case DeniedObject::kEfsPartition:
        case DeniedObject::kByName: return !o.fsg.errors.empty();
        case DeniedObject::kFsg:
            return o.fsg.ran && (o.fsg.attempts.empty() || !o.fsg.attempts.front().opened);
        case DeniedObject::kFirmware:
            return !t.map_misses.empty() || (t.status_word && *t.status_word != 0);
        case DeniedObject::kTool: return t.refusal == Refusal::kExec;
        case DeniedObject::kModemPartition: return t.status_word && *t.status_word != 0;
        case DeniedObject::kOther: return false;
    }
    return false;
}

// The denials of the capture that belong to the boot: logged under its process, or within
// its lines' times on the same clock (logcat's); one whose time cannot be compared (the
// kernel's log, an untimed layout) where the boot failed on what it denies, or when the
// capture holds this boot alone.
std::vector<Denial> denials_of(const CapturedBoot& b, const BootOutcome& o,
                               const std::vector<Denial>& all, std::size_t boots) {
    constexpr long long kSlackUs = 2'000'000;
    std::vector<Denial> mine;
    const CallTimes& times = o.times;
    for (const Denial& d : all) {
        const bool logcat_clock =
            d.layout == kDenialLayouts[0].name || d.layout == kDenialLayouts[1].name;
        bool belongs = d.logged_pid && b.pid_known && *d.logged_pid == b.pid;
        if (!belongs && d.time_us && logcat_clock && times.first && times.last) {
            const long long last = o.capture->ended ? times.last->us + kSlackUs : LLONG_MAX;
            belongs = *d.time_us >= times.first->us - kSlackUs && *d.time_us <= last;
        } else if (!belongs && !(d.time_us && logcat_clock)) {
            belongs = boots == 1 || fails_on(o, d);
        }
        if (belongs && mine.size() < kCaptureListed) mine.push_back(d);
    }
    return mine;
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

BootOutcome outcome_of(CapturedBoot& b, const KnownProperties& known,
                       const std::vector<Denial>& denials = {}, std::size_t boots = 0,
                       const std::vector<std::string>* archives = nullptr) {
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
    if (const CapturedProperty* p = property(known, quarnel::contract::kSecureHardwareKey)) {
        o.secure_hardware = p->value;
    } else if (!t.fuse_updates.empty()) {
        o.secure_hardware = "1";
    }
    if (const CapturedProperty* p = property(known, quarnel::contract::kSlotSuffixKey))
        o.slot_suffix = p->value;
    if (t.command) {
        o.tool.ran = true;
        o.tool.argv = words_of(*t.command);
        for (const std::string& w : o.tool.argv)
            o.tool.images += w == quarnel::contract::kImageFlag ? 1 : 0;
    }
    CaptureFacts facts;
    facts.timed = b.timed;
    facts.port_ms = b.port_ms;
    facts.ended = result.has_value();
    o.result = result.value_or(1);
    o.capture = facts;
    for (std::string& n : property_contradictions(o, known.values)) o.notes.push_back(std::move(n));
    o.denials = denials_of(b, o, denials, boots);
    if (archives != nullptr) {
        o.archives_seen = *archives;
        o.archives_seen_where = "named in the capture";
    }
    for (std::string& w : denial_warnings(o)) o.notes.push_back(std::move(w));
    return o;
}

// "boot 3 of 7: pid 1234, lines ...", or "boot 3: ..." while the count is not known (a live
// capture, boots 0).
std::string heading_of(const CapturedBoot& b, const BootOutcome& o, std::size_t boots) {
    std::string heading =
        "boot " + std::to_string(b.number) + (boots > 0 ? " of " + std::to_string(boots) : "") +
        ": " + (b.pid_known ? "pid " + std::to_string(b.pid) : "no pid (logcat -v tag)") +
        ", lines " + std::to_string(b.first_line) + "-" + std::to_string(b.last_line);
    if (!b.when.empty()) heading += ", " + b.when;
    if (o.transfer.mdm) heading += ", " + *o.transfer.mdm + " over " + o.transfer.link;
    return heading;
}

// A boot told in the explain document: the boot document's forms, and where the capture
// holds it.
nlohmann::json boot_json(const CapturedBoot& b, const BootOutcome& o) {
    using nlohmann::json;
    json j = outcome_json(o);
    const TransferStory& t = o.transfer;
    const bool ended = o.capture->ended;
    j.update({
        {"number", b.number},
        {"pid", b.pid_known ? json(b.pid) : json()},
        {"first_line", b.first_line},
        {"last_line", b.last_line},
        {"when", b.when.empty() ? json() : json(b.when)},
        {"timed", b.timed},
        {"ended", ended},
        {"call", {{"mdm", t.mdm}, {"link", t.mdm ? json(t.link) : json()}}},
        {"port",
         {{"path", t.port},
          {"found", t.port_found},
          {"gave_up", t.port_gave_up},
          {"slow_phase", t.port_slow_phase},
          {"polled_ms", o.capture->port_ms}}},
        {"result", ended ? json(o.result) : json()},
        {"meaning", ended ? json(boot_meaning(o)) : json()},
    });
    return j;
}

// Tells the boot, as text or as an entry of the document's boots; returns its group of the
// plot.
PlotGroup tell_boot(const std::string& cwd, CapturedBoot& b, const CaptureTotals& totals,
                    const KnownProperties& known, nlohmann::json* boots) {
    const BootOutcome o = outcome_of(b, known, totals.denials, totals.boots, &totals.archives);
    const std::string heading = heading_of(b, o, totals.boots);
    if (boots != nullptr) {
        boots->push_back(boot_json(b, o));
    } else {
        std::printf("\n=== %s ===\n", heading.c_str());
        print_boot_summary(o, cwd);
    }
    PlotGroup group{heading, call_phases(o.times), plot_end(o.result, o.capture->ended)};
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

    nlohmann::json json() const {
        nlohmann::json told_notes = nlohmann::json::array();
        for (const auto& [note, n] : notes) told_notes.push_back({{"note", note}, {"boots", n}});
        return {{"first", first},           {"last", last},
                {"first_line", first_line}, {"last_line", last_line},
                {"count", count},           {"results", results},
                {"notes", told_notes},      {"other_notes", other_notes}};
    }

    void print(std::size_t boots) const {
        std::printf("\n=== boots %zu-%zu of %zu, lines %lld-%lld: told in sum ===\n", first, last,
                    boots, first_line, last_line);
        std::string ends;
        // The map is sorted as text, so "unknown" follows the numeric results, and "10" would come
        // before "2".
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
    // The tests go from the most telling evidence to the least, and the first that fits gives the
    // message; an unreadable line that names the library therefore wins over any guess from the
    // sampled layouts.
    const std::size_t thread = t.sampled_as[static_cast<int>(LogcatFormat::kThread)];
    std::size_t known = 0;
    // Indexes 1 to 7 are written out, so a LogcatFormat value added past 7 would not be counted
    // until this bound is raised.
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
    // At least half of the sampled lines must look like this layout: 50 of 100 is enough, 49 is
    // not. Without thread > 0, an empty sample would pass as 0 >= 0.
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

void print_properties(const KnownProperties& t) {
    std::printf(
        "\n--- properties the library reads, from %s (the secure row takes "
        "ro.boot.secure_hardware from them, and each boot is checked against them) ---\n",
        t.from.c_str());
    std::size_t key_width = 0, value_width = 5;
    for (std::string_view key : library_keys()) key_width = std::max(key_width, key.size());
    for (const CapturedProperty& p : t.values)
        value_width = std::max(value_width, escaped(p.value).size());
    for (std::string_view key : library_keys()) {
        const CapturedProperty* p = property(t, key);
        const std::string value = p == nullptr || p->value.empty() ? "unset" : escaped(p->value);
        const std::string from = p == nullptr ? t.absent : escaped(p->origin);
        std::printf("%-*s  %-*s  %s\n", static_cast<int>(key_width), std::string(key).c_str(),
                    static_cast<int>(value_width), value.c_str(), from.c_str());
    }
}

// The explain document: the capture's counts, its bugreport and properties, the boots told
// and those told in sum.
// What the explain document says of the capture as a whole, known once it is read to its end:
// its counts, its bugreport and its properties.
nlohmann::json totals_json(const CaptureTotals& totals) {
    using nlohmann::json;
    json properties = json::array();
    for (const CapturedProperty& p : totals.properties) {
        properties.push_back({{"key", p.key}, {"value", p.value}, {"origin", p.origin}});
    }
    return {
        {"lines", totals.lines},
        {"foreign", totals.foreign},
        {"boot_count", totals.boots},
        {"bugreport", totals.bugreport
                          ? json{{"entry", totals.entry.empty() ? json() : json(totals.entry)},
                                 {"log_sections", totals.log_sections}}
                          : json()},
        {"properties", totals.has_properties ? properties : json()},
    };
}

void print_json(const std::string& name, const CaptureTotals& totals, nlohmann::json boots,
                const Summed& summed) {
    using nlohmann::json;
    json doc = totals_json(totals);
    doc.update({
        {"schema_version", kSchemaVersion},
        {"log_clock", "phone"},
        {"capture", name},
        {"boots", std::move(boots)},
        {"summed", summed.count > 0 ? summed.json() : json()},
    });
    std::printf("%s\n", doc.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

// The library's keys of the property files given, in the order read, later ones winning.
KnownProperties file_properties(const std::vector<std::string>& files, const std::string& cwd) {
    std::vector<std::string> paths, shown;
    for (const std::string& f : files) {
        paths.push_back(std::filesystem::absolute(f).lexically_normal().string());
        shown.push_back(display_path(paths.back(), cwd));
    }
    const PropertyLayers layers = read_property_layers(paths, shown, {});
    for (const std::string& n : layers.notes) std::fprintf(stderr, "quarnel-sim: %s\n", n.c_str());
    KnownProperties known;
    known.from = join(shown, " under ");
    for (std::string_view key : library_keys()) {
        if (const PropertyValue* v = layers.find(std::string(key))) {
            known.values.push_back({v->key, v->value, 0, v->origin});
        }
    }
    return known;
}

// The counts of the capture, its bugreport's sections and its properties: what a capture
// read to its end tells first, and a live one last.
void print_totals(const std::string& name, const CaptureTotals& totals) {
    std::printf(
        "quarnel-sim explain: %s: %zu boot%s logged by libquarnel (%lld lines, %lld of other "
        "tags or programs)\n",
        name.c_str(), totals.boots, totals.boots == 1 ? "" : "s", totals.lines, totals.foreign);
    if (totals.bugreport) {
        std::string sections = totals.log_sections.empty() ? std::string("no log section")
                                                           : join(totals.log_sections, ", ");
        row("bugreport", (totals.entry.empty() ? "" : totals.entry + " of the zip: ") + sections);
    }
}

// One boot of the explain document, as a live capture writes it: the document's head before
// the first, a comma between them.
void print_json_boot(const std::string& name, const nlohmann::json& boot, bool first) {
    using nlohmann::json;
    if (first) {
        std::printf(
            "{\n  \"schema_version\": %d,\n  \"log_clock\": \"phone\",\n  \"capture\": %s,\n"
            "  \"boots\": [\n",
            kSchemaVersion,
            json(name).dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    }
    std::string text = boot.dump(2, ' ', false, json::error_handler_t::replace);
    std::string indented = "    ";
    for (char c : text) {
        indented += c;
        if (c == '\n') indented += "    ";
    }
    std::printf("%s%s", first ? "" : ",\n", indented.c_str());
}

// explain of a capture as it is written: each boot told as soon as its last line is read, the
// counts at the end, nothing kept between boots but the first ones' plot rows.
int explain_live(const std::string& capture, const std::string& name, const std::string& cwd,
                 const std::optional<std::string>& plot, Format format,
                 const KnownProperties& known) {
    const bool text = format == Format::kText;
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<PlotGroup> groups;
    std::size_t undrawn = 0;
    const auto on_boot = [&](CapturedBoot&& b) {
        BootOutcome o = outcome_of(b, known, b.denials, 0);
        const std::string heading = heading_of(b, o, 0);
        if (text) {
            std::printf("\n=== %s ===\n", heading.c_str());
            print_boot_summary(o, cwd);
        } else {
            print_json_boot(name, boot_json(b, o), b.number == 1);
        }
        std::fflush(stdout);
        if (groups.size() < kToldBoots) {
            groups.push_back({heading, call_phases(o.times), plot_end(o.result, o.capture->ended)});
        } else {
            ++undrawn;
        }
    };
    const CaptureTotals totals = read_capture(capture, name, on_boot, true);
    if (totals.boots == 0) throw DeviceError(no_boot_message(name, totals));
    if (text) {
        std::printf("\n");
        print_totals(name, totals);
        if (!known.from.empty()) print_properties(known);
    } else {
        using nlohmann::json;
        json tail = totals_json(totals);
        tail["summed"] = json();
        std::string rest;
        for (const auto& [key, value] : tail.items()) {
            rest += ",\n  " + json(key).dump() + ": " +
                    value.dump(-1, ' ', false, json::error_handler_t::replace);
        }
        std::printf("\n  ]%s\n}\n", rest.c_str());
    }
    if (plot) {
        std::string title = "quarnel-sim explain: " + name + ", on the phone's clock";
        if (undrawn > 0) title += " (" + count_text(undrawn, "boot") + " past the first not drawn)";
        write_plot(*plot, phases_svg(groups, title));
    }
    std::fflush(stdout);
    return 0;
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

int run_explain(const std::string& capture, const std::optional<std::string>& plot,
                const ExplainOptions& options) {
    const Format format = options.format;
    const std::vector<std::string>& property_files = options.property_files;
    const bool follow = options.follow;
    const std::optional<std::string>& reproduce = options.reproduce;
    const unsigned boot = options.boot;
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    const std::string name =
        capture == "-" ? "standard input"
                       : display_path(std::filesystem::absolute(capture).lexically_normal(), cwd);
    if ((capture == "-" || follow) && !reproduce) {
        const KnownProperties known =
            property_files.empty() ? KnownProperties{} : file_properties(property_files, cwd);
        if (!follow) return explain_live(capture, name, cwd, plot, format, known);
        const Follower follower(capture, name);
        return explain_live("-", name, cwd, plot, format, known);
    }

    // Kept to the end, when the count is known: the first boots, and the latest past them.
    std::map<std::size_t, CapturedBoot> told;
    std::optional<CapturedBoot> latest;
    Summed summed;
    CaptureTotals totals;
    KnownProperties known;
    if (!property_files.empty()) known = file_properties(property_files, cwd);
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
    if (property_files.empty() && totals.has_properties) {
        known.values = totals.properties;
        known.from = "the bugreport's SYSTEM PROPERTIES";
        known.absent = "not in the bugreport";
    }

    const bool text = format == Format::kText;
    nlohmann::json boots = nlohmann::json::array();
    nlohmann::json* told_json = text ? nullptr : &boots;
    if (text) print_totals(name, totals);
    std::vector<PlotGroup> groups;
    for (auto& [number, b] : told) groups.push_back(tell_boot(cwd, b, totals, known, told_json));
    if (text && summed.count > 0) summed.print(totals.boots);
    if (latest) groups.push_back(tell_boot(cwd, *latest, totals, known, told_json));
    if (text && !known.from.empty()) print_properties(known);
    if (!text) print_json(name, totals, std::move(boots), summed);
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
