#include "app/fitcheck.h"

#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

constexpr u64 kOverhead = 63;

u64 plus(u64 a, u64 b) { return a > kAllOnes64 - b ? kAllOnes64 : a + b; }

struct Sums {
  u64 minTotal = kOverhead, curTotal = kOverhead;
  // The areas' own minimum sizes, without the sectors counted beside
  // each partition.
  u64 bareMin = 0;
  bool shrinkable = false;
};

Sums sums(const Ref<TList<AreaInfo>>& areas, Ref<CharPrinter> out) {
  Sums s;
  if (out) out->print("minSize = ").print(s.minTotal).endl();
  const u32 n = areas ? areas->count() : 0;
  for (u32 i = 0; i < n; ++i) {
    const AreaInfo a = areas->get(i);
    if (a.areaType == kAreaPartition) {
      if (out) out->print("dataparition.current_size = ").print(a.currentSize).endl();
      s.minTotal = plus(s.minTotal, plus(a.minSize, kOverhead));
      s.curTotal = plus(s.curTotal, plus(a.currentSize, kOverhead));
      s.bareMin = plus(s.bareMin, a.minSize);
      if (a.currentSize != a.maxSize || a.currentSize != a.minSize) s.shrinkable = true;
    } else if (a.areaType == kAreaBoot) {
      if (out) out->print("bootarea.current_size = ").print(a.currentSize).endl();
      s.minTotal = plus(s.minTotal, a.minSize);
      s.curTotal = plus(s.curTotal, a.currentSize);
      s.bareMin = plus(s.bareMin, a.minSize);
    } else {
      continue;
    }
    if (out) out->print("=>minSize = ").print(s.minTotal).endl();
  }
  return s;
}

}  // namespace

bool canResizeExt(const Ref<TList<AreaInfo>>& areas, u64 dstMin, bool* needShrink) {
  Ref<CharPrinter> out = StdIO::stdOutPrinter();
  out->print("canResizeExt").print(" : ").print("dstMin = ").print(dstMin).endl();
  const Sums s = sums(areas, out);
  out->print("minSize = ").print(s.minTotal).endl();
  out->print("canResizeExt = ").print(dstMin > s.minTotal).endl();
  if (needShrink) *needShrink = s.minTotal < dstMin && dstMin < s.curTotal && s.shrinkable;
  return dstMin > s.curTotal && s.shrinkable;
}

FitOutcome fitOutcome(const Ref<TList<AreaInfo>>& areas, u64 dstMin) {
  bool needShrink = false;
  if (canResizeExt(areas, dstMin, &needShrink)) return FitOutcome::kOfferGrow;
  if (needShrink) return FitOutcome::kOfferShrink;
  // Below the source's size and below what it shrinks to: a notice, but
  // only where the areas' own minimums (without the sectors the sums
  // count beside each partition) cannot fit, so that a target of the
  // source's very size is never called too small.
  const Sums s = sums(areas, nullptr);
  if (dstMin < s.curTotal && dstMin < s.bareMin) return FitOutcome::kTooSmall;
  return FitOutcome::kNothing;
}

}  // namespace Orvane14
