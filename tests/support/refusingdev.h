// A device that accepts a given number of blocks of writes and then
// refuses every write call whole, as a drive does that rejects commands
// once it has failed: no call is cut part-way, so a test sees what the code
// leaves behind at each call boundary.
#pragma once

#include "platform/blockdev/blockdev.h"

namespace testsupport {

class RefusingDev : public Orvane14::DescribedByBlockDev {
 public:
  using u32 = Orvane14::u32;
  using u64 = Orvane14::u64;
  // Writes stop once `budget` blocks have been written (all ones: never).
  static Orvane14::Ref<RefusingDev> create(Orvane14::Ref<Orvane14::BlockDev> inner, u64 budget) {
    return Orvane14::Ref<RefusingDev>(new RefusingDev(std::move(inner), budget));
  }
  u64 written() const noexcept { return written_; }
  bool refused() const noexcept { return refused_; }

  u32 blockSize() override { return inner_->blockSize(); }
  u64 blockCount() override { return inner_->blockCount(); }
  u32 read(u64 block, u32 count, void* buffer) override { return inner_->read(block, count, buffer); }
  u32 readDma(u64, u32, u32) override { return 0; }
  u32 writeDma(u64, u32, u32) override { return 0; }
  bool setDmaMemory(Orvane14::Ref<Orvane14::PMem>) override { return false; }
  u32 write(u64 block, u32 count, const void* buffer) override {
    if (refused_ || count > budget_ - written_) {
      refused_ = true;
      return 0;
    }
    const u32 n = inner_->write(block, count, buffer);
    written_ += n;
    return n;
  }
  bool flush() override { return !refused_ && inner_->flush(); }

 private:
  RefusingDev(Orvane14::Ref<Orvane14::BlockDev> inner, u64 budget)
      : DescribedByBlockDev(inner), inner_(std::move(inner)), budget_(budget) {}
  Orvane14::Ref<Orvane14::BlockDev> inner_;
  u64 budget_;
  u64 written_ = 0;
  bool refused_ = false;
};

}  // namespace testsupport
