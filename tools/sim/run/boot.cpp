/*
 * Stages one boot in the sandbox from the plan, calls mdm_img_transfer once and shows what came of
 * it. A BootOutcome carries the state through: prepared_boot fills in what was staged, run_boot
 * adds the result and the wait's figures, and read_back adds what the log and the tool's report
 * show. The environment, the log and the wait clock have to be in place before the call, and the
 * notes are made only once everything is read back. The --log stream is opened once and shared
 * through log_file.
 */
#include "run/boot.h"

#include <catalogue.h>
#include <quarnel.h>
#include <quarnel_host.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/errors.h"
#include "base/text.h"
#include "phone/image_map.h"
#include "run/clock.h"
#include "run/logcat.h"
#include "run/partitions.h"
#include "show/boot_header.h"
#include "show/boot_json.h"
#include "show/boot_summary.h"
#include "show/timing.h"

namespace sim {
namespace {

constexpr char kKsReportDir[] = "/tmp/quarnel-sim/ks";

// The tool inherits these variables from this process, so they must be set before the transfer
// call. The exit and signal variables are removed first, so that values left in the caller's
// environment cannot act when the options ask for neither.
void set_tool_environment(const Options& o, const std::string& slot_suffix) {
    (void)mkdir(kKsReportDir, 0755);
    (void)setenv(kKsReportEnv, kKsReportDir, 1);
    (void)unsetenv(kKsExitEnv);
    (void)unsetenv(kKsSignalEnv);
    if (o.tool_exit) (void)setenv(kKsExitEnv, std::to_string(*o.tool_exit).c_str(), 1);
    if (o.tool_signal) {
        (void)setenv(kKsSignalEnv, std::to_string(*o.tool_signal).c_str(), 1);
    }
    std::string slots;
    // Each pair maps a bare partition path to its slotted one, with a space between pairs: with P
    // for kByName, suffix _b and names x and y, the text is "Px=Px_b Py=Py_b".
    if (!slot_suffix.empty()) {
        for (const std::string& name : ab_partition_names()) {
            const std::string base = kByName + name;
            slots += (slots.empty() ? "" : " ") + base + "=" + base + slot_suffix;
        }
    }
    (void)setenv(kKsSlotPartitionsEnv, slots.c_str(), 1);
}

// The A/B partition the tool was given, as a path, or empty.
std::string tool_slot_partition(const KsReport& tool) {
    // The bound i + 1 keeps a flag that ends the command from being read past the end, and an
    // empty argv makes no pass.
    for (std::size_t i = 0; i + 1 < tool.argv.size(); ++i) {
        if (tool.argv[i] != quarnel::contract::kImageFlag) continue;
        const std::string& value = tool.argv[i + 1];
        // The path is what follows the first colon, so "20:/a/b" gives "/a/b"; a value without a
        // colon is taken whole.
        const std::size_t colon = value.find(':');
        const std::string path = colon == std::string::npos ? value : value.substr(colon + 1);
        for (const std::string& name : ab_partition_names()) {
            // A prefix is enough to match, so a slotted path is found as well as a bare one and is
            // returned with its suffix.
            if (starts_with(path, kByName + name)) return path;
        }
    }
    return "";
}

void add_notes(BootOutcome& o) {
    const std::string given = tool_slot_partition(o.tool);
    // The two are compared only when the log named a partition and the tool was given an A/B one;
    // otherwise a missing side would read as a mismatch.
    if (o.fsg.partition && !given.empty() && given != *o.fsg.partition) {
        o.notes.push_back("the FSG copy wrote " + *o.fsg.partition +
                          " but the transfer tool "
                          "was given " +
                          given);
    }
    if (o.slot_suffix.empty()) {
        o.notes.push_back(std::string(quarnel::contract::kSlotSuffixKey) +
                          " is not set: the image map keeps the bare " +
                          quarnel::contract::kEfsPartitionName + ", which no A/B phone has");
    }
    if (!o.wait.port_error.empty()) {
        o.notes.push_back("the port node " + o.port_path +
                          " could not be made: " + o.wait.port_error);
    }
}

// The transfer tool as --no-tool or --tool-not-executable leave it, in the sandbox's writable
// /vendor/bin: gone, or there with mode 0644, so that the library's exec fails as on a phone
// whose vendor image lacks it or installs it without its execute bits.
void rehearse_tool(const Options& o) {
    const char* tool = quarnel::contract::kTransferTool;
    // ENOENT is accepted because a tool already gone is the state asked for.
    if (o.no_tool && unlink(tool) != 0 && errno != ENOENT) {
        throw SandboxError(std::string("--no-tool: cannot remove ") + tool + ": " +
                           std::strerror(errno));
    }
    if (o.tool_not_executable && chmod(tool, 0644) != 0) {
        throw SandboxError(std::string("--tool-not-executable: ") + tool + ": " +
                           std::strerror(errno));
    }
}

}  // namespace

namespace {
std::FILE* log_file = nullptr;
}  // namespace

std::FILE* log_output(const Places& places, std::FILE* otherwise) {
    if (places.log_fd < 0) return otherwise;
    // A second fdopen of the same descriptor would give a stream with its own buffer, so later
    // callers get the first one back.
    if (log_file != nullptr) return log_file;
    log_file = fdopen(places.log_fd, "w");
    if (log_file == nullptr) {
        throw std::runtime_error(std::string("--log: ") + std::strerror(errno));
    }
    (void)std::setvbuf(log_file, nullptr, _IOLBF, 0);
    return log_file;
}

std::FILE* opened_log() {
    return log_file;
}

std::string clock_text(const Options& o) {
    // The scale matters only on the library's clock: at 10, a pause is slept for a tenth of its
    // length but still counted whole, which the text then mentions.
    if (o.log_clock == LogClock::kWall) return "on the wall clock";
    return o.time_scale != 1 ? "on the library's clock, every pause counted in full"
                             : "on the library's clock";
}

namespace {

// The boot before the call: what the library will read and the failures staged.
BootOutcome prepared_boot(const Plan& plan) {
    const Options& options = plan.options;
    const PropertyLayers& layers = plan.property_layers;
    load_property_layers(layers);
    BootOutcome o;
    o.call = options.call;
    o.clock = clock_text(options);
    // From the layers, not the store: the summary shows which keys the library asked for.
    auto value = [&layers](const char* key) {
        // A key that no layer holds gives an empty string, the same as a key set to nothing.
        const PropertyValue* v = layers.find(key);
        return v != nullptr ? v->value : std::string();
    };
    o.slot_suffix = value(quarnel::contract::kSlotSuffixKey);
    o.secure_hardware = value(quarnel::contract::kSecureHardwareKey);
    o.partitions = prepare_partitions(options.partition_size, plan.places.absent_partitions);
    o.rehearsed = {plan.places.absent_partitions, options.no_tool, options.tool_not_executable,
                   options.tool_exit.has_value(), options.tool_signal.has_value()};
    rehearse_tool(options);
    o.port_path = port_path(o.call.mhi_instance);
    // Only a port due from the start is made here; any other moment is left to the wait clock.
    if (plan.port_after_us == 0) o.wait.port_error = make_port_node(o.port_path);
    set_tool_environment(options, o.slot_suffix);
    return o;
}

// What the library did, read back from its log, the stand-in tool's report and the store.
void read_back(const Plan& plan, BootOutcome& o) {
    o.log = kept_log();
    StoryReader story;
    // The simulator's own records have one exact time each, so LineTime's second reading stays
    // unset.
    for (const LogRecord& r : o.log) story.add(r.tag, r.text, LineTime{r.time_us, {}});
    o.fsg = std::move(story.fsg);
    o.transfer = std::move(story.transfer);
    o.times = story.times;
    o.image_dir = record_image_dir(o.transfer.record);
    if (o.fsg.partition) o.partition_host = host_path(plan.places, *o.fsg.partition);
    o.tool = read_ks_report(kKsReportDir);
    o.properties_read = properties_read(plan.property_layers);
    o.archives_seen = fsg_archive_names();
    o.archives_seen_where = std::string("in ") + quarnel::contract::kFsgDir;
    // Runs last because the notes compare the log's partition with the tool's report, both filled
    // in above.
    add_notes(o);
}

void write_boot_plot(const Plan& plan, const BootOutcome& o) {
    const Places& places = plan.places;
    const std::string title =
        "quarnel-sim: " + o.call.mdm + " over " + o.call.link + ", " + o.clock;
    // The end is passed as known because the plot is written only after the call has returned.
    write_plot(places.plot_fd, display_path(places.plot_file.value_or(""), places.cwd),
               phases_svg({{"boot of " + display_path(places.device_dir, places.cwd),
                            call_phases(o.times), plot_end(o.result, true)}},
                          title));
}

}  // namespace

int run_boot(const Plan& plan) {
    const Options& options = plan.options;
    BootOutcome o = prepared_boot(plan);

    const bool text = options.format == Format::kText;
    // The log goes to standard output (or the --log file) as the library writes it, line by
    // line, so that header, log and summary keep their order in one pipe or file.
    if (text) (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (text) print_boot_header(plan, o);
    // JSON gives no fallback stream, which keeps log lines out of the document on standard output;
    // a --log file is used in either format.
    start_log(options.log_format, options.log_clock,
              log_output(plan.places, text ? stdout : nullptr));
    // Cleared just before the call, since read_back takes whatever the log holds as the call's own
    // lines.
    clear_log();
    std::fflush(nullptr);

    WaitSettings wait;
    wait.port_path = o.port_path;
    wait.port_after_us = plan.port_after_us;
    wait.time_scale = options.time_scale;
    wait.progress = text && isatty(STDERR_FILENO) != 0;
    // Saved here because the figures from stop_wait_clock replace o.wait whole; an error from
    // making the node earlier is put back below unless the wait reports its own.
    const std::string port_error = o.wait.port_error;
    start_wait_clock(wait);

    const TransferCall& c = o.call;
    // Absent optional arguments reach the library as null pointers, not as empty strings. The
    // other pointers lead into o.call, which outlives the call.
    o.result = mdm_img_transfer(
        c.mdm.c_str(), c.link.c_str(), c.mhi_instance ? c.mhi_instance->c_str() : nullptr,
        c.w_option.c_str(), c.g_option ? c.g_option->c_str() : nullptr, c.transfer_mode);

    o.wait = stop_wait_clock();
    if (o.wait.port_error.empty()) o.wait.port_error = port_error;
    read_back(plan, o);

    if (text) {
        print_boot_summary(o, plan.places.cwd);
    } else {
        print_boot_json(plan, o);
    }
    if (plan.places.plot_fd >= 0) write_boot_plot(plan, o);
    std::fflush(nullptr);
    return o.result;
}

}  // namespace sim
