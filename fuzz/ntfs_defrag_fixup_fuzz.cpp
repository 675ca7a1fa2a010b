// The NTFS defragmenting provider built from a mutated volume for a target
// between the smallest size it reaches and the volume's own, the volume's
// used sectors copied where the provider places them, and the target then
// fixed up (the moved records and run lists rewritten, the boot sectors
// placed). The target is a strict device: a sector the provider places past
// its end, or a write of the fixup there, is a finding.
//
// The input lists the sectors of a 2 MiB volume that are not zero, as
// (u16 sector, 512 bytes) pairs; the bytes after the last whole pair (on no
// sector) choose the target: bits 0 to 2 its size, in sevenths of the way
// from the smallest size to the volume's; bit 3 whether every file is
// defragmented (else only what lies past the target's end moves).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/enginelog.h"
#include "engine/ntfs/ntfsdefrag.h"
#include "engine/ntfs/ntfsvolume.h"
#include "fuzz/fuzz_devices.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;
using namespace Orvane14::ntfsmodel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr u32 kBlock = 512;
  constexpr u64 kBlocks = 4096;
  static Ref<MemBlockDev> dev = [] {
    EngineLog::instance()->setLevel(0);
    return MemBlockDev::create(kBlock, kBlocks);
  }();
  fuzzing::fillFromSectorPairs(*dev, data, size);
  const size_t tail = size % (2 + kBlock);
  const u8 choice = tail > 0 ? data[size - tail] : 0;
  Ref<NtfsVolume> vol = openNtfsVolume(Ref<BlockDev>(dev.get()));
  if (!vol) return 0;
  const u64 own = vol->sizeSectors();
  std::string why;
  const u64 floor = NtfsDefragOffsetProvider::reachableSectors(vol, &why);
  if (floor > own) std::abort();
  const u64 targetSectors = floor + (own - floor) * (choice & 7) / 7;
  if (targetSectors == 0) return 0;
  const u32 spc = vol->geometry()->sectorsPerCluster();
  const u64 maxCluster = (choice & 8) ? 0 : targetSectors / spc;
  Ref<NtfsDefragOffsetProvider> p =
      NtfsDefragOffsetProvider::create(vol, maxCluster, targetSectors, &why, true);
  if (!p) return 0;
  p->setSectorLimit(targetSectors);

  // The used sectors, each where the provider places it, as the copy
  // writes them.
  Ref<fuzzing::SparseDev> target = fuzzing::SparseDev::create(targetSectors, kBlock);
  target->strict = true;
  vol->reset(true);
  BlockArea a;
  for (u32 areas = 0; areas < (1u << 16) && vol->next(&a); ++areas) {
    if (a.first > a.last || a.last >= kBlocks) std::abort();
    for (u64 s = a.first; s <= a.last;) {
      const OffsetMapping m = p->map(s);
      if (m.count == 0) std::abort();
      const u64 n = std::min<u64>(m.count, a.last - s + 1);
      if (m.delta != OffsetProvider::kNotCopied) {
        if (m.delta < 0 && static_cast<u64>(-m.delta) > s) std::abort();
        const u64 at = static_cast<u64>(static_cast<s64>(s) + m.delta);
        for (u64 k = 0; k < n; ++k) (void)target->write(at + k, 1, dev->bytes() + (s + k) * kBlock);
      }
      s += n;
    }
  }
  vol = nullptr;
  (void)p->fixupTarget(target, nullptr);
  return 0;
}
