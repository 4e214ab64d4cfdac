/*
 * Turns one captured log line holding an SELinux avc record into a Denial, and a Denial into
 * advice on the policy. read_denial cuts out the verdict and the permissions, read_fields fills
 * the Denial from the key=value pairs, and object_of then matches its type or path to something
 * the library uses. The functions after it only read the finished Denial, and depend on its object
 * being set. kObjects ties the steps together: the types that identify an object are also those
 * the suggested rules and labels name.
 */
#include "read/denials.h"

#include <catalogue.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "base/text.h"

namespace sim {
namespace {

constexpr char kKitDir[] = "examples/integration/";
constexpr char kKit[] = "examples/integration/sepolicy/";

// clang-format off
// The library's objects as the integration kit labels them (its file_contexts and .te files):
// the type each has, the file that declares it, and the file_contexts entry that gives it.
constexpr struct {
    // One row for each DeniedObject but kOther, so a lookup of kOther finds nothing. The types
    // that are not empty differ from row to row, so the order of the rows does not affect a match
    // by type.
    DeniedObject object;
    const char* type;      // "" where the platform's type serves
    const char* declared;  // the kit's file that declares the type
    const char* label;     // its file_contexts entry, or for a mount "" (the fstab's context=)
} kObjects[] = {
    {DeniedObject::kPort,           "vendor_mhi_sahara_device",    "device.te", "/dev/mhi_(.*_)?pipe_2"},
    {DeniedObject::kEfsPartition,   "vendor_mdm_efs_block_device", "device.te", "/dev/block/(bootdevice/|platform/soc/[^/]+/)?by-name/mdm1m9kefs3(_a|_b)?"},
    {DeniedObject::kModemPartition, "vendor_mdm_block_device",     "device.te", "/dev/block/(bootdevice/|platform/soc/[^/]+/)?by-name/mdm1m9kefs[12]"},
    {DeniedObject::kByName,         "",                            "",          ""},
    {DeniedObject::kFsg,            "vendor_fsg_file",             "file.te",   "/vendor/fsg(/.*)?"},
    {DeniedObject::kFirmware,       "vendor_mdm_firmware_file",    "file.te",   ""},
    {DeniedObject::kTool,           "vendor_ks_exec",              "vendor_ks.te", "/vendor/bin/ks"},
};

// The domains of the kit: the library runs in its caller's, the transfer tool in its own.
constexpr struct {
    // Compared whole with a denial's source, which type_of has already cut down to the bare type.
    const char* domain;
    const char* file;
} kDomains[] = {
    {"vendor_mdm_boot", "vendor_mdm_boot.te"},
    {"vendor_ks",       "vendor_ks.te"},
};

// The types a node or file has when no file_contexts entry names it: a rule for them would
// open every such node to the domain (and the platform's neverallow rules refuse most).
constexpr const char* kUnlabelledTypes[] = {
    "device", "block_device", "unlabeled", "vendor_file", "system_file", "tmpfs", "default_prop",
};
// clang-format on

// The type of an SELinux context, "u:r:vendor_mdm_boot:s0" -> "vendor_mdm_boot".
std::string type_of(std::string_view context) {
    // For "u:r:vendor_mdm_boot:s0" the colons are at 1, 3 and 19, so the type is the 15 characters
    // from 4. With fewer colons it falls back: without a third, all after the second; with only
    // one, all after it; with none, the whole text.
    const std::size_t first = context.find(':');
    if (first == std::string_view::npos) return std::string(context);
    const std::size_t second = context.find(':', first + 1);
    if (second == std::string_view::npos) return std::string(context.substr(first + 1));
    const std::size_t third = context.find(':', second + 1);
    return std::string(context.substr(
        second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1));
}

// Upper case only: nibble in unhexed counts from 'A', and a bare lower-case word such as cafe must
// stay a word.
bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// auditd writes a path holding a blank or a quote as hex, unquoted: path=2F6465762F...
std::string unhexed(std::string_view value) {
    // A value that is not whole pairs of hex digits is plain text and is returned unchanged, so
    // bare names such as ks come through.
    if (value.size() < 2 || value.size() % 2 != 0 ||
        !std::all_of(value.begin(), value.end(), hex_digit)) {
        return std::string(value);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); i += 2) {
        const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
        // "2F" gives 2 * 16 + 15 = 47, a '/', so 2F646576 reads as /dev.
        out += static_cast<char>(nibble(value[i]) * 16 + nibble(value[i + 1]));
    }
    return out;
}

// The fields after "for": key=value, a value "quoted" or bare up to the next blank.
void read_fields(std::string_view rest, Denial& d) {
    // i moves past an '=' on every round, so the loop ends on any input. A key given twice takes
    // its last value, except that a name cannot replace a path.
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        const std::size_t eq = rest.find('=', i);
        if (eq == std::string_view::npos) break;
        const std::string_view key = rest.substr(i, eq - i);
        std::string_view value;
        if (eq + 1 < rest.size() && rest[eq + 1] == '"') {
            const std::size_t close = rest.find('"', eq + 2);
            // A quote left open, as in a line cut short, takes all that remains as its value; i
            // then lies past the end and the loop stops.
            const std::size_t end = close == std::string_view::npos ? rest.size() : close;
            value = rest.substr(eq + 2, end - eq - 2);
            i = end + 1;
        } else {
            const std::size_t end = std::min(rest.find(' ', eq + 1), rest.size());
            value = rest.substr(eq + 1, end - eq - 1);
            i = end;
        }
        // Words without an '=' run into the next key, so "foo bar=1" gives the key "foo bar". That
        // pair is dropped; i already stands after its value, so reading goes on with the next one.
        if (key.find(' ') != std::string_view::npos) continue;
        const bool quoted = eq + 1 < rest.size() && rest[eq + 1] == '"';
        if (key == "path") {
            d.path = quoted ? std::string(value) : unhexed(value);
            // Keeps the full path whichever order the fields come in: a later name= is ignored,
            // and an earlier one has just been overwritten.
            d.whole_path = true;
        } else if (key == "name" && !d.whole_path) {
            d.path = quoted ? std::string(value) : unhexed(value);
        } else if (key == "scontext") {
            d.source = type_of(value);
        } else if (key == "tcontext") {
            d.target = type_of(value);
        } else if (key == "tclass") {
            d.tclass = std::string(value);
        } else if (key == "permissive") {
            d.permissive = value == "1";
        } else if (key == "comm") {
            d.comm = quoted ? std::string(value) : unhexed(value);
        }
    }
}

std::string last_part(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The type decides first, since a node with the kit's label is known whatever its path. Failing
// that, the path or its last part is tried, and last the class and source together.
DeniedObject object_of(const Denial& d) {
    for (const auto& o : kObjects) {
        // The by-name row has an empty type; without this test a record lacking tcontext, whose
        // target is empty, would match it.
        if (*o.type != '\0' && d.target == o.type) return o.object;
    }
    const std::string& p = d.path;
    const std::string name = last_part(p);
    // Takes mhi_pipe_2 and names with an instance between the two parts, but not mhi_pipe_12,
    // which does not end in pipe_2.
    if (starts_with(name, "mhi_") && ends_with(name, "pipe_2")) return DeniedObject::kPort;
    // A prefix, so that the _a and _b partitions match as well as the plain name.
    if (starts_with(name, "mdm1m9kefs3")) return DeniedObject::kEfsPartition;
    if (name == "mdm1m9kefs1" || name == "mdm1m9kefs2" || name == "mdmddr")
        return DeniedObject::kModemPartition;
    if (name == "by-name" || (d.whole_path && ends_with(p, "/by-name")))
        return DeniedObject::kByName;
    // A bare "fsg" counts only when the record gave name= alone. With a full path the directory
    // decides, so /data/fsg is not taken for the library's.
    if (starts_with(p, quarnel::contract::kFsgDir) || (!d.whole_path && name == "fsg") ||
        ends_with(name, ".img.gz")) {
        return DeniedObject::kFsg;
    }
    if (starts_with(p, "/vendor/firmware_mnt") || starts_with(p, "/firmware") ||
        (!d.whole_path && (name == "firmware_mnt" || name == "firmware")) ||
        ends_with(name, ".mbn") || ends_with(name, ".elf")) {
        return DeniedObject::kFirmware;
    }
    if (p == quarnel::contract::kTransferTool || (!d.whole_path && name == "ks"))
        return DeniedObject::kTool;
    // A block node named by its device ("sda23"): the library writes the EFS partition and no
    // other block device.
    if (d.tclass == "blk_file" && d.source == "vendor_mdm_boot") return DeniedObject::kEfsPartition;
    return DeniedObject::kOther;
}

// Returns the end of kObjects for kOther, so a caller must rule that out before it reads the row.
const auto* object_row(DeniedObject object) {
    return std::find_if(std::begin(kObjects), std::end(kObjects),
                        [object](const auto& o) { return o.object == object; });
}

// True only when the object has a row with a type of its own and the denial names one of the
// generic types instead. missing_rule and missing_label read the row without a further check
// because a true result proves it exists. A target with some other specific type gives false, and
// the rule then names that type as logged.
bool unlabelled(const Denial& d) {
    const auto* row = object_row(d.object);
    if (row == std::end(kObjects) || *row->type == '\0' || d.target == row->type) return false;
    return std::any_of(std::begin(kUnlabelledTypes), std::end(kUnlabelledTypes),
                       [&d](const char* t) { return d.target == t; });
}

}  // namespace

// clang-format off
const std::vector<DenialLayout> kDenialLayouts = {
    {"logcat (logd's copy of the kernel's audit record, under the denied process's pid and name; any -v layout)",
     "01-02 14:00:00.123  1234  1234 W mdm_boot: type=1400 audit(0.0:12): avc: denied { getattr } for path=\"/dev/mhi_pipe_2\" ..."},
    {"logcat (userspace object managers' own decisions, tag SELinux or auditd)",
     "01-02 14:00:00.123   612   612 E SELinux : avc:  denied  { find } for pid=1234 uid=1000 name=... scontext=... tclass=service_manager permissive=0"},
    {"kernel log (dmesg, a bugreport's KERNEL LOG section, logcat -b kernel)",
     "[   12.345678] audit: type=1400 audit(1700000000.123:45): avc:  denied  { getattr } for ..."},
    {"auditd's log (/var/log/audit/audit.log, ausearch -m avc)",
     "type=AVC msg=audit(1700000000.123:45): avc:  denied  { getattr } for ..."},
};
// clang-format on

std::optional<Denial> read_denial(std::string_view line) {
    const std::size_t avc = line.find("avc:");
    if (avc == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(avc + 4);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    Denial d;
    if (starts_with(rest, "denied")) {
        rest.remove_prefix(6);
    } else if (starts_with(rest, "granted")) {
        d.granted = true;
        rest.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    const std::size_t open = rest.find('{');
    const std::size_t close = rest.find('}');
    // The brace must follow the verdict closely: "denied  { getattr }" has it at 2. A brace
    // further on belongs to other text that merely mentions avc.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        open > 4) {
        return std::nullopt;
    }
    d.perms = trim(rest.substr(open + 1, close - open - 1));
    rest = rest.substr(close + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (starts_with(rest, "for ")) rest.remove_prefix(4);
    read_fields(rest, d);
    // A rule cannot be written without a source and a class, so a record cut off before them is
    // refused. A missing target is let through.
    if (d.source.empty() || d.tclass.empty()) return std::nullopt;
    // Must come after read_fields, as it reads the target, path, class and source.
    d.object = object_of(d);

    // Where the line came from, and its own time when the record carries one.
    const std::size_t audit = line.find("audit(");
    // The narrow tests come first: auditd's and the kernel's lines hold "audit(" too, and would
    // otherwise be named logcat's. The numbers are places in kDenialLayouts, so the table's order
    // must stay in step with them.
    if (starts_with(line, "type=AVC msg=audit(") || starts_with(line, "type=USER_AVC")) {
        d.layout = kDenialLayouts[3].name;
    } else if (line.find("] audit: ") != std::string_view::npos ||
               (starts_with(line, "[") && line.find("] type=1400 ") != std::string_view::npos) ||
               starts_with(line, "<")) {
        d.layout = kDenialLayouts[2].name;
    } else if (audit != std::string_view::npos) {
        d.layout = kDenialLayouts[0].name;
    } else {
        d.layout = kDenialLayouts[1].name;
    }
    if (audit != std::string_view::npos) {
        // audit(SECONDS.MILLIS:SERIAL): logd writes 0.0 for the records it passes on.
        const std::string stamp(line.substr(audit + 6, 24));
        char* end = nullptr;
        const double seconds = std::strtod(stamp.c_str(), &end);
        // The threshold drops logd's 0.0, leaving time_us empty so that the caller can put in the
        // line's own time.
        if (end != stamp.c_str() && seconds > 1e8) {
            // A double near 1700000000 is exact only to about a quarter of a microsecond; adding a
            // half rounds to the nearest one where plain truncation could fall one short.
            d.time_us = static_cast<long long>(seconds * 1e6 + 0.5);
        }
    }
    return d;
}

bool concerns_the_library(const Denial& d) {
    for (const auto& k : kDomains) {
        if (d.source == k.domain) return true;
    }
    // Catches a failure to start the caller itself, where the source may be another domain and the
    // object is none of those in kObjects.
    if (d.source == "vendor_mdm_boot_exec" || d.target == "vendor_mdm_boot_exec") return true;
    return d.object != DeniedObject::kOther;
}

std::string missing_rule(const Denial& d) {
    const auto* row = object_row(d.object);
    const std::string target = unlabelled(d) ? row->type : d.target;
    // perms is trimmed, so a blank inside it means more than one permission, which the policy
    // language wants in braces: "read open" becomes { read open }.
    const bool several = d.perms.find(' ') != std::string::npos;
    return "allow " + d.source + " " + target + ":" + d.tclass + " " +
           (several ? "{ " + d.perms + " }" : d.perms) + ";";
}

std::string rule_file(const Denial& d) {
    for (const auto& k : kDomains) {
        if (d.source == k.domain) return std::string(kKit) + k.file;
    }
    // For a domain outside the kit the result is a sentence rather than a path, so it is fit for a
    // message but not for opening a file.
    return "the policy of the " + d.source + " domain (the kit's caller runs in vendor_mdm_boot: " +
           "is it started from /vendor/bin/mdm_boot, labelled vendor_mdm_boot_exec in " + kKit +
           "file_contexts?)";
}

std::optional<std::string> missing_label(const Denial& d) {
    if (!unlabelled(d)) return std::nullopt;
    const auto* row = object_row(d.object);
    // Only the firmware row gets here with an empty label: the by-name row has none either, but
    // unlabelled has already refused it for its empty type.
    if (*row->label == '\0') {
        // FAT keeps no labels: the firmware partition's files take the mount's context=.
        return std::string("the mount's context=u:object_r:") + row->type + ":s0 (" + kKitDir +
               "fstab.mdm; the denial names it " + d.target +
               ": the partition is mounted without it), its type declared in " + kKit +
               row->declared;
    }
    return std::string(row->label) + " u:object_r:" + row->type + ":s0 in " + kKit +
           "file_contexts (the denial names it " + d.target +
           ": it has no label of its own), its type declared in " + kKit + row->declared;
}

std::string denial_text(const Denial& d) {
    // The path comes from the capture and may have been decoded from hex, so it can hold blanks,
    // quotes or control characters; it is escaped before it is shown. A record with neither path
    // nor name reads "an object".
    std::string text = std::string(d.granted ? "granted" : "denied") + " { " + d.perms + " } to " +
                       d.source + " on " + (d.path.empty() ? "an object" : escaped(d.path)) + " (" +
                       d.target + ":" + d.tclass + ")";
    if (d.permissive) text += ", permissive";
    return text;
}

}  // namespace sim
