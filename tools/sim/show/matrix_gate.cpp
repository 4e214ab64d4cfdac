/*
 * Judges each SKU's outcome against the --fail-on rules and keeps the results until the whole
 * table is done. judge() takes one row at a time, asks compare() how it differs from the stored
 * baseline, looks it up in the allow-list and files its label and notes in the member lists.
 * finish() reads those lists, so it must come after the last judge(). It writes the allow file if
 * one was asked for, prints the notes on standard error and returns the exit status.
 */
#include "show/matrix_gate.h"

#include <catalogue.h>
#include <sysexits.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "show/matrix_marks.h"

namespace sim {
namespace {

// Reasons are summarised past this many: a table of thousands of SKUs stays readable.
constexpr std::size_t kReasonsShown = 20;

// A row the library tried no archive for cannot be judged: every gate counts it as failed.
bool judged(const FsgStory& f) {
    return f.ran && !f.attempts.empty();
}

// The --fail-on choices a SKU's ending trips, with what it ended on.
unsigned failed_on(const FsgStory& f) {
    // No archive also means no first choice, so such a row trips kFailOnNone and kFailOnFallback
    // together. A default archive with a non-empty mark trips kFailOnDefault and kFailOnFallback.
    const bool first_choice = f.archive && mark(f).empty();
    return (f.archive ? 0u : kFailOnNone) |
           (f.archive && file_name(*f.archive) == quarnel::contract::kDefaultArchive
                ? kFailOnDefault
                : 0u) |
           (first_choice ? 0u : kFailOnFallback);
}

// How a SKU ended, as the messages tell it after its label.
std::string ending_text(const FsgStory& f, const Verdict& v) {
    const std::string error = f.errors.empty() ? std::string() : " (" + f.errors.front() + ")";
    if (!v.judged) {
        return std::string("could not be judged: ") +
               (f.ran ? "no archive tried" : "no FSG provisioning logged") + error;
    }
    // attempts.back() needs at least one attempt; the return above has already taken the rows
    // without any.
    const std::string ending =
        "ends on " + (f.archive ? file_name(*f.archive) + " (" + f.attempts.back().rung + ")"
                                : std::string("no archive"));
    return v.copy_failed ? ending + " but nothing was written" + error : ending;
}

}  // namespace

MatrixGate::MatrixGate(const Plan& plan)
    : plan_(plan),
      fail_on_("--fail-on " + join(fail_on_names(plan.options.fail_on), ",")),
      allow_used_(plan.allow.size()),
      allow_unjudged_(plan.allow.size()),
      baseline_met_(plan.baseline ? plan.baseline->rows.size() : 0) {
    // emplace keeps the first index when a SKU is listed twice, so only that entry's slots in
    // allow_used_ and allow_unjudged_ are ever set.
    for (std::size_t i = 0; i < plan.allow.size(); ++i) allowed_at_.emplace(plan.allow[i].sku, i);
    reasons_.limit = kReasonsShown;
    allowed_notes_.limit = kReasonsShown;
    change_notes_.limit = kReasonsShown;
}

std::string MatrixGate::compare(const SkuOutcome& outcome, const std::string& where) {
    if (!plan_.baseline) return "";
    const Baseline& b = *plan_.baseline;
    const std::string& label = outcome.row->label;
    // The counter moves on each call, so compare() must run exactly once a row. Rows sharing a
    // label pair up in order: with two in the table and one in the baseline, the second gets nth =
    // 1, finds a list of size 1 and is noted as new.
    const std::size_t nth = met_[label]++;
    const auto stored = b.by_sku.find(label);
    if (stored == b.by_sku.end() || nth >= stored->second.size()) {
        change_notes_.add(where + "note: " + label + " is new since " + b.shown);
        return "";
    }
    // finish() reports the stored rows left unmarked here as gone.
    baseline_met_[stored->second[nth]] = true;
    const FsgStory& f = outcome.fsg;
    const SkuEnding now{f.archive, f.partition, f.bytes, outcome.result};
    return ending_change(b.rows[stored->second[nth]].ending, now);
}

Verdict MatrixGate::judge(const SkuOutcome& outcome) {
    const SkuRow& row = *outcome.row;
    const FsgStory& f = outcome.fsg;
    const std::string where = plan_.skus.path + ":" + std::to_string(row.line) + ": ";
    Verdict v;
    v.judged = judged(f);
    // An archive the library opened but could not copy (damaged, larger than the partition)
    // leaves the partition unwritten: every gate counts it as failed, whatever rung it was.
    v.copy_failed = v.judged && f.archive && outcome.result != 0;
    // A row that cannot be judged, or whose copy failed, takes on the whole configured mask, so it
    // fails under any rule but trips nothing when --fail-on is empty. Other rows keep only the
    // configured rules their ending breaks.
    v.tripped =
        v.judged && !v.copy_failed ? failed_on(f) & plan_.options.fail_on : plan_.options.fail_on;
    v.change = compare(outcome, where);
    if (!v.change.empty()) {
        changed_.push_back(row.label);
        // failed_on() never yields kFailOnChanged, since it sees no baseline; the bit is added
        // here before the allow-list is consulted, so an allowed SKU may change too.
        if (v.judged && !v.copy_failed && (plan_.options.fail_on & kFailOnChanged)) {
            v.tripped |= kFailOnChanged;
        }
    }
    const std::string ending = ending_text(f, v);
    const std::string since =
        v.change.empty() ? "" : ", changed since " + plan_.baseline->shown + ": " + v.change;
    // This message is set even when no rule is tripped, so a report can still show the error. It
    // has no rule prefix, which is why the reasons below add one.
    if (!v.judged || v.copy_failed) v.message = row.label + " " + ending;
    const auto allow = allowed_at_.find(row.label);
    if (allow != allowed_at_.end()) {
        // An allow entry never excuses such a row, but it is remembered so that finish() does not
        // call the entry stale.
        if (!v.judged || v.copy_failed) allow_unjudged_[allow->second] = true;
        if (v.judged && !v.copy_failed && v.tripped != 0) {
            allow_used_[allow->second] = true;
            v.allowed = &plan_.allow[allow->second];
        }
    }
    if (v.tripped != 0) {
        // Names just the rules this row tripped, while fail_on_ names the whole gate.
        const std::string rules = "--fail-on " + join(fail_on_names(v.tripped), ",") + ": ";
        if (v.judged && !v.copy_failed) v.message = rules + row.label + " " + ending + since;
        if (v.allowed != nullptr) {
            allowed_.push_back(row.label);
            const std::string note = "note: " + row.label + " " + ending + since + ", allowed by " +
                                     v.allowed->where + " (" + fail_on_ + ")";
            allowed_notes_.add(where + note);
            v.notes.push_back(note);
        } else {
            failing_.push_back(row.label);
            reasons_.add(where + (v.judged && !v.copy_failed ? v.message : rules + v.message));
        }
        if (v.judged && !v.copy_failed) {
            // Allowed rows are kept as well, so a rewritten allow file retains the exceptions
            // still in use.
            tripped_.push_back(row.label);
        } else {
            unjudged_.push_back(row.label);
        }
    }
    // A change the gate does not fail on is still said, as a note.
    if (!v.change.empty() && !(v.tripped & kFailOnChanged)) {
        change_notes_.add(where + "note: " + row.label + " changed since " + plan_.baseline->shown +
                          ": " + v.change);
    }
    return v;
}

bool MatrixGate::write_allow_file() const {
    const std::string shown = display_path(*plan_.places.write_allow_file, plan_.places.cwd);
    // The stream takes over the descriptor and fclose() closes it, so this can run only once.
    std::FILE* out = fdopen(plan_.places.write_allow_fd, "w");
    if (out == nullptr) {
        std::fprintf(stderr, "quarnel-sim: write error: --write-allow %s: %s\n", shown.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::fprintf(out, "# SKUs of %s that trip %s, one a line (quarnel-sim matrix --write-allow)\n",
                 plan_.skus.path.c_str(), fail_on_.c_str());
    for (const std::string& label : unjudged_) {
        std::fprintf(out, "# not listed: %s could not be judged, which no allow-list covers\n",
                     clipped(label).c_str());
    }
    for (const std::string& label : tripped_) {
        // The reader cuts a line at a '#' that follows a blank: such a label would read back
        // as another.
        const std::size_t hash = label.find('#');
        if (hash != std::string::npos &&
            (hash == 0 || label[hash - 1] == ' ' || label[hash - 1] == '\t')) {
            std::fprintf(out, "# not listed: a label with ' #' reads back as another: %s\n",
                         clipped(label).c_str());
            continue;
        }
        std::fprintf(out, "%s\n", label.c_str());
    }
    // The error flag must be read before fclose() ends the stream. Buffered text may reach the
    // disk only in fclose(), so its result counts too. Clearing errno keeps an unrelated earlier
    // error out of the message.
    const bool failed = std::ferror(out) != 0;
    errno = 0;
    if (std::fclose(out) != 0 || failed) {
        std::fprintf(stderr, "quarnel-sim: write error: --write-allow %s%s%s\n", shown.c_str(),
                     errno != 0 ? ": " : "", errno != 0 ? std::strerror(errno) : "");
        return false;
    }
    return true;
}

int MatrixGate::finish() const {
    // A failed write returns at once, before any reason or note is printed.
    if (plan_.places.write_allow_fd >= 0 && !write_allow_file()) return EX_IOERR;
    std::vector<std::string> lines;
    change_notes_.append_to(lines, "note: changed since the baseline:");
    if (plan_.baseline) {
        NoteList gone;
        gone.limit = kReasonsShown;
        const Baseline& b = *plan_.baseline;
        for (std::size_t i = 0; i < b.rows.size(); ++i) {
            // Works by row, not by label: a SKU stored three times and met twice has its third row
            // listed as gone.
            if (baseline_met_[i]) continue;
            gone.add(b.shown + ": note: " + b.rows[i].sku + " (" + b.skus + ":" +
                     std::to_string(b.rows[i].line) + " then) is gone from " + plan_.skus.path);
        }
        gone.append_to(lines, "note: gone since the baseline:");
    }
    reasons_.append_to(lines, fail_on_ + ":");
    allowed_notes_.append_to(lines, "note: allowed to trip " + fail_on_ + ":");
    // An entry no row of its SKU needs any more is a baseline gone stale.
    for (std::size_t i = 0; i < plan_.allow.size(); ++i) {
        // Both entries of a SKU listed twice look up the first one's use, so they are kept or
        // reported together. The constructor entered every SKU, so at() finds it.
        const std::size_t first = allowed_at_.at(plan_.allow[i].sku);
        if (allow_used_[first] || allow_unjudged_[first]) continue;
        const AllowedSku& a = plan_.allow[i];
        lines.push_back(a.where == "--allow"
                            ? "note: --allow " + a.sku + ": passes now; remove it from the list"
                            : a.where + ": note: " + a.sku +
                                  " passes now; remove it from the list");
    }
    for (const std::string& r : lines) std::fprintf(stderr, "quarnel-sim: %s\n", r.c_str());
    if (!failing_.empty()) {
        std::fprintf(stderr, "quarnel-sim: %s of %zu failed %s\n",
                     count_text(failing_.size(), "SKU").c_str(), plan_.skus.rows.size(),
                     fail_on_.c_str());
    }
    // Table warnings fail the run under --strict even when every SKU passed.
    const bool strict_failed = plan_.options.strict && plan_.skus.warnings != 0;
    if (strict_failed) {
        std::fprintf(stderr, "quarnel-sim: --strict: %s about %s (above) fail the gate\n",
                     count_text(plan_.skus.warnings, "warning").c_str(), plan_.skus.path.c_str());
    }
    // Allowed rows were never put in failing_, so they leave the status at 0.
    return failing_.empty() && !strict_failed ? 0 : 1;
}

}  // namespace sim
