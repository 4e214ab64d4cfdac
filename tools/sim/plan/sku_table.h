// A matrix's SKU table (one row a SKU, one column a property key) and the SKUs its run may let
// trip --fail-on.
#pragma once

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
    std::vector<std::string> notes;  // "warning: ..." for columns the library never reads
};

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
