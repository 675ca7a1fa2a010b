/*
 * Turns the raw bytes of an ext superblock into a checked geometry and answers layout questions
 * from it. Data enters through checkExtSuperblock, which tests the magic number, revision and
 * journal-device flag, then has parseExtGeometry validate the sizes and derive the group and
 * descriptor counts. The ExtGeometry methods compute from those fields alone and read nothing from
 * the volume, so they need a geometry that parsing has accepted: it rules out the zero group and
 * block sizes they would divide by. Feature bits the engine cannot map do not fail parsing;
 * extUnmappedFeatures reports them separately.
 */
#include "engine/ext/extsuperblock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "engine/enginelog.h"
#include "engine/ext/extdefs.h"
#include "engine/fs/fsrecognisers.h"
#include "platform/core/le.h"
#include "engine/partition/parttypes.h"

namespace Orvane14 {

namespace {

using ext::Superblock;

u32 field32(const u8* sb, size_t offset) { return le::get32(sb + offset); }
u16 field16(const u8* sb, size_t offset) { return le::get16(sb + offset); }

// Divides `base` out until it no longer goes in: 27 ends at 1 and is a power of 3, 45 ends at 5
// and is not. 1 counts as a power, 0 does not.
bool isPowerOf(u32 n, u32 base) noexcept {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}

}  // namespace

bool ExtGeometry::groupDescChecksums() const noexcept {
  return (roCompat & (ext::kRoCompatGdtCsum | ext::kRoCompatMetadataCsum)) != 0;
}

// The order of the tests matters: sparse_super2 overrides sparse_super, and without either every
// group has a copy. With sparse_super alone the copies are in groups 0, 1, 3, 5, 7, 9, 25, 27, 49
// and so on.
bool ExtGeometry::hasSuperblockCopy(u32 g) const noexcept {
  if (g == 0) return true;
  // A backup entry of 0 adds no copy, because group 0 has already returned.
  if (compat & ext::kCompatSparseSuper2) return g == backupGroups[0] || g == backupGroups[1];
  if (!(roCompat & ext::kRoCompatSparseSuper) || g == 1) return true;
  if (g % 2 == 0) return false;
  return isPowerOf(g, 3) || isPowerOf(g, 5) || isPowerOf(g, 7);
}

u32 ExtGeometry::inodeTableBlocks() const noexcept {
  // Multiplied in 64 bits and rounded up to whole blocks: 8192 inodes of 256 bytes take 512 blocks
  // of 4 KiB.
  const u64 bytes = u64{inodesPerGroup} * inodeSize;
  return static_cast<u32>((bytes + blockSize - 1) / blockSize);
}

// The last group may be short: with 100000 blocks, 32768 to a group, a group starting at 98304 has
// 1696. A group starting at or past the end has 0.
u32 ExtGeometry::groupBlocks(u32 g) const noexcept {
  const u64 start = groupStart(g);
  if (start >= blockCount) return 0;
  const u64 left = blockCount - start;
  return left < blocksPerGroup ? static_cast<u32>(left) : blocksPerGroup;
}

namespace {

// Where group `g`'s superblock copy would lie: its first block, except
// that with 1 KiB blocks from block 0 (clusters) the primary superblock
// is block 1.
u64 superblockCopyBlock(const ExtGeometry& geo, u32 g) noexcept {
  const u64 start = geo.groupStart(g);
  return start == 0 && geo.blockSize == 1024 ? 1 : start;
}

bool metaBg(const ExtGeometry& geo) noexcept { return (geo.incompat & ext::kIncompatMetaBg) != 0; }

}  // namespace

// `i` counts blocks of the descriptor table, not groups. Blocks before firstMetaBg, or all of them
// without meta groups, follow the primary superblock in one run.
u64 ExtGeometry::descriptorBlock(u32 i) const noexcept {
  const u64 primary = superblockCopyBlock(*this, 0);
  if (!metaBg(*this) || i < firstMetaBg) return primary + 1 + i;
  // A meta group keeps its one descriptor block in its first group, behind
  // the superblock copy when that group has one.
  const u64 first = u64{i} * descriptorsPerBlock();
  // The result is then one past the last block, so a caller must compare it with blockCount before
  // reading. The test also keeps the cast below from losing bits.
  if (first >= groupCount) return blockCount;  // no such block
  const u32 g = static_cast<u32>(first);
  return superblockCopyBlock(*this, g) + (hasSuperblockCopy(g) ? 1 : 0);
}

// Returns how many inclusive ranges it wrote to `out`, 0 to 2, and leaves the other entries
// untouched.
u32 ExtGeometry::superAndDescriptors(u32 g, BlockArea out[2]) const noexcept {
  const u64 at = superblockCopyBlock(*this, g);
  const bool super = hasSuperblockCopy(g);
  const u32 perBlock = descriptorsPerBlock();
  if (!metaBg(*this) || g / perBlock < firstMetaBg) {
    if (!super) return 0;
    // The copy and the whole old-style table, with any blocks reserved for growth: oldDescBlocks +
    // 1 blocks in all.
    out[0] = BlockArea{at, at + oldDescBlocks};
    return 1;
  }
  u32 n = 0;
  if (super) out[n++] = BlockArea{at, at};
  // Each meta group's descriptor block is kept in its first, second and
  // last group.
  const u32 k = g % perBlock;
  if (k == 0 || k == 1 || k == perBlock - 1) {
    const u64 b = at + (super ? 1 : 0);
    // A superblock copy lies directly before the descriptor block, so the two become one range.
    if (n == 1) out[0].last = b;
    else out[n++] = BlockArea{b, b};
  }
  return n;
}

namespace {

struct FeatureName {
  u32 bit;
  const char* name;
};

// Covers the bits below 0x40000 that kIncompatMapped leaves out. Mapped bits are masked away
// before the lookup.
constexpr FeatureName kIncompatNames[] = {
    {0x0001, "compression"}, {0x0008, "journal_dev"}, {0x0020, "incompat_0x20"}, {0x0800, "incompat_0x800"},
    {0x1000, "dirdata"},
};
constexpr FeatureName kRoCompatNames[] = {{0x0080, "snapshot"}, {0x0800, "replica"}};

// Names bits from lowest to highest and ends when the shift drops the top bit. A bit missing from
// the table is printed as a number: 0x40001 with prefix "incompat" gives "compression,
// incompat_0x40000". Since `names` is appended to, a second call continues the same list.
void appendFeatures(u32 bits, const FeatureName* table, size_t count, const char* prefix, std::string* names) {
  for (u32 bit = 1; bit != 0; bit <<= 1) {
    if (!(bits & bit)) continue;
    if (!names->empty()) *names += ", ";
    const char* name = nullptr;
    for (size_t i = 0; i < count; ++i) {
      if (table[i].bit == bit) name = table[i].name;
    }
    if (name) {
      *names += name;
    } else {
      char text[40];
      std::snprintf(text, sizeof text, "%s_0x%x", prefix, bit);
      *names += text;
    }
  }
}

}  // namespace

// `names` may be null when only the answer matters; otherwise its old content is replaced, and it
// ends up empty when every bit is mapped.
bool extUnmappedFeatures(u32 incompat, u32 roCompat, std::string* names) {
  const u32 inc = incompat & ~ext::kIncompatMapped;
  const u32 ro = roCompat & ~ext::kRoCompatMapped;
  if (names) {
    names->clear();
    appendFeatures(inc, kIncompatNames, std::size(kIncompatNames), "incompat", names);
    appendFeatures(ro, kRoCompatNames, std::size(kRoCompatNames), "ro_compat", names);
  }
  return inc != 0 || ro != 0;
}

// `sb` points at the superblock itself, not at the volume's start. *out is written only on success
// and *reason only on failure.
bool parseExtGeometry(const u8* sb, ExtGeometry* out, const char** reason) {
  ExtGeometry g;
  auto fail = [&](const char* why) {
    *reason = why;
    return false;
  };
  const u32 logBlockSize = field32(sb, offsetof(Superblock, s_log_block_size));
  // Must come before the shift, which a large exponent would make undefined.
  if (logBlockSize > ext::kLargestLogBlockSize) return fail("block size above 64 KiB");
  g.blockSize = 1024u << logBlockSize;
  g.compat = field32(sb, offsetof(Superblock, s_feature_compat));
  g.incompat = field32(sb, offsetof(Superblock, s_feature_incompat));
  g.roCompat = field32(sb, offsetof(Superblock, s_feature_ro_compat));
  const bool wide = (g.incompat & ext::kIncompat64Bit) != 0;
  const bool clusters = (g.roCompat & ext::kRoCompatBigalloc) != 0;

  g.blockCount = field32(sb, offsetof(Superblock, s_blocks_count));
  if (wide) g.blockCount |= u64{field32(sb, offsetof(Superblock, s_blocks_count_hi))} << 32;
  // Byte offsets of blocks stay below 2^60.
  if (g.blockCount > (u64{1} << 60) / g.blockSize) return fail("more blocks than the engine can address");
  g.firstDataBlock = field32(sb, offsetof(Superblock, s_first_data_block));
  // With clusters the first group starts at block 0 whatever the block size.
  const u32 expectedFirst = g.blockSize == 1024 && !clusters ? 1u : 0u;
  if (g.firstDataBlock != expectedFirst) return fail("first data block does not suit the block size");
  // Guarantees at least one group and keeps the subtraction in the group count from wrapping.
  if (g.blockCount <= g.firstDataBlock) return fail("no blocks");

  if (clusters) {
    const u32 logCluster = field32(sb, offsetof(Superblock, s_log_cluster_size));
    // The first test keeps the unsigned subtraction in the second from wrapping. With 4 KiB blocks
    // (2) and 64 KiB clusters (6), a cluster is 16 blocks.
    if (logCluster < logBlockSize || logCluster - logBlockSize > ext::kLargestClusterShift) {
      return fail("cluster size out of range");
    }
    g.clusterBlocks = 1u << (logCluster - logBlockSize);
    g.clustersPerGroup = field32(sb, offsetof(Superblock, s_clusters_per_group));
  } else {
    g.clustersPerGroup = field32(sb, offsetof(Superblock, s_blocks_per_group));
  }
  // A group's bitmap is one block with a bit per cluster, in whole bytes: at most 32768 clusters
  // with 4 KiB blocks.
  if (g.clustersPerGroup < 8 || g.clustersPerGroup % 8 != 0 || g.clustersPerGroup > 8 * g.blockSize) {
    return fail("blocks per group out of range");
  }
  const u64 perGroup = u64{g.clustersPerGroup} * g.clusterBlocks;
  if (perGroup > 0xFFFFFFFFull || field32(sb, offsetof(Superblock, s_blocks_per_group)) != perGroup) {
    return fail("blocks per group out of range");
  }
  g.blocksPerGroup = static_cast<u32>(perGroup);
  g.inodesPerGroup = field32(sb, offsetof(Superblock, s_inodes_per_group));
  if (g.inodesPerGroup == 0 || g.inodesPerGroup > 8 * g.blockSize) return fail("inodes per group out of range");
  g.inodeSize = field16(sb, offsetof(Superblock, s_inode_size));
  // A power of two no larger than a block means no inode straddles two blocks.
  if (g.inodeSize < 128 || g.inodeSize > g.blockSize || (g.inodeSize & (g.inodeSize - 1)) != 0) {
    return fail("inode size out of range");
  }
  g.freeBlocks = field32(sb, offsetof(Superblock, s_free_blocks_count));
  if (wide) g.freeBlocks |= u64{field32(sb, offsetof(Superblock, s_free_blocks_hi))} << 32;
  // An excessive free count is capped, not refused, so total minus free cannot go below zero.
  if (g.freeBlocks > g.blockCount) g.freeBlocks = g.blockCount;

  if (wide) {
    g.descSize = field16(sb, offsetof(Superblock, s_desc_size));
    // At least 64 bytes, so the high halves are present, and a power of two within a block, so no
    // descriptor crosses a block boundary.
    if (g.descSize < sizeof(ext::GroupDesc64) || g.descSize > ext::kMaxDescSize || g.descSize > g.blockSize ||
        (g.descSize & (g.descSize - 1)) != 0) {
      return fail("group descriptor size out of range");
    }
  }
  // Rounded up so that a short last group counts: 20000 blocks after the first data block, 8192 to
  // a group, make 3 groups.
  const u64 groups = (g.blockCount - g.firstDataBlock + g.blocksPerGroup - 1) / g.blocksPerGroup;
  if (groups > 0xFFFFFFFFull) return fail("too many groups");
  g.groupCount = static_cast<u32>(groups);
  const u64 descriptorBlocks = (groups * g.descSize + g.blockSize - 1) / g.blockSize;
  if (descriptorBlocks > 0xFFFFFFFFull) return fail("too many descriptor blocks");
  g.descriptorBlocks = static_cast<u32>(descriptorBlocks);
  if (g.compat & ext::kCompatResizeInode) {
    g.reservedGdtBlocks = field16(sb, offsetof(Superblock, s_reserved_gdt_blocks));
    if (g.reservedGdtBlocks > g.blockSize / 4) return fail("reserved descriptor blocks out of range");
  }
  if (g.incompat & ext::kIncompatMetaBg) {
    // A first meta group past the table is taken as the table's end, as
    // the ext tools take it.
    g.firstMetaBg = std::min(field32(sb, offsetof(Superblock, s_first_meta_bg)), g.descriptorBlocks);
    // Reserved blocks are left out here; only the table blocks before the first meta group follow
    // a superblock copy.
    g.oldDescBlocks = g.firstMetaBg;
  } else {
    g.oldDescBlocks = g.descriptorBlocks + g.reservedGdtBlocks;
  }
  // Group 0 must hold its superblock and the descriptors after it.
  const u64 sbBlock = g.blockSize == 1024 ? 1 : 0;
  // Exclusive end: with 4 KiB blocks, 5 descriptor blocks and 1024 reserved ones, it is 1030.
  const u64 metaEnd = sbBlock + 1 + u64{g.oldDescBlocks};
  if (metaEnd > g.blockCount || metaEnd - g.firstDataBlock > g.blocksPerGroup) {
    return fail("group descriptors do not fit in the first group");
  }
  g.backupGroups[0] = field32(sb, offsetof(Superblock, s_backup_bgs));
  g.backupGroups[1] = field32(sb, offsetof(Superblock, s_backup_bgs) + 4);
  if (g.incompat & ext::kIncompatMmp) {
    const u64 mmp = le::get64(sb + offsetof(Superblock, s_mmp_block));
    // A block number inside group 0's descriptors or past the volume is ignored and does not fail
    // the parse.
    if (mmp >= metaEnd && mmp < g.blockCount) g.mmpBlock = mmp;
  }
  *out = g;
  return true;
}

// ext4 is tested first because such volumes usually have a journal too and would otherwise pass
// for ext3.
s32 extVariant(u32 compat, u32 incompat, u32 roCompat) noexcept {
  if ((incompat & ext::kIncompatExt4) || (roCompat & ext::kRoCompatGdtCsum)) return kFsExt4;
  if (compat & ext::kCompatHasJournal) return kFsExt3;
  return kFsExt2;
}

Ref<String> extLabel(const u8* sb) {
  const u8* name = sb + offsetof(Superblock, s_volume_name);
  // A label of the full 16 bytes has no terminating zero, so the field's size bounds the scan.
  size_t n = 0;
  while (n < sizeof(Superblock::s_volume_name) && name[n] != 0) ++n;
  return String::create(std::string_view(reinterpret_cast<const char*>(name), n));
}

// `data` must hold the volume's first 2048 bytes, as the superblock fills the second 1024. `out`
// may be null for a bare check and is untouched on refusal.
bool checkExtSuperblock(const u8* data, u32 length, FileSystemInfo* out) {
  if (!data || length < 2048) return false;
  const u8* sb = data + ext::kSuperblockOffset;
  if (field16(sb, offsetof(Superblock, s_magic)) != ext::kMagic) return false;
  if (field32(sb, offsetof(Superblock, s_rev_level)) != 1) return false;
  const u32 incompat = field32(sb, offsetof(Superblock, s_feature_incompat));
  // A journal device holds no file system of its own.
  if (incompat & ext::kIncompatJournalDev) {
    elog(kLogWarning)->print("Refusing to mount ext2/3/4 due to incompatibility flags ").hex().print(incompat).endl();
    return false;
  }
  ExtGeometry g;
  const char* reason = "";
  if (!parseExtGeometry(sb, &g, &reason)) {
    elog(kLogWarning)->print("Refusing to mount ext2/3/4: ").print(reason).endl();
    return false;
  }
  // An error state or a journal to replay is only logged; the volume is still recognised.
  if (field16(sb, offsetof(Superblock, s_state)) == ext::kStateErrors) elog(kLogWarning)->print("Ext2/3/4 unclean").endl();
  if (incompat & ext::kIncompatRecover) elog(kLogWarning)->print("ext3/4 journal non-empty").endl();
  if (out) {
    out->fsType = static_cast<u32>(extVariant(g.compat, g.incompat, g.roCompat));
    // Both counts are in file-system blocks of unitSize bytes, not in device sectors.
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
