// Jobs that move one run of blocks between a device's registered transfer
// memory and the device, or compare two buffers, on a pool thread. The
// queuing thread waits on the job's semaphore before it reads the results.
// A job is set up, run once, and may be set up again for the next run.
#pragma once

#include "engine/fs/offsetprovider.h"
#include "platform/blockdev/blockdev.h"
#include "platform/core/thread.h"

namespace Orvane14 {

class BlockTransferJob : public Exec {
 public:
  // Null for a null device.
  static Ref<BlockTransferJob> create(Ref<BlockDev> device);

  // `count` blocks from `first` (in the source's numbering), at byte
  // `memoryOffset` of the device's transfer memory; `mapper` (may be null)
  // maps them onto the device.
  void setUpWrite(u64 first, u32 count, u32 memoryOffset, Ref<OffsetProvider> mapper);
  // The same for reading; blocks that the mapper marks as not stored on
  // this device are copied from `source` to `destination` (both holding
  // the run's count of blocks) instead of being read.
  void setUpRead(u64 first, u32 count, u32 memoryOffset, Ref<OffsetProvider> mapper, u8* destination,
                 const u8* source);

  // Transfers the run, skipping blocks that failed inside a transfer; ends
  // early (done below count) where the device ends or a transfer moves
  // nothing, and then prints where on standard output.
  u32 run() override;

  u32 done() const noexcept { return done_; }
  u32 errors() const noexcept { return errors_; }
  // Blocks of the run that the mapper marks as not stored on this device.
  u32 skipped() const noexcept { return skipped_; }
  bool writing() const noexcept { return writing_ != 0; }
  Ref<Sem> doneSignal() const { return doneSignal_; }

 private:
  explicit BlockTransferJob(Ref<BlockDev> device) : device_(std::move(device)) {}
  void reportFailure(u64 block, s64 delta, u32 count);

  u64 first_ = 0;
  u32 count_ = 0;
  u32 memoryOffset_ = 0;
  u32 done_ = 0;
  u8* destination_ = nullptr;
  const u8* source_ = nullptr;
  Ref<Sem> doneSignal_ = Sem::create(0);
  Ref<BlockDev> device_;
  Ref<OffsetProvider> mapper_;
  u32 errors_ = 0;
  u32 skipped_ = 0;
  u32 writing_ = 0;
};

class BlockCompareJob : public Exec {
 public:
  static Ref<BlockCompareJob> create();
  void setUp(const u8* first, const u8* second, u32 length) noexcept;
  u32 run() override;
  bool equal() const noexcept { return equal_; }
  // length when equal, else 0.
  u32 matched() const noexcept { return matched_; }
  Ref<Sem> doneSignal() const { return doneSignal_; }

 private:
  BlockCompareJob() = default;
  const u8* first_ = nullptr;
  const u8* second_ = nullptr;
  u32 length_ = 0;
  bool equal_ = false;
  u32 matched_ = 0;
  Ref<Sem> doneSignal_ = Sem::create(0);
};

}  // namespace Orvane14
