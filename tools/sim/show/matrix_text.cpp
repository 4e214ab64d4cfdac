/*
 * Prints judged SKUs in two layouts. The table form collects outcomes in add and prints nothing
 * until finish, which measures the columns over the kept rows and then prints them. The
 * tab-separated form prints its header on construction and one line in each add, so it keeps no
 * rows. Both take mark, ladder and partition from the same helpers, and neither uses the verdict.
 */
#include "show/matrix_text.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "base/text.h"
#include "show/matrix_marks.h"

namespace sim {

void TextReport::add(SkuOutcome outcome, const Verdict&) {
    // The log is not printed here, and keeping it would make memory grow with every SKU's log
    // until finish.
    outcome.log.clear();
    skus_.push_back(std::move(outcome));
}

void TextReport::finish(const MatrixGate&) {
    std::printf("quarnel-sim matrix: %s on %s%s, %s\n", plan_.skus.path.c_str(),
                display_path(plan_.places.device_dir, plan_.places.cwd).c_str(),
                plan_.places.bundled_example ? " (the bundled example)" : "",
                count_text(skus_.size(), "SKU").c_str());
    auto written = [](const FsgStory& f) {
        return f.bytes ? std::to_string(*f.bytes) + " B to " + partition_name(f) : "-";
    };
    // Starting widths are the lengths of SKU, ARCHIVE and WRITTEN, so short cells never squeeze
    // the headings; a missing archive counts 1 for its dash.
    std::size_t label_w = 3, archive_w = 7, written_w = 7;
    for (const SkuOutcome& s : skus_) {
        label_w = std::max(label_w, s.row->label.size());
        archive_w = std::max(archive_w, s.fsg.archive ? file_name(*s.fsg.archive).size() : 1);
        written_w = std::max(written_w, written(s.fsg).size());
    }
    std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(label_w), "SKU",
                static_cast<int>(archive_w), "ARCHIVE", static_cast<int>(written_w), "WRITTEN",
                "MARK");
    for (const SkuOutcome& s : skus_) {
        const FsgStory& f = s.fsg;
        std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(label_w), s.row->label.c_str(),
                    static_cast<int>(archive_w), f.archive ? file_name(*f.archive).c_str() : "-",
                    static_cast<int>(written_w), written(f).c_str(), mark(f).c_str());
        std::string profile = f.flags.empty() ? "no profile logged" : f.flags;
        // A revision logged as empty prints none; one that was not logged adds nothing.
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

TsvReport::TsvReport() {
    std::printf("sku\tflags\thw_revision\tladder\tarchive\tpartition\tbytes\tmark\n");
}

void TsvReport::add(SkuOutcome outcome, const Verdict&) {
    const FsgStory& f = outcome.fsg;
    // The temporary strings behind these c_str() calls live until printf returns; taking such a
    // pointer into a variable first would leave it dangling.
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", outcome.row->label.c_str(), f.flags.c_str(),
                f.hw_revision.value_or("").c_str(), join(ladder(f), ",").c_str(),
                f.archive ? file_name(*f.archive).c_str() : "", partition_name(f).c_str(),
                f.bytes ? std::to_string(*f.bytes).c_str() : "", mark(f).c_str());
}

}  // namespace sim
