// The copy options dialog: the buttons hold the options from construction,
// hidden or shown; the groups by host; opening, keys and closing.
#include "dialogs/optionsdialog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/configuration.h"
#include "app/resources.h"
#include "app/texttable.h"
#include "platform/gui/input.h"
#include "platform/gui/testing/harness.h"

namespace Orvane14 {
namespace {

// Sets VORTALY_HOST for a test's life.
class HostScope {
 public:
  // The old value is copied before anything is changed, because the pointer from getenv may not
  // survive setenv or unsetenv. A null host removes the variable, which differs from setting it to
  // an empty string.
  explicit HostScope(const char* host) {
    if (const char* old = std::getenv("VORTALY_HOST")) old_ = old, had_ = true;
    if (host)
      setenv("VORTALY_HOST", host, 1);
    else
      unsetenv("VORTALY_HOST");
  }
  // Puts back the exact former state: a variable that was not set is removed again, not left
  // empty.
  ~HostScope() {
    if (had_)
      setenv("VORTALY_HOST", old_.c_str(), 1);
    else
      unsetenv("VORTALY_HOST");
  }

 private:
  std::string old_;
  // Needed beside old_, since an empty old_ could mean either an empty variable or none.
  bool had_ = false;
};

// Returns the frame still hidden, so the caller has to show it. The fixed place, size and
// background give every test the same surroundings.
Ref<Frame> mainFrame() {
  Ref<Frame> f = Frame::create(str("Vortaly"), 1);
  f->setPosition(Point(0, 0));
  f->setSize(Dim(640, 480));
  f->content()->setStyle(Container::kFilled);
  f->content()->setBackground(0x06274E);
  return f;
}

class OptionsDialogTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works on a dialog without
  // its resources.
  void SetUp() override { ASSERT_TRUE(loadResources()); }
  GuiHarness gui;
};

// Every id the dialog holds, with the state it starts in.
struct Held {
  u32 id;
  bool startsChecked;
};
// The ids have gaps and are not sorted, as 36 follows 8, so the tests must look buttons up by id
// and never by position.
constexpr Held kHeld[] = {
    {0, false},  {1, false},  {4, true},   {5, true},   {6, true},   {7, true},   {8, false},  {36, false},
    {9, true},   {10, true},  {11, true},  {12, true},  {13, true},  {14, true},  {15, false}, {19, true},
    {20, true},  {21, true},  {22, true},  {23, true},  {24, true},  {25, false},
};

// Runs through the whole table for both hosts without opening the dialog, so values and enabled
// states must work before any window exists.
TEST_F(OptionsDialogTest, HoldsEveryOptionOfItsTableFromConstruction) {
  // The cast gives both entries one type; a bare nullptr next to a string literal would not
  // compile in this list.
  for (const char* host : {static_cast<const char*>(nullptr), "boot"}) {
    HostScope scope(host);
    Ref<OptionsDialog> d = OptionsDialog::create();
    EXPECT_FALSE(d->window());  // no window before the first open
    for (const Held& h : kHeld) {
      SCOPED_TRACE(h.id);
      ASSERT_TRUE(d->button(h.id));
      EXPECT_EQ(d->getValue(h.id), h.startsChecked ? 1u : 0u);
      EXPECT_TRUE(d->isEnabled(h.id));
      // Any value but 0 means checked: 7 goes in and 1 comes back, so the number itself is not
      // kept.
      d->setValue(h.id, 7);
      EXPECT_EQ(d->getValue(h.id), 1u);
      d->setValue(h.id, 0);
      EXPECT_EQ(d->getValue(h.id), 0u);
      // Enabling is switched off and on again for each button, hence the next id starts from a
      // dialog in its normal state.
      d->setEnabled(h.id, false);
      EXPECT_FALSE(d->isEnabled(h.id));
      d->setEnabled(h.id, true);
      EXPECT_TRUE(d->isEnabled(h.id));
    }
  }
}

TEST_F(OptionsDialogTest, IdsItDoesNotHoldAnswerZeroAndDisabled) {
  Ref<OptionsDialog> d = OptionsDialog::create();
  // The setters run first on purpose: an id the dialog lacks must be ignored by them and must
  // still read as 0 and disabled afterwards, not be added.
  for (u32 id : {2u, 3u, 16u, 17u, 18u, 26u, 30u, 34u, 37u, 50u, 55u, 59u, 1000u}) {
    SCOPED_TRACE(id);
    d->setValue(id, 1);
    d->setEnabled(id, true);
    EXPECT_EQ(d->getValue(id), 0u);
    EXPECT_FALSE(d->isEnabled(id));
    EXPECT_FALSE(d->button(id));
  }
}

TEST_F(OptionsDialogTest, TheGroupsFollowTheHostAndHiddenButtonsKeepTheirValues) {
  struct Case {
    const char* host;
    // The two are opposites in both rows: the tuning groups belong to the "boot" host and the
    // shadow copy buttons to the other.
    bool tuning, shadowCopies;
  } cases[] = {{nullptr, false, true}, {"boot", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "hosted");
    // Set before the dialog is created and kept until the end of the pass, so creating and opening
    // both see the same host.
    HostScope scope(c.host);
    Ref<Frame> frame = mainFrame();
    frame->show();
    Ref<OptionsDialog> d = OptionsDialog::create();
    d->open(frame);
    gui.runUntilIdle();
    EXPECT_EQ(d->showsTuning(), c.tuning);
    // Counts the groups as well, so a hidden group has to be left out of the container: one
    // remains without tuning, three with it.
    EXPECT_EQ(d->container()->count(), c.tuning ? 3u : 1u);
    EXPECT_EQ(d->button(optSrcIrq)->isShowing(), c.tuning);
    EXPECT_EQ(d->button(7)->isShowing(), c.shadowCopies);
    EXPECT_EQ(d->button(8)->isShowing(), c.shadowCopies);
    // Shown or not, the button keeps the value.
    d->setValue(optSrcIrq, 1);
    EXPECT_EQ(d->getValue(optSrcIrq), 1u);
    // In each pass one of the two buttons set here is hidden: optSrcIrq without tuning, 8 on the
    // "boot" host.
    d->setValue(8, 1);
    EXPECT_EQ(d->getValue(8), 1u);
    d->close();
    frame->hide();
  }
}

TEST_F(OptionsDialogTest, OpensOnceKeepsTheUsersStatesAndClosesByEscOrCloseBox) {
  HostScope scope("boot");
  Ref<Frame> frame = mainFrame();
  frame->show();
  Ref<OptionsDialog> d = OptionsDialog::create();
  d->open(frame);
  gui.runUntilIdle();
  ASSERT_TRUE(d->isShown());
  // Kept to prove later that opening again reuses this window instead of building another.
  const Ref<Dialog> first = d->window();
  EXPECT_EQ(first->title()->str(), catalogText(475)->str());
  EXPECT_TRUE(first->isActive());
  gui.snapshot("options-dialog");

  // The keyboard alone: Tab to the first button (Pellow), Space checks it.
  gui.key(HostKey::Tab);
  ASSERT_EQ(first->focusOwner(), d->button(0).get());
  gui.key(HostKey::Space);
  EXPECT_EQ(d->getValue(0), 1u);
  gui.key(HostKey::Tab);
  EXPECT_EQ(first->focusOwner(), d->button(1).get());
  gui.key(HostKey::Escape);
  EXPECT_FALSE(d->isShown());
  // Escape only closes. It does not undo what Space checked, so the option stays on.
  EXPECT_EQ(d->getValue(0), 1u);

  // A click on a check toggles it; the dialog stays open.
  d->open(frame);
  gui.runUntilIdle();
  EXPECT_EQ(d->window(), first);
  // Option 4 starts checked, so the first click clears it and the second one sets it again.
  gui.click(Ref<Comp>(d->button(4)));
  EXPECT_EQ(d->getValue(4), 0u);
  EXPECT_TRUE(d->isShown());
  gui.click(Ref<Comp>(d->button(4)));
  EXPECT_EQ(d->getValue(4), 1u);

  // The close box hides it; opened again it shows what the user left.
  const Rect box = first->closeBoxArea();
  gui.click(Point(box.l + box.width() / 2, box.t + box.height() / 2));
  EXPECT_FALSE(d->isShown());
  d->open(frame);
  gui.runUntilIdle();
  EXPECT_EQ(d->window(), first);
  // Option 0 was checked by Space and option 4 toggled twice, so both read 1 through two closings.
  EXPECT_EQ(d->getValue(0), 1u);
  EXPECT_EQ(d->getValue(4), 1u);
  d->close();
  EXPECT_FALSE(d->isShown());
}

TEST_F(OptionsDialogTest, ADroppedDialogTakesItsWindowAlong) {
  Ref<Frame> frame = mainFrame();
  frame->show();
  Ref<OptionsDialog> d = OptionsDialog::create();
  d->open(frame);
  gui.runUntilIdle();
  // This reference keeps the window object alive after the dialog is gone, so its visibility can
  // still be asked.
  const Ref<Dialog> w = d->window();
  ASSERT_TRUE(w->isVisible());
  // Drops the test's reference without calling close(), so hiding the window has to come from the
  // dialog's own end.
  d = nullptr;
  gui.runUntilIdle();
  EXPECT_FALSE(w->isVisible());
}

}  // namespace
}  // namespace Orvane14
