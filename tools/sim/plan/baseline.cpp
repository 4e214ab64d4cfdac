/*
 * Loads a stored matrix run and describes how a SKU's ending differs from a newer one.
 * read_baseline parses the document with a filter that drops bulky row keys, checks its shape and
 * schema version, then turns each row into a BaselineRow, indexed by label. The first problem ends
 * the read through refuse, so a caller gets either a complete Baseline or a DeviceError.
 * ending_change works on two endings alone and needs no loaded document.
 */
#include "plan/baseline.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/text.h"

namespace sim {
namespace {

using nlohmann::json;

// The matrix document's schema_version this reader knows.
constexpr int kBaselineSchema = 1;

// A row's keys that a comparison needs none of, and that hold the bulk of a document.
bool skipped_key(const std::string& key) {
    return key == "log" || key == "ladder" || key == "properties" || key == "flags" ||
           key == "errors" || key == "profile_errors";
}

// The text passed as shown may already carry a row, so a message can read "prev.json: row 3: has
// no "sku" label", followed by the hint.
[[noreturn]] void refuse(const std::string& shown, const std::string& why) {
    throw DeviceError(shown + ": " + why +
                      " (--baseline takes a matrix run stored by --format json)");
}

// An absent key and a JSON null both come back unset; a number, list or other type is refused
// rather than taken as "none".
std::optional<std::string> optional_text(const json& row, const char* key,
                                         const std::string& where) {
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) refuse(where, std::string("\"") + key + "\" is neither text nor null");
    return it->get<std::string>();
}

// A whole number of row that fits an int; 0 when absent and not required.
long long small_number(const json& row, const char* key, const std::string& where, bool required) {
    // Only a missing key can yield the 0 default: a null or a fraction is refused even when the
    // key is not required. The range check is what lets callers cast the result to int.
    const auto it = row.find(key);
    if (it == row.end() && !required) return 0;
    if (it == row.end() || !it->is_number_integer() || it->get<long long>() < -2147483647 ||
        it->get<long long>() > 2147483647) {
        refuse(where, std::string("has no whole-number \"") + key + "\"");
    }
    return it->get<long long>();
}

std::string file_part(const std::optional<std::string>& path) {
    if (!path) return "none";
    const std::size_t slash = path->rfind('/');
    return slash == std::string::npos ? *path : path->substr(slash + 1);
}

std::string bytes_text(const std::optional<long long>& bytes) {
    return bytes ? std::to_string(*bytes) : std::string("none");
}

}  // namespace

Baseline read_baseline(const std::string& path, const std::string& shown) {
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse(shown, "cannot be read");
    // Drops a row's bulky keys with their values; everything else is kept.
    const json::parser_callback_t keep = [](int d, json::parse_event_t event, json& parsed) {
        // The parser reports a key's depth as the number of containers open around it: 1 for the
        // document's own keys, 3 for those of a row (document, "rows", row). With d >= 3, a
        // top-level key called "log" or "properties" is therefore kept.
        return !(event == json::parse_event_t::key && d >= 3 && parsed.is_string() &&
                 skipped_key(parsed.get_ref<const std::string&>()));
    };
    // The false turns parse exceptions off, so malformed text yields a discarded value, tested
    // next, instead of a json exception callers would not expect.
    const json doc = json::parse(in, keep, false);
    if (doc.is_discarded()) refuse(shown, "is no JSON document");
    // contains has to come before doc["rows"], because operator[] on a const json must not be
    // given a missing key.
    if (!doc.is_object() || !doc.contains("rows") || !doc["rows"].is_array()) {
        refuse(shown, "holds no \"rows\" of a matrix");
    }
    const auto version = doc.find("schema_version");
    if (version == doc.end() || !version->is_number_integer() ||
        version->get<long long>() != kBaselineSchema) {
        refuse(shown, "is no matrix document of schema_version " + std::to_string(kBaselineSchema));
    }
    Baseline b;
    b.shown = shown;
    if (doc.contains("skus") && doc["skus"].is_string()) b.skus = doc["skus"].get<std::string>();
    std::size_t index = 0;
    for (const json& row : doc["rows"]) {
        const std::string where = shown + ": row " + std::to_string(++index);
        if (!row.is_object() || !row.contains("sku") || !row["sku"].is_string()) {
            refuse(where, "has no \"sku\" label");
        }
        BaselineRow r;
        r.sku = row["sku"].get<std::string>();
        r.line = static_cast<int>(small_number(row, "line", where, false));
        r.ending.archive = optional_text(row, "archive", where);
        r.ending.partition = optional_text(row, "partition", where);
        const auto bytes = row.find("bytes");
        // Unset and 0 stay distinct here, so a change from no write to a write of 0 bytes shows as
        // "none -> 0".
        if (bytes != row.end() && !bytes->is_null()) {
            if (!bytes->is_number_integer()) refuse(where, "\"bytes\" is no whole number");
            r.ending.bytes = bytes->get<long long>();
        }
        r.ending.result = static_cast<int>(small_number(row, "result", where, true));
        // The index is taken before the row is appended, so it is the position the row is about to
        // get. Swapping this with the push_back would shift each index by one and read r.sku after
        // the move.
        b.by_sku[r.sku].push_back(b.rows.size());
        b.rows.push_back(std::move(r));
    }
    return b;
}

std::string ending_change(const SkuEnding& before, const SkuEnding& now) {
    std::vector<std::string> changes;
    // Full paths are compared but only their last parts are printed.
    if (before.archive != now.archive) {
        changes.push_back("archive " + file_part(before.archive) + " -> " + file_part(now.archive));
    }
    if (before.partition != now.partition) {
        changes.push_back("partition " + file_part(before.partition) + " -> " +
                          file_part(now.partition));
    }
    if (before.bytes != now.bytes) {
        changes.push_back("bytes written " + bytes_text(before.bytes) + " -> " +
                          bytes_text(now.bytes));
    }
    if (before.result != now.result) {
        changes.push_back("result " + std::to_string(before.result) + " -> " +
                          std::to_string(now.result));
    }
    return join(changes, ", ");
}

}  // namespace sim
