#include "plan/props_file.h"

#include <catalogue.h>
#include <quarnel_host.h>

#include <stdexcept>

#include "base/line_reader.h"
#include "base/suggest.h"
#include "base/text.h"
#include "read/bugreport.h"

namespace sim {
namespace {

constexpr std::size_t kPropertyValueMax = quarnel::contract::kLongestPropertyValue;
// The host store's size: keys of at most 255 bytes, 1024 of them.
constexpr std::size_t kStoreKeyMax = 255;
constexpr std::size_t kStoreEntries = 1024;
// Origins kept of the values a key was set to before; a key set a million times shows these.
constexpr std::size_t kHiddenMax = 8;

bool valid_key(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == '=' || c == '[' || c == ']') return false;
    }
    return true;
}

struct Line {
    bool property = false;
    bool if_unset = false;  // "key?=value": the build system's default, kept when already set
    std::string key;
    std::string value;
    std::string skipped;  // why the line was not a property, when it was not
};

// A key and value of getprop's "[key]: [value]".
Line getprop_property(std::string key, std::string value) {
    Line l;
    l.key = std::move(key);
    l.value = std::move(value);
    l.property = valid_key(l.key);
    if (!l.property) l.skipped = "'" + escaped(clipped(l.key)) + "' is not a property key";
    return l;
}

// "[ro.carrier]: [retus]" as getprop prints it, or build.prop's "key=value".
Line parse_line(const std::string& raw) {
    const std::string text = trim(raw);
    if (text.size() > 4 && text[0] == '[') {
        const std::size_t close = text.find("]: [");
        if (close != std::string::npos && text.back() == ']') {
            return getprop_property(text.substr(1, close - 1),
                                    text.substr(close + 4, text.size() - close - 5));
        }
    }
    Line l;
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) {
        const std::string word = text.substr(0, text.find_first_of(" \t"));
        l.skipped = word == "import"
                        ? "'" + escaped(clipped(text)) +
                              "' skipped: the simulator reads only the files "
                              "given (add it with --property-file)"
                        : "'" + escaped(clipped(text)) + "' is no property line; skipped";
        return l;
    }
    l.key = trim(std::string_view(text).substr(0, eq));
    l.value = trim(std::string_view(text).substr(eq + 1));
    if (!l.key.empty() && l.key.back() == '?') {
        l.if_unset = true;
        l.key = trim(l.key.substr(0, l.key.size() - 1));
    }
    l.property = valid_key(l.key);
    if (!l.property) l.skipped = "'" + escaped(clipped(l.key)) + "' is not a property key; skipped";
    return l;
}

void set(PropertyLayers& layers, const std::string& key, const std::string& value,
         const std::string& origin) {
    const auto [at, added] = layers.index.emplace(key, layers.values.size());
    if (added) {
        layers.values.push_back({key, value, origin, {}});
        return;
    }
    PropertyValue& v = layers.values[at->second];
    if (v.hidden.size() < kHiddenMax) {
        v.hidden.push_back(v.origin);
    } else {
        // The last place counts the origins left out: "and 3 more".
        const std::size_t more =
            v.hidden.size() == kHiddenMax ? 1 : std::stoull(v.hidden.back().substr(4)) + 1;
        if (v.hidden.size() == kHiddenMax) {
            v.hidden.push_back("");
        }
        v.hidden.back() = "and " + std::to_string(more) + " more";
    }
    v.value = value;
    v.origin = origin;
}

// A note's text is made only while it will be shown: a million junk lines cost a count.
template <typename Text>
void note(NoteList& notes, const Text& text) {
    if (notes.wants_text()) {
        notes.add(text());
    } else {
        ++notes.more;
    }
}

// A property read, at where() ("build.prop:7").
template <typename Where>
void take_property(PropertyLayers& layers, NoteList& notes, const Where& where, const Line& l) {
    if (!l.property) {
        note(notes, [&] { return "note: " + where() + ": " + l.skipped; });
        return;
    }
    if (l.value.size() > kPropertyValueMax) {
        note(notes, [&] {
            return "warning: " + where() + ": the value of " + escaped(clipped(l.key)) + " is " +
                   std::to_string(l.value.size()) + " bytes, longer than a property holds (" +
                   std::to_string(kPropertyValueMax) +
                   "); ignored, as the "
                   "device's property service does";
        });
        return;
    }
    if (l.if_unset) {
        const PropertyValue* v = layers.find(l.key);
        if (v != nullptr && !v->value.empty()) return;
    }
    set(layers, l.key, l.value, where());
}

// One line of a property file, at where().
template <typename Where>
void take_line(PropertyLayers& layers, NoteList& notes, const Where& where,
               const std::string& stripped) {
    if (stripped.empty() || stripped[0] == '#') return;
    take_property(layers, notes, where, parse_line(stripped));
}

void read_file(PropertyLayers& layers, const std::string& path, const std::string& shown) {
    NoteList notes;
    // A bugreport (.txt, or adb bugreport's .zip): the getprop dump of its SYSTEM PROPERTIES.
    if (const auto dump = bugreport_properties(path, shown)) {
        for (const CapturedProperty& p : *dump) {
            take_property(
                layers, notes, [&p] { return p.origin; }, getprop_property(p.key, p.value));
        }
        notes.append_to(layers.notes, "note: " + shown + ":");
        return;
    }
    LineReader in(path, shown);
    TextLine raw;
    while (in.next(raw)) {
        const auto where = [&] { return shown + ":" + std::to_string(raw.number); };
        if (raw.cut) {
            note(notes, [&] {
                return "note: " + where() + ": a line of more than " +
                       human_size(LineReader::kMaxLine) + "; skipped";
            });
            continue;
        }
        take_line(layers, notes, where, trim(raw.text));
    }
    notes.append_to(layers.notes, "note: " + shown + ":");
}

}  // namespace

const PropertyValue* PropertyLayers::find(const std::string& key) const {
    const auto at = index.find(key);
    return at == index.end() ? nullptr : &values[at->second];
}

PropertyLayers read_property_layers(const std::vector<std::string>& paths,
                                    const std::vector<std::string>& shown,
                                    const std::vector<std::pair<std::string, std::string>>& props) {
    PropertyLayers layers;
    for (std::size_t i = 0; i < paths.size(); ++i) read_file(layers, paths[i], shown[i]);
    // A key one slip away from one the library reads, while that one is left unset, is a typo;
    // the hundreds of other keys in a real build.prop are not the library's business.
    NoteList typos;
    for (const PropertyValue& v : layers.values) {
        if (library_reads(v.key) || v.value.empty()) continue;
        const std::string nearest = nearest_library_key(v.key);
        const PropertyValue* meant = nearest.empty() ? nullptr : layers.find(nearest);
        if (!nearest.empty() && (meant == nullptr || meant->value.empty())) {
            typos.add("warning: " + v.origin + ": " + unread_key_message(v.key));
        }
    }
    typos.append_to(layers.notes, "warning: keys that look like the library's:");
    for (const auto& [key, value] : props) {
        if (!library_reads(key))
            layers.notes.push_back("warning: --prop " + escaped(key) + ": " +
                                   unread_key_message(key));
        set(layers, key, value, "--prop");
    }
    return layers;
}

void load_property_layers(const PropertyLayers& layers, const std::vector<std::string>& reserved) {
    quarnel_property_reset();
    // The keys the library reads first: a getprop dump of a recent phone can hold more keys
    // than the host store, and those past its end are ones the library never asks for.
    for (const PropertyValue& v : layers.values) {
        if (!library_reads(v.key)) continue;
        if (quarnel_property_set(v.key.c_str(), v.value.c_str()) != 0) {
            throw std::runtime_error(v.origin + ": the property store refused " + v.key);
        }
    }
    for (const std::string& key : reserved) {
        const PropertyValue* v = layers.find(key);
        if (quarnel_property_set(key.c_str(), v != nullptr ? v->value.c_str() : "") != 0) {
            throw std::runtime_error("the property store refused " + key);
        }
    }
    for (const PropertyValue& v : layers.values) {
        if (library_reads(v.key) || v.key.size() > kStoreKeyMax) continue;
        // Refused with a key that fits: the store is full, and stays so for the rest.
        if (quarnel_property_set(v.key.c_str(), v.value.c_str()) != 0) break;
    }
}

std::vector<PropertyRead> properties_read(const PropertyLayers& layers) {
    std::vector<PropertyRead> read;
    auto add = [&](const std::string& key) {
        for (const PropertyRead& r : read) {
            if (r.key == key) return;
        }
        if (quarnel_property_read_count(key.c_str()) == 0) return;
        const PropertyValue* v = layers.find(key);
        if (v == nullptr || v->value.empty()) {
            read.push_back({key, "", v != nullptr ? v->origin : "",
                            v != nullptr ? v->hidden : std::vector<std::string>()});
        } else {
            read.push_back({key, v->value, v->origin, v->hidden});
        }
    };
    for (std::string_view key : library_keys()) add(std::string(key));
    // Only the keys that found a place in the store can have been read: the first ones that
    // fit, up to its size.
    std::size_t stored = 0;
    for (const PropertyValue& v : layers.values) {
        if (library_reads(v.key) || v.key.size() > kStoreKeyMax) continue;
        if (++stored > kStoreEntries) break;
        add(v.key);
    }
    return read;
}

}  // namespace sim
