// ext4 read with e2fsprogs' libext2fs, through an I/O manager of our own over the image's
// Backing: a sparse image is read through its chunk map, and nothing is ever written.
#include "images/ext4.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/errors.h"

namespace sim::image {
namespace {

// The reader runs alone in its own process, so the one image it reads can be a global: the
// I/O manager only gets a name from libext2fs.
const Backing* g_image = nullptr;

// Every channel io_open makes points here, so this has to last as long as any open file system;
// manager() fills it.
struct struct_io_manager g_manager;

// Drops one reference and frees the channel with the last one, the name first because it is
// reached through the channel. The image itself stays open: it belongs to whoever made the
// Backing.
errcode_t io_close(io_channel io) {
    if (--io->refcount > 0) return 0;
    ext2fs_free_mem(&io->name);
    ext2fs_free_mem(&io);
    return 0;
}

// The name is only copied into the channel, never opened; reads go to g_image. A request for write
// access is turned down here, before anything is allocated.
errcode_t io_open(const char* name, int flags, io_channel* channel) {
    if ((flags & IO_FLAG_RW) != 0) return EXT2_ET_RO_FILSYS;
    io_channel io = nullptr;
    errcode_t rc = ext2fs_get_mem(sizeof(struct struct_io_channel), &io);
    if (rc != 0) return rc;
    // ext2fs_get_mem hands out uninitialised memory, so the fields not set below must be cleared
    // first.
    std::memset(io, 0, sizeof(*io));
    io->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    io->manager = &g_manager;
    rc = ext2fs_get_mem(std::strlen(name) + 1, &io->name);
    if (rc != 0) {
        ext2fs_free_mem(&io);
        return rc;
    }
    std::strcpy(io->name, name);
    io->block_size = 1024;
    io->refcount = 1;
    *channel = io;
    return 0;
}

// The size is only the unit io_read_blk64 multiplies by. No block is cached here, so a change has
// nothing to discard.
errcode_t io_set_blksize(io_channel io, int size) {
    io->block_size = size;
    return 0;
}

// A negative count is a length in bytes, a positive one a number of blocks. With 1024-byte blocks,
// block 1 and count -1024 give at = 1024 and n = 1024, the superblock.
errcode_t io_read_blk64(io_channel io, unsigned long long block, int count, void* data) {
    const std::size_t n =
        count < 0 ? static_cast<std::size_t>(-count)
                  : static_cast<std::size_t>(count) * static_cast<std::size_t>(io->block_size);
    // A block number from a damaged extent may lie past the image or wrap the product: a
    // short read, never the bytes of another block.
    std::uint64_t at = 0;
    // The tests run in this order so that size() - at is only computed once at is known to be
    // within the image and cannot wrap.
    if (__builtin_mul_overflow(block, static_cast<std::uint64_t>(io->block_size), &at) ||
        at > g_image->size() || n > g_image->size() - at) {
        return EXT2_ET_SHORT_READ;
    }
    // The callers are libext2fs' C frames, which an exception must not unwind through, so the
    // error becomes a return code.
    try {
        g_image->read(at, data, n);
    } catch (const DeviceError&) {
        return EXT2_ET_SHORT_READ;
    }
    return 0;
}

errcode_t io_read_blk(io_channel io, unsigned long block, int count, void* data) {
    return io_read_blk64(io, block, count, data);
}

errcode_t io_write_blk64(io_channel, unsigned long long, int, const void*) {
    return EXT2_ET_RO_FILSYS;
}
errcode_t io_write_blk(io_channel, unsigned long, int, const void*) {
    return EXT2_ET_RO_FILSYS;
}
errcode_t io_flush(io_channel) {
    return 0;
}

// Clearing the table first leaves the optional operations null, which libext2fs takes as not
// offered.
io_manager manager() {
    std::memset(&g_manager, 0, sizeof(g_manager));
    g_manager.magic = EXT2_ET_MAGIC_IO_MANAGER;
    g_manager.name = "quarnel-sim image";
    g_manager.open = io_open;
    g_manager.close = io_close;
    g_manager.set_blksize = io_set_blksize;
    g_manager.read_blk = io_read_blk;
    g_manager.write_blk = io_write_blk;
    g_manager.flush = io_flush;
    g_manager.read_blk64 = io_read_blk64;
    g_manager.write_blk64 = io_write_blk64;
    return &g_manager;
}

// error_message() only has words for libext2fs' codes once the constructor has registered their
// table.
[[noreturn]] void fail(const std::string& what, errcode_t rc) {
    throw DeviceError("the ext4 file system cannot be read: " + what + ": " + error_message(rc));
}

// Every query goes through inode(), which keeps just the last inode read: a reference it returned
// shows another inode's fields once a different node is asked for.
class Ext4 : public Tree {
  public:
    explicit Ext4(const Backing& image) {
        // Must come before ext2fs_open2, which already reads the superblock through io_read_blk64.
        g_image = &image;
        initialize_ext2_error_table();
        // Without EXT2_FLAG_RW the library asks io_open for read access only. The two zeros let it
        // take the primary superblock and find the block size there.
        const errcode_t rc =
            ext2fs_open2("image", nullptr, EXT2_FLAG_64BITS, 0, 0, manager(), &fs_);
        if (rc != 0) fail("its superblock and group descriptors", rc);
    }
    ~Ext4() override { (void)ext2fs_close_free(&fs_); }

    std::uint64_t root() const override { return EXT2_ROOT_INO; }

    Type type(std::uint64_t node) override {
        const unsigned mode = inode(node).i_mode;
        if (LINUX_S_ISREG(mode)) return Type::kFile;
        if (LINUX_S_ISDIR(mode)) return Type::kDirectory;
        if (LINUX_S_ISLNK(mode)) return Type::kSymlink;
        if (LINUX_S_ISCHR(mode)) return Type::kCharDevice;
        if (LINUX_S_ISBLK(mode)) return Type::kBlockDevice;
        if (LINUX_S_ISFIFO(mode)) return Type::kFifo;
        if (LINUX_S_ISSOCK(mode)) return Type::kSocket;
        return Type::kOther;
    }

    // The size is put together from a low and a high 32-bit half: halves of 0 and 1 make 4 GiB.
    std::uint64_t size(std::uint64_t node) override { return EXT2_I_SIZE(&inode(node)); }

    std::vector<Entry> list(std::uint64_t dir) override {
        struct Listing {
            std::vector<Entry> entries;
            // A directory held in its inode (inline_data) keeps only its parent's number;
            // libext2fs hands out the "." and ".." it makes of it as ordinary entries.
            bool in_inode;
        } listing{{}, (inode(dir).i_flags & EXT4_INLINE_DATA_FL) != 0};
        // The callback has to convert to a plain C function pointer, so it captures nothing and
        // gets the listing through priv.
        const errcode_t rc = ext2fs_dir_iterate2(
            fs_, static_cast<ext2_ino_t>(dir), 0, nullptr,
            [](ext2_ino_t, int entry, struct ext2_dir_entry* d, int, int, char*, void* priv) {
                if (entry == DIRENT_DOT_FILE || entry == DIRENT_DOT_DOT_FILE) return 0;
                auto* out = static_cast<Listing*>(priv);
                // The name is not NUL-terminated, and its length field also carries the file type
                // in the high byte: 0x0205 means type 2 and 5 characters.
                const std::string name(d->name,
                                       static_cast<std::size_t>(ext2fs_dirent_name_len(d)));
                if (out->in_inode && (name == "." || name == "..")) return 0;
                out->entries.push_back({name, d->inode});
                return 0;
            },
            &listing);
        if (rc != 0) fail("directory inode " + std::to_string(dir), rc);
        // A member of a local is not moved implicitly on return; without std::move the whole
        // vector would be copied.
        return std::move(listing.entries);
    }

    std::string link_target(std::uint64_t node) override {
        struct ext2_inode& in = inode(node);
        const std::uint64_t length = std::min<std::uint64_t>(EXT2_I_SIZE(&in), 4096);
        // A short target is kept in the inode's own 60-byte block array and has no data blocks to
        // read.
        if (ext2fs_is_fast_symlink(&in)) {
            return std::string(reinterpret_cast<const char*>(in.i_block),
                               std::min<std::uint64_t>(length, sizeof(in.i_block)));
        }
        std::string target;
        // Pieces are cut at the 4096-byte limit: for a size of 5000, a piece of 5000 bytes at 0
        // gives 4096, and a piece starting at 4096 is dropped.
        read(node, [&](std::uint64_t at, const char* data, std::size_t n) {
            if (at >= length) return;
            target.resize(
                std::max<std::size_t>(target.size(), at + std::min<std::uint64_t>(n, length - at)));
            std::memcpy(target.data() + at, data, std::min<std::uint64_t>(n, length - at));
        });
        // Any part no piece covered, such as a hole at the end, becomes NUL bytes.
        target.resize(length);
        return target;
    }

    // Hands put() the stored bytes with their file offsets. Holes are passed over without a call,
    // so the receiver must treat gaps as zeros.
    void read(std::uint64_t node, const Put& put) override {
        const ext2_ino_t ino = static_cast<ext2_ino_t>(node);
        // A copy, because inode_ would change under this method if put() asked the tree about
        // another node.
        struct ext2_inode in = inode(node);
        const std::uint64_t length = EXT2_I_SIZE(&in);
        if ((in.i_flags & EXT4_INLINE_DATA_FL) != 0) {
            std::vector<char> data(std::max<std::size_t>(EXT4_MIN_INLINE_DATA_SIZE, 4096));
            std::size_t n = 0;
            errcode_t rc = ext2fs_inline_data_size(fs_, ino, &n);
            // ext2fs_inline_data_get is not told the buffer's capacity, so the buffer has to be
            // large enough beforehand.
            if (rc == 0 && n > data.size()) data.resize(n);
            if (rc == 0) rc = ext2fs_inline_data_get(fs_, ino, &in, data.data(), &n);
            if (rc != 0) fail("the inline data of inode " + std::to_string(node), rc);
            // The library counts the whole 60-byte area in the inode even for a 10-byte file; the
            // minimum cuts that to 10.
            put(0, data.data(), std::min<std::uint64_t>(n, length));
            return;
        }
        const std::uint64_t block = fs_->blocksize;
        // Sized to the file: most are far smaller than the most read at once.
        const std::uint64_t blocks = std::min<std::uint64_t>(
            kBlocksAtOnce, std::max<std::uint64_t>(1, length / block + (length % block != 0)));
        const std::unique_ptr<char[]> buffer(new char[blocks * block]);
        // One run of blocks: read in pieces, the last one cut at the file's end.
        auto run = [&](std::uint64_t logical, std::uint64_t physical, std::uint64_t count) {
            // Blocks may be allocated past the file's end. For 10,000 bytes in 4096-byte blocks
            // the buffer holds 3; a run of 4 from block 0 reads 3, puts 10,000 bytes, then stops
            // as 12,288 is past the end. The test also keeps length - logical * block from
            // wrapping.
            while (count > 0 && logical * block < length) {
                const std::uint64_t n = std::min<std::uint64_t>(count, blocks);
                const errcode_t rc =
                    io_channel_read_blk64(fs_->io, physical, static_cast<int>(n), buffer.get());
                if (rc != 0) fail("the data of inode " + std::to_string(node), rc);
                const std::uint64_t bytes =
                    std::min<std::uint64_t>(n * block, length - logical * block);
                put(logical * block, buffer.get(), static_cast<std::size_t>(bytes));
                logical += n;
                physical += n;
                count -= n;
            }
        };
        if ((in.i_flags & EXT4_EXTENTS_FL) != 0) {
            // Freed on every path, a limit thrown from run() too.
            struct Extents {
                ext2_extent_handle_t handle = nullptr;
                ~Extents() {
                    if (handle != nullptr) ext2fs_extent_free(handle);
                }
            } extents;
            errcode_t rc = ext2fs_extent_open2(fs_, ino, &in, &extents.handle);
            if (rc != 0) fail("the extents of inode " + std::to_string(node), rc);
            ext2_extent_handle_t handle = extents.handle;
            struct ext2fs_extent e;
            // In a tree of depth 0 the root's first entry is already a leaf, so it must go through
            // the loop body before the walk moves on.
            rc = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &e);
            while (rc == 0) {
                // Entries above the leaves point to tree nodes, not file data. Uninitialised
                // extents are allocated but never written: their blocks hold old contents and must
                // read as zeros, so they are passed over like holes.
                if ((e.e_flags & EXT2_EXTENT_FLAGS_LEAF) != 0 &&
                    (e.e_flags & EXT2_EXTENT_FLAGS_UNINIT) == 0) {
                    run(e.e_lblk, e.e_pblk, e.e_len);
                }
                rc = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &e);
            }
            // The loop ends only on a nonzero code. Running out of entries is the normal end, also
            // for an empty file, whose first get already reports it.
            if (rc != EXT2_ET_EXTENT_NO_NEXT && rc != EXT2_ET_EXTENT_NO_DOWN) {
                fail("the extents of inode " + std::to_string(node), rc);
            }
            return;
        }
        // What a stretch's reader throws (a limit reached) must not unwind through libext2fs'
        // C frames: the walk is aborted and the exception thrown again here.
        struct Walk {
            decltype(run)* each;
            std::exception_ptr thrown;
        } walk{&run, nullptr};
        const errcode_t rc = ext2fs_block_iterate3(
            fs_, ino, BLOCK_FLAG_READ_ONLY | BLOCK_FLAG_DATA_ONLY, nullptr,
            [](ext2_filsys, blk64_t* physical, e2_blkcnt_t logical, blk64_t, int, void* priv) {
                auto* w = static_cast<Walk*>(priv);
                // A negative logical number marks a block of metadata, and a physical number of 0
                // a hole.
                if (logical < 0 || *physical == 0) return 0;
                try {
                    (*w->each)(static_cast<std::uint64_t>(logical), *physical, 1);
                } catch (...) {
                    w->thrown = std::current_exception();
                    return BLOCK_ABORT;
                }
                return 0;
            },
            &walk);
        // An aborted walk still returns 0, so without this check a file cut short would pass as
        // complete.
        if (walk.thrown) std::rethrow_exception(walk.thrown);
        if (rc != 0) fail("the blocks of inode " + std::to_string(node), rc);
    }

  private:
    // At 4096 bytes a block this is 1 MiB a read.
    static constexpr std::uint64_t kBlocksAtOnce = 256;

    struct ext2_inode& inode(std::uint64_t node) {
        if (node != cached_) {
            // The upper bound also makes the casts to the 32-bit ext2_ino_t lossless, here and in
            // list() and read(), which call this before using the number.
            if (node == 0 || node > fs_->super->s_inodes_count) {
                throw DeviceError(
                    "the ext4 file system cannot be read: a directory entry "
                    "names inode " +
                    std::to_string(node) + ", which it does not have");
            }
            const errcode_t rc = ext2fs_read_inode(fs_, static_cast<ext2_ino_t>(node), &inode_);
            if (rc != 0) fail("inode " + std::to_string(node), rc);
            cached_ = node;
        }
        return inode_;
    }

    ext2_filsys fs_ = nullptr;
    struct ext2_inode inode_ {};
    std::uint64_t cached_ = 0;
};

}  // namespace

// The tree keeps only a pointer to the image, which must outlive it. That pointer is the global
// g_image, so opening a second tree would redirect the first one's reads.
std::unique_ptr<Tree> ext4_tree(const Backing& image) {
    return std::make_unique<Ext4>(image);
}

}  // namespace sim::image
