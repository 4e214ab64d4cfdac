// The file systems inside vendor and firmware images, read by the simulator's own code: the
// image is a descriptor, each reader walks its directories and hands out file data stretch by
// stretch, holes left out. Readers run in a child of their own that has dropped to the
// unprivileged user (see extract.h); nothing here writes anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim::image {

// The bytes of an image as its file system sees them: a plain file, or an Android sparse
// image read through its chunk map without expanding it.
class Backing {
  public:
    virtual ~Backing() = default;
    // Fills n bytes from offset; beyond the end reads as zeros. Throws DeviceError on a
    // read error.
    virtual void read(std::uint64_t offset, void* to, std::size_t n) const = 0;
    virtual std::uint64_t size() const = 0;
};

// fd stays the caller's.
std::unique_ptr<Backing> plain_backing(int fd);
// Throws DeviceError "not a whole Android sparse image (truncated or damaged)" when its chunk
// map does not add up.
std::unique_ptr<Backing> sparse_backing(int fd);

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

// Each throws DeviceError naming what in the image is wrong.
std::unique_ptr<Tree> ext4_tree(const Backing& image);
std::unique_ptr<Tree> erofs_tree(const Backing& image);
std::unique_ptr<Tree> fat_tree(const Backing& image);

}  // namespace sim::image
