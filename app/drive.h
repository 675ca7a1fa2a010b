// The program's descriptor of one physical drive or one volume of the host.
//
// A Drive is a block device itself: it forwards every transfer to the
// platform device it was opened on, and keeps what the rest of the program
// asks about a drive (size, bus, geometry, the host's information lines,
// the dynamic-disk mark and the partition list). Every sector the engine
// moves for a source or target drive passes through one, or through a
// partition, range or shadow-copy device stacked on one.
//
// Hosted, a write of block 0 is held back in memory and served to reads
// from there until commitFirstBlock: the host never sees a half-written
// partition table while a copy runs.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "engine/io/medium.h"
#include "platform/blockdev/blockdev.h"
#include "platform/core/containers.h"

namespace Orvane14 {

class DrivePartition;

struct DriveGeometry {
  u32 sectorsPerTrack = 0;
  u32 cylinders = 0;
  u32 heads = 0;
};

class Drive : public BlockDev {
 public:
  static constexpr u32 kBusIde = 0;
  static constexpr u32 kBusScsi = 1;
  static constexpr u32 kBusUsb = 2;
  static constexpr u32 kBusFireWire = 3;
  static constexpr u32 kBusAhci = 4;
  // kind() of a dynamic drive and of a dynamic volume.
  static constexpr u32 kKindDynamicDisk = 5;
  static constexpr u32 kKindDynamicVolume = 6;

  // Size of a drive before (or without) its device.
  static constexpr u64 kDefaultBlockCount = 100;
  static constexpr u32 kDefaultBlockSize = 512;
  // Geometry of an IDE drive without identify data.
  static constexpr DriveGeometry kDefaultGeometry{63, 1, 16};
  // More extents than this in an information text are not kept.
  static constexpr u32 kMaxExtents = 64;

  // A drive over the platform device of that name; null when the device
  // cannot be opened or, on the boot system, has no blocks.
  static Ref<Drive> create(const Ref<String>& name);
  // The same over a device already open (shadow copies, reloads).
  static Ref<Drive> create(Ref<BlockDev> device, Ref<String> name);
  // A drive replacing `previous` over the same device: a block 0 that
  // `previous` holds back and has not committed is taken over, so a reload
  // never loses it.
  static Ref<Drive> createReplacing(Ref<BlockDev> device, Ref<String> name, const Ref<Drive>& previous);
  ~Drive() override;

  // ---- block device ----
  u32 blockSize() override { return blockSize_; }
  u64 blockCount() override { return blockCount_; }
  u32 readDma(u64 block, u32 count, u32 offset) override;
  u32 read(u64 block, u32 count, void* buffer) override;
  u32 writeDma(u64 block, u32 count, u32 offset) override;
  u32 write(u64 block, u32 count, const void* buffer) override;
  bool setDmaMemory(Ref<PMem> memory) override;
  Ref<String> controller() override;
  Ref<String> channel() override;
  Ref<String> deviceText() override;
  Ref<String> lun() override;
  Ref<String> description() override;
  Ref<String> serial() override;
  Ref<String> vendor() override;
  Ref<String> firmware() override;
  u32 supportedFlags() override;
  u32 flags() override;
  void setFlags(u32 flags) override;
  u32 reserved18() override;
  u32 reserved19() override { return 0; }

  // ---- the drive ----
  // Entry i of the partition list; null past its end.
  virtual Ref<DrivePartition> partition(u32 i);
  virtual u32 partitionCount();
  virtual DriveGeometry geometry();
  virtual Ref<BlockDev> device();
  // Walks the partition list; changes nothing.
  virtual void touchPartitions();
  // The bus type, or kKindDynamicVolume / kKindDynamicDisk when marked dynamic.
  virtual u32 kind();
  virtual void detectBusType();
  virtual Ref<String> deviceName();
  // Rebuilds the partition list from the tables on the drive; with
  // `chainOnly` only the table entries, no free space and no pseudo entries.
  virtual void scanPartitions(bool chainOnly);

  u32 extentCount() const noexcept { return static_cast<u32>(extents_.size()); }
  // -1 when i is out of range.
  s32 extent(u32 i) const noexcept { return i < extents_.size() ? extents_[i] : -1; }
  s32 w32GetWindowsDriveNr() const noexcept { return windowsDriveNr_; }
  u32 busType() const noexcept { return busType_.load(std::memory_order_relaxed); }
  void setBusType(u32 bus) noexcept { busType_.store(bus, std::memory_order_relaxed); }
  void setDynamic(bool on) noexcept { dynamic_.store(on, std::memory_order_relaxed); }
  bool isDynamic() const noexcept { return dynamic_.load(std::memory_order_relaxed); }
  u32 infoNumber1() const noexcept { return infoNumbers_[0]; }
  u32 infoNumber2() const noexcept { return infoNumbers_[1]; }
  u32 infoNumber3() const noexcept { return infoNumbers_[2]; }
  // Information line n (1 to 8); empty when missing.
  Ref<String> infoLine(u32 n) const;
  Ref<String> name() const { return infoLine(8); }
  Ref<String> fileSystem() const { return infoLine(7); }
  // Fields 2 to 7 of the controller text as hexadecimal numbers, 0 when missing.
  u32 pciSlot() const { return controllerNumber(0); }
  u32 pciBus() const { return controllerNumber(1); }
  u32 pciDevice() const { return controllerNumber(2); }
  u32 pciFunction() const { return controllerNumber(3); }
  u32 pciVendorId() const { return controllerNumber(4); }
  u32 pciDeviceId() const { return controllerNumber(5); }

  bool isLogical() const;
  bool isLocked();
  // Take and give back exclusive access; answer whether the lock is held
  // afterwards.
  bool lock();
  bool unlock();
  // Requests to the device: re-read the partition table, dismount the
  // volume. The device keeps its lock and other bits.
  void requestUpdate();
  void requestDismount();
  // Hosted: writes the held block 0 to the device; true when it went out
  // (or nothing was held, or not hosted).
  bool commitFirstBlock();
  bool hasHeldBlock() const noexcept { return blockHeld_.load(std::memory_order_acquire); }
  // Hosted: forgets a held block 0 that could not reach the device, so
  // that reads of block 0 answer what the medium holds again.
  void dropFirstBlock();
  // Hosted: writes the held block 0 to the device and, until
  // endWriteThrough, sends each later write of block 0 there at once (the
  // held copy follows): boot repair changes a table that is on the disk,
  // and each change reaches it when made. False when the held block did not
  // reach the device; block 0 is then held as before.
  bool beginWriteThrough();
  void endWriteThrough();
  bool sharesDisk(const Ref<Drive>& other) const;
  Ref<Drive> physicalDrive() const;
  bool hasOwnLetter() const;
  bool hasLetteredVolume() const;
  // Where the host has a file system of this drive's byte range mounted
  // (its own, a partition's, a loop device's); null when nowhere.
  Ref<String> mountPoint() const;

 private:
  Drive(Ref<BlockDev> device, Ref<String> name);
  static Ref<Drive> build(Ref<BlockDev> device, Ref<String> name, const Drive* previous);
  void parseInfo();
  void readGeometry();
  u32 controllerNumber(u32 i) const;
  // The held-block paths (block 0 while hosted).
  u32 readHeld(u64 block, u32 count, void* buffer);
  u32 readDmaHeld(u32 count, u32 offset);
  u32 writeHeld(u32 count, const void* buffer);
  u32 writeDmaHeld(u32 count, u32 offset);
  bool holdsBlockZero() const noexcept { return hosted_ && !held_.empty(); }
  Ref<PMem> dmaMemory() const;

  u64 blockCount_ = kDefaultBlockCount;
  u32 blockSize_ = kDefaultBlockSize;
  mutable std::mutex partitionsMutex_;
  Ref<TVector<Ref<DrivePartition>>> partitions_;
  Ref<String> deviceName_;
  Ref<BlockDev> device_;
  DriveGeometry geometry_;
  std::atomic<u32> busType_{kBusIde};
  std::atomic<bool> dynamic_{false};
  bool hosted_ = false;

  // Block 0 held back (hosted). The lock serialises only requests that
  // touch block 0, so ordinary transfers never take it.
  std::mutex heldMutex_;
  std::vector<u8> held_;
  std::atomic<bool> blockHeld_{false};
  bool writeThrough_ = false;  // under heldMutex_

  mutable std::mutex dmaMutex_;
  Ref<PMem> dmaMemory_;

  Ref<String> info_[8];
  Ref<String> controllerType_;
  Ref<String> controllerFields_[6];
  u32 infoNumbers_[3] = {0, 0, 0};
  s32 windowsDriveNr_ = -1;
  std::vector<s32> extents_;
};

// Catalogue text naming a volume's drive-type code.
Ref<String> driveKindText(u32 kind, bool alternative);

}  // namespace Orvane14
