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

std::string places_text(const Places& places) {
    std::string bytes;
    nlohmann::json::to_cbor(nlohmann::json(places), bytes);
    return bytes;
}

Places read_places(const std::string& bytes) {
    const nlohmann::json j = nlohmann::json::from_cbor(bytes, true, false);
    if (j.is_discarded() || !j.is_object()) {
        throw SandboxError("the sandboxed half was handed no places from the front end");
    }
    return j.get<Places>();
}

std::string host_path(const Places& places, const std::string& sandbox_path) {
    const Mount* best = nullptr;
    for (const Mount& m : places.mounts) {
        const bool holds = sandbox_path == m.sandbox || (starts_with(sandbox_path, m.sandbox) &&
                                                         sandbox_path[m.sandbox.size()] == '/');
        if (holds && (best == nullptr || m.sandbox.size() > best->sandbox.size())) best = &m;
    }
    if (best == nullptr) return sandbox_path;
    return best->host + sandbox_path.substr(best->sandbox.size());
}

}  // namespace sim
