// A mutated registry hive through boot repair's checks and the BCD
// rewrite: a damaged hive must be refused with its bytes untouched, and a
// rewrite of a sound one must leave it sound and of the same size.
//
// The seeds are a BCD store and a SYSTEM hive from the fixture script.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bootrepair/bcdfile.h"
#include "bootrepair/hiveformat.h"

using namespace Orvane14;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<u8> h(data, data + size);
  const hive::Fault before = hive::check(h.data(), h.size());
  // The signatures and offsets the seeds name, so rewrites happen.
  const u64 pairs[][2] = {{32256, 1048576}, {1048576, 537919488}, {0, 0}};
  for (const auto& p : pairs) {
    hive::Fault f = hive::Fault::None;
    const std::vector<u8> copy = h;
    const bool changed = BcdHiveReader(h.data(), h.size(), 0x11223344, 0xCAFE0001, p[0], p[1], &f);
    if (f != before) std::abort();
    if (f != hive::Fault::None && (changed || h != copy)) std::abort();
  }
  if (before == hive::Fault::None && hive::check(h.data(), h.size()) != hive::Fault::None) std::abort();
  return 0;
}
