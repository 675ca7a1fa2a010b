// The copy pass of the clone task: it moves what planning listed, chunk by
// chunk, through one transfer buffer shared by the source and every target.
//
// The transfer buffer is a ring of slices. The source reads run ahead into
// free slices; each target writes the slices in order as their reads come
// in, several requests queued on its device; a slice is free again when
// every target is done with it. The chunk stays the unit of everything the
// pass reports: a transfer that comes back short is settled chunk by chunk
// exactly as if each chunk had been a transfer of its own, and a target's
// requests queued behind a short write wait until that is done, so that no
// write reaches a target after the one that took it to the threshold.
#include <algorithm>
#include <vector>

#include "engine/clone/passring.h"
#include "engine/enginelog.h"
#include "engine/ntfs/ntfsvolume.h"

namespace Orvane14 {

namespace {

// The ring of the copy pass in all.
constexpr u64 kCopyBudget = 0x1000000;

// A range for the rescue pass; a range listed again (a read error and a
// write error of the same chunk) keeps its longest extent.
void addRetry(CopyList& list, const CopyRun& run, u64 first, u64 count) {
  if (count == 0) return;
  u64 last = first + (count - 1);
  auto [it, inserted] = list.try_emplace(first);
  if (inserted) {
    it->second.first = first;
    it->second.last = last;
    it->second.shifts = run.shifts;
  } else {
    it->second.last = std::max(it->second.last, last);
  }
}

}  // namespace

class MultiSparsaTaskImpl::CopyRing : public MultiSparsaTaskImpl::PassRing {
 public:
  CopyRing(MultiSparsaTaskImpl& task, Ledger& ledger, PassDevices& devices, const PassLayout& layout, Ref<Sem> notify)
      : PassRing(task, ledger, devices, layout),
        notify_(std::move(notify)),
        rescue_(task.rescue_),
        moved_(layout.chunkBlocks, 0),
        ending_(task.allTargetsFailed()) {}

  // The pass from its first read to its last write: true when it ran to
  // the end of the copy list (or every target failed), false when it was
  // cancelled.
  bool run();

 private:
  void noteAllFailed(u64 seq, u32 chunkIndex);
  void settleWrite(u32 i, const CopyRun& run, const PassChunk& c, u64 start, u32 count, u32 written, bool retry);
  void resolveWrite(u32 i, u64 seq, u64 start, u32 written);
  void writeChunkwise(u32 i, u64 seq);
  void resolveRead(const PassSlice& s, u32 got);
  bool askForWake();
  bool collectReads();
  bool planWrites();
  bool collectWrites();
  bool freeSlices();
  bool startReads();
  void windDown();

  Ref<Sem> notify_;
  const bool rescue_;
  // Which blocks of a short write the retry moved; one buffer for the pass.
  std::vector<u8> moved_;
  u64 readNext_ = 0;  // the next slice whose read is collected
  // Set when every target has failed: the chunks up to there count as done.
  bool ending_;
  // Set when the task is cancelled: no more reads; the slices read before
  // the pause still go to the targets, as they would have on a resume,
  // and then the pass ends.
  bool draining_ = false;
  u64 endSeq_ = 0;
  u32 endChunks_ = 0;
};

void MultiSparsaTaskImpl::CopyRing::noteAllFailed(u64 seq, u32 chunkIndex) {
  if (ending_ || !task_.allTargetsFailed()) return;
  ending_ = true;
  endSeq_ = seq;
  endChunks_ = chunkIndex + 1;
}

// The outcome of one chunk's write on target i, as the pass has always
// settled it: a short write is retried at once by bisection and counts
// the blocks that still fail; in rescue mode it is left to the rescue
// pass instead, its blocks provisional until then. Without `retry` (the
// pass is cancelled) the unwritten blocks count as they are.
void MultiSparsaTaskImpl::CopyRing::settleWrite(u32 i, const CopyRun& run, const PassChunk& c, u64 start, u32 count,
                                                u32 written, bool retry) {
  written = std::min(written, count);
  u64 doneBlocks = written;
  u64 end = written;  // the blocks from the start up to the last one written
  if (written < count) {
    const u32 rest = count - written;
    const u64 first = c.pos + written;
    if (!retry) {
      unwritten(i, rest);
    } else if (rescue_) {
      task_.addProvisional(i, first, first + (rest - 1));
      addRetry(task_.retryList_, run, c.pos, c.n);
    } else {
      u64 offset = u64{c.offset} + u64{written} * bs_;
      u32 again = task_.retryBlocks(task_.targetDevices_[i], first, rest, run.shiftFor(i), static_cast<u32>(offset),
                                    kRetryDepth, true, moved_.data());
      unwritten(i, rest - std::min(again, rest));
      doneBlocks += again;
      for (u32 k = rest; k > 0; --k) {
        if (moved_[k - 1]) {
          end = written + k;
          break;
        }
      }
    }
  }
  wrote(i, doneBlocks, start + end);
}

// A slice written to target i, the target's device idle: `written` blocks
// of the transfer that began at `start` have moved. The chunks it covered
// are done; the one where it stopped is settled; the rest goes again as
// one transfer, unless the target is done for.
void MultiSparsaTaskImpl::CopyRing::resolveWrite(u32 i, u64 seq, u64 start, u32 written) {
  const PassSlice& s = sliceOf(seq);
  const s64 shift = s.run->shiftFor(i);
  const u32 chunks = chunksIn(s);
  for (u32 j = 0; j < chunks; ++j) {
    const PassChunk c = chunkOf(s, j);
    const u64 at = start + u64{j} * chunkBlocks_;
    if (at >= targetBlocks_[i]) break;
    const u32 count = fitOnTarget(c.n, at, targetBlocks_[i]);
    if (written >= count) {
      written -= count;
      wrote(i, count, at + count);
      continue;
    }
    settleWrite(i, *s.run, c, at, count, written, !draining_);
    noteAllFailed(seq, j);
    if (draining_ || j + 1 >= chunks || !takes(i)) break;
    const PassChunk n = chunkOf(s, j + 1);
    const u64 nextAt = at + chunkBlocks_;
    if (nextAt >= targetBlocks_[i]) break;
    const u32 rest = fitOnTarget(static_cast<u32>(s.pos + s.blocks - n.pos), nextAt, targetBlocks_[i]);
    written = transferOnce(task_.targetDevices_[i], n.pos, rest, shift, n.offset, bs_, true);
  }
}

// A slice that cannot go to target i as one transfer (blocks that cannot
// be placed): chunk by chunk on the idle device.
void MultiSparsaTaskImpl::CopyRing::writeChunkwise(u32 i, u64 seq) {
  const PassSlice& s = sliceOf(seq);
  const s64 shift = s.run->shiftFor(i);
  const u32 chunks = chunksIn(s);
  for (u32 j = 0; j < chunks; ++j) {
    if (!takes(i)) break;
    const PassChunk c = chunkOf(s, j);
    u64 start = 0;
    Placement p = placeOn(i, c.pos, shift, &start);
    if (p == Placement::Skip) continue;
    if (p == Placement::Unplaced) {
      unwritten(i, c.n);
    } else {
      const u32 count = fitOnTarget(c.n, start, targetBlocks_[i]);
      settleWrite(i, *s.run, c, start, count,
                  transferOnce(task_.targetDevices_[i], c.pos, count, shift, c.offset, bs_, true), true);
    }
    noteAllFailed(seq, j);
  }
}

// A source read that came back short, the source's device idle: the
// chunks it covered are read; the one where it stopped is retried by
// bisection (without rescue) or counted whole and listed (rescue), and
// its unread blocks go out as zeros rather than as what an earlier slice
// left there; the rest is read again as one transfer.
void MultiSparsaTaskImpl::CopyRing::resolveRead(const PassSlice& s, u32 got) {
  const u32 chunks = chunksIn(s);
  for (u32 j = 0; j < chunks; ++j) {
    const PassChunk c = chunkOf(s, j);
    if (got >= c.n) {
      got -= c.n;
      continue;
    }
    if (rescue_) {
      unread(c.n);
      addRetry(task_.retryList_, *s.run, c.pos, c.n);
      Mem::fill8(memory_.addr(c.offset + got * bs_), 0, u64{c.n - got} * bs_);
    } else {
      u32 again =
          task_.retryTransfer(task_.sourceDevice_, c.pos + got, c.n - got, 0, c.offset + got * bs_, kRetryDepth, false);
      unread(c.n - got - std::min(again, c.n - got));
    }
    if (j + 1 >= chunks) break;
    const PassChunk n = chunkOf(s, j + 1);
    got = transferOnce(task_.sourceDevice_, n.pos, static_cast<u32>(s.pos + s.blocks - n.pos), 0, n.offset, bs_, false);
  }
}

// Before the pass sleeps: the completions it needs in order to go on. A
// target is woken for when it is down to kLowWater queued writes, before
// it runs dry; the source's next read while a target waits for slices; a
// target's next write when the source waits for the slices it holds, or
// when a slice waits for it to be idle. Every other completion is
// collected at the next wake-up. While the pass winds down, or runs one
// transfer at a time, every next completion is asked for. False when
// one of them has come already (or nothing is outstanding): then there
// is nothing to sleep for.
bool MultiSparsaTaskImpl::CopyRing::askForWake() {
  const bool every = draining_ || ending_ || !overlapped();
  bool asked = false;
  bool hungry = false;
  for (u32 i = 0; i < targets_; ++i) {
    AsyncBlockDev* a = devices_.targetAsync[i].get();
    if (!a) continue;
    const u32 n = inFlight_[i].size();
    if (takes(i) && n <= kLowWater && (nextPlan_[i] < tail_ || moreToRead())) hungry = true;
    if (n == 0) continue;
    u32 k = n > kLowWater ? n - kLowWater - 1 : full() || nextPlan_[i] < readNext_ ? 0 : kNotAsked;
    if (every) k = 0;
    if (k == kNotAsked) continue;
    if (!a->notifyAt(k)) return false;
    asked = true;
  }
  if (!askNextCompletion(every || hungry || !asked, false, &asked)) return false;
  return asked;
}

// Reads come back in order; a short one is settled on the idle source.
bool MultiSparsaTaskImpl::CopyRing::collectReads() {
  bool progress = false;
  while (readNext_ < tail_ && (!sliceOf(readNext_).started || source_.ready())) {
    PassSlice& s = sliceOf(readNext_);
    u32 got = s.started ? std::min(source_.waitRead(), s.blocks) : 0;
    s.running = !s.started || source_.sampled();
    if (got < s.blocks) {
      source_.waitIdle();
      resolveRead(s, got);
    }
    ++readNext_;
    progress = true;
  }
  return progress;
}

// Every target takes the slices that were read, in order.
bool MultiSparsaTaskImpl::CopyRing::planWrites() {
  bool progress = false;
  for (u32 i = 0; i < targets_ && !ending_; ++i) {
    AsyncBlockDev* a = devices_.targetAsync[i].get();
    while (!ending_ && nextPlan_[i] < readNext_) {
      const u64 seq = nextPlan_[i];
      PassSlice& s = sliceOf(seq);
      if (!s.cycled) {
        // Read after a pause: it waits for the resume, and a cancelled
        // pass writes nothing from here on.
        if (!s.running && (draining_ || !waitPoint())) {
          draining_ = true;
          break;
        }
        throttle();
        s.cycled = true;
      }
      if (!a || !takes(i)) {
        finished(seq, i) = 1;
        ++nextPlan_[i];
        continue;
      }
      const s64 shift = s.run->shiftFor(i);
      const PassChunk last = chunkOf(s, chunksIn(s) - 1);
      u64 start = 0, lastStart = 0;
      const Placement first = placeOn(i, s.pos, shift, &start);
      const Placement end = placeOn(i, last.pos, shift, &lastStart);
      if (first == Placement::Skip && end == Placement::Skip) {
        finished(seq, i) = 1;
        ++nextPlan_[i];
        continue;
      }
      if (first != Placement::Place || end == Placement::Unplaced) {
        if (!inFlight_[i].empty()) break;  // settled in order, on the idle device
        writeChunkwise(i, seq);
        finished(seq, i) = 1;
        ++nextPlan_[i];
        progress = true;
        continue;
      }
      const u32 count = fitOnTarget(s.blocks, start, targetBlocks_[i]);
      if (!a->startWrite(start, count, s.offset)) break;
      if (!overlapped()) a->waitIdle();
      inFlight_[i].push({seq, start, count});
      ++nextPlan_[i];
      progress = true;
    }
  }
  return progress;
}

// Writes come back in order. A short one holds the target's later
// requests: they are taken back, the short one is settled on the idle
// device, and the slices behind it are planned again.
bool MultiSparsaTaskImpl::CopyRing::collectWrites() {
  return collectCompleted(true, [this](u32 i, const RingRequest& w, u32 written) {
    if (written == w.count) {
      wrote(i, written, w.start + written);
    } else {
      resolveWrite(i, w.seq, w.start, written);
    }
    finished(w.seq, i) = 1;
  });
}

// Slices every target is done with are free again.
bool MultiSparsaTaskImpl::CopyRing::freeSlices() {
  bool progress = false;
  while (head_ < readNext_ && !ending_) {
    if (!finishedByAll(head_)) break;
    advance(sliceOf(head_).blocks);
    ++head_;
    progress = true;
  }
  return progress;
}

// Reads into free slices, in copy-list order, a few queued on the source:
// the wait point comes before each, so that a paused pass starts nothing
// more; the slices read before the pause still go to the targets.
bool MultiSparsaTaskImpl::CopyRing::startReads() {
  bool progress = false;
  while (!draining_ && !ending_ && !full() && moreToRead()) {
    if (!waitPoint()) {
      draining_ = true;
      break;
    }
    PassSlice& s = nextSlice();
    s.started = source_.startRead(s.pos, s.blocks, s.offset);
    if (!overlapped()) source_.waitIdle();
    progress = true;
  }
  return progress;
}

// Every target has failed: nothing more is written, and what is in flight
// comes back (held, or the last requests of targets that were still
// taking them).
void MultiSparsaTaskImpl::CopyRing::windDown() {
  source_.waitIdle();
  for (u32 i = 0; i < targets_; ++i) {
    AsyncBlockDev* a = devices_.targetAsync[i].get();
    while (!inFlight_[i].empty()) {
      const RingRequest w = inFlight_[i].pop();
      const u32 written = std::min(a->waitWrite(), w.count);
      if (a->ran()) wrote(i, written, w.start + written);
    }
  }
  for (; head_ < endSeq_; ++head_) advance(sliceOf(head_).blocks);
  if (head_ == endSeq_ && head_ < readNext_ && endChunks_ > 0) {
    const PassSlice& s = sliceOf(head_);
    advance(std::min<u64>(s.blocks, u64{endChunks_} * chunkBlocks_));
  }
}

bool MultiSparsaTaskImpl::CopyRing::run() {
  for (;;) {
    bool progress = collectReads();
    progress = planWrites() || progress;
    progress = collectWrites() || progress;
    progress = freeSlices() || progress;
    progress = startReads() || progress;
    if (ending_) {
      windDown();
      return true;
    }
    if (head_ == tail_ && !moreToRead()) return true;
    if (draining_ && !progress) {
      bool idle = source_.outstanding() == 0;
      for (u32 i = 0; i < targets_ && idle; ++i) idle = inFlight_[i].empty();
      if (idle) return false;
    }
    if (!progress && askForWake()) notify_->wait();
  }
}

bool MultiSparsaTaskImpl::copyPass() {
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  retryList_.clear();
  for (std::map<u64, u64>& p : provisional_) p.clear();

  PassDevices devices(sourceDevice_, targetDevices_, &transferMemory_);
  PassLayout layout;
  if (!preparePass("Copy pass", 1, kAllOnes64, kCopyBudget, &layout)) return false;
  chunkBytes_.store(layout.chunk, std::memory_order_relaxed);
  sourceDevice_->setDmaMemory(transferMemory_);
  for (const Ref<BlockDev>& d : targetDevices_) {
    if (d) d->setDmaMemory(transferMemory_);
  }
  Ref<Sem> notify = Sem::create(0);
  // A source read tells whether the task was running when it ended: what
  // was read before a pause goes to the targets, what came in after it
  // waits for the resume.
  if (!devices.startAsync(layout.ring, notify, &running_)) {
    return passCannotRun("Copy pass", "the transfer threads cannot be started");
  }

  sectorsToCopy_.store(overallSectors_, std::memory_order_relaxed);
  sectorsDone_.store(0, std::memory_order_relaxed);
  readErrors_.store(0, std::memory_order_relaxed);
  // Write errors are not cleared: planning counts the blocks it could not
  // place, and they stay counted.
  for (u32 i = 0; i < targetCount && i < flushPending_.size(); ++i) {
    flushPending_[i] = 1;
    flushedWritten_[i] = counters_[i].sectorsWritten.load(std::memory_order_relaxed);
  }

  Ledger ledger(*this);
  CopyRing ring(*this, ledger, devices, layout, notify);
  if (!ring.run()) return false;
  // Nothing is in flight any more; what the targets accepted goes to their
  // media before anything reads them back.
  devices.stopAsync();
  flushTargets("the copy pass");
  elog(kLogInfo)->print("Verify: ").hex().print(static_cast<u32>(verify_)).endl();
  // A volume target whose NTFS volume kept its size in a larger partition
  // needs its backup boot sector moved to the partition's end.
  bool post = areas_ || !providers_.empty();
  for (u32 i = 0; !post && i < targetDevices_.size(); ++i) {
    Ref<Medium> m = targets_ ? targets_->get(i) : nullptr;
    post = m && m->volumeOffset() != kAllOnes64 && ntfsmodel::ntfsBackupBootSectorMisplaced(targetDevices_[i]);
  }
  postProcessNeeded_.store(post, std::memory_order_relaxed);
  return true;
}

bool MultiSparsaTaskImpl::retryPending() { return !retryList_.empty(); }

}  // namespace Orvane14
