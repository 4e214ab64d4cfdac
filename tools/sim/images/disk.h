// The on-disk structures the simulator's image readers and the front end's header check read,
// each declared once with its named fields at their on-disk widths. Every field is
// little-endian on disk and read through Le<T>, whatever the host's byte order and alignment;
// a structure is read whole with Backing::read<T> (backing.h), where a short read is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sim::image {

// The one little-endian decoder: width bytes from p, unaligned. Packed fields (EROFS's compact
// indexes, FAT12's table) are cut from what it returns.
inline std::uint64_t le(const unsigned char* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// A little-endian field of width sizeof(T), unaligned.
template <typename T>
struct Le {
    unsigned char bytes[sizeof(T)];
    operator T() const { return static_cast<T>(le(bytes, sizeof(T))); }
};
using Le16 = Le<std::uint16_t>;
using Le32 = Le<std::uint32_t>;
using Le64 = Le<std::uint64_t>;
static_assert(sizeof(Le16) == 2 && sizeof(Le32) == 4 && sizeof(Le64) == 8 && alignof(Le64) == 1);

// A structure taken from bytes already read (a header's first bytes): at + sizeof(T) must lie
// within them.
template <typename T>
T from_bytes(const unsigned char* bytes, std::size_t at) {
    T t;
    std::memcpy(&t, bytes + at, sizeof(T));
    return t;
}

// libsparse's sparse_header, at the start of an Android sparse image.
struct SparseHeader {
    Le32 magic;  // kSparseMagic
    Le16 major_version;
    Le16 minor_version;
    Le16 file_hdr_sz;   // 28
    Le16 chunk_hdr_sz;  // 12
    Le32 blk_sz;        // a multiple of 4
    Le32 total_blks;    // in the expanded image
    Le32 total_chunks;
    Le32 image_checksum;
};
static_assert(sizeof(SparseHeader) == 28);
inline constexpr std::uint32_t kSparseMagic = 0xed26ff3a;

// libsparse's chunk_header, before each chunk's body.
struct SparseChunk {
    Le16 chunk_type;  // raw, fill, don't care, CRC-32
    Le16 reserved1;
    Le32 chunk_sz;  // in blocks of the expanded image
    Le32 total_sz;  // this header and the body, in bytes
};
static_assert(sizeof(SparseChunk) == 12);

// The start of struct ext4_super_block, at byte 1024, to s_feature_incompat; and where
// s_blocks_count_hi lies in it. libext2fs reads the rest.
inline constexpr std::uint64_t kExt4Super = 1024;
struct Ext4SuperHead {
    Le32 s_inodes_count;
    Le32 s_blocks_count_lo;
    Le32 s_r_blocks_count_lo;
    Le32 s_free_blocks_count_lo;
    Le32 s_free_inodes_count;
    Le32 s_first_data_block;
    Le32 s_log_block_size;  // blocks of 1024 << this
    Le32 s_log_cluster_size;
    Le32 s_blocks_per_group;
    Le32 s_clusters_per_group;
    Le32 s_inodes_per_group;
    Le32 s_mtime;
    Le32 s_wtime;
    Le16 s_mnt_count;
    Le16 s_max_mnt_count;
    Le16 s_magic;  // kExt4Magic
    unsigned char s_state_to_s_feature_compat[38];
    Le32 s_feature_incompat;
};
static_assert(sizeof(Ext4SuperHead) == 0x64);
inline constexpr std::uint16_t kExt4Magic = 0xef53;
inline constexpr std::uint32_t kExt4Incompat64Bit = 0x80;
inline constexpr std::uint64_t kExt4BlocksCountHi = kExt4Super + 0x150;  // Le32

// struct erofs_super_block, at byte 1024.
inline constexpr std::uint64_t kErofsSuper = 1024;
struct ErofsSuper {
    Le32 magic;  // kErofsMagic
    Le32 checksum;
    Le32 feature_compat;
    std::uint8_t blkszbits;
    std::uint8_t sb_extslots;
    Le16 root_nid;
    Le64 inos;
    Le64 build_time;
    Le32 build_time_nsec;
    Le32 blocks;
    Le32 meta_blkaddr;
    Le32 xattr_blkaddr;
    std::uint8_t uuid[16];
    std::uint8_t volume_name[16];
    Le32 feature_incompat;
    Le16 available_compr_algs;
    Le16 extra_devices;
    Le16 devt_slotoff;
    std::uint8_t dirblkbits;
    std::uint8_t xattr_prefix_count;
    Le32 xattr_prefix_start;
    Le64 packed_nid;
    std::uint8_t reserved[24];
};
static_assert(sizeof(ErofsSuper) == 128);
inline constexpr std::uint32_t kErofsMagic = 0xe0f5e1e2;

// The start of struct erofs_inode_compact (32 bytes) and erofs_inode_extended (64 bytes), which
// share these places: the extended one's size is 64 bits, its high half where the compact one
// has a reserved field. i_u is the first block, or a chunk-based file's chunk format.
struct ErofsInode {
    Le16 i_format;  // bit 0: extended; bits 1-3: the data layout
    Le16 i_xattr_icount;
    Le16 i_mode;
    Le16 i_nlink_or_reserved;
    Le32 i_size_lo;
    Le32 i_size_hi_or_reserved;
    Le32 i_u;
};
static_assert(sizeof(ErofsInode) == 20);

// struct z_erofs_map_header, after a compressed inode (8-byte aligned).
struct ErofsMapHeader {
    Le32 h_reserved1;
    Le16 h_advise;
    std::uint8_t h_algorithmtype;  // low 4 bits: the head clusters' algorithm
    std::uint8_t h_clusterbits;    // low 3 bits: cluster size's bits above the block's
};
static_assert(sizeof(ErofsMapHeader) == 8);

// struct z_erofs_lcluster_index, one per cluster in the full index layout.
struct ErofsClusterIndex {
    Le16 di_advise;  // low 2 bits: the cluster's type
    Le16 di_clusterofs;
    Le32 di_blkaddr;
};
static_assert(sizeof(ErofsClusterIndex) == 8);

// struct erofs_inode_chunk_index, one per chunk when the chunk format asks for indexes; else
// each chunk has a bare Le32 block number.
struct ErofsChunkIndex {
    Le16 advise;
    Le16 device_id;
    Le32 blkaddr;
};
static_assert(sizeof(ErofsChunkIndex) == 8);

// struct erofs_dirent: the names follow the entries of a block.
struct ErofsDirent {
    Le64 nid;
    Le16 nameoff;
    std::uint8_t file_type;
    std::uint8_t reserved;
};
static_assert(sizeof(ErofsDirent) == 12);

// The FAT boot sector's BIOS parameter block, and the FAT32 fields that follow it.
struct FatBootSector {
    std::uint8_t jump[3];  // 0xeb or 0xe9 first
    std::uint8_t oem[8];
    Le16 bytes_per_sector;
    std::uint8_t sectors_per_cluster;
    Le16 reserved_sectors;
    std::uint8_t fats;
    Le16 root_entries;
    Le16 sectors16;  // 0: sectors32 holds the count
    std::uint8_t media;
    Le16 fat_sectors16;  // 0 on FAT32: fat_sectors32
    Le16 sectors_per_track;
    Le16 heads;
    Le32 hidden_sectors;
    Le32 sectors32;
    Le32 fat_sectors32;
    Le16 flags;
    Le16 version;
    Le32 root_cluster;
};
static_assert(sizeof(FatBootSector) == 48);
inline constexpr std::size_t kFatSignature = 510;  // 0x55 0xaa end the boot sector

// A FAT directory entry (a long-name entry shares its place).
struct FatDirEntry {
    std::uint8_t name[11];
    std::uint8_t attributes;
    std::uint8_t reserved[8];
    Le16 cluster_high;
    Le16 time;
    Le16 date;
    Le16 cluster_low;
    Le32 size;
};
static_assert(sizeof(FatDirEntry) == 32);

}  // namespace sim::image
