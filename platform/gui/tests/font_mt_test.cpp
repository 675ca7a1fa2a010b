// The toolkit's default fonts are loaded once, whichever threads ask first
// and however many ask at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/gui/graphic.h"

using namespace Orvane14;

TEST(FontMt, StandardFontsLoadOnceForAllThreads) {
  constexpr int kThreads = 8;
  std::vector<Font*> normal(kThreads), bold(kThreads);
  std::vector<u32> widths(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Half the threads ask for the bold face first, so both loads race.
      Ref<Font> n, b;
      if (i % 2) {
        b = WinFont::standardBold();
        n = WinFont::standard();
      } else {
        n = WinFont::standard();
        b = WinFont::standardBold();
      }
      normal[i] = n.get();
      bold[i] = b.get();
      widths[i] = n ? n->textWidth("Drive 1") : 0;
    });
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(normal[0] && bold[0]);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(normal[i], normal[0]);
    EXPECT_EQ(bold[i], bold[0]);
    EXPECT_EQ(widths[i], widths[0]);
  }
  EXPECT_NE(normal[0], bold[0]);
}
