// The matrix as CI systems read test reports (--format junit: JUnit XML, as Jenkins, GitLab and
// GitHub's reporters read it).
#pragma once

#include <cstddef>
#include <string>

#include "plan/plan.h"
#include "show/matrix_report.h"
#include "show/matrix_spill.h"

namespace sim {

// One test suite, the SKU table; one test case a SKU, named after its label, with the table's
// file and line where annotations look for them. A tripped rule is a <failure>; a row that
// could not be judged an <error>; an allowed SKU that trips a rule <skipped>, which every one of
// these shows in its own count without failing the build, where a passing case would bury the
// note in its output. The ladder is each case's <system-out>. The suite's counts head the
// document, so the cases go through an unnamed scratch file as they are judged, and memory
// stays flat.
class JunitReport : public MatrixReport {
  public:
    // plan outlives the report.
    explicit JunitReport(const Plan& plan);

    void add(SkuOutcome outcome, const Verdict& verdict) override;
    void finish(const MatrixGate& gate) override;

  private:
    const Plan& plan_;
    std::string classname_, file_;  // as attributes hold them
    RowSpill spill_;
    std::size_t tests_ = 0, failures_ = 0, errors_ = 0, skipped_ = 0;
    double seconds_ = 0;
    std::string text_;  // the case being written, kept for its capacity
};

}  // namespace sim
