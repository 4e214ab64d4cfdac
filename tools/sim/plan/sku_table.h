// A matrix's SKU table (one row a SKU, one column a property key) and the SKUs its run may let
// trip --fail-on.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct SkuRow {
    int line = 0;                     // in the file, for messages
    std::string label;                // the "sku" cell, or "row N"
    std::vector<std::string> values;  // one per key; empty makes the key absent
};

struct SkuTable {
    std::string path;               // as the user named it
    std::vector<std::string> keys;  // property keys, the "sku" column left out
    std::vector<SkuRow> rows;
    int header_line = 0;  // in the file
    // "warning: NAME:LINE: column N: ..." for each column the library never reads, each value
    // it would ignore and each row that sets nothing it reads (the first few of each kind
    // kept, then "... and N more"); warnings counts them all, which --strict fails on.
    std::vector<std::string> notes;
    std::size_t warnings = 0;
};

// The device's value of key under a matrix row: what the property files and --prop give it
// ("" for absent), and whether a --prop sets it, which wins over the row.
struct DeviceValue {
    std::string value;
    bool from_prop = false;
};

// Adds to table a warning for each row that sets no key the FSG provisioning reads: each of its
// cells is empty where the device has no value, or under a --prop, which wins over the row.
// Such a row judges the device as it stands, not the SKU.
void check_rows_set_something(SkuTable& table,
                              const std::function<DeviceValue(const std::string&)>& device);

// A SKU that may trip --fail-on without failing it, and where it was allowed: "--allow" or
// "FILE:LINE" of an --allow-file, as the messages name it.
struct AllowedSku {
    std::string sku;
    std::string where;
};

// Tab-separated unless the name ends in ".csv" (then commas, with "quoted" cells).
// display_name is used in messages ("name:line: reason"). Throws DeviceError.
SkuTable read_sku_table(const std::string& path, const std::string& display_name);

// The SKUs of an --allow-file: one a line, blank lines and '#' comments (a whole line, or
// after a blank) skipped; display_name is used in messages and in AllowedSku::where. Throws
// DeviceError.
std::vector<AllowedSku> read_allow_file(const std::string& path, const std::string& display_name);

// Throws, naming where it was allowed, for an allowed SKU that table does not hold: UsageError
// for an --allow, DeviceError for a line of an --allow-file.
void check_allowed(const SkuTable& table, const std::vector<AllowedSku>& allow);

}  // namespace sim
