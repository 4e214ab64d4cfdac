// The matrix for people (--format text) and for scripts that read lines (--format tsv).
#pragma once

#include <vector>

#include "plan/plan.h"
#include "show/matrix_report.h"

namespace sim {

// A table whose columns are as wide as their widest cell: printed whole at the end, the rows
// kept until then without their logs.
class TextReport : public MatrixReport {
  public:
    // plan outlives the report.
    explicit TextReport(const Plan& plan) : plan_(plan) {}

    void add(SkuOutcome outcome, const Verdict& verdict) override;
    void finish(const MatrixGate& gate) override;

  private:
    const Plan& plan_;
    std::vector<SkuOutcome> skus_;
};

// One line a SKU, printed as it comes, under a header printed when the report is made. Cells
// hold no tabs (the library's texts have none), the ladder is comma-separated.
class TsvReport : public MatrixReport {
  public:
    TsvReport();

    void add(SkuOutcome outcome, const Verdict& verdict) override;
    void finish(const MatrixGate&) override {}
};

}  // namespace sim
