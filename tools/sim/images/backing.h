// The bytes of an image as its file system sees them, read from a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sim::image {

// The bytes of an image as its file system sees them: a plain file, or an Android sparse
// image read through its chunk map without expanding it.
class Backing {
  public:
    virtual ~Backing() = default;
    // Fills n bytes from offset. Throws DeviceError on a read error, and when any of them lies
    // past size(): what an image's numbers point past its end is damage, never zeros.
    virtual void read(std::uint64_t offset, void* to, std::size_t n) const = 0;
    virtual std::uint64_t size() const = 0;

    // One on-disk structure (disk.h) read whole from offset; a short read is an error.
    template <typename T>
    T read(std::uint64_t offset) const {
        T t;
        read(offset, &t, sizeof(T));
        return t;
    }
};

// Throws the DeviceError of a read that runs past the image's end, unless it does not.
void check_within(std::uint64_t offset, std::size_t n, std::uint64_t size);

// fd stays the caller's.
std::unique_ptr<Backing> plain_backing(int fd);
// Throws DeviceError "not a whole Android sparse image (truncated or damaged)" when its chunk
// map does not add up.
std::unique_ptr<Backing> sparse_backing(int fd);

}  // namespace sim::image
