// The boot-repair wait notice: its texts, and that it holds the window
// still until the program closes it.
#include <gtest/gtest.h>

#include "dialogs/mbrhelperwaitdialog.h"
#include "dialogs/tests/dialogtesting.h"
#include "platform/gui/widgets.h"

using namespace Orvane14;
using namespace Orvane14::testing;

TEST(MbrHelperWaitDialog, ShowsItsTextsModalAndOnlyTheProgramClosesIt) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  u32 clicks = 0;
  Ref<TextButton> next = TextButton::create(str("Next"));
  next->actionListeners()->add(EventListener::of([&](const Ref<Event>&) { ++clicks; }));
  next->setPosition(Point(560, 440));
  next->setSize(Dim(70, 24));
  f->content()->add(next);
  gui.runUntilIdle();
  ASSERT_TRUE(gui.click(next));
  ASSERT_EQ(clicks, 1u);

  Ref<MbrHelperWaitDialog> w = MbrHelperWaitDialog::show(f);
  gui.runUntilIdle();
  Ref<StdDialog> d = w->dialog();
  EXPECT_EQ(d->window()->title()->str(), "T571");
  EXPECT_EQ(d->kind(), StdDialog::kNotice);
  EXPECT_EQ(bodyTexts(d), std::vector<std::string>{"T572"});
  EXPECT_EQ(d->buttonCount(), 0u);
  EXPECT_TRUE(d->window()->isModal());
  // The page buttons below take no input, and Esc or the close box do not
  // end the wait.
  gui.click(next);
  gui.key(HostKey::Escape);
  const Rect box = d->window()->closeBoxArea();
  gui.click(Point((box.l + box.r) / 2, (box.t + box.b) / 2));
  EXPECT_EQ(clicks, 1u);
  EXPECT_TRUE(d->isShown());
  gui.snapshot("dialog-repair-wait");

  w->close();
  EXPECT_FALSE(d->isShown());
  gui.click(next);
  EXPECT_EQ(clicks, 2u);
}
