// The superblock check: which volumes the ext engine analyses, and the
// volume geometry that every later step relies on, with each field bounded
// before anything uses it as a size, a count or a divisor.
#pragma once

#include <string>

#include "engine/fs/filesystem.h"

namespace Orvane14 {

// What the engine takes from a superblock, every value checked against the
// others. Block numbers are file-system blocks.
struct ExtGeometry {
  u64 blockCount = 0;          // below 2^60 / blockSize: byte offsets never wrap
  u64 freeBlocks = 0;          // at most blockCount
  u32 firstDataBlock = 0;      // 1 with 1 KiB blocks (0 with clusters), else 0
  u32 blockSize = 0;           // 1 KiB to 64 KiB
  u32 blocksPerGroup = 0;      // clustersPerGroup x clusterBlocks
  u32 clustersPerGroup = 0;    // 8 .. 8 x blockSize, a multiple of 8: the bits of one bitmap
  u32 clusterBlocks = 1;       // blocks per bitmap bit: 1, or 2^n with bigalloc
  u32 inodesPerGroup = 0;      // 1 .. 8 x blockSize
  u32 inodeSize = 0;           // 128 .. blockSize, a power of two
  u32 groupCount = 0;          // at least 1
  u32 descSize = 32;           // bytes of one group descriptor: 32, or 64 .. 1024 with 64-bit
  u32 descriptorBlocks = 0;    // blocks holding all group descriptors
  u32 reservedGdtBlocks = 0;   // blocks kept after them for growing (resize_inode)
  u32 firstMetaBg = 0;         // with meta_bg: the descriptor blocks that follow the superblocks
  // Blocks after each superblock copy outside the meta groups: the
  // descriptors and the reserved blocks, or with meta_bg the first
  // firstMetaBg descriptor blocks.
  u32 oldDescBlocks = 0;
  u64 mmpBlock = 0;            // with mmp and inside the volume, else 0
  u32 compat = 0, incompat = 0, roCompat = 0;
  u32 backupGroups[2] = {0, 0};  // with sparse_super2

  // Group descriptors carry checksums, and with them the flags that mark
  // bitmaps and inode tables as not initialised.
  bool groupDescChecksums() const noexcept;
  // Whether group `g` starts with a copy of the superblock.
  bool hasSuperblockCopy(u32 g) const noexcept;
  // Blocks of one group's inode table.
  u32 inodeTableBlocks() const noexcept;
  // First block of group `g` and its number of blocks (the last group may
  // be shorter).
  u64 groupStart(u32 g) const noexcept { return firstDataBlock + u64{g} * blocksPerGroup; }
  u32 groupBlocks(u32 g) const noexcept;
  // Bitmap bits of group `g`: its blocks in clusters.
  u32 groupClusters(u32 g) const noexcept { return (groupBlocks(g) + clusterBlocks - 1) / clusterBlocks; }
  // Descriptors per descriptor block, and the descriptor block that holds
  // descriptor block number `i` of the table (the primary copy).
  u32 descriptorsPerBlock() const noexcept { return blockSize / descSize; }
  u64 descriptorBlock(u32 i) const noexcept;
  // The superblock copy and descriptor blocks group `g` holds: up to two
  // ranges of blocks, written to `out`; answers how many.
  u32 superAndDescriptors(u32 g, BlockArea out[2]) const noexcept;
};

// The feature bits of a volume that the engine cannot map, each named in
// `names` ("compression, journal_dev"); false when there is none.
bool extUnmappedFeatures(u32 incompat, u32 roCompat, std::string* names);

// Reads the 1024 bytes of a superblock into `out`. False, with a short
// reason, when a field is out of its range or does not agree with the
// others; the caller has checked the magic, the revision and the
// incompatible features.
bool parseExtGeometry(const u8* superblock, ExtGeometry* out, const char** reason);

// The FileSystemType of a volume with these features: ext4 (6), ext3 (5) or
// ext2 (4).
s32 extVariant(u32 compat, u32 incompat, u32 roCompat) noexcept;

// The volume label: up to 16 bytes, ended early by a 0 byte.
Ref<String> extLabel(const u8* superblock);

}  // namespace Orvane14
