/*
 * Carries a plan through one simulated boot. The properties, partitions, port node and the
 * transfer tool's environment are set up first, then mdm_img_transfer runs between
 * start_wait_clock and stop_wait_clock. What happened is read afterwards, from the kept log and
 * the tool's report, into one BootOutcome that the text or the JSON printer shows. The --log
 * stream is shared state: log_output opens it once and opened_log hands out the same one.
 */
#include "boot.h"

#include <catalogue.h>
#include <quarnel.h>
#include <quarnel_host.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "text.h"

namespace sim {
namespace {

constexpr char kKsReportDir[] = "/tmp/quarnel-sim/ks";

// The node the modem's MHI driver creates once the PCIe link is up, named as the library names
// it, cut where its buffer cuts it.
std::string port_path(const TransferCall& call) {
    namespace contract = quarnel::contract;
    // Absent and empty differ: an empty instance still goes between prefix and suffix.
    if (!call.mhi_instance) return contract::kDefaultPort;
    const std::string path = contract::kPortPrefix + *call.mhi_instance + contract::kPortSuffix;
    return path.substr(0, contract::kPortPathSize - 2);
}

// Passes the plan to the tool through environment variables. The exit and signal variables are
// cleared first, so that inherited ones cannot act in a plan that asks for neither.
void set_tool_environment(const Plan& plan, const std::string& slot_suffix) {
    (void)mkdir(kKsReportDir, 0755);
    (void)setenv(kKsReportEnv, kKsReportDir, 1);
    (void)unsetenv(kKsExitEnv);
    (void)unsetenv(kKsSignalEnv);
    if (plan.tool_exit) (void)setenv(kKsExitEnv, std::to_string(*plan.tool_exit).c_str(), 1);
    if (plan.tool_signal) {
        (void)setenv(kKsSignalEnv, std::to_string(*plan.tool_signal).c_str(), 1);
    }
    // BARE=SUFFIXED pairs parted by blanks: for a partition efs and suffix _a,
    // by-name/efs=by-name/efs_a, with full paths. Without a suffix the list is set but empty.
    std::string slots;
    if (!slot_suffix.empty()) {
        for (const std::string& name : ab_partition_names()) {
            const std::string base = kByName + name;
            slots += (slots.empty() ? "" : " ") + base + "=" + base + slot_suffix;
        }
    }
    (void)setenv(kKsSlotPartitionsEnv, slots.c_str(), 1);
}

std::string record_image_dir(const std::string& name) {
    for (const sahara_map_entry& r : sahara_map_arr) {
        if (name == r.mdm_name) return r.image_dir;
    }
    return "";
}

// The A/B partition the tool was given, as a path, or empty.
std::string tool_slot_partition(const KsReport& tool) {
    // The bound leaves room for the value after a "-s". The prefix test lets both the bare and the
    // suffixed name through, and the first match wins.
    for (std::size_t i = 0; i + 1 < tool.argv.size(); ++i) {
        if (tool.argv[i] != "-s") continue;
        const std::string& value = tool.argv[i + 1];
        const std::size_t colon = value.find(':');
        const std::string path = colon == std::string::npos ? value : value.substr(colon + 1);
        for (const std::string& name : ab_partition_names()) {
            if (starts_with(path, kByName + name)) return path;
        }
    }
    return "";
}

void add_notes(BootOutcome& o) {
    const std::string given = tool_slot_partition(o.tool);
    // Only two known paths can disagree: either is missing when no copy was read from the log or
    // the tool got no A/B path.
    if (o.fsg.partition && !given.empty() && given != *o.fsg.partition) {
        o.notes.push_back("the FSG copy wrote " + *o.fsg.partition +
                          " but the transfer tool "
                          "was given " +
                          given);
    }
    if (o.slot_suffix.empty()) {
        o.notes.push_back(
            "ro.boot.slot_suffix is not set: the image map keeps the bare "
            "mdm1m9kefs3, which no A/B phone has");
    }
    if (!o.wait.port_error.empty()) {
        o.notes.push_back("the port node " + o.port_path +
                          " could not be made: " + o.wait.port_error);
    }
}

}  // namespace

namespace {
std::FILE* log_file = nullptr;
}  // namespace

std::FILE* log_output(const Plan& plan, std::FILE* otherwise) {
    if (plan.log_fd < 0) return otherwise;
    // A second fdopen on the same descriptor would give two streams with buffers of their own, and
    // their lines could change order.
    if (log_file != nullptr) return log_file;
    log_file = fdopen(plan.log_fd, "w");
    if (log_file == nullptr) {
        throw std::runtime_error(std::string("--log: ") + std::strerror(errno));
    }
    (void)std::setvbuf(log_file, nullptr, _IOLBF, 0);
    return log_file;
}

std::FILE* opened_log() {
    return log_file;
}

int run_boot(const Plan& plan) {
    const PropertyLayers& layers = plan.property_layers;
    load_property_layers(layers);
    BootOutcome o;
    // From the layers, not the store: the summary shows which keys the library asked for.
    auto value = [&layers](const char* key) {
        const PropertyValue* v = layers.find(key);
        return v != nullptr ? v->value : std::string();
    };
    o.slot_suffix = value("ro.boot.slot_suffix");
    o.secure_hardware = value("ro.boot.secure_hardware");
    o.partitions = prepare_partitions(plan.partition_size);
    o.port_path = port_path(plan.call);
    // Only a port present from the start is made here; a later moment, or never, is left to the
    // wait clock.
    if (plan.port_after_us == 0) o.wait.port_error = make_port_node(o.port_path);
    set_tool_environment(plan, o.slot_suffix);

    const bool text = plan.format == Format::kText;
    // The log goes to standard output (or the --log file) as the library writes it, line by
    // line, so that header, log and summary keep their order in one pipe or file.
    if (text) (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (text) print_boot_header(plan, o);
    // JSON gives no stream of its own, since log lines on standard output would break the
    // document.
    start_log(plan.log_format, plan.log_clock, log_output(plan, text ? stdout : nullptr));
    clear_log();
    std::fflush(nullptr);

    WaitSettings wait;
    wait.port_path = o.port_path;
    wait.port_after_us = plan.port_after_us;
    wait.time_scale = plan.time_scale;
    wait.progress = text && isatty(STDERR_FILENO) != 0;
    // Kept aside because stop_wait_clock's result replaces o.wait whole, and with it the error of
    // a node made before the wait.
    const std::string port_error = o.wait.port_error;
    start_wait_clock(wait);

    const TransferCall& c = plan.call;
    o.result = mdm_img_transfer(
        c.mdm.c_str(), c.link.c_str(), c.mhi_instance ? c.mhi_instance->c_str() : nullptr,
        c.w_option.c_str(), c.g_option ? c.g_option->c_str() : nullptr, c.transfer_mode);

    o.wait = stop_wait_clock();
    if (o.wait.port_error.empty()) o.wait.port_error = port_error;
    o.log = kept_log();
    // Both stories are read from o.log, and the image directory below needs the record that the
    // transfer story found.
    o.fsg = read_fsg_story(o.log);
    o.transfer = read_transfer_story(o.log);
    o.image_dir = record_image_dir(o.transfer.record);
    o.tool = read_ks_report(kKsReportDir);
    o.properties_read = properties_read(layers);
    add_notes(o);

    if (text) {
        print_boot_summary(plan, o);
    } else {
        print_boot_json(plan, o);
    }
    std::fflush(nullptr);
    return o.result;
}

}  // namespace sim
