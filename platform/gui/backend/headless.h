// The back end that shows nothing, for tests and the headless run
// (VORTALY_GUI=headless): its clock moves only when told, its input is
// what a test queues, and it counts what the loop presents.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/gui/backend/backend.h"

namespace Orvane14 {

class HeadlessBackend : public Backend {
 public:
  bool open() override { return true; }
  void present(const Framebuffer& fb, const Rect& dirty) override;
  // Takes the next queued input; without any, waits (real time, up to
  // `timeoutMs`) for input or a wake.
  bool waitEvent(u32 timeoutMs, HostEvent* out) override;
  void wake() override;
  u32 now() override;
  void close() override {}
  bool isHeadless() const override { return true; }

  // ---- for tests; all safe from any thread ----
  // Queues input for the loop (the events' time stamps are the caller's).
  void queue(const HostEvent& e);
  bool hasInput();
  // Moves the test clock on (and wakes the loop).
  void advance(u32 ms);
  void setNow(u32 ms);
  // Frames presented so far, and the dirty rectangle of the last one.
  u64 frames();
  Rect lastDirty();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<HostEvent> input_;
  bool woken_ = false;
  u32 clock_ = 0;
  u64 frames_ = 0;
  Rect lastDirty_;
};

}  // namespace Orvane14
