// The widgets in a shown window, driven as the user drives them: clicks
// through the loop, Tab to move the focus, Enter and Space to press.
#include <gtest/gtest.h>

#include <vector>

#include "platform/gui/layout.h"
#include "platform/gui/testing/harness.h"
#include "platform/gui/widgets.h"

namespace Orvane14 {
namespace {

struct Panel {
  Ref<Frame> frame;
  Ref<TextButton> ok;
  Ref<TextCheckButton> verify;
  Ref<TextRadioButton> a, b;
  Ref<RadioGroup> group;
  Ref<Link> link;
  std::vector<std::string> events;  // what the action listeners heard
};

// A column of widgets; every action listener writes what it heard.
void build(Panel& p) {
  p.frame = Frame::create(str("Widgets"), 0);
  Ref<Container> c = p.frame->content();
  Ref<VLayout> col = VLayout::create();
  col->setGaps(0, 6);
  col->setMargins(10, 10, 10, 10);
  c->setLayout(col);
  p.ok = TextButton::create(str("OK"));
  p.verify = TextCheckButton::create(str("Verify"), false);
  p.a = TextRadioButton::create(str("Alpha"), 1);
  p.b = TextRadioButton::create(str("Beta"), 0);
  p.group = RadioGroup::create();
  p.group->ins(p.a);
  p.group->ins(p.b);
  p.link = Link::create(str("More"));
  p.link->setAction(ActionEv::create(str("more")));
  for (const Ref<Comp>& w : std::vector<Ref<Comp>>{p.ok, p.verify, p.a, p.b, p.link}) {
    c->add(w);
    w->actionListeners()->add(EventListener::of([&p](const Ref<Event>& e) {
      if (Ref<ButtonEv> be = ButtonEv::cast(e)) p.events.push_back("clicked " + be->button()->text()->str());
      if (Ref<CheckButtonEv> ce = CheckButtonEv::cast(e)) p.events.push_back(ce->id() ? "unchecked" : "checked");
      if (Ref<RadioButtonEv> re = RadioButtonEv::cast(e)) p.events.push_back("selected " + re->button()->text()->str());
      if (Ref<ActionEv> ae = ActionEv::cast(e)) p.events.push_back("action " + ae->cmd()->str());
    }));
  }
  p.frame->pack();
  p.frame->show();
}

TEST(WidgetsInAWindow, ClicksGiveOneEventEach) {
  GuiHarness gui;
  Panel p;
  build(p);
  gui.runUntilIdle();
  EXPECT_TRUE(gui.click(gui.findText("OK")));
  EXPECT_TRUE(gui.click(gui.findText("Verify")));
  EXPECT_TRUE(gui.click(gui.findText("Beta")));
  EXPECT_TRUE(gui.click(gui.findText("Beta")));  // already selected
  EXPECT_TRUE(gui.click(gui.findText("More")));
  EXPECT_EQ(p.events, (std::vector<std::string>{"clicked OK", "checked", "selected Beta", "action more"}));
  EXPECT_TRUE(p.verify->isChecked());
  EXPECT_EQ(p.group->selectedAt(), 1);
  EXPECT_TRUE(p.link->isFocused());  // a press focuses what takes the focus

  // Pressed over the button and released beside it: nothing.
  p.events.clear();
  const Point in = GuiHarness::centre(*p.ok);
  gui.press(in);
  EXPECT_TRUE(p.ok->isPressed());
  gui.release(Point(in.x + 200, in.y));
  EXPECT_FALSE(p.ok->isPressed());
  // Disabled, it hears nothing.
  p.ok->setEnabled(false);
  gui.click(in);
  EXPECT_TRUE(p.events.empty());
}

TEST(WidgetsInAWindow, TabEnterAndSpace) {
  GuiHarness gui;
  Panel p;
  build(p);
  gui.runUntilIdle();
  const Point mark = p.ok->screenPosition().add(Point(3, 3));  // on the focus rectangle
  const u32 unfocused = gui.pixel(mark);
  gui.key(HostKey::Tab);
  ASSERT_TRUE(p.ok->isFocused());
  EXPECT_NE(gui.pixel(mark), unfocused);  // the focus shows
  gui.key(HostKey::Enter);
  gui.keyPress(HostKey::Space);
  EXPECT_EQ(p.events.size(), 2u);  // on the presses
  gui.keyRelease(HostKey::Space);
  EXPECT_EQ(p.events.size(), 2u);  // not on the release
  gui.key(HostKey::Tab);
  ASSERT_TRUE(p.verify->isFocused());
  gui.key(HostKey::Space);
  gui.key(HostKey::Tab);
  gui.key(HostKey::Tab);
  ASSERT_TRUE(p.b->isFocused());
  gui.key(HostKey::Enter);
  EXPECT_EQ(p.events, (std::vector<std::string>{"clicked OK", "clicked OK", "checked", "selected Beta"}));
  EXPECT_FALSE(p.a->isSelected());
  gui.snapshot("widgets-in-a-window");
}

}  // namespace
}  // namespace Orvane14
