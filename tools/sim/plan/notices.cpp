#include "plan/notices.h"

#include <catalogue.h>
#include <quarnel.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "base/suggest.h"
#include "base/text.h"
#include "devices.h"
#include "phone/port_wait.h"

namespace sim {
namespace contract = quarnel::contract;
namespace {

// "note: --mdm NAME: ..." when no record of the image map but the DEFAULT one claims the
// modem's name, with the record the caller most likely meant: the boot goes on, as the
// library's does.
std::optional<std::string> record_name_notice(const std::string& mdm) {
    std::vector<std::string_view> names;
    const sahara_map_entry* fallback = nullptr;
    for (const sahara_map_entry& r : sahara_map_arr) {
        const std::string_view name(r.mdm_name, strnlen(r.mdm_name, sizeof(r.mdm_name)));
        if (contract::is_default_record(name)) {
            fallback = &r;
            break;
        }
        if (contract::record_claims(name, mdm)) return std::nullopt;
        names.push_back(name);
    }
    std::string text = "note: --mdm " + escaped(mdm) +
                       ": no record of the library's image map claims it (a record claims the "
                       "names that start with its own, letter case counting), so the library "
                       "takes the DEFAULT record";
    if (fallback != nullptr) text += std::string(", images in ") + fallback->image_dir;
    const std::string nearest = nearest_word(mdm, names);
    if (!nearest.empty()) return text + "; did you mean " + nearest + "?";
    return text +
           " (the records: " + join(std::vector<std::string>(names.begin(), names.end()), ", ") +
           ")";
}

// "note: ro.vendor.hw.device=VALUE (ORIGIN): ..." when the device the profile makes of value
// (cut at its first '_', lower-cased) is not one of the boards with revision rules: the library
// never reads ro.vendor.hw.hwrev for it, and its archive names carry no revision. Names the
// nearest board when one is close. Nothing for an empty value or one the profile ignores.
std::optional<std::string> unknown_board_notice(const std::string& value,
                                                const std::string& origin) {
    // A '/' makes the profile drop the value, and an empty one is no device at all: the
    // profile says so itself.
    if (value.empty() || value.find('/') != std::string::npos) return std::nullopt;
    std::string device = value.substr(0, value.find('_'));
    for (char& c : device) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::vector<std::string_view> boards;
    for (const quarnel::hwrev::Device& row : quarnel::hwrev::kDevices) {
        if (device == row.codename) return std::nullopt;
        boards.emplace_back(row.codename);
    }
    std::string text = std::string("note: ") + quarnel::contract::kDeviceKey + "=" + escaped(value);
    if (!origin.empty()) text += " (" + origin + ")";
    text += std::string(
                ": not one of the boards with revision rules, so the library never "
                "reads ") +
            quarnel::contract::kHwRevKey + " for it and its FSG archive names carry no revision";
    const std::string nearest = nearest_word(device, boards);
    if (!nearest.empty()) return text + "; did you mean " + nearest + "?";
    return text +
           " (the boards: " + join(std::vector<std::string>(boards.begin(), boards.end()), ", ") +
           "; quarnel-sim list shows their rules)";
}

}  // namespace

void add_boot_notices(Plan& plan) {
    const Options& o = plan.options;
    if (const auto notice = record_name_notice(o.call.mdm)) plan.notices.push_back(*notice);
    if (const PropertyValue* device = plan.property_layers.find(quarnel::contract::kDeviceKey)) {
        if (const auto notice = unknown_board_notice(device->value, device->origin)) {
            plan.notices.push_back(*notice);
        }
    }
    if (plan.port_after_us > kLastQueryUs) {
        plan.notices.push_back("note: --port-after " + number_text(o.port_after_s) +
                               " is past the library's whole wait (" +
                               std::to_string(kWaitQueries) + " queries, the last " +
                               number_text(kLastQueryUs / 1e6) +
                               " s after the first): the port will appear after the library "
                               "has given up");
    }
}

}  // namespace sim
