// A listener that passes events on to an owner it does not keep alive.
//
// A panel listens to its own timer or component, and holds that timer or
// component itself: registering the panel directly would make a circle of
// references that never lets either go. The relay holds the panel weakly,
// so the panel's last reference frees it; events after that find no one.
#pragma once

#include "platform/gui/event.h"

namespace Orvane14 {

class WeakListener : public EventListener {
 public:
  static Ref<WeakListener> create(const Ref<EventListener>& owner) {
    return Ref<WeakListener>(new WeakListener(owner));
  }
  void handle(const Ref<Event>& e) override {
    if (Ref<EventListener> owner = owner_.lock()) owner->handle(e);
  }

 private:
  explicit WeakListener(const Ref<EventListener>& owner) : owner_(owner) {}
  WeakRef<EventListener> owner_;
};

}  // namespace Orvane14
