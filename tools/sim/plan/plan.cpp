/*
 * Builds the plan in a fixed order, as later steps read what earlier ones stored. The call is
 * completed first, then the property layers are read; the matrix files and the boot notices both
 * look into those layers. Notices pile up in the same order, the front end's ahead of the rest.
 */
#include "plan/plan.h"

#include <utility>

#include "base/text.h"
#include "plan/notices.h"

namespace sim {
namespace {

void read_matrix_files(Plan& plan) {
    const Places& places = plan.places;
    plan.skus = read_sku_table(places.skus.path, places.skus.shown);
    // For each key asked about, the callback gives the device's value, empty when unset, and
    // whether a --prop set it.
    check_rows_set_something(plan.skus, [&](const std::string& key) {
        const PropertyValue* v = plan.property_layers.find(key);
        bool from_prop = false;
        for (const auto& p : plan.options.properties) from_prop = from_prop || p.first == key;
        return DeviceValue{v != nullptr ? v->value : std::string(), from_prop};
    });
    // Under --strict each warning about the table fails the gate: it is said as an error.
    for (std::string& n : plan.skus.notes) {
        // The prefix is nine characters long, so "warning: x" becomes "error: x"; notes with
        // another prefix stay as they are.
        if (plan.options.strict && starts_with(n, "warning: ")) n = "error: " + n.substr(9);
    }
    plan.notices.insert(plan.notices.end(), plan.skus.notes.begin(), plan.skus.notes.end());
    for (const std::string& sku : plan.options.allow) plan.allow.push_back({sku, "--allow"});
    for (const PlacedFile& file : places.allow_files) {
        for (AllowedSku& a : read_allow_file(file.path, file.shown)) {
            plan.allow.push_back(std::move(a));
        }
    }
    // Runs once the command line's and the files' entries are all gathered, so both are held
    // against the table.
    check_allowed(plan.skus, plan.allow);
    if (places.baseline)
        plan.baseline = read_baseline(places.baseline->path, places.baseline->shown);
}

}  // namespace

Plan make_plan(Options options, Places places) {
    Plan plan;
    plan.options = std::move(options);
    plan.places = std::move(places);
    plan.notices = std::move(plan.places.notices);
    const Options& o = plan.options;
    if (const auto& call = plan.places.call_file) {
        plan.call_origins = read_call_file(call->path, display_path(call->path, plan.places.cwd),
                                           o.call_given, plan.options.call);
    } else {
        plan.call_origins = call_origins(o.call_given);
    }

    // A property's origin names its file by the path it resolved to ("build.prop:7"), where
    // the front end's messages named it as given, before it was known to exist.
    std::vector<std::string> paths, shown;
    for (const PlacedFile& file : plan.places.property_files) {
        paths.push_back(file.path);
        shown.push_back(display_path(file.path, plan.places.cwd));
    }
    plan.property_layers = read_property_layers(paths, shown, o.properties);
    const std::vector<std::string>& notes = plan.property_layers.notes;
    plan.notices.insert(plan.notices.end(), notes.begin(), notes.end());

    if (o.command == Command::kMatrix) read_matrix_files(plan);
    // Adding 0.5 before the cast, which truncates, rounds to the nearest microsecond: 0.0000016 s
    // gives 2.1 and then 2. The -1 for no port also stays below the late-port notice's limit.
    plan.port_after_us = o.no_port ? -1 : static_cast<long long>(o.port_after_s * 1e6 + 0.5);
    if (o.command == Command::kBoot) add_boot_notices(plan);
    return plan;
}

}  // namespace sim
