// The copy, rescue and verify passes of the clone task: they move what
// planning listed, chunk by chunk, through one transfer buffer shared by the
// source and every target.
//
// The copy and verify passes cut the buffer into a ring of slices and keep
// several of them in flight on every device, each device on its own
// asynchronous device: the source reads run ahead, every target takes the
// slices in order, and a slice is reused only after every request on it
// has been collected. A transfer moves whole chunks of one run at once;
// whatever it reports is settled chunk by chunk, so that the counts are
// those of one transfer per chunk.
#include <algorithm>
#include <vector>

#include "engine/clone/multisparsatask.h"
#include "engine/clone/planning_errors.h"
#include "engine/enginelog.h"
#include "engine/ntfs/ntfsvolume.h"
#include "engine/io/asyncblockdev.h"
#include "engine/io/pmemslice.h"

namespace Orvane14 {

namespace {

// A retry bisects a failed request down to single blocks: 32 halvings take
// any 32-bit count to one block.
constexpr u32 kRetryDepth = 33;
// The rescue pass moves at most this many blocks per step.
constexpr u32 kRescueStepBlocks = 256;
// The verify pass's chunk stays below this whatever the number of targets.
constexpr u32 kVerifyBufferCap = 0x300000;
// A transfer moves up to this much: media are busy with requests of a few
// MiB, and the hand-offs between threads cost nothing worth counting.
constexpr u64 kSliceBytes = 0x200000;
// Slices in the ring: reads run this far ahead of the slowest target.
constexpr u32 kRingSlices = 8;
// A device that still has this many transfers queued is busy for a while
// yet: the pass sleeps until one is down to it, and then hands it the
// slices that came in meanwhile all at once, rather than waking at every
// completion to hand over one.
constexpr u32 kLowWater = 2;
// Asked at no request of a device.
constexpr u32 kNotAsked = kAllOnes32;
// The ring of the copy pass and of the verify pass in all.
constexpr u64 kCopyBudget = 0x1000000;
constexpr u64 kVerifyBudget = 0x3000000;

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

  // One asynchronous device over the source and one over each target,
  // each taking up to `depth` requests and posting `notify` at the
  // completions the pass asks for; the targets' hold the requests behind a
  // short one. False when a thread cannot be started.
  bool startAsync(u32 depth = 1, Ref<Sem> notify = nullptr, const std::atomic<bool>* sourceSample = nullptr) {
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

namespace {

// One slice of the ring: whole chunks of one run, moved as one transfer
// per device.
struct Slice {
  const CopyRun* run = nullptr;
  u64 pos = 0;        // first source block
  u32 blocks = 0;
  u32 offset = 0;     // byte offset of the slice's part in the memory of its devices
  bool started = false;  // its source read was started
  bool cycled = false;   // its wait point and throttle step were taken
  bool running = true;   // its read ended while the task was running
};

// Chunk j of a slice.
struct Chunk {
  u64 pos;
  u32 n;
  u32 offset;
};

Chunk chunkOf(const Slice& s, u32 j, u32 chunkBlocks, u32 bs) {
  const u32 from = j * chunkBlocks;
  return {s.pos + from, std::min(s.blocks - from, chunkBlocks), s.offset + from * bs};
}

u32 chunksIn(const Slice& s, u32 chunkBlocks) { return (s.blocks + chunkBlocks - 1) / chunkBlocks; }

// A request in flight on a target: the slice and where it lands.
struct Issued {
  u64 seq = 0;
  u64 start = 0;
  u32 count = 0;
};

// The requests in flight on one device, oldest first; at most `ring`.
class InFlight {
 public:
  explicit InFlight(u32 ring) : items_(ring) {}
  bool empty() const noexcept { return count_ == 0; }
  u32 size() const noexcept { return count_; }
  // The k-th oldest (k < size()).
  const Issued& at(u32 k) const { return items_[(head_ + k) % items_.size()]; }
  void push(const Issued& i) {
    items_[(head_ + count_) % items_.size()] = i;
    ++count_;
  }
  Issued pop() {
    Issued i = items_[head_];
    head_ = (head_ + 1) % static_cast<u32>(items_.size());
    --count_;
    return i;
  }
  void clear() noexcept { head_ = count_ = 0; }

 private:
  std::vector<Issued> items_;
  u32 head_ = 0;
  u32 count_ = 0;
};

}  // namespace

// ---- the copy pass ----
//
// The transfer buffer is a ring of slices. The source reads run ahead into
// free slices; each target writes the slices in order as their reads come
// in, several requests queued on its device; a slice is free again when
// every target is done with it. The chunk stays the unit of everything the
// pass reports: a transfer that comes back short is settled chunk by chunk
// exactly as if each chunk had been a transfer of its own, and a target's
// requests queued behind a short write wait until that is done, so that no
// write reaches a target after the one that took it to the threshold.
bool MultiSparsaTaskImpl::copyPass() {
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  const u32 bs = sourceBlockSize_;
  retryList_.clear();
  for (std::map<u64, u64>& p : provisional_) p.clear();

  PassDevices devices(sourceDevice_, targetDevices_, &transferMemory_);
  PassLayout layout;
  if (!preparePass("Copy pass", 1, kAllOnes64, kCopyBudget, &layout)) return false;
  const u32 chunk = layout.chunk;
  const u32 chunkBlocks = layout.chunkBlocks;
  const u32 ring = layout.ring;
  const u32 sliceBlocks = layout.sliceChunks * chunkBlocks;
  const std::vector<u64>& targetBlocks = layout.targetBlocks;
  const std::vector<u8>& usable = layout.usable;
  chunkBytes_.store(chunk, std::memory_order_relaxed);
  sourceDevice_->setDmaMemory(transferMemory_);
  for (const Ref<BlockDev>& d : targetDevices_) {
    if (d) d->setDmaMemory(transferMemory_);
  }
  Ref<Sem> notify = Sem::create(0);
  // A source read tells whether the task was running when it ended: what
  // was read before a pause goes to the targets, what came in after it
  // waits for the resume.
  if (!devices.startAsync(ring, notify, &running_)) {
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

  // Which blocks of a short write the retry moved; one buffer for the pass.
  std::vector<u8> moved(chunkBlocks, 0);
  const bool rescue = rescue_;
  AsyncBlockDev& source = *devices.sourceAsync;

  std::vector<Slice> slices(ring);
  std::vector<u8> partDone(u64{ring} * targetCount, 0);
  std::vector<u64> nextPlan(targetCount, 0);
  std::vector<InFlight> inFlight(targetCount, InFlight(ring));
  u64 head = 0;      // the oldest slice still in use
  u64 tail = 0;      // the next slice to fill
  u64 readNext = 0;  // the next slice whose read is collected
  CopyList::const_iterator runAt = copyList_.begin();
  u64 posAt = runAt != copyList_.end() ? runAt->second.first : 0;
  // Set when every target has failed: the chunks up to there count as done.
  bool ending = allTargetsFailed();
  // Set when the task is cancelled: no more reads; the slices read before
  // the pause still go to the targets, as they would have on a resume,
  // and then the pass ends.
  bool draining = false;
  u64 endSeq = 0;
  u32 endChunks = 0;

  auto sliceOf = [&](u64 seq) -> Slice& { return slices[seq % ring]; };
  auto done = [&](u64 seq, u32 i) -> u8& { return partDone[(seq % ring) * targetCount + i]; };
  auto noteAllFailed = [&](u64 seq, u32 chunkIndex) {
    if (ending || !allTargetsFailed()) return;
    ending = true;
    endSeq = seq;
    endChunks = chunkIndex + 1;
  };

  // The outcome of one chunk's write on target i, as the pass has always
  // settled it: a short write is retried at once by bisection and counts
  // the blocks that still fail; in rescue mode it is left to the rescue
  // pass instead, its blocks provisional until then. Without `retry` (the
  // pass is cancelled) the unwritten blocks count as they are.
  auto settleWrite = [&](u32 i, const CopyRun& run, const Chunk& c, u64 start, u32 count, u32 written, bool retry) {
    written = std::min(written, count);
    u64 doneBlocks = written;
    u64 end = written;  // the blocks from the start up to the last one written
    if (written < count) {
      const u32 rest = count - written;
      const u64 first = c.pos + written;
      if (!retry) {
        addWriteErrors(i, rest);
      } else if (rescue) {
        addProvisional(i, first, first + (rest - 1));
        addRetry(retryList_, run, c.pos, c.n);
      } else {
        u64 offset = u64{c.offset} + u64{written} * bs;
        u32 again = retryBlocks(targetDevices_[i], first, rest, run.shiftFor(i), static_cast<u32>(offset),
                                kRetryDepth, true, moved.data());
        addWriteErrors(i, rest - std::min(again, rest));
        doneBlocks += again;
        for (u32 k = rest; k > 0; --k) {
          if (moved[k - 1]) {
            end = written + k;
            break;
          }
        }
      }
    }
    TargetCounters& tc = counters_[i];
    tc.sectorsWritten.fetch_add(doneBlocks, std::memory_order_relaxed);
    tc.position.store(start + end, std::memory_order_relaxed);
  };

  // A slice written to target i from chunk `from` on, the target's device
  // idle: `written` blocks of the transfer that began there have moved. The
  // chunks it covered are done; the one where it stopped is settled; the
  // rest goes again as one transfer, unless the target is done for.
  auto resolveWrite = [&](u32 i, u64 seq, u64 start, u32 written) {
    const Slice& s = sliceOf(seq);
    const s64 shift = s.run->shiftFor(i);
    const u32 chunks = chunksIn(s, chunkBlocks);
    for (u32 j = 0; j < chunks; ++j) {
      const Chunk c = chunkOf(s, j, chunkBlocks, bs);
      const u64 at = start + u64{j} * chunkBlocks;
      if (at >= targetBlocks[i]) break;
      const u32 count = fitOnTarget(c.n, at, targetBlocks[i]);
      if (written >= count) {
        written -= count;
        TargetCounters& tc = counters_[i];
        tc.sectorsWritten.fetch_add(count, std::memory_order_relaxed);
        tc.position.store(at + count, std::memory_order_relaxed);
        continue;
      }
      settleWrite(i, *s.run, c, at, count, written, !draining);
      noteAllFailed(seq, j);
      if (draining || j + 1 >= chunks || reachedThreshold(counters_[i].writeErrors.load(std::memory_order_relaxed))) break;
      const Chunk n = chunkOf(s, j + 1, chunkBlocks, bs);
      const u64 nextAt = at + chunkBlocks;
      if (nextAt >= targetBlocks[i]) break;
      const u32 rest = fitOnTarget(static_cast<u32>(s.pos + s.blocks - n.pos), nextAt, targetBlocks[i]);
      written = transferOnce(targetDevices_[i], n.pos, rest, shift, n.offset, bs, true);
    }
  };

  // A slice that cannot go to target i as one transfer (blocks that cannot
  // be placed): chunk by chunk on the idle device.
  auto writeChunkwise = [&](u32 i, u64 seq) {
    const Slice& s = sliceOf(seq);
    const s64 shift = s.run->shiftFor(i);
    const u32 chunks = chunksIn(s, chunkBlocks);
    for (u32 j = 0; j < chunks; ++j) {
      if (reachedThreshold(counters_[i].writeErrors.load(std::memory_order_relaxed))) break;
      const Chunk c = chunkOf(s, j, chunkBlocks, bs);
      u64 start = 0;
      Placement p = usable[i] ? place(c.pos, shift, targetBlocks[i], &start) : Placement::Unplaced;
      if (p == Placement::Skip) continue;
      if (p == Placement::Unplaced) {
        addWriteErrors(i, c.n);
      } else {
        const u32 count = fitOnTarget(c.n, start, targetBlocks[i]);
        settleWrite(i, *s.run, c, start, count, transferOnce(targetDevices_[i], c.pos, count, shift, c.offset, bs, true),
                    true);
      }
      noteAllFailed(seq, j);
    }
  };

  // A source read that came back short, the source's device idle: the
  // chunks it covered are read; the one where it stopped is retried by
  // bisection (without rescue) or counted whole and listed (rescue), and
  // its unread blocks go out as zeros rather than as what an earlier slice
  // left there; the rest is read again as one transfer.
  auto resolveRead = [&](const Slice& s, u32 got) {
    const u32 chunks = chunksIn(s, chunkBlocks);
    for (u32 j = 0; j < chunks; ++j) {
      const Chunk c = chunkOf(s, j, chunkBlocks, bs);
      if (got >= c.n) {
        got -= c.n;
        continue;
      }
      if (rescue) {
        readErrors_.fetch_add(c.n, std::memory_order_relaxed);
        addRetry(retryList_, *s.run, c.pos, c.n);
        Mem::fill8(transferMemory_->addr(c.offset + got * bs), 0, u64{c.n - got} * bs);
      } else {
        u32 again = retryTransfer(sourceDevice_, c.pos + got, c.n - got, 0, c.offset + got * bs, kRetryDepth, false);
        readErrors_.fetch_add(c.n - got - std::min(again, c.n - got), std::memory_order_relaxed);
      }
      if (j + 1 >= chunks) break;
      const Chunk n = chunkOf(s, j + 1, chunkBlocks, bs);
      got = transferOnce(sourceDevice_, n.pos, static_cast<u32>(s.pos + s.blocks - n.pos), 0, n.offset, bs, false);
    }
  };

  // Before the pass sleeps: the completions it needs in order to go on. A
  // target is woken for when it is down to kLowWater queued writes, before
  // it runs dry; the source's next read while a target waits for slices; a
  // target's next write when the source waits for the slices it holds, or
  // when a slice waits for it to be idle. Every other completion is
  // collected at the next wake-up. While the pass winds down, or runs one
  // transfer at a time, every next completion is asked for. False when
  // one of them has come already (or nothing is outstanding): then there
  // is nothing to sleep for.
  auto askForWake = [&]() -> bool {
    const bool every = draining || ending || !overlapped_.load(std::memory_order_relaxed);
    const bool ringFull = tail - head >= ring;
    bool asked = false;
    bool hungry = false;
    for (u32 i = 0; i < targetCount; ++i) {
      AsyncBlockDev* a = devices.targetAsync[i].get();
      if (!a) continue;
      const u32 n = inFlight[i].size();
      const bool takes = !reachedThreshold(counters_[i].writeErrors.load(std::memory_order_relaxed));
      if (takes && n <= kLowWater && (nextPlan[i] < tail || runAt != copyList_.end())) hungry = true;
      if (n == 0) continue;
      u32 k = n > kLowWater ? n - kLowWater - 1 : ringFull || nextPlan[i] < readNext ? 0 : kNotAsked;
      if (every) k = 0;
      if (k == kNotAsked) continue;
      if (!a->notifyAt(k)) return false;
      asked = true;
    }
    if (source.outstanding() != 0 && (every || hungry || !asked)) {
      if (!source.notifyAt(0)) return false;
      asked = true;
    }
    for (u32 i = 0; i < targetCount && !asked; ++i) {
      AsyncBlockDev* a = devices.targetAsync[i].get();
      if (!a || inFlight[i].empty()) continue;
      if (!a->notifyAt(0)) return false;
      asked = true;
    }
    return asked;
  };

  for (;;) {
    bool progress = false;
    // Reads come back in order; a short one is settled on the idle source.
    while (readNext < tail && (!sliceOf(readNext).started || source.ready())) {
      Slice& s = sliceOf(readNext);
      u32 got = s.started ? std::min(source.waitRead(), s.blocks) : 0;
      s.running = !s.started || source.sampled();
      if (got < s.blocks) {
        source.waitIdle();
        resolveRead(s, got);
      }
      ++readNext;
      progress = true;
    }
    // Every target takes the slices that were read, in order.
    for (u32 i = 0; i < targetCount && !ending; ++i) {
      AsyncBlockDev* a = devices.targetAsync[i].get();
      while (!ending && nextPlan[i] < readNext) {
        const u64 seq = nextPlan[i];
        Slice& s = sliceOf(seq);
        if (!s.cycled) {
          // Read after a pause: it waits for the resume, and a cancelled
          // pass writes nothing from here on.
          if (!s.running && (draining || !waitWhilePaused())) {
            draining = true;
            break;
          }
          throttleStep();
          s.cycled = true;
        }
        if (!a || reachedThreshold(counters_[i].writeErrors.load(std::memory_order_relaxed))) {
          done(seq, i) = 1;
          ++nextPlan[i];
          continue;
        }
        const s64 shift = s.run->shiftFor(i);
        const Chunk last = chunkOf(s, chunksIn(s, chunkBlocks) - 1, chunkBlocks, bs);
        u64 start = 0, lastStart = 0;
        const Placement first = usable[i] ? place(s.pos, shift, targetBlocks[i], &start) : Placement::Unplaced;
        const Placement end = usable[i] ? place(last.pos, shift, targetBlocks[i], &lastStart) : Placement::Unplaced;
        if (first == Placement::Skip && end == Placement::Skip) {
          done(seq, i) = 1;
          ++nextPlan[i];
          continue;
        }
        if (first != Placement::Place || end == Placement::Unplaced) {
          if (!inFlight[i].empty()) break;  // settled in order, on the idle device
          writeChunkwise(i, seq);
          done(seq, i) = 1;
          ++nextPlan[i];
          progress = true;
          continue;
        }
        const u32 count = fitOnTarget(s.blocks, start, targetBlocks[i]);
        if (!a->startWrite(start, count, s.offset)) break;
        if (!overlapped_.load(std::memory_order_relaxed)) a->waitIdle();
        inFlight[i].push({seq, start, count});
        ++nextPlan[i];
        progress = true;
      }
    }
    // Writes come back in order. A short one holds the target's later
    // requests: they are taken back, the short one is settled on the idle
    // device, and the slices behind it are planned again.
    for (u32 i = 0; i < targetCount; ++i) {
      AsyncBlockDev* a = devices.targetAsync[i].get();
      while (!inFlight[i].empty() && a->ready()) {
        const Issued w = inFlight[i].pop();
        const u32 written = std::min(a->waitWrite(), w.count);
        progress = true;
        if (written == w.count) {
          TargetCounters& tc = counters_[i];
          tc.sectorsWritten.fetch_add(written, std::memory_order_relaxed);
          tc.position.store(w.start + written, std::memory_order_relaxed);
          done(w.seq, i) = 1;
          continue;
        }
        a->waitIdle();
        while (!inFlight[i].empty()) {
          inFlight[i].pop();
          a->waitWrite();
        }
        a->resume();
        nextPlan[i] = w.seq + 1;
        resolveWrite(i, w.seq, w.start, written);
        done(w.seq, i) = 1;
      }
    }
    // Slices every target is done with are free again.
    while (head < readNext && !ending) {
      bool all = true;
      for (u32 i = 0; i < targetCount && all; ++i) all = done(head, i) != 0;
      if (!all) break;
      sectorsDone_.fetch_add(sliceOf(head).blocks, std::memory_order_relaxed);
      ++head;
      progress = true;
    }
    // Reads into free slices, in copy-list order, a few queued on the
    // source: the wait point comes before each, so that a paused pass
    // starts nothing more; the slices read before the pause still go to
    // the targets.
    while (!draining && !ending && tail - head < ring && runAt != copyList_.end()) {
      if (!waitWhilePaused()) {
        draining = true;
        break;
      }
      const CopyRun& run = runAt->second;
      Slice& s = sliceOf(tail);
      s.run = &run;
      s.pos = posAt;
      s.blocks = static_cast<u32>(std::min<u64>(run.last - posAt, sliceBlocks - 1) + 1);
      s.offset = static_cast<u32>(tail % ring) * layout.partBytes;
      s.cycled = false;
      s.started = source.startRead(s.pos, s.blocks, s.offset);
      if (!overlapped_.load(std::memory_order_relaxed)) source.waitIdle();
      for (u32 i = 0; i < targetCount; ++i) done(tail, i) = 0;
      ++tail;
      posAt += s.blocks;
      if (posAt == 0 || posAt > run.last) {
        ++runAt;
        if (runAt != copyList_.end()) posAt = runAt->second.first;
      }
      progress = true;
    }
    if (ending) {
      // Nothing more is written: what is in flight comes back (held, or
      // the last requests of targets that were still taking them).
      source.waitIdle();
      for (u32 i = 0; i < targetCount; ++i) {
        AsyncBlockDev* a = devices.targetAsync[i].get();
        while (!inFlight[i].empty()) {
          const Issued w = inFlight[i].pop();
          const u32 written = std::min(a->waitWrite(), w.count);
          if (a->ran()) {
            TargetCounters& tc = counters_[i];
            tc.sectorsWritten.fetch_add(written, std::memory_order_relaxed);
            tc.position.store(w.start + written, std::memory_order_relaxed);
          }
        }
      }
      for (; head < endSeq; ++head) sectorsDone_.fetch_add(sliceOf(head).blocks, std::memory_order_relaxed);
      if (head == endSeq && head < readNext && endChunks > 0) {
        const Slice& s = sliceOf(head);
        sectorsDone_.fetch_add(std::min<u64>(s.blocks, u64{endChunks} * chunkBlocks), std::memory_order_relaxed);
      }
      break;
    }
    if (head == tail && runAt == copyList_.end()) break;
    if (draining && !progress) {
      bool idle = source.outstanding() == 0;
      for (u32 i = 0; i < targetCount && idle; ++i) idle = inFlight[i].empty();
      if (idle) return false;
    }
    if (!progress && askForWake()) notify->wait();
  }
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
    post = m && m->volumeOffset() != kAllOnes64 && ntfsBackupBootSectorMisplaced(targetDevices_[i]);
  }
  postProcessNeeded_.store(post, std::memory_order_relaxed);
  return true;
}

bool MultiSparsaTaskImpl::retryPending() { return !retryList_.empty(); }

// ---- the rescue pass ----

bool MultiSparsaTaskImpl::rescuePass() {
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  const u32 bs = sourceBlockSize_;
  PassDevices devices(sourceDevice_, targetDevices_, &transferMemory_);
  PassLayout layout;
  if (!preparePass("Rescue pass", 1, kAllOnes64, 0, &layout)) return false;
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
//
// The same ring as the copy pass's, with one part per device in every
// slice: the source read and the target reads of a slice are in flight
// together, several slices deep, and a slice is compared as soon as all of
// its reads are in. A target's reads queued behind a short one wait until
// it is counted, so that a target is read no further once its read errors
// reach the threshold.
bool MultiSparsaTaskImpl::verifyPass() {
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  const u32 bs = sourceBlockSize_;
  PassDevices devices(sourceDevice_, targetDevices_, &transferMemory_);
  PassLayout layout;
  if (!preparePass("Verify pass", targetCount + 1, kVerifyBufferCap, kVerifyBudget, &layout)) return false;
  const u32 chunk = layout.chunk;
  const u32 ring = layout.ring;
  const u32 sliceBlocks = layout.sliceChunks * layout.chunkBlocks;
  const u32 region = ring * layout.partBytes;  // one device's parts of every slice
  const std::vector<u64>& targetBlocks = layout.targetBlocks;
  std::vector<u8> usable = layout.usable;
  chunkBytes_.store(chunk, std::memory_order_relaxed);
  sourceDevice_->setDmaMemory(transferMemory_);
  std::vector<u32> targetBase(targetCount, 0);  // where target i's parts begin in the buffer
  for (u32 i = 0; i < targetCount; ++i) {
    const Ref<BlockDev>& d = targetDevices_[i];
    if (!d) continue;
    targetBase[i] = region * (i + 1);
    Ref<PMemSlice> slice = PMemSlice::create(transferMemory_, targetBase[i], region);
    if (!slice) {
      usable[i] = 0;
      continue;
    }
    d->setDmaMemory(slice);
  }
  Ref<Sem> notify = Sem::create(0);
  if (!devices.startAsync(ring, notify)) return passCannotRun("Verify pass", "the transfer threads cannot be started");

  for (TargetCounters& c : counters_) {
    c.verifyCompareErrors.store(0, std::memory_order_relaxed);
    c.verifyReadErrors.store(0, std::memory_order_relaxed);
  }
  sectorsToCopy_.store(overallSectors_, std::memory_order_relaxed);
  sectorsDone_.store(0, std::memory_order_relaxed);
  // Source blocks that cannot be read now are counted as this pass's read
  // errors and never compared: their bytes in the buffer mean nothing.
  readErrors_.store(0, std::memory_order_relaxed);

  struct TargetPart {
    bool issued = false;     // a read was started for the slice
    bool collected = false;  // its result is in (or there is none to wait for)
    u32 count = 0;
    u32 got = 0;
    bool whole = true;       // every block read at the first try
  };
  AsyncBlockDev& source = *devices.sourceAsync;
  std::vector<Slice> slices(ring);
  std::vector<TargetPart> parts(u64{ring} * targetCount);
  // Per slice and block: the source block was read.
  std::vector<u8> sourceOk(u64{ring} * sliceBlocks, 1);
  std::vector<u8> sourceWhole(ring, 1);
  // Per slice, target and block: the target block was read.
  std::vector<u8> targetOk(u64{ring} * targetCount * sliceBlocks, 1);
  std::vector<u64> nextPlan(targetCount, 0);
  std::vector<InFlight> inFlight(targetCount, InFlight(ring));
  u64 head = 0, tail = 0, sourceNext = 0;
  CopyList::const_iterator runAt = copyList_.begin();
  u64 posAt = runAt != copyList_.end() ? runAt->second.first : 0;

  auto sliceOf = [&](u64 seq) -> Slice& { return slices[seq % ring]; };
  auto partOf = [&](u64 seq, u32 i) -> TargetPart& { return parts[(seq % ring) * targetCount + i]; };
  auto eligible = [&](u32 i) {
    const TargetCounters& c = counters_[i];
    return usable[i] && devices.targetAsync[i] && !reachedThreshold(c.writeErrors.load(std::memory_order_relaxed)) &&
           !reachedThreshold(c.verifyReadErrors.load(std::memory_order_relaxed));
  };
  // Compares a slice whose reads are all in.
  auto examine = [&](u64 seq) {
    const Slice& s = sliceOf(seq);
    const u8* src = transferMemory_->addr(s.offset);
    const u8* ok = sourceOk.data() + (seq % ring) * sliceBlocks;
    for (u32 i = 0; i < targetCount; ++i) {
      const TargetPart& r = partOf(seq, i);
      if (!r.issued) continue;
      const u8* target = transferMemory_->addr(targetBase[i] + s.offset);
      if (sourceWhole[seq % ring] && r.whole && Mem::compare(src, target, u64{r.got} * bs)) continue;
      const u8* read = targetOk.data() + ((seq % ring) * targetCount + i) * sliceBlocks;
      u64 differing = 0;
      for (u32 k = 0; k < r.got; ++k) {
        if (ok[k] && read[k] && !Mem::compare(src + u64{k} * bs, target + u64{k} * bs, bs)) ++differing;
      }
      counters_[i].verifyCompareErrors.fetch_add(differing, std::memory_order_relaxed);
    }
    sectorsDone_.fetch_add(s.blocks, std::memory_order_relaxed);
  };

  // Before the pass sleeps: it wakes when every read of the slice kLowWater
  // from the newest is in, so that it compares the slices before it in one
  // go while the devices still have that many reads queued. Running one
  // transfer at a time, or when that slice is in already, it wakes at
  // every device's next completion. False when an asked-for completion
  // has come already (or nothing is outstanding).
  auto askForWake = [&]() -> bool {
    const bool every = !overlapped_.load(std::memory_order_relaxed);
    const u64 wanted = tail - head > kLowWater + 1 ? tail - kLowWater - 1 : head;
    bool asked = false;
    if (!every && sourceNext <= wanted && wanted < tail) {
      if (!source.notifyAt(static_cast<u32>(wanted - sourceNext))) return false;
      asked = true;
    }
    for (u32 i = 0; i < targetCount && !every; ++i) {
      AsyncBlockDev* a = devices.targetAsync[i].get();
      u32 k = 0;
      while (k < inFlight[i].size() && inFlight[i].at(k).seq <= wanted) ++k;
      if (!a || k == 0) continue;
      if (!a->notifyAt(k - 1)) return false;
      asked = true;
    }
    if (asked) return true;
    if (source.outstanding() != 0) {
      if (!source.notifyAt(0)) return false;
      asked = true;
    }
    for (u32 i = 0; i < targetCount; ++i) {
      AsyncBlockDev* a = devices.targetAsync[i].get();
      if (!a || inFlight[i].empty()) continue;
      if (!a->notifyAt(0)) return false;
      asked = true;
    }
    return asked;
  };

  for (;;) {
    bool progress = false;
    while (tail - head < ring && runAt != copyList_.end()) {
      if (!waitWhilePaused()) return false;  // the devices finish their requests as they go
      throttleStep();
      const CopyRun& run = runAt->second;
      Slice& s = sliceOf(tail);
      s.run = &run;
      s.pos = posAt;
      s.blocks = static_cast<u32>(std::min<u64>(run.last - posAt, sliceBlocks - 1) + 1);
      s.offset = static_cast<u32>(tail % ring) * layout.partBytes;
      if (!source.startRead(s.pos, s.blocks, s.offset)) {
        return passCannotRun("Verify pass", "a source read could not be started");
      }
      for (u32 i = 0; i < targetCount; ++i) partOf(tail, i) = TargetPart{};
      ++tail;
      posAt += s.blocks;
      if (posAt == 0 || posAt > run.last) {
        ++runAt;
        if (runAt != copyList_.end()) posAt = runAt->second.first;
      }
      progress = true;
    }
    for (u32 i = 0; i < targetCount; ++i) {
      AsyncBlockDev* a = devices.targetAsync[i].get();
      while (nextPlan[i] < tail) {
        const u64 seq = nextPlan[i];
        const Slice& s = sliceOf(seq);
        TargetPart& r = partOf(seq, i);
        u64 start = 0;
        if (!eligible(i) || place(s.pos, s.run->shiftFor(i), targetBlocks[i], &start) != Placement::Place) {
          r = TargetPart{false, true, 0, 0};
          ++nextPlan[i];
          continue;
        }
        const u32 count = fitOnTarget(s.blocks, start, targetBlocks[i]);
        if (!a->startRead(start, count, s.offset)) break;
        r = TargetPart{true, false, count, 0};
        inFlight[i].push({seq, start, count});
        ++nextPlan[i];
        progress = true;
      }
    }
    if (!overlapped_.load(std::memory_order_relaxed)) {
      source.waitIdle();
      for (u32 i = 0; i < targetCount; ++i) {
        if (devices.targetAsync[i]) devices.targetAsync[i]->waitIdle();
      }
    }
    // A short source read is retried block by block on the idle source, so
    // that exactly the unreadable blocks are left out of the comparison.
    while (sourceNext < tail && source.ready()) {
      const Slice& s = sliceOf(sourceNext);
      const u32 got = std::min(source.waitRead(), s.blocks);
      u8* ok = sourceOk.data() + (sourceNext % ring) * sliceBlocks;
      std::fill(ok, ok + s.blocks, u8{1});
      sourceWhole[sourceNext % ring] = got == s.blocks;
      if (got < s.blocks) {
        source.waitIdle();
        const u32 rest = s.blocks - got;
        u32 again = retryBlocks(sourceDevice_, s.pos + got, rest, 0, s.offset + got * bs, kRetryDepth, false, ok + got);
        readErrors_.fetch_add(rest - std::min(again, rest), std::memory_order_relaxed);
      }
      ++sourceNext;
      progress = true;
    }
    for (u32 i = 0; i < targetCount; ++i) {
      AsyncBlockDev* a = devices.targetAsync[i].get();
      while (!inFlight[i].empty() && a->ready()) {
        const Issued w = inFlight[i].pop();
        TargetPart& r = partOf(w.seq, i);
        r.got = std::min(a->waitRead(), w.count);
        r.collected = true;
        r.whole = r.got == r.count;
        u8* read = targetOk.data() + ((w.seq % ring) * targetCount + i) * sliceBlocks;
        std::fill(read, read + r.count, u8{1});
        progress = true;
        if (r.whole) continue;
        // The reads behind the short one were held: they are planned again
        // with the count that now includes it.
        a->waitIdle();
        // The rest of the slice is read block by block on the idle target,
        // so that the verify read errors count exactly the blocks that
        // cannot be read and every other block is still compared.
        const Slice& s = sliceOf(w.seq);
        u64 unreadable = 0;
        for (u32 k = r.got; k < r.count; ++k) {
          const u64 at = u64{s.offset} + u64{k} * bs;
          const bool got = at <= kAllOnes32 &&
                           transferOnce(targetDevices_[i], w.start + k, 1, 0, static_cast<u32>(at), bs, false) == 1;
          read[k] = got ? 1 : 0;
          if (!got) ++unreadable;
        }
        r.got = r.count;
        counters_[i].verifyReadErrors.fetch_add(unreadable, std::memory_order_relaxed);
        while (!inFlight[i].empty()) {
          partOf(inFlight[i].pop().seq, i) = TargetPart{};
          a->waitRead();
        }
        a->resume();
        nextPlan[i] = w.seq + 1;
      }
    }
    // One slice compared at a time: the slice it frees is read again at
    // once, before the next comparison, so that the devices stay busy.
    if (head < sourceNext) {
      bool all = true;
      for (u32 i = 0; i < targetCount && all; ++i) all = partOf(head, i).collected;
      if (all) {
        examine(head);
        ++head;
        progress = true;
      }
    }
    if (head == tail && runAt == copyList_.end()) break;
    if (!progress && askForWake()) notify->wait();
  }
  return true;
}

}  // namespace Orvane14
