// The application's one-second tick: a platform timer whose every event
// becomes one call of the target's tick operation.
#pragma once

#include "platform/gui/win.h"

namespace Orvane14 {

// What the tick drives (the application polls its copy task here).
class TickTarget : public virtual Object {
 public:
  virtual void timerTick() = 0;
};

class TickForwarder : public virtual Object, public EventListener {
 public:
  // The application creates it with a period of 1000 ms; it does not run
  // until started.
  static Ref<TickForwarder> create(u32 period, const Ref<TickTarget>& target);
  ~TickForwarder() override;

  virtual void start();
  virtual void stop();

  // Every event of the timer is one tick, whatever its kind.
  void handle(const Ref<Event>& e) override;

  Ref<WinTimer> timer() const { return timer_; }

 private:
  TickForwarder(u32 period, const Ref<TickTarget>& target);
  Ref<WinTimer> timer_;
  Ref<EventListener> relay_;
  Ref<TickTarget> target_;
};

}  // namespace Orvane14
