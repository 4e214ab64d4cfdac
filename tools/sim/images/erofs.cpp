// EROFS read by our own code: the superblock, compact and extended inodes, and the flat
// layouts mkfs.erofs writes without compression (blocks of their own, the tail packed after
// the inode). Debian's erofs-utils ships no library, and its fsck.erofs extracts whole trees
// as the user running it; reading the few paths a boot needs ourselves keeps the rest of the
// image unread. A compressed file is refused by name.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../plan.h"
#include "tree.h"

namespace sim::image {
namespace {

// clang-format off
// struct erofs_super_block, at 1024 bytes into the image.
constexpr std::uint64_t kSuper        = 1024;
constexpr std::uint32_t kMagic        = 0xe0f5e1e2;
// i_format's data layouts.
constexpr unsigned      kFlatPlain    = 0;
constexpr unsigned      kFlatInline   = 2;
// The directory entry: nid (8), nameoff (2), file_type (1), reserved (1).
constexpr std::size_t   kDirent       = 12;
// clang-format on

std::uint64_t le(const unsigned char* p, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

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
        unsigned char sb[128];
        image.read(kSuper, sb, sizeof(sb));
        if (le(sb, 4) != kMagic) damaged("no superblock");
        const unsigned bits = sb[12];
        if (bits < 9 || bits > 16) damaged("a block size of 2^" + std::to_string(bits));
        block_ = 1ull << bits;
        root_ = le(sb + 14, 2);
        meta_ = le(sb + 40, 4) * block_;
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
            const std::size_t first = le(b + 8, 2);
            if (first < kDirent || first % kDirent != 0 || first > span) {
                damaged("directory " + std::to_string(dir) + " has a damaged block");
            }
            const std::size_t count = first / kDirent;
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned char* d = b + i * kDirent;
                const std::size_t from = le(d + 8, 2);
                std::size_t to = i + 1 < count ? le(d + kDirent + 8, 2) : span;
                if (from > to || to > span) {
                    damaged("directory " + std::to_string(dir) + " has a damaged name");
                }
                std::string name(reinterpret_cast<const char*>(b) + from, to - from);
                // The last name of a block may be followed by padding.
                if (i + 1 == count) name = name.substr(0, name.find('\0'));
                if (name == "." || name == "..") continue;
                entries.push_back({name, le(d, 8)});
            }
        }
        return entries;
    }

    std::string link_target(std::uint64_t node) override {
        return whole(node, "symbolic link", 4096);
    }

    void read(std::uint64_t node, const Put& put) override {
        const Inode in = inode(node);
        if (in.layout != kFlatPlain && in.layout != kFlatInline) {
            throw DeviceError("a compressed or chunked EROFS file (data layout " +
                              std::to_string(in.layout) +
                              "), which the simulator does not read: extract the partition "
                              "(fsck.erofs --extract=DIR) and give the directory");
        }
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
        unsigned char b[64];
        image_.read(at, b, sizeof(b));
        const unsigned format = static_cast<unsigned>(le(b, 2));
        const bool extended = (format & 1) != 0;
        Inode in;
        in.layout = (format >> 1) & 7;
        in.mode = static_cast<unsigned>(le(b + 4, 2));
        in.size = extended ? le(b + 8, 8) : le(b + 8, 4);
        in.block = le(b + 16, 4);
        const std::uint64_t xattrs = le(b + 2, 2);
        in.tail = at + (extended ? 64 : 32) + (xattrs == 0 ? 0 : 12 + (xattrs - 1) * 4);
        inode_ = in;
        cached_ = node;
        return inode_;
    }

    const Backing& image_;
    std::uint64_t block_ = 4096;
    std::uint64_t root_ = 0;
    std::uint64_t meta_ = 0;
    Inode inode_;
    std::uint64_t cached_ = ~0ull;
};

}  // namespace

std::unique_ptr<Tree> erofs_tree(const Backing& image) {
    return std::make_unique<Erofs>(image);
}

}  // namespace sim::image
