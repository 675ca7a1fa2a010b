#include "engine/fs/mediumdevice.h"

#include <vector>

#include "engine/enginelog.h"
#include "engine/fs/filesystem.h"
#include "engine/io/blockviews.h"
#include "engine/partition/disk.h"

namespace Orvane14 {

namespace {

// Whether block 0 holds a partition table: the table signature, and not a
// file system's boot sector (which carries the same signature). A block 0
// that cannot be read counts as a table, so that nothing is written.
bool hasPartitionTable(const Ref<BlockDev>& device) {
  const u32 bs = device->blockSize();
  if (bs < 512 || bs > 0x10000) return true;
  std::vector<u8> sector(bs);
  if (device->read(0, 1, sector.data()) != 1) return true;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  return !isFileSystemBootSector(sector.data(), bs, nullptr);
}

}  // namespace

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
  // Offset 0 of a device without a partition table (block 0 a file
  // system's boot sector, or no table signature) is a volume that fills the
  // device: nothing else lies behind it to be written over.
  if (offset == 0 && !hasPartitionTable(device)) {
    return ClippedWindowBlockDev::create(device, writable, 0, device->blockCount());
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
