// The transfer ring of the copy, verify and restore loops.
//
// A loop moves data through a buffer cut into slices: one side fills the
// slices in order (a source device, the reading of an image), every target
// takes them in order, each with its own queue of requests in flight, and
// a slice is free again once every target is done with it. The ring keeps
// that bookkeeping by sequence number, the wait point taken at each slice
// (pause, abort and the throttle) and the counts of what each transfer
// moved or failed to move. The counts go through the task's ledger, so
// that every loop of every task counts a short read or write alike.
//
// Everything here is called per slice or per transfer, never per block.
#pragma once

#include <vector>

#include "platform/core/object.h"
#include "platform/core/thread.h"

namespace Orvane14 {

class ThreadPool;

// The counters and wait points of the task a ring works for.
class TransferLedger {
 public:
  // The wait point between slices: true at once while the task runs,
  // waits while it is paused, false once it is cancelled.
  virtual bool waitPoint() = 0;
  // Once per slice: sleeps when the throttle is due.
  virtual void throttle() = 0;
  // Target i still takes transfers: it is below the error threshold.
  virtual bool takes(u32 target) = 0;
  // `blocks` reached target i; `position` is the target block after the
  // last of them.
  virtual void wrote(u32 target, u64 blocks, u64 position) = 0;
  // Blocks that did not reach target i.
  virtual void unwritten(u32 target, u64 blocks) = 0;
  // Source blocks that could not be read.
  virtual void unread(u64 blocks) = 0;
  // Blocks of target i that the verify could not read back.
  virtual void unreadBack(u32 target, u64 blocks) = 0;
  // Blocks of target i that differ from the source.
  virtual void differ(u32 target, u64 blocks) = 0;
  // Progress of the pass.
  virtual void advance(u64 blocks) = 0;

 protected:
  ~TransferLedger() = default;
};

// A request in flight on one device: the slice it belongs to and where on
// the device it goes.
struct RingRequest {
  u64 seq = 0;
  u64 start = 0;
  u32 count = 0;
};

// The requests in flight on one device, oldest first; at most one per
// slice of the ring.
class RequestQueue {
 public:
  explicit RequestQueue(u32 slices) : items_(slices) {}
  bool empty() const noexcept { return count_ == 0; }
  u32 size() const noexcept { return count_; }
  // The k-th oldest (k < size()).
  const RingRequest& at(u32 k) const { return items_[(head_ + k) % items_.size()]; }
  void push(const RingRequest& r) {
    items_[(head_ + count_) % items_.size()] = r;
    ++count_;
  }
  RingRequest pop() {
    RingRequest r = items_[head_];
    head_ = (head_ + 1) % static_cast<u32>(items_.size());
    --count_;
    return r;
  }

 private:
  std::vector<RingRequest> items_;
  u32 head_ = 0;
  u32 count_ = 0;
};

class TransferRing {
 public:
  // `slices` slices (at least one) shared by `targets` targets.
  TransferRing(u32 slices, u32 targets, TransferLedger& ledger);

  u32 slices() const noexcept { return size_; }
  u32 targets() const noexcept { return targets_; }
  // Where slice `seq` lies in the ring.
  u32 index(u64 seq) const noexcept { return static_cast<u32>(seq % size_); }
  // Every slice is in use.
  bool full() const noexcept { return tail_ - head_ >= size_; }
  // Target i is done with slice `seq`.
  u8& finished(u64 seq, u32 i) { return finished_[u64{index(seq)} * targets_ + i]; }
  // Every target is done with slice `seq`.
  bool finishedByAll(u64 seq) const;

  // ---- the wait point ----
  bool waitPoint() { return ledger_.waitPoint(); }
  void throttle() { ledger_.throttle(); }
  bool takes(u32 target) { return ledger_.takes(target); }
  // The end of one slice in a loop that takes its wait point afterwards:
  // the throttle, then the pause. False once the task is cancelled.
  bool endSlice() {
    ledger_.throttle();
    return ledger_.waitPoint();
  }

  // ---- the counts ----
  // A transfer to target i asked for `asked` blocks from `start` on and
  // moved `moved` of them; `skipped` more were not to be written there.
  // The moved blocks are written, the others counted as not written.
  void settleWrite(u32 target, u64 start, u32 asked, u32 moved, u32 skipped = 0);
  void wrote(u32 target, u64 blocks, u64 position) { ledger_.wrote(target, blocks, position); }
  void unwritten(u32 target, u64 blocks) {
    if (blocks != 0) ledger_.unwritten(target, blocks);
  }
  void unread(u64 blocks) {
    if (blocks != 0) ledger_.unread(blocks);
  }
  void unreadBack(u32 target, u64 blocks) {
    if (blocks != 0) ledger_.unreadBack(target, blocks);
  }
  void differ(u32 target, u64 blocks) {
    if (blocks != 0) ledger_.differ(target, blocks);
  }
  void advance(u64 blocks) { ledger_.advance(blocks); }

  // ---- jobs of a loop that moves its transfers on a pool ----
  // Runs `job` on the pool, or at once on this thread without one.
  static void launch(ThreadPool* pool, const Ref<Exec>& job);
  // Waits for a launched job's signal.
  static void await(const Ref<Sem>& done);

 protected:
  TransferLedger& ledger_;
  const u32 size_;  // slices
  const u32 targets_;
  u64 head_ = 0;  // the oldest slice still in use
  u64 tail_ = 0;  // the next slice to fill
  // Per target: the next slice it is to be given.
  std::vector<u64> nextPlan_;
  // Per target: its requests in flight.
  std::vector<RequestQueue> inFlight_;

 private:
  std::vector<u8> finished_;  // per slice and target
};

}  // namespace Orvane14
