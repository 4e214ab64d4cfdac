// A file system inside a vendor or firmware image, as the simulator's own readers (ext4.h,
// erofs.h, fat.h) see it: each walks its directories and hands out file data stretch by
// stretch, holes left out. Readers run in a child of their own that has dropped to the
// unprivileged user (see extract.h); nothing here writes anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::image {

enum class Type { kFile, kDirectory, kSymlink, kCharDevice, kBlockDevice, kFifo, kSocket, kOther };

struct Entry {
    std::string name;  // the bytes the directory holds, unchecked
    std::uint64_t node;
};

// Receives one stretch of a file's data at its offset in the file.
using Put = std::function<void(std::uint64_t offset, const char* data, std::size_t n)>;

class Tree {
  public:
    virtual ~Tree() = default;
    virtual std::uint64_t root() const = 0;
    virtual Type type(std::uint64_t node) = 0;
    virtual std::uint64_t size(std::uint64_t node) = 0;
    // The entries of a directory, "." and ".." left out. Throws DeviceError.
    virtual std::vector<Entry> list(std::uint64_t dir) = 0;
    virtual std::string link_target(std::uint64_t node) = 0;
    // Each stretch of data the file holds, in order; holes are not handed out.
    virtual void read(std::uint64_t node, const Put& put) = 0;
    // vfat looks names up regardless of case.
    virtual bool folds_case() const { return false; }
};

}  // namespace sim::image
