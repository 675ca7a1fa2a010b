#include "engine/io/medium.h"

#include "engine/enginelog.h"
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
  if (offset == kAllOnes64) return ClippedWindowBlockDev::create(device, writable, 0, device->blockCount());
  // A volume that is a partition of the device's own table is exactly
  // that partition's range; the partition's count is already clipped to
  // the disk, and the view clips it once more to the device.
  Ref<Disk> disk = Disk::create(device, String::create());
  if (Ref<Partition> part = findPartitionByStart(disk, offset)) {
    return ClippedWindowBlockDev::create(device, writable, part->startSector(), part->blockCount());
  }
  // An offset at which no partition starts has no end the table vouches
  // for. Read from it up to the end of the device; never write there, for
  // what follows the offset may be other partitions.
  if (writable) {
    elog(kLogError)
        ->print("Volume offset ")
        .hex()
        .print(offset)
        .print(" is not the start of a partition of the device; not opened for writing")
        .endl();
    return nullptr;
  }
  return ClippedWindowBlockDev::create(device, false, offset, kAllOnes64);
}

}  // namespace Orvane14
