// An image's bytes: a plain file read with pread, or an Android sparse image read through its
// chunk map (libsparse's format: a file header, then chunks of raw data, a repeated 4-byte
// fill, or blocks left out), never written out whole.
#include "images/backing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"

namespace sim::image {
namespace {

// clang-format off
constexpr std::uint16_t kChunkRaw      = 0xcac1;
constexpr std::uint16_t kChunkFill     = 0xcac2;
constexpr std::uint16_t kChunkDontCare = 0xcac3;
constexpr std::uint16_t kChunkCrc32    = 0xcac4;
// clang-format on

void read_fd(int fd, std::uint64_t offset, void* to, std::size_t n) {
    auto* p = static_cast<char*>(to);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw DeviceError(std::string("read error: ") + std::strerror(errno));
        if (got == 0) {
            std::memset(p, 0, n);
            return;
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

std::uint64_t le(const unsigned char* p, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

class Plain : public Backing {
  public:
    explicit Plain(int fd) : fd_(fd), size_(file_size(fd)) {}
    void read(std::uint64_t offset, void* to, std::size_t n) const override {
        read_fd(fd_, offset, to, n);
    }
    std::uint64_t size() const override { return size_; }

  private:
    int fd_;
    std::uint64_t size_;
};

struct Chunk {
    std::uint64_t start;  // byte offset in the expanded image
    std::uint64_t length;
    std::uint16_t type;
    std::uint64_t data;  // where a raw chunk's bytes are in the file
    std::uint32_t fill;
};

class Sparse : public Backing {
  public:
    explicit Sparse(int fd) : fd_(fd) {
        const std::uint64_t held = file_size(fd);
        unsigned char h[28];
        read_fd(fd, 0, h, sizeof(h));
        const std::uint64_t header_bytes = le(h + 8, 2);
        const std::uint64_t chunk_header_bytes = le(h + 10, 2);
        const std::uint64_t block = le(h + 12, 4);
        const std::uint64_t blocks = le(h + 16, 4);
        const std::uint64_t chunks = le(h + 20, 4);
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
            unsigned char c[12];
            read_fd(fd, at, c, sizeof(c));
            const std::uint16_t type = static_cast<std::uint16_t>(le(c, 2));
            std::uint64_t length = 0;
            // The chunks' blocks must add up to the header's without wrapping: each start
            // then lies past the one before, as the binary search in read() needs.
            if (__builtin_mul_overflow(le(c + 4, 4), block, &length) || length > expanded - out) {
                damaged("chunk " + std::to_string(i) + ", which runs past the image's " +
                        std::to_string(blocks) + " blocks");
            }
            const std::uint64_t total = le(c + 8, 4);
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
                unsigned char f[4];
                read_fd(fd, body, f, sizeof(f));
                chunk.fill = static_cast<std::uint32_t>(le(f, 4));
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

std::unique_ptr<Backing> plain_backing(int fd) {
    return std::make_unique<Plain>(fd);
}
std::unique_ptr<Backing> sparse_backing(int fd) {
    return std::make_unique<Sparse>(fd);
}

}  // namespace sim::image
