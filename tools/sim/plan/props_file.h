// The device's properties as a phone's people have them: build.prop files (key=value, with
// import lines and other directives) and `adb shell getprop` dumps ([key]: [value]), several
// laid over each other, then the command line's --prop. Each value keeps where it came from.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sim {

struct PropertyValue {
    std::string key;
    std::string value;                // "" makes the key absent, as on the device
    std::string origin;               // "build.prop:7", "--prop"
    std::vector<std::string> hidden;  // earlier origins this one was laid over, the first few
                                      // and then "and N more"
};

struct PropertyLayers {
    std::vector<PropertyValue> values;  // in the order the keys were first set
    std::vector<std::string> notes;     // "note: getprop.txt:3: ...": lines skipped, keys unread
    std::unordered_map<std::string, std::size_t> index;  // key to its place in values

    const PropertyValue* find(const std::string& key) const;
};

// Reads the files in order (later ones win), then the --prop values. shown are the names
// used in origins and notes, one per path. Throws DeviceError for a file that cannot be read.
PropertyLayers read_property_layers(const std::vector<std::string>& paths,
                                    const std::vector<std::string>& shown,
                                    const std::vector<std::pair<std::string, std::string>>& props);

struct PropertyRead {
    std::string key;
    std::string value;   // "" when the key was absent
    std::string origin;  // where the value (or the emptying) came from; "" when never set
    std::vector<std::string> hidden;
};

// The keys the library asked for since the store was loaded, the ones it always reads
// first, each with its value and where that came from.
std::vector<PropertyRead> properties_read(const PropertyLayers& layers);

// Loads the layers into the host property store (the library's system properties), emptied
// first: the keys the library reads, then the reserved ones (a SKU table's, set over them
// next; absent unless the layers hold them), then the others while the store has room.
// Throws std::runtime_error when the store refuses a value.
void load_property_layers(const PropertyLayers& layers,
                          const std::vector<std::string>& reserved = {});

}  // namespace sim
