// A mutated NTFS volume opened by the engine: the input is the volume
// itself (the seeds are whole small mkntfs volumes), probed, its used
// clusters walked, its free space counted, its label and records read. A
// corrupt volume must give null or an answer, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/ntfs/ntfsvolume.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr u32 kBlock = 512;
  if (size < 512 || size > (1u << 22)) return 0;
  Ref<MemBlockDev> dev = MemBlockDev::create(kBlock, (size + kBlock - 1) / kBlock);
  std::memcpy(dev->bytes(), data, size);
  Ref<NtfsVolume> vol = openNtfsVolume(dev);
  if (!vol) return 0;
  (void)vol->label();
  (void)vol->freeSectors();
  u64 lo = 0, hi = 0, mx = 0;
  (void)vol->getSizes(&lo, &hi, &mx);
  vol->setMaxGap(64);
  vol->reset(true);
  BlockArea a;
  u64 next = 0;
  for (u64 i = 0; i < (1u << 20) && vol->next(&a); ++i) {
    if (a.first > a.last || a.first < next || a.last >= dev->blockCount()) __builtin_trap();
    next = a.last + 1;
  }
  for (u64 n = 0; n < 64; ++n) (void)vol->mft()->readRecord(n);
  return 0;
}
