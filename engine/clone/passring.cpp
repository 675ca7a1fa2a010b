// The transfer helpers of the clone task's passes: the transfer buffer and
// its layout, retries of failed transfers by bisection, the write errors
// that wait for the rescue pass, the flush of the targets; the devices of
// a pass and the ring over the copy list that the copy and verify passes
// share.
#include "engine/clone/passring.h"

#include <algorithm>
#include <vector>

#include "engine/clone/planning_errors.h"
#include "engine/enginelog.h"

namespace Orvane14 {

namespace {

// A transfer moves up to this much: media are busy with requests of a few
// MiB, and the hand-offs between threads cost nothing worth counting.
constexpr u64 kSliceBytes = 0x200000;
// Slices in the ring: reads run this far ahead of the slowest target.
constexpr u32 kRingSlices = 8;

}  // namespace

// ---- the devices of a pass ----

PassDevices::~PassDevices() {
  stopAsync();
  if (source_) source_->setDmaMemory(nullptr);
  for (const Ref<BlockDev>& d : targets_) {
    if (d) d->setDmaMemory(nullptr);
  }
  *memory_ = nullptr;
}

bool PassDevices::startAsync(u32 depth, Ref<Sem> notify, const std::atomic<bool>* sourceSample) {
  AsyncBlockDev::Options o;
  o.depth = depth;
  o.notify = notify;
  o.notifyWhenAsked = true;
  o.sample = sourceSample;
  sourceAsync = AsyncBlockDev::create(source_, o);
  if (!sourceAsync) return false;
  o.sample = nullptr;
  o.holdAfterShort = true;
  targetAsync.resize(targets_.size());
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (!targets_[i]) continue;
    targetAsync[i] = AsyncBlockDev::create(targets_[i], o);
    if (!targetAsync[i]) return false;
  }
  return true;
}

void PassDevices::stopAsync() {
  if (sourceAsync) sourceAsync->stop();
  for (const Ref<AsyncBlockDev>& a : targetAsync) {
    if (a) a->stop();
  }
}

// ---- the ring over the copy list ----

MultiSparsaTaskImpl::PassRing::PassRing(MultiSparsaTaskImpl& task, Ledger& ledger, PassDevices& devices,
                                        const PassLayout& layout)
    : TransferRing(layout.ring, static_cast<u32>(task.targetDevices_.size()), ledger),
      task_(task),
      devices_(devices),
      source_(*devices.sourceAsync),
      bs_(task.sourceBlockSize_),
      chunkBlocks_(layout.chunkBlocks),
      sliceBlocks_(layout.sliceChunks * layout.chunkBlocks),
      partBytes_(layout.partBytes),
      targetBlocks_(layout.targetBlocks),
      usable_(layout.usable),
      memory_(*task.transferMemory_),
      slice_(layout.ring),
      runAt_(task.copyList_.begin()),
      posAt_(runAt_ != task.copyList_.end() ? runAt_->second.first : 0) {}

PassSlice& MultiSparsaTaskImpl::PassRing::nextSlice() {
  const CopyRun& run = runAt_->second;
  PassSlice& s = sliceOf(tail_);
  s.run = &run;
  s.pos = posAt_;
  s.blocks = static_cast<u32>(std::min<u64>(run.last - posAt_, sliceBlocks_ - 1) + 1);
  s.offset = index(tail_) * partBytes_;
  s.started = false;
  s.cycled = false;
  s.running = true;
  for (u32 i = 0; i < targets_; ++i) finished(tail_, i) = 0;
  ++tail_;
  posAt_ += s.blocks;
  if (posAt_ == 0 || posAt_ > run.last) {
    ++runAt_;
    if (runAt_ != task_.copyList_.end()) posAt_ = runAt_->second.first;
  }
  return s;
}

bool MultiSparsaTaskImpl::PassRing::askNextCompletion(bool source, bool all, bool* asked) {
  if (source && source_.outstanding() != 0) {
    if (!source_.notifyAt(0)) return false;
    *asked = true;
  }
  for (u32 i = 0; i < targets_ && (all || !*asked); ++i) {
    AsyncBlockDev* a = devices_.targetAsync[i].get();
    if (!a || inFlight_[i].empty()) continue;
    if (!a->notifyAt(0)) return false;
    *asked = true;
  }
  return true;
}

void MultiSparsaTaskImpl::PassRing::takeBackHeld(u32 i, u64 seq, bool write) {
  AsyncBlockDev& a = *devices_.targetAsync[i];
  a.waitIdle();
  while (!inFlight_[i].empty()) {
    inFlight_[i].pop();
    if (write) {
      a.waitWrite();
    } else {
      a.waitRead();
    }
  }
  a.resume();
  nextPlan_[i] = seq + 1;
}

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

bool MultiSparsaTaskImpl::preparePass(const char* pass, u32 devices, u64 cap, u64 budget, PassLayout* layout) {
  const u32 align = transferAlignment_;
  const u32 bs = sourceBlockSize_;
  if (!sourceDevice_ || bs == 0) return passCannotRun(pass, "the source has no device");
  // Every part holds at least one alignment unit, and the whole buffer is
  // addressed with 32-bit offsets.
  const u64 parts = 2 * u64{devices};
  const u64 most = u64{kAllOnes32} / align * align;
  const u64 least = parts * align;
  if (devices == 0 || least > most) return passCannotRun(pass, "too many targets for one transfer buffer");
  u64 size = parts * std::max<u64>(bufferBytes_, align);
  size = std::max(std::min({size, cap, most}), least);
  auto blocksPerPart = [&](const Ref<PMem>& m) { return m ? m->size() / parts / align * align / bs : 0; };

  // The ring: the chunk the request gives, gathered into parts of about
  // kSliceBytes, but no larger than the copy list needs to keep every slice
  // of the ring busy, and no more than the budget in all.
  Ref<PMem> memory;
  const u64 requestedChunk = size / parts / align * align;
  const u64 requestedBlocks = requestedChunk / bs;
  if (!dmaMemory_ && budget != 0 && requestedBlocks != 0) {
    u64 chunks = 0;
    for (const auto& [first, run] : copyList_) {
      const u64 len = run.last - run.first;  // one less than the length: never wraps
      chunks += len / requestedBlocks + 1;
    }
    u64 k = std::max<u64>(1, kSliceBytes / requestedChunk);
    k = std::min(k, std::max<u64>(1, (chunks + kRingSlices - 1) / kRingSlices));
    const u64 perChunkRing = u64{kRingSlices} * devices * requestedChunk;
    if (perChunkRing <= std::min(budget, most)) {
      k = std::min(k, std::min(budget, most) / perChunkRing);
      const u64 want = perChunkRing * k;
      if (want > size) memory = PMem::create(static_cast<u32>(want), true, align);
      if (memory) {
        layout->chunk = static_cast<u32>(requestedChunk);
        layout->chunkBlocks = static_cast<u32>(requestedBlocks);
        layout->ring = kRingSlices;
        layout->sliceChunks = static_cast<u32>(k);
        layout->partBytes = static_cast<u32>(requestedChunk * k);
        elog(kLogInfo)->print("DMA memory size: ").hex().print(memory->size()).endl();
      }
    }
  }
  if (!memory) {
    memory = allocateDmaMemory(static_cast<u32>(size), static_cast<u32>(least), align, true);
    if (memory && memory == dmaMemory_ && blocksPerPart(memory) == 0) {
      elog(kLogInfo)->print(pass).print(": the creator's transfer buffer holds no whole block per part; using one of its own").endl();
      memory = allocateOwnMemory(static_cast<u32>(size), static_cast<u32>(least), align, true);
    }
    if (!memory) return passCannotRun(pass, "no transfer memory");
    layout->chunk = static_cast<u32>(memory->size() / parts) / align * align;
    layout->chunkBlocks = layout->chunk / bs;
    layout->ring = 2;
    layout->sliceChunks = 1;
    layout->partBytes = layout->chunk;
  }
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

}  // namespace Orvane14
