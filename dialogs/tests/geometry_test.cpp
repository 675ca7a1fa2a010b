// The Large, LBA and User geometries derived from a drive's own.
#include "dialogs/geometry.h"

#include <gtest/gtest.h>

using namespace Orvane14;

namespace {
// Feeds drive geometries to translateGeometry() and compares the four entries it leaves in
// MbrHelperOptions: 0 is the input, 1 Large, 2 LBA and 3 User. Geometry only bundles an entry so
// that it can be compared and printed.
struct Geometry {
  u32 c, h, s;
  bool operator==(const Geometry&) const = default;
};
Geometry entry(const MbrHelperOptions& o, int i) { return {o.chsCylinders[i], o.chsHeads[i], o.chsSectors[i]}; }
void PrintTo(const Geometry& g, std::ostream* os) { *os << "(" << g.c << ", " << g.h << ", " << g.s << ")"; }
}  // namespace

// Large halves cylinders and doubles heads while both allow it: 1024 by 16 becomes 128 by 128, as
// 256 heads would be too many. LBA divides the product by 255 * 63, rounding down but to at least
// 1: 4096 * 16 * 63 / 16065 gives 257.
TEST(TranslateGeometry, LargeHalvesCylindersAndLbaUses255By63) {
  struct Case {
    Geometry normal, large, lba;
  } cases[] = {
      {{1024, 16, 63}, {128, 128, 63}, {64, 255, 63}},
      {{4096, 16, 63}, {512, 128, 63}, {257, 255, 63}},
      {{1, 255, 63}, {1, 255, 63}, {1, 255, 63}},       // the fallback geometry
      {{1, 16, 63}, {1, 16, 63}, {1, 255, 63}},         // one cylinder is not halved
      {{2, 1, 1}, {1, 2, 1}, {1, 255, 63}},             // a product below one LBA cylinder
      {{16383, 16, 63}, {2047, 128, 63}, {1027, 255, 63}},
      {{65535, 255, 255}, {65535, 255, 255}, {3116, 255, 63}},  // 265260 cylinders cut to 16 bits
      {{0, 0, 0}, {0, 0, 0}, {1, 255, 63}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.normal));
    MbrHelperOptions o;
    o.chsCylinders[0] = static_cast<u16>(c.normal.c);
    o.chsHeads[0] = static_cast<u8>(c.normal.h);
    o.chsSectors[0] = static_cast<u8>(c.normal.s);
    // Values set beforehand to show that the translation leaves the other options alone.
    o.chsMode = 2;
    o.partitionType = 7;
    o.newSize = 12345;
    o.patchLBA = 1;
    translateGeometry(o);
    EXPECT_EQ(entry(o, 0), c.normal);
    EXPECT_EQ(entry(o, 1), c.large);
    EXPECT_EQ(entry(o, 2), c.lba);
    EXPECT_EQ(entry(o, 3), c.lba);
    EXPECT_EQ(o.chsMode, 2u);
    EXPECT_EQ(o.partitionType, 7u);
    EXPECT_EQ(o.newSize, 12345u);
    EXPECT_EQ(o.patchLBA, 1);
  }
}
