#include "plan/sku_table.h"

#include <catalogue.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include "base/errors.h"
#include "base/line_reader.h"
#include "base/suggest.h"
#include "base/text.h"
#include "cli/options.h"

namespace sim {
namespace {

constexpr std::size_t kPropertyValueMax = quarnel::contract::kLongestPropertyValue;
// The host property store holds keys of at most 255 bytes, 1024 of them; the library's own
// keys and the device's take some of that room.
constexpr std::size_t kKeyMax = 255;
constexpr std::size_t kColumnsMax = 1000;
// A quoted cell may run over lines; past this much, a quote was left open.
constexpr std::size_t kRecordMax = 64 * 1024;
constexpr char kLabelColumn[] = "sku";

[[noreturn]] void fail(const std::string& name, long long line, const std::string& reason) {
    throw DeviceError(name + ":" + std::to_string(line) + ": " + reason);
}

// column counts from 0, as the loops over cells do; the message counts from 1, so index 2 reads
// "column 3".
[[noreturn]] void fail(const std::string& name, long long line, std::size_t column,
                       const std::string& reason) {
    fail(name, line, "column " + std::to_string(column + 1) + ": " + reason);
}

// Empty cells are kept, at the end too: "a", tab, tab gives three cells, the last two empty, so a
// row's cell count stays comparable with the header's. Without a further tab, tab - start is a
// huge length, which substr cuts to the rest of the line.
std::vector<std::string> split_tsv(std::string_view line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        cells.push_back(trim(line.substr(start, tab - start)));
        if (tab == std::string_view::npos) return cells;
        start = tab + 1;
    }
}

// Counts c outside "quoted" parts of line.
std::size_t count_outside_quotes(std::string_view line, char c) {
    // A doubled quote inside a quoted cell flips the state twice and so leaves it as it was.
    std::size_t n = 0;
    bool quoted = false;
    for (char x : line) {
        if (x == '"') quoted = !quoted;
        if (x == c && !quoted) ++n;
    }
    return n;
}

// RFC 4180 records as Excel writes them: "a ""quoted"" cell", quoted cells holding the
// separator or line breaks (the record then runs over lines), plain cells trimmed. The
// separator is ',' unless the first record has none and ';' instead, as Excel writes CSV where
// the decimal separator is a comma.
class CsvReader {
  public:
    // Keeps references only, so the reader and the name must outlive it. Nothing is read until
    // next is called, which lets read_sku_table build one for a tab-separated table as well.
    CsvReader(LineReader& in, const std::string& name) : in_(in), name_(name) {}

    // The next record that does not start on a blank or '#' line; false at the end. number
    // is the line it starts on.
    bool next(std::vector<std::string>& cells, long long& number) {
        TextLine line;
        for (;;) {
            if (!in_.next(line)) return false;
            if (line.cut) fail(name_, line.number, "a line of more than 64 KiB");
            // Only a line that starts a record is tested here. Lines that continue a quoted cell
            // are fetched by split, so a blank line or one starting with '#' inside quotes stays
            // part of the cell.
            const std::string stripped = trim(line.text);
            if (!stripped.empty() && stripped[0] != '#') break;
        }
        // Settled once, on the header's first line, and kept for the whole table. "sku;ro.a" gives
        // ';', while "sku,ro.a;b" and a header of one column give ','. A comma within quotes does
        // not count, so a quoted "a,b" followed by ;c still gives ';'.
        if (separator_ == '\0') {
            separator_ = count_outside_quotes(line.text, ',') == 0 &&
                                 count_outside_quotes(line.text, ';') > 0
                             ? ';'
                             : ',';
        }
        number = line.number;
        split(std::string(line.text), line.number, cells);
        return true;
    }

  private:
    // Cuts one record into cells, fetching more lines from in_ while a quoted cell is open. text
    // is a copy because each fetched line replaces it. number moves on with those lines, while
    // start stays on the record's first line, where an unclosed quote is reported.
    void split(std::string text, long long number, std::vector<std::string>& cells) {
        const long long start = number;
        std::size_t size = 0;
        cells.clear();
        std::size_t i = 0;
        for (;;) {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            std::string cell;
            if (i < text.size() && text[i] == '"') {
                ++i;
                for (;;) {
                    if (i >= text.size()) {
                        // A line break inside the quotes: the record goes on on the next line.
                        TextLine more;
                        if (!in_.next(more)) fail(name_, start, "a quoted cell is not closed");
                        // size adds up the record's finished lines, each with its line break,
                        // across all its cells. A line of 40000 bytes followed by one of 30000
                        // makes 40001 + 30000 = 70001, over the 65536 allowed, so a forgotten
                        // closing quote fails here instead of swallowing the rest of the table.
                        size += text.size() + 1;
                        if (more.cut || size + more.text.size() > kRecordMax) {
                            fail(name_, start,
                                 "a quoted cell runs on past 64 KiB (is a closing quote "
                                 "missing?)");
                        }
                        cell += '\n';
                        text.assign(more.text);
                        number = more.number;
                        i = 0;
                        continue;
                    }
                    // Two quotes in a row stand for one quote in the cell; a single one closes it.
                    // Blanks between the quotes are kept, unlike those around a plain cell.
                    if (text[i] == '"') {
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            cell += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    cell += text[i++];
                }
                while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
                // After the closing quote only the separator or the end of the line may follow.
                // The cell is not yet in cells, so cells.size() is its own index.
                if (i < text.size() && text[i] != separator_) {
                    fail(name_, number, cells.size(), "text after a quoted cell");
                }
            } else {
                const std::size_t end = text.find(separator_, i);
                cell = trim(std::string_view(text).substr(i, end - i));
                i = end == std::string::npos ? text.size() : end;
            }
            cells.push_back(std::move(cell));
            // A cell that ends the line ends the record. After a separator the loop runs once more
            // even with nothing left, so "a,b," yields three cells, the last one empty, as
            // split_tsv does with a trailing tab.
            if (i >= text.size()) return;
            ++i;  // the separator
        }
    }

    LineReader& in_;
    const std::string& name_;
    char separator_ = '\0';
};

bool valid_key(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would
        // otherwise be negative and count as below 0x21.
        if (c == '=' || c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21) return false;
    }
    return true;
}

// The first character below 0x20 (or DEL) in text, as "a line break", "a tab", "0x1B".
std::string control_character(const std::string& text) {
    // An empty result means there is no such character. The unsigned value lets the bytes of UTF-8
    // letters pass.
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) continue;
        if (c == '\n') return "a line break";
        if (c == '\t') return "a tab";
        char hex[8];
        std::snprintf(hex, sizeof(hex), "0x%02X", u);
        return hex;
    }
    return "";
}

// The next tab-separated record that does not start on a blank or '#' line; false at the end.
// Before the header (header_read false) a lone cell holding ',' or ';' is a table of another
// separator, refused by name.
bool next_tsv_record(LineReader& in, const std::string& name, bool header_read,
                     std::vector<std::string>& cells, long long& number) {
    for (;;) {
        TextLine line;
        if (!in.next(line)) return false;
        number = line.number;
        if (line.cut) fail(name, number, "a line of more than 64 KiB");
        const std::string stripped = trim(line.text);
        if (stripped.empty() || stripped[0] == '#') continue;
        cells = split_tsv(line.text);
        // A lone cell without ',' or ';' passes, since a table may consist of a single key column.
        if (!header_read && cells.size() == 1) {
            for (const char separator : {',', ';'}) {
                if (cells[0].find(separator) == std::string::npos) continue;
                fail(name, number,
                     std::string("the header holds no tab but '") + separator + "': a table of " +
                         (separator == ',' ? "comma" : "semicolon") +
                         "-separated cells is read as such when its name ends in .csv");
            }
        }
        return true;
    }
}

// The header's cells: the property keys into table.keys, the label column's position into
// label_column, a warning in notes for each key the library never reads.
void read_header(const std::vector<std::string>& cells, long long number, const std::string& name,
                 SkuTable& table, int& label_column, NoteList& notes) {
    if (cells.size() > kColumnsMax + 1) {
        fail(name, number,
             std::to_string(cells.size()) + " columns; a table has at most " +
                 std::to_string(kColumnsMax) + " property keys besides " + kLabelColumn);
    }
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
                 "header cell " + std::to_string(i + 1) + " '" + clipped(cells[i]) +
                     "' is not a property key");
        }
        if (cells[i].size() > kKeyMax) {
            fail(name, number, i,
                 "the key '" + clipped(cells[i], 40) + "' is " + std::to_string(cells[i].size()) +
                     " bytes, longer than the " + std::to_string(kKeyMax) +
                     " a property key holds here");
        }
        if (!seen.insert(cells[i]).second) {
            fail(name, number, "property key " + cells[i] + " appears twice in the header");
        }
        if (!library_reads(cells[i])) {
            ++table.warnings;
            notes.add("warning: " + name + ":" + std::to_string(number) + ": column " +
                      std::to_string(i + 1) + ": " + unread_key_message(cells[i]));
        }
        table.keys.push_back(cells[i]);
    }
    if (table.keys.empty()) fail(name, number, "the header names no property key");
}

namespace contract = quarnel::contract;

// Whether text is whole a number strtoull reads in base (0: a C literal's, 1, 01 or 0x1).
bool whole_number(const std::string& text, int base) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    (void)std::strtoull(text.c_str(), &end, base);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

// Why the library would ignore value of key, or part of it, in the FSG provisioning the
// matrix runs; "" when it takes the value as it stands. An empty value makes the key absent,
// which the library reads as such.
std::string ignored_value(const std::string& key, const std::string& value) {
    if (value.empty()) return "";
    const bool named = key == contract::kDeviceKey || key == contract::kRadioKey ||
                       key == contract::kFsgIdKey || key == contract::kCarrierKey ||
                       key == contract::kMultisimKey;
    if (named && value.find('/') != std::string::npos) {
        return "'" + clipped(value) + "' holds a '/', so the library ignores " + key +
               " (it logs \"value contains '/', ignored\")";
    }
    if (key == contract::kFactoryKey && !whole_number(value, 0)) {
        return "'" + clipped(value) + "' is no number, which the library reads as 0: " + key +
               " is 1, 01 or 0x1 for a factory build";
    }
    if (key == contract::kHwRevKey && !whole_number(value, 16)) {
        return "'" + clipped(value) + "' is not hexadecimal whole; the library reads " + key +
               " only up to its first character that is not";
    }
    if (key == contract::kRadioKey && value.size() > 1 && value[0] == '0' &&
        (value[1] == 'x' || value[1] == 'X') && !whole_number(value, 16)) {
        return "'" + clipped(value) + "' starts as hexadecimal but is not whole; the library " +
               "reads " + key + " only up to its first character that is not";
    }
    if (key == contract::kSecureHardwareKey) {
        return std::string("the matrix runs the FSG provisioning alone, which never reads ") + key +
               " (a boot's transfer does)";
    }
    return "";
}

// One SKU's row under a header of columns cells, appended to table.rows; a warning in notes
// for each value the library would ignore.
void read_row(const std::vector<std::string>& cells, long long number, const std::string& name,
              bool csv, std::size_t columns, int label_column, SkuTable& table, NoteList& notes) {
    if (cells.size() != columns) {
        fail(name, number,
             std::to_string(cells.size()) + " cells, the header has " + std::to_string(columns) +
                 (csv ? "" : " (cells are separated by tabs)"));
    }
    SkuRow row;
    row.line = static_cast<int>(number);
    row.values.reserve(table.keys.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (static_cast<int>(i) == label_column) {
            const std::string control = control_character(cells[i]);
            if (!control.empty()) {
                fail(name, number, i,
                     "the SKU label holds " + control + "; a label is one line of text");
            }
            row.label = cells[i];
            continue;
        }
        if (cells[i].size() > kPropertyValueMax) {
            fail(name, number, i,
                 "value of " + table.keys[row.values.size()] + " longer than " +
                     std::to_string(kPropertyValueMax) + " bytes");
        }
        const std::string& key = table.keys[row.values.size()];
        if (library_reads(key)) {
            const std::string reason = ignored_value(key, cells[i]);
            if (!reason.empty()) {
                ++table.warnings;
                notes.add("warning: " + name + ":" + std::to_string(number) + ": column " +
                          std::to_string(i + 1) + ": " + reason);
            }
        }
        row.values.push_back(cells[i]);
    }
    if (row.label.empty()) row.label = "row " + std::to_string(table.rows.size() + 1);
    table.rows.push_back(std::move(row));
}

}  // namespace

SkuTable read_sku_table(const std::string& path, const std::string& name) {
    LineReader in(path, name);
    const bool csv = ends_with(path, ".csv");
    CsvReader records(in, name);

    SkuTable table;
    table.path = name;
    int label_column = -1;
    std::size_t columns = 0;
    NoteList notes, values;
    std::vector<std::string> cells;
    long long number = 0;
    while (csv ? records.next(cells, number)
               : next_tsv_record(in, name, columns != 0, cells, number)) {
        if (columns == 0) {
            read_header(cells, number, name, table, label_column, notes);
            table.header_line = static_cast<int>(number);
            columns = cells.size();
        } else {
            read_row(cells, number, name, csv, columns, label_column, table, values);
        }
    }
    notes.append_to(table.notes, "warning: " + name + ": columns the library never reads:");
    values.append_to(table.notes, "warning: " + name + ": values the library ignores:");
    if (columns == 0) throw DeviceError(name + ": no header line of property keys");
    if (table.rows.empty()) throw DeviceError(name + ": no SKU rows under the header");
    return table;
}

void check_rows_set_something(SkuTable& table,
                              const std::function<DeviceValue(const std::string&)>& device) {
    // The keys the FSG provisioning reads, with what the device gives each.
    std::vector<std::pair<std::size_t, DeviceValue>> read;
    for (std::size_t i = 0; i < table.keys.size(); ++i) {
        if (library_reads(table.keys[i]) && table.keys[i] != contract::kSecureHardwareKey) {
            read.emplace_back(i, device(table.keys[i]));
        }
    }
    // No column it reads: one warning for the table, not one a row.
    if (read.empty()) {
        ++table.warnings;
        table.notes.push_back("warning: " + table.path + ":" + std::to_string(table.header_line) +
                              ": no column is one the FSG provisioning reads: every row judges "
                              "the device as it stands");
        return;
    }
    NoteList notes;
    for (const SkuRow& row : table.rows) {
        bool sets = false;
        // A cell sets its key, or empties one the device has, unless a --prop wins over it.
        for (const auto& [i, d] : read) {
            sets = sets || (!d.from_prop && (!row.values[i].empty() || !d.value.empty()));
        }
        if (sets) continue;
        ++table.warnings;
        if (!notes.wants_text()) {
            notes.add("");
            continue;
        }
        notes.add("warning: " + table.path + ":" + std::to_string(row.line) + ": " +
                  clipped(row.label) +
                  " sets no property the FSG provisioning reads (its cells are empty where the "
                  "device has no value, or under a --prop): it judges the device as it stands");
    }
    notes.append_to(table.notes,
                    "warning: " + table.path + ": rows that set nothing the library reads:");
}

std::vector<AllowedSku> read_allow_file(const std::string& path, const std::string& name) {
    LineReader in(path, name);
    std::vector<AllowedSku> allowed;
    TextLine line;
    while (in.next(line)) {
        if (line.cut) fail(name, line.number, "a line of more than 64 KiB");
        std::string_view text = line.text;
        // A '#' opens a comment only at the start of the line or after a space or tab, so a SKU
        // may contain one: "AB#1 # sold" gives "AB#1".
        for (std::size_t hash = text.find('#'); hash != std::string_view::npos;
             hash = text.find('#', hash + 1)) {
            if (hash == 0 || text[hash - 1] == ' ' || text[hash - 1] == '\t') {
                text = text.substr(0, hash);
                break;
            }
        }
        std::string sku = trim(text);
        if (sku.empty()) continue;
        allowed.push_back({std::move(sku), name + ":" + std::to_string(line.number)});
    }
    return allowed;
}

void check_allowed(const SkuTable& table, const std::vector<AllowedSku>& allow) {
    if (allow.empty()) return;
    // The views point into the labels of table.rows, which stay in place while the table is const
    // here. Rows sharing a label collapse into one entry, and an allowed SKU matches if at least
    // one row bears it.
    std::unordered_set<std::string_view> labels;
    for (const SkuRow& row : table.rows) labels.insert(row.label);
    for (const AllowedSku& a : allow) {
        if (labels.count(a.sku) != 0) continue;
        // The candidates are gathered only for a SKU that is missing, and that first one ends the
        // check with a throw.
        std::vector<std::string_view> candidates;
        for (const SkuRow& row : table.rows) candidates.emplace_back(row.label);
        const std::string near = nearest_word(a.sku, candidates);
        const std::string hint = near.empty() ? "" : " (did you mean " + near + "?)";
        // where tells the command line from a file: read_matrix_files writes exactly "--allow" for
        // the option, and read_allow_file writes "name:line". Changing that text in one place only
        // would turn a UsageError into a DeviceError.
        if (a.where == "--allow") {
            throw UsageError("--allow " + clipped(a.sku) + ": " + table.path +
                             " holds no SKU of that name" + hint);
        }
        throw DeviceError(a.where + ": " + clipped(a.sku) + ": " + table.path +
                          " holds no SKU of that name" + hint +
                          "; an allow-list names SKUs by their label in the table");
    }
}

}  // namespace sim
