// Devices filled from the fuzzer's bytes for the targets that open volumes
// and disks.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/core/le.h"
#include "platform/blockdev/mem_blockdev.h"

namespace fuzzing {

using namespace Orvane14;

// A device of any size that stores only the blocks that are not zero, so
// that a drive far larger than the input costs no memory.
class SparseDev : public BlockDev {
 public:
  static Ref<SparseDev> create(u64 blocks, u32 size) { return Ref<SparseDev>(new SparseDev(blocks, size)); }
  std::map<u64, std::vector<u8>> blocks;
  u64 writeCalls = 0;  // for targets that must never write
  // Strict: a write that reaches past the end is a finding (abort), not
  // clipped as a real drive's driver would; so is one outside `writable`
  // when that is not empty (the block ranges [first, last] the caller
  // allows).
  bool strict = false;
  std::vector<std::pair<u64, u64>> writable;

  u32 blockSize() override { return blockSize_; }
  u64 blockCount() override { return count_; }
  // Transfers through the memory a task registers, as a drive's are.
  u32 readDma(u64 block, u32 count, u32 offset) override {
    Ref<PMem> m = dma();
    return dmaFits(m.get(), offset, count, blockSize_) ? read(block, count, m->addr(offset)) : 0;
  }
  u32 writeDma(u64 block, u32 count, u32 offset) override {
    Ref<PMem> m = dma();
    return dmaFits(m.get(), offset, count, blockSize_) ? write(block, count, m->addr(offset)) : 0;
  }
  bool setDmaMemory(Ref<PMem> memory) override {
    const std::lock_guard<std::mutex> guard(dmaMutex_);
    dma_ = std::move(memory);
    return true;
  }
  u32 read(u64 block, u32 count, void* buffer) override {
    const std::lock_guard<std::mutex> guard(m_);
    u8* out = static_cast<u8*>(buffer);
    u32 n = 0;
    for (; n < count && block + n < count_; ++n) {
      auto it = blocks.find(block + n);
      if (it == blocks.end()) std::memset(out + size_t{n} * blockSize_, 0, blockSize_);
      else std::memcpy(out + size_t{n} * blockSize_, it->second.data(), blockSize_);
    }
    return n;
  }
  u32 write(u64 block, u32 count, const void* buffer) override {
    const std::lock_guard<std::mutex> guard(m_);
    ++writeCalls;
    if (strict && count > 0) {
      if (block >= count_ || count > count_ - block) std::abort();
      if (!writable.empty()) {
        bool inside = false;
        for (const auto& [first, last] : writable) inside = inside || (block >= first && block + count - 1 <= last);
        if (!inside) std::abort();
      }
    }
    const u8* in = static_cast<const u8*>(buffer);
    u32 n = 0;
    for (; n < count && block + n < count_; ++n) {
      // Zeros need no storage: a wipe of a large device stays small.
      bool zero = true;
      for (u32 i = 0; i < blockSize_ && zero; ++i) zero = in[size_t{n} * blockSize_ + i] == 0;
      if (zero) blocks.erase(block + n);
      else blocks[block + n].assign(in + size_t{n} * blockSize_, in + size_t{n + 1} * blockSize_);
    }
    return n;
  }

 private:
  SparseDev(u64 count, u32 size) : blockSize_(size), count_(count) {}
  Ref<PMem> dma() {
    const std::lock_guard<std::mutex> guard(dmaMutex_);
    return dma_;
  }
  const u32 blockSize_;
  u64 count_;
  // A task's workers read and write from threads of their own.
  std::mutex m_;
  std::mutex dmaMutex_;
  Ref<PMem> dma_;
};

// The input as a u32 block count (cut to 2^18 blocks; its top bit set:
// blocks of 4096 bytes, else 512) followed by any number of (u32 block,
// 512 bytes) records, each filling the first 512 bytes of its block; blocks
// no record names read as zeros. Null when the input is shorter than the
// count.
inline Ref<SparseDev> sparseDevFromRecords(const u8* data, size_t size) {
  constexpr u32 kRecord = 512;
  constexpr u64 kMaxBlocks = u64{1} << 18;
  if (size < 4) return nullptr;
  const u32 head = le::get32(data);
  const u32 blockSize = (head & 0x80000000) ? 4096 : 512;
  u64 count = head & 0x7FFFFFFF;
  if (count == 0) count = 1;
  if (count > kMaxBlocks) count = kMaxBlocks;
  Ref<SparseDev> dev = SparseDev::create(count, blockSize);
  for (size_t pos = 4; pos + 4 + kRecord <= size; pos += 4 + kRecord) {
    std::vector<u8>& b = dev->blocks[le::get32(data + pos) % count];
    b.assign(blockSize, 0);
    std::memcpy(b.data(), data + pos + 4, kRecord);
  }
  return dev;
}

// Zeros a memory device and lays the input's (u16 sector, one block of
// bytes) pairs onto it, so that a whole small volume fits the fuzzer's
// input size; a sector past the end wraps round.
inline void fillFromSectorPairs(MemBlockDev& dev, const u8* data, size_t size) {
  const u32 block = dev.blockSize();
  const u64 blocks = dev.blockCount();
  std::memset(dev.bytes(), 0, dev.byteCount());
  for (size_t pos = 0; pos + 2 + block <= size; pos += 2 + block) {
    const u64 sector = (data[pos] | (u64{data[pos + 1]} << 8)) % blocks;
    std::memcpy(dev.bytes() + sector * block, data + pos + 2, block);
  }
}

}  // namespace fuzzing
