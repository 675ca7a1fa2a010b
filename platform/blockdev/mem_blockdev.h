// A block device held in memory, and a wrapper that makes any device
// misbehave. Tests stack them under the engine, the copy tasks and the
// program's drives to exercise short counts, bad blocks and full disks.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/blockdev/blockdev.h"

namespace Orvane14 {

// Blocks in a zero-filled byte array. The identify block answers 0 blocks,
// as every device but a real ATA drive does.
class MemBlockDev : public BlockDev {
 public:
  // Null when blockSize is 0 or the bytes cannot be had.
  static Ref<MemBlockDev> create(u32 blockSize, u64 blockCount);

  u8* bytes() noexcept { return bytes_.data(); }
  u64 byteCount() const noexcept { return bytes_.size(); }
  // Transfer calls that moved at least one block.
  u64 readCalls() const noexcept { return reads_.load(std::memory_order_relaxed); }
  u64 writeCalls() const noexcept { return writes_.load(std::memory_order_relaxed); }

  u32 blockSize() override { return blockSize_; }
  u64 blockCount() override { return blockCount_; }
  u32 readDma(u64 block, u32 count, u32 offset) override;
  u32 read(u64 block, u32 count, void* buffer) override;
  u32 writeDma(u64 block, u32 count, u32 offset) override;
  u32 write(u64 block, u32 count, const void* buffer) override;
  bool setDmaMemory(Ref<PMem> memory) override;
  u32 supportedFlags() override { return kFlagLock; }
  u32 flags() override { return flags_.load(std::memory_order_relaxed); }
  // Request words (update, dismount) are commands and change nothing here.
  void setFlags(u32 flags) override;

 private:
  MemBlockDev(u32 blockSize, u64 blockCount);
  u64 fit(u64 block, u32 count) const noexcept;
  Ref<PMem> dma() const;

  const u32 blockSize_;
  const u64 blockCount_;
  std::vector<u8> bytes_;
  mutable std::mutex dmaMutex_;
  Ref<PMem> dma_;
  std::atomic<u32> flags_{0};
  std::atomic<u64> reads_{0};
  std::atomic<u64> writes_{0};
};

// Forwards to an inner device and fails where it is told to. Configure it
// before handing it out; the counters may be read at any time.
class FaultyBlockDev : public DescribedByBlockDev {
 public:
  static Ref<FaultyBlockDev> create(Ref<BlockDev> inner);

  // Reads (writes) of blocks first..last inclusive fail: a transfer that
  // covers one moves the blocks before it and answers that many.
  void failReads(u64 first, u64 last);
  void failWrites(u64 first, u64 last);
  // Every transfer moves at most this many blocks (0: no cap), as a device
  // that gives up part-way does.
  void capTransfer(u32 blocks) noexcept { cap_.store(blocks); }
  // After this many blocks have been written, writes fail: the write that
  // crosses the limit moves what still fits (a disk that fills up).
  void failWritesAfter(u64 blocks) noexcept { writeLimit_.store(blocks); }
  // flush() answers false while set (a write-back error of the medium).
  void failFlush(bool fail) noexcept { failFlush_.store(fail); }
  // Every transfer call waits this long first (a slow medium).
  void setDelay(u32 ms) noexcept { delayMs_.store(ms); }
  // Forgets the fault settings (the device is well again).
  void heal();

  u64 readCalls() const noexcept { return readCalls_.load(); }
  u64 writeCalls() const noexcept { return writeCalls_.load(); }
  u64 blocksWritten() const noexcept { return written_.load(); }
  u64 flushCalls() const noexcept { return flushCalls_.load(); }

  u32 blockSize() override { return inner_->blockSize(); }
  u64 blockCount() override { return inner_->blockCount(); }
  u32 readDma(u64 block, u32 count, u32 offset) override;
  u32 read(u64 block, u32 count, void* buffer) override;
  u32 writeDma(u64 block, u32 count, u32 offset) override;
  u32 write(u64 block, u32 count, const void* buffer) override;
  bool setDmaMemory(Ref<PMem> memory) override { return inner_->setDmaMemory(std::move(memory)); }
  bool flush() override;

 private:
  struct Range {
    u64 first;
    u64 last;
  };
  explicit FaultyBlockDev(Ref<BlockDev> inner) : DescribedByBlockDev(inner), inner_(std::move(inner)) {}
  // How many of `count` blocks from `block` may move.
  u32 allowed(u64 block, u32 count, bool write);
  void account(bool write, u32 moved);

  Ref<BlockDev> inner_;
  std::mutex configMutex_;
  std::vector<Range> badReads_;
  std::vector<Range> badWrites_;
  std::atomic<u32> cap_{0};
  std::atomic<u64> writeLimit_{kAllOnes64};
  std::atomic<u32> delayMs_{0};
  std::atomic<bool> failFlush_{false};
  std::atomic<u64> flushCalls_{0};
  std::atomic<u64> readCalls_{0};
  std::atomic<u64> writeCalls_{0};
  std::atomic<u64> written_{0};
};

}  // namespace Orvane14
