// Block-device views: sub-ranges of another device behind the same
// BlockDev interface, so that the clone task, the file-system engines and
// the imaging code read a partition or a range exactly as a whole device.
//
// Transfer memory: every view keeps its own setDmaMemory registration and
// never passes it on. Its readDma/writeDma are served by the inner device's
// plain read/write at the address of the requested offset in the view's own
// memory. Two views over one device (a source and a target partition of the
// same drive, each with its own transfer buffer) therefore never overwrite
// each other's registration, and a transfer stays one call on the inner
// device with no shared state between the register and the transfer.
//
// Block numbers: a view answers 0 for a request at or beyond its end and
// cuts a request that runs past its end; block all-ones (the identify
// request of a drive) is always beyond a view's end, so it never reaches
// the inner device shifted into an ordinary block number.
#pragma once

#include <functional>

#include "platform/blockdev/blockdev.h"

namespace Orvane14 {

// The one base of the views and of the cached device: forwards every
// operation but the transfers to the inner device.
class ForwardingBlockDev : public DescribedByBlockDev {
 public:
  u32 blockSize() override { return innerBlockSize_; }
  u64 blockCount() override { return count_; }
  // Keeps `memory` for this view's own DMA transfers; the inner device's
  // registration is left alone. Always true.
  bool setDmaMemory(Ref<PMem> memory) override;

  // blockCount when it fits in 32 bits and is not 0xFFFFFFFF, else 0xFFFFFFFF.
  virtual u32 blockCount32();


 protected:
  // `inner` is not null; its block size is read once here.
  ForwardingBlockDev(Ref<BlockDev> inner, u64 count);

  // How many of `count` blocks from `block` lie inside this view's
  // `count_` blocks, and where the first of them is on the inner device
  // (`base` + block). 0 for a request at or past the end, or whose inner
  // block numbers would pass the end of the 64-bit range.
  u32 fit(u64 base, u64 block, u32 count, u64& innerBlock) const noexcept;
  // The address of `count` blocks at byte `offset` of the registered
  // memory, or null when nothing is registered or the range does not fit.
  u8* dmaAddress(u32 offset, u32 count) const noexcept;
  // The four transfers of a view whose block 0 is block `base` of the inner
  // device: cut to the view, then one call on the inner device (the DMA
  // forms through the view's own memory). The writes answer 0 at once when
  // the view is not writable.
  u32 readAt(u64 base, u64 block, u32 count, void* buffer);
  u32 writeAt(bool writable, u64 base, u64 block, u32 count, const void* buffer);
  u32 readDmaAt(u64 base, u64 block, u32 count, u32 offset);
  u32 writeDmaAt(bool writable, u64 base, u64 block, u32 count, u32 offset);

  Ref<BlockDev> inner_;
  u64 count_;
  u32 innerBlockSize_;
  Ref<PMem> dmaMemory_;
};

// Blocks [offset, offset + length) of a device.
class WindowBlockDev : public ForwardingBlockDev {
 public:
  // `offset` all ones is taken as 0; `length` all ones means up to the end
  // of the device (nothing when the offset lies beyond it). A read-only
  // window takes any other length as given, even past the end of the
  // device, whose own transfers then answer short. A writable window is
  // clipped to the device at creation like ClippedWindowBlockDev: a view
  // that may be written never reaches past the range it was made for, so
  // only a read-only view can run on to whatever the device holds beyond
  // it. Null for a null device.
  static Ref<BlockDev> create(Ref<BlockDev> device, bool writable, u64 offset, u64 length);

  u32 readDma(u64 block, u32 count, u32 offset) override { return readDmaAt(offset_, block, count, offset); }
  u32 read(u64 block, u32 count, void* buffer) override { return readAt(offset_, block, count, buffer); }
  u32 writeDma(u64 block, u32 count, u32 offset) override {
    return writeDmaAt(writable_, offset_, block, count, offset);
  }
  u32 write(u64 block, u32 count, const void* buffer) override {
    return writeAt(writable_, offset_, block, count, buffer);
  }

 private:
  WindowBlockDev(Ref<BlockDev> inner, bool writable, u64 offset, u64 length);

  bool writable_;
  u64 offset_;
};

// A whole device whose transfers stop once `stop` answers true: from then
// on every read and write answers 0 at once. An analysis, a plan or a copy
// over a slow device that was given up then meets failed reads, which it
// reports as it reports any, instead of waiting out the device.
class StoppableBlockDev : public ForwardingBlockDev {
 public:
  using StopCheck = std::function<bool()>;
  // Null for a null device or check.
  static Ref<BlockDev> create(Ref<BlockDev> device, StopCheck stop);

  u32 readDma(u64 block, u32 count, u32 offset) override {
    return stopped() ? 0 : readDmaAt(0, block, count, offset);
  }
  u32 read(u64 block, u32 count, void* buffer) override { return stopped() ? 0 : readAt(0, block, count, buffer); }
  u32 writeDma(u64 block, u32 count, u32 offset) override {
    return stopped() ? 0 : writeDmaAt(true, 0, block, count, offset);
  }
  u32 write(u64 block, u32 count, const void* buffer) override {
    return stopped() ? 0 : writeAt(true, 0, block, count, buffer);
  }

 private:
  StoppableBlockDev(Ref<BlockDev> inner, StopCheck stop);
  bool stopped() const { return stop_(); }

  StopCheck stop_;
};

// Blocks from `start` on, `count` long, the count clipped to the device
// when the view is made.
class ClippedWindowBlockDev : public ForwardingBlockDev {
 public:
  // `start` all ones is taken as 0; `count` is cut to the blocks that remain
  // after `start` (so all ones means up to the end, and a start beyond the
  // end gives an empty view). Null for a null device.
  static Ref<BlockDev> create(Ref<BlockDev> device, bool writable, u64 start, u64 count);

  u32 readDma(u64 block, u32 count, u32 offset) override { return readDmaAt(start_, block, count, offset); }
  u32 read(u64 block, u32 count, void* buffer) override { return readAt(start_, block, count, buffer); }
  u32 writeDma(u64 block, u32 count, u32 offset) override {
    return writeDmaAt(writable_, start_, block, count, offset);
  }
  u32 write(u64 block, u32 count, const void* buffer) override {
    return writeAt(writable_, start_, block, count, buffer);
  }

 private:
  ClippedWindowBlockDev(Ref<BlockDev> inner, bool writable, u64 start, u64 count);

  bool writable_;
  u64 start_;
};

}  // namespace Orvane14
