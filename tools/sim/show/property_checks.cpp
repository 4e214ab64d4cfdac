#include "show/property_checks.h"

#include <catalogue.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/text.h"
#include "devices.h"

namespace sim {
namespace contract = quarnel::contract;
namespace {

const CapturedProperty* find(const std::vector<CapturedProperty>& properties,
                             std::string_view key) {
    const CapturedProperty* found = nullptr;
    for (const CapturedProperty& p : properties) {
        if (p.key == key) found = &p;  // the last one set wins, as in a layered file
    }
    return found;
}

// "[ro.carrier]: [vzw] (bugreport.txt:812)": the property as the capture shows it.
std::string shown(const CapturedProperty& p) {
    return "[" + escaped(p.key) + "]: [" + escaped(p.value) + "] (" + escaped(p.origin) + ")";
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The value the device profile makes of a property, as the archive names carry it; nullopt
// when the profile takes none (unset, empty, or holding a '/').
std::optional<std::string> profile_value(const std::vector<CapturedProperty>& properties,
                                         std::string_view key) {
    const CapturedProperty* p = find(properties, key);
    if (p == nullptr || p->value.empty() || p->value.find('/') != std::string::npos) {
        return std::nullopt;
    }
    return lower(p->value);
}

// "b_factory=0, b_device=1, ..." as logged: the flag's value, or -1 when it is not logged.
int flag(const std::string& flags, std::string_view name) {
    const std::string key = std::string(name) + "=";
    const std::size_t at = flags.find(key);
    if (at == std::string::npos) return -1;
    return std::atoi(flags.c_str() + at + key.size());
}

// The slot the properties name against the EFS partition the copy wrote and the one the tool
// was given.
void check_slot(const BootOutcome& o, const std::vector<CapturedProperty>& properties,
                std::vector<std::string>& notes) {
    const CapturedProperty* p = find(properties, contract::kSlotSuffixKey);
    const std::string suffix = p != nullptr ? p->value : "";
    const std::string origin = p != nullptr ? shown(*p) : "ro.boot.slot_suffix unset in them";
    if (o.fsg.partition && !o.fsg.partition->empty()) {
        // The copy takes any suffix that does not start with _b as slot A.
        const std::string wanted =
            starts_with(suffix, "_b") ? contract::kEfsPartitionB : contract::kEfsPartitionA;
        if (*o.fsg.partition != wanted) {
            notes.push_back("the properties say " + origin + ", but the log writes " +
                            escaped(file_name(*o.fsg.partition)) +
                            " (\"Opening the file path: " + escaped(*o.fsg.partition) +
                            "\"), the other slot's EFS partition: the boot saw " +
                            "another slot than these properties name");
        }
    }
    if (o.transfer.command) {
        // The image map appends the suffix whole to the A/B partitions it names.
        const std::string efs = file_name(contract::kEfsPartitionA);
        const std::string base = efs.substr(0, efs.size() - 2);  // "mdm1m9kefs3"
        std::istringstream words(*o.transfer.command);
        for (std::string w; words >> w;) {
            const std::size_t at = w.find("/" + base);
            if (at == std::string::npos) continue;
            const std::string given = w.substr(at + 1);
            if (given != base + suffix) {
                notes.push_back("the properties say " + origin + ", but the tool was given " +
                                escaped(given) + " (\"Running '... " + escaped(w) + " ...'\")");
            }
        }
    }
}

// Secure hardware against the swap of sec.elf for kiv.sec that the log shows, or does not.
void check_secure(const BootOutcome& o, const std::vector<CapturedProperty>& properties,
                  std::vector<std::string>& notes) {
    const CapturedProperty* p = find(properties, contract::kSecureHardwareKey);
    const bool secure = p != nullptr && p->value == "1";
    const TransferStory& t = o.transfer;
    if (!secure && !t.fuse_updates.empty()) {
        notes.push_back("the properties say " +
                        (p != nullptr ? shown(*p) : std::string("ro.boot.secure_hardware unset")) +
                        ", but the log swaps the secure image (\"Updated fuse file: " +
                        escaped(t.fuse_updates.front()) + "\"), which the library does only for 1");
    }
    if (secure && t.fuse_updates.empty() && t.command &&
        t.command->find("sec.elf") != std::string::npos) {
        notes.push_back("the properties say " + shown(*p) +
                        ", but the tool was served sec.elf, not kiv.sec, and the log shows no "
                        "\"Updated fuse file\": the boot saw no secure hardware");
    }
}

// Each field of the first archive name the ladder tried against the property it comes from.
void check_archive_fields(const BootOutcome& o, const std::vector<CapturedProperty>& properties,
                          std::vector<std::string>& notes) {
    const FsgStory& f = o.fsg;
    if (!f.ran || f.attempts.empty()) return;
    const std::string first = file_name(f.attempts.front().path);
    const std::string tried = "the first choice the log tried, " + escaped(first);
    const int factory = flag(f.flags, "b_factory");
    const auto said = [&](std::string_view key, const std::string& what) {
        const CapturedProperty* p = find(properties, key);
        notes.push_back("the properties say " +
                        (p != nullptr ? shown(*p) : std::string(key) + " unset") + ", but " + what);
    };
    // The flags the profile logged, against the properties they stand for.
    struct FlagKey {
        const char* flag;
        std::string_view key;
    };
    const std::optional<std::string> fsg_id = profile_value(properties, contract::kFsgIdKey);
    const FlagKey flag_keys[] = {
        {"b_device", contract::kDeviceKey},
        {"b_carrier", fsg_id ? contract::kFsgIdKey : contract::kCarrierKey},
        {"b_multisim", contract::kMultisimKey},
        {"b_radio", contract::kRadioKey},
    };
    for (const FlagKey& fk : flag_keys) {
        const int logged = flag(f.flags, fk.flag);
        if (logged < 0) continue;
        const bool set = profile_value(properties, fk.key).has_value();
        if (set != (logged == 1)) {
            said(fk.key, "the log's profile has " + std::string(fk.flag) + "=" +
                             std::to_string(logged) + " (\"open_gzfsg: ... " + fk.flag + "=" +
                             std::to_string(logged) + "\")");
        }
    }

    // The revision name the board's rules give the property's revision.
    const std::optional<std::string> device_value = profile_value(properties, contract::kDeviceKey);
    std::string device = device_value ? device_value->substr(0, device_value->find('_')) : "";
    std::string revision;
    for (const quarnel::hwrev::Device& d : quarnel::hwrev::kDevices) {
        if (device != d.codename) continue;
        const CapturedProperty* hwrev = find(properties, contract::kHwRevKey);
        if (hwrev == nullptr || hwrev->value.empty()) break;
        const auto value =
            static_cast<std::uint32_t>(std::strtoull(hwrev->value.c_str(), nullptr, 16));
        revision = quarnel::hwrev::revision_name(d.rules, value);
        if (f.hw_revision && *f.hw_revision != revision) {
            notes.push_back("the properties say " + shown(*hwrev) + ", which the " + device +
                            " board's rules name \"" + revision + "\", but the log has \"" +
                            "kiv_hw_rev_str is " + escaped(*f.hw_revision) + "\"");
        }
    }

    // The name's fields, in the order of the first choice's patterns.
    const std::vector<std::string> fields = name_fields(first);
    if (flag(f.flags, "b_device") != 1 || flag(f.flags, "b_radio") != 1) return;
    std::vector<std::pair<std::string_view, std::optional<std::string>>> expected;
    expected.emplace_back(contract::kDeviceKey,
                          device.empty() ? std::nullopt : std::optional(device + revision));
    if (factory != 1 && flag(f.flags, "b_carrier") == 1) {
        expected.emplace_back(fsg_id ? contract::kFsgIdKey : contract::kCarrierKey,
                              fsg_id ? fsg_id : profile_value(properties, contract::kCarrierKey));
    }
    if (flag(f.flags, "b_multisim") == 1) {
        expected.emplace_back(contract::kMultisimKey,
                              profile_value(properties, contract::kMultisimKey));
    }
    std::optional<std::string> radio = profile_value(properties, contract::kRadioKey);
    if (radio && starts_with(*radio, "0x")) {
        radio = std::to_string(std::strtoull(radio->c_str(), nullptr, 16));
    }
    expected.emplace_back(contract::kRadioKey, radio);
    if (expected.size() != fields.size()) return;  // a layout these flags do not make
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [key, value] = expected[i];
        if (!value || *value == fields[i]) continue;
        said(key,
             tried + ", carries " + escaped(fields[i]) + " where they make " + escaped(*value));
    }
}

}  // namespace

std::vector<std::string> property_contradictions(const BootOutcome& o,
                                                 const std::vector<CapturedProperty>& properties) {
    std::vector<std::string> notes;
    if (properties.empty()) return notes;
    check_slot(o, properties, notes);
    check_secure(o, properties, notes);
    check_archive_fields(o, properties, notes);
    return notes;
}

}  // namespace sim
