// Partition tables as outside input: the MBR and every EBR the chain names.
// The input is the first sector, then any number of (u16 sector, 512 bytes)
// pairs placed on a 2048-sector memory disk, so that EBR chains can point
// at sectors the fuzzer controls.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/partition/disk.h"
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
  Ref<Disk> disk = Disk::create(Ref<BlockDev>(dev.get()), String::create("fuzz"));
  if (disk) {
    for (u32 i = 0; i < disk->partitionCount(); ++i) {
      Ref<Partition> p = disk->partition(i);
      if (p) (void)p->blockCount();
    }
  }
  return 0;
}
