// The block-device interface: every sector the system reads or writes goes
// through it, whether the device is a host drive, a disk image file, a view
// of the engine or a device of the program.
#pragma once

#include "platform/core/memory.h"
#include "platform/core/string.h"

namespace Orvane14 {

class BlockDev : public virtual Object {
 public:
  // Flag bits of flags()/setFlags().
  static constexpr u32 kFlagIrq = 0x1;
  static constexpr u32 kFlagDma = 0x2;
  static constexpr u32 kFlagReadAhead = 0x4;
  static constexpr u32 kFlagWriteCache = 0x8;
  static constexpr u32 kFlagSinglePio = 0x100;
  static constexpr u32 kFlagMultiPio = 0x200;
  static constexpr u32 kFlagCompactFlash = 0x400;
  static constexpr u32 kFlagCoolDown = 0x1000000;
  static constexpr u32 kFlagLock = 0x2000000;      // exclusive access; reads back set while held
  static constexpr u32 kFlagUpdate = 0x4000000;    // request: re-read the partition table
  static constexpr u32 kFlagDismount = 0x8000000;  // request: dismount the volume

  // The block number that asks a drive for its identify data.
  static constexpr u64 kIdentifyBlock = kAllOnes64;

  // A device by name, or null at once when the name is unknown.
  static Ref<BlockDev> create(const Ref<String>& name);

  // Transfers answer the number of whole blocks moved; anything short of
  // the count asked means the transfer failed at or before that block.
  virtual u32 blockSize() = 0;                                       // 0
  virtual u64 blockCount() = 0;                                      // 1
  // Through the transfer memory registered with setDmaMemory, `offset`
  // bytes into it; 0 when none is registered or the range does not fit.
  virtual u32 readDma(u64 block, u32 count, u32 offset) = 0;         // 2
  virtual u32 read(u64 block, u32 count, void* buffer) = 0;          // 3
  virtual u32 writeDma(u64 block, u32 count, u32 offset) = 0;        // 4
  virtual u32 write(u64 block, u32 count, const void* buffer) = 0;   // 5
  // Registers the transfer memory; null clears it.
  virtual bool setDmaMemory(Ref<PMem> memory) = 0;                   // 6

  // Descriptions; "N/A" when unknown.
  virtual Ref<String> controller() { return na(); }                  // 7
  virtual Ref<String> channel() { return na(); }                     // 8
  virtual Ref<String> deviceText() { return na(); }                  // 9
  virtual Ref<String> lun() { return na(); }                         // 10
  virtual Ref<String> description() { return na(); }                 // 11
  virtual Ref<String> serial() { return na(); }                      // 12
  virtual Ref<String> vendor() { return na(); }                      // 13
  virtual Ref<String> firmware() { return na(); }                    // 14

  virtual u32 supportedFlags() { return 0; }                         // 15
  virtual u32 flags() { return 0; }                                  // 16
  virtual void setFlags(u32 /*flags*/) {}                            // 17
  virtual u32 reserved18() { return 0; }                             // 18
  virtual u32 reserved19() { return 0; }                             // 19

  // Not one of the platform's slots: the host layer's own. Sends the
  // writes this device (and every device behind it) has accepted to the
  // medium, the drive's write cache included. False when that fails: the
  // writes since the last good flush may then be lost. A device that holds
  // nothing back answers true.
  virtual bool flush() { return true; }

 protected:
  static Ref<String> na();
  // Whether `count` blocks of `blockSize` bytes fit into `memory` from byte
  // `offset` (64-bit arithmetic, so no product wraps); false without memory.
  static bool dmaFits(const PMem* memory, u32 offset, u32 count, u32 blockSize) noexcept;
};

// A device that stands in front of another one and answers every
// descriptive and flag operation from it; only sizes, transfers and the
// transfer memory are its own business.
class DescribedByBlockDev : public BlockDev {
 public:
  Ref<String> controller() override { return described_->controller(); }
  Ref<String> channel() override { return described_->channel(); }
  Ref<String> deviceText() override { return described_->deviceText(); }
  Ref<String> lun() override { return described_->lun(); }
  Ref<String> description() override { return described_->description(); }
  Ref<String> serial() override { return described_->serial(); }
  Ref<String> vendor() override { return described_->vendor(); }
  Ref<String> firmware() override { return described_->firmware(); }
  u32 supportedFlags() override { return described_->supportedFlags(); }
  u32 flags() override { return described_->flags(); }
  void setFlags(u32 f) override { described_->setFlags(f); }
  u32 reserved18() override { return described_->reserved18(); }
  u32 reserved19() override { return described_->reserved19(); }
  bool flush() override { return described_->flush(); }

 protected:
  // `device` is not null.
  explicit DescribedByBlockDev(Ref<BlockDev> device) : described_(std::move(device)) {}

 private:
  Ref<BlockDev> described_;
};

}  // namespace Orvane14
