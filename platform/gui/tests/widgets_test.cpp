// The simple widgets: clicks and keys give exactly the events they should,
// picture buttons never index past their pictures, check and radio buttons
// toggle, progress bars clamp, and the looks of states differ.
#include "platform/gui/widgets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/input.h"
#include "platform/gui/layout.h"
#include "platform/gui/win.h"

namespace Orvane14 {
namespace {

// The position is relative to the component, since the tests hand these events straight to
// onMouse. Button 0 is the one that clicks; the tests pass 1 for a button that must do nothing.
Ref<MouseEv> mouse(u32 type, Point p, u32 button = 0) { return MouseEv::create(type, p, Point(), button, 0); }
// Space carries its character as well as its code, while other keys carry 0 as their character.
Ref<KeyEv> keyEv(u32 type, u32 code) { return KeyEv::create(type, code, 0, code == key::kSpace ? ' ' : 0); }

// Lays a component out at its preferred size.
void settle(Comp& c) {
  // The bounds must be set before layout(), which places the children in the room the component
  // has by then.
  c.setBounds(Rect(Point(), c.preferredSize()));
  c.layout();
}

// Paints a component into a framebuffer of its own and returns a copy of the pixels, so two looks
// can be compared with == after the framebuffer is gone. A component without size still yields one
// pixel, so [0] can be read for any component. Where nothing is drawn, the ground colour 0x123456
// stays.
std::vector<u32> pixelsOf(Comp& c) {
  Ref<Framebuffer> fb = Framebuffer::create(std::max(1, c.size().w), std::max(1, c.size().h));
  // A ground the widgets do not use themselves.
  for (s32 i = 0; i < fb->width() * fb->height(); ++i) fb->pixels()[i] = 0x123456;
  Graphics g(*fb);
  Graphics cg = g.sub(Rect(Point(), c.size()));
  c.paintAll(cg);
  return std::vector<u32>(fb->pixels(), fb->pixels() + fb->width() * fb->height());
}

// The room a text takes: in the standard font, or 6 by 12 pixels a
// character when no font is loaded.
s32 textW(std::string_view t) {
  Ref<Font> f = WinFont::standard();
  return f ? s32(f->textWidth(t)) : 6 * s32(t.size());
}
// The height of one line, with the same fallback as textW: 12 pixels when there is no standard
// font. Expected sizes built from both helpers hold with and without fonts.
s32 lineH() {
  Ref<Font> f = WinFont::standard();
  return f ? s32(f->height()) : 12;
}

// Makes n pictures of one flat grey each, so a single painted pixel tells which picture was drawn.
// Picture i has the colour 0x101010 * (i + 1): picture 0 is 0x101010 and picture 7 is 0x808080.
// None of the eight equals the ground of pixelsOf. The top byte 0xFF makes them opaque; painted
// pixels are compared without it.
Ref<TVector<Ref<Image>>> solidPictures(u32 n, Dim d = Dim(8, 6)) {
  Ref<TVector<Ref<Image>>> v = TVector<Ref<Image>>::create();
  for (u32 i = 0; i < n; ++i) {
    Ref<Image> im = Image::create(u32(d.w), u32(d.h));
    for (s32 y = 0; y < d.h; ++y)
      for (s32 x = 0; x < d.w; ++x) im->setPixel(u32(x), u32(y), 0xFF000000u | (0x101010u * (i + 1)));
    v->append(im);
  }
  return v;
}

// ---- clicks and keys ----

enum Step { kPressIn, kReleaseIn, kReleaseOut, kPressOther, kReleaseOther, kEnterDown, kEnterUp, kSpaceDown,
            kSpaceUp, kOtherKeyDown, kDisable, kEnable, kLeave, kEnter };

// Calls the component's handlers directly, with no window in between. Hit testing and pointer
// tracking play no part, so a case that needs the pointer to leave or enter must say so with a
// step of its own.
void apply(Comp& c, Step s) {
  // The points follow the component's current size, so it needs its bounds first. At 20 by 10, the
  // inner point is (10, 5) and the outer one (25, 15), past both the right and the bottom edge.
  const Point in(c.size().w / 2, c.size().h / 2), out(c.size().w + 5, c.size().h + 5);
  switch (s) {
    case kPressIn: c.onMouse(mouse(MouseEv::kPress, in)); break;
    case kReleaseIn: c.onMouse(mouse(MouseEv::kRelease, in)); break;
    case kReleaseOut: c.onMouse(mouse(MouseEv::kRelease, out)); break;
    case kPressOther: c.onMouse(mouse(MouseEv::kPress, in, 1)); break;
    case kReleaseOther: c.onMouse(mouse(MouseEv::kRelease, in, 1)); break;
    case kEnterDown: c.onKey(keyEv(KeyEv::kPressed, key::kEnter)); break;
    case kEnterUp: c.onKey(keyEv(KeyEv::kReleased, key::kEnter)); break;
    case kSpaceDown: c.onKey(keyEv(KeyEv::kPressed, key::kSpace)); break;
    case kSpaceUp: c.onKey(keyEv(KeyEv::kReleased, key::kSpace)); break;
    // The down arrow stands for the keys that do not press a button.
    case kOtherKeyDown: c.onKey(keyEv(KeyEv::kPressed, key::kDown)); break;
    case kDisable: c.setEnabled(false); break;
    case kEnable: c.setEnabled(true); break;
    case kLeave: c.onMouse(mouse(MouseEv::kLeft, out)); break;
    case kEnter: c.onMouse(mouse(MouseEv::kEntered, in)); break;
  }
}

// One sequence of steps and the number of the widget's own events it must cause in total.
struct ClickCase {
  const char* name;
  std::vector<Step> steps;
  u32 events;
};

// Together the cases fix when a button acts: a mouse click counts on the release, and needs a
// press before it that is still held; a key counts on the press, and its release adds nothing.
// Leaving and coming back keeps the press. Disabling drops it, and enabling again does not bring
// it back, so the release that follows gives 0.
const ClickCase kClickCases[] = {
    {"click", {kPressIn, kReleaseIn}, 1},
    {"two clicks", {kPressIn, kReleaseIn, kPressIn, kReleaseIn}, 2},
    {"press alone", {kPressIn}, 0},
    {"release alone", {kReleaseIn}, 0},
    {"second release", {kPressIn, kReleaseIn, kReleaseIn}, 1},
    {"released outside", {kPressIn, kReleaseOut}, 0},
    {"out and back in", {kPressIn, kLeave, kEnter, kReleaseIn}, 1},
    {"other mouse button", {kPressOther, kReleaseOther}, 0},
    {"Enter press", {kEnterDown}, 1},
    {"Enter press and release", {kEnterDown, kEnterUp}, 1},
    {"Enter release", {kEnterUp}, 0},
    {"Space press and release", {kSpaceDown, kSpaceUp}, 1},
    {"another key", {kOtherKeyDown}, 0},
    {"disabled click", {kDisable, kPressIn, kReleaseIn}, 0},
    {"disabled keys", {kDisable, kEnterDown, kSpaceDown}, 0},
    {"disabled between press and release", {kPressIn, kDisable, kEnable, kReleaseIn}, 0},
    {"enabled again", {kDisable, kEnable, kPressIn, kReleaseIn}, 1},
};

// A widget under test, with a factory rather than an instance, so that no pressed or disabled
// state leaks from one case into the next.
struct Kind {
  const char* name;
  std::function<Ref<Comp>()> make;
  // Counts the widget's own events among what its action listeners got.
  std::function<bool(const Ref<Event>&, Comp*)> isOwn;
};

// Besides the event type, the sender is compared by identity, so a click reported for some other
// component would not count.
bool clickedBy(const Ref<Event>& e, Comp* c) {
  Ref<ButtonEv> b = ButtonEv::cast(e);
  return b && b->type() == ButtonEv::kClicked && b->button().get() == c;
}

const std::vector<Kind>& buttonKinds() {
  static const std::vector<Kind> kinds = {
      {"TextButton", [] { return Ref<Comp>(TextButton::create(str("OK"))); }, clickedBy},
      {"Button", [] { return Ref<Comp>(Button::create(CompTheme::standard(), true)); }, clickedBy},
      {"ImageButton", [] { return Ref<Comp>(ImageButton::create(solidPictures(8), 7)); }, clickedBy},
      {"Link",
       [] {
         Ref<Link> l = Link::create(str("more"));
         // A link reports the action it was given rather than a ButtonEv, so it needs one before
         // it can be counted. The predicate below knows it by its command "topic" and ignores the
         // component.
         l->setAction(ActionEv::create(str("topic")));
         return Ref<Comp>(l);
       },
       [](const Ref<Event>& e, Comp*) {
         Ref<ActionEv> a = ActionEv::cast(e);
         return a && a->cmd()->equals("topic");
       }},
  };
  return kinds;
}

TEST(Buttons, ClickAndKeyGiveOneEventEach) {
  for (const Kind& kind : buttonKinds())
    for (const ClickCase& k : kClickCases) {
      // Names the widget and the case in a failure, which the line number alone could not tell
      // inside two loops.
      SCOPED_TRACE(std::string(kind.name) + ": " + k.name);
      Ref<Comp> c = kind.make();
      settle(*c);
      // A widget whose preferred width is 0 gets room by hand. The corners are inclusive, so 0..19
      // by 0..9 makes it 20 by 10 pixels.
      if (c->size().w == 0) c->setBounds(Rect(0, 0, 19, 9));
      u32 own = 0;
      // The counter is read right after the steps, without running a loop, so the events must
      // arrive during the onMouse and onKey calls. Capturing c by reference adds no count to the
      // component, which would otherwise hold itself through its listener.
      c->actionListeners()->add(EventListener::of([&](const Ref<Event>& e) { own += kind.isOwn(e, c.get()) ? 1 : 0; }));
      for (Step s : k.steps) apply(*c, s);
      EXPECT_EQ(own, k.events);
      // "press alone" is the one case that ends with the button held down. After the others, keys
      // and disabling included, no pressed state may be left.
      if (k.steps.back() != kPressIn) {
        EXPECT_FALSE(c->isPressed());
      }
    }
}

TEST(Buttons, UsedKeysAreMarkedAndNotActedOnTwice) {
  Ref<TextButton> b = TextButton::create(str("Go"));
  u32 n = 0;
  b->actionListeners()->add(EventListener::of([&](const Ref<Event>& e) { n += ButtonEv::cast(e) ? 1 : 0; }));
  // One event object is sent twice on purpose: the first call marks it used, and that mark has to
  // stop the second call from clicking again. A fresh event would count as a new press.
  Ref<KeyEv> k = keyEv(KeyEv::kPressed, key::kEnter);
  b->onKey(k);
  EXPECT_TRUE(k->isUsed());
  b->onKey(k);
  EXPECT_EQ(n, 1u);
  // The key also reaches the key listeners, marked.
  bool seen = false;
  // The cast is tested before isUsed() is called, because it gives null for an event of another
  // type.
  b->keyListeners()->add(EventListener::of([&](const Ref<Event>& e) { seen = KeyEv::cast(e) && KeyEv::cast(e)->isUsed(); }));
  b->onKey(keyEv(KeyEv::kPressed, key::kSpace));
  EXPECT_TRUE(seen);
}

TEST(Buttons, ClicksInsideAButtonAreTheButtons) {
  Ref<Button> b = Button::create(nullptr, false);
  Ref<Label> l = Label::create(str("Browse"));
  b->content()->add(ImageField::create(Image::create(16, 16)));
  b->content()->add(l);
  settle(*b);
  // The button must be wider than its picture and label together, 16 pixels plus the label's
  // width, as it adds room of its own.
  EXPECT_GT(b->size().w, 16 + l->preferredSize().w);
  // A hit on the content must return the button itself. If it returned the picture or the label,
  // the press would go there and the button would never click.
  EXPECT_EQ(b->hit(Point(b->size().w / 2, b->size().h / 2)), b.get());
  // x equal to the width is the first column outside, as the columns run from 0 to width - 1.
  EXPECT_EQ(b->hit(Point(b->size().w, 0)), nullptr);
  // The second argument of create decides whether the button takes the focus.
  EXPECT_FALSE(b->acceptsFocus());
  EXPECT_TRUE(Button::create(nullptr, true)->acceptsFocus());
}

// ---- picture buttons ----

TEST(ImageButton, PictureIndexStaysInsideEveryVector) {
  // Expected index for each state 0..7 (pressed | pointer << 1 | focus << 2)
  // by the number of pictures.
  const s32 expected[9][8] = {
      {-1, -1, -1, -1, -1, -1, -1, -1},  // 0 pictures: nothing
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0, 1, 0, 1, 0, 1, 0, 1},
      {0, 1, 2, 1, 0, 1, 2, 1},
      {0, 1, 2, 3, 0, 1, 2, 3},
      {0, 1, 2, 3, 4, 1, 2, 3},
      {0, 1, 2, 3, 4, 5, 2, 3},
      {0, 1, 2, 3, 4, 5, 6, 3},
      {0, 1, 2, 3, 4, 5, 6, 7},
  };
  // The table follows one rule: while the state is too large for the number of pictures, its
  // highest bit is dropped. State 7 with 3 pictures goes 7, 3, 1 and shows picture 1. State 6 with
  // 3 pictures drops focus and shows picture 2. So pressed is the last state to lose its own
  // picture.
  for (u32 n = 0; n <= 8; ++n)
    for (u32 s = 0; s < 8; ++s) {
      const s32 i = ImageButton::pictureIndex(s, n);
      EXPECT_EQ(i, expected[n][s]) << n << " pictures, state " << s;
      // n is cast to signed because the index is -1 when there are no pictures; compared as
      // unsigned, -1 would be the largest number and the check would fail.
      EXPECT_LT(i, s32(n));
    }
  // A state with bits beyond the three counts by those three.
  EXPECT_EQ(ImageButton::pictureIndex(0xF5, 8), 5);
}

TEST(ImageButton, PaintsThePictureOfItsStateWithAnyNumberOfPictures) {
  for (u32 n = 0; n <= 8; ++n) {
    // Style 7 lets the pointer and the focus count in the state, so all eight states can be
    // reached.
    Ref<ImageButton> b = ImageButton::create(solidPictures(n), 7);
    // The focus belongs to the frame, so the button must sit in one before requestFocus() can work
    // and before setFocus(nullptr) can take the focus away.
    Ref<Frame> f = Frame::create(str("pictures"), 0);
    f->content()->add(b);
    // With inclusive corners this is 8 by 6 pixels, the size of the pictures from solidPictures.
    b->setBounds(Rect(0, 0, 7, 5));
    for (u32 s = 0; s < 8; ++s) {
      SCOPED_TRACE(std::to_string(n) + " pictures, state " + std::to_string(s));
      // The loop number is taken apart into the bits of state(): 1 pressed, 2 pointed, 4 focused.
      // State 5, for example, is pressed and focused without the pointer. All three are set on
      // every round, since the same button is used for the eight states.
      b->setPressed(s & 1);
      b->setPointed(s & 2);
      if (s & 4) b->requestFocus();
      else f->setFocus(nullptr);
      EXPECT_EQ(b->state(), s);
      const std::vector<u32> px = pixelsOf(*b);
      const s32 i = b->shownIndex();
      // The first pixel names the picture drawn. With 3 pictures and state 3 the index is 1, so
      // 0x202020 is expected; with no pictures the index is -1 and the ground must show through.
      EXPECT_EQ(px[0], i < 0 ? 0x123456u : 0x101010u * u32(i + 1));
    }
  }
  // A vector that is null, or holds null pictures, draws nothing.
  Ref<ImageButton> none = ImageButton::create(nullptr, 7);
  none->setBounds(Rect(0, 0, 3, 3));
  EXPECT_EQ(pixelsOf(*none)[0], 0x123456u);
  Ref<TVector<Ref<Image>>> holes = TVector<Ref<Image>>::create(3);
  Ref<ImageButton> holed = ImageButton::create(holes, 7);
  holed->setBounds(Rect(0, 0, 3, 3));
  holed->setPressed(true);
  EXPECT_EQ(pixelsOf(*holed)[0], 0x123456u);
}

// With style 0, neither the pointer nor the focus enters the state, while pressing still does. The
// button is put in a frame so that the focus is refused by the button itself and not for want of a
// window.
TEST(ImageButton, StyleBitsGateThePointerAndFocusPictures) {
  Ref<ImageButton> plain = ImageButton::create(solidPictures(8), 0);
  Ref<Frame> f = Frame::create(str("pictures"), 0);
  f->content()->add(plain);
  plain->setPointed(true);
  EXPECT_FALSE(plain->acceptsFocus());
  plain->requestFocus();
  EXPECT_EQ(plain->state(), 0u);
  plain->setPressed(true);
  EXPECT_EQ(plain->state(), 1u);
}

// ---- check buttons ----

struct CheckKind {
  const char* name;
  std::function<Ref<Comp>(bool checked)> make;
};

// The check buttons share these tests through CheckButtonInt; the factories hide that two draw a
// text and one wraps a face built by the caller.
const std::vector<CheckKind>& checkKinds() {
  static const std::vector<CheckKind> kinds = {
      {"TextCheckButton", [](bool c) { return Ref<Comp>(TextCheckButton::create(str("Verify"), c)); }},
      {"TextCheckButton with colours",
       [](bool c) { return Ref<Comp>(TextCheckButton::create(str("Verify"), c, 0x000000, 0x808080)); }},
      {"CheckButton",
       [](bool c) {
         Ref<Container> face = Container::create();
         face->setLayout(HLayout::create());
         face->add(ImageField::create(Image::create(20, 10)));
         return Ref<Comp>(CheckButton::create(face, c));
       }},
  };
  return kinds;
}

TEST(CheckButtons, UserTogglesPostTheNewStateProgramSetsDoNot) {
  for (const CheckKind& kind : checkKinds())
    for (const bool initial : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (initial ? " checked" : " unchecked"));
      Ref<Comp> c = kind.make(initial);
      Ref<CheckButtonInt> cb = refCast<CheckButtonInt>(c);
      // Ends the test here if the widget lacks the interface, as the lines below use cb without
      // asking again.
      ASSERT_TRUE(cb);
      settle(*c);
      EXPECT_EQ(cb->isChecked(), initial);
      // Keeps the ids in the order they came, so a missing, doubled or swapped event shows, not
      // just a wrong number of them.
      std::vector<u32> ids;
      c->actionListeners()->add(EventListener::of([&](const Ref<Event>& e) {
        if (Ref<CheckButtonEv> ce = CheckButtonEv::cast(e)) {
          EXPECT_EQ(ce->button().get(), cb.get());
          ids.push_back(ce->id());
        }
      }));
      apply(*c, kPressIn);
      apply(*c, kReleaseIn);  // toggles
      apply(*c, kSpaceDown);  // back
      apply(*c, kSpaceUp);    // nothing
      apply(*c, kEnterDown);  // toggles
      apply(*c, kPressIn);
      apply(*c, kReleaseOut);  // nothing
      // Three toggles happen in all. Starting unchecked, the ids must be checked, unchecked,
      // checked; starting checked, the reverse. An odd number of toggles leaves the button
      // opposite to its initial state.
      const u32 first = initial ? CheckButtonEv::kUnchecked : CheckButtonEv::kChecked;
      const u32 second = initial ? CheckButtonEv::kChecked : CheckButtonEv::kUnchecked;
      EXPECT_EQ(ids, (std::vector<u32>{first, second, first}));
      EXPECT_EQ(cb->isChecked(), !initial);
      ids.clear();
      // The first call really changes the state and the second changes it back, so the silence is
      // tested in both directions.
      cb->setChecked(initial);
      cb->setChecked(!initial);
      EXPECT_TRUE(ids.empty());
      EXPECT_EQ(cb->isChecked(), !initial);
      // Switches off the toggling by itself, without setEnabled(false); neither the mouse nor
      // Space may then change the state or post an event.
      cb->setCheckEnabled(false);
      EXPECT_FALSE(cb->isCheckEnabled());
      apply(*c, kPressIn);
      apply(*c, kReleaseIn);
      apply(*c, kSpaceDown);
      EXPECT_TRUE(ids.empty());
      EXPECT_EQ(cb->isChecked(), !initial);
    }
}

TEST(CheckButtons, TheWrapperTakesTheClicksOnItsFace) {
  Ref<Container> face = Container::create();
  face->setLayout(HLayout::create());
  Ref<ImageField> pic = ImageField::create(Image::create(20, 10));
  face->add(pic);
  Ref<CheckButton> b = CheckButton::create(face, false);
  settle(*b);
  EXPECT_EQ(b->face(), face);
  // The picture of 20 by 10 fills 0..19 and 0..9, as the far corner of a Rect belongs to it. The
  // wrapper adds no border around its face.
  EXPECT_EQ(pic->bounds(), Rect(0, 0, 19, 9));
  // (5, 5) lies on the picture, yet the wrapper is returned, so the press reaches the part that
  // toggles.
  EXPECT_EQ(b->hit(Point(5, 5)), b.get());
}

// ---- radio buttons ----

TEST(RadioButtons, SelectingOneDeselectsTheOthers) {
  Ref<TextRadioButton> keep = TextRadioButton::create(str("Keep"), 0);
  Ref<TextRadioButton> fit = TextRadioButton::create(str("Fit"), 1);
  Ref<TextRadioButton> manual = TextRadioButton::create(str("Manual"), 0);
  EXPECT_FALSE(keep->isSelected());
  EXPECT_TRUE(fit->isSelected());
  Ref<RadioGroup> g = RadioGroup::create();
  // -1 means that no button is selected, which is also what an empty group answers.
  EXPECT_EQ(g->selectedAt(), -1);
  for (const Ref<TextRadioButton>& b : {keep, fit, manual}) {
    settle(*b);
    g->ins(b);
    // The second ins must leave the count and the order alone, or the indexes used below would no
    // longer match keep 0, fit 1, manual 2.
    g->ins(b);  // once only
  }
  EXPECT_EQ(g->count(), 3u);
  // The group takes over the selection that fit brought with it.
  EXPECT_EQ(g->selectedAt(), 1);

  std::vector<std::string> events;
  for (const Ref<TextRadioButton>& b : {keep, fit, manual})
    // A plain pointer: a reference kept in its own listener would keep the
    // button alive for ever.
    b->actionListeners()->add(EventListener::of([&, raw = b.get()](const Ref<Event>& e) {
      if (Ref<RadioButtonEv> r = RadioButtonEv::cast(e)) {
        // A button that loses the selection posts nothing: choosing keep deselects fit, but one
        // event is heard, from keep.
        EXPECT_EQ(r->state(), RadioButtonEv::kSelected);
        // The cast brings both sides to Comp*, so the same object is compared by the same base
        // pointer.
        EXPECT_EQ(r->button().get(), static_cast<Comp*>(raw));
        events.push_back(raw->getText()->str());
      }
    }));

  apply(*keep, kPressIn);
  apply(*keep, kReleaseIn);
  EXPECT_EQ(g->selectedAt(), 0);
  EXPECT_FALSE(fit->isSelected());
  apply(*keep, kPressIn);  // already selected: nothing
  apply(*keep, kReleaseIn);
  apply(*manual, kSpaceDown);
  apply(*manual, kSpaceUp);
  EXPECT_EQ(g->selectedAt(), 2);
  EXPECT_EQ(events, (std::vector<std::string>{"Keep", "Manual"}));

  // The program's selections post nothing.
  events.clear();
  g->select(1);
  EXPECT_EQ(g->selectedAt(), 1);
  EXPECT_FALSE(manual->isSelected());
  keep->setSelected(true);
  EXPECT_EQ(g->selectedAt(), 0);
  g->select(-1);
  EXPECT_EQ(g->selectedAt(), -1);
  // An index past the last button, here 7 in a group of three, selects nothing and must not reach
  // beyond the group.
  g->select(7);
  EXPECT_EQ(g->selectedAt(), -1);
  EXPECT_TRUE(events.empty());

  // Disabled, it cannot be chosen.
  manual->setEnabled(false);
  apply(*manual, kPressIn);
  apply(*manual, kReleaseIn);
  EXPECT_FALSE(manual->isSelected());

  // Out of the group, it no longer deselects the others.
  g->select(0);
  // After leaving, fit has no group, so selecting it leaves keep selected too. Two selected
  // buttons can exist at this point because one of them is outside.
  g->del(fit);
  EXPECT_EQ(fit->group(), nullptr);
  fit->setSelected(true);
  EXPECT_TRUE(keep->isSelected());
  EXPECT_EQ(g->count(), 2u);
  // Putting a selected button in wins over the one selected so far.
  g->ins(fit);
  // fit was put in again at the end, so the order is now keep, manual, fit and its index is 2
  // instead of the former 1.
  EXPECT_EQ(g->selectedAt(), 2);
  EXPECT_FALSE(keep->isSelected());
}

TEST(RadioButtons, OnlyStateOneIsSelected) {
  for (const u32 s : {0u, 2u, 7u}) EXPECT_FALSE(TextRadioButton::create(str("x"), s)->isSelected()) << s;
  Ref<TextRadioButton> b = TextRadioButton::create(str("x"), 1);
  {
    // The inner block ends the life of the group while the button lives on. The button must not
    // keep its group alive, and must not be left with a pointer to one that is gone.
    Ref<RadioGroup> g = RadioGroup::create();
    g->ins(b);
    EXPECT_EQ(b->group(), g.get());
  }
  EXPECT_EQ(b->group(), nullptr);  // the group let go when it went
}

// ---- progress bar ----

TEST(ProgressBar, ClampsToItsMaximum) {
  // Values above the maximum are cut to it, up to the largest 32-bit number; with a maximum of 0
  // the value stays 0.
  struct {
    u32 max, value, shown;
  } const cases[] = {{100, 0, 0}, {100, 50, 50}, {100, 100, 100}, {100, 150, 100}, {100, kAllOnes32, 100}, {0, 5, 0}};
  for (const auto& k : cases) {
    Ref<ProgressBar> p = ProgressBar::create(20, Dim(3, 8), Dim(4, 4), 1, 0, k.max);
    p->setValue(k.value);
    EXPECT_EQ(p->value(), k.shown) << k.max << " " << k.value;
  }
  // The number of filled units is value * units / max, rounded down: 4 of 100 with 20 units is 0.8
  // and fills none, 5 fills one, 99 gives 19.8 and fills 19. A maximum of 0 fills none and must
  // not be divided by. The row with the largest 32-bit values needs an intermediate result wider
  // than 32 bits, or the product would wrap.
  struct {
    u32 value, max, units, filled;
  } const fills[] = {{0, 100, 20, 0},   {4, 100, 20, 0},         {5, 100, 20, 1},         {99, 100, 20, 19},
                     {100, 100, 20, 20}, {500, 100, 20, 20},     {7, 0, 20, 0},           {kAllOnes32, kAllOnes32, 20, 20},
                     {1, 3, 300, 100}};
  for (const auto& k : fills) EXPECT_EQ(ProgressBar::filled(k.value, k.max, k.units), k.filled) << k.value << "/" << k.max;
}

TEST(ProgressBar, DrawsWhatItIsFilledWith) {
  // Direction 0 runs across and 1 runs up and down; the same sizes are expected with width and
  // height exchanged.
  for (const u32 dir : {0u, 1u}) {
    Ref<ProgressBar> p = ProgressBar::create(20, Dim(3, 8), Dim(4, 4), 1, dir, 100);
    // Along the bar, 20 blocks of 3 make 60, the 19 gaps between them 19, padding on both sides 8
    // and the frame on both sides 4: 91 in all. Across it, 8 + 8 + 4 makes 20.
    settle(*p);
    // 20 blocks of 3 with 1-pixel gaps, 4 of padding and 2 of frame.
    EXPECT_EQ(p->size(), dir ? Dim(20, 91) : Dim(91, 20));
    const std::vector<u32> empty = pixelsOf(*p);
    p->setValue(50);
    const std::vector<u32> half = pixelsOf(*p);
    p->setValue(100);
    const std::vector<u32> full = pixelsOf(*p);
    EXPECT_NE(empty, half);
    EXPECT_NE(half, full);
    // Counts the pixels in the fill colour. A block covers 3 * 8 = 24 of them in either direction,
    // so half full is 240 and full is 480; a gap painted by mistake would raise the number.
    auto lit = [](const std::vector<u32>& px) { return std::count(px.begin(), px.end(), 0x0A246Au); };
    EXPECT_EQ(lit(empty), 0);
    EXPECT_EQ(lit(half), 10 * 3 * 8);
    EXPECT_EQ(lit(full), 20 * 3 * 8);
    // A bar with no units and a maximum of 0 has nothing to divide or draw, and must still measure
    // and paint.
    Ref<ProgressBar> none = ProgressBar::create(0, Dim(3, 8), Dim(0, 0), 0, dir, 0);
    none->setValue(10);
    settle(*none);
    EXPECT_EQ(lit(pixelsOf(*none)), 0);
  }
}

// ---- looks ----

// Each state that the user must see differs from the plain look.
TEST(Looks, FocusPressDisableAndPointerShow) {
  struct LookKind {
    const char* name;
    std::function<Ref<Comp>()> make;
    // False where the pointer need not change the look; the test then asks nothing of the pointed
    // state.
    bool pointedShows;
  };
  const LookKind kinds[] = {
      {"TextButton", [] { return Ref<Comp>(TextButton::create(str("OK"))); }, true},
      {"TextCheckButton", [] { return Ref<Comp>(TextCheckButton::create(str("On"), true)); }, false},
      {"TextRadioButton", [] { return Ref<Comp>(TextRadioButton::create(str("On"), 1)); }, false},
      {"ImageButton", [] { return Ref<Comp>(ImageButton::create(solidPictures(8), 7)); }, true},
  };
  for (const LookKind& k : kinds) {
    SCOPED_TRACE(k.name);
    Ref<Comp> c = k.make();
    // Without a frame around it the widget could not get the focus.
    Ref<Frame> f = Frame::create(str("looks"), 0);
    f->content()->add(c);
    settle(*c);
    const std::vector<u32> plain = pixelsOf(*c);
    c->requestFocus();
    // Without the focus, the comparison below would say nothing about how it looks.
    ASSERT_TRUE(c->isFocused());
    EXPECT_NE(pixelsOf(*c), plain) << "focused";
    f->setFocus(nullptr);
    // Back to exactly the plain look: what is painted depends on the current state and leaves no
    // trace of an earlier one.
    EXPECT_EQ(pixelsOf(*c), plain);
    c->setPressed(true);
    EXPECT_NE(pixelsOf(*c), plain) << "pressed";
    // Each state is taken back before the next is set, so a difference comes from that one state
    // alone.
    c->setPressed(false);
    c->setPointed(true);
    if (k.pointedShows) {
      EXPECT_NE(pixelsOf(*c), plain) << "pointed";
    }
    c->setPointed(false);
    c->setEnabled(false);
    EXPECT_NE(pixelsOf(*c), plain) << "disabled";
  }
}

TEST(Looks, CheckedAndSelectedShow) {
  Ref<TextCheckButton> c = TextCheckButton::create(str("On"), false);
  settle(*c);
  const std::vector<u32> off = pixelsOf(*c);
  // The same widget is painted before and after at the same bounds, so the mark is the one thing
  // that can differ.
  c->setChecked(true);
  EXPECT_NE(pixelsOf(*c), off);
  Ref<TextRadioButton> r = TextRadioButton::create(str("On"), 0);
  settle(*r);
  const std::vector<u32> no = pixelsOf(*r);
  r->setSelected(true);
  EXPECT_NE(pixelsOf(*r), no);
}

// ---- texts, names, null fonts and pictures ----

TEST(Widgets, NamesTextsAndNullsAreSafe) {
  Ref<TVector<Ref<String>>> lines = TVector<Ref<String>>::create();
  lines->append(str("one"));
  // A null line counts as an empty one and keeps its place, which gives "one\n\nthree" in the
  // table below.
  lines->append(nullptr);
  lines->append(str("three"));
  struct {
    Ref<Comp> c;
    const char* cls;
    const char* text;  // null: shows none
  } const cases[] = {
      {Label::create(str("Source")), "Label", "Source"},
      {Label::create(), "Label", ""},
      {MultiTextLabel::create(lines, 7), "MultiTextLabel", "one\n\nthree"},
      {Link::create(str("» More")), "Link", "» More"},
      {ImageField::create(nullptr), "ImageField", nullptr},
      {ImageButton::create(nullptr, 7), "ImageButton", nullptr},
      {Button::create(nullptr, true), "Button", nullptr},
      {TextButton::create(str("Next")), "TextButton", "Next"},
      {TextButton::create(nullptr), "TextButton", ""},
      {TextCheckButton::create(str("Raw"), true), "TextCheckButton", "Raw"},
      {CheckButton::create(nullptr, false), "CheckButton", nullptr},
      {TextRadioButton::create(str("LBA"), 0), "TextRadioButton", "LBA"},
      {TextCell::create(), "TextCell", ""},
      {ProgressBar::create(20, Dim(3, 8), Dim(4, 4), 1, 0, 100), "ProgressBar", nullptr},
      {Spacer::create(Dim(5, 5)), "Spacer", nullptr},
      {Filler::create(3, Dim(4, 4), 0xFF0000, 0x00FF00), "Filler", nullptr},
      {MinContainer::create(nullptr), "MinContainer", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cls);
    EXPECT_STREQ(k.c->className(), k.cls);
    // A widget that can show text but has none must give an empty string, not null. Null is kept
    // for widgets that show no text at all.
    if (k.text) {
      ASSERT_TRUE(k.c->text());
      EXPECT_EQ(k.c->text()->str(), k.text);
    } else {
      EXPECT_FALSE(k.c->text());
    }
    // Painting at any size, with no font and no pictures, stays inside.
    for (const Dim d : {k.c->preferredSize(), Dim(1, 1), Dim(300, 40)}) {
      k.c->setBounds(Rect(Point(), d));
      k.c->layout();
      Ref<Framebuffer> fb = Framebuffer::create(320, 60);
      for (s32 i = 0; i < 320 * 60; ++i) fb->pixels()[i] = 0x123456;
      Graphics g(*fb);
      // The offset of (10, 10) leaves ground above and to the left as well, so strokes past any of
      // the four edges can be found.
      Graphics cg = g.sub(Rect(Point(10, 10), d));
      k.c->paintAll(cg);
      for (s32 y = 0; y < 60; ++y)
        for (s32 x = 0; x < 320; ++x)
          if (!Rect(Point(10, 10), d).contains(Point(x, y))) {
            // Stops at the first stray pixel, as one overrun could otherwise report thousands.
            ASSERT_EQ(fb->pixel(x, y), 0x123456u) << x << "," << y;
          }
      // The disabled look is painted too, to see that it copes with the missing pictures and
      // texts; its pixels are not compared. Enabling again afterwards gives the next size the
      // normal look.
      k.c->setEnabled(false);
      k.c->paintAll(cg);
      k.c->setEnabled(true);
    }
  }
}

TEST(Widgets, TextsMeasureAndAlign) {
  Ref<Label> l = Label::create(str("abcd"));
  EXPECT_EQ(l->preferredSize(), Dim(textW("abcd"), lineH()));
  // Null is taken as no text and read back as an empty string.
  l->setText(nullptr);
  EXPECT_EQ(l->getText()->str(), "");
  Ref<TVector<Ref<String>>> lines = TVector<Ref<String>>::create();
  lines->append(str("ab"));
  lines->append(str("abcdef"));
  // The alignment fits the low two bits of the code: 7 gives 3 and 9 gives 1, while 1, 2 and 3
  // stay as they are.
  struct {
    u32 code, hint;
  } const codes[] = {{1, 1}, {2, 2}, {3, 3}, {7, 3}, {9, 1}};
  for (const auto& k : codes) {
    Ref<MultiTextLabel> m = MultiTextLabel::create(lines, k.code);
    // As wide as the widest line and two lines high; without a font that is 6 * 6 = 36 by 24.
    EXPECT_EQ(m->preferredSize(), Dim(std::max(textW("ab"), textW("abcdef")), 2 * lineH()));
    EXPECT_EQ(m->alignH(), k.hint) << k.code;
    EXPECT_EQ(m->lineCount(), 2u);
  }
  Ref<TextCell> cell = TextCell::create();
  cell->setText(str("12 GB"));
  // A cell adds 4 to the width and 2 to the height of its text; without a font "12 GB" takes 34 by
  // 14.
  EXPECT_EQ(cell->preferredSize(), Dim(textW("12 GB") + 4, lineH() + 2));
  cell->setColors(0xFFFFFF, 0x306090);
  cell->setBounds(Rect(Point(), cell->preferredSize()));
  // The second colour is the ground, which the first pixel shows.
  EXPECT_EQ(pixelsOf(*cell)[0], 0x306090u);
}

TEST(Widgets, PicturesAndPlaceHolders) {
  Ref<ImageField> f = ImageField::create(Image::create(32, 16));
  EXPECT_EQ(f->preferredSize(), Dim(32, 16));
  f->setImage(nullptr);
  // Without a picture the field takes no room, rather than keeping the size of the last one.
  EXPECT_EQ(f->preferredSize(), Dim());
  EXPECT_EQ(Spacer::create(Dim(164, 1))->preferredSize(), Dim(164, 1));
  EXPECT_EQ(Filler::create(0)->preferredSize(), Dim());
  EXPECT_EQ(Filler::create(0, Dim(40, 4))->preferredSize(), Dim(40, 4));
  Ref<Filler> painted = Filler::create(Container::kFilled, Dim(4, 4), 0xFF0000, 0);
  painted->setBounds(Rect(0, 0, 3, 3));
  // The bounds make 4 by 4 pixels, so index 5 is row 1, column 1.
  EXPECT_EQ(pixelsOf(*painted)[5], 0xFF0000u);

  // A MinContainer keeps what it holds at its preferred size, whatever
  // room it gets.
  Ref<Container> inner = Container::create();
  inner->setLayout(VLayout::create());
  inner->add(Spacer::create(Dim(30, 20)));
  Ref<MinContainer> m = MinContainer::create(inner);
  EXPECT_EQ(m->preferredSize(), Dim(30, 20));
  // This is 200 by 100, far more than the 30 by 20 wanted, and the inner container must still end
  // at (29, 19).
  m->setBounds(Rect(0, 0, 199, 99));
  m->layout();
  EXPECT_EQ(inner->bounds(), Rect(0, 0, 29, 19));
  EXPECT_EQ(m->inner(), inner);
}

}  // namespace
}  // namespace Orvane14
