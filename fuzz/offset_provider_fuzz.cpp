// The stored shift offset provider ('OCOP' records) as outside input: its
// load reads the record's content from a stream that may hand it out in
// pieces. A load that succeeds must save the same delta back, and its map
// must never wrap a sector.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/fs/offsetprovider.h"
#include "fuzz/fuzz_streams.h"

using namespace Orvane14;
using fuzzing::BytesIn;
using fuzzing::BytesOut;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte: the size of the pieces the stream hands out.
  Ref<OffsetProvider> p = ShiftOffsetProvider::create(0x1234);
  Ref<BytesIn> in(new BytesIn(data + 1, size - 1, data[0] % 9));
  if (!p->load(in)) {
    // A failed load leaves the provider as it was.
    if (p->map(0).delta != 0x1234) std::abort();
    return 0;
  }
  Ref<BytesOut> out(new BytesOut());
  if (!p->save(out)) std::abort();
  Ref<OffsetProvider> again = ShiftOffsetProvider::create(0);
  Ref<BytesIn> back(new BytesIn(out->bytes.data(), out->bytes.size(), 8));
  if (!again->load(back)) std::abort();
  for (u64 sector : {u64{0}, u64{1} << 32, kAllOnes64 / 2, kAllOnes64}) {
    OffsetMapping a = p->map(sector);
    OffsetMapping b = again->map(sector);
    if (a.delta != b.delta || a.count != b.count) std::abort();
  }
  return 0;
}
