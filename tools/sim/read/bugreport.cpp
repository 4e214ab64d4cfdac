#include "read/bugreport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/errors.h"
#include "base/suggest.h"
#include "base/text.h"
#include "read/capture_source.h"

namespace sim {
namespace {

constexpr std::size_t kMaxProperties = 65536;  // keys of a bugreport's properties

// "[key]: [value]" of getprop.
bool getprop_line(std::string_view line, std::string_view& key, std::string_view& value) {
    const std::size_t mid = line.find("]: [");
    if (!starts_with(line, "[") || mid == std::string_view::npos || !ends_with(line, "]"))
        return false;
    key = line.substr(1, mid - 1);
    value = line.substr(mid + 4, line.size() - mid - 5);
    return !key.empty();
}

}  // namespace

BugreportSections::BugreportSections(std::string name, bool all_properties)
    : name_(std::move(name)), all_properties_(all_properties) {}

BugreportSections::Place BugreportSections::add(const TextLine& line) {
    log_ended_ = false;
    const std::string_view text = line.text;
    // dumpstate's "------ TITLE (COMMAND) ------" and "------ 0.1s was the duration of 'TITLE'
    // ------" begin and end its sections.
    if (text.size() > 14 && text[0] == '-' && starts_with(text, "------ ") &&
        ends_with(text, " ------")) {
        const std::string_view inner = text.substr(7, text.size() - 14);
        Section s = Section::kOther;
        std::string title;
        if (inner.find(" was the duration of '") != std::string_view::npos) {
            s = Section::kEnded;
        } else {
            const std::size_t open = inner.find(" (");
            title = std::string(inner.substr(0, open));
            const std::string_view command =
                open == std::string_view::npos ? "" : inner.substr(open + 2);
            if (starts_with(command, "logcat")) {
                s = Section::kLog;
            } else if (starts_with(command, "getprop") || title == "SYSTEM PROPERTIES") {
                s = Section::kProperties;
            }
        }
        bugreport_ = true;
        log_ended_ = end_log_section(line.number - 1);
        section_ = s;
        title_ = escaped(title);
        section_first_ = line.number + 1;
        return Place::kHeading;
    }
    switch (section_) {
        case Section::kProperties: property_line(line); return Place::kProperties;
        case Section::kOther:
        case Section::kEnded: return Place::kOther;
        case Section::kNone:
        case Section::kLog: break;
    }
    return Place::kLog;
}

bool BugreportSections::finish(long long last) {
    return end_log_section(last);
}

bool BugreportSections::end_log_section(long long last) {
    if (section_ != Section::kLog) return false;
    // A buffer the phone had nothing in (the radio log of a phone without a modem) gives a
    // section with no line: its heading, then its duration.
    const std::string lines = last < section_first_    ? "no lines"
                              : last == section_first_ ? "line " + std::to_string(last)
                                                       : "lines " + std::to_string(section_first_) +
                                                             "-" + std::to_string(last);
    log_sections_.push_back(title_ + " (" + lines + ")");
    return true;
}

// A line of SYSTEM PROPERTIES: the library's keys kept, or every key (all_properties).
void BugreportSections::property_line(const TextLine& line) {
    has_properties_ = true;
    std::string_view key, value;
    if (!getprop_line(line.text, key, value) || !(all_properties_ || library_reads(key))) return;
    auto it = properties_.find(std::string(key));
    if (it == properties_.end()) {
        if (properties_.size() >= kMaxProperties) {
            throw DeviceError(name_ + ": line " + std::to_string(line.number) + ": more than " +
                              std::to_string(kMaxProperties) + " properties");
        }
        it = properties_.emplace(std::string(key), CapturedProperty{}).first;
    }
    it->second = {std::string(key), std::string(value), line.number,
                  name_ + ":" + std::to_string(line.number)};
}

std::vector<CapturedProperty> BugreportSections::take_properties() {
    std::vector<CapturedProperty> out;
    out.reserve(properties_.size());
    for (auto& [key, p] : properties_) out.push_back(std::move(p));
    properties_.clear();
    return out;
}

std::optional<std::vector<CapturedProperty>> bugreport_properties(const std::string& path,
                                                                  const std::string& name) {
    // A bugreport is a zip, or dumpstate's text, which begins with its banner.
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return std::nullopt;
        struct stat st {};
        char head[512] = {};
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const ssize_t n = regular ? pread(fd, head, sizeof(head), 0) : 0;
        (void)close(fd);
        const std::string_view text(head, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (!starts_as_zip(text) && text.find("== dumpstate: ") == std::string_view::npos)
            return std::nullopt;
    }
    CaptureSource source(path, name);
    LineReader& in = source.reader();
    BugreportSections sections(in.name(), true);
    TextLine line;
    while (in.next(line)) (void)sections.add(line);
    source.finish();
    if (!sections.has_properties()) return std::nullopt;
    std::vector<CapturedProperty> out = sections.take_properties();
    std::sort(out.begin(), out.end(),
              [](const CapturedProperty& a, const CapturedProperty& b) { return a.line < b.line; });
    return out;
}

}  // namespace sim
