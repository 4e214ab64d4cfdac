#include "matrix.h"

#include <quarnel.h>
#include <quarnel_host.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "boot.h"
#include "json_forms.h"
#include "logcat.h"
#include "partitions.h"
#include "text.h"

namespace sim {
namespace {

// The rows a gate kept in its scratch file, from where the file stands, onto standard output.
void copy_rows(std::FILE* spill) {
    char block[64 * 1024];
    for (std::size_t n; (n = std::fread(block, 1, sizeof(block), spill)) > 0;) {
        std::fwrite(block, 1, n, stdout);
    }
    if (std::ferror(spill)) {
        throw std::runtime_error(std::string("scratch file for the rows: ") + std::strerror(errno));
    }
}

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
    for (const auto& [key, value] : plan.options.properties) {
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
                display_path(plan.places.device_dir, plan.places.cwd).c_str(),
                plan.places.bundled_example ? " (the bundled example)" : "",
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
                                               const std::vector<std::string>& failing,
                                               const std::vector<std::string>& allowed) {
    using nlohmann::json;
    const json j = {
        {"schema_version", kSchemaVersion},
        {"log_clock", plan.options.log_clock == LogClock::kLibrary ? "library" : "wall"},
        {"device_dir", plan.places.device_dir},
        {"skus", plan.skus.path},
        {"fail_on", fail_on_names(plan.options.fail_on)},
        {"failing", failing},
        {"allowed", allowed},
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
        if (plan.options.fail_on == 0) {
            out_ = stdout;
            std::fputs(json_frame(plan, {}, {}).first.c_str(), out_);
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

    void finish(const std::vector<std::string>& failing, const std::vector<std::string>& allowed) {
        const auto [head, tail] = json_frame(plan_, failing, allowed);
        if (spill_ != nullptr) {
            if (std::fflush(spill_) != 0 || std::ferror(spill_) ||
                std::fseek(spill_, 0, SEEK_SET)) {
                throw std::runtime_error(std::string("scratch file for the rows: ") +
                                         std::strerror(errno));
            }
            std::fputs(head.c_str(), stdout);
            copy_rows(spill_);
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

// Text as XML 1.0 holds it, in UTF-8: markup characters as references, bytes that are not
// UTF-8 and the characters XML 1.0 forbids (controls but tab and line ends, surrogates,
// U+FFFE and U+FFFF) as U+FFFD. In an attribute, tab and line ends as references too, so that
// a parser hands them back rather than as spaces.
void append_xml(std::string& out, std::string_view text, bool attribute) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += attribute ? "&quot;" : "\""; break;
                case '\t': out += attribute ? "&#9;" : "\t"; break;
                case '\n': out += attribute ? "&#10;" : "\n"; break;
                case '\r': out += "&#13;"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += kReplacement;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // The length of the sequence c starts and the least code point it may stand for.
        std::size_t len = 0;
        unsigned long cp = 0, least = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, least = 0x10000;
        }
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        ok = ok && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
             cp != 0xFFFE && cp != 0xFFFF;
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += kReplacement;
            ++i;
        }
    }
}

std::string xml(std::string_view text, bool attribute = false) {
    std::string out;
    append_xml(out, text, attribute);
    return out;
}

// How a row stands against the gate, for a report.
struct Verdict {
    bool judged = true;
    bool copy_failed = false;  // the archive it ends on was not copied: nothing was written
    unsigned tripped = 0;      // the --fail-on rules it trips
    const AllowedSku* allowed = nullptr;  // set when tripped, and allowed to
    std::string message;                  // why it fails, errs or was skipped: "--fail-on ...: ..."
};

// The rule a failure is filed under: the most particular of those tripped.
const char* failure_type(unsigned tripped) {
    if (tripped & kFailOnNone) return "none";
    if (tripped & kFailOnDefault) return "default";
    return "fallback";
}

// The matrix as CI systems read test reports (Jenkins, GitLab, GitHub's reporters): one test
// suite, the SKU table; one test case a SKU, named after its label, with the table's file and
// line where annotations look for them. A tripped rule is a <failure>; a row that could not be
// judged an <error>; an allowed SKU that trips a rule <skipped>, which every one of these shows
// in its own count without failing the build, where a passing case would bury the note in its
// output. The ladder is each case's <system-out>. The suite's counts head the document, so the
// cases go through an unnamed scratch file as they are judged, and memory stays flat.
class JunitRows {
  public:
    explicit JunitRows(const Plan& plan) : plan_(plan) {
        std::string stem = std::filesystem::path(plan.skus.path).stem().string();
        // A dot in a class name reads as a package to Jenkins.
        std::replace(stem.begin(), stem.end(), '.', '_');
        classname_ = xml(stem.empty() ? std::string("skus") : stem, true);
        file_ = xml(plan.skus.path, true);
        spill_ = std::tmpfile();
        if (spill_ == nullptr) {
            throw std::runtime_error(std::string("scratch file for the rows: ") +
                                     std::strerror(errno));
        }
    }
    ~JunitRows() { std::fclose(spill_); }
    JunitRows(const JunitRows&) = delete;
    JunitRows& operator=(const JunitRows&) = delete;

    void add(const SkuOutcome& s, const Verdict& v, const std::vector<std::string>& notes) {
        const FsgStory& f = s.fsg;
        const std::string where = plan_.skus.path + ":" + std::to_string(s.row->line) + ": ";
        const double seconds =
            s.log.size() < 2
                ? 0
                : static_cast<double>(s.log.back().time_us - s.log.front().time_us) / 1e6;
        seconds_ += seconds;
        ++tests_;
        char time[32];
        std::snprintf(time, sizeof(time), "%.3f", seconds);
        text_.clear();
        text_ += "    <testcase name=\"";
        append_xml(text_, s.row->label, true);
        text_ += "\" classname=\"" + classname_ + "\" file=\"" + file_ + "\" line=\"" +
                 std::to_string(s.row->line) + "\" time=\"" + time + "\">\n";
        if (!v.judged || v.copy_failed) {
            ++errors_;
            text_ += "      <error message=\"";
            append_xml(text_, v.message, true);
            text_ += v.judged ? "\" type=\"copy\">" : "\" type=\"unjudged\">";
            append_xml(text_, where + v.message, false);
            text_ += "</error>\n";
        } else if (v.tripped != 0 && v.allowed != nullptr) {
            ++skipped_;
            text_ += "      <skipped message=\"";
            append_xml(text_, "allowed by " + v.allowed->where + ": " + v.message, true);
            text_ += "\"/>\n";
        } else if (v.tripped != 0) {
            ++failures_;
            text_ += "      <failure message=\"";
            append_xml(text_, v.message, true);
            text_ += "\" type=\"";
            text_ += failure_type(v.tripped);
            text_ += "\">";
            append_xml(text_, where + v.message + "\ntried: " + join(ladder(f), " > "), false);
            text_ += "</failure>\n";
        }
        std::string out = "profile: " + (f.flags.empty() ? "no profile logged" : f.flags);
        if (f.hw_revision) {
            out += ", hw revision " + (f.hw_revision->empty() ? "none" : *f.hw_revision);
        }
        for (const std::string& e : f.profile_errors) out += "\nprofile error: " + e;
        out += "\ntried: " + join(ladder(f), " > ");
        out += "\narchive: " + (f.archive ? file_name(*f.archive) : std::string("none"));
        out += "\nmark: " + (mark(f).empty() ? std::string("first choice") : mark(f));
        if (f.bytes) out += "\nwritten: " + std::to_string(*f.bytes) + " B to " + partition_name(f);
        for (const std::string& e : f.errors) out += "\nerror: " + e;
        for (const std::string& n : notes) out += "\n" + n;
        text_ += "      <system-out>";
        append_xml(text_, out, false);
        text_ += "</system-out>\n    </testcase>\n";
        std::fwrite(text_.data(), 1, text_.size(), spill_);
    }

    void finish() {
        if (std::fflush(spill_) != 0 || std::ferror(spill_) || std::fseek(spill_, 0, SEEK_SET)) {
            throw std::runtime_error(std::string("scratch file for the rows: ") +
                                     std::strerror(errno));
        }
        char time[32];
        std::snprintf(time, sizeof(time), "%.3f", seconds_);
        const std::string counts = " tests=\"" + std::to_string(tests_) + "\" failures=\"" +
                                   std::to_string(failures_) + "\" errors=\"" +
                                   std::to_string(errors_) + "\" skipped=\"" +
                                   std::to_string(skipped_) + "\" time=\"" + time + "\"";
        std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        head += "<testsuites name=\"quarnel-sim matrix\"" + counts + ">\n";
        head += "  <testsuite name=\"" + classname_ + "\"" + counts + ">\n";
        head += "    <properties>\n";
        auto property = [&](const char* name, const std::string& value) {
            head += "      <property name=\"";
            head += name;
            head += "\" value=\"";
            append_xml(head, value, true);
            head += "\"/>\n";
        };
        property("skus", plan_.skus.path);
        property("device_dir", display_path(plan_.places.device_dir, plan_.places.cwd));
        property("fail_on", join(fail_on_names(plan_.options.fail_on), ","));
        head += "    </properties>\n";
        std::fputs(head.c_str(), stdout);
        copy_rows(spill_);
        std::fputs("  </testsuite>\n</testsuites>\n", stdout);
    }

  private:
    const Plan& plan_;
    std::FILE* spill_ = nullptr;
    std::string classname_, file_;  // as attributes hold them
    std::size_t tests_ = 0, failures_ = 0, errors_ = 0, skipped_ = 0;
    double seconds_ = 0;
    std::string text_;  // the case being written, kept for its capacity
};

}  // namespace

// A row the library tried no archive for cannot be judged: every gate counts it as failed.
bool judged(const FsgStory& f) {
    return f.ran && !f.attempts.empty();
}

// Reasons are summarised past this many: a table of thousands of SKUs stays readable.
constexpr std::size_t kReasonsShown = 20;

int run_matrix(const Plan& plan) {
    (void)prepare_partitions(plan.options.partition_size);
    start_log(plan.options.log_format, plan.options.log_clock, log_output(plan.places, nullptr));
    std::vector<SkuOutcome> skus;  // text only: its columns are as wide as their widest cell
    std::optional<JsonRows> json_rows;
    std::optional<JunitRows> junit_rows;
    if (plan.options.format == Format::kJson) json_rows.emplace(plan);
    if (plan.options.format == Format::kJunit) junit_rows.emplace(plan);
    if (plan.options.format == Format::kTsv) print_tsv_header();
    // The allow-list by label, to its first entry (a SKU may be listed twice, on the command
    // line and in a file); that entry's use: whether a row of the SKU tripped a rule, whether
    // one could not be judged.
    std::unordered_map<std::string, std::size_t> allowed_at;
    for (std::size_t i = 0; i < plan.allow.size(); ++i) allowed_at.emplace(plan.allow[i].sku, i);
    std::vector<bool> allow_used(plan.allow.size()), allow_unjudged(plan.allow.size());
    std::vector<std::string> failing, allowed;
    NoteList reasons, allowed_notes;
    reasons.limit = kReasonsShown;
    allowed_notes.limit = kReasonsShown;
    const std::string fail_on = "--fail-on " + join(fail_on_names(plan.options.fail_on), ",");
    for (const SkuRow& row : plan.skus.rows) {
        SkuOutcome s = run_sku(plan, row);
        const FsgStory& f = s.fsg;
        const std::string where = plan.skus.path + ":" + std::to_string(row.line) + ": ";
        Verdict v;
        v.judged = judged(f);
        // An archive the library opened but could not copy (damaged, larger than the
        // partition) leaves the partition unwritten: every gate counts it as failed, whatever
        // rung it was.
        v.copy_failed = v.judged && f.archive && s.result != 0;
        v.tripped =
            v.judged && !v.copy_failed ? failed_on(f) & plan.options.fail_on : plan.options.fail_on;
        std::string ending;
        if (!v.judged) {
            ending = f.ran ? "no archive tried" : "no FSG provisioning logged";
            ending = "could not be judged: " + ending +
                     (f.errors.empty() ? std::string() : " (" + f.errors.front() + ")");
            v.message = row.label + " " + ending;
        } else {
            ending = "ends on " + (f.archive
                                       ? file_name(*f.archive) + " (" + f.attempts.back().rung + ")"
                                       : std::string("no archive"));
            if (v.copy_failed) {
                ending += " but nothing was written" +
                          (f.errors.empty() ? std::string() : " (" + f.errors.front() + ")");
                v.message = row.label + " " + ending;
            }
        }
        const auto allow = allowed_at.find(row.label);
        if (allow != allowed_at.end()) {
            if (!v.judged || v.copy_failed) allow_unjudged[allow->second] = true;
            if (v.judged && !v.copy_failed && v.tripped != 0) {
                allow_used[allow->second] = true;
                v.allowed = &plan.allow[allow->second];
            }
        }
        std::vector<std::string> notes;  // for the report's own output
        if (v.tripped != 0) {
            if (v.judged && !v.copy_failed) {
                v.message = "--fail-on " + join(fail_on_names(v.tripped), ",") + ": " + row.label +
                            " " + ending;
            }
            if (v.allowed != nullptr) {
                allowed.push_back(row.label);
                const std::string note = "note: " + row.label + " " + ending + ", allowed by " +
                                         v.allowed->where + " (" + fail_on + ")";
                allowed_notes.add(where + note);
                notes.push_back(note);
            } else {
                failing.push_back(row.label);
                reasons.add(where + (v.judged && !v.copy_failed
                                         ? v.message
                                         : "--fail-on " + join(fail_on_names(v.tripped), ",") +
                                               ": " + v.message));
            }
        }
        switch (plan.options.format) {
            case Format::kText:
                s.log.clear();
                skus.push_back(std::move(s));
                break;
            case Format::kTsv: print_tsv_row(s); break;
            case Format::kJson: json_rows->add(s); break;
            case Format::kJunit: junit_rows->add(s, v, notes); break;
        }
    }
    if (plan.options.format == Format::kText) print_text(plan, skus);
    if (json_rows) json_rows->finish(failing, allowed);
    if (junit_rows) junit_rows->finish();
    std::fflush(nullptr);
    std::vector<std::string> lines;
    reasons.append_to(lines, fail_on + ":");
    allowed_notes.append_to(lines, "note: allowed to trip " + fail_on + ":");
    // An entry no row of its SKU needs any more is a baseline gone stale.
    for (std::size_t i = 0; i < plan.allow.size(); ++i) {
        const std::size_t first = allowed_at.at(plan.allow[i].sku);
        if (allow_used[first] || allow_unjudged[first]) continue;
        const AllowedSku& a = plan.allow[i];
        lines.push_back(a.where == "--allow"
                            ? "note: --allow " + a.sku + ": passes now; remove it from the list"
                            : a.where + ": note: " + a.sku +
                                  " passes now; remove it from the list");
    }
    for (const std::string& r : lines) std::fprintf(stderr, "quarnel-sim: %s\n", r.c_str());
    if (!failing.empty()) {
        std::fprintf(stderr, "quarnel-sim: %s of %zu failed %s\n",
                     count_text(failing.size(), "SKU").c_str(), plan.skus.rows.size(),
                     fail_on.c_str());
    }
    return failing.empty() ? 0 : 1;
}

}  // namespace sim
