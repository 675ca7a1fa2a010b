// The stored FAT offset provider ('OFOP' records) as outside input: its
// load reads geometry and relocation records from a stream that may hand
// them out in pieces. A load that succeeds must save the same records
// back, and its map must never answer an empty run; fixing up a small
// target with it (or one it converts to FAT32) must stay inside the target.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/fat/fatoffsetprovider.h"
#include "fuzz/fuzz_streams.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;
using fuzzing::BytesIn;
using fuzzing::BytesOut;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Ref<FATOffsetProvider> p = FATOffsetProvider::createEmpty();
  Ref<BytesIn> in(new BytesIn(data + 1, size - 1, data[0] % 13));
  if (!p->load(in)) return 0;
  Ref<BytesOut> out(new BytesOut());
  if (!p->save(out)) return 0;  // more records than the collector holds
  Ref<FATOffsetProvider> again = FATOffsetProvider::createEmpty();
  Ref<BytesIn> back(new BytesIn(out->bytes.data(), out->bytes.size(), 4096));
  if (!again->load(back)) std::abort();
  const u64 total = p->source().totalSectors;
  for (u64 sector : {u64{0}, u64{1}, total / 2, total - 1, total, u64{1} << 32, kAllOnes64}) {
    OffsetMapping a = p->map(sector);
    OffsetMapping b = again->map(sector);
    if (a.delta != b.delta || a.count != b.count || a.count == 0) std::abort();
  }
  // A target of the planned size, when it is small: the fix-up reads and
  // writes only inside it.
  // A conversion to FAT32 needs a larger target: it is tried up to the
  // largest FAT16 volume of 2 sectors per cluster.
  const u64 target = p->target().targetSectors;
  const u64 largest = p->target().converts ? 131072 : 8192;
  if (target > 0 && target <= largest && (data[0] & 0x80)) {
    Ref<MemBlockDev> dev = MemBlockDev::create(p->source().bytesPerSector, target);
    if (dev) {
      // The copied boot sector: the input's last bytes, so that a converted
      // target's boot code (kept or given the engine's FAT32 code, with the
      // loader name found in it) follows the input.
      std::vector<u8> boot(p->source().bytesPerSector, 0);
      const size_t n = std::min(boot.size(), size - 1);
      std::memcpy(boot.data(), data + size - n, n);
      if (dev->write(0, 1, boot.data()) == 1) p->fixupTarget(dev, nullptr);
    }
  }
  return 0;
}
