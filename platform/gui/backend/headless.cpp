/*
 * Feeds the loop from queued events, a wake flag and a settable clock, all guarded by one mutex.
 * queue, wake and advance change that state and then notify; waitEvent hands back one event or the
 * wake per call. setNow moves the clock without waking a waiter.
 */
#include "platform/gui/backend/headless.h"

#include <chrono>

namespace Orvane14 {

std::unique_ptr<Backend> createHeadlessBackend() { return std::make_unique<HeadlessBackend>(); }

void HeadlessBackend::present(const Framebuffer&, const Rect& dirty) {
  std::lock_guard<std::mutex> g(m_);
  ++frames_;
  lastDirty_ = dirty;
}

bool HeadlessBackend::waitEvent(u32 timeoutMs, HostEvent* out) {
  std::unique_lock<std::mutex> g(m_);
  auto ready = [this] { return !input_.empty() || woken_; };
  // The predicate is checked under the lock again after each wake-up, so a spurious one does not
  // end the wait.
  if (!ready() && timeoutMs > 0) cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), ready);
  // Input goes first and leaves woken_ set: two events and a wake take three calls, the last
  // giving Wake.
  if (!input_.empty()) {
    *out = input_.front();
    input_.pop_front();
    return true;
  }
  if (woken_) {
    // A wake that came before the wait ends it all the same, so a change
    // made just before the loop went to sleep is not left undrawn.
    woken_ = false;
    *out = HostEvent();
    out->kind = HostEvent::Kind::Wake;
    return true;
  }
  return false;
}

void HeadlessBackend::wake() {
  {
    std::lock_guard<std::mutex> g(m_);
    // A flag, not a count: several wakes before a wait give one Wake event.
    woken_ = true;
  }
  cv_.notify_all();
}

u32 HeadlessBackend::now() {
  std::lock_guard<std::mutex> g(m_);
  return clock_;
}

void HeadlessBackend::queue(const HostEvent& e) {
  {
    std::lock_guard<std::mutex> g(m_);
    input_.push_back(e);
  }
  cv_.notify_all();
}

bool HeadlessBackend::hasInput() {
  std::lock_guard<std::mutex> g(m_);
  return !input_.empty();
}

void HeadlessBackend::advance(u32 ms) {
  {
    std::lock_guard<std::mutex> g(m_);
    clock_ += ms;
    woken_ = true;
  }
  cv_.notify_all();
}

void HeadlessBackend::setNow(u32 ms) {
  std::lock_guard<std::mutex> g(m_);
  clock_ = ms;
}

u64 HeadlessBackend::frames() {
  std::lock_guard<std::mutex> g(m_);
  return frames_;
}

Rect HeadlessBackend::lastDirty() {
  std::lock_guard<std::mutex> g(m_);
  return lastDirty_;
}

}  // namespace Orvane14
