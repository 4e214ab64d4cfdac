#include "show/timing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/errors.h"

namespace sim {
namespace {

// Tries each reading of the start with each of the end and keeps the distinct durations that are
// not negative. If the start reads S or S+3600 s and the end S+60 or S+3660, the pairs give 60,
// 3660, a negative one that is dropped, and 60 again, so the phase is ambiguous between 60 s and
// 3660 s.
Phase between(const char* id, const char* name, const std::optional<LineTime>& from,
              const std::optional<LineTime>& to, bool untimed) {
    Phase p;
    p.id = id;
    p.name = name;
    if (!from || !to) {
        p.state = untimed ? Phase::State::kUntimed : Phase::State::kNotLogged;
        return p;
    }
    // Each reading of either end; a local time the clock showed twice has two.
    struct Pair {
        long long start, end;
    };
    std::vector<Pair> pairs;
    for (const std::optional<long long> s : {std::optional<long long>(from->us), from->other}) {
        for (const std::optional<long long> e : {std::optional<long long>(to->us), to->other}) {
            if (!s || !e || *e < *s) continue;
            // Pairs are told apart by duration alone; of those with equal durations, the first
            // found supplies the ends.
            const bool known = std::any_of(pairs.begin(), pairs.end(), [&](const Pair& q) {
                return q.end - q.start == *e - *s;
            });
            if (!known) pairs.push_back({*s, *e});
        }
    }
    if (pairs.empty()) {
        // Both ends are known, but each reading of the end lies before each reading of the start.
        p.state = Phase::State::kBackward;
    } else if (pairs.size() == 1) {
        p.state = Phase::State::kTimed;
        p.start_us = pairs[0].start;
        p.end_us = pairs[0].end;
    } else {
        p.state = Phase::State::kAmbiguous;
        for (const Pair& q : pairs) p.durations.push_back(q.end - q.start);
        // Pairs come in reading order, so the durations are sorted to list the shortest first.
        std::sort(p.durations.begin(), p.durations.end());
    }
    return p;
}

const char* state_name(Phase::State s) {
    switch (s) {
        case Phase::State::kTimed: return "timed";
        case Phase::State::kNotLogged: return "not logged";
        case Phase::State::kAmbiguous: return "ambiguous";
        case Phase::State::kBackward: return "clock went back";
        case Phase::State::kUntimed: return "no times";
    }
    return "";
}

// Text for XML: the five characters escaped, bytes that are not UTF-8 and the control
// characters XML 1.0 forbids (even as references) each shown as U+FFFD.
std::string xml_text(const std::string& text) {
    std::string out;
    const auto replacement = [&out] { out += "\xEF\xBF\xBD"; };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&apos;"; break;
                default:
                    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                        replacement();
                    } else if (c == 0x7F) {
                        // XML 1.0 allows DEL but discourages it; it is replaced too.
                        replacement();
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // A whole, shortest-form sequence of a scalar value XML allows, or one replacement.
        std::size_t n = 0;
        unsigned long cp = 0;
        // C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF, so they
        // stay at n = 0 along with stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            cp = c & 0x07;
        }
        bool whole = n > 0 && i + n <= text.size();
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        for (std::size_t k = 1; whole && k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            whole = (d & 0xC0) == 0x80;
            cp = cp << 6 | (d & 0x3F);
        }
        if (whole) {
            // Rejects overlong forms, values past U+10FFFF, surrogates and the noncharacters
            // U+FFFE and U+FFFF, plus the controls U+0080 to U+009F.
            whole = !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
                    !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF &&
                    !(cp >= 0x80 && cp <= 0x9F);
        }
        if (whole) {
            out.append(text, i, n);
            i += n;
        } else {
            replacement();
            // Skipping one byte only lets decoding resume inside a broken sequence: E2 82 followed
            // by A gives two replacements and keeps the A.
            ++i;
        }
    }
    return out;
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", v);
    return text;
}

}  // namespace

std::vector<Phase> call_phases(const CallTimes& t) {
    const bool u = t.untimed;
    // The ids become the JSON keys; without a phase whose id is total, phases_svg draws no bars.
    return {
        between("profile", "profile and ladder", t.profile, t.ladder, u),
        between("efs_copy", "EFS copy", t.copy, t.copied, u),
        between("port_wait", "port wait", t.port, t.answer, u),
        between("tool", "tool's run", t.run, t.returned, u),
        between("total", "total", t.first, t.last, u),
    };
}

std::string duration_text(long long us) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f s", static_cast<double>(us) / 1e6);
    return text;
}

std::string phase_text(const Phase& p) {
    switch (p.state) {
        case Phase::State::kTimed: return duration_text(p.end_us - p.start_us);
        case Phase::State::kNotLogged: return "not logged";
        case Phase::State::kUntimed: return "no times in the capture";
        case Phase::State::kBackward: return "not timed: the clock went back";
        case Phase::State::kAmbiguous: {
            std::string text = "ambiguous: ";
            for (std::size_t i = 0; i < p.durations.size(); ++i) {
                text += (i == 0 ? "" : " or ") + duration_text(p.durations[i]);
            }
            return text;
        }
    }
    return "";
}

nlohmann::json phases_json(const std::vector<Phase>& phases) {
    nlohmann::json j = nlohmann::json::object();
    for (const Phase& p : phases) {
        // The ends hold data only for a timed phase; otherwise they stay zero and would read as
        // the epoch, so null is written.
        const bool timed = p.state == Phase::State::kTimed;
        nlohmann::json durations = nlohmann::json::array();
        for (long long d : p.durations) durations.push_back(static_cast<double>(d) / 1e6);
        j[p.id] = {
            {"name", p.name},
            {"state", state_name(p.state)},
            {"start", timed ? nlohmann::json(static_cast<double>(p.start_us) / 1e6) : nullptr},
            {"end", timed ? nlohmann::json(static_cast<double>(p.end_us) / 1e6) : nullptr},
            {"seconds",
             timed ? nlohmann::json(static_cast<double>(p.end_us - p.start_us) / 1e6) : nullptr},
            {"possible_seconds", durations},
        };
    }
    return j;
}

PlotEnd plot_end(int result, bool ended) {
    if (!ended) return PlotEnd::kUnknown;
    if (result == 0) return PlotEnd::kBooted;
    return result == 2 ? PlotEnd::kToolExit : PlotEnd::kFailed;
}

namespace {

// clang-format off
// Each ending's mark: its class in the document (and so its colour) and what it says.
constexpr struct {
    PlotEnd end;
    const char* css;
    const char* said;
} kEnds[] = {
    {PlotEnd::kBooted,   "booted",    "booted (0)"},
    {PlotEnd::kFailed,   "failed",    "failed (1)"},
    {PlotEnd::kToolExit, "tool-exit", "the tool exited 11 (2)"},
    {PlotEnd::kUnknown,  "unknown",   "no end in the capture"},
};
// clang-format on

// The time axis: microseconds since a boot's first line to pixels past the labels. Below a
// millisecond it runs linear, above it logarithmic (log10(1 + t/1 ms)), up to the decade that
// holds the longest boot, so that a 3 ms boot takes a tenth of the width beside a 100 s one.
struct Axis {
    static constexpr double kKnee = 1000;  // µs
    double full_us = 10 * kKnee;
    double pixels = 0;

    double x(double us) const {
        return pixels * std::log10(1 + std::max(0.0, us) / kKnee) / std::log10(1 + full_us / kKnee);
    }
};

std::string tick_text(double us) {
    if (us == 0) return "0";
    if (us < 1e6) return std::to_string(static_cast<long long>(us / 1000)) + " ms";
    return std::to_string(static_cast<long long>(us / 1e6)) + " s";
}

const Phase* total_of(const PlotGroup& g) {
    for (const Phase& p : g.phases) {
        if (std::string(p.id) == "total") return &p;
    }
    return nullptr;
}

}  // namespace

std::string phases_svg(const std::vector<PlotGroup>& groups, const std::string& title) {
    // Rows of kRow pixels: the axis, then per group a heading and one row per phase; bars
    // across kBar pixels after the labels, on the one axis of every group.
    constexpr int kWidth = 860, kLabel = 150, kBar = 480, kRow = 22, kTop = 40, kAxis = 34;
    Axis axis;
    axis.pixels = kBar;
    for (const PlotGroup& g : groups) {
        const Phase* total = total_of(g);
        if (total == nullptr || total->state != Phase::State::kTimed) continue;
        // Up to 1, 2 or 5 times a decade: a boot of 100.007 s ends at 200 s, not at 1000.
        const double us = static_cast<double>(total->end_us - total->start_us);
        while (axis.full_us < us) {
            const double decade = std::pow(10, std::floor(std::log10(axis.full_us) + 1e-9));
            const double step = axis.full_us / decade;
            axis.full_us = (step < 1.5 ? 2 : step < 3 ? 5 : 10) * decade;
        }
    }
    std::string body;
    int y = kTop + kAxis;
    for (const PlotGroup& g : groups) {
        y += kRow;
        body += "<text class=\"group\" x=\"10\" y=\"" + std::to_string(y - 6) + "\">" +
                xml_text(g.title) + "</text>\n";
        const Phase* total = total_of(g);
        const bool timed = total != nullptr && total->state == Phase::State::kTimed;
        const int first_row = y;
        for (const Phase& p : g.phases) {
            y += kRow;
            const std::string row_y = std::to_string(y - 6);
            body += "<text class=\"label\" x=\"20\" y=\"" + row_y + "\">" + xml_text(p.name) +
                    "</text>\n";
            std::string said = phase_text(p);
            if (p.state == Phase::State::kTimed && timed) {
                const double x0 =
                    kLabel + axis.x(static_cast<double>(p.start_us - total->start_us));
                const double x1 = kLabel + axis.x(static_cast<double>(p.end_us - total->start_us));
                const double w = std::max(2.0, x1 - x0);
                const double x = std::min<double>(x0, kLabel + kBar - w);
                const std::string cls = std::string(p.id) == "total" ? "bar total" : "bar";
                body += "<rect class=\"" + cls + "\" x=\"" + number(x) + "\" y=\"" +
                        std::to_string(y - kRow + 4) + "\" width=\"" + number(w) + "\" height=\"" +
                        std::to_string(kRow - 8) + "\"><title>" +
                        xml_text(std::string(p.name) + ": " + said) + "</title></rect>\n";
                body += "<text class=\"value\" x=\"" + number(x + w + 6) + "\" y=\"" + row_y +
                        "\">" + xml_text(said) + "</text>\n";
            } else {
                body += "<text class=\"value missing\" x=\"" + std::to_string(kLabel) + "\" y=\"" +
                        row_y + "\">" + xml_text(said) + "</text>\n";
            }
        }
        // The end: a line down the group's rows where its last line came, and what it was.
        const auto* e = std::find_if(std::begin(kEnds), std::end(kEnds),
                                     [&g](const auto& k) { return k.end == g.end; });
        if (timed) {
            const double x = kLabel + axis.x(static_cast<double>(total->end_us - total->start_us));
            body += "<line class=\"end " + std::string(e->css) + "\" x1=\"" + number(x) +
                    "\" y1=\"" + std::to_string(first_row + 2) + "\" x2=\"" + number(x) +
                    "\" y2=\"" + std::to_string(y + 2) + "\"/>\n";
            body += "<rect class=\"mark " + std::string(e->css) + "\" x=\"" + number(x - 5) +
                    "\" y=\"" + std::to_string(y + 2) + "\" width=\"10\" height=\"10\"><title>" +
                    xml_text(e->said) + "</title></rect>\n";
            body += "<text class=\"ending " + std::string(e->css) + "\" x=\"" + number(x + 9) +
                    "\" y=\"" + std::to_string(y + 11) + "\">" + xml_text(e->said) + "</text>\n";
        } else {
            body += "<text class=\"ending " + std::string(e->css) + "\" x=\"" +
                    std::to_string(kLabel) + "\" y=\"" + std::to_string(y + 11) + "\">" +
                    xml_text(std::string(e->said) + ", not placed: no times") + "</text>\n";
        }
        y += kRow;
    }
    const int height = y + kRow / 2;

    // The axis, its ticks at every decade from 1 ms, their lines across every group.
    std::string grid;
    const int axis_y = kTop + kAxis - 8;
    grid += "<text class=\"axis-title\" x=\"" + std::to_string(kLabel) + "\" y=\"" +
            std::to_string(axis_y - 18) +
            "\">time since the boot's first line (log scale above 1 ms)</text>\n";
    grid += "<line class=\"axis\" x1=\"" + std::to_string(kLabel) + "\" y1=\"" +
            std::to_string(axis_y) + "\" x2=\"" + std::to_string(kLabel + kBar) + "\" y2=\"" +
            std::to_string(axis_y) + "\"/>\n";
    for (double us = 0; us <= axis.full_us; us = us == 0 ? Axis::kKnee : us * 10) {
        const std::string x = number(kLabel + axis.x(us));
        grid += "<line class=\"grid\" x1=\"" + x + "\" y1=\"" + std::to_string(axis_y) +
                "\" x2=\"" + x + "\" y2=\"" + std::to_string(height - kRow / 2) + "\"/>\n";
        grid += "<text class=\"tick\" x=\"" + x + "\" y=\"" + std::to_string(axis_y - 4) +
                "\" text-anchor=\"middle\">" + tick_text(us) + "</text>\n";
    }

    std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
        std::to_string(kWidth) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
        std::to_string(kWidth) + " " + std::to_string(height) + "\">\n";
    svg +=
        "<style type=\"text/css\">"
        "text{font-family:sans-serif;font-size:12px;fill:#222}"
        ".group{font-weight:bold}.missing{fill:#888;font-style:italic}"
        ".tick,.axis-title{font-size:11px;fill:#555}"
        ".axis{stroke:#555;stroke-width:1}.grid{stroke:#d8d8d8;stroke-width:1}"
        ".bar{fill:#3b78c2}.total{fill:#9aa5b1}"
        "line.end{stroke-width:2;stroke-dasharray:4 2}"
        ".booted{fill:#1f9d3a;stroke:#1f9d3a}.failed{fill:#d12a2a;stroke:#d12a2a}"
        ".tool-exit{fill:#e07800;stroke:#e07800}.unknown{fill:#888;stroke:#888}"
        "text.ending{stroke:none}"
        "</style>\n";
    svg += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
           std::to_string(height) + "\" fill=\"#ffffff\"/>\n";
    svg += "<text class=\"group\" x=\"10\" y=\"24\">" + xml_text(title) + "</text>\n";
    svg += grid + body + "</svg>\n";
    return svg;
}

void write_plot(const std::string& path, const std::string& svg) {
    // O_NOCTTY keeps a path that names a terminal from becoming the controlling terminal; an
    // existing file is emptied before anything is written.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) throw DeviceError("--plot " + path + ": " + std::strerror(errno));
    write_plot(fd, path, svg);
}

void write_plot(int fd, const std::string& path, const std::string& svg) {
    std::size_t done = 0;
    while (done < svg.size()) {
        const ssize_t n = write(fd, svg.data() + done, svg.size() - done);
        // A signal that came before any byte was written is no failure; the same part is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved because close may change it; a write of 0 bytes sets none, so EIO
            // stands for it and the loop cannot spin.
            const int e = n < 0 ? errno : EIO;
            (void)close(fd);
            throw DeviceError("--plot " + path + ": " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as the write's.
    if (close(fd) != 0) throw DeviceError("--plot " + path + ": " + std::strerror(errno));
}

}  // namespace sim
