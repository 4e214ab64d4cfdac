#include "show/boot_header.h"

#include <cstdio>

#include "base/text.h"
#include "show/advice.h"
#include "show/report_rows.h"

namespace sim {

void print_boot_header(const Plan& plan, const BootOutcome& o) {
    const Places& places = plan.places;
    const Options& options = plan.options;
    const std::string device = display_path(places.device_dir, places.cwd);
    std::printf("quarnel-sim: booting %s%s: %s over %s\n", device.c_str(),
                places.bundled_example ? " (the bundled example)" : "", o.call.mdm.c_str(),
                o.call.link.c_str());
    std::string props = display_path(places.property_files.front().path, places.cwd) + ": slot " +
                        (o.slot_suffix.empty() ? "unset" : escaped(o.slot_suffix)) +
                        ", secure hardware " +
                        (o.secure_hardware.empty() ? "unset" : escaped(o.secure_hardware));
    if (!options.properties.empty()) {
        props += ", " + std::to_string(options.properties.size()) + " --prop";
    }
    row("properties", props);
    for (std::size_t i = 1; i < places.property_files.size(); ++i) {
        row("", "over it " + display_path(places.property_files[i].path, places.cwd));
    }
    if (places.overlay) row("overlay", display_path(*places.overlay, places.cwd));
    const DeviceImages& images = places.images;
    if (images.vendor) {
        row("vendor", display_path(*images.vendor, places.cwd) + " (" +
                          image_kind_name(images.vendor_kind) + ")");
    }
    if (images.firmware) {
        row("firmware", display_path(*images.firmware, places.cwd) + " (" +
                            image_kind_name(images.firmware_kind) + ") at " + images.firmware_at);
    }
    std::vector<std::string> made;
    for (const Partition& p : o.partitions) {
        if (p.created) made.push_back(p.name);
    }
    row("partitions", display_path(places.partitions, places.cwd) +
                          (made.empty() ? ""
                                        : " (made " + join(made, ", ") + ", " +
                                              human_size(options.partition_size) + " each)"));
    for (const std::string& r : rehearsal_lines(o.rehearsed)) row("rehearsed", r);
    std::string log = std::string("logcat -v ") + name_of(kLogFormatNames, options.log_format);
    if (options.time_scale != 1) {
        log += options.log_clock == LogClock::kLibrary ? ", the library's clock" : ", wall clock";
    }
    log += ")";
    if (places.log_file) log += " in " + display_path(*places.log_file, places.cwd);
    std::printf("--- libquarnel log (%s ---\n", log.c_str());
}

}  // namespace sim
