#include <quarnel.h>
#include <quarnel_host.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "boot.h"
#include "text.h"

namespace sim {
namespace {

constexpr char kDefaultArchive[] = "0.img.gz";

struct SkuOutcome {
    const SkuRow* row = nullptr;
    int result = 0;
    FsgStory fsg;
    std::vector<LogRecord> log;
};

// Which fallback the SKU ended on, for the eye and for scripts.
std::string mark(const FsgStory& f) {
    if (!f.archive) return "NO ARCHIVE";
    if (file_name(*f.archive) == kDefaultArchive) return "DEFAULT 0.img.gz";
    return f.attempts.empty() || f.attempts.back().rung == "first choice"
               ? ""
               : "fallback: " + f.attempts.back().rung;
}

// The --fail-on choices a SKU's ending trips, with what it ended on.
unsigned failed_on(const FsgStory& f) {
    const bool first_choice = f.archive && mark(f).empty();
    return (f.archive ? 0u : kFailOnNone) |
           (f.archive && file_name(*f.archive) == kDefaultArchive ? kFailOnDefault : 0u) |
           (first_choice ? 0u : kFailOnFallback);
}

// "none, fallback": the names of FailOn bits, as --fail-on takes them.
std::vector<std::string> fail_on_names(unsigned bits) {
    std::vector<std::string> names;
    if (bits & kFailOnDefault) names.emplace_back("default");
    if (bits & kFailOnNone) names.emplace_back("none");
    if (bits & kFailOnFallback) names.emplace_back("fallback");
    return names;
}

std::string partition_name(const FsgStory& f) {
    return f.partition ? file_name(*f.partition) : "";
}

std::vector<std::string> ladder(const FsgStory& f) {
    std::vector<std::string> names;
    for (const FsgAttempt& a : f.attempts) names.push_back(file_name(a.path));
    return names;
}

SkuOutcome run_sku(const Plan& plan, const SkuRow& row) {
    // The table's keys keep their place in the store, however many the device holds.
    load_property_layers(plan.property_layers, plan.skus.keys);
    // The row over the device's properties, the command line's --prop over both.
    for (std::size_t i = 0; i < plan.skus.keys.size(); ++i) {
        if (quarnel_property_set(plan.skus.keys[i].c_str(), row.values[i].c_str()) != 0) {
            throw std::runtime_error(plan.skus.path + ":" + std::to_string(row.line) +
                                     ": the property store refused " + plan.skus.keys[i]);
        }
    }
    for (const auto& [key, value] : plan.properties) {
        (void)quarnel_property_set(key.c_str(), value.c_str());
    }
    clear_log();
    SkuOutcome o;
    o.row = &row;
    o.result = kiv_open_and_copy_fsg_to_partition();
    o.log = kept_log();
    o.fsg = read_fsg_story(o.log);
    return o;
}

void print_text(const Plan& plan, const std::vector<SkuOutcome>& skus) {
    std::printf("quarnel-sim matrix: %s on %s%s, %s\n", plan.skus.path.c_str(),
                display_path(plan.device_dir, plan.cwd).c_str(),
                plan.bundled_example ? " (the bundled example)" : "",
                count_text(skus.size(), "SKU").c_str());
    auto written = [](const FsgStory& f) {
        return f.bytes ? std::to_string(*f.bytes) + " B to " + partition_name(f) : "-";
    };
    std::size_t label_w = 3, archive_w = 7, written_w = 7;
    for (const SkuOutcome& s : skus) {
        label_w = std::max(label_w, s.row->label.size());
        archive_w = std::max(archive_w, s.fsg.archive ? file_name(*s.fsg.archive).size() : 1);
        written_w = std::max(written_w, written(s.fsg).size());
    }
    std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(label_w), "SKU",
                static_cast<int>(archive_w), "ARCHIVE", static_cast<int>(written_w), "WRITTEN",
                "MARK");
    for (const SkuOutcome& s : skus) {
        const FsgStory& f = s.fsg;
        std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(label_w), s.row->label.c_str(),
                    static_cast<int>(archive_w), f.archive ? file_name(*f.archive).c_str() : "-",
                    static_cast<int>(written_w), written(f).c_str(), mark(f).c_str());
        std::string profile = f.flags.empty() ? "no profile logged" : f.flags;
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

// One line a SKU; cells hold no tabs (the library's texts have none), the ladder is
// comma-separated.
void print_tsv_header() {
    std::printf("sku\tflags\thw_revision\tladder\tarchive\tpartition\tbytes\tmark\n");
}

void print_tsv_row(const SkuOutcome& s) {
    const FsgStory& f = s.fsg;
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", s.row->label.c_str(), f.flags.c_str(),
                f.hw_revision.value_or("").c_str(), join(ladder(f), ",").c_str(),
                f.archive ? file_name(*f.archive).c_str() : "", partition_name(f).c_str(),
                f.bytes ? std::to_string(*f.bytes).c_str() : "", mark(f).c_str());
}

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
                                               const std::vector<std::string>& failing) {
    using nlohmann::json;
    const json j = {{"schema_version", kSchemaVersion},
                    {"log_clock", plan.log_clock == LogClock::kLibrary ? "library" : "wall"},
                    {"device_dir", plan.device_dir},
                    {"skus", plan.skus.path},
                    {"fail_on", fail_on_names(plan.fail_on)},
                    {"failing", failing},
                    {"rows", json::array()}};
    const std::string text = j.dump(2, ' ', false, json::error_handler_t::replace);
    const std::string rows = "\n  \"rows\": [";
    const std::size_t at = text.find(rows + "]");
    if (at == std::string::npos) throw std::runtime_error("the matrix document has no rows");
    return {text.substr(0, at + rows.size()), text.substr(at + rows.size() + 1)};
}

// Rows as they are judged: straight to standard output, or, when the gate's failing list
// must come first in the document, through an unnamed scratch file.
class JsonRows {
  public:
    explicit JsonRows(const Plan& plan) : plan_(plan) {
        // The row's properties in the order of the dump's sorted object.
        for (std::size_t i = 0; i < plan.skus.keys.size(); ++i) key_order_.push_back(i);
        std::sort(key_order_.begin(), key_order_.end(), [&](std::size_t a, std::size_t b) {
            return plan.skus.keys[a] < plan.skus.keys[b];
        });
        if (plan.fail_on == 0) {
            out_ = stdout;
            std::fputs(json_frame(plan, {}).first.c_str(), out_);
        } else {
            spill_ = std::tmpfile();
            if (spill_ == nullptr) {
                throw std::runtime_error(std::string("scratch file for the rows: ") +
                                         std::strerror(errno));
            }
            out_ = spill_;
        }
    }
    ~JsonRows() {
        if (spill_ != nullptr) std::fclose(spill_);
    }
    JsonRows(const JsonRows&) = delete;
    JsonRows& operator=(const JsonRows&) = delete;

    void add(const SkuOutcome& s) {
        std::fputs(first_ ? "\n" : ",\n", out_);
        first_ = false;
        write_json_row(plan_, key_order_, s, text_);
        std::fwrite(text_.data(), 1, text_.size(), out_);
    }

    void finish(const std::vector<std::string>& failing) {
        const auto [head, tail] = json_frame(plan_, failing);
        if (spill_ != nullptr) {
            if (std::fflush(spill_) != 0 || std::ferror(spill_) ||
                std::fseek(spill_, 0, SEEK_SET)) {
                throw std::runtime_error(std::string("scratch file for the rows: ") +
                                         std::strerror(errno));
            }
            std::fputs(head.c_str(), stdout);
            char block[64 * 1024];
            for (std::size_t n; (n = std::fread(block, 1, sizeof(block), spill_)) > 0;) {
                std::fwrite(block, 1, n, stdout);
            }
            if (std::ferror(spill_)) {
                throw std::runtime_error(std::string("scratch file for the rows: ") +
                                         std::strerror(errno));
            }
        }
        std::fputs(first_ ? "]" : "\n  ]", stdout);
        std::fputs(tail.c_str(), stdout);
        std::fputs("\n", stdout);
    }

  private:
    const Plan& plan_;
    std::FILE* out_ = nullptr;
    std::FILE* spill_ = nullptr;
    bool first_ = true;
    std::vector<std::size_t> key_order_;
    std::string text_;  // the row being written, kept for its capacity
};

}  // namespace

// A row the library tried no archive for cannot be judged: every gate counts it as failed.
bool judged(const FsgStory& f) {
    return f.ran && !f.attempts.empty();
}

// Reasons are summarised past this many: a table of thousands of SKUs stays readable.
constexpr std::size_t kReasonsShown = 20;

int run_matrix(const Plan& plan) {
    (void)prepare_partitions(plan.partition_size);
    start_log(plan.log_format, plan.log_clock, log_output(plan, nullptr));
    std::vector<SkuOutcome> skus;  // text only: its columns are as wide as their widest cell
    std::optional<JsonRows> json_rows;
    if (plan.format == Format::kJson) json_rows.emplace(plan);
    if (plan.format == Format::kTsv) print_tsv_header();
    std::vector<std::string> failing;
    NoteList reasons;
    reasons.limit = kReasonsShown;
    for (const SkuRow& row : plan.skus.rows) {
        SkuOutcome s = run_sku(plan, row);
        const FsgStory& f = s.fsg;
        const unsigned tripped = judged(f) ? failed_on(f) & plan.fail_on : plan.fail_on;
        if (tripped != 0) {
            failing.push_back(s.row->label);
            std::string ending;
            if (!judged(f)) {
                ending = f.ran ? "no archive tried" : "no FSG provisioning logged";
                ending = "could not be judged: " + ending +
                         (f.errors.empty() ? std::string() : " (" + f.errors.front() + ")");
            } else {
                ending = "ends on " +
                         (f.archive ? file_name(*f.archive) + " (" + f.attempts.back().rung + ")"
                                    : std::string("no archive"));
            }
            reasons.add("--fail-on " + join(fail_on_names(tripped), ",") + ": " + s.row->label +
                        " " + ending);
        }
        switch (plan.format) {
            case Format::kText:
                s.log.clear();
                skus.push_back(std::move(s));
                break;
            case Format::kTsv: print_tsv_row(s); break;
            case Format::kJson: json_rows->add(s); break;
        }
    }
    if (plan.format == Format::kText) print_text(plan, skus);
    if (json_rows) json_rows->finish(failing);
    std::fflush(nullptr);
    std::vector<std::string> lines;
    reasons.append_to(lines, "--fail-on " + join(fail_on_names(plan.fail_on), ",") + ":");
    for (const std::string& r : lines) std::fprintf(stderr, "quarnel-sim: %s\n", r.c_str());
    if (!failing.empty()) {
        std::fprintf(stderr, "quarnel-sim: %s of %zu failed --fail-on %s\n",
                     count_text(failing.size(), "SKU").c_str(), plan.skus.rows.size(),
                     join(fail_on_names(plan.fail_on), ",").c_str());
    }
    return failing.empty() ? 0 : 1;
}

}  // namespace sim
