// Runs one transfer at a time on a thread of its own, so that the copy
// pass can read the next chunk while the previous one is still being
// written. Transfers name the inner device's registered transfer memory by
// byte offset; each request is one semaphore hand-off each way.
#pragma once

#include "platform/blockdev/blockdev.h"
#include "platform/core/thread.h"

namespace Orvane14 {

class AsyncBlockDev : public virtual Object {
 public:
  // Starts the thread "AsyncBlockDev::AsyncBlockDev" over `inner`. Null for
  // a null device or when the thread cannot be started.
  static Ref<AsyncBlockDev> create(Ref<BlockDev> inner);
  // Stops the thread when the owner has not.
  ~AsyncBlockDev() override;

  // Starts a transfer of `count` blocks at `block` through the inner
  // device's transfer memory at byte `offset`. False, changing nothing,
  // while a request is outstanding or after stop.
  bool startRead(u64 block, u32 count, u32 offset);
  bool startWrite(u64 block, u32 count, u32 offset);
  // The outstanding request's block count once it has completed; 0 at once
  // when nothing of that kind is outstanding.
  u32 waitRead();
  u32 waitWrite();
  // Waits until the outstanding request has completed and leaves its
  // result for waitRead/waitWrite; returns at once when nothing is
  // outstanding.
  void waitIdle();
  // Lets an outstanding request finish, then ends the thread and waits for
  // it; afterwards the inner device is no longer touched. Repeatable.
  void stop();

 private:
  class Worker;
  AsyncBlockDev(Ref<Worker> worker, Ref<Thd> thread);
  bool start(s32 kind, u64 block, u32 count, u32 offset);
  u32 collect(s32 kind);

  // The thread's body holds the device and the request; this object is
  // held by its owner alone, so releasing it stops the thread.
  Ref<Worker> worker_;
  Ref<Thd> thread_;
  // Owner-side state: the kind of the outstanding request (0 none), and
  // whether the thread has been told to end.
  s32 pending_ = 0;
  bool stopped_ = false;
};

}  // namespace Orvane14
