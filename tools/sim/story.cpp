/*
 * Rebuilds what one run did from the library's log lines. StoryReader::add keeps the lines of one
 * tag and offers each to two matchers, one filling the provisioning story and one the transfer
 * story; each matcher takes the first pattern that fits. The reader carries state between lines,
 * the current rung and whether the ladder has begun, so records must come in the order they were
 * logged. The two read functions run a fresh reader over a whole log, and the rest turns results
 * into JSON.
 */
#include "story.h"

#include <algorithm>
#include <cstdlib>

#include "text.h"

namespace sim {
namespace {

constexpr char kTag[] = "libquarnel";

// clang-format off
// What the library logs, at the point of detection, when it refuses a call or cannot run the
// tool; matched as prefixes.
constexpr struct {
    std::string_view text;
    Refusal refusal;
} kRefusals[] = {
    {"Invalid arguments passed",             Refusal::kArguments},
    {"Invalid MDM and link type",            Refusal::kLink},
    {"No more room for execve arguments",    Refusal::kArgvOverflow},
    {"Forking new process failed",           Refusal::kFork},
    {"Spawning process using execvp failed", Refusal::kExec},
    {"Waiting for the transfer tool failed", Refusal::kWait},
};
// clang-format on

// The text between prefix and suffix, when text is prefix...suffix.
std::optional<std::string> between(std::string_view text, std::string_view prefix,
                                   std::string_view suffix = "") {
    // The length check stops prefix and suffix from sharing characters: the text MDM name ' alone
    // starts and ends as asked, but has 10 characters where 11 are needed.
    if (!starts_with(text, prefix) || !ends_with(text, suffix) ||
        text.size() < prefix.size() + suffix.size()) {
        return std::nullopt;
    }
    return std::string(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
}

}  // namespace

void StoryReader::add(std::string_view tag, std::string_view text) {
    if (tag != kTag) return;
    const std::string_view t = without_newline(text);
    add_fsg(t);
    add_transfer(t);
}

void StoryReader::add_fsg(std::string_view t) {
    FsgStory& s = fsg;
    // Until a GZFSG open line comes, errors are kept as the profile's; afterwards they fall
    // through to the last branch and go to errors.
    if (!ladder_started_ && (starts_with(t, "Error") || starts_with(t, "string errno: "))) {
        s.profile_errors.emplace_back(t);
    } else if (auto v = between(t, "open_gzfsg: ")) {
        s.ran = true;
        // Several such lines are joined with a comma and a space, the separator flags_json splits
        // on.
        s.flags += (s.flags.empty() ? "" : ", ") + *v;
    } else if (auto v = between(t, "kiv_hw_rev_str is ")) {
        s.hw_revision = *v;
    } else if (starts_with(t, "GZFSG open ")) {
        s.ran = true;
        ladder_started_ = true;
    } else if (auto v = between(t, "Couldn't open ")) {
        // "..., trying default for product-radio", "... for radio", "...default ", or
        // the last rung's plain "Couldn't open %s".
        const std::size_t comma = v->rfind(", trying default");
        const std::string path = v->substr(0, comma);
        // The failed path belongs to the current rung while the rest of the text names the next
        // one, so the attempt is stored before rung_ moves. With "X, trying default for radio", X
        // goes under the old rung and rung_ becomes radio.
        s.attempts.push_back({path, rung_, false});
        if (comma == std::string::npos) return;
        const std::string next = v->substr(comma + std::string(", trying default").size());
        if (auto label = between(next, " for ")) {
            rung_ = *label;
        } else {
            rung_ = "default";
        }
    } else if (auto v = between(t, "Success: opened fsg file: ")) {
        s.attempts.push_back({*v, rung_, true});
        s.archive = *v;
    } else if (auto v = between(t, "Opening the file path: ")) {
        s.partition = *v;
    } else if (auto v = between(t, "Success: write ")) {
        const std::size_t bytes_end = v->find(" bytes to output file: ");
        if (bytes_end != std::string::npos) {
            // "Success: write 4096 bytes to output file: P" gives 4096 and P, which replaces the
            // partition noted when the path was opened.
            s.bytes = std::strtoll(v->substr(0, bytes_end).c_str(), nullptr, 10);
            s.partition = v->substr(bytes_end + std::string(" bytes to output file: ").size());
        }
    } else if (starts_with(t, "Error: ") || starts_with(t, "string errno: ")) {
        s.errors.emplace_back(t);
    }
}

void StoryReader::add_transfer(std::string_view t) {
    TransferStory& s = transfer;
    if (auto v = between(t, "MDM name '", "'")) {
        const std::size_t link = v->find("', Link type '");
        s.mdm = v->substr(0, link);
        // The 14 skipped characters are the separator searched for above, its quotes included;
        // without it the whole text is the name.
        if (link != std::string::npos) s.link = v->substr(link + 14);
    } else if (auto v = between(t, "Using sahara mapping for ")) {
        s.record = *v;
    } else if (auto v = between(t, "Unable to find ", ".Using default mapping")) {
        s.map_misses.push_back(*v);
    } else if (starts_with(t, "Updated fuse file: ")) {
        s.fuse_updates.emplace_back(t.substr(std::string_view("Updated fuse file: ").size()));
    } else if (auto v = between(t, "Testing if file(port) \"", "\" exists")) {
        s.port = *v;
    } else if (ends_with(t, "' was not found in first 5 seconds. Retrying..")) {
        s.port_slow_phase = true;
    } else if (starts_with(t, "'") && ends_with(t, "' was not found")) {
        s.port_gave_up = true;
    } else if (starts_with(t, "File(port) :") && ends_with(t, ": located")) {
        s.port_found = true;
    } else if (auto v = between(t, "Running '", "'")) {
        s.command = *v;
    } else if (auto v = between(t, "Process return value ")) {
        s.status_word = std::atoi(v->c_str());
    } else if (t == "Sahara transfer completed successfully") {
        s.completed = true;
    } else if (s.refusal == Refusal::kNone) {
        // The first refusal stays, since later ones no longer get here.
        for (const auto& r : kRefusals) {
            if (starts_with(t, r.text)) s.refusal = r.refusal;
        }
    }
}

FsgStory read_fsg_story(const std::vector<LogRecord>& log) {
    StoryReader reader;
    for (const LogRecord& r : log) reader.add(r.tag, r.text);
    return reader.fsg;
}

TransferStory read_transfer_story(const std::vector<LogRecord>& log) {
    StoryReader reader;
    for (const LogRecord& r : log) reader.add(r.tag, r.text);
    return reader.transfer;
}

void to_json(nlohmann::json& j, const LogRecord& r) {
    j = {{"time", static_cast<double>(r.time_us) / 1e6},
         {"pid", r.pid},
         {"tid", r.tid},
         {"priority", r.priority},
         {"tag", r.tag},
         {"text", r.text}};
}

void to_json(nlohmann::json& j, const FsgAttempt& a) {
    j = {{"path", a.path}, {"rung", a.rung}, {"opened", a.opened}};
}

nlohmann::json flags_json(const std::string& flags) {
    nlohmann::json j = nlohmann::json::object();
    std::size_t start = 0;
    while (start < flags.size()) {
        // npos is cut to the size, so the last pair ends where the text does and the next start
        // passes it, ending the loop.
        const std::size_t comma = std::min(flags.find(", ", start), flags.size());
        const std::string pair = flags.substr(start, comma - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            const std::string value = pair.substr(eq + 1);
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            // Only a value that is a whole number becomes one: "a=1, b=2x" gives the number 1 and
            // the string 2x. The empty check is needed because strtol on an empty string also
            // stops at the terminator.
            j[pair.substr(0, eq)] =
                !value.empty() && *end == '\0' ? nlohmann::json(number) : nlohmann::json(value);
        }
        start = comma + 2;
    }
    return j;
}

}  // namespace sim
