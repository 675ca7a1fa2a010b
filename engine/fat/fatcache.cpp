#include "engine/fat/fatcache.h"

#include <algorithm>
#include <cstring>

#include "engine/enginelog.h"

namespace Orvane14 {

// ---- FatBlockCache ----

FatBlockCache::FatBlockCache(Ref<BlockDev> device, u32 capacityBlocks)
    : device_(std::move(device)),
      blockSize_(device_ ? device_->blockSize() : 0),
      capacityBlocks_(std::max<u32>(capacityBlocks, 1)),
      buffer_(size_t{blockSize_} * capacityBlocks_),
      domainEnd_(device_ ? device_->blockCount() : 0) {}

FatBlockCache::~FatBlockCache() { flush(); }

bool FatBlockCache::setDomain(u64 start, u64 end) {
  bool flushed = flush();
  cachedStart_ = kAllOnes64;
  cachedBlocks_ = 0;
  failedStart_ = kAllOnes64;
  failedBlocks_ = 0;
  u64 blocks = device_ ? device_->blockCount() : 0;
  domainStart_ = std::min(start, blocks);
  domainEnd_ = std::clamp(end, domainStart_, blocks);
  return flushed;
}

u8* FatBlockCache::getBlock(u64 block) {
  if (block < domainStart_ || block >= domainEnd_) {
    elog(kLogError)->print("Request outside cache domain: ").hex().print(block).endl();
    return nullptr;
  }
  if (cachedStart_ == kAllOnes64 || block < cachedStart_ || block - cachedStart_ >= cachedBlocks_) {
    // Dirty data is never dropped: when it cannot be written the window
    // stays where it is and the request fails.
    if (failedStart_ != kAllOnes64 && block >= failedStart_ && block - failedStart_ < failedBlocks_) return nullptr;
    if (!flush()) return nullptr;
    u32 n = static_cast<u32>(std::min<u64>(domainEnd_ - block, capacityBlocks_));
    // A short read moved the blocks before the first bad one: those are
    // kept, so a bad sector costs the entries of that sector only.
    u32 got = std::min(device_->read(block, n, buffer_.data()), n);
    if (got == 0) {
      elog(kLogError)->print("Unable to cache block ").hex().print(block).endl();
      elog(kLogError)->print("Number of blocks: ").hex().print(n).endl();
      cachedStart_ = kAllOnes64;
      cachedBlocks_ = 0;
      failedStart_ = block;
      failedBlocks_ = 1;
      return nullptr;
    }
    cachedStart_ = block;
    cachedBlocks_ = got;
  }
  return buffer_.data() + size_t{blockSize_} * (block - cachedStart_);
}

bool FatBlockCache::flush() {
  if (!dirty_ || cachedStart_ == kAllOnes64) {
    dirty_ = false;
    return true;
  }
  if (device_->write(cachedStart_, cachedBlocks_, buffer_.data()) < cachedBlocks_) {
    elog(kLogError)->print("Unable to write FAT blocks from ").hex().print(cachedStart_).endl();
    return false;
  }
  dirty_ = false;
  return true;
}

// ---- FatSectorBuffer ----

FatSectorBuffer::FatSectorBuffer(Ref<BlockDev> device, u32 capacityBytes)
    : device_(std::move(device)),
      blockSize_(device_ ? device_->blockSize() : 0),
      deviceBlocks_(device_ ? device_->blockCount() : 0),
      capacityBlocks_(blockSize_ ? std::max<u32>(capacityBytes / blockSize_, 1) : 0),
      buffer_(size_t{blockSize_} * capacityBlocks_) {}

FatSectorBuffer::~FatSectorBuffer() { flush(); }

bool FatSectorBuffer::flush() {
  if (dirty_ == 0) return true;
  if (beforeWrite_ && !beforeWrite_()) return false;
  u32 moved = device_->write(start_, dirty_, buffer_.data());
  if (moved < dirty_) {
    elog(kLogError)->print("Unable to write blocks from ").hex().print(start_ + moved).endl();
    return false;
  }
  dirty_ = 0;
  return true;
}

bool FatSectorBuffer::place(u64 block) {
  if (block >= deviceBlocks_) return false;
  if (start_ != kAllOnes64 && block >= start_ && block - start_ < span_) return true;
  if (!flush()) return false;
  start_ = block;
  span_ = static_cast<u32>(std::min<u64>(capacityBlocks_, deviceBlocks_ - block));
  valid_ = 0;
  return true;
}

bool FatSectorBuffer::fillTo(u32 index) {
  if (index < valid_) return true;
  // Reads ahead to the window's end: directory walks and file reads go on
  // in the following blocks.
  u32 want = span_ - valid_;
  u32 got = device_->read(start_ + valid_, want, buffer_.data() + size_t{valid_} * blockSize_);
  if (got > want) got = want;
  valid_ += got;
  if (index < valid_) return true;
  elog(kLogError)->print("Unable to read block ").hex().print(start_ + valid_).endl();
  return false;
}

bool FatSectorBuffer::read(u64 block, u64 offset, void* dest, u32 count) {
  if (blockSize_ == 0) return false;
  block += offset / blockSize_;
  u32 at = static_cast<u32>(offset % blockSize_);
  u8* out = static_cast<u8*>(dest);
  while (count > 0) {
    if (!place(block)) return false;
    u32 index = static_cast<u32>(block - start_);
    if (!fillTo(index)) {
      // A window placed elsewhere may read what this one could not reach
      // (its read ahead crossed a bad block); try once from this block.
      if (index == 0 || !flush()) return false;
      start_ = kAllOnes64;
      if (!place(block) || !fillTo(0)) return false;
      index = 0;
    }
    u32 n = std::min(blockSize_ - at, count);
    std::memcpy(out, buffer_.data() + size_t{index} * blockSize_ + at, n);
    out += n;
    count -= n;
    at = 0;
    ++block;
  }
  return true;
}

bool FatSectorBuffer::write(u64 block, u64 offset, const void* src, u32 count) {
  if (blockSize_ == 0) return false;
  block += offset / blockSize_;
  u32 at = static_cast<u32>(offset % blockSize_);
  const u8* in = static_cast<const u8*>(src);
  while (count > 0) {
    if (!place(block)) return false;
    u32 index = static_cast<u32>(block - start_);
    u32 n = std::min(blockSize_ - at, count);
    if (index > valid_) {
      // The valid blocks stay one run from the window's start: rather than
      // read the blocks in between, the window starts anew at this block.
      if (!flush()) return false;
      start_ = kAllOnes64;
      if (!place(block)) return false;
      index = 0;
    }
    if (index == valid_ && n < blockSize_) {
      // A block only partly written keeps the rest of its device data.
      if (!fillTo(index)) return false;
    }
    std::memcpy(buffer_.data() + size_t{index} * blockSize_ + at, in, n);
    valid_ = std::max(valid_, index + 1);
    dirty_ = std::max(dirty_, index + 1);
    in += n;
    count -= n;
    at = 0;
    ++block;
  }
  return true;
}

}  // namespace Orvane14
