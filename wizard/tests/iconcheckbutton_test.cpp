// The picture switch: its state, its one event per real change, the mouse
// and Space, the disabled look, and its use as a CheckButton's face.
#include <gtest/gtest.h>

#include <vector>

#include "app/resources.h"
#include "platform/gui/input.h"
#include "wizard/iconcheckbutton.h"
#include "wizard/tests/mainwindow_fixture.h"

namespace Orvane14 {
namespace {

IconCheckButton::Lines lines(std::initializer_list<const char*> texts) {
  IconCheckButton::Lines v = TVector<Ref<String>>::create();
  for (const char* t : texts) v->append(str(t));
  return v;
}

// The Sparsa switch as the image page makes it; the off and disabled
// states have three lines, the on state two.
Ref<IconCheckButton> sparsaSwitch(bool checked) {
  return IconCheckButton::create(checked, Res::sparsaOff, lines({"Sparsa off", "copies every sector", "slow"}),
                                 Res::sparsaOn, lines({"Sparsa on", "copies used sectors"}), Res::sparsaDisabled,
                                 lines({"Sparsa", "not for raw images", "disabled"}), true);
}

struct Events {
  std::vector<u32> ids;
  Ref<CheckButtonInt> from;
  void listen(const Ref<IconCheckButton>& b) {
    b->listeners()->add(EventListener::of([this](const Ref<Event>& e) {
      if (Ref<CheckButtonEv> c = CheckButtonEv::cast(e)) {
        ids.push_back(c->id());
        from = c->button();
      }
    }));
  }
};

std::vector<std::string> shownLines(const IconCheckButton& b, u32* colour = nullptr) {
  std::vector<std::string> out;
  for (u32 i = 0; i < b.lineCount(); ++i) {
    out.push_back(b.line(i)->getText()->str());
    if (colour) *colour = b.line(i)->color();
  }
  return out;
}

TEST(IconCheckButton, SetCheckedPostsOneEventPerRealChange) {
  loadPanelResources();
  Ref<IconCheckButton> b = sparsaSwitch(false);
  Events ev;
  ev.listen(b);
  EXPECT_FALSE(b->isChecked());
  EXPECT_TRUE(b->shownImage() == Res::sparsaOff);
  EXPECT_EQ(shownLines(*b), (std::vector<std::string>{"Sparsa off", "copies every sector", "slow"}));
  EXPECT_TRUE(b->line(0)->font() == Res::fontB7);
  EXPECT_TRUE(b->line(1)->font() == Res::fontN7);

  b->setChecked(false);  // the current value: nothing
  EXPECT_TRUE(ev.ids.empty());
  b->setChecked(true);
  b->setChecked(true);
  b->setChecked(false);
  EXPECT_EQ(ev.ids, (std::vector<u32>{CheckButtonEv::kChecked, CheckButtonEv::kUnchecked}));
  EXPECT_TRUE(ev.from.get() == static_cast<CheckButtonInt*>(b.get()));
  b->setChecked(true);
  EXPECT_TRUE(b->shownImage() == Res::sparsaOn);
  EXPECT_EQ(shownLines(*b), (std::vector<std::string>{"Sparsa on", "copies used sectors"}));

  Ref<IconCheckButton> on = sparsaSwitch(true);
  EXPECT_TRUE(on->isChecked());
  EXPECT_TRUE(on->shownImage() == Res::sparsaOn);
}

TEST(IconCheckButton, TheMouseAndSpaceToggleItWhileEnabled) {
  loadPanelResources();
  GuiHarness gui;
  MainWindow window;
  Ref<IconCheckButton> b = sparsaSwitch(false);
  Events ev;
  ev.listen(b);
  window.main->add(b->container());
  window.show(gui);

  // A press anywhere on it, its texts too, takes the focus and toggles it.
  gui.click(GuiHarness::centre(*b->line(1)));
  EXPECT_TRUE(b->isChecked());
  EXPECT_TRUE(b->container()->isFocused());
  EXPECT_TRUE(b->isFocusedLook());
  u32 colour = 0;
  shownLines(*b, &colour);
  EXPECT_EQ(colour, 0xC0C0C0u);
  gui.key(HostKey::Space);
  EXPECT_FALSE(b->isChecked());
  gui.key(HostKey::Enter);  // only Space switches it
  EXPECT_FALSE(b->isChecked());
  EXPECT_EQ(ev.ids, (std::vector<u32>{CheckButtonEv::kChecked, CheckButtonEv::kUnchecked}));

  // Disabled: the disabled picture and lines in their colour, whatever the
  // state; a press neither toggles it nor takes the focus.
  b->setChecked(true);
  ev.ids.clear();
  window.frame->setFocus(nullptr);
  b->setCheckEnabled(false);
  gui.runUntilIdle();
  EXPECT_FALSE(b->isCheckEnabled());
  EXPECT_TRUE(b->shownImage() == Res::sparsaDisabled);
  EXPECT_EQ(shownLines(*b, &colour), (std::vector<std::string>{"Sparsa", "not for raw images", "disabled"}));
  EXPECT_EQ(colour, 0x5080B0u);
  gui.click(GuiHarness::centre(*b->container()));
  gui.key(HostKey::Space);
  EXPECT_TRUE(b->isChecked());
  EXPECT_TRUE(ev.ids.empty());
  EXPECT_FALSE(b->container()->isFocused());

  // Enabled again: the picture of its state.
  b->setCheckEnabled(true);
  gui.runUntilIdle();
  EXPECT_TRUE(b->shownImage() == Res::sparsaOn);
  EXPECT_EQ(shownLines(*b).size(), 2u);
  window.frame->hide();
}

TEST(IconCheckButton, AsTheFaceOfACheckButtonTheButtonTakesClicksAndFocus) {
  loadPanelResources();
  GuiHarness gui;
  MainWindow window;
  Ref<IconCheckButton> icon = sparsaSwitch(false);
  Events ev;
  ev.listen(icon);
  Ref<CheckButton> button = CheckButton::create(icon, false);
  // The page keeps the two in step, as the options page does.
  button->actionListeners()->add(EventListener::of([&](const Ref<Event>& e) {
    if (CheckButtonEv::cast(e)) icon->setChecked(button->isChecked());
  }));
  window.main->add(button);
  window.show(gui);
  EXPECT_FALSE(icon->container()->acceptsFocus());

  gui.click(GuiHarness::centre(*icon->container()));
  EXPECT_TRUE(button->isChecked());
  EXPECT_TRUE(icon->isChecked());
  EXPECT_TRUE(button->isFocused());
  gui.key(HostKey::Space);
  EXPECT_FALSE(button->isChecked());
  EXPECT_FALSE(icon->isChecked());
  EXPECT_EQ(ev.ids, (std::vector<u32>{CheckButtonEv::kChecked, CheckButtonEv::kUnchecked}));
  window.frame->hide();
}

TEST(IconCheckButton, GalleryOfItsThreeLooks) {
  loadPanelResources();
  GuiHarness gui;
  MainWindow window;
  Ref<IconCheckButton> off = sparsaSwitch(false), on = sparsaSwitch(true), disabled = sparsaSwitch(true);
  disabled->setCheckEnabled(false);
  for (const Ref<IconCheckButton>& b : {off, on, disabled}) window.main->add(b->container());
  window.show(gui);
  on->container()->requestFocus();
  gui.runUntilIdle();
  EXPECT_TRUE(on->isFocusedLook());
  EXPECT_TRUE(off->shownImage() == Res::sparsaOff);
  EXPECT_TRUE(on->shownImage() == Res::sparsaOn);
  EXPECT_TRUE(disabled->shownImage() == Res::sparsaDisabled);
  // Tab passes over the disabled one.
  gui.key(HostKey::Tab);
  EXPECT_TRUE(off->container()->isFocused());
  EXPECT_FALSE(gui.snapshot("iconcheckbutton-states").empty());
  window.frame->hide();
}

}  // namespace
}  // namespace Orvane14
