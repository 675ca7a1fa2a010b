// The one-second tick: every timer event is one call of the target, on the
// headless clock, only while started, and none once the forwarder is gone.
#include <gtest/gtest.h>

#include "platform/gui/testing/harness.h"
#include "wizard/tickforwarder.h"

namespace Orvane14 {
namespace {

class CountingTarget : public TickTarget {
 public:
  void timerTick() override { ++ticks; }
  int ticks = 0;
};

TEST(TickForwarder, ForwardsEachPeriodOnceWhileStarted) {
  GuiHarness gui;
  Ref<CountingTarget> target(new CountingTarget());
  Ref<TickForwarder> f = TickForwarder::create(1000, target);
  EXPECT_EQ(f->timer()->interval(), 1000u);
  struct Step {
    const char* what;
    int start;  // 1 start, -1 stop, 0 leave it
    u32 advance;
    int ticks;  // counted so far
  };
  const Step steps[] = {
      {"not started yet", 0, 3000, 0},
      {"started: a period less a millisecond", 1, 999, 0},
      {"the first period ends", 0, 1, 1},
      {"one more period", 0, 1000, 2},
      {"two and a half more", 0, 2500, 4},
      {"stopped", -1, 5000, 4},
      {"started again: a whole period from now", 1, 999, 4},
      {"and its end", 0, 1, 5},
  };
  for (const Step& s : steps) {
    if (s.start > 0) f->start();
    if (s.start < 0) f->stop();
    gui.advance(s.advance);
    EXPECT_EQ(target->ticks, s.ticks) << s.what;
  }
}

TEST(TickForwarder, AnyEventIsATick) {
  GuiHarness gui;
  Ref<CountingTarget> target(new CountingTarget());
  Ref<TickForwarder> f = TickForwarder::create(1000, target);
  f->handle(ActionEv::create(str("x")));
  f->handle(KeyEv::create(KeyEv::kPressed, 41, 0));
  f->handle(nullptr);
  EXPECT_EQ(target->ticks, 3);
}

TEST(TickForwarder, ReleasedWhileRunningTicksNoMore) {
  GuiHarness gui;
  Ref<CountingTarget> target(new CountingTarget());
  Ref<TickForwarder> f = TickForwarder::create(1000, target);
  f->start();
  gui.advance(1000);
  ASSERT_EQ(target->ticks, 1);
  WeakRef<TickForwarder> weak(f);
  f = nullptr;
  EXPECT_FALSE(weak.lock());  // the timer's listener does not keep it
  gui.advance(3000);
  EXPECT_EQ(target->ticks, 1);
}

}  // namespace
}  // namespace Orvane14
