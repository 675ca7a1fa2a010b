/*
 * Carries out block transfers and buffer comparisons as jobs that a pool thread runs. The queuing
 * thread sets a job up, queues it, waits on its semaphore and then reads the results. A transfer
 * walks its run piece by piece, letting the mapper shift, shorten or exclude each piece before the
 * device is called. The return value of run is 0 even on failure, so success has to be judged from
 * the counters or the equal flag.
 */
#include "imaging/tasks/blockjobs.h"

#include <algorithm>
#include <cstring>

#include "platform/text/stdio.h"

namespace Orvane14 {

Ref<BlockTransferJob> BlockTransferJob::create(Ref<BlockDev> device) {
  if (!device) return nullptr;
  return Ref<BlockTransferJob>(new BlockTransferJob(std::move(device)));
}

// Clears the error count here, whereas run resets the done and skipped counts itself; running
// again without a new set-up would add to the old errors.
void BlockTransferJob::setUpWrite(u64 first, u32 count, u32 memoryOffset, Ref<OffsetProvider> mapper) {
  first_ = first;
  count_ = count;
  memoryOffset_ = memoryOffset;
  mapper_ = std::move(mapper);
  destination_ = nullptr;
  source_ = nullptr;
  errors_ = 0;
  writing_ = 1;
}

void BlockTransferJob::setUpRead(u64 first, u32 count, u32 memoryOffset, Ref<OffsetProvider> mapper, u8* destination,
                                 const u8* source) {
  // Must come first: it clears both buffer pointers and marks the job as a write, which the lines
  // below then override.
  setUpWrite(first, count, memoryOffset, std::move(mapper));
  destination_ = destination;
  source_ = source;
  writing_ = 0;
}

void BlockTransferJob::reportFailure(u64 block, s64 delta, u32 count) {
  const char* what = writing_ ? "Write Failed for " : "Read Failed for ";
  Ref<CharPrinter> p = StdIO::stdOutPrinter();
  p->print(what).print("block       = ").hex().print(block).endl();
  p->print(what).print("blockoffset = ").hex().print(delta).endl();
  p->print(what).print("count       = ").hex().print(count).endl();
}

u32 BlockTransferJob::run() {
  done_ = 0;
  skipped_ = 0;
  const u32 bs = device_->blockSize();
  const u64 deviceBlocks = device_->blockCount();
  u64 b = first_;
  bool failed = false;
  s64 delta = 0;
  u32 n = 0;
  // The run must lie inside the 32-bit transfer memory window.
  if (bs == 0 || u64{memoryOffset_} + u64{count_} * bs > kAllOnes32) {
    // The sum is formed in 64 bits so that it can't wrap: 0x800000 blocks of 512 bytes make
    // 0x100000000, which is refused. An empty run is no failure.
    failed = count_ != 0;
  }
  while (!failed && b - first_ < count_) {
    const u64 rel = b - first_;
    n = static_cast<u32>(count_ - rel);
    delta = 0;
    if (mapper_) {
      const OffsetMapping m = mapper_->map(b);
      // A provider read from an image is outside input: a run of no
      // sectors would never advance.
      if (m.count == 0) {
        n = 0;
        failed = true;
        break;
      }
      // With 100 blocks left and a mapping of 30, this turn handles 30 and the next one asks the
      // mapper again.
      if (m.count < n) n = static_cast<u32>(m.count);
      delta = m.delta;
    }
    // Tested before any arithmetic, because this delta is a marker and not a distance.
    if (delta == OffsetProvider::kNotCopied) {
      if (!writing_ && destination_ && source_) {
        const size_t at = static_cast<size_t>(rel) * bs;
        std::memcpy(destination_ + at, source_ + at, size_t{n} * bs);
      }
      skipped_ += n;
      b += n;
      continue;
    }
    // The target block, bounded: a negative result or one past the 64-bit
    // range is past the device.
    u64 t;
    bool inside;
    if (delta < 0) {
      // Negates without overflow even for the lowest 64-bit value; -5 gives 4 + 1 = 5.
      const u64 back = static_cast<u64>(-(delta + 1)) + 1;
      inside = b >= back;
      t = inside ? b - back : 0;
    } else {
      inside = b <= kAllOnes64 - static_cast<u64>(delta);
      t = inside ? b + static_cast<u64>(delta) : 0;
    }
    if (!inside || t >= deviceBlocks) {
      n = 0;
    } else if (deviceBlocks - t < n) {
      // On a device of 1000 blocks, 64 blocks at 990 are cut to 10. Without a mapper, the next
      // turn starts at 1000, gets n = 0 and ends as failed.
      n = static_cast<u32>(deviceBlocks - t);
    }
    if (n == 0) {
      failed = true;
      break;
    }
    const u32 offset = memoryOffset_ + static_cast<u32>(rel) * bs;
    const u32 moved = writing_ ? device_->writeDma(t, n, offset) : device_->readDma(t, n, offset);
    // Capped so that the subtraction below can't wrap.
    const u32 got = std::min(moved, n);
    errors_ += n - got;
    if (got == 0) {
      failed = true;
      break;
    }
    done_ += got;
    b += n;  // blocks that failed inside the run are skipped
  }
  if (failed) reportFailure(b, delta, n);
  // Posted last, and after failures too: the waiting thread reads the results once it wakes and
  // would otherwise wait forever.
  doneSignal_->post();
  return 0;
}

Ref<BlockCompareJob> BlockCompareJob::create() { return Ref<BlockCompareJob>(new BlockCompareJob()); }

void BlockCompareJob::setUp(const u8* first, const u8* second, u32 length) noexcept {
  first_ = first;
  second_ = second;
  length_ = length;
}

u32 BlockCompareJob::run() {
  // Zero length counts as equal even with null pointers; otherwise a null buffer makes the result
  // unequal and memcmp isn't called.
  equal_ = length_ == 0 || (first_ && second_ && std::memcmp(first_, second_, length_) == 0);
  matched_ = equal_ ? length_ : 0;
  doneSignal_->post();
  return 0;
}

}  // namespace Orvane14
