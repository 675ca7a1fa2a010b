/*
 * Builds media on the heap through the private constructors; the whole-device variant goes through
 * the general one with a null name.
 */
#include "engine/io/medium.h"

namespace Orvane14 {

Ref<Medium> Medium::create() { return Ref<Medium>(new Medium()); }

Ref<Medium> Medium::create(Ref<BlockDev> device, u64 volumeOffset, Ref<String> name) {
  return Ref<Medium>(new Medium(std::move(device), volumeOffset, std::move(name)));
}

Ref<Medium> Medium::createWhole(Ref<BlockDev> device) { return create(std::move(device), kAllOnes64, nullptr); }

}  // namespace Orvane14
