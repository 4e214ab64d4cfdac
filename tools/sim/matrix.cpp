#include <quarnel.h>
#include <quarnel_host.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "boot.h"
#include "text.h"

namespace sim {
namespace {

constexpr char kDefaultArchive[] = "0.img.gz";

struct SkuOutcome {
    const SkuRow* row = nullptr;
    int result = 0;
    FsgStory fsg;
    std::vector<LogRecord> log;
};

// Which fallback the SKU ended on, for the eye and for scripts.
std::string mark(const FsgStory& f) {
    if (!f.archive) return "NO ARCHIVE";
    if (file_name(*f.archive) == kDefaultArchive) return "DEFAULT 0.img.gz";
    return f.attempts.empty() || f.attempts.back().rung == "first choice"
               ? ""
               : "fallback: " + f.attempts.back().rung;
}

// The --fail-on choices a SKU's ending trips, with what it ended on.
unsigned failed_on(const FsgStory& f) {
    const bool first_choice = f.archive && mark(f).empty();
    return (f.archive ? 0u : kFailOnNone) |
           (f.archive && file_name(*f.archive) == kDefaultArchive ? kFailOnDefault : 0u) |
           (first_choice ? 0u : kFailOnFallback);
}

// "none, fallback": the names of FailOn bits, as --fail-on takes them.
std::vector<std::string> fail_on_names(unsigned bits) {
    std::vector<std::string> names;
    if (bits & kFailOnDefault) names.emplace_back("default");
    if (bits & kFailOnNone) names.emplace_back("none");
    if (bits & kFailOnFallback) names.emplace_back("fallback");
    return names;
}

std::string partition_name(const FsgStory& f) {
    return f.partition ? file_name(*f.partition) : "";
}

std::vector<std::string> ladder(const FsgStory& f) {
    std::vector<std::string> names;
    for (const FsgAttempt& a : f.attempts) names.push_back(file_name(a.path));
    return names;
}

SkuOutcome run_sku(const Plan& plan, const SkuRow& row) {
    load_property_layers(plan.property_layers);
    // The row over the device's properties, the command line's --prop over both.
    for (std::size_t i = 0; i < plan.skus.keys.size(); ++i) {
        if (quarnel_property_set(plan.skus.keys[i].c_str(), row.values[i].c_str()) != 0) {
            throw std::runtime_error(plan.skus.path + ":" + std::to_string(row.line) +
                                     ": the property store refused " + plan.skus.keys[i]);
        }
    }
    for (const auto& [key, value] : plan.properties) {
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

void print_text(const Plan& plan, const std::vector<SkuOutcome>& skus) {
    std::printf("quarnel-sim matrix: %s on %s%s, %s\n", plan.skus.path.c_str(),
                display_path(plan.device_dir, plan.cwd).c_str(),
                plan.bundled_example ? " (the bundled example)" : "",
                count_text(skus.size(), "SKU").c_str());
    auto written = [](const FsgStory& f) {
        return f.bytes ? std::to_string(*f.bytes) + " B to " + partition_name(f) : "-";
    };
    std::size_t label_w = 3, archive_w = 7, written_w = 7;
    for (const SkuOutcome& s : skus) {
        label_w = std::max(label_w, s.row->label.size());
        archive_w = std::max(archive_w, s.fsg.archive ? file_name(*s.fsg.archive).size() : 1);
        written_w = std::max(written_w, written(s.fsg).size());
    }
    std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(label_w), "SKU",
                static_cast<int>(archive_w), "ARCHIVE", static_cast<int>(written_w), "WRITTEN",
                "MARK");
    for (const SkuOutcome& s : skus) {
        const FsgStory& f = s.fsg;
        std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(label_w), s.row->label.c_str(),
                    static_cast<int>(archive_w), f.archive ? file_name(*f.archive).c_str() : "-",
                    static_cast<int>(written_w), written(f).c_str(), mark(f).c_str());
        std::string profile = f.flags.empty() ? "no profile logged" : f.flags;
        if (f.hw_revision) {
            profile += ", hw revision " + (f.hw_revision->empty() ? "none" : *f.hw_revision);
        }
        std::printf("%-*s    profile  %s\n", static_cast<int>(label_w), "", profile.c_str());
        for (const std::string& e : f.profile_errors) {
            std::printf("%-*s             %s\n", static_cast<int>(label_w), "", e.c_str());
        }
        std::printf("%-*s    tried    %s\n", static_cast<int>(label_w), "",
                    join(ladder(f), " > ").c_str());
        for (const std::string& e : f.errors) {
            std::printf("%-*s    error    %s\n", static_cast<int>(label_w), "", e.c_str());
        }
    }
}

// One line a SKU; cells hold no tabs (the library's texts have none), the ladder is
// comma-separated.
void print_tsv(const std::vector<SkuOutcome>& skus) {
    std::printf("sku\tflags\thw_revision\tladder\tarchive\tpartition\tbytes\tmark\n");
    for (const SkuOutcome& s : skus) {
        const FsgStory& f = s.fsg;
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", s.row->label.c_str(), f.flags.c_str(),
                    f.hw_revision.value_or("").c_str(), join(ladder(f), ",").c_str(),
                    f.archive ? file_name(*f.archive).c_str() : "", partition_name(f).c_str(),
                    f.bytes ? std::to_string(*f.bytes).c_str() : "", mark(f).c_str());
    }
}

void print_json(const Plan& plan, const std::vector<SkuOutcome>& skus,
                const std::vector<std::string>& failing) {
    using nlohmann::json;
    json rows = json::array();
    for (const SkuOutcome& s : skus) {
        const FsgStory& f = s.fsg;
        json properties = json::object();
        for (std::size_t i = 0; i < plan.skus.keys.size(); ++i) {
            properties[plan.skus.keys[i]] = s.row->values[i];
        }
        rows.push_back({{"sku", s.row->label},
                        {"line", s.row->line},
                        {"properties", properties},
                        {"flags", flags_json(f.flags)},
                        {"hw_revision", f.hw_revision},
                        {"profile_errors", f.profile_errors},
                        {"ladder", f.attempts},
                        {"archive", f.archive},
                        {"partition", f.partition},
                        {"bytes", f.bytes},
                        {"errors", f.errors},
                        {"mark", mark(f)},
                        {"result", s.result},
                        {"log", s.log}});
    }
    const json j = {{"schema_version", kSchemaVersion},
                    {"log_clock", plan.log_clock == LogClock::kLibrary ? "library" : "wall"},
                    {"device_dir", plan.device_dir},
                    {"skus", plan.skus.path},
                    {"fail_on", fail_on_names(plan.fail_on)},
                    {"failing", failing},
                    {"rows", rows}};
    std::printf("%s\n", j.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

}  // namespace

int run_matrix(const Plan& plan) {
    (void)prepare_partitions(plan.partition_size);
    start_log(plan.log_format, plan.log_clock, log_output(plan, nullptr));
    std::vector<SkuOutcome> skus;
    for (const SkuRow& row : plan.skus.rows) skus.push_back(run_sku(plan, row));
    std::vector<std::string> failing, reasons;
    for (const SkuOutcome& s : skus) {
        const unsigned tripped = failed_on(s.fsg) & plan.fail_on;
        if (tripped == 0) continue;
        failing.push_back(s.row->label);
        const FsgStory& f = s.fsg;
        const std::string ending =
            f.archive ? file_name(*f.archive) + " (" + f.attempts.back().rung + ")" : "no archive";
        reasons.push_back("--fail-on " + join(fail_on_names(tripped), ",") + ": " + s.row->label +
                          " ends on " + ending);
    }
    switch (plan.format) {
        case Format::kText: print_text(plan, skus); break;
        case Format::kTsv: print_tsv(skus); break;
        case Format::kJson: print_json(plan, skus, failing); break;
    }
    std::fflush(nullptr);
    for (const std::string& r : reasons) std::fprintf(stderr, "quarnel-sim: %s\n", r.c_str());
    if (!failing.empty()) {
        std::fprintf(stderr, "quarnel-sim: %s of %zu failed --fail-on %s\n",
                     count_text(failing.size(), "SKU").c_str(), skus.size(),
                     join(fail_on_names(plan.fail_on), ",").c_str());
    }
    return failing.empty() ? 0 : 1;
}

}  // namespace sim
