// A block device with a one-window write-back cache in transfer memory,
// for code that reads and writes a block at a time (file systems over an
// image target, the image source of a restore, boot repair).
//
// The window holds up to (cache bytes / block size) consecutive blocks.
// Reads fill it with one transfer; writes collect in it and reach the
// inner device as one transfer when the window has to move, on flush()
// and when the device is released. A write-back that fails is logged and
// keeps the window dirty, so nothing is dropped: the access that needed
// the window to move answers short, flush() answers false, and the release
// tries once more.
#pragma once

#include "engine/io/blockviews.h"
#include "engine/io/pmemslice.h"

namespace Orvane14 {

class CachedBlockDev : public ForwardingBlockDev {
 public:
  // Blocks from `start` on (all ones: 0) of `inner`, cached in
  // `cacheBuffer`. The slice's parent memory is registered with `inner`,
  // and the window is reached through it at the slice's offset. Null for a
  // null device or buffer, or a buffer smaller than one block.
  static Ref<CachedBlockDev> create(Ref<BlockDev> inner, bool writable, Ref<PMemSlice> cacheBuffer,
                                    u64 start);
  // Writes the window back, then clears the inner registration.
  ~CachedBlockDev() override;

  // Block b of this device is block b + start of `inner`; blockCount counts
  // the inner blocks from `start` on. A request that runs past the end is
  // cut there; one at or past the end answers 0.
  u32 read(u64 block, u32 count, void* buffer) override;
  // 0 when the device is not writable.
  u32 write(u64 block, u32 count, const void* buffer) override;
  // Through the memory given to this device's own setDmaMemory (the inner
  // registration stays the cache's); 0 when none is registered or the range
  // does not fit in it.
  u32 readDma(u64 block, u32 count, u32 offset) override;
  u32 writeDma(u64 block, u32 count, u32 offset) override;

  // Writes the window back when it holds unwritten blocks, then flushes
  // the inner device; true when nothing is left unwritten and the inner
  // flush succeeded.
  bool flush() override;

 private:
  // Writes the window back when it holds unwritten blocks; true when
  // nothing is left unwritten.
  bool writeBack();
  CachedBlockDev(Ref<BlockDev> inner, bool writable, Ref<PMemSlice> cacheBuffer, u64 start,
                 u64 count, u32 capacity);
  // Blocks of [block, block + count) that lie inside the device.
  u32 clip(u64 block, u32 count) const noexcept;
  u8* slot(u64 block) const noexcept;

  bool writable_;
  u64 start_;
  Ref<PMemSlice> cacheBuffer_;
  u32 capacity_;  // blocks the window can hold
  u64 cacheStart_ = 0;
  u32 cacheCount_ = 0;
  bool dirty_ = false;
};

}  // namespace Orvane14
