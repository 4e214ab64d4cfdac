// The SKU table of a matrix run: a header of property keys, one SKU a row.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// A table that cannot be read; the message is "path:line: reason".
class TableError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SkuRow {
    int line = 0;                     // in the file, for messages
    std::string label;                // the "sku" cell, or "row N"
    std::vector<std::string> values;  // one per key; empty makes the key absent
};

struct SkuTable {
    std::string path;               // as the user named it
    std::vector<std::string> keys;  // property keys, the "sku" column left out
    std::vector<SkuRow> rows;
    std::vector<std::string> notes;  // columns the library never reads
};

// Tab-separated unless the name ends in ".csv" (then commas, with "quoted" cells).
// display_name is used in messages. Throws TableError.
SkuTable read_sku_table(const std::string& path, const std::string& display_name);

}  // namespace sim
