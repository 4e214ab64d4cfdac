#include "show/matrix_json.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "show/json_forms.h"
#include "show/matrix_marks.h"

namespace sim {
namespace {

// A string as the JSON dump writes it: plain ASCII as it is, anything else through the dump.
void append_json_string(std::string& out, const std::string& text) {
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') {
            out +=
                nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

// The pieces of a row as the whole document's dump(2) lays them out, written here without a
// document of their own: a row is written once, and a table of thousands of SKUs costs little
// more than its text form. Keys come in the dump's order, sorted; a row's keys are those of
// the matrix document, a ladder's and a log record's those of to_json(FsgAttempt) and
// to_json(LogRecord).
class RowWriter {
  public:
    explicit RowWriter(std::string& out) : out_(out) {}

    // "key": at depth (in two-space steps), after the separator of the one before.
    void key(int depth, const char* name, bool first = false) {
        out_ += first ? "\n" : ",\n";
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
        out_ += '"';
        out_ += name;
        out_ += "\": ";
    }
    void string(const std::string& text) { append_json_string(out_, text); }
    void optional(const std::optional<std::string>& text) {
        if (text) {
            string(*text);
        } else {
            out_ += "null";
        }
    }
    void number(long long n) { out_ += std::to_string(n); }

    // [] or one element a line; each(i) writes element i after its indentation.
    template <typename Each>
    void array(int depth, std::size_t n, Each each) {
        if (n == 0) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        for (std::size_t i = 0; i < n; ++i) {
            out_ += i == 0 ? "\n" : ",\n";
            out_.append(static_cast<std::size_t>(depth + 1) * 2, ' ');
            each(i);
        }
        close(depth, ']');
    }
    void strings(int depth, const std::vector<std::string>& texts) {
        array(depth, texts.size(), [&](std::size_t i) { string(texts[i]); });
    }
    void close(int depth, char bracket) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
        out_ += bracket;
    }

  private:
    std::string& out_;
};

// One row of the document, at its depth there (inside "rows").
void write_json_row(const Plan& plan, const std::vector<std::size_t>& key_order,
                    const SkuOutcome& s, std::string& out) {
    const FsgStory& f = s.fsg;
    RowWriter w(out);
    out.clear();
    out += "    {";
    w.key(3, "archive", true);
    w.optional(f.archive);
    w.key(3, "bytes");
    if (f.bytes) {
        w.number(*f.bytes);
    } else {
        out += "null";
    }
    w.key(3, "errors");
    w.strings(3, f.errors);
    w.key(3, "flags");
    const nlohmann::json flags = flags_json(f.flags);
    if (flags.empty()) {
        out += "{}";
    } else {
        out += '{';
        bool first = true;
        for (const auto& [name, value] : flags.items()) {
            out += first ? "\n        " : ",\n        ";
            first = false;
            append_json_string(out, name);
            out += ": ";
            out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        w.close(3, '}');
    }
    w.key(3, "hw_revision");
    w.optional(f.hw_revision);
    w.key(3, "ladder");
    w.array(3, f.attempts.size(), [&](std::size_t i) {
        const FsgAttempt& a = f.attempts[i];
        out += '{';
        w.key(5, "opened", true);
        out += a.opened ? "true" : "false";
        w.key(5, "path");
        w.string(a.path);
        w.key(5, "rung");
        w.string(a.rung);
        w.close(4, '}');
    });
    w.key(3, "line");
    w.number(s.row->line);
    w.key(3, "log");
    w.array(3, s.log.size(), [&](std::size_t i) {
        const LogRecord& r = s.log[i];
        out += '{';
        w.key(5, "pid", true);
        w.number(r.pid);
        w.key(5, "priority");
        w.number(r.priority);
        w.key(5, "tag");
        w.string(r.tag);
        w.key(5, "text");
        w.string(r.text);
        w.key(5, "tid");
        w.number(r.tid);
        w.key(5, "time");
        out += nlohmann::json(static_cast<double>(r.time_us) / 1e6).dump();
        w.close(4, '}');
    });
    w.key(3, "mark");
    w.string(mark(f));
    w.key(3, "partition");
    w.optional(f.partition);
    w.key(3, "profile_errors");
    w.strings(3, f.profile_errors);
    w.key(3, "properties");
    if (key_order.empty()) {
        out += "{}";
    } else {
        out += '{';
        bool first = true;
        for (std::size_t i : key_order) {
            out += first ? "\n        " : ",\n        ";
            first = false;
            append_json_string(out, plan.skus.keys[i]);
            out += ": ";
            append_json_string(out, s.row->values[i]);
        }
        w.close(3, '}');
    }
    w.key(3, "result");
    w.number(s.result);
    w.key(3, "sku");
    w.string(s.row->label);
    w.close(2, '}');
}

// The document around the rows, split where they go: {..., "rows": [ | ], ...}.
std::pair<std::string, std::string> json_frame(const Plan& plan,
                                               const std::vector<std::string>& failing,
                                               const std::vector<std::string>& allowed,
                                               const std::vector<std::string>& changed) {
    using nlohmann::json;
    const json j = {{"schema_version", kSchemaVersion},
                    {"log_clock", name_of(kLogClockNames, plan.options.log_clock)},
                    {"device_dir", plan.places.device_dir},
                    {"skus", plan.skus.path},
                    {"fail_on", fail_on_names(plan.options.fail_on)},
                    {"failing", failing},
                    {"allowed", allowed},
                    {"baseline", plan.baseline ? json(plan.baseline->shown) : json(nullptr)},
                    {"changed", changed},
                    {"strict", plan.options.strict},
                    {"table_warnings", plan.skus.notes},
                    {"rows", json::array()}};
    const std::string text = j.dump(2, ' ', false, json::error_handler_t::replace);
    const std::string rows = "\n  \"rows\": [";
    const std::size_t at = text.find(rows + "]");
    if (at == std::string::npos) throw std::runtime_error("the matrix document has no rows");
    return {text.substr(0, at + rows.size()), text.substr(at + rows.size() + 1)};
}

}  // namespace

JsonReport::JsonReport(const Plan& plan) : plan_(plan) {
    // The row's properties in the order of the dump's sorted object.
    for (std::size_t i = 0; i < plan.skus.keys.size(); ++i) key_order_.push_back(i);
    std::sort(key_order_.begin(), key_order_.end(),
              [&](std::size_t a, std::size_t b) { return plan.skus.keys[a] < plan.skus.keys[b]; });
    if (plan.options.fail_on == 0 && !plan.baseline) {
        out_ = stdout;
        std::fputs(json_frame(plan, {}, {}, {}).first.c_str(), out_);
    } else {
        spill_.emplace();
        out_ = spill_->file();
    }
}

void JsonReport::add(SkuOutcome outcome, const Verdict&) {
    std::fputs(first_ ? "\n" : ",\n", out_);
    first_ = false;
    write_json_row(plan_, key_order_, outcome, text_);
    std::fwrite(text_.data(), 1, text_.size(), out_);
}

void JsonReport::finish(const MatrixGate& gate) {
    const auto [head, tail] = json_frame(plan_, gate.failing(), gate.allowed(), gate.changed());
    if (spill_) spill_->write_out(head);
    std::fputs(first_ ? "]" : "\n  ]", stdout);
    std::fputs(tail.c_str(), stdout);
    std::fputs("\n", stdout);
}

}  // namespace sim
