/*
 * Writes plain files, directories and gzip archives below one root, turning failures into a
 * WriteError that carries the shown name.
 */
#include "run/dir_writer.h"

#include <zlib.h>

#include <fstream>
#include <utility>

#include "base/errors.h"

namespace sim {

namespace fs = std::filesystem;

DirWriter::DirWriter(fs::path dir, std::string shown)
    : dir_(std::move(dir)), shown_(std::move(shown)) {}

void DirWriter::file(const std::string& rel, const std::string& content) const {
    const fs::path path = dir_ / rel;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw WriteError(shown_ + "/" + rel + ": " + ec.message());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closed before the check, because buffered data may fail to reach the disk only at this
    // point.
    out.close();
    if (!out) throw WriteError(shown_ + "/" + rel);
}

void DirWriter::dir(const std::string& rel) const {
    std::error_code ec;
    fs::create_directories(dir_ / rel, ec);
    if (ec) throw WriteError(shown_ + "/" + rel + ": " + ec.message());
}

void DirWriter::archive(const std::string& rel, long long size, const std::string& what) const {
    std::string content = what;
    // Pads or cuts to size, then ends in a newline: "ab" at 5 gives "ab.." and a newline.
    content.resize(static_cast<std::size_t>(size), '.');
    if (size > 0) content.back() = '\n';
    // Makes the parent directories, which gzopen does not.
    file(rel, "");
    gzFile gz = gzopen((dir_ / rel).c_str(), "wb");
    if (gz == nullptr) throw WriteError(shown_ + "/" + rel);
    const int wrote =
        content.empty() ? 0 : gzwrite(gz, content.data(), static_cast<unsigned>(content.size()));
    // gzclose comes first so that the handle is released even after a short write.
    if (gzclose(gz) != Z_OK || wrote != static_cast<int>(content.size())) {
        throw WriteError(shown_ + "/" + rel);
    }
}

}  // namespace sim
