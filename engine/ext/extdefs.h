// The on-disk structures of ext2, ext3 and ext4 that the engine reads. All
// fields are little-endian and are read through platform/core/le.h at the offsets
// these structures give (offsetof); the structures themselves are never
// laid over a buffer.
#pragma once

#include <cstddef>

#include "platform/core/types.h"

namespace Orvane14::ext {

// The superblock, at byte 1024 of the volume.
struct [[gnu::packed]] Superblock {
  u32 s_inodes_count;         // 0x00
  u32 s_blocks_count;         // 0x04
  u32 s_r_blocks_count;       // 0x08
  u32 s_free_blocks_count;    // 0x0C
  u32 s_free_inodes_count;    // 0x10
  u32 s_first_data_block;     // 0x14: 1 with 1 KiB blocks, else 0
  u32 s_log_block_size;       // 0x18: block size = 1024 << this
  u32 s_log_cluster_size;     // 0x1C
  u32 s_blocks_per_group;     // 0x20
  u32 s_clusters_per_group;   // 0x24
  u32 s_inodes_per_group;     // 0x28
  u32 s_mtime;                // 0x2C
  u32 s_wtime;                // 0x30
  u16 s_mnt_count;            // 0x34
  u16 s_max_mnt_count;        // 0x36
  u16 s_magic;                // 0x38: 0xEF53
  u16 s_state;                // 0x3A: 1 clean, 2 errors detected
  u16 s_errors;               // 0x3C
  u16 s_minor_rev_level;      // 0x3E
  u32 s_lastcheck;            // 0x40
  u32 s_checkinterval;        // 0x44
  u32 s_creator_os;           // 0x48
  u32 s_rev_level;            // 0x4C: 1 = dynamic inode sizes
  u16 s_def_resuid;           // 0x50
  u16 s_def_resgid;           // 0x52
  u32 s_first_ino;            // 0x54
  u16 s_inode_size;           // 0x58
  u16 s_block_group_nr;       // 0x5A
  u32 s_feature_compat;       // 0x5C
  u32 s_feature_incompat;     // 0x60
  u32 s_feature_ro_compat;    // 0x64
  u8 s_uuid[16];              // 0x68
  u8 s_volume_name[16];       // 0x78
  u8 s_last_mounted[64];      // 0x88
  u32 s_algorithm_usage_bitmap;  // 0xC8
  u8 s_prealloc_blocks;       // 0xCC
  u8 s_prealloc_dir_blocks;   // 0xCD
  u16 s_reserved_gdt_blocks;  // 0xCE: descriptor blocks kept for growing
  u8 s_journal_uuid[16];      // 0xD0
  u32 s_journal_inum;         // 0xE0
  u32 s_journal_dev;          // 0xE4
  u32 s_last_orphan;          // 0xE8
  u32 s_hash_seed[4];         // 0xEC
  u8 s_def_hash_version;      // 0xFC
  u8 s_jnl_backup_type;       // 0xFD
  u16 s_desc_size;            // 0xFE
  u32 s_default_mount_opts;   // 0x100
  u32 s_first_meta_bg;        // 0x104
  u32 s_mkfs_time;            // 0x108
  u32 s_jnl_blocks[17];       // 0x10C
  // The high halves with 64-bit block numbers.
  u32 s_blocks_count_hi;      // 0x150
  u32 s_r_blocks_count_hi;    // 0x154
  u32 s_free_blocks_hi;       // 0x158
  u16 s_min_extra_isize;      // 0x15C
  u16 s_want_extra_isize;     // 0x15E
  u32 s_flags;                // 0x160
  u16 s_raid_stride;          // 0x164
  u16 s_mmp_update_interval;  // 0x166
  u64 s_mmp_block;            // 0x168: the multiple-mount protection block
  u32 s_raid_stripe_width;    // 0x170
  u8 s_log_groups_per_flex;   // 0x174
  u8 s_checksum_type;         // 0x175
  u8 s_reserved_176[0x24C - 0x176];
  u32 s_backup_bgs[2];        // 0x24C: the groups holding backups with sparse_super2
  u8 s_reserved_254[1024 - 0x254];
};
static_assert(sizeof(Superblock) == 1024);
static_assert(offsetof(Superblock, s_volume_name) == 0x78);
static_assert(offsetof(Superblock, s_reserved_gdt_blocks) == 0xCE);
static_assert(offsetof(Superblock, s_desc_size) == 0xFE);
static_assert(offsetof(Superblock, s_first_meta_bg) == 0x104);
static_assert(offsetof(Superblock, s_blocks_count_hi) == 0x150);
static_assert(offsetof(Superblock, s_free_blocks_hi) == 0x158);
static_assert(offsetof(Superblock, s_mmp_block) == 0x168);
static_assert(offsetof(Superblock, s_log_groups_per_flex) == 0x174);
static_assert(offsetof(Superblock, s_backup_bgs) == 0x24C);

// A group descriptor of a volume without the 64-bit feature.
struct [[gnu::packed]] GroupDesc {
  u32 bg_block_bitmap;        // 0x00
  u32 bg_inode_bitmap;        // 0x04
  u32 bg_inode_table;         // 0x08
  u16 bg_free_blocks_count;   // 0x0C
  u16 bg_free_inodes_count;   // 0x0E
  u16 bg_used_dirs_count;     // 0x10
  u16 bg_flags;               // 0x12
  u32 bg_exclude_bitmap_lo;   // 0x14
  u16 bg_block_bitmap_csum_lo;  // 0x18
  u16 bg_inode_bitmap_csum_lo;  // 0x1A
  u16 bg_itable_unused;       // 0x1C
  u16 bg_checksum;            // 0x1E
};
static_assert(sizeof(GroupDesc) == 32);

// A group descriptor with the 64-bit feature: the 32 bytes above, then the
// high halves; s_desc_size may make it longer still.
struct [[gnu::packed]] GroupDesc64 {
  GroupDesc low;              // 0x00
  u32 bg_block_bitmap_hi;     // 0x20
  u32 bg_inode_bitmap_hi;     // 0x24
  u32 bg_inode_table_hi;      // 0x28
  u16 bg_free_blocks_count_hi;  // 0x2C
  u16 bg_free_inodes_count_hi;  // 0x2E
  u16 bg_used_dirs_count_hi;  // 0x30
  u16 bg_itable_unused_hi;    // 0x32
  u32 bg_exclude_bitmap_hi;   // 0x34
  u16 bg_block_bitmap_csum_hi;  // 0x38
  u16 bg_inode_bitmap_csum_hi;  // 0x3A
  u32 bg_reserved;            // 0x3C
};
static_assert(sizeof(GroupDesc64) == 64);
static_assert(offsetof(GroupDesc64, bg_block_bitmap_hi) == 0x20);
static_assert(offsetof(GroupDesc64, bg_inode_bitmap_hi) == 0x24);
static_assert(offsetof(GroupDesc64, bg_inode_table_hi) == 0x28);
// The largest descriptor the 64-bit feature allows.
inline constexpr u32 kMaxDescSize = 1024;

// The first 128 bytes of an inode, which every inode size holds.
struct [[gnu::packed]] Inode {
  u16 i_mode;                 // 0x00
  u16 i_uid;                  // 0x02
  u32 i_size;                 // 0x04
  u32 i_atime;                // 0x08
  u32 i_ctime;                // 0x0C
  u32 i_mtime;                // 0x10
  u32 i_dtime;                // 0x14
  u16 i_gid;                  // 0x18
  u16 i_links_count;          // 0x1A
  u32 i_blocks;               // 0x1C
  u32 i_flags;                // 0x20
  u32 i_osd1;                 // 0x24
  u32 i_block[15];            // 0x28: 12 direct, single, double, triple indirect; or an extent tree
  u32 i_generation;           // 0x64
  u32 i_file_acl;             // 0x68
  u32 i_size_high;            // 0x6C
  u32 i_faddr;                // 0x70
  u8 i_osd2[12];              // 0x74
};
static_assert(sizeof(Inode) == 128);
static_assert(offsetof(Inode, i_block) == 0x28);

// An extent tree node starts with this header; 12-byte entries follow.
struct [[gnu::packed]] ExtentHeader {
  u16 eh_magic;               // 0xF30A
  u16 eh_entries;
  u16 eh_max;
  u16 eh_depth;               // 0: the entries are extents
  u32 eh_generation;
};
static_assert(sizeof(ExtentHeader) == 12);

struct [[gnu::packed]] ExtentIndex {
  u32 ei_block;               // first logical block below it
  u32 ei_leaf_lo;             // the child node's block
  u16 ei_leaf_hi;
  u16 ei_unused;
};
static_assert(sizeof(ExtentIndex) == 12);

struct [[gnu::packed]] Extent {
  u32 ee_block;               // first logical block
  u16 ee_len;                 // above 32768: an unwritten extent of ee_len - 32768 blocks
  u16 ee_start_hi;
  u32 ee_start_lo;
};
static_assert(sizeof(Extent) == 12);

inline constexpr u32 kSuperblockOffset = 1024;
inline constexpr u16 kMagic = 0xEF53;
inline constexpr u16 kStateValid = 1;
inline constexpr u16 kStateErrors = 2;
inline constexpr u16 kExtentMagic = 0xF30A;
// The deepest extent tree the kernel builds.
inline constexpr u32 kMaxExtentDepth = 5;
inline constexpr u32 kMaxUninitExtent = 32768;
inline constexpr u32 kBadBlocksInode = 1;
inline constexpr u32 kLargestLogBlockSize = 6;  // 64 KiB

inline constexpr u32 kCompatHasJournal = 0x0004;
inline constexpr u32 kCompatResizeInode = 0x0010;
inline constexpr u32 kCompatSparseSuper2 = 0x0200;

inline constexpr u32 kIncompatCompression = 0x0001;
inline constexpr u32 kIncompatFileType = 0x0002;
inline constexpr u32 kIncompatRecover = 0x0004;
inline constexpr u32 kIncompatJournalDev = 0x0008;
inline constexpr u32 kIncompatMetaBg = 0x0010;
inline constexpr u32 kIncompatExtents = 0x0040;
inline constexpr u32 kIncompat64Bit = 0x0080;
inline constexpr u32 kIncompatMmp = 0x0100;
inline constexpr u32 kIncompatFlexBg = 0x0200;
inline constexpr u32 kIncompatEaInode = 0x0400;
inline constexpr u32 kIncompatDirData = 0x1000;
inline constexpr u32 kIncompatCsumSeed = 0x2000;
inline constexpr u32 kIncompatLargeDir = 0x4000;
inline constexpr u32 kIncompatInlineData = 0x8000;
inline constexpr u32 kIncompatEncrypt = 0x10000;
inline constexpr u32 kIncompatCasefold = 0x20000;
// What the engine maps: file types, a journal to replay (copied whole, see
// ext2filesystem.cpp), meta groups, extents, 64-bit descriptors, the
// multiple-mount protection block, flexible groups, extended attributes in
// inodes, checksum seeds, large directories, inline data, encryption and
// case folding. Only the first ones change where used blocks are recorded;
// the rest keep their data in blocks the bitmaps mark. Any other bit is
// copied whole.
inline constexpr u32 kIncompatMapped = 0x3E7D6;
// The bits that make a volume ext4.
inline constexpr u32 kIncompatExt4 = 0x03C0;

inline constexpr u32 kRoCompatSparseSuper = 0x0001;
inline constexpr u32 kRoCompatGdtCsum = 0x0010;
inline constexpr u32 kRoCompatHasSnapshot = 0x0080;
inline constexpr u32 kRoCompatBigalloc = 0x0200;
inline constexpr u32 kRoCompatMetadataCsum = 0x0400;
inline constexpr u32 kRoCompatReplica = 0x0800;
// Read-only features the engine knows: sparse super, large files, b-tree
// directories, huge files, descriptor checksums, directory link counts,
// extra inode sizes, quota, bigalloc, metadata checksums, read-only,
// project quota, shared blocks, verity, orphans present. Snapshots and
// replicas (and any unknown bit) keep blocks the engine cannot judge.
inline constexpr u32 kRoCompatMapped = 0x1F77F;

// The largest cluster: 2^16 blocks.
inline constexpr u32 kLargestClusterShift = 16;

inline constexpr u16 kBgInodeUninit = 0x0001;
inline constexpr u16 kBgBlockUninit = 0x0002;

inline constexpr u32 kInodeExtentsFlag = 0x80000;

}  // namespace Orvane14::ext
