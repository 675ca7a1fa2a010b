// The stored combined area map ('OOPC': two tagged records, each a shift
// provider or a nested map) as outside input. Beside memory errors, a
// finding is a failed load that changed the map, or a loaded map that does
// not survive its own save and load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/clone/combinedareamap.h"
#include "fuzz/fuzz_streams.h"

using namespace Orvane14;
using fuzzing::BytesIn;
using fuzzing::BytesOut;

namespace {

bool sameMaps(const Ref<OffsetProvider>& a, const Ref<OffsetProvider>& b) {
  for (u64 sector : {u64{0}, u64{63}, u64{1} << 32, kAllOnes64 / 2, kAllOnes64}) {
    OffsetMapping x = a->map(sector);
    OffsetMapping y = b->map(sector);
    if (x.delta != y.delta || x.count != y.count) return false;
  }
  return true;
}

Ref<OffsetProvider> fresh() {
  return CombinedAreaMap::combine(ShiftOffsetProvider::create(5), ShiftOffsetProvider::create(-3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Ref<OffsetProvider> map = fresh();
  Ref<BytesIn> in(new BytesIn(data + 1, size - 1, data[0] % 17));
  if (!map->load(in)) {
    if (!sameMaps(map, fresh())) std::abort();
    return 0;
  }
  Ref<BytesOut> out(new BytesOut());
  if (!map->save(out)) std::abort();
  Ref<OffsetProvider> again = fresh();
  Ref<BytesIn> back(new BytesIn(out->bytes.data(), out->bytes.size(), 4096));
  if (!again->load(back) || !sameMaps(map, again)) std::abort();
  return 0;
}
