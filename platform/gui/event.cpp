/*
 * Turns plain functions into listeners, keeps the ordered list a node posts to, and builds the
 * events that refer to components or timers. A post hands one shared event object to each listener
 * in turn, so a mark set by one is seen by the next. Events store their source as a Ref, even when
 * given a raw pointer.
 */
#include "platform/gui/event.h"

#include <algorithm>

#include "platform/gui/comp.h"
#include "platform/gui/win.h"

namespace Orvane14 {

namespace {
class FunctionListener : public EventListener {
 public:
  explicit FunctionListener(std::function<void(const Ref<Event>&)> f) : f_(std::move(f)) {}
  void handle(const Ref<Event>& e) override {
    // Calling an empty std::function would throw, so such a listener does nothing.
    if (f_) f_(e);
  }

 private:
  std::function<void(const Ref<Event>&)> f_;
};
}  // namespace

Ref<EventListener> EventListener::of(std::function<void(const Ref<Event>&)> f) {
  return Ref<EventListener>(new FunctionListener(std::move(f)));
}

Ref<EventNode> EventNode::create() { return Ref<EventNode>(new EventNode()); }

void EventNode::add(const Ref<EventListener>& l) {
  // Null is dropped here, which lets post() call every entry unchecked. Duplicates stay: a
  // listener added twice runs twice per post.
  if (l) listeners_.push_back(l);
}

void EventNode::remove(const Ref<EventListener>& l) {
  // Erases the first match only, so a listener added twice needs two removals; an unknown one
  // changes nothing.
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Ref<EventListener>& x) { return x == l; });
  if (it != listeners_.end()) listeners_.erase(it);
}

void EventNode::post(const Ref<Event>& e) {
  // A copy: a listener may add or remove listeners, or drop the last
  // reference to the component that owns this node.
  const std::vector<Ref<EventListener>> now = listeners_;
  Ref<EventNode> self(this);
  for (const Ref<EventListener>& l : now) l->handle(e);
}

ButtonEv::ButtonEv(u32 type, Comp* button) : type_(type), button_(button) {}
Ref<Comp> ButtonEv::button() const { return button_; }

Ref<CheckButtonEv> CheckButtonEv::create(u32 id, const Ref<CheckButtonInt>& b) {
  return Ref<CheckButtonEv>(new CheckButtonEv(id, b));
}
CheckButtonEv::CheckButtonEv(u32 id, const Ref<CheckButtonInt>& b) : id_(id), button_(b) {}
CheckButtonEv::~CheckButtonEv() = default;
Ref<CheckButtonInt> CheckButtonEv::button() const { return button_; }

RadioButtonEv::RadioButtonEv(u32 state, Comp* button) : state_(state), button_(button) {}
Ref<Comp> RadioButtonEv::button() const { return button_; }

Ref<WinTimerEv> WinTimerEv::create(WinTimer* timer) { return Ref<WinTimerEv>(new WinTimerEv(timer)); }
WinTimerEv::WinTimerEv(WinTimer* timer) : timer_(timer) {}
Ref<WinTimer> WinTimerEv::timer() const { return timer_; }

}  // namespace Orvane14
