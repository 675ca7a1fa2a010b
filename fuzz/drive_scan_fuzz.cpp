// A drive's partition list over damaged tables: the MBR and every EBR the
// chain names, as the program lists them with free space and pseudo
// entries. The input is the first sector, then any number of (u16 sector,
// 512 bytes) pairs placed on a 2048-sector memory disk.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/drive.h"
#include "app/drivepartition.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr u32 kSector = 512;
  constexpr u64 kSectors = 2048;
  static Ref<MemBlockDev> dev = MemBlockDev::create(kSector, kSectors);
  std::memset(dev->bytes(), 0, dev->byteCount());
  size_t n = size < kSector ? size : kSector;
  std::memcpy(dev->bytes(), data, n);
  for (size_t pos = kSector; pos + 2 + kSector <= size; pos += 2 + kSector) {
    u64 sector = (data[pos] | (u64(data[pos + 1]) << 8)) % kSectors;
    std::memcpy(dev->bytes() + sector * kSector, data + pos + 2, kSector);
  }
  Ref<Drive> drive = Drive::create(Ref<BlockDev>(dev.get()), String::create("AHCI000"));
  u64 covered = 0;
  for (u32 i = 0; i < drive->partitionCount(); ++i) {
    Ref<DrivePartition> p = drive->partition(i);
    if (!p) __builtin_trap();
    // Every listed range lies on the drive.
    if (p->startBlock() > kSectors || p->blockCount() > kSectors - p->startBlock()) __builtin_trap();
    covered += p->blockCount();
    (void)p->typeName();
  }
  drive->scanPartitions(true);
  (void)covered;
  return 0;
}
