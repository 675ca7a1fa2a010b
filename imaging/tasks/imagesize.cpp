/*
 * Sizes an image from the partition layout and the volumes' total and free sector counts. One pass
 * over the sorted partitions adds each volume's share and, if asked, the gaps between them. A
 * medium without partitions is sized as a single volume.
 */
#include "imaging/tasks/imagesize.h"

#include "engine/fs/mediumdevice.h"
#include "engine/io/blockviews.h"
#include "engine/partition/disk.h"

namespace Orvane14 {

namespace {

u64 fileSectors(const Ref<VolumeInfo>& info, const char* path) {
  u32 error = 0;
  Ref<TList<SectorRun>> runs = info->fileExtents(String::create(path), &error);
  u64 n = 0;
  if (runs) {
    // A sum that would wrap sticks at all ones, so the caller's subtraction then ends at 0.
    for (const SectorRun& r : *runs) n = n + r.count < n ? kAllOnes64 : n + r.count;
  }
  return n;
}

// A volume that tells nothing of its use (no file system recognised, or
// one that cannot be read) is stored whole, so it is estimated whole.
u64 volumeEstimate(const Ref<BlockDev>& device) {
  if (!device) return 0;
  Ref<VolumeInfo> info = VolumeInfo::createFromDevice(device);
  if (!info || info->totalSectors() == 0) return device->blockCount();
  return usedSectorsEstimate(info, true);
}

}  // namespace

u64 usedSectorsEstimate(Ref<VolumeInfo> info, bool keepSwapFiles) {
  if (!info) return 0;
  const u64 total = info->totalSectors(), free = info->freeSectors();
  u64 used = total > free ? total - free : 0;
  if (!keepSwapFiles) {
    for (const char* f : {"/hiberfil.sys", "/pagefile.sys"}) {
      const u64 n = fileSectors(info, f);
      used = used > n ? used - n : 0;
    }
  }
  return used;
}

u64 estimateImageSize(Ref<Medium> medium, bool analyzeVolumes, bool includeGaps) {
  Ref<BlockDev> device = openMediumDevice(medium, false);
  if (!device) return 0;
  Ref<BlockDev> whole = WindowBlockDev::create(device, false, 0, kAllOnes64);
  Ref<Disk> disk = Disk::create(whole, String::create());
  const u64 blocks = device->blockCount();
  u64 estimate = 0;
  if (!disk || !disk->partition(0) || disk->partitionCount() == 0) {
    estimate = analyzeVolumes ? volumeEstimate(whole) : blocks;
  } else if (hasDynamicDiskPartition(disk)) {
    // Counted whole, whatever the two flags say.
    estimate = blocks;
  } else {
    u64 end = 0;
    Ref<TVector<Ref<Partition>>> parts = sortedPartitions(disk);
    for (u32 i = 0; parts && i < parts->count(); ++i) {
      const Ref<Partition> p = parts->at(i);
      // A skipped entry leaves `end` alone, so its sectors outside the primary and logical
      // partitions count as gap.
      if (!p || !(p->isPrimary() || p->isLogical())) continue;
      const u64 start = p->startSector(), count = p->blockCount();
      // The test keeps the unsigned difference from wrapping: with `end` 0, a first partition at
      // 2048 adds 2048.
      if (start > end && includeGaps) estimate += start - end;
      estimate += analyzeVolumes ? volumeEstimate(WindowBlockDev::create(p, false, 0, kAllOnes64)) : count;
      end = start + count;
    }
    if (blocks > end && includeGaps) estimate += blocks - end;
  }
  // Integer division: 1000000 becomes 1005000, while an estimate below 200 gains nothing.
  return estimate + estimate / 200;
}

}  // namespace Orvane14
