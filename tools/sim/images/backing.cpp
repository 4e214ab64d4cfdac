// An image's bytes: a plain file read with pread, or an Android sparse image read through its
// chunk map (libsparse's format: a file header, then chunks of raw data, a repeated 4-byte
// fill, or blocks left out), never written out whole.
#include "images/backing.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "images/disk.h"

namespace sim::image {
namespace {

// clang-format off
constexpr std::uint16_t kChunkRaw      = 0xcac1;
constexpr std::uint16_t kChunkFill     = 0xcac2;
constexpr std::uint16_t kChunkDontCare = 0xcac3;
// Carries a checksum and stands for no bytes of the image; the constructor steps over it without
// checking the sum.
constexpr std::uint16_t kChunkCrc32    = 0xcac4;
// clang-format on

void read_fd(int fd, std::uint64_t offset, void* to, std::size_t n) {
    auto* p = static_cast<char*>(to);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw DeviceError(std::string("read error: ") + std::strerror(errno));
        if (got == 0) {
            throw DeviceError("the image ends at byte " + std::to_string(offset) +
                              ", inside what it names as its own");
        }
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
}

std::uint64_t file_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw DeviceError(std::string("fstat: ") + std::strerror(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// The file mapped when it can be: the readers take many small pieces (inodes, directory
// entries, table entries), each then a copy rather than a system call. A file cut while it is
// read stops the reader's process by SIGBUS, which its parent names.
class Plain : public Backing {
  public:
    explicit Plain(int fd) : fd_(fd), size_(file_size(fd)) {
        if (size_ > 0 && size_ <= SIZE_MAX) {
            void* map =
                mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) map_ = static_cast<const char*>(map);
        }
    }
    ~Plain() override {
        if (map_ != nullptr) (void)munmap(const_cast<char*>(map_), static_cast<std::size_t>(size_));
    }
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;

    void read(std::uint64_t offset, void* to, std::size_t n) const override {
        check_within(offset, n, size_);
        if (n == 0) return;  // an empty buffer may have no address
        if (map_ != nullptr) {
            std::memcpy(to, map_ + offset, n);
        } else {
            read_fd(fd_, offset, to, n);
        }
    }
    std::uint64_t size() const override { return size_; }

  private:
    int fd_;
    std::uint64_t size_;
    const char* map_ = nullptr;
};

// One run of the expanded image. The list is ordered by start and has no gaps, which the search in
// Sparse::read relies on.
struct Chunk {
    std::uint64_t start;  // byte offset in the expanded image
    std::uint64_t length;
    std::uint16_t type;
    // Set for other types too, but read just for raw chunks.
    std::uint64_t data;  // where a raw chunk's bytes are in the file
    std::uint32_t fill;
};

class Sparse : public Backing {
  public:
    explicit Sparse(int fd) : fd_(fd) {
        const std::uint64_t held = file_size(fd);
        SparseHeader h;
        read_fd(fd, 0, &h, sizeof(h));
        const std::uint64_t header_bytes = h.file_hdr_sz;
        const std::uint64_t chunk_header_bytes = h.chunk_hdr_sz;
        const std::uint64_t block = h.blk_sz;
        const std::uint64_t blocks = h.total_blks;
        const std::uint64_t chunks = h.total_chunks;
        std::uint64_t expanded = 0;
        if (header_bytes < 28 || chunk_header_bytes < 12 || block == 0 || block % 4 != 0 ||
            __builtin_mul_overflow(blocks, block, &expanded)) {
            damaged("its header");
        }
        // Every chunk takes at least its header in the file: a count the file cannot hold is
        // refused before anything is kept for it.
        if (chunks > (held - std::min(held, header_bytes)) / chunk_header_bytes) {
            damaged("a count of " + std::to_string(chunks) + " chunks, more than the file holds");
        }
        chunks_.reserve(static_cast<std::size_t>(chunks));
        std::uint64_t at = header_bytes;
        std::uint64_t out = 0;
        for (std::uint64_t i = 0; i < chunks; ++i) {
            if (at + chunk_header_bytes > held) damaged("chunk " + std::to_string(i));
            SparseChunk c;
            read_fd(fd, at, &c, sizeof(c));
            const std::uint16_t type = c.chunk_type;
            std::uint64_t length = 0;
            // The chunks' blocks must add up to the header's without wrapping: each start
            // then lies past the one before, as the binary search in read() needs.
            if (__builtin_mul_overflow(std::uint64_t{c.chunk_sz}, block, &length) ||
                length > expanded - out) {
                damaged("chunk " + std::to_string(i) + ", which runs past the image's " +
                        std::to_string(blocks) + " blocks");
            }
            const std::uint64_t total = c.total_sz;
            const std::uint64_t body = at + chunk_header_bytes;
            Chunk chunk{out, length, type, body, 0};
            std::uint64_t body_bytes = 0;
            if (type == kChunkRaw) {
                body_bytes = length;
            } else if (type == kChunkFill || type == kChunkCrc32) {
                body_bytes = 4;
            } else if (type != kChunkDontCare) {
                damaged("chunk " + std::to_string(i) + " of unknown type");
            }
            if (body_bytes > held - body || total != chunk_header_bytes + body_bytes) {
                damaged("chunk " + std::to_string(i));
            }
            if (type == kChunkFill) {
                Le32 fill;
                read_fd(fd, body, &fill, sizeof(fill));
                chunk.fill = fill;
            }
            if (type != kChunkCrc32 && length > 0) {
                chunks_.push_back(chunk);
                out += length;
            }
            at = body + body_bytes;
        }
        if (out != expanded) damaged("its chunks, which do not add up to its blocks");
        size_ = out;
    }

    void read(std::uint64_t offset, void* to, std::size_t n) const override {
        check_within(offset, n, size_);
        auto* p = static_cast<char*>(to);
        auto it = std::upper_bound(chunks_.begin(), chunks_.end(), offset,
                                   [](std::uint64_t o, const Chunk& c) { return o < c.start; });
        if (it != chunks_.begin()) --it;
        while (n > 0) {
            if (it == chunks_.end() || offset < it->start || offset >= it->start + it->length) {
                std::memset(p, 0, n);
                return;
            }
            const std::uint64_t in = offset - it->start;
            const std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, it->length - in));
            if (it->type == kChunkRaw) {
                read_fd(fd_, it->data + in, p, part);
            } else if (it->type == kChunkFill) {
                unsigned char f[4];
                for (int b = 0; b < 4; ++b) f[b] = static_cast<unsigned char>(it->fill >> (8 * b));
                for (std::size_t k = 0; k < part; ++k) p[k] = static_cast<char>(f[(in + k) % 4]);
            } else {
                std::memset(p, 0, part);
            }
            p += part;
            n -= part;
            offset += part;
            ++it;
        }
    }
    std::uint64_t size() const override { return size_; }

  private:
    [[noreturn]] static void damaged(const std::string& where) {
        throw DeviceError("not a whole Android sparse image (truncated or damaged): " + where);
    }

    int fd_;
    std::vector<Chunk> chunks_;
    std::uint64_t size_ = 0;
};

}  // namespace

void check_within(std::uint64_t offset, std::size_t n, std::uint64_t size) {
    if (offset > size || n > size - offset) {
        throw DeviceError("a read of " + std::to_string(n) + " bytes at byte " +
                          std::to_string(offset) + ", past the image's end at byte " +
                          std::to_string(size));
    }
}

std::unique_ptr<Backing> plain_backing(int fd) {
    return std::make_unique<Plain>(fd);
}
std::unique_ptr<Backing> sparse_backing(int fd) {
    return std::make_unique<Sparse>(fd);
}

}  // namespace sim::image
