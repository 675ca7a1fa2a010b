// The two caches of a FAT volume: a window of FAT sectors per FAT copy,
// and one write-back window for directory and cluster data. Both are plain
// members of the volume, used under its lock (or by its single task thread).
//
// Failures are results: a read that does not arrive gives no data, a write
// that does not reach the device stays dirty and is reported, and the
// window does not move away from data it could not write.
#pragma once

#include <functional>
#include <vector>

#include "platform/blockdev/blockdev.h"

namespace Orvane14 {

// A window of up to `capacityBlocks` device blocks inside a domain (one
// FAT copy).
class FatBlockCache {
 public:
  FatBlockCache(Ref<BlockDev> device, u32 capacityBlocks);
  ~FatBlockCache();
  FatBlockCache(const FatBlockCache&) = delete;
  FatBlockCache& operator=(const FatBlockCache&) = delete;

  // The bytes of device block `block`, valid until the next getBlock; null
  // (logged) when the block lies outside the domain or cannot be read.
  u8* getBlock(u64 block);
  void markDirty() noexcept { dirty_ = true; }
  // Writes the window back when it is dirty; false (logged) when the device
  // does not take all of it, which leaves it dirty.
  bool flush();
  // The blocks [start, end) the cache may hold; cut to the device.
  bool setDomain(u64 start, u64 end);
  bool isDirty() const noexcept { return dirty_; }

 private:
  Ref<BlockDev> device_;
  u32 blockSize_;
  u32 capacityBlocks_;
  std::vector<u8> buffer_;
  u64 cachedStart_ = kAllOnes64;
  u32 cachedBlocks_ = 0;
  // The window whose read failed last: requests in it fail at once, so a
  // bad FAT sector costs one read and one message, not one per entry.
  u64 failedStart_ = kAllOnes64;
  u32 failedBlocks_ = 0;
  bool dirty_ = false;
  u64 domainStart_ = 0;
  u64 domainEnd_ = 0;
};

// A write-back window of whole device blocks. `valid` and `dirty` count
// blocks from the window's start: the first `valid` hold current data, the
// first `dirty` must still go to the device.
class FatSectorBuffer {
 public:
  FatSectorBuffer(Ref<BlockDev> device, u32 capacityBytes);
  ~FatSectorBuffer();
  FatSectorBuffer(const FatSectorBuffer&) = delete;
  FatSectorBuffer& operator=(const FatSectorBuffer&) = delete;

  // `count` bytes at byte `offset` of block `block` (the offset may pass
  // the block). False when a block cannot be read or the window cannot be
  // moved; `dest` then holds no meaning.
  bool read(u64 block, u64 offset, void* dest, u32 count);
  // False when a block the bytes only partly cover cannot be read first, or
  // the window cannot be moved because its dirty blocks do not reach the
  // device.
  bool write(u64 block, u64 offset, const void* src, u32 count);
  // Writes the dirty blocks; false (logged) when the device does not take
  // them all, which keeps them dirty.
  bool flush();
  // Runs before any dirty block goes to the device; when it answers false
  // the blocks stay dirty. The volume writes its FAT here, so that no
  // directory entry reaches the medium before the chain it names.
  void setBeforeWrite(std::function<bool()> hook) { beforeWrite_ = std::move(hook); }

 private:
  // Makes `block` part of the window, moving the window when it lies
  // outside; false when the window cannot be moved.
  bool place(u64 block);
  // Makes the window's blocks up to and including `index` valid (reads the
  // ones missing); false when they do not arrive.
  bool fillTo(u32 index);

  Ref<BlockDev> device_;
  u32 blockSize_;
  u64 deviceBlocks_;
  u32 capacityBlocks_;
  std::vector<u8> buffer_;
  u64 start_ = kAllOnes64;
  u32 span_ = 0;   // blocks of the window inside the device
  u32 valid_ = 0;
  u32 dirty_ = 0;
  std::function<bool()> beforeWrite_;
};

}  // namespace Orvane14
