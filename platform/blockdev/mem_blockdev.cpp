/*
 * Keeps a device's blocks in one byte vector and, separately, wraps any device so that its
 * transfers stop short or fail on demand. In the memory device a transfer is shortened to the
 * device's end and then copied; the DMA forms find their address in the shared memory and take the
 * same path. In the wrapper a transfer asks allowed() how many blocks may move, forwards that many
 * and books the result in account(), whose running total feeds the write limit.
 */
#include "platform/blockdev/mem_blockdev.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/core/thread.h"

namespace Orvane14 {

// ---- MemBlockDev ----

MemBlockDev::MemBlockDev(u32 blockSize, u64 blockCount)
    : blockSize_(blockSize), blockCount_(blockCount) {}

Ref<MemBlockDev> MemBlockDev::create(u32 blockSize, u64 blockCount) {
  // Zero is refused first because the next check divides by the block size. Dividing the limit
  // avoids a product that could wrap: with 512-byte blocks, up to 2^31 blocks pass.
  if (blockSize == 0) return nullptr;
  // The byte count must fit a size_t and stay reasonable for a test fake.
  if (blockCount > (u64{1} << 40) / blockSize) return nullptr;
  Ref<MemBlockDev> dev(new MemBlockDev(blockSize, blockCount));
  try {
    dev->bytes_.assign(static_cast<size_t>(blockCount * blockSize), 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return dev;
}

u64 MemBlockDev::fit(u64 block, u32 count) const noexcept {
  if (count == 0 || block >= blockCount_) return 0;
  // The check above keeps this subtraction from wrapping. With 100 blocks, 5 from block 98 give 2.
  return std::min<u64>(count, blockCount_ - block);
}

// Hands out its own reference under the lock, so a transfer keeps its memory alive while
// setDmaMemory() swaps in another.
Ref<PMem> MemBlockDev::dma() const {
  std::lock_guard<std::mutex> g(dmaMutex_);
  return dma_;
}

u32 MemBlockDev::read(u64 block, u32 count, void* buffer) {
  u64 n = fit(block, count);
  if (n == 0) return 0;
  std::memcpy(buffer, bytes_.data() + block * blockSize_, static_cast<size_t>(n * blockSize_));
  reads_.fetch_add(1, std::memory_order_relaxed);
  return static_cast<u32>(n);
}

u32 MemBlockDev::write(u64 block, u32 count, const void* buffer) {
  u64 n = fit(block, count);
  if (n == 0) return 0;
  std::memcpy(bytes_.data() + block * blockSize_, buffer, static_cast<size_t>(n * blockSize_));
  writes_.fetch_add(1, std::memory_order_relaxed);
  return static_cast<u32>(n);
}

u32 MemBlockDev::readDma(u64 block, u32 count, u32 offset) {
  Ref<PMem> m = dma();
  if (!dmaFits(m.get(), offset, count, blockSize_)) return 0;
  return read(block, count, m->addr(offset));
}

u32 MemBlockDev::writeDma(u64 block, u32 count, u32 offset) {
  Ref<PMem> m = dma();
  if (!dmaFits(m.get(), offset, count, blockSize_)) return 0;
  return write(block, count, m->addr(offset));
}

bool MemBlockDev::setDmaMemory(Ref<PMem> memory) {
  std::lock_guard<std::mutex> g(dmaMutex_);
  dma_ = std::move(memory);
  return true;
}

void MemBlockDev::setFlags(u32 flags) {
  if (flags & (kFlagUpdate | kFlagDismount)) return;
  flags_.store(flags, std::memory_order_relaxed);
}

// ---- FaultyBlockDev ----

Ref<FaultyBlockDev> FaultyBlockDev::create(Ref<BlockDev> inner) {
  if (!inner) return nullptr;
  return Ref<FaultyBlockDev>(new FaultyBlockDev(std::move(inner)));
}

void FaultyBlockDev::failReads(u64 first, u64 last) {
  std::lock_guard<std::mutex> g(configMutex_);
  badReads_.push_back({std::min(first, last), std::max(first, last)});
}

void FaultyBlockDev::failWrites(u64 first, u64 last) {
  std::lock_guard<std::mutex> g(configMutex_);
  badWrites_.push_back({std::min(first, last), std::max(first, last)});
}

// The counters are kept, written_ among them: with 10 blocks written before, a later
// failWritesAfter(12) leaves room for 2.
void FaultyBlockDev::heal() {
  std::lock_guard<std::mutex> g(configMutex_);
  badReads_.clear();
  badWrites_.clear();
  cap_.store(0);
  writeLimit_.store(kAllOnes64);
  delayMs_.store(0);
  failFlush_.store(false);
}

// Each step can only lower n, so the order of the ranges does not matter. A read of 8 blocks from
// block 10 with a cap of 6 and bad blocks 13..14 drops to 6, then to 3.
u32 FaultyBlockDev::allowed(u64 block, u32 count, bool write) {
  if (u32 ms = delayMs_.load()) Thd::sleep(ms);
  u64 n = count;
  if (u32 cap = cap_.load(); cap != 0) n = std::min<u64>(n, cap);
  {
    std::lock_guard<std::mutex> g(configMutex_);
    for (const Range& r : write ? badWrites_ : badReads_) {
      // Blocks of [block, block + n) before the first bad one, computed
      // without block + n, which wraps for the identify block.
      if (r.last < block) continue;
      if (r.first > block && r.first - block >= n) continue;
      n = r.first <= block ? 0 : r.first - block;
    }
  }
  if (write) {
    // The comparison guards the subtraction, as a limit may be set below what is already written.
    // Limit 100 with 97 written lets 3 through.
    u64 limit = writeLimit_.load();
    u64 done = written_.load();
    n = std::min<u64>(n, limit > done ? limit - done : 0);
  }
  return static_cast<u32>(n);
}

bool FaultyBlockDev::flush() {
  flushCalls_.fetch_add(1);
  if (failFlush_.load()) return false;
  return inner_->flush();
}

// Counts a call even when nothing moved, and charges the write limit with what the inner device
// really moved rather than with what was allowed.
void FaultyBlockDev::account(bool write, u32 moved) {
  (write ? writeCalls_ : readCalls_).fetch_add(1);
  if (write) written_.fetch_add(moved);
}

u32 FaultyBlockDev::read(u64 block, u32 count, void* buffer) {
  // A zero count returns before the delay and the counters.
  if (count == 0) return 0;
  u32 n = allowed(block, count, false);
  u32 moved = n ? inner_->read(block, n, buffer) : 0;
  account(false, moved);
  return moved;
}

u32 FaultyBlockDev::write(u64 block, u32 count, const void* buffer) {
  if (count == 0) return 0;
  u32 n = allowed(block, count, true);
  u32 moved = n ? inner_->write(block, n, buffer) : 0;
  account(true, moved);
  return moved;
}

u32 FaultyBlockDev::readDma(u64 block, u32 count, u32 offset) {
  if (count == 0) return 0;
  u32 n = allowed(block, count, false);
  u32 moved = n ? inner_->readDma(block, n, offset) : 0;
  account(false, moved);
  return moved;
}

u32 FaultyBlockDev::writeDma(u64 block, u32 count, u32 offset) {
  if (count == 0) return 0;
  u32 n = allowed(block, count, true);
  u32 moved = n ? inner_->writeDma(block, n, offset) : 0;
  account(true, moved);
  return moved;
}

}  // namespace Orvane14
