// The fit check's sums: when a source's partitions can grow into a larger
// target, when they must shrink for a smaller one, and when even their
// minimum sizes do not fit.
#include "app/fitcheck.h"

#include <gtest/gtest.h>

using namespace Orvane14;

namespace {

// The three sizes are all u64, so swapping them still compiles: the order is current, minimum,
// maximum.
AreaInfo area(u32 type, u64 cur, u64 min, u64 max) {
  AreaInfo a;
  a.areaType = type;
  a.currentSize = cur;
  a.minSize = min;
  a.maxSize = max;
  a.blockSize = 512;
  return a;
}

// Keeps the areas in the order given. With no areas it returns an empty list, not a null one, so
// the table can test the two separately.
Ref<TList<AreaInfo>> listOf(std::initializer_list<AreaInfo> areas) {
  Ref<TList<AreaInfo>> l = TList<AreaInfo>::create();
  for (const AreaInfo& a : areas) l->append(a);
  return l;
}

}  // namespace

// The gap's 4000 enters neither total. The bare minimum, 63 + 500 + 800 = 1363, also leaves out
// the 63 added per partition and the closing 63. Targets from 1363 to 1552 therefore offer
// nothing, yet are not too small.
TEST(CanResizeExt, GrowShrinkOrNeitherByTheSums) {
  // minTotal = 63 + (500 + 63) + (800 + 63) + 63 = 1552 and
  // curTotal = 63 + (1000 + 63) + (2000 + 63) + 63 = 3252.
  const Ref<TList<AreaInfo>> example = listOf({area(kAreaBoot, 63, 63, 63), area(kAreaPartition, 1000, 500, 9000),
                                               area(kAreaGap, 4000, 4000, 4000),
                                               area(kAreaPartition, 2000, 800, 9000)});
  // Current, minimum and maximum all equal: it can never change size.
  const Ref<TList<AreaInfo>> fixed = listOf({area(kAreaBoot, 63, 63, 63), area(kAreaPartition, 1000, 1000, 1000)});
  struct Case {
    const char* name;
    Ref<TList<AreaInfo>> areas;
    u64 dstMin;
    // What canResizeExt returns and what it stores through its pointer; no row expects both to be
    // true.
    bool grow, needShrink;
    // Needed beside the two flags, because both are false at 1400 and at 1362, yet the first is
    // kNothing and the second kTooSmall.
    FitOutcome outcome;
  } cases[] = {
      {"the example's smaller target", example, 2000, false, true, FitOutcome::kOfferShrink},
      {"the example's larger target", example, 4000, true, false, FitOutcome::kOfferGrow},
      {"the source's size: both comparisons are strict", example, 3252, false, false, FitOutcome::kNothing},
      {"one above the source", example, 3253, true, false, FitOutcome::kOfferGrow},
      {"the source's minimum", example, 1552, false, false, FitOutcome::kNothing},
      {"one above the minimum", example, 1553, false, true, FitOutcome::kOfferShrink},
      {"between the bare minimum and the counted one", example, 1400, false, false, FitOutcome::kNothing},
      {"below the bare minimum of 1363", example, 1362, false, false, FitOutcome::kTooSmall},
      {"a target of 0", example, 0, false, false, FitOutcome::kTooSmall},
      {"fixed sizes, larger target", fixed, 100000, false, false, FitOutcome::kNothing},
      {"fixed sizes, the source's very size", fixed, 1063, false, false, FitOutcome::kNothing},
      {"fixed sizes, smaller target", fixed, 500, false, false, FitOutcome::kTooSmall},
      {"no areas", listOf({}), 100000, false, false, FitOutcome::kNothing},
      {"no list", nullptr, 100000, false, false, FitOutcome::kNothing},
      {"sizes at the top of 64 bits", listOf({area(kAreaPartition, kAllOnes64, 1, kAllOnes64)}), kAllOnes64, false,
       false, FitOutcome::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected value, so a call that never writes it fails the check
    // below.
    bool needShrink = !c.needShrink;
    EXPECT_EQ(canResizeExt(c.areas, c.dstMin, &needShrink), c.grow);
    EXPECT_EQ(needShrink, c.needShrink);
    // The pointer is optional: passing null must not change the returned answer.
    EXPECT_EQ(canResizeExt(c.areas, c.dstMin, nullptr), c.grow);
    EXPECT_EQ(fitOutcome(c.areas, c.dstMin), c.outcome);
  }
}
