// The engine's ext2/ext3/ext4 volume: which blocks are in use, read from
// the group descriptors, the block bitmaps and the bad-blocks inode. The
// object never writes to the volume; it resizes nothing itself, the
// external resize tool does (resizeWithTool).
#pragma once

#include <string>
#include <vector>

#include "engine/ext/extsuperblock.h"
#include "engine/fs/filesystem.h"

namespace Orvane14 {

class EXT2FileSystem : public FileSystem {
 public:
  // What the engine keeps of one group descriptor. A group whose
  // descriptor points outside the volume is marked unusable: its blocks
  // all count as used.
  struct GroupDescriptor {
    u64 blockBitmap = 0;
    u64 inodeBitmap = 0;
    u64 inodeTable = 0;
    u32 freeBlocks = 0;  // as the descriptor counts them
    bool blockBitmapInitialised = true;
    bool inodeTableInitialised = true;
    bool usable = true;
  };

  // Null when the superblock is refused or a group descriptor cannot be
  // read.
  static Ref<FileSystem> open(Ref<BlockDev> device);

  // FileSystem
  bool clearBadClusters() override { return false; }
  u64 sizeSectors() override;
  u64 freeSectors() override;
  u32 volumeIdLength() override { return 16; }
  bool getVolumeId(u8* buffer, u32 length) override;
  bool setVolumeId(const u8*, u32) override { return false; }
  bool getSizes(u64* minPossible, u64* maxRecommended, u64* maxPossible) override;
  bool resize(u64 newSizeSectors, u32* progressDone, u32* progressTotal) override;
  s32 fileSystemType() override { return variant_; }
  Ref<String> label() override;
  Ref<OffsetProvider> createOffsetProvider(u64, u64) override { return nullptr; }

  // AreaEnumerator: ranges of device sectors, ascending and disjoint.
  bool next(BlockArea* out) override;
  void reset(bool usedOnly) override;
  u32 maxGap() override { return maxGap_; }
  void setMaxGap(u32 blocks) override { maxGap_ = blocks; }

  // Resizes the volume to `newSizeSectors` with the external tool over the
  // device named `deviceName`, the volume starting `offsetSectors` into it.
  // Blocks until the tool has ended; true only when it ended with status 0.
  // Keeps *progressDone out of *progressTotal current meanwhile.
  bool resizeWithTool(u64 newSizeSectors, u32* progressDone, u32* progressTotal, Ref<String> deviceName,
                      u64 offsetSectors);

  // Why the volume is copied whole and never resized (a feature the engine
  // cannot map, a journal to replay); empty when its used blocks are known.
  const std::string& copiedWholeBecause() const noexcept { return wholeReason_; }

  // The smallest size in blocks the resize tool takes the volume to, as it
  // estimates it from the descriptors and the counts; cached.
  u64 toolMinimumBlocks();

  // For tests: the geometry, the descriptors and the bad-blocks list.
  const ExtGeometry& geometry() const noexcept { return geo_; }
  const std::vector<GroupDescriptor>& groupDescriptors() const noexcept { return groupDescriptors_; }
  const std::vector<BlockArea>& badBlocks() const noexcept { return badBlocks_; }

 private:
  EXT2FileSystem(Ref<BlockDev> device, const u8* superblock, const ExtGeometry& geometry);

  bool readDescriptors();
  // Reads block `block` (below blockCount) into `out` (blockSize bytes).
  bool readBlock(u64 block, u8* out);
  u64 sectorOf(u64 block) const noexcept;  // the device sector holding the block's first byte
  u64 sectorsToCover(u64 blocks) const noexcept;  // device sectors that hold `blocks` blocks

  // The used ranges of group g; false when its bitmap cannot be read.
  bool analyzeGroup(u32 g, std::vector<BlockArea>& out);
  void uninitialisedBitmap(u32 g, std::vector<u8>& bitmap) const;
  // The block ranges of every group's bitmaps and inode table and of the
  // multiple-mount protection block, normalised: what a group without a
  // bitmap on disk may hold of other groups (flexible groups).
  void collectMetadataRanges();

  // The bad-blocks inode.
  void readBadBlocks();
  bool addBadBlocks(u64 first, u64 count);
  void walkIndirect(u64 block, u32 level);
  bool walkExtents(const u8* node, u32 bytes, s32 depth);

  // Whether the resize tool accepts the volume without a check first.
  bool toolWouldShrink() const;
  // Whether it resizes the volume at all.
  bool toolWouldResize() const;
  // Blocks the tool counts as one group's own metadata.
  u64 groupOverhead(u32 g) const noexcept;

  // The end (exclusive) of the last used block, found from the last group
  // back; cached.
  u64 usedEndBlocks();

  u32 maxGap_ = 256;
  u32 groupCursor_ = 0;
  u32 groupCount_ = 0;
  Ref<BlockDev> device_;
  bool valid_ = true;
  bool usedOnly_ = true;
  u64 blockCount_ = 0;
  u64 freeBlocks_ = 0;
  u32 blockSize_ = 0;
  u32 deviceBlockSize_ = 0;
  u32 blocksPerGroup_ = 0;
  u32 inodesPerGroup_ = 0;
  u32 inodeSize_ = 0;
  u8 superblock_[1024];
  std::vector<GroupDescriptor> groupDescriptors_;
  std::vector<BlockArea> groupRanges_;
  size_t rangeCursor_ = 0;
  std::vector<BlockArea> badBlocks_;
  std::vector<BlockArea> metadata_;  // collectMetadataRanges, when a group needs it
  std::vector<BlockArea> clusterRanges_;  // one group's used clusters, before they become blocks
  std::string wholeReason_;

  ExtGeometry geo_;
  s32 variant_ = -1;
  u64 lastSectorOut_ = kAllOnes64;  // last sector yielded since reset, all ones: none
  u64 walkBudget_ = 0;              // blocks the bad-blocks walk may still touch
  u64 usedEnd_ = kAllOnes64;        // cached usedEndBlocks, all ones: not known
  u64 toolMinimum_ = kAllOnes64;    // cached toolMinimumBlocks, all ones: not known
  std::vector<u8> scratch_;         // device blocks of one read
  std::vector<u8> bitmap_;          // one bitmap block
};

// The figure of "Estimated minimum size of the filesystem: N" in the
// output of resize2fs -P (file-system blocks); false when there is none.
bool parseMinimumBlocks(const Ref<String>& output, u64* blocks);

// Resizes the ext2/3/4 volume `fs` to `newSize` sectors with the external
// tool, over the device named `deviceName`, the volume starting `offset`
// sectors into it; keeps *done out of *total current while it runs. False,
// with an ERROR line, for a volume of another kind. Post-processing and the
// restore call it instead of FileSystem::resize, which ext volumes refuse.
bool resizeExtVolume(const Ref<FileSystem>& fs, u64 newSize, u32* done, u32* total,
                     const Ref<String>& deviceName, u64 offset);

// The probe's open function for ext volumes.
Ref<FileSystem> openExtFileSystem(Ref<BlockDev> device);

}  // namespace Orvane14
