// Runs the transfers of one device on a thread of its own, so that the copy
// passes can read the next chunks while earlier ones are still being
// written. Transfers name the inner device's registered transfer memory by
// byte offset.
//
// Up to `depth` requests may be outstanding; the thread serves them in the
// order they were started and they are collected in that order. Each request
// is one semaphore hand-off each way; a shared `notify` semaphore, when
// given, is posted as well at every completion, so that an owner driving
// several devices sleeps until any of them has something to collect. An
// owner that needs only some completions to go on asks for those alone
// (notifyWhenAsked, notifyAt), and sleeps through the others.
#pragma once

#include <atomic>
#include <vector>

#include "platform/blockdev/blockdev.h"
#include "platform/core/thread.h"

namespace Orvane14 {

class AsyncBlockDev : public virtual Object {
 public:
  struct Options {
    u32 depth = 1;          // requests outstanding at most (at least 1)
    Ref<Sem> notify;        // posted at every completion, or null
    // After a transfer that moved fewer blocks than asked, the requests
    // queued behind it are answered without touching the device (ran()
    // false) until resume(): an owner that decides on each failure before
    // the next transfer keeps that order with several requests queued.
    bool holdAfterShort = false;
    // Read as each request completes and kept with its result (sampled()):
    // an owner learns what held at the moment the transfer ended, however
    // late it collects it. Null: sampled() is true.
    const std::atomic<bool>* sample = nullptr;
    // `notify` is posted only at the completions asked for with notifyAt.
    bool notifyWhenAsked = false;
  };

  // Starts the thread "AsyncBlockDev::AsyncBlockDev" over `inner`. Null for
  // a null device or when the thread cannot be started.
  static Ref<AsyncBlockDev> create(Ref<BlockDev> inner);
  static Ref<AsyncBlockDev> create(Ref<BlockDev> inner, const Options& options);
  // Stops the thread when the owner has not.
  ~AsyncBlockDev() override;

  // Starts a transfer of `count` blocks at `block` through the inner
  // device's transfer memory at byte `offset`. False, changing nothing,
  // while `depth` requests are outstanding or after stop.
  bool startRead(u64 block, u32 count, u32 offset);
  bool startWrite(u64 block, u32 count, u32 offset);
  // The oldest outstanding request's block count once it has completed,
  // when it is of that kind; 0 at once otherwise.
  u32 waitRead();
  u32 waitWrite();
  // Whether the request collected last was carried out (false: it was held
  // behind a short one and did not touch the device).
  bool ran() const noexcept { return lastRan_; }
  // The sample flag's value when the request collected last completed.
  bool sampled() const noexcept { return lastSampled_; }
  // Whether the oldest outstanding request has completed (its wait does
  // not block); false when nothing is outstanding.
  bool ready() const noexcept;
  u32 outstanding() const noexcept { return count_; }
  // Asks for `notify` when the outstanding request `k` places behind the
  // oldest (0: the oldest) completes. False when there is no such request
  // or it has completed already: then there is nothing to sleep for.
  bool notifyAt(u32 k);
  // Waits until every outstanding request has completed and leaves their
  // results for waitRead/waitWrite; returns at once when nothing is
  // outstanding.
  void waitIdle();
  // Lets requests touch the device again after a short one; only while
  // nothing is outstanding (false otherwise).
  bool resume();
  // Lets the outstanding requests finish, then ends the thread and waits
  // for it; afterwards the inner device is no longer touched. Repeatable.
  void stop();

 private:
  class Worker;
  AsyncBlockDev(Ref<Worker> worker, Ref<Thd> thread, u32 depth);
  bool start(s32 kind, u64 block, u32 count, u32 offset);
  u32 collect(s32 kind);
  void waitDone(u32 slot);

  // The thread's body holds the device and the requests; this object is
  // held by its owner alone, so releasing it stops the thread.
  Ref<Worker> worker_;
  Ref<Thd> thread_;
  // Owner-side state: the ring of request slots, the oldest outstanding
  // one and how many are outstanding; whether the thread was told to end.
  const u32 depth_;
  u32 head_ = 0;
  u32 count_ = 0;
  bool lastRan_ = true;
  bool lastSampled_ = true;
  bool stopped_ = false;
};

}  // namespace Orvane14
