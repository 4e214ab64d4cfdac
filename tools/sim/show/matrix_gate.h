// The matrix's gate: each SKU's ending judged against --fail-on and the allow-list as the rows
// come, then the reasons, the notes and the exit status.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "outcome.h"
#include "plan/plan.h"

namespace sim {

// How a row stands against the gate, for a report.
struct Verdict {
    bool judged = true;        // the library tried an archive: its ending can be judged
    bool copy_failed = false;  // the archive it ends on was not copied: nothing was written
    unsigned tripped = 0;      // the --fail-on rules it trips
    const AllowedSku* allowed = nullptr;  // set when tripped, and allowed to
    std::string message;                  // why it fails, errs or was skipped: "--fail-on ...: ..."
    std::string change;  // what differs from the --baseline run's ending; "" when nothing
    std::vector<std::string> notes;  // for the report's own output: why it did not fail
};

class MatrixGate {
  public:
    // plan outlives the gate.
    explicit MatrixGate(const Plan& plan);

    // The verdict on one SKU, kept towards the reasons and the status.
    Verdict judge(const SkuOutcome& outcome);

    // The labels of the SKUs judged so far that fail the gate, and of those allowed to.
    const std::vector<std::string>& failing() const { return failing_; }
    const std::vector<std::string>& allowed() const { return allowed_; }
    // The labels of the SKUs whose ending differs from the --baseline run's.
    const std::vector<std::string>& changed() const { return changed_; }

    // Once every row is judged: the reasons, the notes on allowed SKUs and on allow-list entries
    // no row needs any more, and the count of failing SKUs, on standard error. Returns the exit
    // status: 1 when a SKU failed the gate, or --strict was given and the table warned, else 0.
    // Under --write-allow the allow file is written first; 74 when it could not be.
    int finish() const;

  private:
    const Plan& plan_;
    std::string fail_on_;  // "--fail-on default,none", as the messages name the gate
    // The allow-list by label, to its first entry (a SKU may be listed twice, on the command
    // line and in a file); that entry's use: whether a row of the SKU tripped a rule, whether
    // one could not be judged.
    std::unordered_map<std::string, std::size_t> allowed_at_;
    std::vector<bool> allow_used_, allow_unjudged_;
    std::vector<std::string> failing_, allowed_, changed_;
    NoteList reasons_, allowed_notes_, change_notes_;
    // --baseline: how many rows of each label were met, to match the stored ones in turn;
    // whether each stored row was.
    std::unordered_map<std::string, std::size_t> met_;
    std::vector<bool> baseline_met_;
    // --write-allow: the SKUs that tripped --fail-on, allowed or not, in the table's order.
    std::vector<std::string> tripped_;
    std::vector<std::string> unjudged_;

    // The change against the baseline's row of this label, or "" (with a note for a new SKU).
    std::string compare(const SkuOutcome& outcome, const std::string& where);
    bool write_allow_file() const;  // false, said on standard error, when it failed
};

}  // namespace sim
