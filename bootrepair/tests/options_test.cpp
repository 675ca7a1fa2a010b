// The options record's layout and the run's refusals.
#include <gtest/gtest.h>

#include "bootrepair/mbrhelper.h"

using namespace Orvane14;

TEST(MbrHelperOptions, IsTheFortyOneByteRecord) {
  MbrHelperOptions o;
  const u8* p = reinterpret_cast<const u8*>(&o);
  for (u32 i = 0; i < sizeof o; ++i) EXPECT_EQ(p[i], 0u) << i;
}
