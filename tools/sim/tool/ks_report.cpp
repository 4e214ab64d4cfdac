/*
 * Rebuilds a KsReport from the argv and findings files the tool leaves in dir.
 */
#include "tool/ks_report.h"

#include <catalogue.h>

#include <fstream>
#include <sstream>

#include "base/text.h"

namespace sim {

KsReport read_ks_report(const std::string& dir) {
    KsReport report;
    std::ifstream argv(dir + "/argv", std::ios::binary);
    // With no argv file, ran stays false and findings are not read.
    if (!argv) return report;
    report.ran = true;
    std::string arg;
    while (std::getline(argv, arg, '\0')) report.argv.push_back(arg);
    // A flag in last place has no value, so it is not counted.
    for (std::size_t i = 0; i + 1 < report.argv.size(); ++i) {
        if (report.argv[i] == quarnel::contract::kImageFlag) ++report.images;
    }
    std::ifstream findings(dir + "/findings");
    std::string line;
    while (std::getline(findings, line)) {
        // The first tab splits, so text may hold more; a line without one is dropped.
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        report.findings.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return report;
}

}  // namespace sim
