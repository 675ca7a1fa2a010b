#include "engine/io/medium.h"

#include "engine/io/blockviews.h"
#include "engine/partition/disk.h"

namespace Orvane14 {

Ref<Medium> Medium::create() { return Ref<Medium>(new Medium()); }

Ref<Medium> Medium::create(Ref<BlockDev> device, u64 volumeOffset, Ref<String> name) {
  return Ref<Medium>(new Medium(std::move(device), volumeOffset, std::move(name)));
}

Ref<Medium> Medium::createWhole(Ref<BlockDev> device) { return create(std::move(device), kAllOnes64, nullptr); }

Ref<BlockDev> openMediumDevice(Ref<Medium> medium, bool writable) {
  if (!medium) return nullptr;
  Ref<BlockDev> device = medium->device();
  if (!device) return nullptr;
  u64 offset = medium->volumeOffset();
  if (offset != kAllOnes64) {
    // A volume that is a partition of the device's own table is exactly
    // that partition's range; the partition's count is already clipped to
    // the disk, and the view clips it once more to the device.
    Ref<Disk> disk = Disk::create(device, String::create());
    if (Ref<Partition> part = findPartitionByStart(disk, offset)) {
      return ClippedWindowBlockDev::create(device, writable, part->startSector(), part->blockCount());
    }
  }
  // The whole device, a device without a table, or an offset at which no
  // partition starts: from the offset to the end of the device.
  return ClippedWindowBlockDev::create(device, writable, offset, kAllOnes64);
}

}  // namespace Orvane14
