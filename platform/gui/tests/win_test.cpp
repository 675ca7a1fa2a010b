// Windows, dispatch, focus and timers, driven headless through the harness.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/gui/testing/harness.h"

namespace Orvane14 {
namespace {

// A plain component that paints itself in one colour, takes the focus and
// records what reaches its listener lists.
class Box : public Comp {
 public:
  // One mouse event as it reached the box, copied out of the event so that a test can compare a
  // whole sequence with ==. The comparison takes in all four fields, so an expected entry has to
  // give the timestamp as well.
  struct Mouse {
    u32 type;
    Point pos, motion;
    u32 ts;
    bool operator==(const Mouse&) const = default;
  };
  // One key event, copied the same way. The tests below write type 0 for a press and 1 for a
  // release, and ch is 0 where the event carries no character.
  struct Key {
    u32 type, code, mods;
    u8 ch;
    bool operator==(const Key&) const = default;
  };
  // Builds the box and hooks up its recorders before anyone else can add a listener. The recorders
  // capture a bare pointer because the box's own lists hold them: a Ref captured there would have
  // the box keep itself alive.
  static Ref<Box> create(const char* name, u32 colour, Dim size, bool focusable = true) {
    Ref<Box> b(new Box(name, colour, focusable));
    b->setSize(size);
    b->mouseListeners()->add(EventListener::of([p = b.get()](const Ref<Event>& e) {
      Ref<MouseEv> m = MouseEv::cast(e);
      p->mouse.push_back({m->type(), m->pos(), m->motion(), m->timestamp()});
      // Latches: one drag that arrives while the box does not count as pressed turns the flag
      // false for good. With no drag at all it stays true, so a test has to check the drags
      // themselves too.
      if (m->type() == MouseEv::kDrag) p->pressedWhileDragging = p->pressedWhileDragging && p->isPressed();
    }));
    b->keyListeners()->add(EventListener::of([p = b.get()](const Ref<Event>& e) {
      Ref<KeyEv> k = KeyEv::cast(e);
      p->keys.push_back({k->type(), k->code(), k->modifiers(), k->character()});
    }));
    return b;
  }
  // A box made with focusable = false stays enabled and visible but is passed over by Tab, as
  // `plain` is in the focus test.
  bool acceptsFocus() const override { return focusable_; }
  // The name doubles as the component's text, which is how findText and the focus test tell one
  // box from another.
  Ref<String> text() const override { return name_; }
  const char* className() const override { return "Box"; }
  void paint(Graphics& g) override { g.fillRect(Rect(Point(), size()), colour); }
  // Drops positions, motions and times, for tests that care only about which events came and in
  // what order.
  std::vector<u32> types() const {
    std::vector<u32> t;
    for (const Mouse& m : mouse) t.push_back(m.type);
    return t;
  }

  u32 colour;
  std::vector<Mouse> mouse;
  std::vector<Key> keys;
  bool pressedWhileDragging = true;

 private:
  // Private, so that a box comes from create() and has its recorders in place.
  Box(const char* name, u32 c, bool focusable) : colour(c), name_(String::create(name)), focusable_(focusable) {}
  Ref<String> name_;
  bool focusable_;
};

// The full-screen main window, no decoration.
Ref<Frame> mainFrame() {
  // At the origin and without decoration, the frame's content coordinates equal screen
  // coordinates, which the tests rely on when they click and read pixels. It is returned not yet
  // shown: the caller fills it and calls show().
  Ref<Frame> f = Frame::create(String::create("Main"), Frame::kUndecorated);
  f->setPosition(Point(0, 0));
  f->setSize(Dim(640, 480));
  return f;
}

// The rectangle is relative to `in`, not to the screen. In the focus test, for example, x = 150
// inside a group at x = 50 is x = 200 on the screen.
Ref<Box> place(const Ref<Container>& in, const char* name, u32 colour, Rect r, bool focusable = true) {
  Ref<Box> b = Box::create(name, colour, r.size(), focusable);
  b->setPosition(r.pos());
  in->add(b);
  return b;
}

// Queues a whole click on the frame; nothing is delivered until the loop runs. The move goes first
// so that the component under the point is entered before the press, and all three events share
// one timestamp.
void postClick(const Ref<Frame>& f, Point p) {
  const u32 t = App::getApp()->now();
  f->post(0, MouseEv::create(MouseEv::kMove, p, Point(), 0, t));
  f->post(0, MouseEv::create(MouseEv::kPress, p, Point(), 0, t));
  f->post(0, MouseEv::create(MouseEv::kRelease, p, Point(), 0, t));
}

// Covers the modifiers the key table needs; the right shift has no parameter and keeps HostMods'
// default.
HostMods mods(bool shiftL, bool ctrlL, bool ctrlR, bool altL, bool altR) {
  HostMods m;
  m.shiftLeft = shiftL;
  m.ctrlLeft = ctrlL;
  m.ctrlRight = ctrlR;
  m.altLeft = altL;
  m.altRight = altR;
  return m;
}

// ---- keys ----

TEST(WinKeys, EveryKeyAndModifierArrivesAsItsCodePressThenRelease) {
  struct Case {
    HostKey key;
    HostMods mods;
    u32 code, modifiers;
  };
  // The keypad's Enter, plus and minus share the code of their main keys, while Delete is 82 and
  // the keypad's Delete 105. Left and right modifiers have bits of their own: with both Ctrl and
  // both Alt keys held, the last keypad row expects 0x10 + 0x20 + 0x80 + 0x100 = 0x1B0.
  const Case cases[] = {
      {HostKey::Escape, {}, 1, 0},
      {HostKey::F1, {}, 2, 0},
      {HostKey::F2, {}, 5, 0},
      {HostKey::Enter, {}, 41, 0},
      {HostKey::KeypadEnter, {}, 41, 0},
      {HostKey::Space, {}, 0x47, 0},
      {HostKey::Up, {}, 0x55, 0},
      {HostKey::Left, {}, 0x56, 0},
      {HostKey::Down, {}, 0x57, 0},
      {HostKey::Right, {}, 0x58, 0},
      {HostKey::Plus, {}, 0x60, 0},
      {HostKey::KeypadPlus, {}, 0x60, 0},
      {HostKey::Minus, {}, 0x5c, 0},
      {HostKey::KeypadMinus, {}, 0x5c, 0},
      {HostKey::Delete, {}, 82, 0},
      {HostKey::KeypadDelete, {}, 105, 0},
      {HostKey::Delete, mods(false, true, false, true, false), 82, 0x10 | 0x80},
      {HostKey::Delete, mods(false, false, true, false, true), 82, 0x20 | 0x100},
      {HostKey::KeypadDelete, mods(false, true, false, true, false), 105, 0x10 | 0x80},
      {HostKey::KeypadDelete, mods(false, false, true, false, true), 105, 0x20 | 0x100},
      {HostKey::KeypadDelete, mods(false, true, true, true, true), 105, 0x10 | 0x20 | 0x80 | 0x100},
      {HostKey::Enter, mods(true, false, false, false, false), 41, 0x1},
  };
  GuiHarness gui;
  Ref<Frame> f = mainFrame();
  Ref<Box> b = place(f->content(), "b", 0x00FF00, Rect(10, 10, 109, 109));
  std::vector<Box::Key> windowKeys;
  f->keyListeners()->add(EventListener::of([&](const Ref<Event>& e) {
    Ref<KeyEv> k = KeyEv::cast(e);
    windowKeys.push_back({k->type(), k->code(), k->modifiers(), k->character()});
  }));
  f->show();
  // Keys go to the focus owner, so without this the box would record nothing.
  b->requestFocus();
  gui.runUntilIdle();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " mods " << c.modifiers);
    b->keys.clear();
    windowKeys.clear();
    gui.key(c.key, c.mods);
    // The character is 0 in both events, even for Space: a raw key carries only its code. Typed
    // text, in the next test, carries the character too.
    const std::vector<Box::Key> want = {{0, c.code, c.modifiers, 0}, {1, c.code, c.modifiers, 0}};
    EXPECT_EQ(b->keys, want);
    EXPECT_EQ(windowKeys, want);  // not marked used: the window's listeners get it as well
  }
}

TEST(WinKeys, TypedCharactersAndUsedKeys) {
  GuiHarness gui;
  Ref<Frame> f = mainFrame();
  Ref<Box> b = place(f->content(), "b", 0x00FF00, Rect(10, 10, 109, 109));
  // Added after the recorder that create() installed. The box still records every key, and only
  // the window's listeners further on are cut off.
  b->keyListeners()->add(EventListener::of([](const Ref<Event>& e) { KeyEv::cast(e)->markUsed(); }));
  u32 windowKeys = 0;
  f->keyListeners()->add(EventListener::of([&](const Ref<Event>&) { ++windowKeys; }));
  f->show();
  b->requestFocus();
  // The bytes are Latin-1. The space also ends the hex escape, which would otherwise swallow any
  // hex digit that followed it.
  gui.type("a\xE9 ");
  // Three characters make six events. A plain character has code 0 and travels in the press alone;
  // the space has both its key code 0x47 and its character; no release carries a character.
  const std::vector<Box::Key> want = {{0, 0, 0, 'a'}, {1, 0, 0, 0}, {0, 0, 0, 0xE9},
                                      {1, 0, 0, 0},   {0, 0x47, 0, ' '}, {1, 0x47, 0, 0}};
  EXPECT_EQ(b->keys, want);
  EXPECT_EQ(windowKeys, 0u);  // marked used by the component
}

// ---- the pointer ----

TEST(WinMouse, PostedClickReachesOnlyTheComponentUnderIt) {
  GuiHarness gui;
  Ref<Frame> f = mainFrame();
  Ref<Box> left = place(f->content(), "left", 0xFF0000, Rect(100, 100, 199, 199));
  Ref<Box> right = place(f->content(), "right", 0x0000FF, Rect(200, 100, 299, 199));
  f->show();
  gui.runUntilIdle();

  postClick(f, Point(150, 120));
  gui.runUntilIdle();
  // One posted move yields two events, since the toolkit adds kEntered itself when the pointer
  // comes onto a component.
  EXPECT_EQ(left->types(), (std::vector<u32>{MouseEv::kEntered, MouseEv::kMove, MouseEv::kPress, MouseEv::kRelease}));
  ASSERT_EQ(left->mouse.size(), 4u);
  EXPECT_EQ(left->mouse[2].pos, Point(50, 20));  // relative to the component
  EXPECT_TRUE(right->mouse.empty());
  EXPECT_TRUE(left->isFocused());  // a press focuses what takes the focus
  EXPECT_FALSE(left->isPressed());

  // A dialog over the place wins; the frame's component hears nothing.
  left->mouse.clear();
  Ref<Dialog> d = Dialog::create(f, String::create("Over"), 0);
  d->setPosition(Point(120, 90));
  d->setSize(Dim(200, 120));
  Ref<Box> inDialog = place(d->content(), "inDialog", 0x00FF00, Rect(0, 0, 195, 95));
  d->show();
  gui.runUntilIdle();
  postClick(f, Point(150, 120));  // the frame's coordinates are the screen's here
  gui.runUntilIdle();
  // The pointer was over `left` before the dialog came between, so a closing kLeft is allowed but
  // not required. Only the last entry is looked at.
  EXPECT_TRUE(left->mouse.empty() || left->mouse.back().type == MouseEv::kLeft);
  EXPECT_EQ(inDialog->types(), (std::vector<u32>{MouseEv::kEntered, MouseEv::kMove, MouseEv::kPress, MouseEv::kRelease}));

  // A modal dialog blocks its frame: a click beside it is swallowed.
  d->hide();
  d->setModal(true);
  d->show();
  gui.runUntilIdle();
  left->mouse.clear();
  right->mouse.clear();
  postClick(f, Point(250, 190));  // on `right`, outside the dialog
  gui.runUntilIdle();
  EXPECT_TRUE(right->mouse.empty());
  EXPECT_TRUE(d->isActive());
  EXPECT_FALSE(f->isActive());
  f->activate();  // a blocked window hands the activation to its modal one
  EXPECT_TRUE(d->isActive());

  d->hide();  // the frame takes the activation back and gets input again
  EXPECT_TRUE(f->isActive());
  postClick(f, Point(250, 190));
  gui.runUntilIdle();
  EXPECT_EQ(right->types(), (std::vector<u32>{MouseEv::kEntered, MouseEv::kMove, MouseEv::kPress, MouseEv::kRelease}));
}

TEST(WinMouse, EnteredLeftMovesAndDisabledComponents) {
  GuiHarness gui;
  // A start time other than 0 shows that timestamps come from the back end's clock and not from a
  // default.
  gui.backend().setNow(5000);
  Ref<Frame> f = mainFrame();
  Ref<Box> a = place(f->content(), "a", 0xFF0000, Rect(0, 0, 99, 99));
  Ref<Box> b = place(f->content(), "b", 0x0000FF, Rect(100, 0, 199, 99));
  Ref<Box> off = place(f->content(), "off", 0x0000FF, Rect(200, 0, 299, 99));
  off->setEnabled(false);
  f->show();
  gui.move(Point(10, 10));
  gui.advance(7);
  gui.move(Point(120, 30));
  gui.move(Point(250, 30));  // disabled: nothing
  gui.click(Point(250, 30));
  // The first motion is counted from (0, 0), hence (10, 10). kLeft carries the position that took
  // the pointer away, (120, 30), which lies outside the box, and the later time 5000 + 7.
  EXPECT_EQ(a->mouse, (std::vector<Box::Mouse>{{MouseEv::kEntered, {10, 10}, {}, 5000},
                                                {MouseEv::kMove, {10, 10}, {10, 10}, 5000},
                                                {MouseEv::kLeft, {120, 30}, {}, 5007}}));
  EXPECT_EQ(b->types(), (std::vector<u32>{MouseEv::kEntered, MouseEv::kMove, MouseEv::kLeft}));
  EXPECT_EQ(b->mouse[1].pos, Point(20, 30));
  // Motion is the distance from the previous pointer position, even when another component
  // received that one: (120, 30) - (10, 10) = (110, 20).
  EXPECT_EQ(b->mouse[1].motion, Point(110, 20));
  EXPECT_TRUE(off->mouse.empty());
  // The box would accept the focus, so it is being disabled that keeps the click from giving it.
  EXPECT_FALSE(off->isFocused());
  EXPECT_FALSE(a->isPointed());
  EXPECT_FALSE(b->isPointed());
}

TEST(WinMouse, DragsCarryPositionsAndMotionsToThePressedComponent) {
  GuiHarness gui;
  Ref<Frame> f = mainFrame();
  Ref<Box> a = place(f->content(), "a", 0xFF0000, Rect(100, 100, 199, 199));
  Ref<Box> b = place(f->content(), "b", 0x0000FF, Rect(200, 100, 299, 199));
  f->show();
  gui.move(Point(110, 110));
  gui.press(Point(110, 110));
  EXPECT_TRUE(a->isPressed());
  gui.move(Point(115, 112));
  gui.move(Point(130, 150));
  gui.move(Point(250, 150));  // over b: still a's drag
  gui.release(Point(250, 150));
  EXPECT_FALSE(a->isPressed());
  EXPECT_TRUE(a->pressedWhileDragging);
  std::vector<Box::Mouse> got;
  // Keeps press, drag and release. Enter, leave and plain moves are no part of the drag and are
  // left out of the comparison.
  for (const Box::Mouse& m : a->mouse)
    if (m.type != MouseEv::kEntered && m.type != MouseEv::kLeft && m.type != MouseEv::kMove) got.push_back(m);
  // Positions stay relative to the pressed box even beyond its edges: (250, 150) - (100, 100) =
  // (150, 50). Each motion is the step from the event before, such as (130, 150) - (115, 112) =
  // (15, 38), and the release has none. The times are 0 because nothing advances the clock.
  EXPECT_EQ(got, (std::vector<Box::Mouse>{{MouseEv::kPress, {10, 10}, {}, 0},
                                          {MouseEv::kDrag, {15, 12}, {5, 2}, 0},
                                          {MouseEv::kDrag, {30, 50}, {15, 38}, 0},
                                          {MouseEv::kDrag, {150, 50}, {120, 0}, 0},
                                          {MouseEv::kRelease, {150, 50}, {}, 0}}));
  // While the button is held, `b` must see neither press, drag nor release, although the pointer
  // ends over it.
  for (const Box::Mouse& m : b->mouse) EXPECT_TRUE(m.type == MouseEv::kEntered || m.type == MouseEv::kMove) << m.type;
}

// ---- focus ----

TEST(WinFocus, TabAndShiftTabWrapAndSkipHiddenAndDisabled) {
  GuiHarness gui;
  Ref<Frame> f = mainFrame();
  Ref<Box> a = place(f->content(), "a", 0xFF0000, Rect(0, 0, 49, 49));
  Ref<Container> group = Container::create();
  group->setBounds(Rect(50, 0, 299, 49));
  f->content()->add(group);
  Ref<Box> hidden = place(group, "hidden", 0, Rect(0, 0, 49, 49));
  Ref<Box> disabled = place(group, "disabled", 0, Rect(50, 0, 99, 49));
  Ref<Box> plain = place(group, "plain", 0, Rect(100, 0, 149, 49), false);
  Ref<Box> c = place(group, "c", 0, Rect(150, 0, 199, 49));
  Ref<Box> d = place(f->content(), "d", 0, Rect(300, 0, 349, 49));
  hidden->setVisible(false);
  disabled->setEnabled(false);
  f->show();
  gui.runUntilIdle();

  // Gives "-" when nothing has the focus, so that a lost focus shows up in the collected string
  // instead of crashing the test.
  const auto focused = [&]() -> std::string {
    Comp* o = f->focusOwner();
    return o && o->text() ? std::string(o->text()->view()) : std::string("-");
  };
  HostMods shift;
  shift.shiftLeft = true;
  std::string seen;
  for (int i = 0; i < 4; ++i) {
    gui.key(HostKey::Tab);
    seen += focused();
  }
  // The walk goes down into the group and out again: `a`, then `c` as the only candidate inside,
  // then `d`, then round to `a`.
  EXPECT_EQ(seen, "acda");
  seen.clear();
  for (int i = 0; i < 4; ++i) {
    gui.key(HostKey::Tab, shift);
    seen += focused();
  }
  // Starts from `a`, where the forward walk ended, so the first step back wraps to `d`. It also
  // ends on `d`, which is why the focus mark is looked for at x = 300.
  EXPECT_EQ(seen, "dcad");

  // The mark is drawn over the focused component, dotted, just inside it.
  EXPECT_EQ(gui.pixel(Point(300 + 2, 2)), 0u);
  EXPECT_EQ(gui.pixel(Point(300 + 3, 2)), 0u) << "the pixel between two dots is the box's";
}

// ---- windows ----

TEST(WinWindows, TitleBarCloseBoxDragStackingAndEsc) {
  GuiHarness gui;
  Ref<Frame> f = mainFrame();
  f->show();
  Ref<Dialog> one = Dialog::create(f, String::create("One"), 0);
  one->setPosition(Point(50, 50));
  one->setSize(Dim(200, 150));
  Ref<Dialog> two = Dialog::create(f, String::create("Two"), 0);
  two->setPosition(Point(150, 100));
  two->setSize(Dim(200, 150));
  std::vector<std::string> active;
  for (auto [w, name] : {std::pair<Window*, const char*>{one.get(), "one"}, {two.get(), "two"}})
    w->listeners()->add(EventListener::of([&active, n = name](const Ref<Event>& e) {
      // A window's listener list carries other kinds of event as well; the cast gives an empty Ref
      // for those and they are skipped.
      if (Ref<ActiveEv> a = ActiveEv::cast(e)) active.push_back(std::string(n) + (a->active() ? "+" : "-"));
    }));
  one->show();
  two->show();
  gui.runUntilIdle();
  EXPECT_TRUE(two->isActive());
  // Showing `two` takes the activation from `one`, and the loser is told before the winner.
  EXPECT_EQ(active, (std::vector<std::string>{"one+", "one-", "two+"}));

  // The active title bar is blue, the inactive one grey.
  EXPECT_EQ(gui.pixel(Point(two->titleBarArea().l + 1, two->titleBarArea().t + 1)), 0x0A246Au);
  EXPECT_EQ(gui.pixel(Point(one->titleBarArea().l + 1, one->titleBarArea().t + 1)), 0x808080u);

  // A click raises and activates.
  active.clear();
  gui.click(Point(60, 120));  // only `one` is there
  EXPECT_TRUE(one->isActive());
  // The list runs from the bottom window to the top one, so being last means being raised.
  EXPECT_EQ(App::getApp()->windows().back().get(), one.get());
  EXPECT_EQ(active, (std::vector<std::string>{"two-", "one+"}));

  // Dragging by the title bar moves it; the title bar stays on the screen.
  const Point grab(one->titleBarArea().l + 20, one->titleBarArea().t + 5);
  gui.press(grab);
  gui.move(Point(grab.x + 30, grab.y + 40));
  // The window moves by what the pointer has moved since the press: (50 + 30, 50 + 40).
  EXPECT_EQ(one->position(), Point(80, 90));
  gui.move(Point(grab.x - 500, grab.y + 900));
  gui.release(Point(grab.x - 500, grab.y + 900));
  // Unclamped, the drag would put the window at (50 - 500, 50 + 900) = (-450, 950). It stops at x
  // = 0 and at the lowest y that still leaves the title bar and border on the 480-pixel screen.
  EXPECT_EQ(one->position(), Point(0, 480 - Window::kBorder - Window::kTitleHeight));

  // Esc in a dialog without a close handler hides it; activation goes to
  // the next window from the top.
  gui.key(HostKey::Escape);
  EXPECT_FALSE(one->isShown());
  EXPECT_TRUE(two->isActive());

  // The close box runs the close handler.
  struct Handler : CloseHandler {
    int n = 0;
    // Only counts and hides nothing, which lets the test see that neither the close box nor Esc
    // hides a window that has a handler.
    void closed() override { ++n; }
  };
  Ref<Handler> h(new Handler());
  two->setCloseHandler(h);
  gui.click(GuiHarness::centre(*two->content()));  // nothing to close there
  const Rect box = two->closeBoxArea();
  gui.click(Point(box.l + 3, box.t + 3));
  EXPECT_EQ(h->n, 1);
  EXPECT_TRUE(two->isShown());  // the handler decides
  gui.key(HostKey::Escape);
  EXPECT_EQ(h->n, 2);
  gui.snapshot("win-dialogs");
}

TEST(WinWindows, PackCentresOverTheParentAndFindsByTextAndClass) {
  GuiHarness gui;
  Ref<Frame> f = mainFrame();
  f->show();
  Ref<Dialog> d = Dialog::create(f, String::create("Packed"), 0);
  Ref<Box> b = Box::create("inside", 0x00FF00, Dim(100, 40));
  b->setPreferredSize(Dim(100, 40));
  d->content()->add(b);
  d->pack();
  // The content takes the box's preferred 100 x 40; the border adds to both sides of each
  // direction and the title bar to the height alone.
  EXPECT_EQ(d->size(), Dim(100 + 2 * Window::kBorder, 40 + 2 * Window::kBorder + Window::kTitleHeight));
  // The parent fills the screen from the origin, so centring over it is centring in 640 x 480.
  EXPECT_EQ(d->position(), Point((640 - d->size().w) / 2, (480 - d->size().h) / 2));
  d->show();
  gui.runUntilIdle();
  EXPECT_EQ(gui.findText("inside").get(), static_cast<Comp*>(b.get()));
  EXPECT_EQ(gui.findClass("Box").get(), static_cast<Comp*>(b.get()));
  EXPECT_EQ(gui.findText("nothing"), nullptr);
  EXPECT_EQ(gui.pixel(GuiHarness::centre(*b)), 0x00FF00u);
}

TEST(WinWindows, CloseOfTheDisplayWindow) {
  GuiHarness gui;
  Ref<Frame> f = mainFrame();
  std::vector<u32> codes;
  f->keyListeners()->add(EventListener::of([&](const Ref<Event>& e) {
    Ref<KeyEv> k = KeyEv::cast(e);
    // Packs type and code into one number: a press of code 1, Escape in the key table, is 0 * 1000
    // + 1 = 1, and its release is 1001.
    codes.push_back(k->type() * 1000 + k->code());
  }));
  f->show();
  int requests = 0;
  App::getApp()->closeRequestListeners()->add(EventListener::of([&](const Ref<Event>& e) {
    if (CloseRequestEv::cast(e)) ++requests;
  }));
  gui.closeBox();  // hosted (the default road)
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(codes.empty());

  // Set after the harness was built, so the variable has to be read when the close box is used.
  // With this value the window gets an Escape press and release, and the close request listeners
  // hear nothing.
  setenv("VORTALY_HOST", "boot", 1);
  gui.closeBox();
  // Cleared at once, as the environment belongs to the whole process and later tests expect the
  // default.
  unsetenv("VORTALY_HOST");
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(codes, (std::vector<u32>{1, 1001}));
}

TEST(WinWindows, PostedKeysAndOtherEventsGoThroughTheLoop) {
  GuiHarness gui;
  Ref<Frame> f = mainFrame();
  Ref<Box> b = place(f->content(), "b", 0x00FF00, Rect(10, 10, 109, 109));
  std::vector<std::string> cmds;
  f->listeners()->add(EventListener::of([&](const Ref<Event>& e) {
    if (Ref<ActionEv> a = ActionEv::cast(e)) cmds.push_back(std::string(a->cmd()->view()));
  }));
  f->show();
  b->requestFocus();
  f->post(0, KeyEv::create(KeyEv::kPressed, key::kF1, 0));
  f->post(0, ActionEv::create(String::create("hello")));
  EXPECT_TRUE(b->keys.empty());  // queued, not delivered at once
  EXPECT_TRUE(cmds.empty());
  gui.runUntilIdle();
  // Only the posted press arrives: the loop does not make up a release to go with it.
  EXPECT_EQ(b->keys, (std::vector<Box::Key>{{0, key::kF1, 0, 0}}));
  EXPECT_EQ(cmds, (std::vector<std::string>{"hello"}));
}

// ---- timers ----

TEST(WinTimers, FireInDeadlineOrderOnTheLoopThread) {
  GuiHarness gui;
  // The clock reaches 0 after 16 ms, so the first tick, due after 30 ms, already falls at clock
  // value 14. Deadlines compared as plain numbers would come out in the wrong order.
  gui.backend().setNow(0xFFFFFFF0u);  // the clock wraps on the way
  struct Tick {
    std::string name;
    u32 at;
    std::thread::id thread;
    bool locked;
  };
  std::vector<Tick> ticks;
  const auto make = [&](const char* name, u32 ms) {
    Ref<WinTimer> t = WinTimer::create(ms);
    t->listeners()->add(EventListener::of([&ticks, name](const Ref<Event>& e) {
      ASSERT_TRUE(WinTimerEv::cast(e));
      ticks.push_back({name, App::getApp()->now(), std::this_thread::get_id(), App::getApp()->holdsLock()});
    }));
    return t;
  };
  Ref<WinTimer> a = make("a", 30), b = make("b", 50), c = make("c", 50);
  {
    App::Guard g;
    a->start();
    b->start();
    c->start();
  }
  gui.advance(100);
  std::string order;
  const u32 base = 0xFFFFFFF0u;
  for (const Tick& t : ticks) {
    // Unsigned subtraction undoes the wrap: 14 - 0xFFFFFFF0 is 30 in 32 bits.
    order += t.name + "@" + std::to_string(t.at - base) + " ";
    EXPECT_EQ(t.thread, std::this_thread::get_id());
    EXPECT_TRUE(t.locked);
  }
  // Timers due at the same moment fire in the order they were started, `b` before `c`. The next
  // tick of `a` would be at 120, past the 100 ms advanced.
  EXPECT_EQ(order, "a@30 b@50 c@50 a@60 a@90 b@100 c@100 ");

  // Stopped, it fires no more; restarted, one interval from now.
  ticks.clear();
  {
    App::Guard g;
    b->stop();
    c->stop();
    // Starting a running timer sets its deadline anew: at time 100 the pending tick at 120 is
    // dropped for one at 130. The advance to 140 then sees exactly one, the following being due at
    // 160.
    a->start();
  }
  gui.advance(40);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].at - base, 130u);
}

// ---- the layer's main ----

int showsNothing() { return 7; }

TEST(WinMain, AnEntryThatShowsNoWindowAnswersItsStatusWithoutABackEnd) {
  // The App is shared by all tests in the process, so a back end left by an earlier one has to go
  // before the check for none means anything.
  App::getApp()->reset();
  unsetenv("VORTALY_GUI");
  EXPECT_EQ(App::main(showsNothing), 7);
  EXPECT_EQ(App::getApp()->backend(), nullptr);
}

// Returns 0, so a status of 1 in the test below cannot come from the entry itself.
int showsAFrame() {
  App::Guard g;
  Ref<Frame> f = mainFrame();
  f->show();
  return 0;
}

TEST(WinMain, WithoutADisplayOneLineAndStatusOne) {
  App::getApp()->reset();
  // A writable array, because mkstemp replaces the X's in place.
  char path[] = "/tmp/vortaly-win-stderr-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // A child process keeps the redirected stderr and the cleared environment away from the other
  // tests.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fd, 2);
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "VORTALY_GUI", "SDL_VIDEODRIVER"}) unsetenv(v);
    // _exit skips the exit handlers and the flushing of stdio buffers inherited from the parent,
    // which could otherwise write the test runner's output twice.
    _exit(App::main(showsAFrame));
  }
  int status = 0;
  // Waiting first makes sure that the child has written all it will before the file is read.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(fd);
  // Opened anew by path so that reading starts at the beginning; `fd` shares its file offset with
  // the child, which has moved it by writing.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Removed before the checks, so that a failing assertion leaves no file behind.
  std::remove(path);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = text.str();
  // rfind with start 0 can match only at the beginning, so this is a prefix test. The reason after
  // the prefix is left open.
  EXPECT_EQ(err.rfind("vortaly: cannot open a window: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST(WinMain, HeadlessRunsTheLoopUntilQuit) {
  App::getApp()->reset();
  setenv("VORTALY_GUI", "headless", 1);
  // Static, so both lambdas reach it without a capture; a lambda with no capture converts to a
  // plain function pointer, like the named entries above.
  static int ran;
  // Set on every run, since a static's initial value would not come back if the test were repeated
  // in one process.
  ran = 0;
  const auto entry = [] {
    App::Guard g;
    Ref<Frame> f = mainFrame();
    f->show();
    // Queued before the loop starts, so it also proves that the loop runs what was waiting for it.
    // The entry returns 0, and the expected 3 can come only from this quit.
    App::getApp()->invokeLater([] {
      ran = 1;
      App::getApp()->quit(3);
    });
    return 0;
  };
  EXPECT_EQ(App::main(entry), 3);
  unsetenv("VORTALY_GUI");
  EXPECT_EQ(ran, 1);
  // Stops the test here if there is no back end, as the next line dereferences it.
  ASSERT_NE(App::getApp()->backend(), nullptr);
  EXPECT_TRUE(App::getApp()->backend()->isHeadless());
  App::getApp()->reset();
}

}  // namespace
}  // namespace Orvane14
