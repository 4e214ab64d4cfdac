// The matrix as one JSON document for scripts (--format json): the run's files and gate, then a
// row a SKU with all its outcome holds. Its schema_version is kSchemaVersion.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "plan/plan.h"
#include "show/matrix_report.h"
#include "show/matrix_spill.h"

namespace sim {

// Rows as they are judged: straight to standard output, or, when the gate's failing list or the
// --baseline's changed list must come first in the document, through an unnamed scratch file.
// Without a gate the document's head is printed when the report is made.
class JsonReport : public MatrixReport {
  public:
    // plan outlives the report.
    explicit JsonReport(const Plan& plan);

    void add(SkuOutcome outcome, const Verdict& verdict) override;
    void finish(const MatrixGate& gate) override;

  private:
    const Plan& plan_;
    std::optional<RowSpill> spill_;
    std::FILE* out_ = nullptr;  // stdout, or the spill's file
    bool first_ = true;
    std::vector<std::size_t> key_order_;
    std::string text_;  // the row being written, kept for its capacity
};

}  // namespace sim
