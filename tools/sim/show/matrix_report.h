// A form the matrix is printed in (--format): each SKU handed over as it is judged, the whole
// finished once the gate has seen every row.
#pragma once

#include "outcome.h"
#include "show/matrix_gate.h"

namespace sim {

class MatrixReport {
  public:
    virtual ~MatrixReport() = default;

    virtual void add(SkuOutcome outcome, const Verdict& verdict) = 0;
    // Whatever is still to be printed on standard output; the gate's own lines come after.
    virtual void finish(const MatrixGate& gate) = 0;
};

}  // namespace sim
