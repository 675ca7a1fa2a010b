// Threads, semaphores and monitors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/core/string.h"

namespace Orvane14 {

// The body of a thread.
class Exec : public virtual Object {
 public:
  virtual u32 run() = 0;
};

class Thd : public virtual Object {
 public:
  static constexpr u32 kMinStack = 256 * 1024;
  static constexpr u32 kNoLimit = kAllOnes32;

  static Ref<Thd> create(Ref<Exec> body, u32 priority = 8, u32 stackBytes = 0x10000,
                         Ref<String> name = nullptr);

  // Starts the body once; false when it was started before or the host
  // refused a thread. A started thread keeps itself and its body alive until
  // the body returns, whether or not anybody still holds it.
  bool start();
  // Asks the body to stop; it reads the request through Thd::cancelled at
  // its next wait point. Nothing is interrupted by force.
  void cancel() noexcept;
  bool isCancelRequested() const noexcept;
  // Waits up to ms milliseconds (kNoLimit: no limit) for the body to end;
  // true when it has ended. May be called again, from any thread.
  bool wait(u32 ms);
  bool hasEnded() const;
  bool isStarted() const;
  u32 result() const;

  u32 priority() const noexcept { return priority_; }
  u32 stackSize() const noexcept { return stack_; }
  Ref<String> name() const { return name_; }

  // Whether cancel was asked of the calling thread (false outside a Thd).
  static bool cancelled() noexcept;
  static u32 current() noexcept;
  static void sleep(u32 ms) noexcept;

 private:
  Thd(Ref<Exec> body, u32 priority, u32 stack, Ref<String> name);
  static void* entry(void* self);

  Ref<Exec> body_;
  const u32 priority_;
  const u32 stack_;
  Ref<String> name_;
  std::atomic<bool> cancel_{false};
  mutable std::mutex m_;
  std::condition_variable ended_cv_;
  bool started_ = false;
  bool ended_ = false;
  u32 result_ = 0;
};

// Counting semaphore. A waiter that finds no count sleeps at once: the copy
// pipeline hands over a few hundred transfers of megabytes a second, where a
// wake-up costs nothing worth counting and a spin only burns a processor
// that another thread of the copy could use. Waiters sleep on the kernel's
// futex directly: a hand-off is one wake and one wait, with no lock that
// the woken thread would have to take again.
class Sem : public virtual Object {
 public:
  static Ref<Sem> create(u32 initial = 0);
  void wait();
  // True when a count was taken within ms milliseconds.
  bool wait(u32 ms);
  void post();

 private:
  explicit Sem(u32 initial) : count_(initial) {}
  bool tryTake() noexcept;
  // Sleeps until a post changes wake_ from `seen`, or up to `ns`
  // nanoseconds when ns >= 0.
  void sleep(u32 seen, s64 ns) noexcept;
  std::atomic<s64> count_;
  std::atomic<u32> sleepers_{0};
  std::atomic<u32> wake_{0};  // the futex word: every post that finds a sleeper bumps it
};

// Re-entrant monitor: its holder may enter again.
class Mon : public virtual Object {
 public:
  static Ref<Mon> create();
  void enter() { m_.lock(); }
  void leave() { m_.unlock(); }

  // Holds a monitor for a scope.
  class Guard {
   public:
    explicit Guard(const Ref<Mon>& mon) : mon_(mon.get()) { mon_->enter(); }
    ~Guard() { mon_->leave(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Mon* mon_;
  };

 private:
  Mon() = default;
  std::recursive_mutex m_;
};

}  // namespace Orvane14
