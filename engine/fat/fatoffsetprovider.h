// The FAT engine's offset provider: places every sector of a FAT volume
// on a target of another size. The reserved area stays, the FAT copies and
// the root area move by the change of the FAT size, and the data area
// follows. With a volume attached the provider also compacts and
// defragments: every file and directory gets one run of target clusters in
// walk order, and fixupTarget rewrites the copied directories and FATs to
// match. A FAT16 volume that outgrows its cluster size is relocated so and
// finished as FAT32.
#pragma once

#include <map>
#include <unordered_map>
#include <vector>

#include "engine/fat/extentrunlist.h"
#include "engine/fat/fatgeometry.h"
#include "engine/fs/offsetprovider.h"

namespace Orvane14 {

class FATFileSystemBase;
class FatDirectory;

namespace fat {

// The source's parameters that the provider keeps and stores, in the
// stored order.
struct SourceGeometry {
  u32 sectorsPerCluster = 0;
  u32 fatCount = 0;
  u32 reservedSectors = 0;
  u32 totalSectors = 0;
  u32 fatSize = 0;
  u32 rootEntryCount = 0;
  u32 bytesPerSector = 0;

  u32 rootSectors() const noexcept {
    return bytesPerSector ? static_cast<u32>((u64{rootEntryCount} * 32 + bytesPerSector - 1) / bytesPerSector) : 0;
  }
  u32 firstDataSector() const noexcept { return reservedSectors + fatCount * fatSize + rootSectors(); }
  u32 clusterCount() const noexcept {
    const u32 first = firstDataSector();
    return totalSectors > first && sectorsPerCluster ? (totalSectors - first) / sectorsPerCluster : 0;
  }
  // Values that a volume can have: what a stored provider must hold.
  bool plausible() const noexcept;
};

// The layout of the target that the provider writes.
struct TargetGeometry {
  u32 sourceFirstDataSector = 0;
  u32 sourceClusterCount = 0;
  u32 extraReserved = 0;   // reserved sectors added in front of the FATs
  u32 newRootEntries = 0;
  u32 newFatSize = 0;
  s32 fatSizeDelta = 0;
  u32 targetSectors = 0;   // the size the target volume gets
  u32 newClusterCount = 0; // its clusters, of newSectorsPerCluster sectors
  bool fat32 = false;      // the target is FAT32
  // A FAT16 source that becomes FAT32. Its cluster size may be smaller
  // than the source's (a FAT32 needs 65525 clusters); its fixed root
  // directory becomes the chain of rootClusters clusters from cluster 2,
  // and the source's clusters follow it.
  bool converts = false;
  u32 newSectorsPerCluster = 0;
  u32 rootClusters = 0;

  u32 newReserved(const SourceGeometry& s) const noexcept { return s.reservedSectors + extraReserved; }
  u32 newFirstDataSector(const SourceGeometry& s) const noexcept;
  // Target sector minus source sector for the data area.
  s64 dataShift(const SourceGeometry& s) const noexcept;
  // Target clusters per source cluster.
  u32 clusterFactor(const SourceGeometry& s) const noexcept {
    return converts && newSectorsPerCluster ? s.sectorsPerCluster / newSectorsPerCluster : 1;
  }
};

// The largest size the volume's FAT type allows, in sectors.
u64 largestVolume(const SourceGeometry& s, bool fat32) noexcept;

// The target layout for a volume of `s` placed on `targetSectors` (0: the
// same size). A growth past the largest size of the FAT type stops at that
// size; a shrink keeps the FAT large enough for the clusters that remain.
// With `mayConvert`, a FAT16 volume that grows to its cluster size's limit
// becomes FAT32 when a valid FAT32 fits the target; it stays FAT16 otherwise.
TargetGeometry computeTargetGeometry(const SourceGeometry& s, bool fat32, u64 targetSectors,
                                     bool mayConvert = false) noexcept;

}  // namespace fat

class FATOffsetProvider : public DefragOffsetProvider, public TargetFixup {
 public:
  // One file or directory and the run of target clusters it gets.
  struct RelocatedItem {
    u32 firstOld = 0;
    u32 newStart = 0;
    u32 count = 0;
  };
  struct MapEntry {
    u32 count = 0;
    s32 delta = 0;
  };

  // From a volume: its geometry, and when it shrinks, becomes FAT32 or
  // `defragment` is set, the relocation of every file. Null when the walk finds a directory
  // cycle or a chain it cannot read, or when the compacted volume does not
  // fit `targetSectors`. A volume with cross-linked chains is not
  // defragmented (logged): the provider only moves its areas, and then it
  // cannot be shrunk below its used end.
  static Ref<FATOffsetProvider> create(u64 maxSector, u64 targetSectors, Ref<FATFileSystemBase> volume,
                                       bool defragment);
  // From a boot sector in memory; never defragments. Null for a boot sector
  // that is no FAT volume.
  static Ref<FATOffsetProvider> create(u64 maxSector, u64 targetSectors, const u8* bootSector, u32 length);
  // Empty, for load.
  static Ref<FATOffsetProvider> createEmpty();

  bool save(Ref<OutStrm> out) override;
  bool load(Ref<InStrm> in) override;
  u32 typeTag() override { return kTagFatProvider; }
  OffsetMapping map(u64 sector) override;
  u64 requiredSectors() override { return minVolumeSize_; }
  u64 sectorCeiling() override;
  void setSectorLimit(u64 sectors) override;
  bool fixupTarget(Ref<BlockDev> target, Ref<ProgressSink> progress) override;

  const fat::SourceGeometry& source() const noexcept { return src_; }
  const fat::TargetGeometry& target() const noexcept { return tg_; }
  bool relocates() const noexcept { return !fileList_.empty(); }
  // The first target cluster of an item that starts at source-sized
  // cluster `newStart` of the relocated layout.
  u32 targetCluster(u32 newStart) const noexcept {
    return tg_.converts ? 2 + tg_.rootClusters + (newStart - 2) * tg_.clusterFactor(src_) : newStart;
  }
  const std::vector<RelocatedItem>& items() const noexcept { return fileList_; }

 private:
  FATOffsetProvider() = default;
  void retarget(u64 targetSectors);
  // Gives the runs of one item the next target clusters; false when one of
  // its clusters already belongs to another item (a cross-link).
  bool assignRuns(const ExtentRunList& runs, u32* next);
  // Walks a directory of the source volume; false on damage.
  bool walkTree(const Ref<FATFileSystemBase>& volume, const Ref<FatDirectory>& dir, u32* next, u32 depth);
  // Rewrites the first clusters of the entries of the directory held in
  // `bytes`, and walks into its subdirectories on the target.
  bool rewriteTree(BlockDev* target, std::vector<u8>& bytes, u32 depth);
  bool rewriteDirectoryAt(BlockDev* target, u32 newStart, u32 count, u32 depth);
  // A chain of target clusters that the new FATs record.
  struct Chain {
    u32 start = 0;
    u32 count = 0;
  };
  // Writes every FAT copy of the target: entries 0 and 1, then `chains`
  // (ascending, not overlapping), every other entry free.
  bool writeFats(BlockDev* target, const std::vector<Chain>& chains, u32 entry0, u32 entry1,
                 ProgressSink* progress);
  // The first sector of the target's data area that holds the relocated
  // items' clusters.
  u64 itemSector(u32 newStart) const noexcept;
  // Finishes a FAT16 volume copied into the FAT32 layout.
  bool convertTarget(BlockDev* target, std::vector<u8>& boot, ProgressSink* progress);
  // Free entries of the target's first FAT32 copy.
  bool countFreeClusters(BlockDev* target, u32* out);
  void rebuildIndex();

  fat::SourceGeometry src_;
  fat::TargetGeometry tg_;
  bool fat32_ = false;
  u64 minVolumeSize_ = 0;
  u64 targetSectors_ = 0;
  u64 maxSector_ = 0;
  std::map<u32, MapEntry> clusterMap_;
  std::vector<RelocatedItem> fileList_;
  std::unordered_map<u32, u32> fileIndex_;  // firstOld -> index in fileList_
  std::vector<u8> claimed_;                 // source clusters already given to an item
  std::vector<u32> visiting_;               // directories on the walk's current path
  std::vector<u32> usedClusters_;           // per item: target clusters its entry's size needs
  bool mayConvert_ = false;                 // relocation records exist to convert with
  u32 rootCluster_ = 0;                     // the source's FAT32 root cluster
};

}  // namespace Orvane14
