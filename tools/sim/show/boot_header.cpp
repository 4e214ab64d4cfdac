/*
 * Turns a plan and the outcome prepared for it into the header rows on stdout, from the boot line
 * down to the rule that opens the log. Settings come from the plan's places and options, while the
 * call, slot, partitions and staged failures come from the outcome. Paths go through display_path
 * against places.cwd, so files under the working directory read the same way throughout. Optional
 * inputs such as an overlay or a vendor image get a row just when they are present.
 */
#include "show/boot_header.h"

#include <catalogue.h>

#include <cstdio>
#include <filesystem>

#include "base/text.h"
#include "show/advice.h"
#include "show/report_rows.h"

namespace sim {

// Reads only what is known before the call from the outcome: the call, slot_suffix,
// secure_hardware, partitions and rehearsed have to be filled in by then. places.property_files
// must hold at least one file, since front() is taken without a check.
void print_boot_header(const Plan& plan, const BootOutcome& o) {
    const Places& places = plan.places;
    const Options& options = plan.options;
    const std::string device = display_path(places.device_dir, places.cwd);
    std::printf("quarnel-sim: booting %s%s: %s over %s\n", device.c_str(),
                places.bundled_example ? " (the bundled example)" : "", o.call.mdm.c_str(),
                o.call.link.c_str());
    // Each of the two keys shown is credited to the line that set it when a file lies over
    // the first: the slot of a getprop dump is not build.prop's.
    const auto shown = [&](std::string_view key, const std::string& value) {
        // An empty value reads "unset" and gets no origin, even if some file sets the key to
        // nothing.
        if (value.empty()) return std::string("unset");
        const PropertyValue* p = plan.property_layers.find(std::string(key));
        // With a single property file the origin would only repeat the path that starts the row,
        // so it is added from two files on, and only if the layers know where the key came from.
        return places.property_files.size() < 2 || p == nullptr || p->origin.empty()
                   ? escaped(value)
                   : escaped(value) + " (" + escaped(p->origin) + ")";
    };
    std::string props = display_path(places.property_files.front().path, places.cwd) + ": slot " +
                        shown(quarnel::contract::kSlotSuffixKey, o.slot_suffix) +
                        ", secure hardware " +
                        shown(quarnel::contract::kSecureHardwareKey, o.secure_hardware);
    if (!options.properties.empty()) {
        props += ", " + std::to_string(options.properties.size()) + " --prop";
    }
    row("properties", props);
    // Starts at 1 because the first file already heads the properties row; the blank label makes
    // these rows its continuation.
    for (std::size_t i = 1; i < places.property_files.size(); ++i) {
        row("", "over it " + display_path(places.property_files[i].path, places.cwd));
    }
    // The call's arguments that the device's call.conf or the command line set, each with its
    // line or option; the file named once.
    const std::string file =
        places.call_file ? display_path(places.call_file->path, places.cwd) + ":" : "";
    auto line_of = [&file](const std::string& origin) {
        return !file.empty() && starts_with(origin, file) ? "line " + origin.substr(file.size())
                                                          : origin;
    };
    // Each element of words is a unit that wrapped() is given whole, so an argument, its value and
    // its origin stay together. Arguments without an origin are collected in defaults and named
    // together at the end.
    std::vector<std::string> words, defaults;
    if (places.call_file) words.push_back(file.substr(0, file.size() - 1) + ":");
    for (const CallOrigin& c : plan.call_origins) {
        if (c.origin.empty()) {
            defaults.push_back(c.key);
            continue;
        }
        words.push_back(c.key + " " + call_argument_text(o.call, c.key) + " (" + line_of(c.origin) +
                        (c.over.empty() ? "" : ", over " + line_of(c.over)) + "),");
    }
    // The file name counts as one word when there is a call file, so more than one word, or more
    // than none without a file, means that at least one argument was set.
    if (words.size() > (places.call_file ? 1u : 0u)) {
        // Drops the comma that the loop put after the last argument; a semicolon takes its place
        // if a list of defaults follows.
        words.back().pop_back();
        if (!defaults.empty()) {
            words.back() += ";";
            words.push_back(join(defaults, ", ") + " as by default");
        }
        wrapped("call", words, output_width());
    } else if (places.call_file) {
        wrapped("call", {words[0], "sets nothing; every argument as by default"}, output_width());
    }
    const DeviceImages& images = places.images;
    // --vendor stands for the overlay's vendor/ as for the device directory's: the overlay is
    // shown only for the firmware/ tree it still lays over the phone.
    std::error_code ec;
    // An overlay hidden by --vendor still earns a row if it has a firmware/ directory. Passing ec
    // makes is_directory answer false on an error instead of throwing.
    if (places.overlay && !images.vendor) {
        row("overlay", display_path(*places.overlay, places.cwd));
    } else if (places.overlay && std::filesystem::is_directory(
                                     std::filesystem::path(*places.overlay) / "firmware", ec)) {
        row("overlay", display_path(*places.overlay, places.cwd) +
                           " (its firmware/; --vendor stands for its vendor/)");
    }
    if (images.vendor) {
        row("vendor", display_path(*images.vendor, places.cwd) + " (" +
                          image_kind_name(images.vendor_kind) + ")");
    }
    if (images.firmware) {
        row("firmware", display_path(*images.firmware, places.cwd) + " (" +
                            image_kind_name(images.firmware_kind) + ") at " + images.firmware_at);
    }
    // Names only the partitions created for this boot; ones that already existed are covered by
    // the directory alone, and the size shown is the option's, not one read from the files.
    std::vector<std::string> made;
    for (const Partition& p : o.partitions) {
        if (p.created) made.push_back(p.name);
    }
    row("partitions", display_path(places.partitions, places.cwd) +
                          (made.empty() ? ""
                                        : " (made " + join(made, ", ") + ", " +
                                              human_size(options.partition_size) + " each)"));
    for (const std::string& r : rehearsal_lines(o.rehearsed)) row("rehearsed", r);
    // The parenthesis that log closes further down is opened by the printf format, so the log
    // file's path lands outside it: "(logcat -v threadtime) in boot.log".
    std::string log = std::string("logcat -v ") + name_of(kLogFormatNames, options.log_format);
    if (options.time_scale != 1) {
        log += options.log_clock == LogClock::kLibrary ? ", the library's clock" : ", wall clock";
    }
    log += ")";
    if (places.log_file) log += " in " + display_path(*places.log_file, places.cwd);
    std::printf("--- libquarnel log (%s ---\n", log.c_str());
}

}  // namespace sim
