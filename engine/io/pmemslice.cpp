#include "engine/io/pmemslice.h"

namespace Orvane14 {

Ref<PMemSlice> PMemSlice::create(Ref<PMem> parent, u32 offset, u32 size) {
  if (!parent || size == 0) return nullptr;
  // 64-bit sum: offset + size must not wrap past the parent's end.
  if (u64{offset} + u64{size} > parent->size()) return nullptr;
  return Ref<PMemSlice>(new PMemSlice(std::move(parent), offset, size));
}

}  // namespace Orvane14
