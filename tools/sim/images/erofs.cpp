// EROFS read by our own code: the superblock and its incompatible features, compact and
// extended inodes, the flat layouts mkfs.erofs writes (blocks of their own, the tail packed
// after the inode), chunk-based files, and its lz4 compression in one-block clusters, with full
// or compact indexes, those decoded by liblz4. Debian's erofs-utils ships no library, and its
// fsck.erofs extracts whole trees as the user running it; reading the few paths a boot needs
// ourselves keeps the rest of the image unread. Other layouts and features are refused by name.
#include "images/erofs.h"

#include <lz4.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "images/disk.h"

namespace sim::image {
namespace {

// clang-format off
// i_format's data layouts.
constexpr unsigned      kFlatPlain    = 0;
constexpr unsigned      kFlatInline   = 2;
constexpr unsigned      kFullIndex    = 1;  // compressed, one 8-byte index per cluster
constexpr unsigned      kCompactIndex = 3;  // compressed, indexes packed 2 or 4 bytes a cluster
constexpr unsigned      kChunkBased   = 4;  // chunks of 2^n blocks, each found by its index
// A chunk-based inode's format: the chunk size's bits above the block's, and whether each
// chunk has an 8-byte index (advise, device, block) or a 4-byte block number.
constexpr unsigned      kChunkBits    = 0x1f;
constexpr unsigned      kChunkIndexes = 0x20;
constexpr std::uint32_t kNullBlock    = 0xffffffff;  // a chunk that is a hole
// The compressed map header's h_advise, and the clusters' types.
constexpr unsigned      kCompacted2B  = 0x01;
constexpr unsigned      kAdviseKnown  = 0x01;
constexpr unsigned      kPlain        = 0;  // stored as it is
constexpr unsigned      kHead         = 1;  // lz4 data starts in this cluster
constexpr unsigned      kNonHead      = 2;
constexpr unsigned      kLz4          = 0;
constexpr std::size_t   kDirent       = sizeof(ErofsDirent);

// The superblock's feature_incompat bits: a reader that meets one it does not read must not
// read the image as if it were absent. Each is read here or refused by its name.
struct Feature {
    std::uint32_t bit;
    const char*   name;
    bool          read;
};
constexpr Feature kIncompat[] = {
    {0x01, "lz4 data padded at the front (read)",                                 true},
    {0x02, "compression settings and clusters of several blocks (mkfs.erofs -C)", false},
    {0x04, "chunk-based files (mkfs.erofs --chunksize)",                          true},
    {0x08, "a table of extra devices (mkfs.erofs --blobdev)",                     false},
    {0x10, "compressed tails packed after the inode (ztailpacking)",             false},
    {0x20, "fragments and deduplicated extents",                                  false},
    // Only the extended attributes' names change; the reader skips attributes by their count.
    {0x40, "shared attribute name prefixes",                                      true},
};
// clang-format on

[[noreturn]] void damaged(const std::string& what) {
    throw DeviceError("the EROFS file system cannot be read: " + what);
}

struct Inode {
    unsigned mode = 0;
    unsigned layout = 0;
    std::uint64_t size = 0;
    std::uint64_t block = 0;  // the first data block
    std::uint64_t tail = 0;   // where an inline tail starts in the image
};

class Erofs : public Tree {
  public:
    explicit Erofs(const Backing& image) : image_(image) {
        const ErofsSuper sb = image.read<ErofsSuper>(kErofsSuper);
        if (sb.magic != kErofsMagic) damaged("no superblock");
        const unsigned bits = sb.blkszbits;
        if (bits < 9 || bits > 16) damaged("a block size of 2^" + std::to_string(bits));
        block_ = 1ull << bits;
        blockbits_ = bits;
        root_ = sb.root_nid;
        meta_ = std::uint64_t{sb.meta_blkaddr} * block_;
        std::uint32_t left = sb.feature_incompat;
        for (const Feature& f : kIncompat) {
            if ((left & f.bit) != 0 && !f.read) {
                throw DeviceError(std::string("an EROFS feature the simulator does not read: ") +
                                  f.name +
                                  ": extract the partition with fsck.erofs --extract=DIR and "
                                  "give the directory");
            }
            left &= ~f.bit;
        }
        if (left != 0) {
            char bits[16];
            std::snprintf(bits, sizeof(bits), "0x%x", left);
            throw DeviceError(std::string("EROFS features the simulator does not know (") + bits +
                              "): extract the partition with fsck.erofs --extract=DIR and give "
                              "the directory");
        }
    }

    std::uint64_t root() const override { return root_; }

    Type type(std::uint64_t node) override {
        const unsigned fmt = inode(node).mode & 0170000;
        switch (fmt) {
            case 0100000: return Type::kFile;
            case 0040000: return Type::kDirectory;
            case 0120000: return Type::kSymlink;
            case 0020000: return Type::kCharDevice;
            case 0060000: return Type::kBlockDevice;
            case 0010000: return Type::kFifo;
            case 0140000: return Type::kSocket;
            default: return Type::kOther;
        }
    }

    std::uint64_t size(std::uint64_t node) override { return inode(node).size; }

    std::vector<Entry> list(std::uint64_t dir) override {
        const std::string data = whole(dir, "directory", 64ull << 20);
        std::vector<Entry> entries;
        for (std::size_t at = 0; at < data.size(); at += block_) {
            const std::size_t end = std::min<std::size_t>(data.size(), at + block_);
            const auto* b = reinterpret_cast<const unsigned char*>(data.data()) + at;
            const std::size_t span = end - at;
            if (span < kDirent) damaged("directory " + std::to_string(dir) + " is cut short");
            const std::size_t first = from_bytes<ErofsDirent>(b, 0).nameoff;
            if (first < kDirent || first % kDirent != 0 || first > span) {
                damaged("directory " + std::to_string(dir) + " has a damaged block");
            }
            const std::size_t count = first / kDirent;
            for (std::size_t i = 0; i < count; ++i) {
                const ErofsDirent d = from_bytes<ErofsDirent>(b, i * kDirent);
                const std::size_t from = d.nameoff;
                std::size_t to =
                    i + 1 < count ? from_bytes<ErofsDirent>(b, (i + 1) * kDirent).nameoff : span;
                if (from > to || to > span) {
                    damaged("directory " + std::to_string(dir) + " has a damaged name");
                }
                std::string name(reinterpret_cast<const char*>(b) + from, to - from);
                // The last name of a block may be followed by padding.
                if (i + 1 == count) name = name.substr(0, name.find('\0'));
                if (name == "." || name == "..") continue;
                entries.push_back({name, d.nid});
            }
        }
        return entries;
    }

    std::string link_target(std::uint64_t node) override {
        return whole(node, "symbolic link", 4096);
    }

    void read(std::uint64_t node, const Put& put) override {
        const Inode in = inode(node);
        if (in.layout == kFullIndex || in.layout == kCompactIndex) {
            compressed(node, in, put);
            return;
        }
        if (in.layout == kChunkBased) {
            chunks(node, in, put);
            return;
        }
        if (in.layout != kFlatPlain && in.layout != kFlatInline) unsupported(node, in.layout);
        const bool inline_tail = in.layout == kFlatInline;
        const std::uint64_t in_blocks = inline_tail ? in.size / block_ * block_ : in.size;
        if (in_blocks > 0 &&
            (in.block > image_.size() / block_ || in_blocks > image_.size() - in.block * block_)) {
            damaged("inode " + std::to_string(node) + "'s data lies beyond the image");
        }
        std::vector<char> buffer(static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::uint64_t>(in.size, 1), 1ull << 20)));
        for (std::uint64_t at = 0; at < in_blocks;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), in_blocks - at));
            image_.read(in.block * block_ + at, buffer.data(), n);
            put(at, buffer.data(), n);
            at += n;
        }
        if (inline_tail && in.size > in_blocks) {
            const std::size_t n = static_cast<std::size_t>(in.size - in_blocks);
            if (in.tail % block_ + n > block_) damaged("inode " + std::to_string(node) + "'s tail");
            image_.read(in.tail, buffer.data(), n);
            put(in_blocks, buffer.data(), n);
        }
    }

  private:
    [[noreturn]] static void unsupported(std::uint64_t node, unsigned what) {
        throw DeviceError("inode " + std::to_string(node) +
                          ": an EROFS layout the simulator does not read (" + std::to_string(what) +
                          "): extract the partition with fsck.erofs --extract=DIR and give the "
                          "directory");
    }

    struct Cluster {
        unsigned type = kPlain;
        std::uint64_t offset = 0;  // where its extent starts within the cluster
        std::uint64_t block = 0;   // the compressed block of a head or plain cluster
    };

    // Cluster lcn's index: 8 bytes each (full), or packed (compact: 4-byte packs of 2 clusters
    // and, when advised, 32-byte packs of 16), each entry a 2-bit type above an offset, the
    // pack ending in the block of its first head.
    Cluster cluster(const Inode& in, std::uint64_t base, unsigned advise, std::uint64_t count,
                    std::uint64_t lcn) {
        Cluster c;
        if (in.layout == kFullIndex) {
            const auto e = image_.read<ErofsClusterIndex>(base + lcn * sizeof(ErofsClusterIndex));
            c.type = e.di_advise & 3u;
            c.offset = e.di_clusterofs;
            c.block = e.di_blkaddr;
            return c;
        }
        const std::uint64_t initial4 = ((32 - base % 32) / 4) & 7;
        const std::uint64_t compacted2 =
            (advise & kCompacted2B) != 0 && initial4 < count ? (count - initial4) / 16 * 16 : 0;
        std::uint64_t pos = base;
        unsigned shift = 2;
        if (lcn >= initial4) {
            pos += initial4 * 4;
            lcn -= initial4;
            if (lcn < compacted2) {
                shift = 1;
            } else {
                pos += compacted2 * 2;
                lcn -= compacted2;
            }
        }
        pos += lcn << shift;
        const unsigned vcnt = shift == 2 ? 2 : 16;
        const std::uint64_t pack = vcnt << shift;
        const std::uint64_t start = pos / pack * pack;
        unsigned char p[32 + 4] = {};
        image_.read(start, p, static_cast<std::size_t>(pack));
        const unsigned bits = static_cast<unsigned>(((pack - 4) * 8) / vcnt);
        const unsigned lobits = std::max(blockbits_, 12u);
        auto decode = [&](int i, unsigned& type) {
            const unsigned at = bits * static_cast<unsigned>(i);
            const std::uint64_t v = le(p + at / 8, 4) >> (at & 7);
            type = static_cast<unsigned>((v >> lobits) & 3);
            return v & ((1ull << lobits) - 1);
        };
        int i = static_cast<int>((pos - start) >> shift);
        const std::uint64_t lo = decode(i, c.type);
        if (c.type == kNonHead) return c;
        c.offset = lo;
        std::uint64_t blocks = 1;
        while (i > 0) {
            --i;
            unsigned t;
            const std::uint64_t l = decode(i, t);
            if (t == kNonHead) i -= static_cast<int>(l);
            if (i >= 0) ++blocks;
        }
        c.block = le(p + pack - 4, 4) + blocks;
        return c;
    }

    // A chunk-based file: its chunk indexes follow the inode and its attributes, aligned to
    // their size; each names the block its chunk starts at, or none for a hole.
    void chunks(std::uint64_t node, const Inode& in, const Put& put) {
        const unsigned format = static_cast<unsigned>(in.block & 0xffff);
        const unsigned bits = blockbits_ + (format & kChunkBits);
        if ((format & ~(kChunkBits | kChunkIndexes)) != 0 || bits > 40) {
            damaged("inode " + std::to_string(node) + "'s chunk format");
        }
        const std::uint64_t chunk = 1ull << bits;
        const std::uint64_t count = in.size / chunk + (in.size % chunk != 0 ? 1 : 0);
        const std::uint64_t unit = (format & kChunkIndexes) != 0 ? sizeof(ErofsChunkIndex) : 4;
        const std::uint64_t base = (in.tail + unit - 1) / unit * unit;
        if (base > image_.size() || count > (image_.size() - base) / unit) {
            damaged("inode " + std::to_string(node) + "'s chunk indexes lie beyond the image");
        }
        std::vector<unsigned char> indexes(static_cast<std::size_t>(count * unit));
        image_.read(base, indexes.data(), indexes.size());
        std::vector<char> buffer(static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::uint64_t>(in.size, 1), 1ull << 20)));
        for (std::uint64_t k = 0; k < count; ++k) {
            std::uint64_t block = 0;
            if (unit != sizeof(ErofsChunkIndex)) {
                block = from_bytes<Le32>(indexes.data(), k * unit);
            } else {
                const auto index = from_bytes<ErofsChunkIndex>(indexes.data(), k * unit);
                // Only the image itself: extra devices are refused with their feature.
                if (index.device_id != 0) {
                    damaged("inode " + std::to_string(node) + "'s chunk on another device");
                }
                block = index.blkaddr;
            }
            if (block == kNullBlock) continue;
            const std::uint64_t from = k * chunk;
            const std::uint64_t length = std::min(chunk, in.size - from);
            if (block > image_.size() / block_ || length > image_.size() - block * block_) {
                damaged("inode " + std::to_string(node) + "'s data lies beyond the image");
            }
            for (std::uint64_t at = 0; at < length;) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
                image_.read(block * block_ + at, buffer.data(), n);
                put(from + at, buffer.data(), n);
                at += n;
            }
        }
    }

    void compressed(std::uint64_t node, const Inode& in, const Put& put) {
        const std::uint64_t header = (in.tail + 7) / 8 * 8;
        const auto h = image_.read<ErofsMapHeader>(header);
        const unsigned advise = h.h_advise;
        if ((advise & ~kAdviseKnown) != 0 || (h.h_algorithmtype & 15) != kLz4 ||
            (h.h_clusterbits & 7) != 0 || (in.layout == kCompactIndex && blockbits_ != 12)) {
            unsupported(node, in.layout);
        }
        const std::uint64_t count = in.size / block_ + (in.size % block_ != 0 ? 1 : 0);
        // Each cluster has an index of at least 2 bytes in the image.
        if (count > image_.size() / 2) damaged("inode " + std::to_string(node) + "'s size");
        // Full indexes follow 8 more bytes of padding.
        const std::uint64_t base = header + (in.layout == kFullIndex ? 16 : 8);
        // Each extent runs from its head to the next head, the last to the file's end.
        std::vector<std::pair<std::uint64_t, Cluster>> extents;
        for (std::uint64_t lcn = 0; lcn < count; ++lcn) {
            const Cluster c = cluster(in, base, advise, count, lcn);
            if (c.type == kNonHead) continue;
            if (c.type != kPlain && c.type != kHead) unsupported(node, in.layout);
            if (c.offset >= block_) damaged("inode " + std::to_string(node) + "'s index");
            // The last cluster's index may mark where a next extent would start: the end.
            if (lcn * block_ + c.offset >= in.size) break;
            extents.push_back({lcn * block_ + c.offset, c});
        }
        std::vector<unsigned char> raw(block_);
        std::string out;
        for (std::size_t k = 0; k < extents.size(); ++k) {
            const std::uint64_t from = extents[k].first;
            const std::uint64_t to = k + 1 < extents.size() ? extents[k + 1].first : in.size;
            if (to <= from || to - from > 1024 * block_) {
                damaged("inode " + std::to_string(node) + "'s extents");
            }
            const Cluster& c = extents[k].second;
            if (c.block >= image_.size() / block_) {
                damaged("inode " + std::to_string(node) + "'s data lies beyond the image");
            }
            image_.read(c.block * block_, raw.data(), raw.size());
            out.assign(static_cast<std::size_t>(to - from), '\0');
            if (c.type == kPlain) {
                std::memcpy(out.data(), raw.data(), std::min<std::size_t>(out.size(), raw.size()));
            } else {
                // Zeros pad the front of the block; the lz4 data ends with it.
                std::size_t skip = 0;
                while (skip < raw.size() && raw[skip] == 0) ++skip;
                // liblz4 stops once the extent is whole and never writes past it.
                const int got = LZ4_decompress_safe_partial(
                    reinterpret_cast<const char*>(raw.data() + skip), out.data(),
                    static_cast<int>(raw.size() - skip), static_cast<int>(out.size()),
                    static_cast<int>(out.size()));
                if (got < 0 || static_cast<std::size_t>(got) != out.size()) {
                    damaged("inode " + std::to_string(node) + "'s lz4 data");
                }
            }
            put(from, out.data(), out.size());
        }
    }

    std::string whole(std::uint64_t node, const char* what, std::uint64_t limit) {
        const std::uint64_t n = inode(node).size;
        if (n > limit) damaged(std::string("a ") + what + " of " + std::to_string(n) + " bytes");
        std::string data(static_cast<std::size_t>(n), '\0');
        read(node, [&](std::uint64_t at, const char* p, std::size_t len) {
            std::memcpy(data.data() + at, p, len);
        });
        return data;
    }

    const Inode& inode(std::uint64_t node) {
        if (node == cached_) return inode_;
        const std::uint64_t at = meta_ + node * 32;
        if (node > (1ull << 40) || at + 64 > image_.size()) {
            damaged("inode " + std::to_string(node) + " lies beyond the image");
        }
        // The inodes of one directory lie close together, each followed by its file's tail:
        // the stretch of metadata around them is read once for all of them.
        unsigned char b[64];
        const std::uint64_t window = at / kWindow * kWindow;
        if (at + sizeof(b) <= window + kWindow) {
            if (window != window_at_) {
                window_.resize(kWindow);
                image_.read(window, window_.data(),
                            static_cast<std::size_t>(
                                std::min<std::uint64_t>(kWindow, image_.size() - window)));
                window_at_ = window;
            }
            std::memcpy(b, window_.data() + (at - window), sizeof(b));
        } else {
            image_.read(at, b, sizeof(b));
        }
        const ErofsInode raw = from_bytes<ErofsInode>(b, 0);
        const unsigned format = raw.i_format;
        const bool extended = (format & 1) != 0;
        Inode in;
        in.layout = (format >> 1) & 7;
        in.mode = raw.i_mode;
        in.size = raw.i_size_lo;
        if (extended) in.size |= std::uint64_t{raw.i_size_hi_or_reserved} << 32;
        in.block = raw.i_u;
        const std::uint64_t xattrs = raw.i_xattr_icount;
        in.tail = at + (extended ? 64 : 32) + (xattrs == 0 ? 0 : 12 + (xattrs - 1) * 4);
        inode_ = in;
        cached_ = node;
        return inode_;
    }

    const Backing& image_;
    std::uint64_t block_ = 4096;
    unsigned blockbits_ = 12;
    std::uint64_t root_ = 0;
    std::uint64_t meta_ = 0;
    Inode inode_;
    std::uint64_t cached_ = ~0ull;
    static constexpr std::uint64_t kWindow = 4096;
    std::vector<unsigned char> window_;  // the stretch the last inode was read from
    std::uint64_t window_at_ = ~0ull;
};

}  // namespace

std::unique_ptr<Tree> erofs_tree(const Backing& image) {
    return std::make_unique<Erofs>(image);
}

}  // namespace sim::image
