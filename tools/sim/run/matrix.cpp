#include "run/matrix.h"

#include <catalogue.h>
#include <quarnel.h>
#include <quarnel_host.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/text.h"
#include "outcome.h"
#include "phone/image_map.h"
#include "run/boot.h"
#include "run/logcat.h"
#include "run/partitions.h"
#include "show/matrix_gate.h"
#include "show/matrix_json.h"
#include "show/matrix_junit.h"
#include "show/matrix_report.h"
#include "show/matrix_text.h"

namespace sim {
namespace {

SkuOutcome run_sku(const Plan& plan, const SkuRow& row) {
    // The table's keys keep their place in the store, however many the device holds.
    load_property_layers(plan.property_layers, plan.skus.keys);
    // The row over the device's properties, the command line's --prop over both.
    for (std::size_t i = 0; i < plan.skus.keys.size(); ++i) {
        if (quarnel_property_set(plan.skus.keys[i].c_str(), row.values[i].c_str()) != 0) {
            throw std::runtime_error(plan.skus.path + ":" + std::to_string(row.line) +
                                     ": the property store refused " + plan.skus.keys[i]);
        }
    }
    for (const auto& [key, value] : plan.options.properties) {
        (void)quarnel_property_set(key.c_str(), value.c_str());
    }
    clear_log();
    SkuOutcome o;
    o.row = &row;
    o.result = kiv_open_and_copy_fsg_to_partition();
    o.log = kept_log();
    o.fsg = read_fsg_story(o.log);
    return o;
}

// The archives of /vendor/fsg that no SKU of the table opened: one the integrator shipped
// for a SKU whose properties make another name, or one no SKU needs any more.
void print_unreached(const std::vector<std::string>& reached) {
    std::vector<std::string> unreached;
    for (const std::string& name : fsg_archive_names()) {
        if (std::find(reached.begin(), reached.end(), name) == reached.end())
            unreached.push_back(escaped(name));
    }
    if (unreached.empty()) return;
    std::printf("%s in %s reached by no SKU: %s\n",
                unreached.size() == 1 ? "1 archive"
                                      : (std::to_string(unreached.size()) + " archives").c_str(),
                quarnel::contract::kFsgDir, join(unreached, ", ").c_str());
}

// The report --format asks for. Made before the first row: a TSV header, and without a gate the
// JSON document's head, are printed at once.
std::unique_ptr<MatrixReport> make_report(const Plan& plan) {
    switch (plan.options.format) {
        case Format::kTsv: return std::make_unique<TsvReport>();
        case Format::kJson: return std::make_unique<JsonReport>(plan);
        case Format::kJunit: return std::make_unique<JunitReport>(plan);
        case Format::kText: break;
    }
    return std::make_unique<TextReport>(plan);
}

}  // namespace

int run_matrix(const Plan& plan) {
    (void)prepare_partitions(plan.options.partition_size);
    start_log(plan.options.log_format, plan.options.log_clock, log_output(plan.places, nullptr));
    const std::unique_ptr<MatrixReport> report = make_report(plan);
    MatrixGate gate(plan);
    std::vector<std::string> reached;
    for (const SkuRow& row : plan.skus.rows) {
        SkuOutcome outcome = run_sku(plan, row);
        if (outcome.fsg.archive) reached.push_back(file_name(*outcome.fsg.archive));
        const Verdict verdict = gate.judge(outcome);
        report->add(std::move(outcome), verdict);
    }
    report->finish(gate);
    if (plan.options.format == Format::kText) print_unreached(reached);
    // The report whole on standard output before the gate's lines on standard error.
    (void)std::fflush(nullptr);
    return gate.finish();
}

}  // namespace sim
