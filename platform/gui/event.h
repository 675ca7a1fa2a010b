// Events of the window toolkit and the listener lists they are posted on.
//
// Every event is delivered on the loop's thread with the GUI lock held.
// Keys come as a press (type 0) and a release (type 1): a listener that acts
// on keys looks at the type, or it acts twice per keystroke.
#pragma once

#include <functional>
#include <vector>

#include "platform/core/object.h"
#include "platform/core/string.h"
#include "platform/gui/geometry.h"

namespace Orvane14 {

class Comp;
class CheckButtonInt;
class WinTimer;

class Event : public virtual Object {
 public:
  ~Event() override = default;
};

// Gives the event as T, or null when it is of another kind.
template <class T>
Ref<T> eventCast(const Ref<Event>& e) {
  return Ref<T>(dynamic_cast<T*>(e.get()));
}

class EventListener : public virtual Object {
 public:
  virtual void handle(const Ref<Event>& e) = 0;
  // A listener made of a function, for small call sites and tests.
  static Ref<EventListener> of(std::function<void(const Ref<Event>&)> f);
};

// A list of listeners on which a component posts its own events. Posting
// calls each listener in the order added; one added or removed while
// posting takes effect from the next post.
class EventNode : public virtual Object {
 public:
  static Ref<EventNode> create();
  void add(const Ref<EventListener>& l);
  void remove(const Ref<EventListener>& l);
  u32 count() const { return static_cast<u32>(listeners_.size()); }
  void post(const Ref<Event>& e);

 private:
  EventNode() = default;
  std::vector<Ref<EventListener>> listeners_;
};

class ActionEv : public Event {
 public:
  static Ref<ActionEv> create(const Ref<String>& cmd) { return Ref<ActionEv>(new ActionEv(cmd)); }
  static Ref<ActionEv> cast(const Ref<Event>& e) { return eventCast<ActionEv>(e); }
  Ref<String> cmd() const { return cmd_; }

 private:
  explicit ActionEv(Ref<String> cmd) : cmd_(std::move(cmd)) {}
  Ref<String> cmd_;
};

class ButtonEv : public Event {
 public:
  static constexpr u32 kPressed = 0, kReleased = 1, kClicked = 2;
  static Ref<ButtonEv> create(u32 type, Comp* button) { return Ref<ButtonEv>(new ButtonEv(type, button)); }
  static Ref<ButtonEv> cast(const Ref<Event>& e) { return eventCast<ButtonEv>(e); }
  u32 type() const { return type_; }
  Ref<Comp> button() const;

 private:
  ButtonEv(u32 type, Comp* button);
  u32 type_;
  Ref<Comp> button_;
};

class CheckButtonEv : public Event {
 public:
  static constexpr u32 kChecked = 0, kUnchecked = 1;
  static Ref<CheckButtonEv> create(u32 id, const Ref<CheckButtonInt>& b);
  static Ref<CheckButtonEv> cast(const Ref<Event>& e) { return eventCast<CheckButtonEv>(e); }
  ~CheckButtonEv() override;
  u32 id() const { return id_; }
  Ref<CheckButtonInt> button() const;

 private:
  CheckButtonEv(u32 id, const Ref<CheckButtonInt>& b);
  u32 id_;
  Ref<CheckButtonInt> button_;
};

class RadioButtonEv : public Event {
 public:
  static constexpr u32 kSelected = 0, kDeselected = 1;
  static Ref<RadioButtonEv> create(u32 state, Comp* button) { return Ref<RadioButtonEv>(new RadioButtonEv(state, button)); }
  static Ref<RadioButtonEv> cast(const Ref<Event>& e) { return eventCast<RadioButtonEv>(e); }
  u32 state() const { return state_; }
  Ref<Comp> button() const;

 private:
  RadioButtonEv(u32 state, Comp* button);
  u32 state_;
  Ref<Comp> button_;
};

class FocusEv : public Event {
 public:
  static constexpr u32 kGained = 0, kLost = 1;
  static Ref<FocusEv> create(u32 type) { return Ref<FocusEv>(new FocusEv(type)); }
  static Ref<FocusEv> cast(const Ref<Event>& e) { return eventCast<FocusEv>(e); }
  u32 type() const { return type_; }

 private:
  explicit FocusEv(u32 type) : type_(type) {}
  u32 type_;
};

class KeyEv : public Event {
 public:
  static constexpr u32 kPressed = 0, kReleased = 1;
  // `ch` is the Latin-1 character the key types, 0 for none.
  static Ref<KeyEv> create(u32 type, u32 code, u32 modifiers, u8 ch = 0) {
    return Ref<KeyEv>(new KeyEv(type, code, modifiers, ch));
  }
  static Ref<KeyEv> cast(const Ref<Event>& e) { return eventCast<KeyEv>(e); }
  u32 type() const { return type_; }
  u32 code() const { return code_; }
  u32 modifiers() const { return modifiers_; }
  u8 character() const { return ch_; }
  // A listener that handled the key marks it, so that no one after it
  // (nor the toolkit's own focus keys) acts on it again.
  void markUsed() { used_ = true; }
  bool isUsed() const { return used_; }

 private:
  KeyEv(u32 type, u32 code, u32 modifiers, u8 ch) : type_(type), code_(code), modifiers_(modifiers), ch_(ch) {}
  u32 type_, code_, modifiers_;
  u8 ch_;
  bool used_ = false;
};

class MouseEv : public Event {
 public:
  static constexpr u32 kPress = 0, kRelease = 1, kMove = 2, kEntered = 3, kLeft = 4, kDrag = 5;
  // (type, position, second position, value, tick). The position is
  // relative to whoever the event is delivered to; the second position is
  // the movement since the last event of a drag. The value is the button:
  // 0 the main one.
  static Ref<MouseEv> create(u32 type, Point pos, Point motion, u32 button, u32 timestamp) {
    return Ref<MouseEv>(new MouseEv(type, pos, motion, button, timestamp));
  }
  static Ref<MouseEv> cast(const Ref<Event>& e) { return eventCast<MouseEv>(e); }
  u32 type() const { return type_; }
  Point pos() const { return pos_; }
  Point motion() const { return motion_; }
  u32 button() const { return button_; }
  u32 timestamp() const { return timestamp_; }
  // The same event at another position (for delivery to a component).
  Ref<MouseEv> at(Point p) const { return create(type_, p, motion_, button_, timestamp_); }

 private:
  MouseEv(u32 type, Point pos, Point motion, u32 button, u32 timestamp)
      : type_(type), pos_(pos), motion_(motion), button_(button), timestamp_(timestamp) {}
  u32 type_;
  Point pos_, motion_;
  u32 button_, timestamp_;
};

class WinTimerEv : public Event {
 public:
  static Ref<WinTimerEv> create(WinTimer* timer);
  static Ref<WinTimerEv> cast(const Ref<Event>& e) { return eventCast<WinTimerEv>(e); }
  Ref<WinTimer> timer() const;

 private:
  explicit WinTimerEv(WinTimer* timer);
  Ref<WinTimer> timer_;
};

// A list's selection changed (type 0) or a row was activated, by a double
// click or Enter (type 1).
class ListFldEv : public Event {
 public:
  static constexpr u32 kSelection = 0, kActivated = 1;
  static Ref<ListFldEv> create(u32 type, s32 row) { return Ref<ListFldEv>(new ListFldEv(type, row)); }
  static Ref<ListFldEv> cast(const Ref<Event>& e) { return eventCast<ListFldEv>(e); }
  u32 type() const { return type_; }
  s32 row() const { return row_; }

 private:
  ListFldEv(u32 type, s32 row) : type_(type), row_(row) {}
  u32 type_;
  s32 row_;
};

class EnableEv : public Event {
 public:
  static Ref<EnableEv> create(bool enabled) { return Ref<EnableEv>(new EnableEv(enabled)); }
  static Ref<EnableEv> cast(const Ref<Event>& e) { return eventCast<EnableEv>(e); }
  bool enabled() const { return enabled_; }

 private:
  explicit EnableEv(bool enabled) : enabled_(enabled) {}
  bool enabled_;
};

// A window became the active one (or stopped being it).
class ActiveEv : public Event {
 public:
  static Ref<ActiveEv> create(bool active) { return Ref<ActiveEv>(new ActiveEv(active)); }
  static Ref<ActiveEv> cast(const Ref<Event>& e) { return eventCast<ActiveEv>(e); }
  bool active() const { return active_; }

 private:
  explicit ActiveEv(bool active) : active_(active) {}
  bool active_;
};

}  // namespace Orvane14
