/*
 * Turns the outcome of one boot into plain English for the user: a verdict on how it ended, an
 * ordered list of things to check, and side notes on permissive denials and rehearsed faults. The
 * functions only read the BootOutcome, or the part of it they are given, and return text; nothing
 * is printed here and no state is kept between calls. Where there is nothing to say they return an
 * empty string or list, nullopt or a null pointer, and next_checks adds only what is there. The
 * verdict and the checks both ask denied_port whether SELinux explains a missing port, so that
 * they cannot blame different causes.
 */
#include "show/advice.h"

#include <quarnel.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/suggest.h"
#include "base/text.h"
#include "catalogue.h"
#include "devices.h"
#include "phone/image_map.h"
#include "read/log_lines.h"

namespace sim {
namespace contract = quarnel::contract;
namespace {

// The copy could not open the partition; reason is what the library logged after it, errno's
// text.
std::string partition_open_advice(const std::string& path, const std::string& reason) {
    // The ls -l hint below cuts this many characters off the end of path, which leaves the
    // directory with its trailing slash: /dev/x/abc gives /dev/x/. That holds only while name is
    // the tail of path.
    const std::string name = file_name(path);
    // Only the logged text is at hand, not the number, so ENOENT is recognised by this process's
    // own strerror wording. A reason worded otherwise, or an empty one, gets the general advice
    // below.
    if (reason == std::strerror(ENOENT)) {
        return "the EFS partition " + path + " is not there: does the phone's partition table " +
               "have " + name + " (ls -l " + path.substr(0, path.size() - name.size()) +
               "), and is ro.boot.slot_suffix the slot it was flashed for?";
    }
    return "the EFS partition " + path + " could not be opened for writing" +
           (reason.empty() ? "" : " (" + reason + ")") +
           ": may the caller's SELinux domain write it, and does the block device's node let "
           "the caller's user write?";
}

std::string join_names(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::string_view n : names) text += (text.empty() ? "" : ", ") + std::string(n);
    return text;
}

}  // namespace

// Pairs misses with records by count alone: walks the image map in table order and takes the
// directory of each record that claims the modem name, until there are as many as map_misses has
// entries. With two misses and three claiming records, the first two directories are returned.
// Without a modem name the list is empty, which next_checks relies on before it dereferences
// t.mdm.
std::vector<std::string> missed_image_dirs(const TransferStory& t) {
    std::vector<std::string> dirs;
    if (!t.mdm) return dirs;
    for (const sahara_map_entry& r : sahara_map_arr) {
        if (dirs.size() == t.map_misses.size()) break;
        // The length is bounded by the field's size, so a name that fills the field with no NUL
        // after it is still read correctly.
        const std::string_view name(r.mdm_name, strnlen(r.mdm_name, sizeof(r.mdm_name)));
        // The default record ends the walk: neither its directory nor that of a record after it is
        // listed.
        if (contract::is_default_record(name)) break;
        if (contract::record_claims(name, *t.mdm)) dirs.emplace_back(r.image_dir);
    }
    return dirs;
}

// The whole text has to match. For any other error the empty string says that there is no
// explanation to add.
std::string profile_error_meaning(const std::string& error) {
    if (error == "Error reading Multisim system property") {
        return "expected on a single-SIM phone, whose archive names have no multi-SIM part";
    }
    return "";
}

namespace {

// The slips between an archive seen and a name tried, or limit when they are not near: a slip
// of a letter or two, but never a field that differs whole (26 and 27, retus and vzw), which
// is another SKU's archive rather than a mistyped one.
std::size_t archive_slips(const std::string& seen, const std::string& tried, std::size_t limit) {
    // limit is exclusive: a result equal to it means "not near", so callers must test for less
    // than limit.
    const std::size_t whole = slips(seen, tried, limit);
    if (whole >= limit) return limit;
    const std::vector<std::string> a = name_fields(seen), b = name_fields(tried);
    // With different numbers of fields there is no telling which belongs to which, so the count
    // over the whole name stands.
    if (a.size() != b.size()) return whole;  // a lost or added '_'
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t d = slips(a[i], b[i], limit);
        // A field counts as another value, not a typo, when its slips reach half the length of the
        // shorter spelling. 26 and 27 differ by 1 and 2 <= 2, so they are rejected; one wrong
        // letter in a five-letter field passes, since 5 > 2. Two slips need a field of at least
        // five letters.
        if (d > 0 && std::min(a[i].size(), b[i].size()) <= 2 * d) return limit;
    }
    return whole;
}

}  // namespace

// Looks, for each archive seen, for the closest name among those tried in vain. Fewer than kNear
// slips are needed, so at most two.
std::vector<NearArchive> near_archives(const BootOutcome& o) {
    constexpr std::size_t kNear = 3;
    std::vector<NearArchive> near;
    const FsgStory& f = o.fsg;
    // When the first name tried was opened, the profile got its first choice and there is no
    // misspelling to look for.
    if (!f.ran || (f.archive && !f.attempts.empty() && f.attempts.front().opened)) return near;
    for (const std::string& seen : o.archives_seen) {
        bool tried = false;
        // An archive whose exact name was tried is not a misspelt one, and the default archive is
        // not made from the profile, so both are passed over.
        for (const FsgAttempt& a : f.attempts) tried = tried || file_name(a.path) == seen;
        if (tried || seen == contract::kDefaultArchive) continue;
        const FsgAttempt* best = nullptr;
        // Doubles as the limit for the next comparison and shrinks with each better match. Only a
        // strictly smaller count replaces best, so on a tie the name tried earlier is kept.
        std::size_t best_slips = kNear;
        for (const FsgAttempt& a : f.attempts) {
            // Only names tried before the one that opened are candidates.
            if (a.opened) break;
            const std::size_t d = archive_slips(seen, file_name(a.path), best_slips);
            if (d < best_slips) {
                best = &a;
                best_slips = d;
            }
        }
        // Past kNearListed entries the rest are dropped, in the order of archives_seen and not by
        // closeness.
        if (best != nullptr && near.size() < kNearListed) {
            near.push_back({seen, file_name(best->path), best->rung, best_slips});
        }
    }
    return near;
}

namespace {

// The enforced denial of the boot on object, if any: a denial of one of the library's paths is
// the cause where the library saw that path fail.
const Denial* enforced(const BootOutcome& o, DeniedObject object) {
    // The first match in the order of o.denials wins. The pointer leads into that vector, so it,
    // and what denied_port returns, must not outlive o or a change to its denials.
    for (const Denial& d : o.denials) {
        if (!d.granted && !d.permissive && d.object == object) return &d;
    }
    return nullptr;
}

// "the missing rule, in examples/integration/sepolicy/vendor_mdm_boot.te: allow ...;"
std::string rule_check(const Denial& d) {
    std::string text = "SELinux denied " + d.source + " { " + d.perms + " } on " +
                       (d.path.empty() ? d.target : escaped(d.path)) + " (line " +
                       std::to_string(d.line) + "): the missing rule, in " + rule_file(d) + ": " +
                       missing_rule(d);
    if (const auto label = missing_label(d)) text += " And label " + *label;
    return text;
}

}  // namespace

// A port denial counts as the cause only if the library gave up on the port; if the port was
// reached in the end, the result is null even with such a denial logged.
const Denial* denied_port(const BootOutcome& o) {
    return o.transfer.port_gave_up ? enforced(o, DeniedObject::kPort) : nullptr;
}

// Takes exactly the ungranted denials that next_checks skips, the permissive ones, so that each
// ungranted denial is handled by one of the two.
std::vector<std::string> denial_warnings(const BootOutcome& o) {
    std::vector<std::string> warnings;
    for (const Denial& d : o.denials) {
        if (d.granted || !d.permissive) continue;
        warnings.push_back("warning: permissive=1: SELinux logged but did not enforce " +
                           denial_text(d) + " (line " + std::to_string(d.line) +
                           "); enforcing, it fails there: add " + missing_rule(d) + " to " +
                           rule_file(d));
    }
    return warnings;
}

// There are three answers to tell apart: nullopt from unclaimed_modem_name means there is nothing
// to report, an empty string means no record is near and all the names are listed, and any other
// string is the one record to suggest.
std::optional<std::string> modem_name_check(const TransferStory& t) {
    if (!t.mdm) return std::nullopt;
    const std::optional<std::string> nearest = unclaimed_modem_name(*t.mdm);
    if (!nearest) return std::nullopt;
    return "the modem name '" + escaped(*t.mdm) +
           "' that the caller passed, which no record of the image map claims (a record claims "
           "the names that start with its own, letter case counting)" +
           (nearest->empty()
                ? std::string(": the records are ") + join_names(claiming_record_names())
                : ": the record nearest to it is " + *nearest) +
           "; the DEFAULT record's images served in its place";
}

namespace {

// What the FSG provisioning's story leaves to check: the archive the profile matched, or none.
void archive_checks(const FsgStory& f, std::vector<std::string>& next) {
    // The two cases exclude each other. The default archive is remarked on only after more than
    // one attempt, since a single attempt means no other name was tried before it.
    if (f.ran && !f.archive) {
        next.push_back("no FSG archive opened, not even " + std::string(contract::kDefaultArchive) +
                       ": does /vendor/fsg hold the archives, is the vendor partition the "
                       "right build?");
    } else if (f.archive && file_name(*f.archive) == contract::kDefaultArchive &&
               f.attempts.size() > 1) {
        next.push_back(
            "the profile matched no archive of its own, so the modem gets the default EFS "
            "image: the names tried are made of ro.vendor.hw.device with the revision name of "
            "ro.vendor.hw.hwrev, ro.vendor.fsg-id (or ro.carrier), "
            "persist.vendor.radio.multisim.config and ro.vendor.hw.radio in decimal "
            "(ro.vendor.build.kivfactory=1 adds a factory name): check them against the "
            "archives in /vendor/fsg");
    }
}

// The copy's first failure, and the line after it, read by the catalogue's rows.
std::string copy_error_check(const std::vector<std::string>& errors) {
    // errors must not be empty; next_checks tests that before the call.
    const std::string& error = errors.front();
    const auto first = read_library_line(error);
    const auto after = errors.size() > 1 ? read_library_line(errors[1]) : std::nullopt;
    if (first && (is(*first, quarnel::contract::MessageId::ARCHIVE_DAMAGED) ||
                  is(*first, quarnel::contract::MessageId::ARCHIVE_CHANGED) ||
                  is(*first, quarnel::contract::MessageId::ARCHIVE_STAT))) {
        // "Error: fsg file PATH is damaged: why" told as "the archive PATH is damaged: why".
        const std::string path(first->fields.at(0));
        // The tail keeps its leading space, so it can be joined straight to the path. This relies
        // on the first field being text taken from the line itself.
        const std::string why = error.substr(error.find(path) + path.size());
        return "the archive " + path +
               (is(*first, quarnel::contract::MessageId::ARCHIVE_STAT) ? "" : why) +
               ": rebuild it as one whole gzip file of the EFS image, or copy it again from the "
               "build";
    }
    if (first && is(*first, quarnel::contract::MessageId::PARTITION_OPEN)) {
        // The second line is used only if it is an errno message; otherwise the reason stays empty
        // and the advice leaves out its parentheses.
        const bool reason = after && is(*after, quarnel::contract::MessageId::ERRNO);
        return partition_open_advice(std::string(first->fields.at(0)),
                                     reason ? std::string(after->fields.at(0)) : "");
    }
    return "the EFS partition write failed (" + error +
           "): is the partition there and large enough?";
}

// How the transfer tool ended, when that is worth a look of its own.
std::optional<std::string> tool_check(const BootOutcome& o, int status) {
    const TransferStory& t = o.transfer;
    // Signals come first because WEXITSTATUS means something only for a process that exited by
    // itself.
    if (WIFSIGNALED(status)) {
        return "what killed the transfer tool (" + signal_name(WTERMSIG(status)) +
               "): a crash of its own, or the low-memory killer, in the kernel log and the "
               "tombstones";
    }
    if (WEXITSTATUS(status) == contract::kExitSaharaFailed) {
        return std::string(
            "the transfer tool's own log: exit code 11 is the Sahara protocol's failure, an "
            "image the modem asked for and refused or never got");
    }
    if (t.refusal == Refusal::kExec || WEXITSTATUS(status) == contract::kExitExecFailed) {
        return std::string(
            "/vendor/bin/ks: is it on the vendor partition, executable, and allowed to run by "
            "the SELinux policy?");
    }
    // When the tool has findings, next_checks points to them in an entry of its own, so a bare
    // exit code is not worth another.
    if (WEXITSTATUS(status) != 0 && o.tool.findings.empty()) {
        return "the transfer tool's own log for exit code " + std::to_string(WEXITSTATUS(status));
    }
    return std::nullopt;
}

}  // namespace

// The order of the pushes is the order the user reads. The checks are mostly independent, so one
// boot can yield several, or none.
std::vector<std::string> next_checks(const BootOutcome& o) {
    std::vector<std::string> next;
    const TransferStory& t = o.transfer;
    const FsgStory& f = o.fsg;
    if (auto name = modem_name_check(t)) next.push_back(std::move(*name));
    // Denials first: on a new device they are the most common reason a path is "missing".
    std::vector<std::string> rules;
    for (const Denial& d : o.denials) {
        if (d.granted || d.permissive) continue;
        std::string check = rule_check(d);
        if (std::find(rules.begin(), rules.end(), check) == rules.end()) {
            // The copy for comparison has to be stored before check is moved into the result.
            rules.push_back(check);
            next.push_back(std::move(check));
        }
    }
    // An empty suffix is let through, and the match is exact: both "b" and "_b2" are reported.
    if (!o.slot_suffix.empty() && o.slot_suffix != "_a" && o.slot_suffix != "_b") {
        next.push_back("ro.boot.slot_suffix is '" + escaped(o.slot_suffix) +
                       "': the bootloader sets it to _a or _b; the FSG copy takes any suffix "
                       "not starting with _b as slot A, and the image map appends it whole");
    }
    const std::vector<std::string> missed = missed_image_dirs(t);
    if (!missed.empty()) {
        next.push_back("the " + *t.mdm + " images belong in " + join(missed, " and ") +
                       ": is the firmware partition mounted there, and does it hold that "
                       "directory?");
    }
    for (const NearArchive& n : near_archives(o)) {
        next.push_back("the archive " + escaped(n.name) + " " + o.archives_seen_where + " is " +
                       count_text(n.slips, "letter") + " off " + escaped(n.wanted) + ", the " +
                       n.rung +
                       " name the profile made: rename the archive, or correct the property "
                       "that makes that part of the name (quarnel-sim list shows the naming)");
    }
    archive_checks(f, next);
    if (f.ran && !f.errors.empty()) next.push_back(copy_error_check(f.errors));
    // An enforced port denial already got its missing rule in the loop above; asking about PCIe as
    // well would send the user after the wrong cause.
    if (t.port_gave_up && denied_port(o) == nullptr) {
        next.push_back(
            "the modem's PCIe link and MHI driver: is the modem powered, does lspci "
            "list it, and did the MHI driver create " +
            t.port.value_or("the port") + "?");
    }
    if (t.status_word) {
        if (auto check = tool_check(o, *t.status_word)) next.push_back(std::move(*check));
    }
    if (!o.tool.findings.empty()) {
        next.push_back("the images the transfer tool found missing (above)");
    }
    return next;
}

// The first case that fits gives the verdict, so the order matters: refusals of the call, then the
// port, then starting the tool, and last how the tool ended.
std::string boot_meaning(const BootOutcome& o) {
    const TransferStory& t = o.transfer;
    if (t.refusal == Refusal::kArguments) {
        return "the library refused the call: the modem name, the link type or the -w value "
               "is missing";
    }
    if (t.refusal == Refusal::kLink) {
        return "the library refused link type '" + o.call.link +
               "': it boots only over a link type beginning with PCIe" +
               (o.fsg.ran ? " (the EFS partition was provisioned all the same)" : "");
    }
    // Has to come before the plain port_gave_up test, which is true here too and would blame the
    // PCIe link.
    if (const Denial* d = denied_port(o)) {
        return "SELinux denied " + d->source + " " + d->perms + " on the port " +
               (d->path.empty() ? t.port.value_or("") : escaped(d->path)) +
               ", so the library never saw it and the transfer tool was never started: the "
               "node may well be there; the PCIe link is not the problem";
    }
    if (t.port_gave_up) {
        return "the port never appeared, so the transfer tool was never started: on a phone, "
               "the modem's PCIe link or its MHI driver did not come up";
    }
    if (t.refusal == Refusal::kArgvOverflow) {
        return "the transfer tool's argument vector overflowed; no tool was started";
    }
    if (t.refusal == Refusal::kFork) return "the transfer tool could not be started";
    // Everything below dereferences status_word, so this return must stay ahead of it.
    if (!t.status_word) return "the library ended without running the transfer tool";

    const int status = *t.status_word;
    const Rehearsed& r = o.rehearsed;
    // Empty when no tool ending was asked for, so it can be appended without a test. If both are
    // set, the exit code is the one named.
    const std::string rehearsed = r.tool_exit     ? " (as --tool-exit asked)"
                                  : r.tool_signal ? " (as --tool-signal asked)"
                                                  : "";
    std::string how;
    if (WIFSIGNALED(status)) {
        how = "the transfer tool was killed by " + signal_name(WTERMSIG(status)) + rehearsed +
              ", and the library reports " + std::to_string(o.result);
    } else if (WEXITSTATUS(status) == 0) {
        // Exit code 0 alone is not called a boot; the word "booted" needs t.completed as well.
        how = std::string(t.completed ? "booted: " : "") + "the transfer tool exited 0" + rehearsed;
    } else if (t.refusal == Refusal::kExec) {
        how = "the transfer tool could not be executed (exit code 127)" +
              std::string(r.no_tool               ? " (as --no-tool asked)"
                          : r.tool_not_executable ? " (as --tool-not-executable asked)"
                                                  : "");
    } else if (WEXITSTATUS(status) == contract::kExitSaharaFailed) {
        how = "the transfer tool exited " + std::to_string(contract::kExitSaharaFailed) +
              rehearsed + ", the failure the library reports apart, as 2";
    } else {
        how = "the transfer tool failed with exit code " + std::to_string(WEXITSTATUS(status)) +
              rehearsed;
    }
    // Added to whichever ending was chosen above, even exit code 0.
    if (!o.tool.findings.empty()) {
        how += "; it found " + std::to_string(o.tool.findings.size()) + " problem" +
               (o.tool.findings.size() == 1 ? "" : "s") + " (above)";
    }
    return how;
}

std::vector<std::string> rehearsal_lines(const Rehearsed& r) {
    std::vector<std::string> lines;
    if (!r.absent_partitions.empty()) {
        // Leaves off the last character of kByName, which therefore must not be empty.
        lines.push_back(join(r.absent_partitions, ", ") + " absent from " +
                        std::string(kByName, std::strlen(kByName) - 1) +
                        " (as --no-partition asked)");
    }
    if (r.no_tool) lines.push_back("/vendor/bin/ks absent (as --no-tool asked)");
    if (r.tool_not_executable) {
        lines.push_back(
            "/vendor/bin/ks present but not executable, mode 0644 "
            "(as --tool-not-executable asked)");
    }
    return lines;
}

}  // namespace sim
