/*
 * Prints the library's own tables, either as aligned text or as one JSON document. run_list picks
 * the form, and both forms walk the same arrays through the same helpers (records, images,
 * full_name), so they agree on which rows exist and how a value is split. The rule sentences at
 * the top are shared too, and they describe library behaviour in prose: a change to that behaviour
 * has to be carried over to them by hand. Nothing is cached or changed; each call reads the tables
 * afresh.
 */
#include "run/list.h"

#include <quarnel.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "catalogue.h"
#include "devices.h"
#include "read/story.h"
#include "show/json_forms.h"

namespace sim {
namespace {

namespace contract = quarnel::contract;
namespace hwrev = quarnel::hwrev;
using nlohmann::json;

// These sentences carry no final period: the text form adds one when it builds the paragraph, and
// the JSON form takes them as they stand.
constexpr char kRecordSearch[] =
    "The first record whose name starts the caller's modem name (letter case counting) and "
    "whose image directory exists is used; DEFAULT ends the table and is taken without a check";
constexpr char kSlotRule[] =
    "A value naming an A/B partition gets the boot slot's suffix (ro.boot.slot_suffix) "
    "appended, in the record chosen";
constexpr char kBoardRule[] =
    "A device whose ro.vendor.hw.device (cut at its first '_', lower-cased) is one of these "
    "gets its revision name appended in the FSG archive name; within a board the first rule "
    "that holds for ro.vendor.hw.hwrev (hexadecimal, its low 32 bits) names the revision, and "
    "a board none fits gets \"\"";
constexpr char kLadderRule[] =
    "The first choice is the first row of its step whose condition holds; each rung after it "
    "(product-radio, radio, default) is tried only when the name before did not open";

// Reads at most size bytes, so a fixed-width field filled to its last byte, with no terminating
// NUL, still ends where the field does. The view points into the field and copies nothing.
std::string_view bounded(const char* text, std::size_t size) {
    return {text, strnlen(text, size)};
}

// sizeof gives the field's full width only because mdm_name is an array inside the record; with a
// pointer it would give the pointer's size.
std::string_view record_name(const sahara_map_entry& r) {
    return bounded(r.mdm_name, sizeof(r.mdm_name));
}

// The exported table up to its DEFAULT record, which the search never passes.
std::vector<const sahara_map_entry*> records() {
    // Pointers into the global table, so they stay valid after this vector is gone. DEFAULT is
    // added before the loop stops and is therefore the last row; entries behind it are not listed.
    std::vector<const sahara_map_entry*> rows;
    for (const sahara_map_entry& r : sahara_map_arr) {
        rows.push_back(&r);
        if (contract::is_default_record(record_name(r))) break;
    }
    return rows;
}

// The A/B partition a value names ("/" and the name at its end), as the slot rewrite matches
// them, or "" for none.
std::string slot_partition(std::string_view value) {
    for (const char* partition : ab_partitions) {
        if (partition == nullptr) break;
        const std::string_view name = partition;
        // The name must be the whole last path component. For a partition "boot", "/x/boot"
        // matches, but "/x/reboot" does not, as the character before the name is 'e' and not '/'.
        // Asking for a value longer than the name keeps the index of that character in range.
        if (value.size() > name.size() && ends_with(value, name) &&
            value[value.size() - name.size() - 1] == '/') {
            return std::string(name);
        }
    }
    return "";
}

struct Image {
    // Empty when the value has no colon.
    std::string id;
    std::string path;
    std::string slot_partition;  // "" unless the value takes the slot suffix
};

std::vector<Image> images(const sahara_map_entry& r) {
    std::vector<Image> list;
    // ks_args is read as pairs of a flag and its value, and the flag is only tested for null. The
    // i + 1 bound keeps the value inside the array: with 5 slots, i takes 0 and 2, and the
    // unpaired last slot is left alone.
    for (std::size_t i = 0; i + 1 < std::size(r.ks_args) && r.ks_args[i] != nullptr; i += 2) {
        const char* value = r.ks_args[i + 1];
        if (value == nullptr) break;
        const std::string_view v = value;
        const std::size_t colon = v.find(':');
        Image image;
        // Split at the first colon, so "21:/a/b" gives ID "21" and path "/a/b", and a later colon
        // stays in the path. Without a colon the whole value is the path.
        image.id = std::string(v.substr(0, colon == std::string_view::npos ? 0 : colon));
        image.path = std::string(colon == std::string_view::npos ? v : v.substr(colon + 1));
        image.slot_partition = slot_partition(v);
        list.push_back(image);
    }
    return list;
}

// At least four digits, more when needed: 0x1F prints as 0x001F. The longest result, eight digits
// after "0x", takes 11 bytes with its NUL and fits the buffer.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04X", value);
    return text;
}

// The word goes into the JSON form, and test_sign gives the same test as a sign for the text form.
// Both treat whatever is not kEquals as "at least", so a new kind of test needs a case in each.
const char* test_name(hwrev::Test test) {
    return test == hwrev::Test::kEquals ? "equals" : "at-least";
}

const char* test_sign(hwrev::Test test) {
    return test == hwrev::Test::kEquals ? "=" : ">=";
}

// The longest name the ladder can try: every field in it.
const contract::ArchiveName& full_name() {
    // Compares the pattern texts, not names with their fields filled in. The first of equally long
    // patterns wins, and the table needs at least one row.
    const contract::ArchiveName* longest = &contract::kArchiveNames[0];
    for (const contract::ArchiveName& row : contract::kArchiveNames) {
        if (std::strlen(row.pattern) > std::strlen(longest->pattern)) longest = &row;
    }
    return *longest;
}

// Rows laid out in columns, each as wide as its widest cell but the last, which runs on.
class Table {
  public:
    void add(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

    std::string text(const std::string& indent) const {
        std::vector<std::size_t> widths;
        for (const auto& row : rows_) {
            if (widths.size() < row.size()) widths.resize(row.size());
            // The last cell of a row is not measured, so a long image path or role does not push
            // other columns out. Rows may differ in length; widths grows to fit the longest.
            for (std::size_t i = 0; i + 1 < row.size(); ++i) {
                widths[i] = std::max(widths[i], row[i].size());
            }
        }
        std::string out;
        for (const auto& row : rows_) {
            std::string line = indent;
            for (std::size_t i = 0; i < row.size(); ++i) {
                line += row[i];
                // Pads to the column's width plus a gap of two: in a column 5 wide, "ID" gets 3 +
                // 2 spaces. The subtraction cannot wrap below zero, because this same cell was
                // measured above under the same condition.
                if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            // Trailing spaces are gone by now, such as the padding left when the last cell is
            // empty.
            out += line + "\n";
        }
        return out;
    }

  private:
    std::vector<std::vector<std::string>> rows_;
};

// Prose as the help lays it out: words on lines of at most 100 columns, indented.
std::string paragraph(const std::string& text, const std::string& indent) {
    constexpr std::size_t kWidth = 100;
    std::string out;
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // The 1 is the space that would join the word to the line. With an indent of 2 and a line
        // of 90, a 7-letter word makes exactly 100 and stays, while an 8-letter one starts a new
        // line. A word too long for any line is put on its own, uncut.
        if (!line.empty() && indent.size() + line.size() + 1 + word.size() > kWidth) {
            out += indent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    if (!line.empty()) out += indent + line + "\n";
    return out;
}

std::string records_text() {
    std::string out = "Image map (sahara_map_arr), " + count_text(records().size(), "record") +
                      "\n" + paragraph(std::string(kRecordSearch) + ". " + kSlotRule + ".", "  ") +
                      "\n";
    Table table;
    table.add({"RECORD", "IMAGE DIRECTORY, then each -s ID:PATH"});
    for (const sahara_map_entry* r : records()) {
        table.add({std::string(record_name(*r)), r->image_dir});
        for (const Image& image : images(*r)) {
            // The empty first cell sets the images under their record's directory, in the second
            // column.
            table.add({"", "-s " + image.id + ":" + image.path +
                               (image.slot_partition.empty() ? "" : "  + slot suffix (_a, _b)")});
        }
    }
    return out + table.text("  ");
}

std::string boards_text() {
    std::string out = "Boards with revision names (kiv_hw_rev_str device ids), " +
                      count_text(std::size(hwrev::kDevices), "board") + "\n" +
                      paragraph(std::string(kBoardRule) + ".", "  ") + "\n";
    Table table;
    table.add({"ID", "BOARD", "RULE", "NAME"});
    for (const hwrev::Device& device : hwrev::kDevices) {
        // Rules keep the table's order, which matters because the first one that holds wins. ID
        // and board are shown on the first rule's row only, so the rows below it read as one
        // group.
        for (std::size_t i = 0; i < device.rules.count; ++i) {
            const hwrev::Rule& rule = device.rules.rules[i];
            table.add({i == 0 ? std::to_string(device.device_id) : "",
                       i == 0 ? device.codename : "",
                       std::string(test_sign(rule.test)) + " " + hex(rule.revision), rule.name});
        }
    }
    return out + table.text("  ");
}

std::string properties_text() {
    std::string out = "Properties the library reads, in the order a boot first reads them, " +
                      count_text(std::size(contract::kPropertyKeys), "key") + "\n\n";
    Table table;
    table.add({"KEY", "ROLE"});
    for (const contract::PropertyKey& row : contract::kPropertyKeys) table.add({row.key, row.role});
    return out + table.text("  ");
}

std::string archives_text() {
    std::string out = std::string("FSG archive names, in ") + contract::kFsgDir +
                      "/: " + full_name().pattern + " at the most\n" +
                      paragraph(std::string(kLadderRule) + ".", "  ") + "\n";
    Table names;
    names.add({"STEP", "WHEN", "NAME"});
    for (const contract::ArchiveName& row : contract::kArchiveNames) {
        names.add({row.step, row.when, row.pattern});
    }
    // A second Table, so that the column widths of the names and of the fields do not affect each
    // other.
    Table fields;
    fields.add({"FIELD", "FROM"});
    for (const contract::ArchiveField& row : contract::kArchiveFields) {
        fields.add({row.field, row.value});
    }
    return out + names.text("  ") + "\n" + fields.text("  ");
}

}  // namespace

// Each section ends in a newline of its own, so the "\n" between two of them makes one blank line.
std::string list_text() {
    return records_text() + "\n" + boards_text() + "\n" + properties_text() + "\n" +
           archives_text();
}

std::string list_json() {
    // Made as an array from the start: a plain json value left without elements would be dumped as
    // null, not [].
    json recs = json::array();
    for (const sahara_map_entry* r : records()) {
        json list = json::array();
        for (const Image& image : images(*r)) {
            // Each inner pair begins with a string, which is what makes the nlohmann library build
            // an object here and not an array of arrays. The rows below rely on the same rule.
            list.push_back({{"id", image.id},
                            {"path", image.path},
                            {"slot_suffixed", !image.slot_partition.empty()}});
        }
        recs.push_back({{"name", record_name(*r)},
                        {"image_dir", r->image_dir},
                        {"default", contract::is_default_record(record_name(*r))},
                        {"images", list}});
    }
    json ab = json::array();
    // Stops at the first null entry, as slot_partition does, so the list printed is the one the
    // images were matched against.
    for (const char* partition : ab_partitions) {
        if (partition == nullptr) break;
        ab.push_back(partition);
    }
    json boards = json::array();
    for (const hwrev::Device& device : hwrev::kDevices) {
        json rules = json::array();
        for (std::size_t i = 0; i < device.rules.count; ++i) {
            const hwrev::Rule& rule = device.rules.rules[i];
            rules.push_back({{"test", test_name(rule.test)},
                             {"revision", hex(rule.revision)},
                             {"name", rule.name}});
        }
        boards.push_back(
            {{"device_id", device.device_id}, {"codename", device.codename}, {"rules", rules}});
    }
    json keys = json::array();
    for (const contract::PropertyKey& row : contract::kPropertyKeys) {
        keys.push_back({{"key", row.key}, {"role", row.role}});
    }
    json names = json::array();
    for (const contract::ArchiveName& row : contract::kArchiveNames) {
        names.push_back({{"step", row.step}, {"when", row.when}, {"pattern", row.pattern}});
    }
    // An object keyed by field name: nlohmann's default json sorts its keys, so the table's order
    // is kept in the text form only, and a field name that came twice would keep its last value.
    json fields = json::object();
    for (const contract::ArchiveField& row : contract::kArchiveFields)
        fields[row.field] = row.value;
    const json j = {
        {"schema_version", kSchemaVersion},
        {"image_map",
         {{"search", kRecordSearch},
          {"slot_suffix", kSlotRule},
          {"ab_partitions", ab},
          {"records", recs}}},
        {"boards", {{"rules", kBoardRule}, {"devices", boards}}},
        {"properties", keys},
        {"archives",
         {{"dir", contract::kFsgDir},
          {"default", contract::kDefaultArchive},
          {"template", full_name().pattern},
          {"ladder", kLadderRule},
          {"names", names},
          {"fields", fields}}},
        // The nodes and programs the library opens, runs or queries itself, for checks of a
        // device's policy and ueventd lines (the image map's own paths are in "image_map").
        {"nodes",
         {{"transfer_tool", contract::kTransferTool},
          {"port", contract::kDefaultPort},
          {"port_prefix", contract::kPortPrefix},
          {"port_suffix", contract::kPortSuffix},
          {"efs_partitions", {contract::kEfsPartitionA, contract::kEfsPartitionB}}}},
    };
    // dump throws on a string that is not valid UTF-8, so the tables' texts have to be UTF-8 for
    // this form to work.
    return j.dump(2) + "\n";
}

int run_list(Format format) {
    // The whole text is built before any of it is printed, so an exception on the way leaves
    // standard output without half a document.
    const std::string text = format == Format::kJson ? list_json() : list_text();
    (void)std::fputs(text.c_str(), stdout);
    return 0;
}

}  // namespace sim
