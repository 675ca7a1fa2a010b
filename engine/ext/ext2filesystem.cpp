#include "engine/ext/ext2filesystem.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "engine/enginelog.h"
#include "engine/ext/extdefs.h"
#include "engine/ext/extranges.h"
#include "engine/fs/fsrecognisers.h"
#include "platform/core/le.h"
#include "platform/core/thread.h"
#include "platform/loader/binary.h"
#include "platform/loader/con.h"
#include "platform/text/stdio.h"
#include "platform/text/strconv.h"

namespace Orvane14 {

namespace {

// The largest file system the tool can make of a volume without 64-bit
// block numbers: 2^32 - 1 blocks.
constexpr u64 kLargestBlockCount = 0xFFFFFFFFull;
constexpr u64 kLargestBlockCount64 = (u64{1} << 48) - 1;
constexpr u64 kLargestSectors = 0x00000FFFFFFFF000ull;
// 2^32 / 100: a percentage times the total still fits in 32 bits.
constexpr u64 kLargestProgressTotal = 42949672;
constexpr u32 kProgressPollMs = 500;
constexpr u32 kConnectionTimeoutMs = 2000;

void storeProgress(u32* word, u32 value) {
  if (word) std::atomic_ref<u32>(*word).store(value, std::memory_order_relaxed);
}

// A tool's own words, on the one line of the log.
std::string oneLine(const Ref<String>& output) {
  std::string words = output ? output->str() : std::string();
  while (!words.empty() && words.back() == '\n') words.pop_back();
  for (size_t at = words.find('\n'); at != std::string::npos; at = words.find('\n', at)) words.replace(at, 1, " | ");
  return words;
}

// Starts an external tool and waits until it has ended; false when it
// could not be started.
bool runTool(const char* program, const Ref<String>* args, u32 count, s32* status, Ref<String>* output) {
  const u32 id = Binary::create(String::create(program), 16, args, count);
  return id != 0 && Binary::wait(id, status, output);
}

}  // namespace

// "Estimated minimum size of the filesystem: N", N in file-system blocks.
bool parseMinimumBlocks(const Ref<String>& output, u64* blocks) {
  if (!output || !blocks) return false;
  const std::string text = output->str();
  static constexpr std::string_view kKey = "Estimated minimum size of the filesystem: ";
  const size_t at = text.rfind(kKey);
  if (at == std::string::npos) return false;
  u64 n = 0;
  size_t i = at + kKey.size();
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 19; ++i, ++digits) {
    n = n * 10 + static_cast<u64>(text[i] - '0');
  }
  if (digits == 0 || digits == 19) return false;
  *blocks = n;
  return true;
}

Ref<FileSystem> EXT2FileSystem::open(Ref<BlockDev> device) {
  if (!device) return nullptr;
  const u32 dbs = device->blockSize();
  if (dbs == 0 || dbs > 65536) return nullptr;
  // At least the 2048 bytes that end with the superblock.
  const u32 n = (dbs + 2047) / dbs;
  std::vector<u8> first(size_t{n} * dbs);
  if (device->read(0, n, first.data()) != n) return nullptr;
  if (!checkExtSuperblock(first.data(), static_cast<u32>(first.size()), nullptr)) return nullptr;
  ExtGeometry geometry;
  const char* reason = "";
  if (!parseExtGeometry(first.data() + ext::kSuperblockOffset, &geometry, &reason)) return nullptr;
  Ref<EXT2FileSystem> fs(new EXT2FileSystem(device, first.data() + ext::kSuperblockOffset, geometry));
  if (!fs->valid_) return nullptr;
  return fs;
}

Ref<FileSystem> openExtFileSystem(Ref<BlockDev> device) { return EXT2FileSystem::open(std::move(device)); }

Ref<FileSystem> openExtForProbe(Ref<BlockDev> device) { return openExtFileSystem(std::move(device)); }

EXT2FileSystem::EXT2FileSystem(Ref<BlockDev> device, const u8* superblock, const ExtGeometry& geometry)
    : groupCount_(geometry.groupCount),
      device_(std::move(device)),
      blockCount_(geometry.blockCount),
      freeBlocks_(geometry.freeBlocks),
      blockSize_(geometry.blockSize),
      deviceBlockSize_(device_->blockSize()),
      blocksPerGroup_(geometry.blocksPerGroup),
      inodesPerGroup_(geometry.inodesPerGroup),
      inodeSize_(geometry.inodeSize),
      geo_(geometry),
      variant_(extVariant(geometry.compat, geometry.incompat, geometry.roCompat)) {
  std::memcpy(superblock_, superblock, sizeof superblock_);
  scratch_.resize(size_t{blockSize_} + 2 * size_t{deviceBlockSize_});
  bitmap_.resize(blockSize_);
  reset(true);
  // A volume whose used blocks cannot be told from its bitmaps is copied
  // whole and kept at its size; the user learns why on the console.
  std::string features;
  if (extUnmappedFeatures(geo_.incompat, geo_.roCompat, &features)) {
    wholeReason_ = "it has features the engine cannot map (" + features + ")";
  } else if (geo_.incompat & ext::kIncompatRecover) {
    // Blocks written only to the journal are free in the bitmaps until the
    // journal is replayed: a copy of the used blocks would miss them.
    wholeReason_ = "its journal has not been replayed (needs_recovery)";
  }
  if (!wholeReason_.empty()) {
    std::string line = "ext volume " + extLabel(superblock_)->str() + ": copied whole and not resized, because " +
                       wholeReason_;
    elog(kLogWarning)->print(line.c_str()).endl();
    StdIO::stdOutPrinter()->print(line.c_str()).endl();
  }
  if (readDescriptors()) readBadBlocks();
}

// ---- units ----

u64 EXT2FileSystem::sectorOf(u64 block) const noexcept { return block * blockSize_ / deviceBlockSize_; }

u64 EXT2FileSystem::sectorsToCover(u64 blocks) const noexcept {
  return (blocks * blockSize_ + deviceBlockSize_ - 1) / deviceBlockSize_;
}

// Block numbers are below 2^48 and blocks at most 64 KiB, so byte offsets
// stay far below 2^64. A block that does not start on a device block (1 KiB
// blocks on 4 KiB sectors) is read through the scratch buffer.
bool EXT2FileSystem::readBlock(u64 block, u8* out) {
  if (block >= blockCount_) return false;
  const u64 byte = block * blockSize_;
  const u64 first = byte / deviceBlockSize_;
  const u32 within = static_cast<u32>(byte % deviceBlockSize_);
  const u32 count = (within + blockSize_ + deviceBlockSize_ - 1) / deviceBlockSize_;
  if (within == 0 && u64{count} * deviceBlockSize_ == blockSize_) return device_->read(first, count, out) == count;
  if (device_->read(first, count, scratch_.data()) != count) return false;
  std::memcpy(out, scratch_.data() + within, blockSize_);
  return true;
}

// ---- group descriptors ----

bool EXT2FileSystem::readDescriptors() {
  const u32 tableBlocks = geo_.inodeTableBlocks();
  const bool wide = (geo_.incompat & ext::kIncompat64Bit) != 0;
  std::vector<u8> block(blockSize_);
  u64 held = kAllOnes64;
  groupDescriptors_.reserve(std::min<u32>(groupCount_, 1u << 16));
  // Nothing of a group's own metadata can lie in the boot block, the
  // primary superblock or the descriptor blocks after it.
  const u64 fixedEnd = (blockSize_ == 1024 ? 2 : 1) + u64{geo_.oldDescBlocks};
  auto inVolume = [&](u64 first, u64 count) {
    return first >= fixedEnd && first < blockCount_ && count <= blockCount_ - first;
  };
  const u32 perBlock = geo_.descriptorsPerBlock();
  bool anyUninit = false;
  for (u32 g = 0; g < groupCount_; ++g) {
    const u64 b = geo_.descriptorBlock(g / perBlock);
    if (b != held) {
      if (!readBlock(b, block.data())) {
        elog(kLogError)->print("Failed to read group descriptor #").hex().print(g).endl();
        valid_ = false;
        return false;
      }
      held = b;
    }
    const u8* d = block.data() + size_t{g % perBlock} * geo_.descSize;
    GroupDescriptor gd;
    gd.blockBitmap = le::get32(d + offsetof(ext::GroupDesc, bg_block_bitmap));
    gd.inodeBitmap = le::get32(d + offsetof(ext::GroupDesc, bg_inode_bitmap));
    gd.inodeTable = le::get32(d + offsetof(ext::GroupDesc, bg_inode_table));
    if (wide) {
      gd.blockBitmap |= u64{le::get32(d + offsetof(ext::GroupDesc64, bg_block_bitmap_hi))} << 32;
      gd.inodeBitmap |= u64{le::get32(d + offsetof(ext::GroupDesc64, bg_inode_bitmap_hi))} << 32;
      gd.inodeTable |= u64{le::get32(d + offsetof(ext::GroupDesc64, bg_inode_table_hi))} << 32;
    }
    gd.freeBlocks = le::get16(d + offsetof(ext::GroupDesc, bg_free_blocks_count));
    if (wide) gd.freeBlocks |= u32{le::get16(d + offsetof(ext::GroupDesc64, bg_free_blocks_count_hi))} << 16;
    const u16 flags = le::get16(d + offsetof(ext::GroupDesc, bg_flags));
    // The flags mean something only where the descriptors carry checksums;
    // metadata checksums count as such, as they do for every ext tool.
    if (geo_.groupDescChecksums()) {
      gd.blockBitmapInitialised = (flags & ext::kBgBlockUninit) == 0;
      gd.inodeTableInitialised = (flags & ext::kBgInodeUninit) == 0;
      anyUninit = anyUninit || !gd.blockBitmapInitialised;
    }
    gd.usable = inVolume(gd.blockBitmap, 1) && inVolume(gd.inodeBitmap, 1) && inVolume(gd.inodeTable, tableBlocks);
    groupDescriptors_.push_back(gd);
  }
  if (anyUninit) collectMetadataRanges();
  return true;
}

void EXT2FileSystem::collectMetadataRanges() {
  metadata_.clear();
  const u64 tableBlocks = geo_.inodeTableBlocks();
  for (const GroupDescriptor& d : groupDescriptors_) {
    if (!d.usable) continue;
    metadata_.push_back(BlockArea{d.blockBitmap, d.blockBitmap});
    metadata_.push_back(BlockArea{d.inodeBitmap, d.inodeBitmap});
    metadata_.push_back(BlockArea{d.inodeTable, d.inodeTable + tableBlocks - 1});
  }
  if (geo_.mmpBlock != 0) metadata_.push_back(BlockArea{geo_.mmpBlock, geo_.mmpBlock});
  normaliseBlockRanges(metadata_);
}

// ---- bad blocks ----

bool EXT2FileSystem::addBadBlocks(u64 first, u64 count) {
  if (walkBudget_ == 0) return false;
  --walkBudget_;
  // Blocks outside the volume stand for nothing that is copied.
  if (count == 0 || first >= blockCount_) return true;
  count = std::min(count, blockCount_ - first);
  BlockArea r{first, first + count - 1};
  if (!badBlocks_.empty() && badBlocks_.back().last + 1 == first) badBlocks_.back().last = r.last;
  else badBlocks_.push_back(r);
  return true;
}

void EXT2FileSystem::walkIndirect(u64 block, u32 level) {
  if (walkBudget_ == 0) return;
  --walkBudget_;
  std::vector<u8> entries(blockSize_);
  if (block < geo_.firstDataBlock || !readBlock(block, entries.data())) {
    elog(kLogError)->print("Couldn't read indirect block list block #").hex().print(sectorOf(std::min(block, blockCount_))).endl();
    return;
  }
  for (u32 e = 0; e < blockSize_ / 4 && walkBudget_ > 0; ++e) {
    const u32 v = le::get32(entries.data() + 4 * e);
    if (v == 0) break;
    if (level == 1) {
      if (!addBadBlocks(v, 1)) return;
    } else {
      walkIndirect(v, level - 1);
    }
  }
}

// `depth` is the depth the node must have (a child is one level below its
// parent), -1 for the root in the inode. The depth falls with every level
// and starts at most at kMaxExtentDepth, so the walk ends.
bool EXT2FileSystem::walkExtents(const u8* node, u32 bytes, s32 depth) {
  if (bytes < sizeof(ext::ExtentHeader)) return false;
  const u16 magic = le::get16(node + offsetof(ext::ExtentHeader, eh_magic));
  const u16 entries = le::get16(node + offsetof(ext::ExtentHeader, eh_entries));
  const u16 max = le::get16(node + offsetof(ext::ExtentHeader, eh_max));
  const u16 d = le::get16(node + offsetof(ext::ExtentHeader, eh_depth));
  const u32 room = (bytes - sizeof(ext::ExtentHeader)) / sizeof(ext::Extent);
  if (magic != ext::kExtentMagic || entries > max || max > room || d > ext::kMaxExtentDepth) return false;
  if (depth >= 0 && d != static_cast<u32>(depth)) return false;
  if (entries == 0) return true;
  std::vector<u8> child;
  for (u32 e = 0; e < entries; ++e) {
    const u8* p = node + sizeof(ext::ExtentHeader) + e * sizeof(ext::Extent);
    if (d == 0) {
      const u64 start = (u64{le::get16(p + offsetof(ext::Extent, ee_start_hi))} << 32) |
                        le::get32(p + offsetof(ext::Extent, ee_start_lo));
      u32 length = le::get16(p + offsetof(ext::Extent, ee_len));
      if (length > ext::kMaxUninitExtent) length -= ext::kMaxUninitExtent;
      if (length != 0 && !addBadBlocks(start, length)) return false;
      continue;
    }
    const u64 at = (u64{le::get16(p + offsetof(ext::ExtentIndex, ei_leaf_hi))} << 32) |
                   le::get32(p + offsetof(ext::ExtentIndex, ei_leaf_lo));
    if (walkBudget_ == 0) return false;
    --walkBudget_;
    child.resize(blockSize_);
    if (!readBlock(at, child.data())) return false;
    if (!walkExtents(child.data(), blockSize_, d - 1)) return false;
  }
  return true;
}

void EXT2FileSystem::readBadBlocks() {
  badBlocks_.clear();
  if (groupDescriptors_.empty()) return;
  // The walk touches no more blocks than the volume has on its device: a
  // damaged tree that points at the same blocks again and again ends there.
  const u64 onDevice = device_->blockCount() / std::max<u64>(1, blockSize_ / deviceBlockSize_);
  walkBudget_ = std::min(blockCount_, onDevice) + 16;
  const u32 index = ext::kBadBlocksInode - 1;
  const u32 slot = index % inodesPerGroup_;
  const GroupDescriptor& group = groupDescriptors_[index / inodesPerGroup_];
  if (!group.inodeTableInitialised || !group.usable) return;
  const u64 offset = u64{slot} * inodeSize_;
  std::vector<u8> block(blockSize_);
  if (!readBlock(group.inodeTable + offset / blockSize_, block.data())) {
    elog(kLogError)->print("Couldn't read inode #").hex().print(index).endl();
    return;
  }
  const u8* inode = block.data() + offset % blockSize_;
  const u8* area = inode + offsetof(ext::Inode, i_block);
  const u32 flags = le::get32(inode + offsetof(ext::Inode, i_flags));
  if ((flags & ext::kInodeExtentsFlag) && (geo_.incompat & ext::kIncompatExtents)) {
    if (!walkExtents(area, sizeof(ext::Inode::i_block), -1)) {
      elog(kLogError)->print("Couldn't read the extent tree of inode #").hex().print(index).endl();
    }
  } else {
    for (u32 k = 0; k < 12; ++k) {
      const u32 b = le::get32(area + 4 * k);
      if (b == 0 || !addBadBlocks(b, 1)) break;
    }
    for (u32 level = 1; level <= 3; ++level) {
      const u32 b = le::get32(area + 4 * (11 + level));
      if (b != 0) walkIndirect(b, level);
    }
  }
  normaliseBlockRanges(badBlocks_);
}

// ---- used ranges ----

// What the block bitmap of a group not yet initialised stands for: the
// superblock copy and the descriptor blocks (and reserved descriptor
// blocks) when the group has them, and every bitmap, inode table and the
// protection block that lies inside it, its own or, with flexible groups,
// another group's. The kernel builds the same bitmap when it first
// allocates in such a group. Bits are clusters.
void EXT2FileSystem::uninitialisedBitmap(u32 g, std::vector<u8>& bitmap) const {
  const u64 base = geo_.groupStart(g);
  const u32 count = geo_.groupBlocks(g);
  const u32 shift = static_cast<u32>(__builtin_ctz(geo_.clusterBlocks));
  std::fill(bitmap.begin(), bitmap.begin() + (geo_.groupClusters(g) + 7) / 8, u8{0});
  // Only the part of the blocks [first, last] inside the group.
  auto mark = [&](u64 first, u64 last) {
    const u64 lo = std::max(first, base);
    const u64 hi = std::min(last, base + count - 1);
    if (lo > hi) return;
    for (u64 c = (lo - base) >> shift; c <= (hi - base) >> shift; ++c) {
      bitmap[c >> 3] = static_cast<u8>(bitmap[c >> 3] | (1u << (c & 7)));
    }
  };
  BlockArea own[2];
  const u32 n = geo_.superAndDescriptors(g, own);
  for (u32 i = 0; i < n; ++i) mark(own[i].first, own[i].last);
  const GroupDescriptor& d = groupDescriptors_[g];
  mark(d.blockBitmap, d.blockBitmap);
  mark(d.inodeBitmap, d.inodeBitmap);
  mark(d.inodeTable, d.inodeTable + geo_.inodeTableBlocks() - 1);
  auto at = std::lower_bound(metadata_.begin(), metadata_.end(), base,
                             [](const BlockArea& r, u64 block) { return r.last < block; });
  for (; at != metadata_.end() && at->first < base + count; ++at) mark(at->first, at->last);
}

bool EXT2FileSystem::analyzeGroup(u32 g, std::vector<BlockArea>& out) {
  out.clear();
  if (g >= groupCount_ || g >= groupDescriptors_.size()) return false;
  const GroupDescriptor& d = groupDescriptors_[g];
  if (!d.usable) return false;
  if (!d.blockBitmapInitialised) uninitialisedBitmap(g, bitmap_);
  else if (!readBlock(d.blockBitmap, bitmap_.data())) return false;
  const u64 base = geo_.groupStart(g);
  if (geo_.clusterBlocks == 1) {
    collectUsedRanges(bitmap_.data(), base, geo_.groupBlocks(g), maxGap_, badBlocks_, out);
  } else {
    // A set bit stands for the whole cluster. Bad blocks do not split
    // clusters: a cluster in use is copied whole.
    static const std::vector<BlockArea> kNone;
    const u32 gap = maxGap_ == 0 ? 0 : std::max<u32>(1, maxGap_ / geo_.clusterBlocks);
    collectUsedRanges(bitmap_.data(), 0, geo_.groupClusters(g), gap, kNone, clusterRanges_);
    const u64 end = base + geo_.groupBlocks(g);
    for (const BlockArea& c : clusterRanges_) {
      out.push_back(BlockArea{base + c.first * geo_.clusterBlocks,
                              std::min(end, base + (c.last + 1) * geo_.clusterBlocks) - 1});
    }
    clusterRanges_.clear();
  }
  // With 1 KiB blocks the groups start at block 1; block 0 (the boot
  // block) is in no bitmap but belongs to the volume.
  if (g == 0 && geo_.firstDataBlock == 1) {
    if (!out.empty() && out.front().first == 1) out.front().first = 0;
    else out.insert(out.begin(), BlockArea{0, 0});
  }
  return true;
}

void EXT2FileSystem::reset(bool usedOnly) {
  groupCursor_ = 0;
  groupRanges_.clear();
  rangeCursor_ = 0;
  usedOnly_ = usedOnly;
  lastSectorOut_ = kAllOnes64;
}

bool EXT2FileSystem::next(BlockArea* out) {
  if (!out) return false;
  if (!usedOnly_ || !wholeReason_.empty()) {
    if (groupCursor_ >= groupCount_) return false;
    groupCursor_ = groupCount_;
    *out = BlockArea{0, sectorsToCover(blockCount_) - 1};
    return true;
  }
  for (;;) {
    while (rangeCursor_ >= groupRanges_.size()) {
      if (groupCursor_ >= groupCount_) return false;
      const u32 g = groupCursor_++;
      rangeCursor_ = 0;
      if (!analyzeGroup(g, groupRanges_)) {
        // What cannot be read cannot be judged free: the group is copied
        // whole, and the walk goes on with the next one.
        elog(kLogError)->print("Couldn't analyze block group #").hex().print(groupCursor_).endl();
        const u64 first = g == 0 ? 0 : geo_.groupStart(g);
        groupRanges_.assign(1, BlockArea{first, geo_.groupStart(g) + geo_.groupBlocks(g) - 1});
      }
    }
    const BlockArea r = groupRanges_[rangeCursor_++];
    u64 first = sectorOf(r.first);
    const u64 last = sectorsToCover(r.last + 1) - 1;
    // Blocks smaller than a sector: two ranges can share a sector, which is
    // yielded once.
    if (lastSectorOut_ != kAllOnes64 && first <= lastSectorOut_) {
      if (last <= lastSectorOut_) continue;
      first = lastSectorOut_ + 1;
    }
    lastSectorOut_ = last;
    *out = BlockArea{first, last};
    return true;
  }
}

u64 EXT2FileSystem::usedEndBlocks() {
  if (usedEnd_ != kAllOnes64) return usedEnd_;
  std::vector<BlockArea> ranges;
  u64 end = 0;
  for (u32 g = groupCount_; g-- > 0;) {
    if (!analyzeGroup(g, ranges)) {
      end = geo_.groupStart(g) + geo_.groupBlocks(g);
      break;
    }
    if (!ranges.empty()) {
      end = ranges.back().last + 1;
      break;
    }
  }
  usedEnd_ = std::max<u64>(end, u64{geo_.firstDataBlock} + 1);
  return usedEnd_;
}

// ---- the resize tool's smallest size ----

u64 EXT2FileSystem::groupOverhead(u32 g) const noexcept {
  u64 n = u64{geo_.inodeTableBlocks()} + 2;
  BlockArea own[2];
  const u32 count = geo_.superAndDescriptors(g, own);
  for (u32 i = 0; i < count; ++i) n += own[i].last - own[i].first + 1;
  return n;
}

// The tool refuses any size below its own estimate, which it makes from
// the counts alone: enough groups for the inodes in use, enough blocks
// for the data (every block that is neither free nor a group's metadata),
// a flexible group's worth of inode tables as slack, fifty blocks, and a
// margin for extent trees that grow while blocks move. The same sums here,
// so that the engine never offers a size the tool will refuse; a group
// whose metadata outgrows it adds nothing to the room before the last one,
// which can only raise the figure.
u64 EXT2FileSystem::toolMinimumBlocks() {
  if (toolMinimum_ != kAllOnes64) return toolMinimum_;
  const u8* sb = superblock_;
  const u64 total = blockCount_;
  toolMinimum_ = total;
  const u64 bpg = blocksPerGroup_;
  const u32 inodes = le::get32(sb + offsetof(ext::Superblock, s_inodes_count));
  const u32 freeInodes = le::get32(sb + offsetof(ext::Superblock, s_free_inodes_count));
  const u64 inodesUsed = freeInodes <= inodes ? inodes - freeInodes : inodes;
  const u32 logFlex = sb[offsetof(ext::Superblock, s_log_groups_per_flex)];
  const bool flex = (geo_.incompat & ext::kIncompatFlexBg) != 0 && logFlex < 31;
  const u64 flexSize = flex ? u64{1} << logFlex : 1;
  if (groupDescriptors_.size() != groupCount_) return toolMinimum_;

  u64 groups = std::max<u64>(1, (inodesUsed + inodesPerGroup_ - 1) / inodesPerGroup_);
  if (groups > groupCount_) return toolMinimum_;
  u64 dataNeeded = total;
  for (u32 g = 0; g < groupCount_; ++g) {
    const u64 n = std::min<u64>(groupDescriptors_[g].freeBlocks, bpg) + groupOverhead(g);
    if (dataNeeded < n) return toolMinimum_;
    dataNeeded -= n;
  }
  auto flexEnd = [&](u64 gs) {
    if (!flex) return gs;
    return std::min<u64>(gs + flexSize - (gs & (flexSize - 1)), groupCount_);
  };
  u64 flexGroups = flexEnd(groups);
  u64 dataBlocks = groups * bpg;
  u64 lastStart = 0;
  for (u64 g = 0; g < flexGroups; ++g) {
    const u64 overhead = groupOverhead(static_cast<u32>(g));
    if (g + 1 < groups) lastStart += bpg > overhead ? bpg - overhead : 0;
    dataBlocks = dataBlocks > overhead ? dataBlocks - overhead : 0;
  }
  const u64 needed = dataNeeded;
  while (needed > dataBlocks) {
    const u64 extra = (needed - dataBlocks + bpg - 1) / bpg;
    dataBlocks += extra * bpg;
    const u64 last = groupOverhead(static_cast<u32>(groups - 1));
    lastStart += bpg > last ? bpg - last : 0;
    u64 g = flexGroups;
    groups += extra;
    if (groups > groupCount_) return toolMinimum_;
    if (!flex) flexGroups = groups;
    else if (groups > flexGroups) flexGroups = flexEnd(groups);
    for (; g < flexGroups; ++g) {
      const u64 overhead = groupOverhead(static_cast<u32>(g));
      if (g + 1 < groups) lastStart += bpg > overhead ? bpg - overhead : 0;
      dataBlocks = dataBlocks > overhead ? dataBlocks - overhead : 0;
    }
  }
  u64 g = groups - 1;
  if (flex && (g & ~(flexSize - 1)) == 0) g &= ~(flexSize - 1);
  u64 overhead = 0;
  for (; g < flexGroups; ++g) overhead += groupOverhead(static_cast<u32>(g));
  if (lastStart < needed) overhead += std::max<u64>(needed - lastStart, 50);
  overhead += 50 + geo_.firstDataBlock;
  u64 blocks = (groups - 1) * bpg + overhead;
  const u64 tableEnd = groupDescriptors_[groups - 1].inodeTable + geo_.inodeTableBlocks();
  blocks = std::max(blocks, tableEnd);
  if (blocks >= total) return toolMinimum_;
  if (geo_.incompat & ext::kIncompatExtents) {
    const u64 perBlock = blockSize_ / sizeof(ext::Extent) - 1;
    const u64 worst = std::max<u64>((needed + perBlock - 1) / perBlock, inodesUsed);
    blocks += std::min<u64>((total - blocks) / 500, worst);
  }
  toolMinimum_ = std::min(blocks, total);
  return toolMinimum_;
}

// ---- FileSystem ----

u64 EXT2FileSystem::sizeSectors() { return sectorsToCover(blockCount_); }

u64 EXT2FileSystem::freeSectors() { return freeBlocks_ * blockSize_ / deviceBlockSize_; }

bool EXT2FileSystem::getVolumeId(u8* buffer, u32 length) {
  if (!buffer || length != 16) return false;
  std::memcpy(buffer, superblock_ + offsetof(ext::Superblock, s_uuid), 16);
  return true;
}

Ref<String> EXT2FileSystem::label() { return extLabel(superblock_); }

// A check (e2fsck -f -p on the target) comes before every resize, so a
// volume mounted since its last check, or not marked clean, can still be
// shrunk. One marked with errors may need repairs a check without
// questions will not make; one with a journal to replay, or with features
// the engine cannot map, is copied whole and kept at its size.
bool EXT2FileSystem::toolWouldShrink() const {
  const u16 state = le::get16(superblock_ + offsetof(ext::Superblock, s_state));
  return toolWouldResize() && !(state & ext::kStateErrors);
}

// The tool refuses volumes of clusters of several blocks unless forced;
// they keep their size.
bool EXT2FileSystem::toolWouldResize() const { return wholeReason_.empty() && geo_.clusterBlocks == 1; }

// The copy puts every used block at its own place, and the tool shrinks
// the volume afterwards on the target; so the smallest size is the end of
// the last used block, or the tool's own smallest size where that lies
// further (toolMinimumBlocks). A volume the tool will not shrink offers
// no smaller size at all: shrunk partitions would be left holding a file
// system larger than themselves. Growing stops where the block numbers end:
// 32 bits, or 48 with the 64-bit feature.
bool EXT2FileSystem::getSizes(u64* minPossible, u64* maxRecommended, u64* maxPossible) {
  const u64 blocks = (geo_.incompat & ext::kIncompat64Bit) ? kLargestBlockCount64 : kLargestBlockCount;
  const u64 largest =
      toolWouldResize() ? std::max(sizeSectors(), std::min(kLargestSectors, sectorsToCover(blocks))) : sizeSectors();
  if (minPossible) {
    *minPossible = toolWouldShrink()
                       ? std::min(sectorsToCover(std::max(usedEndBlocks(), toolMinimumBlocks())), sizeSectors())
                       : sizeSectors();
  }
  if (maxRecommended) *maxRecommended = largest;
  if (maxPossible) *maxPossible = largest;
  return true;
}

bool EXT2FileSystem::resize(u64, u32*, u32*) {
  elog(kLogWarning)->print("EXT2FileSystem::resize unsupported without external executable").endl();
  return false;
}

bool EXT2FileSystem::resizeWithTool(u64 newSizeSectors, u32* progressDone, u32* progressTotal,
                                    Ref<String> deviceName, u64 offsetSectors) {
  if (!deviceName || deviceName->length() == 0) {
    elog(kLogError)->print("Cannot resize ext2/3/4: the target has no device name for the resize tool").endl();
    return false;
  }
  if (!toolWouldResize()) {
    elog(kLogError)->print("Refusing to resize ext2/3/4: ")
        .print(wholeReason_.empty() ? "the resize tool does not resize volumes of clusters" : wholeReason_.c_str())
        .endl();
    return false;
  }
  // Blocks past the new end were never copied to the target: the tool
  // would move whatever lies there (the next partition's data) into the
  // volume.
  const u64 usedEnd = sectorsToCover(usedEndBlocks());
  if (newSizeSectors < usedEnd) {
    elog(kLogError)->print("Refusing to shrink ext2/3/4 to ").hex().print(newSizeSectors)
        .print(" sectors: blocks are used up to sector ").hex().print(usedEnd).endl();
    return false;
  }
  const Ref<String> offsetArg = String::create("offset=")->concat(StrConv::str(offsetSectors));
  // The tool resizes only a volume checked since it was last mounted; the
  // check runs on the target's copy, never on the source.
  {
    Ref<String> checkArgs[2] = {deviceName, offsetArg};
    s32 status = -1;
    Ref<String> output;
    elog(kLogInfo)->print("Calling e2fsck -f -p ").print(deviceName).print(" ").print(offsetArg).endl();
    if (!runTool("e2fsck.exe", checkArgs, 2, &status, &output)) {
      elog(kLogError)->print("e2fsck could not be started").endl();
      return false;
    }
    // 1: errors were corrected; anything above means the volume still
    // needs a hand.
    if (status != 0 && status != 1) {
      elog(kLogError)->print("e2fsck failed with exit status ").print(status).print(": ").print(oneLine(output).c_str())
          .endl();
      return false;
    }
  }
  // Below the tool's own estimate of the smallest size it refuses to
  // shrink; saying so here names the figure.
  {
    Ref<String> minArgs[3] = {deviceName, String::create("-P"), offsetArg};
    s32 status = -1;
    Ref<String> output;
    u64 minBlocks = 0;
    if (runTool("resize2fs.exe", minArgs, 3, &status, &output) && status == 0 &&
        parseMinimumBlocks(output, &minBlocks) && newSizeSectors < sectorsToCover(minBlocks)) {
      elog(kLogError)->print("Refusing to shrink ext2/3/4 to ").print(newSizeSectors)
          .print(" sectors: resize2fs needs at least ").print(sectorsToCover(minBlocks)).print(" sectors").endl();
      return false;
    }
  }
  Ref<String> args[3] = {deviceName, StrConv::str(newSizeSectors), offsetArg};
  elog(kLogInfo)->print("Calling resize2fs ").print(args[0]).print(" ").print(args[1]).print(" ").print(args[2]).endl();
  const u32 value = Binary::create(String::create("resize2fs.exe"), 16, args, 3);
  Ref<Con> connection = Con::create(String::create("Resize2FSProgress"), kConnectionTimeoutMs);
  const u32 total = static_cast<u32>(std::min(newSizeSectors, kLargestProgressTotal));
  storeProgress(progressTotal, total);
  storeProgress(progressDone, 0);
  while (connection) {
    OutMsg request;
    request.words[0] = 0;
    OutMsg answer;
    if (!connection->exchange(request, &answer)) {
      connection = nullptr;
      break;
    }
    const u32 percent = std::min<u32>(answer.words[0] & 0xFFFF, 100);
    storeProgress(progressDone, static_cast<u32>(u64{percent} * total / 100));
    Thd::sleep(kProgressPollMs);
  }
  elog(kLogInfo)->print("Call result: ").hex().print(value).endl();
  // The connection closes only when the tool has ended; its status says
  // whether the volume was resized.
  s32 status = -1;
  Ref<String> output;
  if (value == 0 || !Binary::wait(value, &status, &output)) {
    elog(kLogError)->print("resize2fs could not be started").endl();
    return false;
  }
  elog(kLogInfo)->print("resize2fs exit status: ").hex().print(status).endl();
  if (status != 0) {
    elog(kLogError)->print("resize2fs failed with exit status ").hex().print(status).print(": ")
        .print(oneLine(output).c_str()).endl();
    return false;
  }
  storeProgress(progressDone, total);
  return true;
}

bool resizeExtVolume(const Ref<FileSystem>& fs, u64 newSize, u32* done, u32* total, const Ref<String>& deviceName,
                     u64 offset) {
  Ref<EXT2FileSystem> ext = refCast<EXT2FileSystem>(fs);
  if (!ext) {
    elog(kLogError)->print("Not an ext2/3/4 volume: nothing to resize").endl();
    return false;
  }
  return ext->resizeWithTool(newSize, done, total, deviceName, offset);
}

}  // namespace Orvane14
