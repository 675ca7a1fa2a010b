#include "wizard/tickforwarder.h"

#include "wizard/weaklistener.h"

namespace Orvane14 {

Ref<TickForwarder> TickForwarder::create(u32 period, const Ref<TickTarget>& target) {
  return Ref<TickForwarder>(new TickForwarder(period, target));
}

TickForwarder::TickForwarder(u32 period, const Ref<TickTarget>& target) : target_(target) {
  // The relay takes a weak reference to this object while it is built.
  lockRef();
  timer_ = WinTimer::create(period);
  relay_ = WeakListener::create(Ref<EventListener>(this));
  timer_->listeners()->add(relay_);
  unlockRef();
}

TickForwarder::~TickForwarder() {
  // A running timer is kept by the loop: it must not tick into nothing.
  timer_->stop();
  timer_->listeners()->remove(relay_);
}

void TickForwarder::start() { timer_->start(); }

void TickForwarder::stop() { timer_->stop(); }

void TickForwarder::handle(const Ref<Event>&) {
  if (target_) target_->timerTick();
}

}  // namespace Orvane14
