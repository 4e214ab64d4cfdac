// FAT12, FAT16 and FAT32 read by our own code, the names as the phone's vfat mount with
// shortname=lower shows them: a long name as written, a bare 8.3 name in lower case.
#include "images/fat.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "images/disk.h"

namespace sim::image {
namespace {

// clang-format off
constexpr std::size_t   kDirEntry      = sizeof(FatDirEntry);
constexpr std::size_t   kMaxDirEntries = 65536;  // what one directory may hold
constexpr unsigned char kLongName      = 0x0f;   // the attribute byte of a long-name entry
// The long-name attribute 0x0f contains this bit too, so list() has to test for a long-name entry
// before it skips volume labels; the other way round, long names would be dropped.
constexpr unsigned char kVolume        = 0x08;
constexpr unsigned char kDirectory     = 0x10;
constexpr unsigned char kDeleted       = 0xe5;
// clang-format on

[[noreturn]] void damaged(const std::string& what) {
    throw DeviceError("the FAT file system cannot be read: " + what);
}

// Appends c as one to four bytes, by its size. For 0xe9 the lead byte is 0xc0 | 3 = 0xc3 and the
// second 0x80 | 0x29 = 0xa9.
void utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

std::string from_utf16(const std::vector<std::uint16_t>& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t c = units[i];
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
            units[i + 1] < 0xe000) {
            // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600; the extra ++i
            // then steps over the second half.
            c = 0x10000 + ((c - 0xd800) << 10) + (units[i + 1] - 0xdc00);
            ++i;
        }
        utf8(out, c);
    }
    return out;
}

// shortname=lower: the 8.3 name shown in lower case, its extension after a dot.
std::string short_name(const unsigned char* e) {
    auto part = [&](std::size_t from, std::size_t n) {
        std::string s(reinterpret_cast<const char*>(e) + from, n);
        // For a field of nothing but spaces find_last_not_of gives npos, and npos + 1 wraps to 0,
        // so the whole string is erased. That is how a missing extension comes out empty.
        s.erase(s.find_last_not_of(' ') + 1);
        for (char& c : s) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return s;
    };
    std::string base = part(0, 8);
    // 0xe5 in the first byte marks a deleted entry, so a name that really begins with that byte is
    // stored with 0x05 in its place.
    if (!base.empty() && static_cast<unsigned char>(base[0]) == 0x05) base[0] = '\xe5';
    const std::string ext = part(8, 3);
    return ext.empty() ? base : base + "." + ext;
}

// Sums the 11 bytes of the 8.3 name, rotating the sum right by one bit before each addition. After
// 'A' the sum is 0x41; a space then makes it 0xa0 + 0x20 = 0xc0. Long-name entries carry this
// value, which ties them to the short entry they precede.
unsigned char checksum(const unsigned char* e) {
    unsigned char sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<unsigned char>(((sum & 1) << 7) + (sum >> 1) + e[i]);
    return sum;
}

struct Node {
    bool dir = false;
    std::uint64_t cluster = 0;
    std::uint64_t size = 0;
};

// Node ids come into being as list() returns them: the constructor registers the root alone, and
// type(), size(), list() and read() go through at(), which refuses an id not registered yet. A
// caller therefore starts at root() and works downwards.
class Fat : public Tree {
  public:
    explicit Fat(const Backing& image) : image_(image) {
        const FatBootSector b = image.read<FatBootSector>(0);
        sector_ = b.bytes_per_sector;
        const std::uint64_t per_cluster = b.sectors_per_cluster;
        const std::uint64_t reserved = b.reserved_sectors;
        const std::uint64_t fats = b.fats;
        root_entries_ = b.root_entries;
        const std::uint64_t sectors = b.sectors16 != 0 ? b.sectors16 : b.sectors32;
        const std::uint64_t fat_sectors = b.fat_sectors16 != 0 ? b.fat_sectors16 : b.fat_sectors32;
        // Both sizes are divisors further down, so zero must be refused here.
        if (sector_ < 512 || sector_ > 4096 || (sector_ & (sector_ - 1)) != 0 || per_cluster == 0 ||
            (per_cluster & (per_cluster - 1)) != 0 || fats == 0 || fat_sectors == 0) {
            damaged("its boot sector");
        }
        cluster_bytes_ = per_cluster * sector_;
        fat_ = reserved * sector_;
        root_dir_ = fat_ + fats * fat_sectors * sector_;
        const std::uint64_t root_sectors = (root_entries_ * kDirEntry + sector_ - 1) / sector_;
        data_ = root_dir_ + root_sectors * sector_;
        // Keeps the subtraction on the next line from wrapping below zero.
        if (data_ > sectors * sector_) damaged("its boot sector");
        const std::uint64_t claimed = (sectors * sector_ - data_) / cluster_bytes_;
        // The number of clusters alone decides the width of a table entry: 4084 means 12 bits,
        // 4085 means 16, 65525 means 32. It is the claimed number, not the smaller one worked out
        // below, since an image cut short still has the table it was made with.
        bits_ = claimed < 4085 ? 12 : claimed < 65525 ? 16 : 32;
        if (bits_ == 32) {
            root_cluster_ = b.root_cluster & 0x0fffffff;
            root_entries_ = 0;
        }
        // The clusters there really are: those the image's bytes hold and its table numbers,
        // whatever the boot sector claims. Every chain is checked against these.
        const std::uint64_t held = image.size();
        if (data_ > held) damaged("a boot sector that places its data past the image's end");
        const std::uint64_t numbered =
            fat_sectors * sector_ * 8 / static_cast<std::uint64_t>(bits_);
        // The table's first two entries stand for no cluster, hence the 2 taken off: one 512-byte
        // sector of 16-bit entries numbers 256 - 2 = 254 clusters.
        clusters_ =
            std::min({claimed, (held - data_) / cluster_bytes_, numbered > 2 ? numbered - 2 : 0});
        nodes_[kRoot] = {true, bits_ == 32 ? root_cluster_ : 0, 0};
    }

    std::uint64_t root() const override { return kRoot; }
    bool folds_case() const override { return true; }

    Type type(std::uint64_t node) override { return at(node).dir ? Type::kDirectory : Type::kFile; }
    std::uint64_t size(std::uint64_t node) override { return at(node).size; }
    std::string link_target(std::uint64_t) override { return ""; }

    std::vector<Entry> list(std::uint64_t dir) override {
        const Node d = at(dir);
        std::string data;
        // On FAT12 and FAT16 the root directory is a fixed area ahead of the data, with no chain
        // to follow.
        if (dir == kRoot && bits_ != 32) {
            data.resize(root_entries_ * kDirEntry);
            image_.read(root_dir_, data.data(), data.size());
        } else {
            // A directory holds at most 65536 entries; a chain that comes back to a cluster
            // it passed loops. Both are found within that many bytes, so neither the set nor
            // the data outgrows 2 MiB, whatever the volume claims.
            const std::uint64_t most = kMaxDirEntries * kDirEntry / cluster_bytes_ + 1;
            std::unordered_set<std::uint64_t> visited;
            const std::uint64_t end = end_mark();
            for (std::uint64_t c = d.cluster; c < end; c = next(c)) {
                check_cluster(c, "ends before its file does");
                if (!visited.insert(c).second) damaged("a directory whose clusters loop");
                // With 4096-byte clusters most is 2097152 / 4096 + 1 = 513, so the 514th cluster
                // is refused before its bytes are added.
                if (visited.size() > most) {
                    damaged("a directory of more than " + std::to_string(kMaxDirEntries) +
                            " entries");
                }
                const std::size_t from = data.size();
                data.resize(from + cluster_bytes_);
                image_.read(cluster_offset(c), data.data() + from, cluster_bytes_);
            }
        }
        std::vector<Entry> entries;
        std::vector<std::uint16_t> long_name;
        // The checksum of the long name being gathered, or -1 when there is none to use.
        int long_sum = -1;
        for (std::size_t at = 0; at + kDirEntry <= data.size(); at += kDirEntry) {
            const auto* e = reinterpret_cast<const unsigned char*>(data.data()) + at;
            // A zero first byte ends the directory; what follows it was never in use.
            if (e[0] == 0) break;
            if (e[0] == kDeleted) {
                long_sum = -1;
                continue;
            }
            if (e[11] == kLongName) {
                const unsigned seq = e[0] & 0x1f;
                // The parts of a long name are stored last first, and bit 0x40 marks that last
                // part. A name of 20 units comes as 0x42 and then 0x01, so the first one met sizes
                // the buffer at 26 units. The 0xffff filling ends the name wherever no part was
                // written.
                if ((e[0] & 0x40) != 0) {
                    long_name.assign(seq * 13, 0xffff);
                    long_sum = e[13];
                }
                // Sequence 0 would make the index below wrap, and one beyond the buffer would
                // write past its end. Another checksum means the part belongs to a different name.
                if (seq == 0 || seq * 13 > long_name.size() || long_sum != e[13]) {
                    long_sum = -1;
                    continue;
                }
                // Byte offsets of the 13 UTF-16 units, which lie in three runs around the
                // attribute, checksum and cluster fields.
                static constexpr int kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                for (int k = 0; k < 13; ++k) {
                    long_name[(seq - 1) * 13 + static_cast<std::size_t>(k)] =
                        static_cast<std::uint16_t>(le(e + kUnits[k], 2));
                }
                continue;
            }
            // A long name counts only if its checksum fits the short name right after it;
            // otherwise it is a leftover and the 8.3 name is used.
            const bool named = long_sum >= 0 && long_sum == checksum(e);
            long_sum = -1;
            if ((e[11] & kVolume) != 0) continue;
            if (e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '))) continue;
            std::string name;
            if (named) {
                std::vector<std::uint16_t> units;
                for (const std::uint16_t u : long_name) {
                    if (u == 0 || u == 0xffff) break;
                    units.push_back(u);
                }
                name = from_utf16(units);
            }
            if (name.empty()) name = short_name(e);
            const FatDirEntry entry = from_bytes<FatDirEntry>(e, 0);
            std::uint64_t cluster = entry.cluster_low;
            // The high half is part of the cluster number on FAT32 alone.
            if (bits_ == 32) cluster |= std::uint64_t{entry.cluster_high} << 16;
            const bool is_dir = (e[11] & kDirectory) != 0;
            // A directory is known by its first cluster, so a cycle among directories shows
            // as one met again; a file by where its entry is.
            std::uint64_t id = is_dir ? cluster : kFileMark | ++files_;
            // The root has an id of its own, so an entry leading back to its cluster must get that
            // id for the cycle to show.
            if (is_dir && bits_ == 32 && cluster == root_cluster_) id = kRoot;
            nodes_[id] = {is_dir, cluster, is_dir ? 0 : std::uint64_t{entry.size}};
            entries.push_back({name, id});
        }
        return entries;
    }

    // The file's clusters streamed as its chain gives them, as many as its size needs; a chain
    // that loops is found by Brent's method in constant memory.
    void read(std::uint64_t node, const Put& put) override {
        const Node n = at(node);
        // An empty file has no clusters, and its first cluster of 0 would fail check_cluster().
        if (n.size == 0) return;
        if ((n.size - 1) / cluster_bytes_ >= clusters_) damaged("a file larger than the volume");
        std::vector<char> buffer(cluster_bytes_);
        std::uint64_t c = n.cluster;
        // The saved cluster moves up after 1, 2, 4... steps. In the chain 5, 6, 7, 6 it starts as
        // 5, becomes 6 after one step, and the second 6 then matches it. The comparison comes
        // before the move, or a cluster would be compared with itself.
        std::uint64_t saved = c, power = 1, steps = 0;
        for (std::uint64_t offset = 0; offset < n.size; offset += cluster_bytes_) {
            if (offset > 0) {
                c = next(c);
                if (c == saved) damaged("a file whose clusters loop");
                if (++steps == power) {
                    saved = c;
                    power *= 2;
                    steps = 0;
                }
            }
            check_cluster(c, "ends before its file does");
            const std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(cluster_bytes_, n.size - offset));
            image_.read(cluster_offset(c), buffer.data(), part);
            put(offset, buffer.data(), part);
        }
    }

  private:
    // Cluster numbers stay within 32 bits, so neither this id nor one with kFileMark can be
    // mistaken for a directory's cluster.
    static constexpr std::uint64_t kRoot = ~0ull >> 1;
    static constexpr std::uint64_t kFileMark = 1ull << 62;

    const Node& at(std::uint64_t node) {
        const auto it = nodes_.find(node);
        if (it == nodes_.end()) damaged("an entry it never listed");
        return it->second;
    }

    // Data clusters are numbered from 2. The caller runs check_cluster() first, as a smaller c
    // would wrap.
    std::uint64_t cluster_offset(std::uint64_t c) const { return data_ + (c - 2) * cluster_bytes_; }

    std::uint64_t next(std::uint64_t c) const {
        unsigned char b[4] = {};
        if (bits_ == 12) {
            // Two 12-bit entries share three bytes. Cluster 2 starts at byte 3 and takes the low
            // 12 bits read there; cluster 3 starts at byte 4 and takes the high 12.
            image_.read(fat_ + c + c / 2, b, 2);
            const std::uint64_t v = le(b, 2);
            return (c & 1) != 0 ? v >> 4 : v & 0xfff;
        }
        if (bits_ == 16) {
            image_.read(fat_ + c * 2, b, 2);
            return le(b, 2);
        }
        image_.read(fat_ + c * 4, b, 4);
        // The top four bits of a FAT32 entry are reserved and not part of the number.
        return le(b, 4) & 0x0fffffff;
    }

    std::uint64_t end_mark() const {
        return bits_ == 12 ? 0xff8 : bits_ == 16 ? 0xfff8 : 0x0ffffff8;
    }

    void check_cluster(std::uint64_t c, const char* why_at_end) const {
        // With 100 clusters the valid numbers are 2 to 101. The free mark 0 fails here as well.
        if (c < 2 || c >= clusters_ + 2) {
            damaged("a cluster chain that " +
                    std::string(c >= end_mark() ? why_at_end : "leaves the volume"));
        }
    }

    const Backing& image_;
    std::uint64_t sector_ = 512, cluster_bytes_ = 512, fat_ = 0, root_dir_ = 0, data_ = 0;
    std::uint64_t root_entries_ = 0, clusters_ = 0, root_cluster_ = 0, files_ = 0;
    int bits_ = 12;
    std::map<std::uint64_t, Node> nodes_;
};

}  // namespace

// The tree keeps a reference to image, which must outlive it.
std::unique_ptr<Tree> fat_tree(const Backing& image) {
    return std::make_unique<Fat>(image);
}

}  // namespace sim::image
