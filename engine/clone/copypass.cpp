// The copy, rescue and verify passes of the clone task: they move what
// planning listed, chunk by chunk, through one transfer buffer shared by the
// source and every target.
//
// The copy pass double-buffers: while chunk k is read into one half of the
// buffer, the writes of chunk k-1 run from the other half, each device on
// its own asynchronous device. A half is reused only after every request on
// it has been collected.
#include <algorithm>
#include <vector>

#include "engine/clone/multisparsatask.h"
#include "engine/clone/planning_errors.h"
#include "engine/enginelog.h"
#include "engine/io/asyncblockdev.h"
#include "engine/io/pmemslice.h"

namespace Orvane14 {

namespace {

// A retry bisects a failed request down to single blocks: 32 halvings take
// any 32-bit count to one block.
constexpr u32 kRetryDepth = 33;
// The rescue pass moves at most this many blocks per step.
constexpr u32 kRescueStepBlocks = 256;
// The verify buffer stays below this whatever the number of targets.
constexpr u32 kVerifyBufferCap = 0x300000;

// Where a chunk lands on one target.
enum class Placement {
  Skip,     // the target does not receive this run, or it starts past the target's end
  Place,    // `start` is the first target block, inside the target
  Unplaced, // target = source + shift leaves the 64-bit block range, or the
            // target's blocks differ in size: the blocks cannot be placed
};

// The first target block of source block `pos` shifted by `shift`, without
// wrapping in either direction.
Placement place(u64 pos, s64 shift, u64 targetBlocks, u64* start) {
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
u32 fitOnTarget(u32 n, u64 start, u64 targetBlocks) {
  return static_cast<u32>(std::min<u64>(n, targetBlocks - start));
}

// Stops the pass's asynchronous devices, so that no request is in flight
// any more, and then clears the transfer-memory registrations, on every way
// out of a pass.
class PassDevices {
 public:
  PassDevices(Ref<BlockDev> source, const std::vector<Ref<BlockDev>>& targets, Ref<PMem>* memory)
      : source_(std::move(source)), targets_(targets), memory_(memory) {}
  ~PassDevices() {
    stopAsync();
    if (source_) source_->setDmaMemory(nullptr);
    for (const Ref<BlockDev>& d : targets_) {
      if (d) d->setDmaMemory(nullptr);
    }
    *memory_ = nullptr;
  }
  PassDevices(const PassDevices&) = delete;
  PassDevices& operator=(const PassDevices&) = delete;

  // One asynchronous device over the source and one over each target;
  // false when a thread cannot be started.
  bool startAsync() {
    sourceAsync = AsyncBlockDev::create(source_);
    if (!sourceAsync) return false;
    targetAsync.resize(targets_.size());
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (!targets_[i]) continue;
      targetAsync[i] = AsyncBlockDev::create(targets_[i]);
      if (!targetAsync[i]) return false;
    }
    return true;
  }

  // Waits for every outstanding request and ends the threads.
  void stopAsync() {
    if (sourceAsync) sourceAsync->stop();
    for (const Ref<AsyncBlockDev>& a : targetAsync) {
      if (a) a->stop();
    }
  }

  Ref<AsyncBlockDev> sourceAsync;
  std::vector<Ref<AsyncBlockDev>> targetAsync;

 private:
  Ref<BlockDev> source_;
  const std::vector<Ref<BlockDev>>& targets_;
  Ref<PMem>* memory_;
};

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

// ---- helpers ----

bool MultiSparsaTaskImpl::passCannotRun(const char* pass, const char* why) {
  elog(kLogError)->print(pass).print(": ").print(why).print("; the pass stops here").endl();
  errorCode_.store(kCloneErrorPassCannotRun, std::memory_order_release);
  return false;
}

Ref<PMem> MultiSparsaTaskImpl::allocateDmaMemory(u32 size, u32 minimum, u32 step, bool contiguous) {
  if (dmaMemory_) return dmaMemory_;
  return allocateOwnMemory(size, minimum, step, contiguous);
}

Ref<PMem> MultiSparsaTaskImpl::allocateOwnMemory(u32 size, u32 minimum, u32 step, bool contiguous) {
  if (step == 0) step = transferAlignment_;
  Ref<PMem> memory;
  for (u32 s = size; s >= minimum && s != 0; s -= step) {
    memory = PMem::create(s, contiguous, transferAlignment_);
    if (memory || s < step) break;
  }
  if (memory) elog(kLogInfo)->print("DMA memory size: ").hex().print(memory->size()).endl();
  return memory;
}

bool MultiSparsaTaskImpl::preparePass(const char* pass, u64 parts, u64 cap, PassLayout* layout) {
  const u32 align = transferAlignment_;
  const u32 bs = sourceBlockSize_;
  if (!sourceDevice_ || bs == 0) return passCannotRun(pass, "the source has no device");
  // Every part holds at least one alignment unit, and the whole buffer is
  // addressed with 32-bit offsets.
  const u64 most = u64{kAllOnes32} / align * align;
  const u64 least = parts * align;
  if (parts == 0 || least > most) return passCannotRun(pass, "too many targets for one transfer buffer");
  u64 size = parts * std::max<u64>(bufferBytes_, align);
  size = std::max(std::min({size, cap, most}), least);
  auto blocksPerPart = [&](const Ref<PMem>& m) { return m ? m->size() / parts / align * align / bs : 0; };

  Ref<PMem> memory = allocateDmaMemory(static_cast<u32>(size), static_cast<u32>(least), align, true);
  if (memory && memory == dmaMemory_ && blocksPerPart(memory) == 0) {
    elog(kLogInfo)->print(pass).print(": the creator's transfer buffer holds no whole block per part; using one of its own").endl();
    memory = allocateOwnMemory(static_cast<u32>(size), static_cast<u32>(least), align, true);
  }
  if (!memory) return passCannotRun(pass, "no transfer memory");
  layout->chunk = static_cast<u32>(memory->size() / parts) / align * align;
  layout->chunkBlocks = layout->chunk / bs;
  if (layout->chunkBlocks == 0) return passCannotRun(pass, "the transfer memory holds no whole block");
  transferMemory_ = std::move(memory);

  // What the pass needs of each target, read once: a target whose blocks
  // are not the source's size cannot take the source's blocks one for one.
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  layout->targetBlocks.assign(targetCount, 0);
  layout->usable.assign(targetCount, 0);
  for (u32 i = 0; i < targetCount; ++i) {
    const Ref<BlockDev>& d = targetDevices_[i];
    if (!d) continue;
    layout->targetBlocks[i] = d->blockCount();
    layout->usable[i] = d->blockSize() == bs;
    if (!layout->usable[i]) {
      elog(kLogError)->print(pass).print(": block size of target ").hex().print(i).print(" differs from the source's").endl();
    }
  }
  return true;
}

namespace {

// One transfer of `count` blocks at `block` (writes to block + shift)
// through the registered memory at `offset`; 0 for a request that would
// wrap or leave the 32-bit offsets.
u32 transferOnce(const Ref<BlockDev>& device, u64 block, u32 count, s64 shift, u32 offset, u32 bs,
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

}  // namespace

u32 MultiSparsaTaskImpl::retryTransfer(Ref<BlockDev> device, u64 block, u32 count, s64 shift,
                                       u32 offset, u32 depth, bool write) {
  return retryBlocks(device, block, count, shift, offset, depth, write, nullptr);
}

u32 MultiSparsaTaskImpl::moveBlocks(const Ref<BlockDev>& device, u64 block, u32 count, s64 shift,
                                    u32 offset, bool write, u8* ok) {
  if (!device || count == 0) return 0;
  const u32 bs = device->blockSize();
  if (bs == 0) return 0;
  u32 moved = transferOnce(device, block, count, shift, offset, bs, write);
  if (ok) std::fill(ok, ok + moved, u8{1});
  if (moved == count) return moved;
  // The transfer stopped at (or before) block `moved`; the rest is retried.
  return moved + retryBlocks(device, block + moved, count - moved, shift, offset + moved * bs,
                             kRetryDepth, write, ok ? ok + moved : nullptr);
}

u32 MultiSparsaTaskImpl::retryBlocks(const Ref<BlockDev>& device, u64 block, u32 count, s64 shift,
                                     u32 offset, u32 depth, bool write, u8* ok) {
  if (!device || count == 0) return 0;
  const u32 bs = device->blockSize();
  if (bs == 0) return 0;
  if (ok) std::fill(ok, ok + count, u8{0});
  if (count > 1 && depth > 1) {
    // Bisection: each half goes as one transfer, and only the part of a
    // half from where it stopped is split again. One bad block among n
    // costs about 2 log2(n) transfers instead of n.
    u32 moved = 0;
    const u32 firstHalf = count / 2;
    for (u32 h = 0; h < 2; ++h) {
      u32 from = h ? firstHalf : 0;
      u32 n = h ? count - firstHalf : firstHalf;
      u64 at = u64{offset} + u64{from} * bs;
      if (at > kAllOnes32) break;
      u8* okPart = ok ? ok + from : nullptr;
      u32 got = transferOnce(device, block + from, n, shift, static_cast<u32>(at), bs, write);
      if (okPart) std::fill(okPart, okPart + got, u8{1});
      moved += got;
      if (got < n) {
        moved += retryBlocks(device, block + from + got, n - got, shift, static_cast<u32>(at + u64{got} * bs),
                             depth - 1, write, okPart ? okPart + got : nullptr);
      }
    }
    return moved;
  }
  const PMem* memory = transferMemory_.get();
  u32 moved = 0;
  for (u32 k = 0; k < count; ++k) {
    u64 at = u64{offset} + u64{k} * bs;
    bool fits = at + bs <= kAllOnes32 + u64{1};
    bool done = fits && block <= kAllOnes64 - k &&
                transferOnce(device, block + k, 1, shift, static_cast<u32>(at), bs, write) == 1;
    if (done) {
      ++moved;
    } else if (!write && memory && fits && at + bs <= memory->size()) {
      Mem::fill8(memory->addr(static_cast<u32>(at)), 0, bs);
    }
    if (ok) ok[k] = done ? 1 : 0;
  }
  return moved;
}

void MultiSparsaTaskImpl::addWriteErrors(u32 target, u64 count) {
  if (count == 0 || target >= counters_.size()) return;
  u64 before = counters_[target].writeErrors.fetch_add(count, std::memory_order_relaxed);
  u64 after = before + count;
  if (!reachedThreshold(before) && reachedThreshold(after)) {
    elog(kLogWarning)->print("Reaching write error limit at ").hex().print(after).endl();
  }
}

void MultiSparsaTaskImpl::addProvisional(u32 target, u64 first, u64 last) {
  if (target >= provisional_.size() || first > last) return;
  std::map<u64, u64>& blocks = provisional_[target];
  // Chunks come in ascending order: a range that continues the last one
  // extends it, so that a target whose every write fails stays one entry.
  if (!blocks.empty()) {
    auto lastRange = std::prev(blocks.end());
    if (lastRange->second != kAllOnes64 && lastRange->second + 1 == first) {
      lastRange->second = last;
      return;
    }
  }
  auto [it, inserted] = blocks.try_emplace(first, last);
  if (!inserted) it->second = std::max(it->second, last);
}

void MultiSparsaTaskImpl::takeProvisional(u32 target, u64 first, u32 count, u8* mask) {
  std::fill(mask, mask + count, u8{0});
  if (target >= provisional_.size() || count == 0) return;
  std::map<u64, u64>& blocks = provisional_[target];
  const u64 last = first + (count - 1);
  auto it = blocks.upper_bound(first);
  if (it != blocks.begin() && std::prev(it)->second >= first) --it;
  while (it != blocks.end() && it->first <= last) {
    const u64 a = it->first;
    const u64 b = it->second;
    const u64 from = std::max(a, first);
    const u64 to = std::min(b, last);
    std::fill(mask + (from - first), mask + (to - first) + 1, u8{1});
    it = blocks.erase(it);
    // What lies outside the step stays provisional.
    if (a < first) blocks.emplace(a, first - 1);
    if (b > last) it = blocks.emplace(last + 1, b).first;
  }
}

void MultiSparsaTaskImpl::settleProvisional() {
  for (u32 i = 0; i < provisional_.size(); ++i) {
    u64 left = 0;
    for (const auto& [first, last] : provisional_[i]) left += last - first + 1;
    provisional_[i].clear();
    if (left == 0) continue;
    elog(kLogError)->print("Target ").hex().print(i).print(": ").hex().print(left)
        .print(" blocks were not written and are not retried").endl();
    addWriteErrors(i, left);
  }
}

void MultiSparsaTaskImpl::flushTargets(const char* after) {
  for (u32 i = 0; i < targetDevices_.size() && i < flushPending_.size(); ++i) {
    if (!flushPending_[i]) continue;
    flushPending_[i] = 0;
    const Ref<BlockDev>& d = targetDevices_[i];
    if (!d) continue;
    const u64 written = counters_[i].sectorsWritten.load(std::memory_order_relaxed);
    const u64 since = written - std::min(written, flushedWritten_[i]);
    flushedWritten_[i] = written;
    if (d->flush()) continue;
    const u64 lost = std::max<u64>(since, 1);
    elog(kLogError)->print("Flushing target ").hex().print(i).print(" after ").print(after)
        .print(" failed: ").hex().print(lost).print(" written blocks may not be on the medium").endl();
    addWriteErrors(i, lost);
  }
}

// ---- the copy pass ----

bool MultiSparsaTaskImpl::copyPass() {
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  const u32 bs = sourceBlockSize_;
  retryList_.clear();
  for (std::map<u64, u64>& p : provisional_) p.clear();

  PassDevices devices(sourceDevice_, targetDevices_, &transferMemory_);
  PassLayout layout;
  if (!preparePass("Copy pass", 2, kAllOnes64, &layout)) return false;
  const u32 chunk = layout.chunk;
  const u32 chunkBlocks = layout.chunkBlocks;
  const std::vector<u64>& targetBlocks = layout.targetBlocks;
  const std::vector<u8>& usable = layout.usable;
  chunkBytes_.store(chunk, std::memory_order_relaxed);
  sourceDevice_->setDmaMemory(transferMemory_);
  for (const Ref<BlockDev>& d : targetDevices_) {
    if (d) d->setDmaMemory(transferMemory_);
  }
  if (!devices.startAsync()) return passCannotRun("Copy pass", "the transfer threads cannot be started");

  sectorsToCopy_.store(overallSectors_, std::memory_order_relaxed);
  sectorsDone_.store(0, std::memory_order_relaxed);
  readErrors_.store(0, std::memory_order_relaxed);
  // Write errors are not cleared: planning counts the blocks it could not
  // place, and they stay counted.
  for (u32 i = 0; i < targetCount && i < flushPending_.size(); ++i) {
    flushPending_[i] = 1;
    flushedWritten_[i] = counters_[i].sectorsWritten.load(std::memory_order_relaxed);
  }

  // The chunk whose writes are in flight.
  struct Pending {
    const CopyRun* run = nullptr;
    u64 pos = 0;
    u32 count = 0;
    u32 offset = 0;
  } prev;
  struct TargetWrite {
    bool started = false;
    u64 start = 0;
    u32 count = 0;
  };
  std::vector<TargetWrite> writes(targetCount);
  // Which blocks of a short write the retry moved; one buffer for the pass.
  std::vector<u8> moved(chunkBlocks, 0);
  const bool rescue = rescue_;

  // Collects the previous chunk's writes. A short write is retried at once
  // by bisection and counts the blocks that still fail; in rescue mode it
  // is left to the rescue pass instead, its blocks provisional until then.
  // Without `retry` (the pass is cancelled) the unwritten blocks count as
  // they are.
  auto collect = [&](bool retry) {
    if (!prev.run) return;
    for (u32 i = 0; i < targetCount; ++i) {
      TargetWrite& w = writes[i];
      if (!w.started) continue;
      w.started = false;
      const u32 written = std::min(devices.targetAsync[i]->waitWrite(), w.count);
      u64 done = written;
      u64 end = written;  // the blocks from the start up to the last one written
      if (written < w.count) {
        const u32 rest = w.count - written;
        const u64 first = prev.pos + written;
        if (!retry) {
          addWriteErrors(i, rest);
        } else if (rescue) {
          addProvisional(i, first, first + (rest - 1));
          addRetry(retryList_, *prev.run, prev.pos, prev.count);
        } else {
          u64 offset = u64{prev.offset} + u64{written} * bs;
          u32 again = retryBlocks(targetDevices_[i], first, rest, prev.run->shiftFor(i),
                                  static_cast<u32>(offset), kRetryDepth, true, moved.data());
          addWriteErrors(i, rest - std::min(again, rest));
          done += again;
          for (u32 k = rest; k > 0; --k) {
            if (moved[k - 1]) {
              end = written + k;
              break;
            }
          }
        }
      }
      TargetCounters& c = counters_[i];
      c.sectorsWritten.fetch_add(done, std::memory_order_relaxed);
      c.position.store(w.start + end, std::memory_order_relaxed);
    }
    sectorsDone_.fetch_add(prev.count, std::memory_order_relaxed);
    prev.run = nullptr;
  };

  u32 half = 0;
  for (const auto& [key, run] : copyList_) {
    if (allTargetsFailed()) break;
    for (u64 pos = run.first; pos <= run.last;) {
      if (allTargetsFailed()) break;
      if (!waitWhilePaused()) {
        collect(false);
        return false;
      }
      throttleStep();
      const u32 n = static_cast<u32>(std::min<u64>(run.last - pos + 1, chunkBlocks));
      const u32 offset = half * chunk;
      const bool reading = devices.sourceAsync->startRead(pos, n, offset);
      if (reading && !overlapped_.load(std::memory_order_relaxed)) devices.sourceAsync->waitIdle();

      collect(true);

      u32 got = reading ? std::min(devices.sourceAsync->waitRead(), n) : 0;
      if (got < n) {
        if (rescue) {
          readErrors_.fetch_add(n, std::memory_order_relaxed);
          addRetry(retryList_, run, pos, n);
          // Until the rescue pass reads them, the unread blocks go out as
          // zeros rather than as what an earlier chunk left in this half.
          Mem::fill8(transferMemory_->addr(offset + got * bs), 0, u64{n - got} * bs);
        } else {
          u32 again = retryTransfer(sourceDevice_, pos + got, n - got, 0, offset + got * bs,
                                    kRetryDepth, false);
          readErrors_.fetch_add(n - got - std::min(again, n - got), std::memory_order_relaxed);
        }
      }

      bool anyLeft = false;
      for (u32 i = 0; i < targetCount; ++i) {
        if (reachedThreshold(counters_[i].writeErrors.load(std::memory_order_relaxed))) continue;
        anyLeft = true;
        u64 start = 0;
        Placement p = usable[i] ? place(pos, run.shiftFor(i), targetBlocks[i], &start)
                                : Placement::Unplaced;
        if (p == Placement::Skip) continue;
        if (p == Placement::Unplaced) {
          addWriteErrors(i, n);
          continue;
        }
        TargetWrite& w = writes[i];
        w.start = start;
        w.count = fitOnTarget(n, start, targetBlocks[i]);
        w.started = devices.targetAsync[i]->startWrite(start, w.count, offset);
        if (!w.started) {
          addWriteErrors(i, w.count);
        } else if (!overlapped_.load(std::memory_order_relaxed)) {
          devices.targetAsync[i]->waitIdle();
        }
      }
      if (!anyLeft) break;  // nothing was started, nothing is left to collect
      prev = Pending{&run, pos, n, offset};
      pos += n;
      if (pos == 0) break;  // the run ended at the last block number
      half ^= 1;
    }
  }
  // The last chunk is treated like every other: its short writes are retried
  // or listed as well.
  collect(true);
  // Nothing is in flight any more; what the targets accepted goes to their
  // media before anything reads them back.
  devices.stopAsync();
  flushTargets("the copy pass");
  elog(kLogInfo)->print("Verify: ").hex().print(static_cast<u32>(verify_)).endl();
  postProcessNeeded_.store(areas_ || !providers_.empty(), std::memory_order_relaxed);
  return true;
}

bool MultiSparsaTaskImpl::retryPending() { return !retryList_.empty(); }

// ---- the rescue pass ----

bool MultiSparsaTaskImpl::rescuePass() {
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  const u32 bs = sourceBlockSize_;
  PassDevices devices(sourceDevice_, targetDevices_, &transferMemory_);
  PassLayout layout;
  if (!preparePass("Rescue pass", 2, kAllOnes64, &layout)) return false;
  const std::vector<u64>& targetBlocks = layout.targetBlocks;
  const std::vector<u8>& usable = layout.usable;
  sourceDevice_->setDmaMemory(transferMemory_);
  for (u32 i = 0; i < targetCount; ++i) {
    if (!targetDevices_[i]) continue;
    targetDevices_[i]->setDmaMemory(transferMemory_);
    if (i < flushPending_.size()) flushPending_[i] = 1;
  }
  // The rescue pass goes one step at a time through the whole buffer.
  const u32 stepBlocks = std::min<u32>(kRescueStepBlocks, 2 * layout.chunkBlocks);
  std::vector<u8> readOk(stepBlocks, 0), writeOk(stepBlocks, 0), wasProvisional(stepBlocks, 0);

  const u64 savedDone = sectorsDone_.load(std::memory_order_relaxed);
  sectorsDone_.store(0, std::memory_order_relaxed);
  readErrors_.store(0, std::memory_order_relaxed);
  // The copy pass's write errors stay: a target that failed stays failed.
  sectorsToCopy_.store(copyListSectors(retryList_), std::memory_order_relaxed);
  // On every way out: the progress of the copy pass is shown again, and
  // what was not served stays unwritten.
  auto finish = [&] {
    sectorsToCopy_.store(overallSectors_, std::memory_order_relaxed);
    sectorsDone_.store(savedDone, std::memory_order_relaxed);
    settleProvisional();
  };

  for (const auto& [key, run] : retryList_) {
    for (u64 pos = run.first; pos <= run.last;) {
      if (!waitWhilePaused()) {
        finish();
        return false;
      }
      const u32 n = static_cast<u32>(std::min<u64>(run.last - pos + 1, stepBlocks));
      u32 got = moveBlocks(sourceDevice_, pos, n, 0, 0, false, readOk.data());
      readErrors_.fetch_add(n - std::min(got, n), std::memory_order_relaxed);
      for (u32 i = 0; i < targetCount; ++i) {
        if (reachedThreshold(counters_[i].writeErrors.load(std::memory_order_relaxed))) continue;
        u64 start = 0;
        Placement p = usable[i] ? place(pos, run.shiftFor(i), targetBlocks[i], &start)
                                : Placement::Unplaced;
        if (p != Placement::Place) continue;  // unplaced blocks were counted by the copy pass
        const u32 count = fitOnTarget(n, start, targetBlocks[i]);
        takeProvisional(i, pos, count, wasProvisional.data());
        std::fill(writeOk.begin(), writeOk.begin() + count, u8{0});
        // Only blocks read now are written: a block that fails again keeps
        // what the copy pass left on the target, which is its data when the
        // copy pass read it and zeros when it never could. Writing the
        // zeros of a failed re-read would destroy a block that a flaky
        // medium gave up once already.
        for (u32 k = 0; k < count;) {
          if (!readOk[k]) {
            ++k;
            continue;
          }
          u32 e = k;
          while (e < count && readOk[e]) ++e;
          moveBlocks(targetDevices_[i], pos + k, e - k, run.shiftFor(i), k * bs, true, writeOk.data() + k);
          k = e;
        }
        // A block stays unwritten when it was read now and its write failed,
        // or when it could not be read now and the copy pass could not
        // write it either.
        u64 unwritten = 0;
        u64 nowWritten = 0;
        for (u32 k = 0; k < count; ++k) {
          if (readOk[k] ? !writeOk[k] : wasProvisional[k]) ++unwritten;
          if (readOk[k] && writeOk[k] && wasProvisional[k]) ++nowWritten;
        }
        addWriteErrors(i, unwritten);
        counters_[i].sectorsWritten.fetch_add(nowWritten, std::memory_order_relaxed);
      }
      sectorsDone_.fetch_add(n, std::memory_order_relaxed);
      pos += n;
      if (pos == 0) break;
    }
  }
  finish();
  flushTargets("the rescue pass");
  return true;
}

// ---- the verify pass ----

bool MultiSparsaTaskImpl::verifyPass() {
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  const u32 bs = sourceBlockSize_;
  // Two halves for the source and for every target. The cap keeps the
  // buffer small, but never so small that a half holds less than one
  // alignment unit.
  const u64 parts = 2 * (u64{targetCount} + 1);
  PassDevices devices(sourceDevice_, targetDevices_, &transferMemory_);
  PassLayout layout;
  if (!preparePass("Verify pass", parts, kVerifyBufferCap, &layout)) return false;
  const u32 chunk = layout.chunk;
  const u32 chunkBlocks = layout.chunkBlocks;
  const std::vector<u64>& targetBlocks = layout.targetBlocks;
  std::vector<u8> usable = layout.usable;
  chunkBytes_.store(chunk, std::memory_order_relaxed);
  sourceDevice_->setDmaMemory(transferMemory_);
  std::vector<u32> targetBase(targetCount, 0);  // where target i's halves begin in the buffer
  for (u32 i = 0; i < targetCount; ++i) {
    const Ref<BlockDev>& d = targetDevices_[i];
    if (!d) continue;
    targetBase[i] = 2 * chunk * (i + 1);
    Ref<PMemSlice> slice = PMemSlice::create(transferMemory_, targetBase[i], 2 * chunk);
    if (!slice) {
      usable[i] = 0;
      continue;
    }
    d->setDmaMemory(slice);
  }
  if (!devices.startAsync()) return passCannotRun("Verify pass", "the transfer threads cannot be started");

  for (TargetCounters& c : counters_) {
    c.verifyCompareErrors.store(0, std::memory_order_relaxed);
    c.verifyReadErrors.store(0, std::memory_order_relaxed);
  }
  sectorsToCopy_.store(overallSectors_, std::memory_order_relaxed);
  sectorsDone_.store(0, std::memory_order_relaxed);
  // Source blocks that cannot be read now are counted as this pass's read
  // errors and never compared: their bytes in the buffer mean nothing.
  readErrors_.store(0, std::memory_order_relaxed);

  struct Pending {
    bool active = false;
    u64 pos = 0;
    u32 count = 0;
    u32 offset = 0;
  } prev;
  struct TargetRead {
    bool started = false;
    u32 count = 0;
    u32 got = 0;
  };
  // The reads of the chunk being examined and of the chunk being read.
  std::vector<TargetRead> prevReads(targetCount), curReads(targetCount);
  // Per block of the examined chunk: the source block was read.
  std::vector<u8> sourceOk(chunkBlocks, 1);
  u32 sourceGot = 0;

  auto eligible = [&](u32 i) {
    const TargetCounters& c = counters_[i];
    return usable[i] && !reachedThreshold(c.writeErrors.load(std::memory_order_relaxed)) &&
           !reachedThreshold(c.verifyReadErrors.load(std::memory_order_relaxed));
  };
  // Takes the results of the previous chunk's reads. A short source read is
  // retried block by block (the source's device is idle now), so that
  // exactly the unreadable blocks are left out of the comparison.
  auto collect = [&] {
    sourceGot = std::min(devices.sourceAsync->waitRead(), prev.count);
    std::fill(sourceOk.begin(), sourceOk.begin() + sourceGot, 1);
    if (sourceGot < prev.count) {
      u32 rest = prev.count - sourceGot;
      u32 again = retryBlocks(sourceDevice_, prev.pos + sourceGot, rest, 0,
                              prev.offset + sourceGot * bs, kRetryDepth, false,
                              sourceOk.data() + sourceGot);
      readErrors_.fetch_add(rest - std::min(again, rest), std::memory_order_relaxed);
    }
    for (u32 i = 0; i < targetCount; ++i) {
      TargetRead& r = prevReads[i];
      if (r.started) r.got = std::min(devices.targetAsync[i]->waitRead(), r.count);
    }
  };
  // Compares the collected chunk; the requests in flight use the other half.
  auto examine = [&] {
    const u8* source = transferMemory_->addr(prev.offset);
    for (u32 i = 0; i < targetCount; ++i) {
      TargetRead& r = prevReads[i];
      if (!r.started) continue;
      r.started = false;
      TargetCounters& c = counters_[i];
      c.verifyReadErrors.fetch_add(r.count - r.got, std::memory_order_relaxed);
      const u8* target = transferMemory_->addr(targetBase[i] + prev.offset);
      if (sourceGot == prev.count && Mem::compare(source, target, u64{r.got} * bs)) continue;
      u64 differing = 0;
      for (u32 k = 0; k < r.got; ++k) {
        if (sourceOk[k] && !Mem::compare(source + u64{k} * bs, target + u64{k} * bs, bs)) ++differing;
      }
      c.verifyCompareErrors.fetch_add(differing, std::memory_order_relaxed);
    }
    sectorsDone_.fetch_add(prev.count, std::memory_order_relaxed);
    prev.active = false;
  };

  u32 half = 0;
  for (const auto& [key, run] : copyList_) {
    for (u64 pos = run.first; pos <= run.last;) {
      if (!waitWhilePaused()) return false;  // the devices finish their requests as they go
      throttleStep();
      if (prev.active) collect();
      const u32 n = static_cast<u32>(std::min<u64>(run.last - pos + 1, chunkBlocks));
      const u32 offset = half * chunk;
      if (!devices.sourceAsync->startRead(pos, n, offset)) {
        return passCannotRun("Verify pass", "a source read could not be started");
      }
      for (u32 i = 0; i < targetCount; ++i) {
        TargetRead& r = curReads[i];
        r.started = false;
        if (!eligible(i)) continue;
        u64 start = 0;
        if (place(pos, run.shiftFor(i), targetBlocks[i], &start) != Placement::Place) continue;
        r.count = fitOnTarget(n, start, targetBlocks[i]);
        r.got = 0;
        r.started = devices.targetAsync[i]->startRead(start, r.count, offset);
        if (!r.started) counters_[i].verifyReadErrors.fetch_add(r.count, std::memory_order_relaxed);
      }
      if (!overlapped_.load(std::memory_order_relaxed)) {
        devices.sourceAsync->waitIdle();
        for (u32 i = 0; i < targetCount; ++i) {
          if (curReads[i].started) devices.targetAsync[i]->waitIdle();
        }
      }
      if (prev.active) examine();
      prevReads.swap(curReads);
      prev = Pending{true, pos, n, offset};
      pos += n;
      if (pos == 0) break;
      half ^= 1;
    }
  }
  if (prev.active) {
    collect();
    examine();
  }
  return true;
}

}  // namespace Orvane14
