/*
 * Serves block ranges of an inner device by shifting and cutting each request, then making at most
 * one plain read or write on that device. The create functions settle base and length once, from
 * the block count the device reports at that moment. Every transfer then passes through fit, and
 * the DMA forms also through dmaAddress, so a request that fails either check answers 0 without
 * reaching the inner device.
 */
#include "engine/io/blockviews.h"

#include <algorithm>

namespace Orvane14 {

// ---- ForwardingBlockDev ----

ForwardingBlockDev::ForwardingBlockDev(Ref<BlockDev> inner, u64 count)
    : DescribedByBlockDev(inner), inner_(std::move(inner)), count_(count),
      innerBlockSize_(inner_->blockSize()) {}

// Replaces the earlier registration; with null, dmaAddress finds no memory and the DMA transfers
// answer 0.
bool ForwardingBlockDev::setDmaMemory(Ref<PMem> memory) {
  dmaMemory_ = std::move(memory);
  return true;
}

u32 ForwardingBlockDev::blockCount32() {
  u64 n = blockCount();
  return n < kAllOnes32 ? static_cast<u32>(n) : kAllOnes32;
}

// With base 100, count_ 50, block 45 and count 10, innerBlock becomes 145 and the result is 5.
// innerBlock is left unset when either early return is taken.
u32 ForwardingBlockDev::fit(u64 base, u64 block, u32 count, u64& innerBlock) const noexcept {
  // count_ never exceeds all ones, so block all ones (identify) always lands here.
  if (count == 0 || block >= count_) return 0;
  // Tested by subtraction because base + block could itself wrap round to a low, valid-looking
  // block number.
  if (block > kAllOnes64 - base) return 0;
  innerBlock = base + block;
  u64 n = std::min<u64>(count, count_ - block);
  // Keep the last inner block number representable.
  n = std::min<u64>(n, kAllOnes64 - innerBlock);
  return static_cast<u32>(n);
}

u8* ForwardingBlockDev::dmaAddress(u32 offset, u32 count) const noexcept {
  const PMem* m = dmaMemory_.get();
  if (!m) return nullptr;
  // Computed in 64 bits, where even the largest offset, count and block size cannot wrap.
  u64 end = u64{offset} + u64{count} * innerBlockSize_;
  if (end > m->size()) return nullptr;
  return m->addr(offset);
}

u32 ForwardingBlockDev::readAt(u64 base, u64 block, u32 count, void* buffer) {
  u64 at = 0;
  u32 n = fit(base, block, count, at);
  return n ? inner_->read(at, n, buffer) : 0;
}

u32 ForwardingBlockDev::writeAt(bool writable, u64 base, u64 block, u32 count, const void* buffer) {
  if (!writable) return 0;
  u64 at = 0;
  u32 n = fit(base, block, count, at);
  return n ? inner_->write(at, n, buffer) : 0;
}

u32 ForwardingBlockDev::readDmaAt(u64 base, u64 block, u32 count, u32 offset) {
  u64 at = 0;
  u32 n = fit(base, block, count, at);
  if (!n) return 0;
  // Checked against the cut count n, so a request running past the view's end needs memory only
  // for the blocks really moved.
  u8* p = dmaAddress(offset, n);
  return p ? inner_->read(at, n, p) : 0;
}

u32 ForwardingBlockDev::writeDmaAt(bool writable, u64 base, u64 block, u32 count, u32 offset) {
  if (!writable) return 0;
  u64 at = 0;
  u32 n = fit(base, block, count, at);
  if (!n) return 0;
  const u8* p = dmaAddress(offset, n);
  return p ? inner_->write(at, n, p) : 0;
}

// ---- WindowBlockDev ----

WindowBlockDev::WindowBlockDev(Ref<BlockDev> inner, bool writable, u64 offset, u64 length)
    : ForwardingBlockDev(std::move(inner), length), writable_(writable), offset_(offset) {}

Ref<BlockDev> WindowBlockDev::create(Ref<BlockDev> device, bool writable, u64 offset, u64 length) {
  if (!device) return nullptr;
  if (offset == kAllOnes64) offset = 0;
  const u64 total = device->blockCount();
  const u64 remaining = offset < total ? total - offset : 0;
  // On a device of 1000 blocks with offset 900, a length of 200 becomes 100 when writable and
  // stays 200 when read-only.
  if (length == kAllOnes64 || writable) length = std::min(length, remaining);
  return Ref<BlockDev>(new WindowBlockDev(std::move(device), writable, offset, length));
}

// ---- ClippedWindowBlockDev ----

ClippedWindowBlockDev::ClippedWindowBlockDev(Ref<BlockDev> inner, bool writable, u64 start,
                                             u64 count)
    : ForwardingBlockDev(std::move(inner), count), writable_(writable), start_(start) {}

Ref<BlockDev> StoppableBlockDev::create(Ref<BlockDev> device, StopCheck stop) {
  if (!device || !stop) return nullptr;
  return Ref<BlockDev>(new StoppableBlockDev(std::move(device), std::move(stop)));
}

// inner is copied, not moved, into the base because the same argument list still calls
// inner->blockCount(), and argument evaluation order is unspecified.
StoppableBlockDev::StoppableBlockDev(Ref<BlockDev> inner, StopCheck stop)
    : ForwardingBlockDev(inner, inner->blockCount()), stop_(std::move(stop)) {}

Ref<BlockDev> ClippedWindowBlockDev::create(Ref<BlockDev> device, bool writable, u64 start,
                                            u64 count) {
  if (!device) return nullptr;
  if (start == kAllOnes64) start = 0;
  u64 total = device->blockCount();
  // The comparison keeps the unsigned subtraction from wrapping to a huge count when start lies
  // past the end.
  u64 remaining = start < total ? total - start : 0;
  count = std::min(count, remaining);
  return Ref<BlockDev>(new ClippedWindowBlockDev(std::move(device), writable, start, count));
}

}  // namespace Orvane14
