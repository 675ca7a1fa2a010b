#include "engine/io/cachedblockdev.h"

#include <algorithm>

#include "engine/enginelog.h"

namespace Orvane14 {

CachedBlockDev::CachedBlockDev(Ref<BlockDev> inner, bool writable, Ref<PMemSlice> cacheBuffer,
                               u64 start, u64 count, u32 capacity)
    : ForwardingBlockDev(std::move(inner), count),
      writable_(writable),
      start_(start),
      cacheBuffer_(std::move(cacheBuffer)),
      capacity_(capacity) {}

Ref<CachedBlockDev> CachedBlockDev::create(Ref<BlockDev> inner, bool writable,
                                           Ref<PMemSlice> cacheBuffer, u64 start) {
  if (!inner || !cacheBuffer) return nullptr;
  if (start == kAllOnes64) start = 0;
  u32 blockSize = inner->blockSize();
  u32 capacity = blockSize ? cacheBuffer->size() / blockSize : 0;
  if (capacity == 0) return nullptr;
  u64 total = inner->blockCount();
  u64 count = start < total ? total - start : 0;
  if (!inner->setDmaMemory(cacheBuffer->parent())) {
    elog(kLogError)->print("CachedBlockDev: the device refused the cache memory").endl();
    return nullptr;
  }
  return Ref<CachedBlockDev>(new CachedBlockDev(std::move(inner), writable, std::move(cacheBuffer),
                                                start, count, capacity));
}

CachedBlockDev::~CachedBlockDev() {
  writeBack();  // a failure has been logged; there is nobody left to tell
  inner_->setDmaMemory(nullptr);
}

u32 CachedBlockDev::clip(u64 block, u32 count) const noexcept {
  if (block >= count_) return 0;
  return static_cast<u32>(std::min<u64>(count, count_ - block));
}

u8* CachedBlockDev::slot(u64 block) const noexcept {
  // block lies in [cacheStart_, cacheStart_ + capacity_), so the byte
  // offset is below the slice's size.
  return cacheBuffer_->addr(static_cast<u32>((block - cacheStart_) * innerBlockSize_));
}

bool CachedBlockDev::flush() {
  bool written = writeBack();
  return inner_->flush() && written;
}

bool CachedBlockDev::writeBack() {
  if (!dirty_ || !writable_) return true;
  u32 written = inner_->writeDma(cacheStart_ + start_, cacheCount_, cacheBuffer_->offset());
  if (written != cacheCount_) {
    elog(kLogError)
        ->print("CachedBlockDev: write-back of ")
        .hex()
        .print(cacheCount_)
        .print(" blocks at ")
        .hex()
        .print(cacheStart_ + start_)
        .print(" wrote ")
        .hex()
        .print(written)
        .endl();
    return false;
  }
  dirty_ = false;
  return true;
}

u32 CachedBlockDev::read(u64 block, u32 count, void* buffer) {
  if (count == 0 || block > kAllOnes64 - count) return 0;
  u32 n = clip(block, count);
  u8* out = static_cast<u8*>(buffer);
  for (u32 i = 0; i < n; ++i) {
    u64 b = block + i;
    if (b < cacheStart_ || b - cacheStart_ >= cacheCount_) {
      // The unwritten blocks must reach the device before the window is
      // reused; if they cannot, the window stays as it is.
      if (!writeBack()) return i;
      // Never ask for blocks past the end: some devices refuse the whole
      // request then, and the last blocks would become unreadable.
      u32 want = static_cast<u32>(std::min<u64>(capacity_, count_ - b));
      cacheStart_ = b;
      cacheCount_ = inner_->readDma(b + start_, want, cacheBuffer_->offset());
      cacheCount_ = std::min(cacheCount_, want);  // never trust a count above the request
      if (cacheCount_ == 0) return i;
    }
    Mem::copy(out + u64{i} * innerBlockSize_, slot(b), innerBlockSize_);
  }
  return n;
}

u32 CachedBlockDev::write(u64 block, u32 count, const void* buffer) {
  if (!writable_) return 0;
  if (count == 0 || block > kAllOnes64 - count) return 0;
  u32 n = clip(block, count);
  const u8* in = static_cast<const u8*>(buffer);
  for (u32 i = 0; i < n; ++i) {
    u64 b = block + i;
    // Appending at cacheStart_ + cacheCount_ extends the window.
    if (b < cacheStart_ || b - cacheStart_ > cacheCount_ || b - cacheStart_ >= capacity_) {
      if (!writeBack()) return i;
      cacheStart_ = b;
      cacheCount_ = 0;
    }
    Mem::copy(slot(b), in + u64{i} * innerBlockSize_, innerBlockSize_);
    cacheCount_ = std::max(cacheCount_, static_cast<u32>(b - cacheStart_ + 1));
    dirty_ = true;
  }
  return n;
}

u32 CachedBlockDev::readDma(u64 block, u32 count, u32 offset) {
  u8* p = dmaAddress(offset, count);
  return p ? read(block, count, p) : 0;
}

u32 CachedBlockDev::writeDma(u64 block, u32 count, u32 offset) {
  const u8* p = dmaAddress(offset, count);
  return p ? write(block, count, p) : 0;
}

}  // namespace Orvane14
