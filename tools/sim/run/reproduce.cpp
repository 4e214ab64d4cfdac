#include "run/reproduce.h"

#include <catalogue.h>
#include <devices.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/suggest.h"
#include "base/text.h"
#include "phone/image_map.h"
#include "plan/call_file.h"
#include "run/dir_writer.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
namespace contract = quarnel::contract;

// A name from the capture as one file name inside a directory of the phone, or "" when it
// cannot be one (a '/', "..", a control character): such a name is noted, never written.
std::string safe_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return "";
    for (char c : name) {
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "";
    }
    return std::string(name);
}

// A path the capture names on the phone, under one of the trees a device directory holds, as
// the directory holds it ("vendor/firmware_mnt/image/sdx55m/tz.mbn"); "" when it is not one.
std::string phone_file(const std::string& path) {
    for (const char* root : {"/vendor/firmware_mnt/", "/vendor/fsg/", "/firmware/"}) {
        if (!starts_with(path, root)) continue;
        std::string rel = std::string(root).substr(1);
        std::string_view rest = std::string_view(path).substr(std::strlen(root));
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string part = safe_name(rest.substr(0, slash));
            if (part.empty()) return "";
            rel += part;
            if (slash == std::string_view::npos) return rel;
            rel += '/';
            rest.remove_prefix(slash + 1);
        }
    }
    return "";
}

std::vector<std::string> words_of(const std::string& command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The words after the flag in the tool's command line, or nullptr.
const std::string* value_after(const std::vector<std::string>& words, const char* flag) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == flag) return &words[i + 1];
    }
    return nullptr;
}

bool has_word(const std::vector<std::string>& words, const char* word) {
    for (const std::string& w : words) {
        if (w == word) return true;
    }
    return false;
}

// The profile's flags as logged: "b_factory=0, b_device=1, ..." to the value of name.
bool flag(const std::string& flags, const char* name) {
    const std::size_t at = flags.find(std::string(name) + "=");
    return at != std::string::npos && flags.compare(at + std::strlen(name) + 1, 1, "1") == 0;
}

// The properties as the library read them: the bugreport's, else what its log shows, with
// what could not be told.
struct Properties {
    std::vector<std::pair<std::string, std::string>> values;  // key, value ("" unset)
    std::string source;
    std::vector<std::string> untold;
};

void set(Properties& p, const char* key, const std::string& value) {
    for (auto& [k, v] : p.values) {
        if (k == key) v = value;
    }
}

// A board revision whose name under the board's rules is name, for a board that has rules.
std::string revision_for(const std::string& device, const std::string& name) {
    for (const quarnel::hwrev::Device& d : quarnel::hwrev::kDevices) {
        if (device != d.codename) continue;
        for (std::uint32_t v = 0; v <= 0xFFFF; ++v) {
            if (name == quarnel::hwrev::revision_name(d.rules, v)) {
                char text[16];
                std::snprintf(text, sizeof(text), "0x%04X", v);
                return text;
            }
        }
    }
    return "";
}

Properties from_log(const CapturedBoot& b) {
    Properties p;
    for (const contract::PropertyKey& k : contract::kPropertyKeys) p.values.emplace_back(k.key, "");
    p.source = "what the library's log shows it read";
    const FsgStory& f = b.fsg;
    const TransferStory& t = b.transfer;
    const std::vector<std::string> words =
        t.command ? words_of(*t.command) : std::vector<std::string>{};
    // The slot: the suffix the image map gave the EFS partition, else the partition written.
    std::optional<std::string> suffix;
    for (const std::string& w : words) {
        const std::size_t at = w.find("mdm1m9kefs3");
        if (at != std::string::npos && w.find(kByName) != std::string::npos) {
            suffix = w.substr(at + std::strlen("mdm1m9kefs3"));
        }
    }
    if (!suffix && f.partition == contract::kEfsPartitionB) suffix = "_b";
    if (!suffix && f.partition == contract::kEfsPartitionA) {
        suffix = "_a";
        p.untold.push_back(
            "the boot slot: slot A's partition was written, which an unset "
            "ro.boot.slot_suffix gives too; _a is written");
    }
    if (suffix) set(p, contract::kSlotSuffixKey, *suffix);
    if (!t.fuse_updates.empty()) {
        set(p, contract::kSecureHardwareKey, "1");
    } else if (t.command) {
        p.untold.push_back(
            "ro.boot.secure_hardware: no image was swapped, so it was not 1; "
            "whether it was 0 or unset the log cannot tell (left unset)");
    }
    if (!f.ran || f.attempts.empty()) return p;
    // The profile's fields from the first name the ladder tried and the flags it logged.
    std::string first = f.attempts.front().path;
    first = first.substr(first.rfind('/') + 1);
    if (ends_with(first, ".img.gz")) first.resize(first.size() - 7);
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const std::size_t us = first.find('_', start);
        fields.push_back(first.substr(start, us - start));
        if (us == std::string::npos) break;
        start = us + 1;
    }
    const bool factory = flag(f.flags, "b_factory"), device = flag(f.flags, "b_device"),
               carrier = flag(f.flags, "b_carrier"), radio = flag(f.flags, "b_radio"),
               multisim = flag(f.flags, "b_multisim");
    if (factory) set(p, contract::kFactoryKey, "1");
    if (!radio) return p;
    set(p, contract::kRadioKey, fields.back());
    if (!device) return p;
    // <device><rev>: the revision name the log gave, cut from its end.
    std::string name = fields.front();
    const std::string rev = f.hw_revision.value_or("");
    if (!rev.empty() && rev != "none" && ends_with(name, rev)) {
        name.resize(name.size() - rev.size());
        const std::string value = revision_for(name, rev);
        if (!value.empty()) set(p, contract::kHwRevKey, value);
    }
    if (rev.empty() || rev == "none") {
        p.untold.push_back(
            "the board revision: the log shows only the name it gave (none), which "
            "an unset ro.vendor.hw.hwrev gives too: it is left unset");
    }
    set(p, contract::kDeviceKey, name);
    // The middle fields, in the first-choice names' order: the carrier, then the multi-SIM
    // configuration (the factory names carry no carrier).
    const bool with_carrier = carrier && !factory;
    if (fields.size() >= 2u + (with_carrier ? 1 : 0) + (multisim ? 1 : 0)) {
        std::size_t i = 1;
        if (with_carrier) set(p, contract::kCarrierKey, fields[i++]);
        if (multisim) {
            std::string rest;
            for (; i + 1 < fields.size(); ++i) rest += (rest.empty() ? "" : "_") + fields[i];
            set(p, contract::kMultisimKey, rest);
        }
    }
    if (carrier && factory) {
        // A factory build's names leave the carrier out, though the profile read one.
        set(p, contract::kCarrierKey, "untold");
        p.untold.push_back(
            "the carrier of a factory build, which its archive names leave out: "
            "ro.carrier=untold stands for it");
    }
    if (with_carrier) {
        p.untold.push_back(
            "the carrier field came from ro.vendor.fsg-id or ro.carrier, which "
            "the log does not tell apart: ro.carrier is written");
    }
    p.untold.push_back(
        "each value as the archive names show it, lower-cased and a 0x radio in "
        "decimal, not as the phone's build wrote it");
    return p;
}

Properties from_bugreport(const CaptureTotals& totals) {
    Properties p;
    p.source = "the bugreport's SYSTEM PROPERTIES";
    for (const contract::PropertyKey& k : contract::kPropertyKeys) {
        std::string value;
        for (const CapturedProperty& c : totals.properties) {
            if (c.key == k.key) value = c.value;
        }
        p.values.emplace_back(k.key, value);
    }
    return p;
}

std::string build_prop(const Properties& p, const std::string& capture) {
    std::string text = "# The properties libquarnel read in the boot " + capture + " shows, from " +
                       p.source + ".\n";
    for (const contract::PropertyKey& k : contract::kPropertyKeys) {
        for (const auto& [key, value] : p.values) {
            if (key != k.key) continue;
            // A value with a line break would be two lines: the store takes it whole or not.
            const bool writable =
                !value.empty() && value.find_first_of("\r\n") == std::string::npos;
            text += std::string("# ") + k.role + "\n" + (writable ? "" : "# ") + key + "=" +
                    (writable ? value : "") + "\n";
        }
    }
    return text;
}

// A value the call file can hold on its line.
bool one_line(const std::string& value) {
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// key=value onto the call file, when call.conf can hold the value on one line (no control
// character, at most a path's length); else noted among what is untold.
void add_call_line(std::string& call, const char* key, const std::string& value,
                   std::vector<std::string>& untold) {
    if (one_line(value) && value.size() <= 4095 && value == trim(value)) {
        call += std::string(key) + "=" + value + "\n";
        return;
    }
    untold.push_back(
        std::string("the call's ") + key + " as logged cannot be a line of " + kCallFileName +
        " (a control character, blanks at its ends or its length): " + "it is left at its default");
}

}  // namespace

std::vector<std::string> write_reproduction(const std::string& dir_name, const CapturedBoot& b,
                                            const CaptureTotals& totals,
                                            const std::string& capture) {
    const fs::path dir = dir_name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec)) &&
        (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec))) {
        throw DeviceError(dir_name +
                          ": not an empty directory; --reproduce writes a new device "
                          "directory only into an absent or empty one");
    }
    const DirWriter out(dir, dir_name);
    std::vector<std::string> untold, options;
    const TransferStory& t = b.transfer;
    const FsgStory& f = b.fsg;
    const std::vector<std::string> words =
        t.command ? words_of(*t.command) : std::vector<std::string>{};

    Properties props = totals.has_properties ? from_bugreport(totals) : from_log(b);
    untold.insert(untold.end(), props.untold.begin(), props.untold.end());
    for (const std::string& e : f.profile_errors) {
        if (e.find("contains '/'") != std::string::npos) {
            untold.push_back("a profile value held a '/' (\"" + clipped(e) +
                             "\"): its text is not in the log, so the key is left unset");
        }
    }
    out.file("build.prop", build_prop(props, capture));

    // The call, from the library's first line and the tool's command line.
    std::string call = "# The call of the boot " + capture + " shows.\n";
    if (t.mdm) add_call_line(call, "mdm", *t.mdm, untold);
    if (!t.mdm)
        untold.push_back(
            "the call's start (\"MDM name ...\") is not in the capture: mdm and link as by "
            "default");
    if (t.mdm) add_call_line(call, "link", t.link, untold);
    // The port names the MHI instance between its prefix and suffix; the default port none.
    const std::size_t framing =
        std::strlen(contract::kPortPrefix) + std::strlen(contract::kPortSuffix);
    if (t.port && *t.port != contract::kDefaultPort && t.port->size() > framing &&
        starts_with(*t.port, contract::kPortPrefix) && ends_with(*t.port, contract::kPortSuffix)) {
        const std::string instance =
            t.port->substr(std::strlen(contract::kPortPrefix), t.port->size() - framing);
        add_call_line(call, "mhi-instance", instance, untold);
    }
    if (t.command) {
        if (const std::string* w = value_after(words, "-w")) add_call_line(call, "w", *w, untold);
        if (const std::string* g = value_after(words, "-g")) add_call_line(call, "g", *g, untold);
        const int mode = has_word(words, "-m")   ? 1
                         : has_word(words, "-i") ? 2
                         : has_word(words, "-t") ? 3
                                                 : 0;
        call += "mode=" + std::to_string(mode) + "\n";
    } else if (t.mdm) {
        untold.push_back(
            "the tool's command line is not in the capture: w, g and mode as by default");
    }
    out.file(kCallFileName, call);

    // The record's images as the command line names them, else as the record lists them.
    std::vector<std::string> images;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] != "-s") continue;
        const std::size_t colon = words[i + 1].find(':');
        if (colon != std::string::npos) images.push_back(words[i + 1].substr(colon + 1));
    }
    if (!t.command) {
        for (const auto& image : record_images(t.record)) images.push_back(image.second);
    }
    std::size_t written = 0;
    for (const std::string& path : images) {
        if (starts_with(path, kByName)) continue;
        const std::string rel = phone_file(path);
        if (rel.empty()) {
            untold.push_back("an image path the capture names cannot be laid out: " +
                             clipped(path));
            continue;
        }
        out.file(rel, "stand-in for " + path + ", from " + capture + "\n");
        ++written;
    }
    if (written == 0 && !t.record.empty()) {
        const std::string rel = phone_file(record_image_dir(t.record) + "/.record");
        if (!rel.empty()) out.file(rel, "");
    }

    // The ladder: the names not found stay absent, the one opened is a stand-in of its size.
    std::size_t archives = 0;
    for (const FsgAttempt& a : f.attempts) {
        if (!a.opened) continue;
        const std::string rel = phone_file(a.path);
        if (rel.empty() || !starts_with(rel, "vendor/fsg/")) {
            untold.push_back("an archive name the capture names cannot be laid out: " +
                             clipped(a.path));
            continue;
        }
        if (!f.bytes) {
            untold.push_back(
                "the archive " + file_name(a.path) + " opened but nothing was written (" +
                (f.errors.empty() ? std::string("no copy logged") : clipped(f.errors.front())) +
                "): a stand-in of 1 byte is written, which copies");
        }
        out.archive(rel, f.bytes.value_or(1),
                    "stand-in for " + file_name(a.path) + " (" +
                        std::to_string(f.bytes.value_or(1)) + " bytes in " + capture + ")\n");
        ++archives;
    }
    if (archives == 0) {
        std::error_code e;
        fs::create_directories(dir / "vendor" / "fsg", e);
    }

    // When the port appeared and how the tool ended: options of the boot. A port found by the
    // wait's first query is logged with no pause before it; a gap shorter than the first pause
    // is the phone's (or the desktop's) scheduling, not a late port.
    constexpr long long kFirstPauseMs = quarnel::contract::kPortWait[0].pause_us / 1000;
    if (t.port_gave_up) {
        options.push_back("--no-port");
        options.insert(options.end(), {"--time-scale", "1000"});
    } else if (t.port_found && b.port_ms && *b.port_ms >= kFirstPauseMs) {
        options.insert(options.end(),
                       {"--port-after", number_text(static_cast<double>(*b.port_ms) / 1000.0)});
        options.insert(options.end(), {"--time-scale", "1000"});
    }
    if (t.refusal == Refusal::kExec) {
        options.push_back("--no-tool");
    } else if (t.status_word && *t.status_word != 0) {
        const int w = *t.status_word;
        if ((w & 0x7F) == 0) {
            options.insert(options.end(), {"--tool-exit", std::to_string((w >> 8) & 0xFF)});
        } else {
            options.insert(options.end(), {"--tool-signal", std::to_string(w & 0x7F)});
        }
    }

    std::string readme =
        "# " + dir_name + ": boot " + std::to_string(b.number) + " of " + capture +
        ", reproduced\n\nMade by `quarnel-sim explain --reproduce`. Boot it with:\n\n    "
        "quarnel-sim " +
        dir_name + (options.empty() ? "" : " " + join(options, " ")) +
        "\n\nIts story tells the capture's boot row for row (lines " +
        std::to_string(b.first_line) + "-" + std::to_string(b.last_line) +
        "). The properties are " + props.source +
        "; each archive the ladder opened is a stand-in of the size the log gave, the names it did "
        "not find are absent; each image the tool was given is a stand-in file.\n";
    readme += "\n## What the capture cannot tell\n\n";
    untold.push_back(
        "the images' and archives' content: only their names and the bytes written are logged");
    untold.push_back(
        "what the transfer tool found wanting: its exit code is logged, its reasons "
        "are not, so every image it was given is here");
    if (!options.empty()) {
        untold.push_back(
            "when the port appeared and how the tool ended are no part of a device directory: they "
            "are the options above");
    }
    for (const std::string& u : untold) readme += "- " + u + "\n";
    out.file("README.md", readme);
    return options;
}

}  // namespace sim
