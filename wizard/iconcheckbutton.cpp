/*
 * Shows a picture beside lines of text and swaps both as the button is checked, disabled or
 * focused. Input events and the setters record the change in a shared state, and one update method
 * then redraws picture and texts from it. A change of the check also posts an event to the
 * button's listeners. The container listens for input only when asked to at creation; otherwise
 * the code that embeds it drives it through the setters.
 */
#include "wizard/iconcheckbutton.h"

#include "app/resources.h"
#include "platform/gui/input.h"
#include "platform/gui/layout.h"
#include "wizard/weaklistener.h"

namespace Orvane14 {

namespace {

constexpr u32 kTextColour = 0xFFFFFF, kFocusedTextColour = 0xC0C0C0, kDisabledTextColour = 0x5080B0;

// The top container. Standing alone and listened to, it is one widget to
// the window: it takes the focus, and the pointer over its picture or
// texts is over it. As the face of a CheckButton it leaves both to the
// button, so that Tab does not stop twice.
class IconFace : public Container {
 public:
  explicit IconFace(bool handleEvents) : Container(0, 0, 0, 7), handleEvents_(handleEvents) {}
  bool acceptsFocus() const override {
    // The parent is looked up on each call, because the face is created first and may be placed
    // inside a CheckButton afterwards.
    return handleEvents_ && isEnabled() && isVisible() && dynamic_cast<const CheckButton*>(parent()) == nullptr;
  }
  Comp* hit(Point local) override {
    if (!handleEvents_) return Container::hit(local);
    // The face answers for its whole area, including the gaps between picture and text, so a press
    // on a label reaches the listeners on the top container.
    return isVisible() && Rect(Point(), size()).contains(local) ? this : nullptr;
  }
  // The window's own mark is black, lost on the pages' dark blue: the face
  // draws a light one, in the room its layout keeps free at the edges.
  Rect focusRect() const override { return Rect(); }
  void paint(Graphics& g) override {
    // The children are painted first, so the frame lies over them.
    Container::paint(g);
    if (!isFocused()) return;
    const Rect m(Point(), size());
    // A step of two leaves every other pixel free: an edge from 0 to 6 gets dots at 0, 2, 4 and 6.
    for (s32 x = m.l; x <= m.r; x += 2) {
      g.setPixel(x, m.t, kFocusedTextColour);
      g.setPixel(x, m.b, kFocusedTextColour);
    }
    for (s32 y = m.t; y <= m.b; y += 2) {
      g.setPixel(m.l, y, kFocusedTextColour);
      g.setPixel(m.r, y, kFocusedTextColour);
    }
  }
  const char* className() const override { return "IconCheckButton"; }

 private:
  bool handleEvents_;
};

// A null list gives no lines, and a null entry becomes an empty string, so the later lines keep
// their places and updateTexts never meets a null. The copy keeps the button apart from later
// changes to the caller's list.
std::vector<Ref<String>> copyLines(const IconCheckButton::Lines& lines) {
  std::vector<Ref<String>> out;
  if (!lines) return out;
  for (u32 i = 0; i < lines->count(); ++i) out.push_back(lines->at(i) ? lines->at(i) : String::create());
  return out;
}

}  // namespace

Ref<IconCheckButton> IconCheckButton::create(bool checked, const Ref<Image>& offImage, const Lines& offTexts,
                                             const Ref<Image>& onImage, const Lines& onTexts,
                                             const Ref<Image>& disabledImage, const Lines& disabledTexts,
                                             bool handleEvents) {
  Ref<IconCheckButton> b(new IconCheckButton());
  b->checked_ = checked;
  b->top_ = Ref<Container>(new IconFace(handleEvents));
  Ref<HLayout> row = HLayout::create();
  row->setGaps(6, 0);
  // These margins are the room in which the focus frame is drawn.
  row->setMargins(2, 2, 2, 2);
  row->setAlign(Layout::kLeft, Layout::kCentre);
  b->top_->setLayout(row);
  b->eventNode_ = EventNode::create();
  b->textColumn_ = Container::create();
  Ref<VLayout> column = VLayout::create();
  column->setAlign(Layout::kLeft, Layout::kTop);
  b->textColumn_->setLayout(column);
  b->offImage_ = offImage;
  b->onImage_ = onImage;
  b->disabledImage_ = disabledImage;
  b->offTexts_ = copyLines(offTexts);
  b->onTexts_ = copyLines(onTexts);
  b->disabledTexts_ = copyLines(disabledTexts);

  // The first display is set directly and not through setChecked, so creation posts no event. It
  // shows the button enabled and without focus.
  b->imageField_ = ImageField::create(checked ? onImage : offImage);
  b->updateTexts(true, checked, false);
  b->top_->add(b->imageField_);
  b->top_->add(b->textColumn_);

  b->state_ = State{};
  b->state_.checked = checked;

  if (handleEvents) {
    // The relay holds the button weakly: the button owns the container, and a strong listener
    // there would close a circle that keeps both alive.
    Ref<EventListener> relay = WeakListener::create(Ref<EventListener>(b.get()));
    b->top_->mouseListeners()->add(relay);
    b->top_->keyListeners()->add(relay);
    b->top_->focusListeners()->add(relay);
    // Enabling is posted on the action list.
    b->top_->actionListeners()->add(relay);
  }
  return b;
}

IconCheckButton::~IconCheckButton() = default;

Ref<Container> IconCheckButton::container() { return top_; }

void IconCheckButton::setChecked(bool value) {
  // Setting the value it already has posts nothing, so listeners hear of real changes only, and
  // one that sets the same value back cannot start a loop.
  if (value == checked_) return;
  checked_ = value;
  state_.checked = value;
  updateImage();
  // Posted last, so a listener that asks the button finds the new value and the new picture in
  // place.
  eventNode_->post(CheckButtonEv::create(value ? CheckButtonEv::kChecked : CheckButtonEv::kUnchecked,
                                         Ref<CheckButtonInt>(this)));
}

// If the container's enable event has already passed through handle, the state matches by now and
// the second redraw is skipped.
void IconCheckButton::setCheckEnabled(bool e) {
  top_->setEnabled(e);
  // Without its own listeners the button still shows the state it is put in.
  if (state_.enabled != e) {
    state_.enabled = e;
    updateImage();
  }
}

bool IconCheckButton::isCheckEnabled() const { return top_->isEnabled(); }

void IconCheckButton::handle(const Ref<Event>& e) {
  if (EnableEv::cast(e)) {
    // Read from the container and not from the event, so the state follows what the container
    // reports at this moment. Focus is handled the same way.
    state_.enabled = top_->isEnabled();
    if (!state_.enabled) state_.hovered = false;
    updateImage();
  } else if (Ref<ActiveEv> a = ActiveEv::cast(e)) {
    state_.active = a->active();
    updateImage();
  } else if (FocusEv::cast(e)) {
    state_.focused = top_->isFocused();
    updateImage();
  } else if (Ref<KeyEv> k = KeyEv::cast(e)) {
    if (k->type() == KeyEv::kPressed) onKey(k);
  } else if (Ref<MouseEv> m = MouseEv::cast(e)) {
    switch (m->type()) {
      case MouseEv::kPress: onPress(m); break;
      case MouseEv::kEntered: onEnter(m); break;
      case MouseEv::kLeft: onLeave(m); break;
      default: break;  // release, movement and drags change nothing
    }
  }
}

void IconCheckButton::onKey(const Ref<KeyEv>& e) {
  // A key that another listener has used is left alone. The space bar is marked as used before the
  // toggle, so listeners further on can tell that it has been taken.
  if (!top_->isEnabled() || e->isUsed() || e->code() != key::kSpace) return;
  e->markUsed();
  setChecked(!checked_);
}

void IconCheckButton::onPress(const Ref<MouseEv>& e) {
  // The check changes on the press itself, for button 0 alone. Focus is requested first, so the
  // keyboard continues where the pointer was used.
  if (!top_->isEnabled() || e->button() != 0) return;
  top_->requestFocus();
  setChecked(!checked_);
}

void IconCheckButton::onEnter(const Ref<MouseEv>&) {
  state_.hovered = true;
  updateImage();
}

void IconCheckButton::onLeave(const Ref<MouseEv>&) {
  state_.hovered = false;
  updateImage();
}

// Everything that changes the state ends here. Disabled, the button has one picture and one set of
// texts whether checked or not, and focus does not alter their colour.
void IconCheckButton::updateImage() {
  if (state_.enabled) {
    imageField_->setImage(state_.checked ? onImage_ : offImage_);
    updateTexts(true, state_.checked, state_.focused);
  } else {
    imageField_->setImage(disabledImage_);
    updateTexts(false, state_.checked, false);
  }
}

// Throws the labels away and makes new ones, since the sets may differ in length. A label obtained
// from line() earlier is therefore no longer on display. Checked and focused gives onTexts_ in
// 0xC0C0C0; disabled gives disabledTexts_ in 0x5080B0.
void IconCheckButton::updateTexts(bool enabled, bool checked, bool focused) {
  textColumn_->removeAll();
  const std::vector<Ref<String>>& lines = enabled ? (checked ? onTexts_ : offTexts_) : disabledTexts_;
  const u32 colour = enabled ? (focused ? kFocusedTextColour : kTextColour) : kDisabledTextColour;
  for (size_t i = 0; i < lines.size(); ++i) {
    Ref<Label> l = Label::create(lines[i]);
    l->setColor(colour);
    // The first line serves as the heading and has its own font.
    l->setFont(i == 0 ? Res::fontB7 : Res::fontN7);
    textColumn_->add(l);
  }
}

Ref<Image> IconCheckButton::shownImage() const { return imageField_->image(); }

// Counts the lines now on display, so the number can change with the state.
u32 IconCheckButton::lineCount() const { return textColumn_->count(); }

Ref<Label> IconCheckButton::line(u32 i) const {
  Ref<Comp> c = textColumn_->at(i);
  // updateTexts puts nothing but labels into the column, so the cast succeeds for an index below
  // lineCount().
  return Ref<Label>(dynamic_cast<Label*>(c.get()));
}

}  // namespace Orvane14
