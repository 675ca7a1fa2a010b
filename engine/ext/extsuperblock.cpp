#include "engine/ext/extsuperblock.h"

#include <cstring>

#include "engine/enginelog.h"
#include "engine/ext/extdefs.h"
#include "engine/fs/fsrecognisers.h"
#include "engine/le.h"
#include "engine/partition/parttypes.h"

namespace Orvane14 {

namespace {

using ext::Superblock;

u32 field32(const u8* sb, size_t offset) { return le::get32(sb + offset); }
u16 field16(const u8* sb, size_t offset) { return le::get16(sb + offset); }

bool isPowerOf(u32 n, u32 base) noexcept {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}

}  // namespace

bool ExtGeometry::groupDescChecksums() const noexcept {
  return (roCompat & (ext::kRoCompatGdtCsum | ext::kRoCompatMetadataCsum)) != 0;
}

bool ExtGeometry::hasSuperblockCopy(u32 g) const noexcept {
  if (g == 0) return true;
  if (compat & ext::kCompatSparseSuper2) return g == backupGroups[0] || g == backupGroups[1];
  if (!(roCompat & ext::kRoCompatSparseSuper) || g == 1) return true;
  if (g % 2 == 0) return false;
  return isPowerOf(g, 3) || isPowerOf(g, 5) || isPowerOf(g, 7);
}

u32 ExtGeometry::inodeTableBlocks() const noexcept {
  const u64 bytes = u64{inodesPerGroup} * inodeSize;
  return static_cast<u32>((bytes + blockSize - 1) / blockSize);
}

u32 ExtGeometry::groupBlocks(u32 g) const noexcept {
  const u64 start = groupStart(g);
  if (start >= blockCount) return 0;
  const u64 left = blockCount - start;
  return left < blocksPerGroup ? static_cast<u32>(left) : blocksPerGroup;
}

bool parseExtGeometry(const u8* sb, ExtGeometry* out, const char** reason) {
  ExtGeometry g;
  auto fail = [&](const char* why) {
    *reason = why;
    return false;
  };
  const u32 logBlockSize = field32(sb, offsetof(Superblock, s_log_block_size));
  if (logBlockSize > ext::kLargestLogBlockSize) return fail("block size above 64 KiB");
  g.blockSize = 1024u << logBlockSize;
  g.compat = field32(sb, offsetof(Superblock, s_feature_compat));
  g.incompat = field32(sb, offsetof(Superblock, s_feature_incompat));
  g.roCompat = field32(sb, offsetof(Superblock, s_feature_ro_compat));
  // With clusters of several blocks a bitmap bit stands for a cluster, not a
  // block: read as blocks, most of the used data would look free.
  if (g.roCompat & ext::kRoCompatBigalloc) return fail("clusters of several blocks (bigalloc)");

  g.blockCount = field32(sb, offsetof(Superblock, s_blocks_count));
  g.firstDataBlock = field32(sb, offsetof(Superblock, s_first_data_block));
  if (g.firstDataBlock != (g.blockSize == 1024 ? 1u : 0u)) return fail("first data block does not suit the block size");
  if (g.blockCount <= g.firstDataBlock) return fail("no blocks");
  g.blocksPerGroup = field32(sb, offsetof(Superblock, s_blocks_per_group));
  if (g.blocksPerGroup < 8 || g.blocksPerGroup % 8 != 0 || g.blocksPerGroup > 8 * g.blockSize) {
    return fail("blocks per group out of range");
  }
  g.inodesPerGroup = field32(sb, offsetof(Superblock, s_inodes_per_group));
  if (g.inodesPerGroup == 0 || g.inodesPerGroup > 8 * g.blockSize) return fail("inodes per group out of range");
  g.inodeSize = field16(sb, offsetof(Superblock, s_inode_size));
  if (g.inodeSize < 128 || g.inodeSize > g.blockSize || (g.inodeSize & (g.inodeSize - 1)) != 0) {
    return fail("inode size out of range");
  }
  g.freeBlocks = field32(sb, offsetof(Superblock, s_free_blocks_count));
  if (g.freeBlocks > g.blockCount) g.freeBlocks = g.blockCount;

  const u64 groups = (g.blockCount - g.firstDataBlock + g.blocksPerGroup - 1) / g.blocksPerGroup;
  g.groupCount = static_cast<u32>(groups);  // below 2^32 / 8
  const u64 descriptorBytes = groups * sizeof(ext::GroupDesc);
  g.descriptorBlocks = static_cast<u32>((descriptorBytes + g.blockSize - 1) / g.blockSize);
  if (g.compat & ext::kCompatResizeInode) {
    g.reservedGdtBlocks = field16(sb, offsetof(Superblock, s_reserved_gdt_blocks));
    if (g.reservedGdtBlocks > g.blockSize / 4) return fail("reserved descriptor blocks out of range");
  }
  // Group 0 must hold its superblock, descriptors and reserved blocks.
  const u64 metaEnd = u64{g.firstDataBlock} + 1 + g.descriptorBlocks + g.reservedGdtBlocks;
  if (metaEnd > g.blockCount || metaEnd - g.firstDataBlock > g.blocksPerGroup) {
    return fail("group descriptors do not fit in the first group");
  }
  g.backupGroups[0] = field32(sb, offsetof(Superblock, s_backup_bgs));
  g.backupGroups[1] = field32(sb, offsetof(Superblock, s_backup_bgs) + 4);
  *out = g;
  return true;
}

s32 extVariant(u32 compat, u32 incompat, u32 roCompat) noexcept {
  if ((incompat & ext::kIncompatExt4) || (roCompat & ext::kRoCompatGdtCsum)) return kFsExt4;
  if (compat & ext::kCompatHasJournal) return kFsExt3;
  return kFsExt2;
}

Ref<String> extLabel(const u8* sb) {
  const u8* name = sb + offsetof(Superblock, s_volume_name);
  size_t n = 0;
  while (n < sizeof(Superblock::s_volume_name) && name[n] != 0) ++n;
  return String::create(std::string_view(reinterpret_cast<const char*>(name), n));
}

bool checkExtSuperblock(const u8* data, u32 length, FileSystemInfo* out) {
  if (!data || length < 2048) return false;
  const u8* sb = data + ext::kSuperblockOffset;
  if (field16(sb, offsetof(Superblock, s_magic)) != ext::kMagic) return false;
  if (field32(sb, offsetof(Superblock, s_rev_level)) != 1) return false;
  const u32 incompat = field32(sb, offsetof(Superblock, s_feature_incompat));
  if (incompat & ~ext::kIncompatSupported) {
    elog(kLogWarning)->print("Refusing to mount ext2/3/4 due to incompatibility flags ").hex().print(incompat).endl();
    return false;
  }
  ExtGeometry g;
  const char* reason = "";
  if (!parseExtGeometry(sb, &g, &reason)) {
    elog(kLogWarning)->print("Refusing to mount ext2/3/4: ").print(reason).endl();
    return false;
  }
  if (field16(sb, offsetof(Superblock, s_state)) == ext::kStateErrors) elog(kLogWarning)->print("Ext2/3/4 unclean").endl();
  if (incompat & ext::kIncompatRecover) elog(kLogWarning)->print("ext3/4 journal non-empty").endl();
  if (out) {
    out->fsType = static_cast<u32>(extVariant(g.compat, g.incompat, g.roCompat));
    out->totalUnits = g.blockCount;
    out->freeUnits = g.freeBlocks;
    out->unitSize = g.blockSize;
    out->label = extLabel(sb);
    out->volumeId.resize(16);
    std::memcpy(out->volumeId.data(), sb + offsetof(Superblock, s_uuid), 16);
  }
  return true;
}

}  // namespace Orvane14
