// What the copy, rescue and verify passes of the clone task share: where
// a source block lands on a target, one transfer through the registered
// memory, the devices of a pass, and the ring over the copy list that the
// copy and verify passes fill from the source, with the task's ledger.
// Only the passes include this.
#pragma once

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/clone/multisparsatask.h"
#include "engine/clone/transferring.h"
#include "engine/io/asyncblockdev.h"

namespace Orvane14 {

// A retry bisects a failed request down to single blocks: 32 halvings take
// any 32-bit count to one block.
inline constexpr u32 kRetryDepth = 33;
// A device that still has this many transfers queued is busy for a while
// yet: the pass sleeps until one is down to it, and then hands it the
// slices that came in meanwhile all at once, rather than waking at every
// completion to hand over one.
inline constexpr u32 kLowWater = 2;
// Asked at no request of a device.
inline constexpr u32 kNotAsked = kAllOnes32;

// Where a chunk lands on one target.
enum class Placement {
  Skip,     // the target does not receive this run, or it starts past the target's end
  Place,    // `start` is the first target block, inside the target
  Unplaced, // target = source + shift leaves the 64-bit block range, or the
            // target's blocks differ in size: the blocks cannot be placed
};

// The first target block of source block `pos` shifted by `shift`, without
// wrapping in either direction.
inline Placement place(u64 pos, s64 shift, u64 targetBlocks, u64* start) {
  if (shift == kShiftNotCopied) return Placement::Skip;
  u64 at;
  if (shift >= 0) {
    u64 up = static_cast<u64>(shift);
    if (pos > kAllOnes64 - up) return Placement::Unplaced;
    at = pos + up;
  } else {
    // -(shift + 1) + 1 is |shift| without overflowing at the most negative
    // value (which is kShiftNotCopied and never gets here anyway).
    u64 down = static_cast<u64>(-(shift + 1)) + 1;
    if (pos < down) return Placement::Unplaced;
    at = pos - down;
  }
  if (at >= targetBlocks) return Placement::Skip;
  *start = at;
  return Placement::Place;
}

// Blocks of an n-block chunk from `start` that fit on a target of
// `targetBlocks` blocks (start lies inside it).
inline u32 fitOnTarget(u32 n, u64 start, u64 targetBlocks) {
  return static_cast<u32>(std::min<u64>(n, targetBlocks - start));
}

// One transfer of `count` blocks at `block` (writes to block + shift)
// through the registered memory at `offset`; 0 for a request that would
// wrap or leave the 32-bit offsets.
inline u32 transferOnce(const Ref<BlockDev>& device, u64 block, u32 count, s64 shift, u32 offset, u32 bs,
                        bool write) {
  if (count == 0 || block > kAllOnes64 - (count - 1)) return 0;
  if (u64{offset} + u64{count} * bs > u64{kAllOnes32} + 1) return 0;
  if (!write) return std::min(device->readDma(block, count, offset), count);
  u64 target = 0;
  if (place(block, shift, kAllOnes64, &target) != Placement::Place || target > kAllOnes64 - (count - 1)) {
    return 0;
  }
  return std::min(device->writeDma(target, count, offset), count);
}

// Stops the pass's asynchronous devices, so that no request is in flight
// any more, and then clears the transfer-memory registrations, on every way
// out of a pass.
class PassDevices {
 public:
  PassDevices(Ref<BlockDev> source, const std::vector<Ref<BlockDev>>& targets, Ref<PMem>* memory)
      : source_(std::move(source)), targets_(targets), memory_(memory) {}
  ~PassDevices();
  PassDevices(const PassDevices&) = delete;
  PassDevices& operator=(const PassDevices&) = delete;

  // One asynchronous device over the source and one over each target,
  // each taking up to `depth` requests and posting `notify` at the
  // completions the pass asks for; the targets' hold the requests behind a
  // short one. False when a thread cannot be started.
  bool startAsync(u32 depth = 1, Ref<Sem> notify = nullptr, const std::atomic<bool>* sourceSample = nullptr);
  // Waits for every outstanding request and ends the threads.
  void stopAsync();

  Ref<AsyncBlockDev> sourceAsync;
  std::vector<Ref<AsyncBlockDev>> targetAsync;

 private:
  Ref<BlockDev> source_;
  const std::vector<Ref<BlockDev>>& targets_;
  Ref<PMem>* memory_;
};

// The clone task's counters and wait points, as a ring moves them.
class MultiSparsaTaskImpl::Ledger final : public TransferLedger {
 public:
  explicit Ledger(MultiSparsaTaskImpl& task) : task_(task) {}
  bool waitPoint() override { return task_.waitWhilePaused(); }
  void throttle() override { task_.throttleStep(); }
  bool takes(u32 target) override {
    return !task_.reachedThreshold(task_.counters_[target].writeErrors.load(std::memory_order_relaxed));
  }
  void wrote(u32 target, u64 blocks, u64 position) override {
    TargetCounters& c = task_.counters_[target];
    c.sectorsWritten.fetch_add(blocks, std::memory_order_relaxed);
    c.position.store(position, std::memory_order_relaxed);
  }
  void unwritten(u32 target, u64 blocks) override { task_.addWriteErrors(target, blocks); }
  void unread(u64 blocks) override { task_.readErrors_.fetch_add(blocks, std::memory_order_relaxed); }
  void unreadBack(u32 target, u64 blocks) override {
    task_.counters_[target].verifyReadErrors.fetch_add(blocks, std::memory_order_relaxed);
  }
  void differ(u32 target, u64 blocks) override {
    task_.counters_[target].verifyCompareErrors.fetch_add(blocks, std::memory_order_relaxed);
  }
  void advance(u64 blocks) override { task_.sectorsDone_.fetch_add(blocks, std::memory_order_relaxed); }

 private:
  MultiSparsaTaskImpl& task_;
};

// One slice of the ring: whole chunks of one run, moved as one transfer
// per device.
struct PassSlice {
  const CopyRun* run = nullptr;
  u64 pos = 0;        // first source block
  u32 blocks = 0;
  u32 offset = 0;     // byte offset of the slice's part in the memory of its devices
  bool started = false;  // its source read was started
  bool cycled = false;   // its wait point and throttle step were taken
  bool running = true;   // its read ended while the task was running
};

// Chunk j of a slice.
struct PassChunk {
  u64 pos;
  u32 n;
  u32 offset;
};

// The ring of the copy and the verify pass: the copy list cut into slices
// in order, each read from the source into its part of the buffer.
class MultiSparsaTaskImpl::PassRing : public TransferRing {
 public:
  PassRing(MultiSparsaTaskImpl& task, Ledger& ledger, PassDevices& devices, const PassLayout& layout);

 protected:
  PassSlice& sliceOf(u64 seq) { return slice_[index(seq)]; }
  PassChunk chunkOf(const PassSlice& s, u32 j) const {
    const u32 from = j * chunkBlocks_;
    return {s.pos + from, std::min(s.blocks - from, chunkBlocks_), s.offset + from * bs_};
  }
  u32 chunksIn(const PassSlice& s) const { return (s.blocks + chunkBlocks_ - 1) / chunkBlocks_; }
  // Part of the copy list is still to be read.
  bool moreToRead() const { return runAt_ != task_.copyList_.end(); }
  // The next slice of the copy list, at the tail of the ring (which moves
  // on); its read is for the caller to start.
  PassSlice& nextSlice();
  // Where slice `s` starts on target i (false: not there as one transfer).
  Placement placeOn(u32 i, u64 pos, s64 shift, u64* start) const {
    return usable_[i] ? place(pos, shift, targetBlocks_[i], start) : Placement::Unplaced;
  }
  bool overlapped() const { return task_.overlapped_.load(std::memory_order_relaxed); }
  // Target i's transfer of slice `seq` came back short, so its device held
  // the requests behind it: they are taken back unrun, and the target is
  // given the slices after `seq` again. The device is idle afterwards, for
  // the short one to be settled on.
  void takeBackHeld(u32 i, u64 seq, bool write);
  // Before the pass sleeps: asks for the next completion of the source
  // (when `source` and it has a request outstanding), then of every target
  // with requests in flight, or only of the first such target when `all`
  // is false and nothing was asked for yet. Sets `asked` for each request
  // asked; false when one of them has completed already.
  bool askNextCompletion(bool source, bool all, bool* asked);
  // The targets' requests that have completed, each target's oldest first:
  // `settle` (target, request, blocks it moved) decides on each, after a
  // short one has had the requests held behind it taken back. True when
  // anything was collected.
  template <class Settle>
  bool collectCompleted(bool write, Settle settle) {
    bool progress = false;
    for (u32 i = 0; i < targets_; ++i) {
      AsyncBlockDev* a = devices_.targetAsync[i].get();
      while (!inFlight_[i].empty() && a->ready()) {
        const RingRequest w = inFlight_[i].pop();
        const u32 moved = std::min(write ? a->waitWrite() : a->waitRead(), w.count);
        progress = true;
        if (moved < w.count) takeBackHeld(i, w.seq, write);
        settle(i, w, moved);
      }
    }
    return progress;
  }

  MultiSparsaTaskImpl& task_;
  PassDevices& devices_;
  AsyncBlockDev& source_;
  const u32 bs_;
  const u32 chunkBlocks_;
  const u32 sliceBlocks_;
  const u32 partBytes_;
  const std::vector<u64>& targetBlocks_;
  std::vector<u8> usable_;
  // The transfer memory, as the pass registered it.
  PMem& memory_;

 private:
  std::vector<PassSlice> slice_;
  CopyList::const_iterator runAt_;
  u64 posAt_ = 0;
};

}  // namespace Orvane14
