/*
 * Carries the parsed options and the places across to the sandboxed half, and maps sandbox paths
 * back to host paths. The macros below generate the JSON conversions field by field; handover_text
 * packs both structures into one CBOR document with them, and read_handover rebuilds them from it.
 * host_path works on the mounts carried along, so either half can name a file by its place on the
 * host.
 */
#include "plan/places.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/json_optional.h"
#include "base/text.h"

namespace sim {

// What the sandboxed half is handed, field by field as the document names them.
NLOHMANN_JSON_SERIALIZE_ENUM(ImageKind, {{ImageKind::kDirectory, "directory"},
                                         {ImageKind::kSparse, "sparse"},
                                         {ImageKind::kExt4, "ext4"},
                                         {ImageKind::kErofs, "erofs"},
                                         {ImageKind::kFat, "fat"}})
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Mount, sandbox, host)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PlacedFile, path, shown)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeviceImages, vendor, vendor_kind, firmware, firmware_kind,
                                   firmware_at)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Places, cwd, device_dir, bundled_example, overlay,
                                   property_files, call_file, images, partitions, absent_partitions,
                                   skus, allow_files, baseline, write_allow_file, log_file,
                                   plot_file, log_fd, plot_fd, write_allow_fd, mounts, notices)
// Every field of Options: one left out here reaches the sandboxed half as its default.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TransferCall, mdm, link, mhi_instance, w_option, g_option,
                                   transfer_mode)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Options, command, help_for, device_dir, skus, property_files,
                                   vendor, firmware, firmware_at, capture, follow, overlay,
                                   partitions, partition_size, partitions_follow_links, properties,
                                   call, call_given, port_after_s, no_port, time_scale, tool_exit,
                                   tool_signal, no_partitions, no_tool, tool_not_executable, format,
                                   junit_file_line, log_format, log_clock, log_file, plot_file,
                                   fail_on, allow, allow_files, strict, baseline, write_allow,
                                   init_dir, board, revision, slot, carrier, reproduce, boot)

std::string handover_text(const Options& options, const Places& places) {
    std::string bytes;
    // Each inner brace is a pair that starts with a string, so the library builds an object with
    // two keys, not an array. to_cbor appends to bytes.
    nlohmann::json::to_cbor(nlohmann::json{{"options", options}, {"places", places}}, bytes);
    return bytes;
}

Handover read_handover(const std::string& bytes) {
    // The flags demand that the whole input be one document and ask for a discarded value instead
    // of a parse exception, so damaged or trailing bytes end in the SandboxError below.
    const nlohmann::json j = nlohmann::json::from_cbor(bytes, true, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("options") || !j.contains("places")) {
        throw SandboxError(
            "the sandboxed half was handed no command line and places from the "
            "front end");
    }
    return {j.at("options").get<Options>(), j.at("places").get<Places>()};
}

std::string host_path(const Places& places, const std::string& sandbox_path) {
    const Mount* best = nullptr;
    for (const Mount& m : places.mounts) {
        // A path that starts with m.sandbox without equalling it is longer, so the index is in
        // range. The slash keeps a mount at /vendor from holding /vendor2.
        const bool holds = sandbox_path == m.sandbox || (starts_with(sandbox_path, m.sandbox) &&
                                                         sandbox_path[m.sandbox.size()] == '/');
        // With mounts at /vendor and /vendor/firmware_mnt, the path /vendor/firmware_mnt/a fits
        // both, and the second wins with 20 characters against 7. Between equal lengths the first
        // listed stays.
        if (holds && (best == nullptr || m.sandbox.size() > best->sandbox.size())) best = &m;
    }
    if (best == nullptr) return sandbox_path;
    return best->host + sandbox_path.substr(best->sandbox.size());
}

}  // namespace sim
