// The stored NTFS defragmenting provider ('ONDP' records) as outside input:
// its load reads a header, the translation entries and the moved records
// from a stream that may hand them out in pieces. A load that succeeds must
// save back what loads again to the same answers, and its map must answer
// every sector with a count that moves the walk on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/ntfs/ntfsdefrag.h"
#include "fuzz/fuzz_streams.h"

using namespace Orvane14;
using namespace Orvane14::ntfsmodel;
using fuzzing::BytesIn;
using fuzzing::BytesOut;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte: the size of the pieces the stream hands out; the
  // second: a size limit in sectors, as a restore sets it.
  Ref<NtfsDefragOffsetProvider> p = NtfsDefragOffsetProvider::createEmpty();
  Ref<BytesIn> in(new BytesIn(data + 2, size - 2, data[0] % 29));
  if (!p->load(in)) {
    if (!p->entries().empty() || p->sectorsPerCluster() != 0) std::abort();
    return 0;
  }
  p->setSectorLimit(u64{data[1]} * 64);
  Ref<BytesOut> out(new BytesOut());
  if (!p->save(out)) return 0;  // more than the collector takes
  Ref<NtfsDefragOffsetProvider> again = NtfsDefragOffsetProvider::createEmpty();
  Ref<BytesIn> back(new BytesIn(out->bytes.data(), out->bytes.size(), 4096));
  if (!again->load(back)) std::abort();
  again->setSectorLimit(u64{data[1]} * 64);
  // A walk over the first sectors and around every entry.
  u64 sector = 0;
  for (u32 steps = 0; steps < 64 && sector != kAllOnes64; ++steps) {
    OffsetMapping a = p->map(sector);
    OffsetMapping b = again->map(sector);
    if (a.delta != b.delta || a.count != b.count || a.count == 0) std::abort();
    if (a.delta != OffsetProvider::kNotCopied && a.delta < 0 && static_cast<u64>(-a.delta) > sector) std::abort();
    sector = a.count >= kAllOnes64 - sector ? kAllOnes64 : sector + a.count;
  }
  for (const auto& [source, e] : p->entries()) {
    const u64 s = source * p->sectorsPerCluster();
    OffsetMapping m = p->map(s);
    if (m.count == 0 || m.count > e.count * p->sectorsPerCluster()) std::abort();
    NtfsRunVector runs, moved;
    runs.append(source, e.count, false);
    p->translate(runs, &moved);
    if (moved.realClusters() != e.count) std::abort();
  }
  return 0;
}
