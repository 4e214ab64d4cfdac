/*
 * Turns the outcome of a simulated boot into sentences that tell a person what to look at next.
 * next_checks() holds the parts of the outcome against a fixed sequence of tests and appends one
 * sentence for each that applies, so the list keeps the order of the tests. missed_image_dirs()
 * supplies the first test. An empty list means that no test matched.
 */
#include "advice.h"

#include <quarnel.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "text.h"

namespace sim {
namespace {

constexpr char kDefaultArchive[] = "0.img.gz";

}  // namespace

// Walks the table in order and keeps the directory of each entry whose name is a prefix of the
// modem's, up to as many as there are map misses: with two misses and three matching entries, the
// first two are returned.
std::vector<std::string> missed_image_dirs(const TransferStory& t) {
    std::vector<std::string> dirs;
    if (!t.mdm) return dirs;
    for (const sahara_map_entry& r : sahara_map_arr) {
        if (dirs.size() == t.map_misses.size()) break;
        // The length is capped at the size of the field, so a name that fills it without a NUL is
        // not read past its end.
        const std::string_view name(r.mdm_name, strnlen(r.mdm_name, sizeof(r.mdm_name)));
        // The DEFAULT entry ends the search; whatever follows it in the table is not considered.
        if (starts_with(name, "DEFAULT")) break;
        if (starts_with(*t.mdm, name)) dirs.emplace_back(r.image_dir);
    }
    return dirs;
}

std::vector<std::string> next_checks(const BootOutcome& o) {
    std::vector<std::string> next;
    const TransferStory& t = o.transfer;
    const FsgStory& f = o.fsg;
    const std::vector<std::string> missed = missed_image_dirs(t);
    if (!missed.empty()) {
        // t.mdm has a value here, since missed_image_dirs() returns nothing without one.
        next.push_back("the " + *t.mdm + " images belong in " + join(missed, " and ") +
                       ": is the firmware partition mounted there, and does it hold that "
                       "directory?");
    }
    if (f.ran && !f.archive) {
        next.push_back("no FSG archive opened, not even " + std::string(kDefaultArchive) +
                       ": does /vendor/fsg hold the archives, is the vendor partition the "
                       "right build?");
    } else if (f.archive && file_name(*f.archive) == kDefaultArchive && f.attempts.size() > 1) {
        // A single attempt does not get here: with the default archive alone there are no other
        // names to compare.
        next.push_back(
            "the profile matched no archive of its own, so the modem gets the "
            "default EFS image: check the device, revision, radio and carrier "
            "properties against the names tried");
    }
    for (const std::string& e : f.profile_errors) {
        if (e == "Error reading Multisim system property") {
            next.push_back(
                "persist.vendor.radio.multisim.config is not set: a dual-SIM phone "
                "sets it to dsds");
        }
    }
    if (f.ran && !f.errors.empty()) {
        next.push_back("the EFS partition write failed (" + f.errors.front() +
                       "): is the partition there and large enough?");
    }
    if (t.port_gave_up) {
        next.push_back(
            "the modem's PCIe link and MHI driver: is the modem powered, does lspci "
            "list it, and did the MHI driver create " +
            t.port.value_or("the port") + "?");
    }
    if (t.status_word) {
        const int status = *t.status_word;
        // The signal test comes first because WEXITSTATUS means something only after a normal
        // exit: a wait status of 9 is death by signal 9, while 2816 (11 << 8) is exit code 11.
        if (WIFSIGNALED(status)) {
            next.push_back("what killed the transfer tool (" + signal_name(WTERMSIG(status)) +
                           "): a crash of its own, or the low-memory killer, in the kernel log "
                           "and the tombstones");
        } else if (WEXITSTATUS(status) == 11) {
            next.push_back(
                "the transfer tool's own log: exit code 11 is the Sahara protocol's "
                "failure, an image the modem asked for and refused or never got");
        } else if (t.refusal == Refusal::kExec) {
            next.push_back(
                "/vendor/bin/ks: is it on the vendor partition, executable, and "
                "allowed to run by the SELinux policy?");
        } else if (WEXITSTATUS(status) != 0 && o.tool.findings.empty()) {
            // Exit codes no case above explains; with findings present, the test below speaks
            // instead.
            next.push_back("the transfer tool's own log for exit code " +
                           std::to_string(WEXITSTATUS(status)));
        }
    }
    if (!o.tool.findings.empty()) {
        next.push_back("the images the transfer tool found missing (above)");
    }
    return next;
}

}  // namespace sim
