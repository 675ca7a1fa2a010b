// Read-only devices over shadow copies (hosted): a whole disk whose
// volumes are read from their frozen copies and everything else from the
// disk, and one volume read from its copy. The copy worker uses them when
// a source cannot be locked; each is wrapped in a Drive of its own.
#pragma once

#include <mutex>
#include <vector>

#include "app/drive.h"

namespace Orvane14 {

// One volume area of a disk and the shadow copy that serves it.
class SnapshotSegment : public virtual Object {
 public:
  static Ref<SnapshotSegment> create(Ref<BlockDev> shadow, u64 start, u64 count);
  const Ref<BlockDev>& shadow() const { return shadow_; }
  u64 start() const noexcept { return start_; }
  u64 count() const noexcept { return count_; }

 private:
  SnapshotSegment(Ref<BlockDev> shadow, u64 start, u64 count)
      : shadow_(std::move(shadow)), start_(start), count_(count) {}
  Ref<BlockDev> shadow_;
  u64 start_;
  u64 count_;
};

class SnapshotDisk : public BlockDev {
 public:
  // A drive over the disk with its volumes frozen; `letterFilter` -1 takes
  // every unlocked volume of the disk, another value only that letter's.
  // Null for a volume, a spanned volume, or when a copy cannot be made.
  static Ref<Drive> create(const Ref<Drive>& disk, s32 letterFilter);
  // The same over a given list of volumes in place of the database's.
  static Ref<Drive> createFrom(const Ref<Drive>& disk, s32 letterFilter, const std::vector<Ref<Drive>>& volumes);
  // The device itself over given segments (tests).
  static Ref<SnapshotDisk> createOver(const Ref<Drive>& disk, std::vector<Ref<SnapshotSegment>> segments);

  // The device that serves `block`, the block number on it and how many
  // of `count` blocks it serves from there: a segment up to its end, the
  // disk up to the next segment.
  virtual Ref<BlockDev> segmentFor(u64 block, u32 count, u64* offset, u32* n);

  u32 blockSize() override;
  u64 blockCount() override;
  u32 readDma(u64 block, u32 count, u32 offset) override;
  u32 read(u64 block, u32 count, void* buffer) override;
  u32 writeDma(u64, u32, u32) override { return 0; }
  u32 write(u64, u32, const void*) override { return 0; }
  bool setDmaMemory(Ref<PMem> memory) override;
  Ref<String> controller() override { return diskDevice()->controller(); }
  Ref<String> channel() override { return diskDevice()->channel(); }
  Ref<String> deviceText() override { return diskDevice()->deviceText(); }
  Ref<String> lun() override { return diskDevice()->lun(); }
  Ref<String> description() override { return diskDevice()->description(); }
  Ref<String> serial() override { return diskDevice()->serial(); }
  Ref<String> vendor() override { return diskDevice()->vendor(); }
  Ref<String> firmware() override { return diskDevice()->firmware(); }
  u32 supportedFlags() override { return diskDevice()->supportedFlags(); }
  u32 flags() override { return diskDevice()->flags(); }
  void setFlags(u32 f) override { diskDevice()->setFlags(f); }
  u32 reserved18() override { return diskDevice()->reserved18(); }
  u32 reserved19() override { return diskDevice()->reserved19(); }

 private:
  explicit SnapshotDisk(Ref<Drive> disk);
  Ref<BlockDev> diskDevice();
  u32 readInto(u64 block, u32 count, u8* buffer);

  Ref<Drive> disk_;
  std::vector<Ref<SnapshotSegment>> segments_;
  mutable std::mutex dmaMutex_;
  Ref<PMem> dmaMemory_;
};

class SnapshotVolume : public BlockDev {
 public:
  // A drive over the volume's shadow copy; null for a physical drive or
  // when no copy can be made.
  static Ref<Drive> create(const Ref<Drive>& volume);

  u32 blockSize() override { return shadow_->blockSize(); }
  u64 blockCount() override { return shadow_->blockCount(); }
  u32 readDma(u64 block, u32 count, u32 offset) override { return shadow_->readDma(block, count, offset); }
  u32 read(u64 block, u32 count, void* buffer) override { return shadow_->read(block, count, buffer); }
  u32 writeDma(u64, u32, u32) override { return 0; }
  u32 write(u64, u32, const void*) override { return 0; }
  bool setDmaMemory(Ref<PMem> memory) override {
    (void)shadow_->setDmaMemory(std::move(memory));
    return true;
  }
  Ref<String> controller() override { return volumeDevice()->controller(); }
  Ref<String> channel() override { return volumeDevice()->channel(); }
  Ref<String> deviceText() override { return volumeDevice()->deviceText(); }
  Ref<String> lun() override { return volumeDevice()->lun(); }
  Ref<String> description() override { return volumeDevice()->description(); }
  Ref<String> serial() override { return volumeDevice()->serial(); }
  Ref<String> vendor() override { return volumeDevice()->vendor(); }
  Ref<String> firmware() override { return volumeDevice()->firmware(); }
  u32 supportedFlags() override { return volumeDevice()->supportedFlags(); }
  u32 flags() override { return volumeDevice()->flags(); }
  void setFlags(u32 f) override { volumeDevice()->setFlags(f); }
  u32 reserved18() override { return volumeDevice()->reserved18(); }
  u32 reserved19() override { return volumeDevice()->reserved19(); }

 private:
  SnapshotVolume(Ref<Drive> volume, Ref<Drive> shadow) : volume_(std::move(volume)), shadow_(std::move(shadow)) {}
  Ref<BlockDev> volumeDevice();

  Ref<Drive> volume_;
  Ref<Drive> shadow_;
};

}  // namespace Orvane14
