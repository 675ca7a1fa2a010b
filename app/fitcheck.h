// Whether a source's partitions suit the smallest target as they are, can
// grow into it, or must shrink first: the sums of the source's areas
// against the target's size, all in sectors.
#pragma once

#include "engine/fs/areainfo.h"

namespace Orvane14 {

// True when the target is larger than the source and a partition can
// change size. `needShrink` (when given) is set when the target is smaller
// than the source but not smaller than what the source shrinks to. Each
// data partition counts with 63 sectors beside it and both sums start at
// 63. The steps go to standard output.
bool canResizeExt(const Ref<TList<AreaInfo>>& areas, u64 dstMin, bool* needShrink);

// What the fit check asks of the window after canResizeExt.
enum class FitOutcome : u32 {
  kNothing = 0,   // the partitions fit as they are, or nothing can change
  kOfferGrow,     // larger target: the resize offer
  kOfferShrink,   // smaller target the source shrinks to: the resize offer
  kTooSmall,      // even the partitions' minimum sizes exceed the target
};
FitOutcome fitOutcome(const Ref<TList<AreaInfo>>& areas, u64 dstMin);

}  // namespace Orvane14
