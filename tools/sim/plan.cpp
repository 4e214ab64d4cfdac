/*
 * Turns a Plan into JSON text and back, and maps sandbox paths to host paths through the plan's
 * mounts. For the transfer call and the images, plan_to_json and plan_from_json go through the
 * to_json and from_json overloads here, which nlohmann finds by argument type. Writer and reader
 * must agree on the key names and on the enums' integer values. Fields that are not written, such
 * as the property layers, fail_on and the log settings, hold a new Plan's defaults after reading.
 */
#include "plan.h"

#include <nlohmann/json.hpp>

#include "text.h"

namespace sim {

using nlohmann::json;

// An unset optional is written as null, not left out, because from_json looks its keys up with
// at(), which throws when a key is missing.
void to_json(json& j, const TransferCall& c) {
    j = json{{"mdm", c.mdm},
             {"link", c.link},
             {"mhi_instance", c.mhi_instance ? json(*c.mhi_instance) : json()},
             {"w", c.w_option},
             {"g", c.g_option ? json(*c.g_option) : json()},
             {"mode", c.transfer_mode}};
}

void from_json(const json& j, TransferCall& c) {
    j.at("mdm").get_to(c.mdm);
    j.at("link").get_to(c.link);
    // Null leaves the field as it is, so c must arrive with its optionals unset; plan_from_json
    // sees to that by filling a new Plan.
    if (!j.at("mhi_instance").is_null()) c.mhi_instance = j.at("mhi_instance").get<std::string>();
    j.at("w").get_to(c.w_option);
    if (!j.at("g").is_null()) c.g_option = j.at("g").get<std::string>();
    j.at("mode").get_to(c.transfer_mode);
}

void to_json(json& j, const DeviceImages& d) {
    j = json{{"vendor", d.vendor ? json(*d.vendor) : json()},
             {"vendor_kind", static_cast<int>(d.vendor_kind)},
             {"firmware", d.firmware ? json(*d.firmware) : json()},
             {"firmware_kind", static_cast<int>(d.firmware_kind)},
             {"firmware_at", d.firmware_at},
             {"cwd", d.cwd}};
}

void from_json(const json& j, DeviceImages& d) {
    if (!j.at("vendor").is_null()) d.vendor = j.at("vendor").get<std::string>();
    // The number is cast without a range check, so both ends need the same ImageKind numbering.
    d.vendor_kind = static_cast<ImageKind>(j.at("vendor_kind").get<int>());
    if (!j.at("firmware").is_null()) d.firmware = j.at("firmware").get<std::string>();
    d.firmware_kind = static_cast<ImageKind>(j.at("firmware_kind").get<int>());
    j.at("firmware_at").get_to(d.firmware_at);
    j.at("cwd").get_to(d.cwd);
}

std::string plan_to_json(const Plan& p) {
    json mounts = json::array();
    // A mount becomes a two-element array, sandbox path first, and plan_from_json takes the two
    // back by position.
    for (const Mount& m : p.mounts) mounts.push_back({m.sandbox, m.host});
    json rows = json::array();
    for (const SkuRow& r : p.skus.rows) {
        rows.push_back({{"line", r.line}, {"label", r.label}, {"values", r.values}});
    }
    const json j = {
        {"command", static_cast<int>(p.command)},
        {"format", static_cast<int>(p.format)},
        {"cwd", p.cwd},
        {"device_dir", p.device_dir},
        {"bundled_example", p.bundled_example},
        {"overlay", p.overlay ? json(*p.overlay) : json()},
        {"property_file", p.property_file},
        {"property_files", p.property_files},
        {"images", p.images},
        {"partitions", p.partitions},
        {"partition_size", p.partition_size},
        {"properties", p.properties},
        {"call", p.call},
        {"port_after_us", p.port_after_us},
        {"time_scale", p.time_scale},
        {"tool_exit", p.tool_exit ? json(*p.tool_exit) : json()},
        {"tool_signal", p.tool_signal ? json(*p.tool_signal) : json()},
        {"mounts", mounts},
        {"skus", {{"path", p.skus.path}, {"keys", p.skus.keys}, {"rows", rows}}},
    };
    // dump throws on a string that is not valid UTF-8, so a path with such bytes ends in an
    // exception.
    return j.dump();
}

// Text that does not parse, a missing key and a value of the wrong type each raise an nlohmann
// exception, not a DeviceError.
Plan plan_from_json(const std::string& text) {
    const json j = json::parse(text);
    Plan p;
    p.command = static_cast<Command>(j.at("command").get<int>());
    p.format = static_cast<Format>(j.at("format").get<int>());
    j.at("cwd").get_to(p.cwd);
    j.at("device_dir").get_to(p.device_dir);
    j.at("bundled_example").get_to(p.bundled_example);
    if (!j.at("overlay").is_null()) p.overlay = j.at("overlay").get<std::string>();
    j.at("property_file").get_to(p.property_file);
    j.at("property_files").get_to(p.property_files);
    j.at("images").get_to(p.images);
    j.at("partitions").get_to(p.partitions);
    j.at("partition_size").get_to(p.partition_size);
    j.at("properties").get_to(p.properties);
    j.at("call").get_to(p.call);
    j.at("port_after_us").get_to(p.port_after_us);
    j.at("time_scale").get_to(p.time_scale);
    if (!j.at("tool_exit").is_null()) p.tool_exit = j.at("tool_exit").get<int>();
    if (!j.at("tool_signal").is_null()) p.tool_signal = j.at("tool_signal").get<int>();
    for (const json& m : j.at("mounts")) p.mounts.push_back({m.at(0), m.at(1)});
    const json& skus = j.at("skus");
    skus.at("path").get_to(p.skus.path);
    skus.at("keys").get_to(p.skus.keys);
    for (const json& r : skus.at("rows")) {
        SkuRow row;
        r.at("line").get_to(row.line);
        r.at("label").get_to(row.label);
        r.at("values").get_to(row.values);
        p.skus.rows.push_back(std::move(row));
    }
    return p;
}

// With /vendor mounted from /h/v and /vendor/fsg from /h/f, /vendor/fsg/a becomes /h/f/a, as the
// longer mount wins, and /vendor/b becomes /h/v/b. Of two mounts with the same sandbox path the
// first listed is kept.
std::string host_path(const Plan& plan, const std::string& sandbox_path) {
    const Mount* best = nullptr;
    for (const Mount& m : plan.mounts) {
        // The slash test keeps a mount at /vendor from holding /vendor2/x, which also starts with
        // its name.
        const bool holds = sandbox_path == m.sandbox || (starts_with(sandbox_path, m.sandbox) &&
                                                         sandbox_path[m.sandbox.size()] == '/');
        if (holds && (best == nullptr || m.sandbox.size() > best->sandbox.size())) best = &m;
    }
    if (best == nullptr) return sandbox_path;
    return best->host + sandbox_path.substr(best->sandbox.size());
}

}  // namespace sim
