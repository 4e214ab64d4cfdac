/*
 * Reads a property table from a text file into keys and rows. Each line is split by tabs or as
 * CSV; the first that is neither blank nor a comment becomes the header, and later ones must have
 * as many cells. The header fixes which column holds the label; the other cells line up with the
 * keys by position, so values[i] belongs to keys[i]. The first fault throws and no partial table
 * is returned, while a key the library does not read only adds a note.
 */
#include <fstream>
#include <set>

#include "plan.h"
#include "suggest.h"
#include "text.h"

namespace sim {
namespace {

// A value of 91 bytes passes and one of 92 is refused; the message below spells the number out, so
// both change together.
constexpr std::size_t kPropertyValueMax = 91;
constexpr char kLabelColumn[] = "sku";

[[noreturn]] void fail(const std::string& name, int line, const std::string& reason) {
    throw DeviceError(name + ":" + std::to_string(line) + ": " + reason);
}

std::vector<std::string> split_tsv(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // At the last cell tab is npos, and substr cuts the huge length to what is left. A
        // trailing tab yields a final empty cell.
        cells.push_back(trim(line.substr(start, tab - start)));
        if (tab == std::string::npos) return cells;
        start = tab + 1;
    }
}

// RFC 4180 cells on one line: "a ""quoted"" cell", plain cells trimmed.
std::vector<std::string> split_csv(const std::string& line, const std::string& name, int number) {
    // Lines arrive one at a time, so a quoted cell cannot run over a line break: it fails as not
    // closed.
    std::vector<std::string> cells;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::string cell;
        if (i < line.size() && line[i] == '"') {
            ++i;
            for (;;) {
                if (i >= line.size()) fail(name, number, "a quoted cell is not closed");
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        cell += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                cell += line[i++];
            }
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            if (i < line.size() && line[i] != ',') {
                fail(name, number, "text after a quoted cell");
            }
        } else {
            // After a trailing comma i equals the line's size, so this adds one last empty cell.
            const std::size_t comma = line.find(',', i);
            cell = trim(line.substr(i, comma - i));
            i = comma == std::string::npos ? line.size() : comma;
        }
        cells.push_back(cell);
        if (i >= line.size()) return cells;
        ++i;  // the comma
    }
}

bool valid_key(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key) {
        // The cast keeps bytes from 0x80 up, negative where char is signed, from being taken for
        // control characters.
        if (c == '=' || c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21) return false;
    }
    return true;
}

}  // namespace

SkuTable read_sku_table(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    if (!in) throw DeviceError(name + ": cannot be read");
    // The ending of path decides the format, not that of the name used in messages.
    const bool csv = ends_with(path, ".csv");

    SkuTable table;
    table.path = name;
    int label_column = -1;
    // Stays 0 until the header is read, which is how the loop and the check after it tell that
    // none has been found.
    std::size_t columns = 0;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string stripped = trim(line);
        if (stripped.empty() || stripped[0] == '#') continue;
        // The untrimmed line is split, so a leading tab still counts as an empty first cell.
        const std::vector<std::string> cells =
            csv ? split_csv(line, name, number) : split_tsv(line);

        if (columns == 0) {
            std::set<std::string> seen;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (cells[i] == kLabelColumn) {
                    if (label_column >= 0) {
                        fail(name, number,
                             "the label column " + std::string(kLabelColumn) +
                                 " appears twice in the header");
                    }
                    label_column = static_cast<int>(i);
                    continue;
                }
                if (!valid_key(cells[i])) {
                    fail(name, number,
                         "header cell " + std::to_string(i + 1) + " '" + cells[i] +
                             "' is not a property key");
                }
                if (!seen.insert(cells[i]).second) {
                    fail(name, number, "property key " + cells[i] + " appears twice in the header");
                }
                if (!library_reads(cells[i])) {
                    table.notes.push_back("warning: " + name + ":" + std::to_string(number) +
                                          ": column " + std::to_string(i + 1) + ": " +
                                          unread_key_message(cells[i]));
                }
                table.keys.push_back(cells[i]);
            }
            if (table.keys.empty()) fail(name, number, "the header names no property key");
            columns = cells.size();
            continue;
        }

        if (cells.size() != columns) {
            fail(name, number,
                 std::to_string(cells.size()) + " cells, the header has " +
                     std::to_string(columns) + (csv ? "" : " (cells are separated by tabs)"));
        }
        SkuRow row;
        row.line = number;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (static_cast<int>(i) == label_column) {
                row.label = cells[i];
                continue;
            }
            if (cells[i].size() > kPropertyValueMax) {
                // The label column adds no value, so the count so far is the index of this value's
                // key: with the header a, sku, b the cell under b finds one value stored and names
                // keys[1].
                fail(name, number,
                     "value of " + table.keys[row.values.size()] + " longer than 91 bytes");
            }
            row.values.push_back(cells[i]);
        }
        // The number counts the rows kept, not the file's lines.
        if (row.label.empty()) row.label = "row " + std::to_string(table.rows.size() + 1);
        table.rows.push_back(std::move(row));
    }
    if (columns == 0) throw DeviceError(name + ": no header line of property keys");
    if (table.rows.empty()) throw DeviceError(name + ": no SKU rows under the header");
    return table;
}

}  // namespace sim
