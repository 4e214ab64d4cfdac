// The simulator's SKU-table reader (tab- or comma-separated, any encoding) on any bytes: every
// row it accepts has a value per key that fits a property and a one-line label, and anything
// it cannot read is a DeviceError naming the file, never another exception.
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "fuzz_support.h"
#include "plan/sku_table.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::require_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the kind: the name decides how cells are separated.
    const bool csv = data[0] & 1;
    const std::string path = csv ? "/tmp/fuzz-skus.csv" : "/tmp/fuzz-skus.tsv";
    const std::string name = csv ? "skus.csv" : "skus.tsv";
    fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    sim::SkuTable table;
    try {
        table = sim::read_sku_table(path, name);
    } catch (const sim::DeviceError& e) {
        if (std::string(e.what()).rfind(name + ":", 0) != 0) {
            fuzz::fail("an error not naming the file", e.what());
        }
        return 0;
    }
    if (table.keys.empty() || table.rows.empty()) fuzz::fail("a table without keys or rows");
    if (table.keys.size() > 1000) fuzz::fail("more keys than a table may hold");
    if (table.notes.size() > 11) fuzz::fail("notes not summarised");
    for (const std::string& key : table.keys) {
        if (key.empty() || key.size() > 255 || key == "sku") fuzz::fail("a bad key", key);
    }
    for (const sim::SkuRow& row : table.rows) {
        if (row.values.size() != table.keys.size()) fuzz::fail("a row out of step with keys");
        if (row.label.empty()) fuzz::fail("an empty label");
        for (char c : row.label) {
            if (static_cast<unsigned char>(c) < 0x20) fuzz::fail("a label of two lines");
        }
        for (const std::string& v : row.values) {
            if (v.size() > 91) fuzz::fail("a value longer than a property holds", v);
        }
        if (row.line < 2) fuzz::fail("a row on the header's line");
    }
    return 0;
}
