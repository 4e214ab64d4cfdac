// The matrix as CI systems read test reports (--format junit: JUnit XML, as Jenkins, GitLab and
// GitHub's reporters read it).
#pragma once

#include <cstddef>
#include <string>

#include "plan/plan.h"
#include "show/matrix_report.h"
#include "show/matrix_spill.h"

namespace sim {

// One test suite, the SKU table; one test case a SKU, named after its label. The document
// validates against the schemas CI servers check reports with (the Jenkins xUnit plugin's
// junit-10.xsd and Ant's JUnit.xsd), which allow a case nothing but its result: each case's
// output (the ladder, the archive, what was written) goes under its row's FILE:LINE into the
// suite's <system-out>. junit_file_line keeps the older layout some annotation readers want:
// file and line on each case, its own <system-out>, the counts on <testsuites>. A tripped rule is a
// <failure>; a row that could not be judged an <error>; an allowed SKU that trips a rule <skipped>,
// which every one of these shows in its own count without failing the build, where a passing case
// would bury the note in its output. The ladder is each case's <system-out>. The suite's counts
// head the document, so the cases go through an unnamed scratch file as they are judged, and memory
// stays flat.
class JunitReport : public MatrixReport {
  public:
    // plan outlives the report.
    explicit JunitReport(const Plan& plan);

    void add(SkuOutcome outcome, const Verdict& verdict) override;
    void finish(const MatrixGate& gate) override;

  private:
    // The suite's output is held up to this much, then goes to its own scratch file.
    static constexpr std::size_t kOutChunk = 64 * 1024;
    void flush_out();

    const Plan& plan_;
    std::string classname_, file_;  // as attributes hold them
    std::string timestamp_, hostname_;
    RowSpill spill_;      // the cases, until the counts that head them are known
    RowSpill out_spill_;  // the suite's output, which follows the cases
    std::string out_;     // the suite's output not yet in out_spill_
    std::size_t tests_ = 0, failures_ = 0, errors_ = 0, skipped_ = 0;
    double seconds_ = 0;
    std::string text_;  // the case being written, kept for its capacity
};

}  // namespace sim
