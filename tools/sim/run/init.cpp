/*
 * Turns the options of one init call into a tree of text files and empty placeholders. run_init
 * checks the record name and the target directory first, then hands each path with its content to
 * a DirWriter; the text builders only return strings. Those builders walk the library's property
 * table and the call argument table, so a row added there shows up in the generated files by
 * itself, and only the cases picked out by key name need a look. The record's image list is read
 * once and serves both the placeholders and the README, which keeps the two in step.
 */
#include "run/init.h"

#include <catalogue.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/suggest.h"
#include "base/text.h"
#include "phone/image_map.h"
#include "plan/call_file.h"
#include "run/dir_writer.h"
#include "show/report_rows.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
namespace contract = quarnel::contract;

// The record named mdm, exactly: init lays out one record's images, so a name that only starts
// with a record's is refused with the names it could be.
void check_record(const std::string& mdm) {
    // Kept in a local because the string_views made from it below point into these strings.
    const std::vector<std::string> names = record_names();
    for (const std::string& n : names) {
        if (n == mdm) return;
    }
    const std::vector<std::string_view> candidates(names.begin(), names.end());
    const std::string near = nearest_word(mdm, candidates);
    throw UsageError("init --mdm " + mdm + ": the image map has no record of that name" +
                     (near.empty() ? "" : "; did you mean " + near + "?") +
                     " (its records: " + join(names, ", ") + ")");
}

// DIR absent (made, with its parents) or an empty directory.
void make_empty_dir(const fs::path& dir, const std::string& shown) {
    std::error_code ec;
    // symlink_status does not follow links, so a symlink counts as existing but not as a
    // directory: even a link to an empty directory is refused, and so is a dangling one. For an
    // absent path the status is "not found", and control falls through to the creation below.
    const fs::file_status st = fs::symlink_status(dir, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st)) {
            throw DeviceError(shown + ": not a directory; init makes a new device directory");
        }
        // A directory that cannot be listed sets ec and is refused like a full one, since nothing
        // shows that it is empty.
        if (!fs::is_empty(dir, ec) || ec) {
            throw DeviceError(shown +
                              ": not empty; init writes a new device directory only into an "
                              "absent or empty one, so nothing of yours is overwritten");
        }
        return;
    }
    // create_directories also returns false, with ec clear, when there was nothing left to make,
    // so only a set ec counts as a failure.
    if (!fs::create_directories(dir, ec) && ec) throw WriteError(shown + ": " + ec.message());
}

// An image's path on the phone as the device directory holds it: /vendor/... under vendor/,
// /firmware/... under firmware/.
std::string in_device_dir(const std::string& phone_path) {
    // Drops the leading slash, so "/vendor/a/b" becomes "vendor/a/b", relative to the device
    // directory. The path must be absolute: the first character goes whatever it is, and an empty
    // string makes substr throw.
    return phone_path.substr(1);
}

// What init sets of a key, "" for a key left unset.
std::string chosen_value(const Options& o, const std::string& key) {
    if (key == contract::kSlotSuffixKey) return o.slot.value_or("");
    if (key == contract::kDeviceKey) return o.board.value_or("");
    if (key == contract::kHwRevKey) return o.revision.value_or("");
    if (key == contract::kCarrierKey) return o.carrier.value_or("");
    return "";
}

// Each key gets a comment line with its role and then its own line. With a slot of "_a" the slot
// key's line ends in "=_a"; with no slot the line is written as "# ", the key and "=", so it stays
// a comment. An option given as an empty string comes out the same as one not given.
std::string build_prop(const Options& o) {
    std::string text =
        "# The phone's system properties: every one libquarnel reads, in the order it reads\n"
        "# them, each under what it decides. A commented line is unset, as on a phone that does\n"
        "# not set it: set it to the value your phone's build gives it (adb shell getprop).\n";
    for (const contract::PropertyKey& k : contract::kPropertyKeys) {
        const std::string value = chosen_value(o, k.key);
        text += std::string("\n# ") + k.role + "\n" + (value.empty() ? "# " : "") + k.key + "=" +
                value + "\n";
    }
    return text;
}

std::string call_conf(const Options& o) {
    std::string text =
        "# The call this phone's modem manager makes: the arguments of mdm_img_transfer, one\n"
        "# key=value a line. quarnel-sim reads it on every run of this directory; an option on\n"
        "# the command line (--mdm, --link, --mhi-instance, -w, -g, --mode) wins over its line.\n";
    // Tells an argument named on the command line from one that was not, which the value in o.call
    // alone does not show.
    auto given = [&o](const char* key) {
        for (const std::string& g : o.call_given) {
            if (g == key) return true;
        }
        return false;
    };
    for (const CallArgument& a : kCallArguments) {
        const std::string key = a.key;
        const bool nullable = key == "mhi-instance" || key == "g";
        // For these two keys, leaving the argument out means something other than passing a value,
        // so no live line may be written for them unless they were given. The commented line still
        // shows the key to edit. Every other argument is written with the value o.call holds,
        // given or not.
        if (nullable && !given(a.key)) {
            text += key == "g" ? "# g: left out, so the tool gets no -g\n# g=\n"
                               : "# mhi-instance: left out, so the library gets NULL and waits "
                                 "for " +
                                     std::string(contract::kDefaultPort) + "\n# mhi-instance=\n";
            continue;
        }
        text += key + "=" + call_argument_text(o.call, key) + "\n";
    }
    return text;
}

// The tab goes before each key, never after, so the header has no empty last column. Keys follow
// the order of the property table, as in build.prop.
std::string sku_header() {
    std::string text = "sku";
    for (const contract::PropertyKey& k : contract::kPropertyKeys) {
        const std::string key = k.key;
        // The matrix runs the FSG provisioning, which reads neither.
        if (key == contract::kSlotSuffixKey || key == contract::kSecureHardwareKey) continue;
        text += "\t" + key;
    }
    return text +
           "\n# One SKU a row under these keys, tab-separated; an empty cell makes the property "
           "absent, keys left out keep build.prop's value.\n";
}

// Every path shown goes through in_device_dir, as the written files do, while the -s argument
// quoted beside an image keeps the phone's absolute path. The images are pairs of ID and path, in
// the record's order.
std::string readme(const Options& o, const std::string& shown,
                   const std::vector<std::pair<std::string, std::string>>& images,
                   const std::string& image_dir) {
    const std::string& mdm = o.call.mdm;
    std::string text = "# " + shown + ": a device directory for quarnel-sim\n\n";
    text += "Made by `quarnel-sim init " + shown + " --mdm " + mdm +
            "`. Fill in what this page lists, then boot it with `quarnel-sim " + shown +
            "`: the call is in `call.conf`, so no option is needed. `quarnel-sim list` shows the "
            "library's tables this layout comes from.\n\n";
    text += "| path | what to put there |\n|---|---|\n";
    text +=
        "| `call.conf` | the arguments your modem manager passes to `mdm_img_transfer`; "
        "`mdm=" +
        mdm + "` picks the image map's " + mdm + " record |\n";
    text +=
        "| `build.prop` | the system properties: set each commented line your phone sets "
        "(`adb shell getprop KEY`), or give a getprop dump with `--property-file` |\n";
    text += "| `" + in_device_dir(image_dir) +
            "/` | the modem's images, one per line below, each an empty placeholder now: the "
            "first boot's stand-in transfer tool reports each as \"an empty file, no image\" "
            "until you copy the real one over it |\n";
    for (const auto& [id, path] : images) {
        text += "| `" + in_device_dir(path) + "` | image " + id + " of the " + mdm +
                " record (`-s " + id + ":" + path + "`) |\n";
    }
    text +=
        "| `vendor/fsg/` | the FSG archives (`*.img.gz`) the library chooses from by the "
        "profile build.prop gives; `quarnel-sim list` shows the names it tries, most "
        "particular first, down to `0.img.gz` |\n";
    text +=
        "| `skus.tsv` | one SKU a row under the header of property keys, for `quarnel-sim "
        "matrix " +
        shown + "` |\n";
    text +=
        "| `partitions/` | made by the first boot: the by-name partitions the image map "
        "names, as sparse files |\n\n";
    text +=
        "The secure-hardware switch (`ro.boot.secure_hardware=1`) has the tool served "
        "`kiv.sec` in place of `sec.elf`: put it beside it when your phone sets it.\n";
    return text;
}

}  // namespace

int run_init(const Options& o) {
    // Comes before the directory is touched, so a mistyped record name leaves nothing behind on
    // disk.
    check_record(o.call.mdm);
    // init_dir must hold a value here: it is dereferenced without a check. shown keeps the
    // spelling the user typed for messages and the README.
    const std::string shown = *o.init_dir;
    const fs::path dir = *o.init_dir;
    make_empty_dir(dir, shown);
    const std::vector<std::pair<std::string, std::string>> images = record_images(o.call.mdm);
    const std::string image_dir = record_image_dir(o.call.mdm);
    const DirWriter w(dir, shown);
    w.file(kCallFileName, call_conf(o));
    w.file("build.prop", build_prop(o));
    w.file("skus.tsv", sku_header());
    for (const auto& image : images) w.file(in_device_dir(image.second), "");
    // Asked for by name, so that the directory is there even if the record lists no image inside
    // it; vendor/fsg below gets no file at all and needs the same.
    w.dir(in_device_dir(image_dir));
    w.dir("vendor/fsg");
    w.file("README.md", readme(o, shown, images, image_dir));
    // Reached only when all the writes above came back without throwing, so the summary never
    // describes a directory that is half made.
    std::printf("quarnel-sim init: %s, a device directory for the %s record\n", shown.c_str(),
                o.call.mdm.c_str());
    row("wrote", std::string(kCallFileName) + ", build.prop, skus.tsv, README.md");
    row("images",
        count_text(images.size(), "empty placeholder") + " in " + in_device_dir(image_dir) + "/");
    row("archives", "vendor/fsg/, empty");
    row("next", "fill in what " + shown + "/README.md lists, then: quarnel-sim " + shown);
    return 0;
}

}  // namespace sim
