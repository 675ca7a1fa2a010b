// A mutated NTFS volume opened by the engine, then probed, its used
// clusters walked, its free space counted, its label and records read, the
// smallest size it can reach surveyed (every record and run list) and a
// provider asked for it and below it, the backup boot sector's place
// checked and written, and then grown, shrunk or cleared of bad clusters. A
// corrupt volume must give null or an answer, never a crash.
//
// The input lists the sectors of a 2 MiB volume that are not zero, as
// (u16 sector, 512 bytes) pairs, so that a whole volume fits the fuzzer's
// input size; the seeds are small mkntfs volumes in that form. The bytes
// after the last whole pair (on no sector) choose the change: the first
// which one, the last the size of a shrink. Without them the volume's bad
// clusters are cleared.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/ntfs/ntfsvolume.h"
#include "fuzz/fuzz_devices.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;
using namespace Orvane14::ntfsmodel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr u32 kBlock = 512;
  constexpr u64 kBlocks = 4096;
  static Ref<MemBlockDev> dev = MemBlockDev::create(kBlock, kBlocks);
  fuzzing::fillFromSectorPairs(*dev, data, size);
  Ref<NtfsVolume> vol = openNtfsVolume(Ref<BlockDev>(dev.get()));
  if (!vol) return 0;
  (void)vol->label();
  (void)vol->freeSectors();
  u64 lo = 0, hi = 0, mx = 0;
  (void)vol->getSizes(&lo, &hi, &mx);
  if (lo > vol->sizeSectors()) __builtin_trap();
  // Below the smallest size (which getSizes has asked for already): a
  // refusal always says why.
  const u32 spc = vol->geometry()->sectorsPerCluster();
  if (lo > spc && !vol->createOffsetProvider(lo - spc, lo - spc) && vol->shrinkRefusal()->str().empty()) {
    __builtin_trap();
  }
  if (ntfsBackupBootSectorMisplaced(Ref<BlockDev>(dev.get()))) (void)vol->placeBackupBootSector();
  vol->setMaxGap(64);
  vol->reset(true);
  BlockArea a;
  u64 next = 0;
  for (u64 i = 0; i < (1u << 20) && vol->next(&a); ++i) {
    if (a.first > a.last || a.first < next || a.last >= dev->blockCount()) __builtin_trap();
    next = a.last + 1;
  }
  for (u64 n = 0; n < 64; ++n) (void)vol->mft()->readRecord(n);
  // The changes on a mutated volume: they may fail, never overrun. The
  // bytes past the pairs choose which; the first input byte would not do,
  // since it is the low byte of the boot sector's place.
  const size_t tail = size % (2 + kBlock);
  switch (tail > 0 ? data[size - tail] % 4 : 0) {
    case 0: (void)vol->clearBadClusters(); break;
    case 1: (void)vol->resize(kBlocks, nullptr, nullptr); break;
    case 2: (void)vol->resize(kBlocks / 2 + data[size - 1], nullptr, nullptr); break;
    default: break;
  }
  return 0;
}
