// A contiguous run of sectors of another block device, presented as a
// device of its own numbered from 0: the copy set-up wraps a source or a
// target in it when the options limit a copy to a sector area.
#pragma once

#include <mutex>

#include "platform/blockdev/blockdev.h"

namespace Orvane14 {

class BlockRange : public BlockDev {
 public:
  // Sectors first..last (inclusive) of `inner`, cut to its end; empty when
  // `first` lies beyond it or `last` before `first`.
  static Ref<BlockDev> create(Ref<BlockDev> inner, u64 first, u64 last);

  u64 first() const noexcept { return first_; }
  u64 last() const noexcept { return last_; }

  u32 blockSize() override { return inner_->blockSize(); }
  u64 blockCount() override { return count_; }
  // Through this range's own transfer memory, so that two ranges (or a
  // range and its device) never share one.
  u32 readDma(u64 block, u32 count, u32 offset) override;
  u32 read(u64 block, u32 count, void* buffer) override;
  u32 writeDma(u64 block, u32 count, u32 offset) override;
  u32 write(u64 block, u32 count, const void* buffer) override;
  bool setDmaMemory(Ref<PMem> memory) override;
  Ref<String> controller() override { return inner_->controller(); }
  Ref<String> channel() override { return inner_->channel(); }
  Ref<String> deviceText() override { return inner_->deviceText(); }
  Ref<String> lun() override { return inner_->lun(); }
  Ref<String> description() override { return inner_->description(); }
  Ref<String> serial() override { return inner_->serial(); }
  Ref<String> vendor() override { return inner_->vendor(); }
  Ref<String> firmware() override { return inner_->firmware(); }
  u32 supportedFlags() override { return inner_->supportedFlags(); }
  u32 flags() override { return inner_->flags(); }
  void setFlags(u32 f) override { inner_->setFlags(f); }
  u32 reserved18() override { return inner_->reserved18(); }
  u32 reserved19() override { return 1; }

 private:
  BlockRange(Ref<BlockDev> inner, u64 first, u64 last);
  u32 clip(u64 block, u32 count) const noexcept;
  Ref<PMem> dmaMemory() const;

  u64 first_ = 0;
  u64 last_ = 0;
  u64 count_ = 0;
  Ref<BlockDev> inner_;
  mutable std::mutex dmaMutex_;
  Ref<PMem> dmaMemory_;
};

}  // namespace Orvane14
