/*
 * Turns the logged times of one call into named phases, and those into text, JSON or an SVG plot.
 * call_phases pairs the ends and gives each phase a state; the state decides which fields hold
 * data, the two ends for a timed phase and the list of durations for an ambiguous one, so the
 * printers check it first. The plot scales each group by the phase whose id is total, and escapes
 * the text it takes in. The result goes to disk through write_plot, which owns the descriptor and
 * closes it even when a write fails.
 */
#include "show/timing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

std::string phases_svg(const std::vector<PlotGroup>& groups, const std::string& title) {
    // Rows of kRow pixels: a heading per group, then one per phase; bars across kBar pixels
    // after the labels, each group on its own scale (its total).
    constexpr int kWidth = 760, kLabel = 150, kBar = 440, kRow = 22, kTop = 40;
    std::string body;
    int y = kTop;
    for (const PlotGroup& g : groups) {
        y += kRow;
        body += "<text class=\"group\" x=\"10\" y=\"" + std::to_string(y - 6) + "\">" +
                xml_text(g.title) + "</text>\n";
        const Phase* total = nullptr;
        for (const Phase& p : g.phases) {
            if (std::string(p.id) == "total") total = &p;
        }
        const bool scaled = total != nullptr && total->state == Phase::State::kTimed;
        // At least one microsecond, so a total of no length does not divide by zero below.
        const long long span = scaled ? std::max(1LL, total->end_us - total->start_us) : 1;
        for (const Phase& p : g.phases) {
            y += kRow;
            const std::string row_y = std::to_string(y - 6);
            body += "<text class=\"label\" x=\"20\" y=\"" + row_y + "\">" + xml_text(p.name) +
                    "</text>\n";
            std::string said = phase_text(p);
            if (p.state == Phase::State::kTimed && scaled) {
                // In a 10 s total, a phase starting 2 s in and lasting 5 s gets x = 150 + 2 * 440
                // / 10 = 238 and width 220.
                const double x0 = kLabel + static_cast<double>(p.start_us - total->start_us) *
                                               kBar / static_cast<double>(span);
                const double w = std::max(1.0, static_cast<double>(p.end_us - p.start_us) * kBar /
                                                   static_cast<double>(span));
                // Keeps the bar in its lane: a zero-length phase at the very end has x0 = 590 and
                // width 1, and moves to 589.
                const double x = std::max<double>(kLabel, std::min<double>(x0, kLabel + kBar - w));
                const std::string cls = std::string(p.id) == "total" ? "bar total" : "bar";
                body += "<rect class=\"" + cls + "\" x=\"" + number(x) + "\" y=\"" +
                        std::to_string(y - kRow + 4) + "\" width=\"" + number(w) + "\" height=\"" +
                        std::to_string(kRow - 8) + "\"><title>" +
                        xml_text(std::string(p.name) + ": " + said) + "</title></rect>\n";
                body += "<text class=\"value\" x=\"" + number(x + w + 6) + "\" y=\"" + row_y +
                        "\">" + xml_text(said) + "</text>\n";
            } else {
                // Also reached by timed phases when the total is not timed: the duration is still
                // written, where the bars would begin.
                body += "<text class=\"value missing\" x=\"" + std::to_string(kLabel) + "\" y=\"" +
                        row_y + "\">" + xml_text(said) + "</text>\n";
            }
        }
        y += kRow / 2;
    }
    // The height is known only once every group is laid out, so the body is built before the
    // document's opening tag.
    const int height = y + kRow;
    std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
        std::to_string(kWidth) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
        std::to_string(kWidth) + " " + std::to_string(height) + "\">\n";
    svg +=
        "<style type=\"text/css\">"
        "text{font-family:sans-serif;font-size:12px;fill:#222}"
        ".group{font-weight:bold}.missing{fill:#888;font-style:italic}"
        ".bar{fill:#3b78c2}.total{fill:#9aa5b1}"
        "</style>\n";
    svg += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
           std::to_string(height) + "\" fill=\"#ffffff\"/>\n";
    svg += "<text class=\"group\" x=\"10\" y=\"24\">" + xml_text(title) + "</text>\n";
    svg += body + "</svg>\n";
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
