#include "show/matrix_junit.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "base/text.h"
#include "show/matrix_marks.h"

namespace sim {
namespace {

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
                // A parser turns a bare carriage return into a line feed even in element text, so
                // it is a reference in both places.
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
        // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF. Those,
        // and a continuation byte with no lead, keep len at 0 and are replaced below.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, least = 0x10000;
        }
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // The least value catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800, and is
        // refused.
        ok = ok && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
             cp != 0xFFFE && cp != 0xFFFF;
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += kReplacement;
            // Only one byte is skipped, so good text right after a broken lead byte survives. An
            // encoded surrogate such as ED A0 80 therefore gives three replacement characters.
            ++i;
        }
    }
}

std::string xml(std::string_view text, bool attribute = false) {
    std::string out;
    append_xml(out, text, attribute);
    return out;
}

// The rule a failure is filed under: the most particular of those tripped.
const char* failure_type(unsigned tripped) {
    for (const FailOn rule : {kFailOnNone, kFailOnDefault, kFailOnChanged}) {
        if (tripped & rule) return name_of(kFailOnNames, rule);
    }
    return name_of(kFailOnNames, kFailOnFallback);
}

// The run's start as the Ant schema's timestamp wants it: no zone, so UTC, said in the README.
std::string timestamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char text[32] = "1970-01-01T00:00:00";
    if (gmtime_r(&now, &tm) != nullptr)
        (void)std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

// The host the matrix ran on, or "localhost" as the Ant schema asks when it is not known.
std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace

JunitReport::JunitReport(const Plan& plan) : plan_(plan) {
    std::string stem = std::filesystem::path(plan.skus.path).stem().string();
    // A dot in a class name reads as a package to Jenkins.
    std::replace(stem.begin(), stem.end(), '.', '_');
    classname_ = xml(stem.empty() ? std::string("skus") : stem, true);
    file_ = xml(plan.skus.path, true);
    timestamp_ = timestamp_now();
    hostname_ = host_name();
}

void JunitReport::add(SkuOutcome s, const Verdict& v) {
    const FsgStory& f = s.fsg;
    const std::string where = plan_.skus.path + ":" + std::to_string(s.row->line) + ": ";
    const double seconds =
        s.log.size() < 2 ? 0
                         : static_cast<double>(s.log.back().time_us - s.log.front().time_us) / 1e6;
    seconds_ += seconds;
    ++tests_;
    char time[32];
    std::snprintf(time, sizeof(time), "%.3f", seconds);
    text_.clear();
    text_ += "    <testcase name=\"";
    append_xml(text_, s.row->label, true);
    text_ += "\" classname=\"" + classname_ + "\"";
    if (plan_.options.junit_file_line) {
        text_ += " file=\"" + file_ + "\" line=\"" + std::to_string(s.row->line) + "\"";
    }
    text_ += " time=\"" + std::string(time) + "\">\n";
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
    for (const std::string& n : v.notes) out += "\n" + n;
    if (plan_.options.junit_file_line) {
        text_ += "      <system-out>";
        append_xml(text_, out, false);
        text_ += "</system-out>\n";
    } else {
        // Both schemas keep a case to its result: its row and its output go to the suite's
        // output, each under the row's FILE:LINE as compilers print it.
        append_xml(out_, where + s.row->label + "\n", false);
        std::size_t start = 0;
        while (start <= out.size()) {
            std::size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            out_ += "  ";
            append_xml(out_, std::string_view(out).substr(start, end - start), false);
            out_ += "\n";
            start = end + 1;
        }
        if (out_.size() >= kOutChunk) flush_out();
    }
    // A case with nothing inside it closes its own tag.
    if (ends_with(text_, "\">\n")) {
        text_.replace(text_.size() - 2, 2, "/>\n");
    } else {
        text_ += "    </testcase>\n";
    }
    std::fwrite(text_.data(), 1, text_.size(), spill_.file());
}

void JunitReport::flush_out() {
    std::fwrite(out_.data(), 1, out_.size(), out_spill_.file());
    out_.clear();
}

void JunitReport::finish(const MatrixGate&) {
    char time[32];
    std::snprintf(time, sizeof(time), "%.3f", seconds_);
    const std::string counts = " tests=\"" + std::to_string(tests_) + "\" failures=\"" +
                               std::to_string(failures_) + "\" errors=\"" +
                               std::to_string(errors_) + "\" skipped=\"" +
                               std::to_string(skipped_) + "\" time=\"" + time + "\"";
    const bool old_layout = plan_.options.junit_file_line;
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // The Ant schema allows no attribute on <testsuites>, and wants of a suite within it its
    // package, id, timestamp and hostname.
    head += old_layout ? "<testsuites name=\"quarnel-sim matrix\"" + counts + ">\n"
                       : std::string("<testsuites>\n");
    head += "  <testsuite name=\"" + classname_ + "\"" + counts;
    if (!old_layout) {
        head += " package=\"" + classname_ + "\" id=\"0\" timestamp=\"" + timestamp_ +
                "\" hostname=\"" + xml(hostname_, true) + "\"";
    }
    head += ">\n    <properties>\n";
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
    spill_.write_out(head);
    if (!old_layout) {
        flush_out();
        out_spill_.write_out("    <system-out>");
        // The table's own warnings (errors under --strict), which belong to no case.
        std::string err = "</system-out>\n    <system-err>";
        for (const std::string& n : plan_.skus.notes) append_xml(err, n + "\n", false);
        err += "</system-err>\n";
        std::fputs(err.c_str(), stdout);
    }
    std::fputs("  </testsuite>\n</testsuites>\n", stdout);
}

}  // namespace sim
