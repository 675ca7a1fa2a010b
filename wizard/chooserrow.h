// The pieces both copy-type choosers are made of.
//
// The toolkit gives a mouse event to the deepest component under the
// pointer; the choosers instead find their items themselves, from the
// row's point of view. So the row keeps every mouse event over it for
// itself, except over an item pane: a pane is an item that listens to its
// own events, takes the focus, and then hands the event on to its row.
#pragma once

#include "platform/gui/comp.h"

namespace Orvane14 {

// An item that reacts to its own mouse, focus and key events.
class ChooserItemPane : public Container {
 public:
  static Ref<ChooserItemPane> create();
  bool acceptsFocus() const override { return true; }
  // What lies inside it is the pane's.
  Comp* hit(Point local) override;
  // Posts on its own listeners, then gives the event to the row it is in,
  // at the position relative to that row.
  void onMouse(const Ref<MouseEv>& e) override;
  const char* className() const override { return "ChooserItemPane"; }

 private:
  ChooserItemPane() : Container(0, 0xFFFFFF, 0, 7) {}
};

// The row of a chooser: columns of items, hit-tested by the chooser.
class ChooserRow : public Container {
 public:
  // `focusStop`: Tab stops at the row (the keys act on the row itself).
  static Ref<ChooserRow> create(bool focusStop);
  bool acceptsFocus() const override { return focusStop_; }
  // An item pane keeps its own events; any other point is the row's.
  Comp* hit(Point local) override;
  const char* className() const override { return "ChooserRow"; }

 private:
  explicit ChooserRow(bool focusStop) : Container(0, 0xFFFFFF, 0, 7), focusStop_(focusStop) {}
  bool focusStop_;
};

// Hands the events of a component's listener lists to an owner held
// weakly, so that a component and the object that owns it do not keep
// each other alive.
template <class T>
class WeakEventRelay : public EventListener {
 public:
  static Ref<EventListener> create(const Ref<T>& owner) { return Ref<EventListener>(new WeakEventRelay(owner)); }
  void handle(const Ref<Event>& e) override {
    if (Ref<T> o = owner_.lock()) o->handle(e);
  }

 private:
  explicit WeakEventRelay(const Ref<T>& owner) : owner_(owner) {}
  WeakRef<T> owner_;
};

// The item of `items` whose rectangle holds `p`, `p` relative to the row:
// the column whose rectangle holds the point is found first, then the item
// within it (relative to the column). -1 when the point is in no column, or
// in a column but on none of the items.
s32 hitItem(const Container& row, const std::vector<const Comp*>& items, Point p);

}  // namespace Orvane14
