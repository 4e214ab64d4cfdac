// A stored matrix run (--baseline PREV.json, a --format json document), by SKU: what each row
// ended on then, to name the rows a changed table or tree changes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

// What a SKU ended on, the four things a baseline compares.
struct SkuEnding {
    std::optional<std::string> archive;    // the archive's path on the phone; unset: none
    std::optional<std::string> partition;  // the EFS partition's path; unset: none written to
    std::optional<long long> bytes;        // bytes written; unset: none
    int result = 0;                        // kiv_open_and_copy_fsg_to_partition's
};

struct BaselineRow {
    std::string sku;
    int line = 0;  // in the table the stored run read
    SkuEnding ending;
};

struct Baseline {
    std::string shown;  // the file as the user named it
    std::string skus;   // the table the stored run read, as it named it
    std::vector<BaselineRow> rows;
    // Rows by label, in the stored order: a label the table holds twice is matched in turn.
    std::unordered_map<std::string, std::vector<std::size_t>> by_sku;
};

// Reads a matrix document of schema_version 1; its rows' logs and ladders are skipped as they
// are read, so memory follows the SKUs, not the document. Throws DeviceError naming the file
// (and the row) for text that is no such document.
Baseline read_baseline(const std::string& path, const std::string& shown);

// "archive lorimetpvt_dsds_26.img.gz -> 0.img.gz, bytes 192 -> 193": what differs between a
// stored ending and today's, named by file name; "" when nothing does.
std::string ending_change(const SkuEnding& before, const SkuEnding& now);

}  // namespace sim
