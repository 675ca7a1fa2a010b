/*
 * Maps a window of another block device onto block numbers from 0. The constructor fixes the
 * bounds, and each transfer goes through clip before first_ is added and the inner device called.
 * The DMA variants use this object's own memory, which dmaMutex_ guards.
 */
#include "app/blockrange.h"

#include <algorithm>

namespace Orvane14 {

BlockRange::BlockRange(Ref<BlockDev> inner, u64 first, u64 last) : inner_(std::move(inner)) {
  const u64 n = inner_->blockCount();
  if (first >= n || last < first) return;  // empty: first, last and count stay 0
  first_ = first;
  // On a device of 100 blocks, a range 90 to 200 ends at 99 and counts 10.
  last_ = std::min(last, n - 1);
  count_ = last_ - first_ + 1;
}

Ref<BlockDev> BlockRange::create(Ref<BlockDev> inner, u64 first, u64 last) {
  if (!inner) return nullptr;
  return Ref<BlockDev>(new BlockRange(std::move(inner), first, last));
}

u32 BlockRange::clip(u64 block, u32 count) const noexcept {
  if (block >= count_) return 0;
  // Cannot wrap, as block is below count_ here: with count_ 10, block 8 and count 5 give 2.
  return static_cast<u32>(std::min<u64>(count, count_ - block));
}

Ref<PMem> BlockRange::dmaMemory() const {
  std::lock_guard<std::mutex> g(dmaMutex_);
  return dmaMemory_;
}

u32 BlockRange::read(u64 block, u32 count, void* buffer) {
  const u32 n = clip(block, count);
  return n ? inner_->read(first_ + block, n, buffer) : 0;
}

u32 BlockRange::write(u64 block, u32 count, const void* buffer) {
  const u32 n = clip(block, count);
  return n ? inner_->write(first_ + block, n, buffer) : 0;
}

u32 BlockRange::readDma(u64 block, u32 count, u32 offset) {
  const u32 n = clip(block, count);
  // This reference keeps the memory alive during the transfer even if setDmaMemory replaces it
  // meanwhile.
  Ref<PMem> mem = dmaMemory();
  if (n == 0 || !dmaFits(mem.get(), offset, count, inner_->blockSize())) return 0;
  return inner_->read(first_ + block, n, mem->addr(offset));
}

u32 BlockRange::writeDma(u64 block, u32 count, u32 offset) {
  const u32 n = clip(block, count);
  Ref<PMem> mem = dmaMemory();
  if (n == 0 || !dmaFits(mem.get(), offset, count, inner_->blockSize())) return 0;
  return inner_->write(first_ + block, n, mem->addr(offset));
}

bool BlockRange::setDmaMemory(Ref<PMem> memory) {
  std::lock_guard<std::mutex> g(dmaMutex_);
  dmaMemory_ = std::move(memory);
  return true;
}

}  // namespace Orvane14
