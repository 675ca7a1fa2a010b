// The verify pass of the clone task: it reads the source and every target
// again and compares them block by block.
//
// The same ring as the copy pass's, with one part per device in every
// slice: the source read and the target reads of a slice are in flight
// together, several slices deep, and a slice is compared as soon as all of
// its reads are in. A target's reads queued behind a short one wait until
// it is counted, so that a target is read no further once its read errors
// reach the threshold.
#include <algorithm>
#include <vector>

#include "engine/clone/passring.h"
#include "engine/io/pmemslice.h"

namespace Orvane14 {

namespace {

// The verify pass's chunk stays below this whatever the number of targets.
constexpr u32 kVerifyBufferCap = 0x300000;
// The ring of the verify pass in all.
constexpr u64 kVerifyBudget = 0x3000000;

}  // namespace

class MultiSparsaTaskImpl::VerifyRing : public MultiSparsaTaskImpl::PassRing {
 public:
  VerifyRing(MultiSparsaTaskImpl& task, Ledger& ledger, PassDevices& devices, const PassLayout& layout,
             std::vector<u32> targetBase, Ref<Sem> notify)
      : PassRing(task, ledger, devices, layout),
        notify_(std::move(notify)),
        targetBase_(std::move(targetBase)),
        parts_(u64{layout.ring} * targets_),
        sourceOk_(u64{layout.ring} * sliceBlocks_, 1),
        sourceWhole_(layout.ring, 1),
        targetOk_(u64{layout.ring} * targets_ * sliceBlocks_, 1) {}

  // True when every slice was compared, false when the pass was cancelled
  // or a source read could not be started.
  bool run();

 private:
  struct TargetPart {
    bool issued = false;     // a read was started for the slice
    bool collected = false;  // its result is in (or there is none to wait for)
    u32 count = 0;
    u32 got = 0;
    bool whole = true;       // every block read at the first try
  };
  TargetPart& partOf(u64 seq, u32 i) { return parts_[u64{index(seq)} * targets_ + i]; }
  // Target i is still read back.
  bool eligible(u32 i) {
    const TargetCounters& c = task_.counters_[i];
    return usable_[i] && devices_.targetAsync[i] && !task_.reachedThreshold(c.writeErrors.load(std::memory_order_relaxed)) &&
           !task_.reachedThreshold(c.verifyReadErrors.load(std::memory_order_relaxed));
  }
  void examine(u64 seq);
  bool askForWake();
  // -1: the pass ends (cancelled, or a read could not be started).
  int startReads();
  bool planReads();
  bool collectSource();
  bool collectTargets();

  Ref<Sem> notify_;
  std::vector<u32> targetBase_;  // where target i's parts begin in the buffer
  std::vector<TargetPart> parts_;
  // Per slice and block: the source block was read.
  std::vector<u8> sourceOk_;
  std::vector<u8> sourceWhole_;
  // Per slice, target and block: the target block was read.
  std::vector<u8> targetOk_;
  u64 sourceNext_ = 0;  // the next slice whose source read is collected
};

// Compares a slice whose reads are all in.
void MultiSparsaTaskImpl::VerifyRing::examine(u64 seq) {
  const PassSlice& s = sliceOf(seq);
  const u8* src = memory_.addr(s.offset);
  const u8* ok = sourceOk_.data() + u64{index(seq)} * sliceBlocks_;
  for (u32 i = 0; i < targets_; ++i) {
    const TargetPart& r = partOf(seq, i);
    if (!r.issued) continue;
    const u8* target = memory_.addr(targetBase_[i] + s.offset);
    if (sourceWhole_[index(seq)] && r.whole && Mem::compare(src, target, u64{r.got} * bs_)) continue;
    const u8* read = targetOk_.data() + (u64{index(seq)} * targets_ + i) * sliceBlocks_;
    u64 differing = 0;
    for (u32 k = 0; k < r.got; ++k) {
      if (ok[k] && read[k] && !Mem::compare(src + u64{k} * bs_, target + u64{k} * bs_, bs_)) ++differing;
    }
    differ(i, differing);
  }
  advance(s.blocks);
}

// Before the pass sleeps: it wakes when every read of the slice kLowWater
// from the newest is in, so that it compares the slices before it in one
// go while the devices still have that many reads queued. Running one
// transfer at a time, or when that slice is in already, it wakes at
// every device's next completion. False when an asked-for completion
// has come already (or nothing is outstanding).
bool MultiSparsaTaskImpl::VerifyRing::askForWake() {
  const bool every = !overlapped();
  const u64 wanted = tail_ - head_ > kLowWater + 1 ? tail_ - kLowWater - 1 : head_;
  bool asked = false;
  if (!every && sourceNext_ <= wanted && wanted < tail_) {
    if (!source_.notifyAt(static_cast<u32>(wanted - sourceNext_))) return false;
    asked = true;
  }
  for (u32 i = 0; i < targets_ && !every; ++i) {
    AsyncBlockDev* a = devices_.targetAsync[i].get();
    u32 k = 0;
    while (k < inFlight_[i].size() && inFlight_[i].at(k).seq <= wanted) ++k;
    if (!a || k == 0) continue;
    if (!a->notifyAt(k - 1)) return false;
    asked = true;
  }
  if (asked) return true;
  if (!askNextCompletion(true, true, &asked)) return false;
  return asked;
}

// The source reads of free slices, each after the wait point.
int MultiSparsaTaskImpl::VerifyRing::startReads() {
  int progress = 0;
  while (!full() && moreToRead()) {
    if (!waitPoint()) return -1;  // the devices finish their requests as they go
    throttle();
    const u64 seq = tail_;
    PassSlice& s = nextSlice();
    if (!source_.startRead(s.pos, s.blocks, s.offset)) {
      task_.passCannotRun("Verify pass", "a source read could not be started");
      return -1;
    }
    for (u32 i = 0; i < targets_; ++i) partOf(seq, i) = TargetPart{};
    progress = 1;
  }
  return progress;
}

// The target reads of the slices whose source reads were started, in
// order, on every target that is still read back.
bool MultiSparsaTaskImpl::VerifyRing::planReads() {
  bool progress = false;
  for (u32 i = 0; i < targets_; ++i) {
    AsyncBlockDev* a = devices_.targetAsync[i].get();
    while (nextPlan_[i] < tail_) {
      const u64 seq = nextPlan_[i];
      const PassSlice& s = sliceOf(seq);
      TargetPart& r = partOf(seq, i);
      u64 start = 0;
      if (!eligible(i) || place(s.pos, s.run->shiftFor(i), targetBlocks_[i], &start) != Placement::Place) {
        r = TargetPart{false, true, 0, 0};
        ++nextPlan_[i];
        continue;
      }
      const u32 count = fitOnTarget(s.blocks, start, targetBlocks_[i]);
      if (!a->startRead(start, count, s.offset)) break;
      r = TargetPart{true, false, count, 0};
      inFlight_[i].push({seq, start, count});
      ++nextPlan_[i];
      progress = true;
    }
  }
  return progress;
}

// A short source read is retried block by block on the idle source, so
// that exactly the unreadable blocks are left out of the comparison.
bool MultiSparsaTaskImpl::VerifyRing::collectSource() {
  bool progress = false;
  while (sourceNext_ < tail_ && source_.ready()) {
    const PassSlice& s = sliceOf(sourceNext_);
    const u32 got = std::min(source_.waitRead(), s.blocks);
    u8* ok = sourceOk_.data() + u64{index(sourceNext_)} * sliceBlocks_;
    std::fill(ok, ok + s.blocks, u8{1});
    sourceWhole_[index(sourceNext_)] = got == s.blocks;
    if (got < s.blocks) {
      source_.waitIdle();
      const u32 rest = s.blocks - got;
      u32 again = task_.retryBlocks(task_.sourceDevice_, s.pos + got, rest, 0, s.offset + got * bs_, kRetryDepth,
                                    false, ok + got);
      unread(rest - std::min(again, rest));
    }
    ++sourceNext_;
    progress = true;
  }
  return progress;
}

// The target reads as they come in. A short one holds the reads behind
// it: the rest of its slice is read block by block on the idle target, and
// the reads behind it are planned again.
bool MultiSparsaTaskImpl::VerifyRing::collectTargets() {
  return collectCompleted(false, [this](u32 i, const RingRequest& w, u32 got) {
    TargetPart& r = partOf(w.seq, i);
    r.got = got;
    r.collected = true;
    r.whole = r.got == r.count;
    u8* read = targetOk_.data() + (u64{index(w.seq)} * targets_ + i) * sliceBlocks_;
    std::fill(read, read + r.count, u8{1});
    if (r.whole) return;
    // The rest of the slice is read block by block on the idle target, so
    // that the verify read errors count exactly the blocks that cannot be
    // read and every other block is still compared; the reads that were
    // held behind the short one are planned again.
    const PassSlice& s = sliceOf(w.seq);
    u64 unreadable = 0;
    for (u32 k = r.got; k < r.count; ++k) {
      const u64 at = u64{s.offset} + u64{k} * bs_;
      const bool ok =
          at <= kAllOnes32 && transferOnce(task_.targetDevices_[i], w.start + k, 1, 0, static_cast<u32>(at), bs_, false) == 1;
      read[k] = ok ? 1 : 0;
      if (!ok) ++unreadable;
    }
    r.got = r.count;
    unreadBack(i, unreadable);
  });
}

bool MultiSparsaTaskImpl::VerifyRing::run() {
  for (;;) {
    const int started = startReads();
    if (started < 0) return false;
    bool progress = started > 0;
    progress = planReads() || progress;
    if (!overlapped()) {
      source_.waitIdle();
      for (u32 i = 0; i < targets_; ++i) {
        if (devices_.targetAsync[i]) devices_.targetAsync[i]->waitIdle();
      }
    }
    progress = collectSource() || progress;
    progress = collectTargets() || progress;
    // One slice compared at a time: the slice it frees is read again at
    // once, before the next comparison, so that the devices stay busy.
    if (head_ < sourceNext_) {
      bool all = true;
      for (u32 i = 0; i < targets_ && all; ++i) all = partOf(head_, i).collected;
      if (all) {
        examine(head_);
        ++head_;
        progress = true;
      }
    }
    if (head_ == tail_ && !moreToRead()) return true;
    if (!progress && askForWake()) notify_->wait();
  }
}

bool MultiSparsaTaskImpl::verifyPass() {
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  PassDevices devices(sourceDevice_, targetDevices_, &transferMemory_);
  PassLayout layout;
  if (!preparePass("Verify pass", targetCount + 1, kVerifyBufferCap, kVerifyBudget, &layout)) return false;
  const u32 region = layout.ring * layout.partBytes;  // one device's parts of every slice
  chunkBytes_.store(layout.chunk, std::memory_order_relaxed);
  sourceDevice_->setDmaMemory(transferMemory_);
  std::vector<u32> targetBase(targetCount, 0);  // where target i's parts begin in the buffer
  for (u32 i = 0; i < targetCount; ++i) {
    const Ref<BlockDev>& d = targetDevices_[i];
    if (!d) continue;
    targetBase[i] = region * (i + 1);
    Ref<PMemSlice> slice = PMemSlice::create(transferMemory_, targetBase[i], region);
    if (!slice) {
      layout.usable[i] = 0;
      continue;
    }
    d->setDmaMemory(slice);
  }
  Ref<Sem> notify = Sem::create(0);
  if (!devices.startAsync(layout.ring, notify)) {
    return passCannotRun("Verify pass", "the transfer threads cannot be started");
  }

  for (TargetCounters& c : counters_) {
    c.verifyCompareErrors.store(0, std::memory_order_relaxed);
    c.verifyReadErrors.store(0, std::memory_order_relaxed);
  }
  sectorsToCopy_.store(overallSectors_, std::memory_order_relaxed);
  sectorsDone_.store(0, std::memory_order_relaxed);
  // Source blocks that cannot be read now are counted as this pass's read
  // errors and never compared: their bytes in the buffer mean nothing.
  readErrors_.store(0, std::memory_order_relaxed);

  Ledger ledger(*this);
  VerifyRing ring(*this, ledger, devices, layout, std::move(targetBase), notify);
  return ring.run();
}

}  // namespace Orvane14
