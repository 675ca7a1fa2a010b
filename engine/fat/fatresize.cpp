// Resize limits, in-place growth and the offset provider of a FAT volume.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/enginelog.h"
#include "engine/fat/fatoffsetprovider.h"
#include "engine/fat/fatvolume.h"
#include "platform/core/le.h"
#include "engine/partition/parttypes.h"

namespace Orvane14 {

namespace {

fat::SourceGeometry sourceOf(const fat::Geometry& g) {
  return {g.sectorsPerCluster, g.fatCount, g.reservedSectors, g.totalSectors, g.fatSize, g.rootEntryCount,
          g.bytesPerSector};
}

}  // namespace

bool FATFileSystemBase::getSizes(u64* minPossible, u64* maxRecommended, u64* maxPossible) {
  const u64 spc = g_.sectorsPerCluster;
  if (g_.type == fat::FatType::Fat12) {
    for (u64* p : {minPossible, maxRecommended, maxPossible})
      if (p) *p = g_.clusterCount * spc;
    return false;
  }
  const bool fat32 = g_.type == fat::FatType::Fat32;
  if (minPossible && health().damaged) {
    *minPossible = g_.totalSectors;
  } else if (minPossible) {
    const u64 minClusters = fat32 ? 65525 : 4085;
    // The clusters the FAT itself records, never a free count kept beside
    // it (FSInfo's is only a hint, and may be stale): the shrink compacts
    // the chains it follows, which are at most these.
    const u64 allocated = health().usedClusters;
    const u64 clusters = std::max(allocated, minClusters) + 1;  // one spare cluster
    const u64 data = clusters * spc;
    const u64 reserved = fat32 ? std::max<u32>(g_.reservedSectors, 32) : g_.reservedSectors;
    const u64 perFatSector = fat32 ? (256 * spc + g_.fatCount) / 2 : 256 * spc + g_.fatCount;
    // Entries for every cluster, entries 0 and 1, rounded up to sectors.
    const u64 width = fat32 ? 4 : 2;
    const u64 fatSectors = std::max((clusters + 2) * width / g_.bytesPerSector + 1,
                                    (data + perFatSector - 1) / perFatSector);
    const u64 root = (u64{g_.rootEntryCount} * 32 + g_.bytesPerSector - 1) / g_.bytesPerSector;
    u64 size = g_.fatCount * fatSectors + root + reserved + data;
    // The provider's layout at that size must hold the clusters: the FAT
    // it computes may be a little larger than the estimate.
    const fat::SourceGeometry src = sourceOf(g_);
    for (u32 i = 0; i < 64 && size < g_.totalSectors &&
                    fat::computeTargetGeometry(src, fat32, size).newClusterCount < clusters;
         ++i)
      size += spc;
    *minPossible = std::min<u64>(size, g_.totalSectors);
  }
  const u64 largest = fat::largestVolume(sourceOf(g_), fat32);
  if (maxRecommended) *maxRecommended = fat32 ? std::min<u64>(spc << 26, largest) : largest;
  if (maxPossible) *maxPossible = largest;
  return true;
}

bool FATFileSystemBase::resize(u64 newSize, u32* progressDone, u32* progressTotal) {
  if (g_.type == fat::FatType::Fat12) return false;
  const bool fat32 = g_.type == fat::FatType::Fat32;
  u64 largest = 0;
  getSizes(nullptr, nullptr, &largest);
  newSize = std::min(newSize, largest);
  if (newSize < g_.totalSectors) return false;
  elog(kLogInfo)->print("Resizing FAT partition to: ").hex().print(newSize).endl();
  // The FAT keeps its size and place, so the data area does too: the
  // volume grows up to the clusters its FAT numbers. Larger FATs, and a
  // FAT16 volume made FAT32, move the data: the offset provider lays them
  // out while the volume is copied and its fix-up finishes them.
  const u32 width = fat32 ? 4 : 2;
  const u64 capacity = u64{g_.fatSize} * g_.bytesPerSector / width - 2;
  const u64 room = (newSize - g_.firstDataSector) / g_.sectorsPerCluster;
  const u64 clusters = std::min({room, capacity, u64{fat32 ? fat::kFat32MaxClusters - 1 : fat::kFat16MaxClusters}});
  if (clusters <= g_.clusterCount) {
    if (newSize > g_.totalSectors)
      elog(kLogInfo)->print("FAT volume kept at its size: its FAT numbers no more clusters").endl();
    return true;
  }
  // Where the FAT runs out before the room does, the volume ends with its
  // last numbered cluster: sectors past it would count as clusters that no
  // entry covers.
  const u64 filled = u64{g_.firstDataSector} + clusters * g_.sectorsPerCluster;
  const u32 newTotal = static_cast<u32>(std::min<u64>(clusters < room ? filled : newSize, kAllOnes32));
  if (!flush()) return false;
  const bool progress = progressDone && progressTotal;
  if (progress) {
    *progressTotal = g_.firstDataSector;
    *progressDone = 0;
  }
  // Entries past the old clusters are made free in every copy.
  std::vector<u8> s(g_.bytesPerSector);
  const u64 byte = u64{g_.clusterCount + 2} * width;
  const u64 lastByte = (clusters + 2) * width;
  for (u32 k = 0; k < g_.fatCount; ++k) {
    const u64 fatStart = u64{g_.reservedSectors} + u64{k} * g_.fatSize;
    for (u64 sec = byte / g_.bytesPerSector; sec * g_.bytesPerSector < lastByte; ++sec) {
      if (device_->read(fatStart + sec, 1, s.data()) != 1) return false;
      const u64 from = sec * g_.bytesPerSector;
      const u64 a = std::max(from, byte) - from;
      const u64 b = std::min<u64>(from + g_.bytesPerSector, lastByte) - from;
      std::memset(s.data() + a, 0, b - a);
      if (device_->write(fatStart + sec, 1, s.data()) != 1) return false;
      if (progress) *progressDone = static_cast<u32>(fatStart + sec + 1);
    }
    // The cache may hold the sectors just written: it is moved off them.
    fatCaches_[k] = std::make_unique<FatBlockCache>(device_, 16);
    fatCaches_[k]->setDomain(fatStart, fatStart + g_.fatSize);
  }
  // The boot sector, and the FAT32 backup, get the new size.
  auto setSize = [&](u8* b) {
    if (!fat32 && newTotal < 0x10000) {
      le::put16(b + fat::bs::kTotalSectors16, static_cast<u16>(newTotal));
      le::put32(b + fat::bs::kTotalSectors32, 0);
    } else {
      le::put16(b + fat::bs::kTotalSectors16, 0);
      le::put32(b + fat::bs::kTotalSectors32, newTotal);
    }
  };
  if (device_->read(0, 1, s.data()) != 1) return false;
  setSize(s.data());
  if (device_->write(0, 1, s.data()) != 1) return false;
  if (fat32 && g_.backupBootSector != 0 && g_.backupBootSector < g_.reservedSectors) {
    if (device_->read(g_.backupBootSector, 1, s.data()) != 1) return false;
    setSize(s.data());
    if (device_->write(g_.backupBootSector, 1, s.data()) != 1) return false;
  }
  if (freeSectorsCache_ != kUnknown)
    freeSectorsCache_ += static_cast<u32>((clusters - g_.clusterCount) * g_.sectorsPerCluster);
  g_.clusterCount = static_cast<u32>(clusters);
  g_.totalSectors = newTotal;
  fatChanged_ = true;
  if (progress) *progressDone = *progressTotal;
  return true;
}

Ref<OffsetProvider> FATFileSystemBase::createOffsetProvider(u64 maxSector, u64 newSizeSectors) {
  return FATOffsetProvider::create(maxSector, newSizeSectors, Ref<FATFileSystemBase>(this), providerMode_);
}

namespace {

// Sectors that CHS addressing reaches: 1024 cylinders of 255 heads and 63
// sectors. A FAT32 volume that ends within it takes the CHS type.
constexpr u64 kChsReachSectors = 1024ull * 255 * 63;
constexpr u8 kPartitionTypeFat32Chs = 0x0B;
constexpr u8 kPartitionTypeFat32Lba = 0x0C;

}  // namespace

FATFileSystemBase::TargetLayoutAnswer FATFileSystemBase::targetLayout(u64 targetSectors, u64 startSector) {
  TargetLayoutAnswer a;
  a.fileSystemType = fileSystemType();
  if (g_.type == fat::FatType::Fat12) return a;
  const bool fat32 = g_.type == fat::FatType::Fat32;
  // The provider converts only what its walk may relocate: never a damaged
  // FAT (see FATOffsetProvider::create).
  const bool mayConvert = !fat32 && !health().damaged;
  const fat::TargetGeometry t = fat::computeTargetGeometry(sourceOf(g_), fat32, targetSectors, mayConvert);
  a.convertsToFat32 = t.converts;
  if (t.fat32) {
    a.fileSystemType = kFsFat32;
    const u64 volume = t.targetSectors != 0 ? t.targetSectors : g_.totalSectors;
    const bool withinChs = startSector <= kChsReachSectors && volume <= kChsReachSectors - startSector;
    a.partitionType = withinChs ? kPartitionTypeFat32Chs : kPartitionTypeFat32Lba;
  } else {
    a.partitionType = static_cast<u8>(partitionTypeForFileSystem(a.fileSystemType, startSector));
  }
  return a;
}

}  // namespace Orvane14
