// SELinux's access decisions as the field captures them: the kernel's "avc: denied" and
// "avc: granted" records in logcat (logd passes them on under the denied process's pid and
// name), in dmesg and a bugreport's KERNEL LOG, and in auditd's own log. On a new device a
// denial is the most common reason the library's port, partition, archive or tool is
// "missing": the library sees only that a call failed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// What a denial's object is to the library: the paths it and its transfer tool use.
enum class DeniedObject {
    kOther,
    kPort,            // /dev/mhi_pipe_2, /dev/mhi_<instance>_pipe_2
    kEfsPartition,    // mdm1m9kefs3_a, _b: the FSG copy writes it
    kModemPartition,  // mdm1m9kefs1, mdm1m9kefs2, mdmddr: the tool's
    kByName,          // /dev/block/bootdevice/by-name, the links' directory
    kFsg,             // /vendor/fsg and its archives
    kFirmware,        // /vendor/firmware_mnt, /firmware and their images
    kTool,            // /vendor/bin/ks
};

struct Denial {
    bool granted = false;     // "avc: granted" (an auditallow rule), else denied
    bool permissive = false;  // permissive=1: logged, not enforced
    std::string perms;        // "getattr", "read open"
    std::string source;       // the scontext's type: "vendor_mdm_boot"
    std::string target;       // the tcontext's type: "device"
    std::string tclass;       // "chr_file"
    std::string path;         // path=, or name= (the last part only) when no path is logged
    bool whole_path = false;  // path= rather than name=
    std::string comm;         // comm=
    DeniedObject object = DeniedObject::kOther;

    // Where the capture holds it.
    long long line = 0;
    std::string layout;                // kDenialLayouts' name of the line's layout
    std::optional<long long> time_us;  // on the capture's clock (logcat's time, audit(epoch))
    std::optional<int> logged_pid;     // the logcat line's pid: the denied process's
};

// A line holding an avc record, read wherever the field puts it; nullopt for any other line.
// The line's own time and pid (logcat's) are the caller's to fill.
std::optional<Denial> read_denial(std::string_view line);

// The layouts read_denial knows, each named by where it comes from.
struct DenialLayout {
    const char* name;
    const char* example;
};
extern const std::vector<DenialLayout> kDenialLayouts;

// Whether a denial concerns the library or its tool: their domains, their paths, the kit's
// types for them.
bool concerns_the_library(const Denial& d);

// The rule the policy lacks, in its own syntax: "allow vendor_mdm_boot
// vendor_mhi_sahara_device:chr_file getattr;", with the kit's type for the object where the
// denial names a type the node has only for want of a label.
std::string missing_rule(const Denial& d);

// The file of the integration kit the rule belongs in (examples/integration/sepolicy/...), and,
// when the object lacks its label, the file_contexts line that gives it.
std::string rule_file(const Denial& d);
std::optional<std::string> missing_label(const Denial& d);

// "denied { getattr } to vendor_mdm_boot on /dev/mhi_pipe_2 (device:chr_file)"
std::string denial_text(const Denial& d);

}  // namespace sim
