// The simulator's property-file reader (build.prop and getprop dumps, in any encoding) on any
// bytes: every value it keeps fits a property, every key is one, notes stay a screenful, and
// a file it cannot read is a DeviceError naming it.
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "fuzz_support.h"
#include "plan/props_file.h"

namespace {

constexpr char kPath[] = "/tmp/fuzz.prop";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::require_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::write_file(kPath, std::string_view(reinterpret_cast<const char*>(data), size));
    sim::PropertyLayers layers;
    try {
        layers = sim::read_property_layers({kPath, kPath}, {"a.prop", "b.prop"},
                                           {{"ro.carrier", "retus"}});
    } catch (const sim::DeviceError& e) {
        if (std::string(e.what()).rfind("a.prop: ", 0) != 0) {
            fuzz::fail("an error not naming the file", e.what());
        }
        return 0;
    }
    // Two files of at most ten notes and a summary each, and at most ten typo warnings and a
    // summary.
    if (layers.notes.size() > 2 * 11 + 11) fuzz::fail("notes not summarised");
    if (layers.index.size() != layers.values.size()) fuzz::fail("index out of step");
    for (std::size_t i = 0; i < layers.values.size(); ++i) {
        const sim::PropertyValue& v = layers.values[i];
        if (v.value.size() > 91) fuzz::fail("a value longer than a property holds", v.key);
        if (v.key.empty()) fuzz::fail("an empty key");
        for (char c : v.key) {
            if (static_cast<unsigned char>(c) <= 0x20 || c == '=') fuzz::fail("a bad key", v.key);
        }
        if (layers.find(v.key) != &v) fuzz::fail("find misses", v.key);
        if (v.hidden.size() > 9) fuzz::fail("origins kept without bound", v.key);
    }
    const sim::PropertyValue* carrier = layers.find("ro.carrier");
    if (carrier == nullptr || carrier->value != "retus" || carrier->origin != "--prop") {
        fuzz::fail("--prop did not win");
    }
    return 0;
}
