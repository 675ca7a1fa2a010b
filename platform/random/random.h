// Random numbers.
#pragma once

#include "platform/core/object.h"

namespace Orvane14 {

class RandomInt : public virtual Object {
 public:
  void seed(u32 s) noexcept;
  // A number from 0 up to and including `bound`.
  u32 next(u32 bound) noexcept;

 private:
  friend struct Random;
  RandomInt();
  u64 state_;
};

struct Random {
  // A generator seeded from the host's entropy; seed() makes it repeatable.
  static Ref<RandomInt> create();
};

}  // namespace Orvane14
