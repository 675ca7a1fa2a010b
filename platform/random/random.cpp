#include "platform/random/random.h"

#include <sys/random.h>

namespace Orvane14 {

RandomInt::RandomInt() {
  u64 s = 0;
  if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) s = reinterpret_cast<uintptr_t>(this);
  state_ = s;
}

void RandomInt::seed(u32 s) noexcept { state_ = s; }

// splitmix64: small, fast and well mixed even from adjacent seeds.
u32 RandomInt::next(u32 bound) noexcept {
  u64 z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  if (bound == kAllOnes32) return static_cast<u32>(z);
  // Multiply-shift maps the 32 random bits onto 0..bound without a division.
  return static_cast<u32>(((z & 0xFFFFFFFFu) * (static_cast<u64>(bound) + 1)) >> 32);
}

Ref<RandomInt> Random::create() { return Ref<RandomInt>(new RandomInt()); }

}  // namespace Orvane14
