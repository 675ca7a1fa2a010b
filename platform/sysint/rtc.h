// The real-time clock, in local time.
#pragma once

#include "platform/core/object.h"

namespace Orvane14 {

class RTC : public virtual Object {
 public:
  static Ref<RTC> create();
  // The reading taken at creation.
  void date(u32* year, u32* month, u32* day) const noexcept;
  void time(u32* hour, u32* minute, u32* second) const noexcept;

 private:
  RTC();
  u32 y_, mo_, d_, h_, mi_, s_;
};

}  // namespace Orvane14
