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

#include "engine/io/asyncblockdev.h"
#include "engine/enginelog.h"
#include "engine/clone/multisparsatask.h"
#include "engine/io/pmemslice.h"

namespace Orvane14 {

namespace {

// Every retry splits a failed request in halves twice before it goes block
// by block.
constexpr u32 kRetryDepth = 3;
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

Ref<PMem> MultiSparsaTaskImpl::allocateDmaMemory(u32 size, u32 minimum, u32 step, bool contiguous) {
  if (dmaMemory_) return dmaMemory_;
  if (step == 0) step = transferAlignment_;
  Ref<PMem> memory;
  for (u32 s = size; s >= minimum && s != 0; s -= step) {
    memory = PMem::create(s, contiguous, transferAlignment_);
    if (memory || s < step) break;
  }
  if (memory) elog(kLogInfo)->print("DMA memory size: ").hex().print(memory->size()).endl();
  return memory;
}

u32 MultiSparsaTaskImpl::retryTransfer(Ref<BlockDev> device, u64 block, u32 count, s64 shift,
                                       u32 offset, u32 depth, bool write) {
  return retryBlocks(device, block, count, shift, offset, depth, write, nullptr);
}

u32 MultiSparsaTaskImpl::retryBlocks(const Ref<BlockDev>& device, u64 block, u32 count, s64 shift,
                                     u32 offset, u32 depth, bool write, u8* ok) {
  if (!device || count == 0) return 0;
  const u32 bs = device->blockSize();
  if (bs == 0) return 0;
  if (depth > 1 && count > 1) {
    u32 firstHalf = count / 2;
    u64 secondOffset = u64{offset} + u64{firstHalf} * bs;
    if (secondOffset > kAllOnes32) return 0;
    u32 moved = retryBlocks(device, block, firstHalf, shift, offset, depth - 1, write, ok);
    return moved + retryBlocks(device, block + firstHalf, count - firstHalf, shift,
                               static_cast<u32>(secondOffset), depth - 1, write,
                               ok ? ok + firstHalf : nullptr);
  }
  const PMem* memory = transferMemory_.get();
  u32 moved = 0;
  for (u32 k = 0; k < count; ++k) {
    u64 at = u64{offset} + u64{k} * bs;
    bool fits = at + bs <= kAllOnes32 + u64{1};
    bool done = false;
    if (fits && block <= kAllOnes64 - k) {
      u64 b = block + k;
      if (write) {
        u64 target = 0;
        // The caller checked the first block; later ones are checked again so
        // that no request ever wraps.
        if (place(b, shift, kAllOnes64, &target) == Placement::Place) {
          done = device->writeDma(target, 1, static_cast<u32>(at)) == 1;
        }
      } else {
        done = device->readDma(b, 1, static_cast<u32>(at)) == 1;
      }
    }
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

// ---- the copy pass ----

bool MultiSparsaTaskImpl::copyPass() {
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  const u32 align = transferAlignment_;
  const u32 bs = sourceBlockSize_;
  retryList_.clear();

  u32 wanted = std::max(bufferBytes_, align);
  wanted = wanted > kAllOnes32 / 2 ? (kAllOnes32 / 2) / align * align : wanted;
  transferMemory_ = allocateDmaMemory(2 * wanted, 2 * align, align, true);
  PassDevices devices(sourceDevice_, targetDevices_, &transferMemory_);
  if (!transferMemory_ || !sourceDevice_ || bs == 0) {
    elog(kLogError)->print("Copy pass: no transfer memory, nothing is copied").endl();
    return false;
  }
  const u32 chunk = transferMemory_->size() / 2 / align * align;
  const u32 chunkBlocks = chunk / bs;
  if (chunkBlocks == 0) {
    elog(kLogError)->print("Copy pass: the transfer memory holds no whole block").endl();
    return false;
  }
  chunkBytes_.store(chunk, std::memory_order_relaxed);
  sourceDevice_->setDmaMemory(transferMemory_);
  for (const Ref<BlockDev>& d : targetDevices_) {
    if (d) d->setDmaMemory(transferMemory_);
  }
  if (!devices.startAsync()) {
    elog(kLogError)->print("Copy pass: the transfer threads cannot be started").endl();
    return false;
  }

  // What the pass needs of each target, read once: a target whose blocks are
  // not the source's size cannot take the source's blocks one for one.
  std::vector<u64> targetBlocks(targetCount, 0);
  std::vector<u8> usable(targetCount, 0);
  for (u32 i = 0; i < targetCount; ++i) {
    const Ref<BlockDev>& d = targetDevices_[i];
    if (!d) continue;
    targetBlocks[i] = d->blockCount();
    usable[i] = d->blockSize() == bs;
    if (!usable[i]) {
      elog(kLogError)->print("Block size of target ").hex().print(i).print(" differs from the source's").endl();
    }
  }

  sectorsToCopy_.store(overallSectors_, std::memory_order_relaxed);
  sectorsDone_.store(0, std::memory_order_relaxed);
  readErrors_.store(0, std::memory_order_relaxed);
  // Write errors are not cleared: planning counts the blocks it could not
  // place, and they stay counted.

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
  const bool rescue = rescue_;

  // Collects the previous chunk's writes. With `retry`, a short write is
  // listed for the rescue pass (rescue mode) or rewritten block by block.
  auto collect = [&](bool retry) {
    if (!prev.run) return;
    for (u32 i = 0; i < targetCount; ++i) {
      TargetWrite& w = writes[i];
      if (!w.started) continue;
      w.started = false;
      u32 written = std::min(devices.targetAsync[i]->waitWrite(), w.count);
      TargetCounters& c = counters_[i];
      c.sectorsWritten.fetch_add(written, std::memory_order_relaxed);
      c.position.store(w.start + written, std::memory_order_relaxed);
      if (written == w.count) continue;
      addWriteErrors(i, w.count - written);
      if (!retry) continue;
      if (rescue) {
        addRetry(retryList_, *prev.run, prev.pos, w.count);
      } else {
        u64 offset = u64{prev.offset} + u64{written} * bs;
        retryTransfer(targetDevices_[i], prev.pos + written, w.count - written,
                      prev.run->shiftFor(i), static_cast<u32>(offset), kRetryDepth, true);
      }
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
          readErrors_.fetch_add(n - got - again, std::memory_order_relaxed);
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
  elog(kLogInfo)->print("Verify: ").hex().print(static_cast<u32>(verify_)).endl();
  postProcessNeeded_.store(areas_ || !providers_.empty(), std::memory_order_relaxed);
  return true;
}

bool MultiSparsaTaskImpl::retryPending() { return !retryList_.empty(); }

// ---- the rescue pass ----

bool MultiSparsaTaskImpl::rescuePass() {
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  const u32 align = transferAlignment_;
  const u32 bs = sourceBlockSize_;
  u32 wanted = std::max(bufferBytes_, align);
  wanted = wanted > kAllOnes32 / 2 ? (kAllOnes32 / 2) / align * align : wanted;
  transferMemory_ = allocateDmaMemory(2 * wanted, 2 * align, align, true);
  PassDevices devices(sourceDevice_, targetDevices_, &transferMemory_);
  if (!transferMemory_ || !sourceDevice_ || bs == 0 || transferMemory_->size() < bs) {
    elog(kLogError)->print("Rescue pass: no transfer memory, nothing is retried").endl();
    return false;
  }
  sourceDevice_->setDmaMemory(transferMemory_);
  std::vector<u64> targetBlocks(targetCount, 0);
  std::vector<u8> usable(targetCount, 0);
  for (u32 i = 0; i < targetCount; ++i) {
    const Ref<BlockDev>& d = targetDevices_[i];
    if (!d) continue;
    d->setDmaMemory(transferMemory_);
    targetBlocks[i] = d->blockCount();
    usable[i] = d->blockSize() == bs;
  }
  const u32 stepBlocks = std::min(kRescueStepBlocks, transferMemory_->size() / bs);
  std::vector<u8> readOk(stepBlocks, 0);

  const u64 savedDone = sectorsDone_.load(std::memory_order_relaxed);
  sectorsDone_.store(0, std::memory_order_relaxed);
  readErrors_.store(0, std::memory_order_relaxed);
  // The copy pass's write errors stay: a target that failed stays failed.
  sectorsToCopy_.store(copyListSectors(retryList_), std::memory_order_relaxed);
  auto restoreProgress = [&] {
    sectorsToCopy_.store(overallSectors_, std::memory_order_relaxed);
    sectorsDone_.store(savedDone, std::memory_order_relaxed);
  };

  for (const auto& [key, run] : retryList_) {
    for (u64 pos = run.first; pos <= run.last;) {
      if (!waitWhilePaused()) {
        restoreProgress();
        return false;
      }
      const u32 n = static_cast<u32>(std::min<u64>(run.last - pos + 1, stepBlocks));
      u32 got = retryBlocks(sourceDevice_, pos, n, 0, 0, kRetryDepth, false, readOk.data());
      readErrors_.fetch_add(n - std::min(got, n), std::memory_order_relaxed);
      for (u32 i = 0; i < targetCount; ++i) {
        if (reachedThreshold(counters_[i].writeErrors.load(std::memory_order_relaxed))) continue;
        u64 start = 0;
        Placement p = usable[i] ? place(pos, run.shiftFor(i), targetBlocks[i], &start)
                                : Placement::Unplaced;
        if (p != Placement::Place) continue;  // unplaced blocks were counted by the copy pass
        u32 count = fitOnTarget(n, start, targetBlocks[i]);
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
          u32 len = e - k;
          u32 written = retryTransfer(targetDevices_[i], pos + k, len, run.shiftFor(i), k * bs,
                                      kRetryDepth, true);
          addWriteErrors(i, len - std::min(written, len));
          k = e;
        }
      }
      sectorsDone_.fetch_add(n, std::memory_order_relaxed);
      pos += n;
      if (pos == 0) break;
    }
  }
  restoreProgress();
  return true;
}

// ---- the verify pass ----

bool MultiSparsaTaskImpl::verifyPass() {
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  const u32 align = transferAlignment_;
  const u32 bs = sourceBlockSize_;
  // Two halves for the source and for every target. The cap keeps the
  // buffer small, but never so small that a half holds less than one
  // alignment unit.
  const u64 parts = 2 * (u64{targetCount} + 1);
  const u64 least = parts * align;
  u64 size = std::min<u64>(parts * std::max<u64>(bufferBytes_, align), kVerifyBufferCap);
  size = std::max(size, least);
  if (size > kAllOnes32 / 2) {
    elog(kLogError)->print("Verify pass: too many targets for one transfer buffer").endl();
    return false;
  }
  transferMemory_ = allocateDmaMemory(static_cast<u32>(size), static_cast<u32>(least), align, true);
  PassDevices devices(sourceDevice_, targetDevices_, &transferMemory_);
  if (!transferMemory_ || !sourceDevice_ || bs == 0) {
    elog(kLogError)->print("Verify pass: no transfer memory, nothing is verified").endl();
    return false;
  }
  const u32 chunk = static_cast<u32>(transferMemory_->size() / parts) / align * align;
  const u32 chunkBlocks = chunk / bs;
  if (chunkBlocks == 0) {
    elog(kLogError)->print("Verify pass: the transfer memory holds no whole block").endl();
    return false;
  }
  chunkBytes_.store(chunk, std::memory_order_relaxed);
  sourceDevice_->setDmaMemory(transferMemory_);
  std::vector<u64> targetBlocks(targetCount, 0);
  std::vector<u8> usable(targetCount, 0);
  std::vector<u32> targetBase(targetCount, 0);  // where target i's halves begin in the buffer
  for (u32 i = 0; i < targetCount; ++i) {
    const Ref<BlockDev>& d = targetDevices_[i];
    if (!d) continue;
    targetBase[i] = 2 * chunk * (i + 1);
    Ref<PMemSlice> slice = PMemSlice::create(transferMemory_, targetBase[i], 2 * chunk);
    if (!slice) continue;
    d->setDmaMemory(slice);
    targetBlocks[i] = d->blockCount();
    usable[i] = d->blockSize() == bs;
  }
  if (!devices.startAsync()) {
    elog(kLogError)->print("Verify pass: the transfer threads cannot be started").endl();
    return false;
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
        elog(kLogError)->print("Verify pass: a source read could not be started").endl();
        return false;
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
