// The MBR view of a drive: a Disk wraps a block device, reads its master
// boot record and the chain of extended boot records, and offers what it
// found as Partitions, each itself a block device over its range.
#pragma once

#include "engine/partition/mbr.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/partition_table.h"
#include "platform/core/containers.h"

namespace Orvane14 {

class Partition;

struct DiskGeometry {
  u32 sectorsPerTrack = 0;
  u32 cylinders = 0;
  u32 heads = 0;
};

class Disk : public DescribedByBlockDev {
 public:
  static constexpr u32 kBusIde = 0;
  static constexpr u32 kBusScsi = 1;
  static constexpr u32 kBusUsb = 2;
  static constexpr u32 kBusFireWire = 3;
  static constexpr u32 kBusAhci = 4;
  static constexpr u32 kBusVirtual = 5;

  // The geometry of an IDE disk whose identify data cannot be had.
  static constexpr DiskGeometry kDefaultIdeGeometry{63, 1, 16};

  // A scan reads at most this many table sectors (the master boot record
  // and extended boot records together); a longer chain is taken as damaged.
  static constexpr u32 kMaxTableSectors = PartitionTable::kMaxTableSectors;
  // At most this many extended boot records of one round are followed.
  static constexpr u32 kMaxTablesPerRound = PartitionTable::kMaxTablesPerRound;

  // A disk that has read its geometry and partitions; null without a
  // device, and on the boot system for a device of 0 blocks.
  static Ref<Disk> create(Ref<BlockDev> device, Ref<String> name);
  ~Disk() override;

  // The numbers on the right: each operation's place in the disk's
  // interface, counted from 1 (the destructor is 0).
  // The partition at that position of the list; null outside.
  virtual Ref<Partition> partition(u32 index);                    // 1
  virtual u32 partitionCount();                                    // 2
  virtual DiskGeometry geometry();                                 // 3
  virtual Ref<BlockDev> device();                                  // 4
  // Walks the partitions and reads each entry; no effect.
  virtual void touchPartitions();                                  // 5
  // kBusVirtual when the virtual flag is set, else the detected bus.
  virtual u32 busType();                                           // 6
  // The bus from the name's prefix: "SCSI", "IDE", "USB", "FW", "AHCI".
  virtual void detectBusType();                                    // 7
  virtual Ref<String> name();                                      // 8
  // Reads the partition tables again and replaces the list.
  virtual void scan(bool withLinkEntries);                         // 9

  // The first partition in list order whose 32-bit start equals `start`;
  // a start with a non-zero high word never matches.
  Ref<Partition> partitionAt(u64 start);

  // The bus a device name's prefix tells: "SCSI", "IDE", "USB", "FW",
  // "AHCI"; kBusIde for any other name.
  static u32 busTypeFromName(const String& name);

  // CHS arithmetic for new tables. A geometry with no heads or no sectors
  // per track answers 0 (no such sector) instead of dividing.
  static u32 lbaToCylinder(DiskGeometry g, u64 lba);
  static u32 lbaToSector(DiskGeometry g, u64 lba);

  // The block device: the cached size and count; everything else goes to
  // the device unchanged, except that a transfer of 0 blocks answers 0.
  u32 blockSize() override { return blockSize_; }
  u64 blockCount() override { return blockCount_; }
  u32 readDma(u64 block, u32 count, u32 offset) override;
  u32 read(u64 block, u32 count, void* buffer) override;
  u32 writeDma(u64 block, u32 count, u32 offset) override;
  u32 write(u64 block, u32 count, const void* buffer) override;
  bool setDmaMemory(Ref<PMem> memory) override;

 private:
  Disk(Ref<BlockDev> device, Ref<String> name);
  void readGeometry();
  // Checks the CHS values of an entry the table decoder looked at and
  // builds its partition; null when the decoder dropped it (beyond the
  // disk, over a data partition already found).
  Ref<Partition> entryToPartition(u32 slot, const MbrCandidate& candidate);
  bool chsMismatch(const MbrEntry& entry) const;

  u64 blockCount_ = 100;
  u32 blockSize_ = 512;
  Ref<TList<Ref<Partition>>> partitions_;
  Ref<String> name_;
  Ref<BlockDev> device_;
  DiskGeometry geometry_;
  u32 busType_ = kBusIde;
  bool virtualFlag_ = false;
  Ref<PMem> dmaMemory_;
};

// One MBR partition of a Disk (primary, logical, or an extended container),
// a block device over its range. It holds its disk weakly: once the disk is
// gone, transfers answer 0 and the block size is 512.
class Partition : public BlockDev {
 public:
  // `entry` has its start made absolute; its count is already clipped.
  static Ref<Partition> create(const Ref<Disk>& disk, u32 slot, const MbrEntry& entry, u64 tableBase,
                               u64 tableSector, u32 position);
  ~Partition() override;

  // The numbers on the right: each operation's place in the partition's
  // interface (the destructor is 0); the program's own partition class
  // keeps the same places, so either class's operation is found by its
  // number in the other.
  virtual MbrEntry tableEntry();                                          // 1
  virtual u64 tableBase();                                                // 2
  virtual u64 tableSector();                                              // 3
  virtual u32 entryPosition();                                            // 4
  // The inclusive ranges of the two entries intersect, and both lie on
  // disks of the same name.
  virtual bool overlaps(Ref<Partition> other);                            // 5
  virtual bool isExtended();                                              // 6
  virtual bool isLogical();                                               // 7
  virtual bool isPrimary();                                               // 8
  virtual bool isMarked();                                                // 9
  // The type's name and whether the partition is primary or logical. It
  // is also the partition's description as a block device, in place of the
  // drive's.
  Ref<String> description() override;                                    // 10
  virtual u32 slotIndex();                                                // 11
  // Writes the hidden-sectors field of the partition's boot sector; with
  // patchInt13 also replaces a CHS-fallback jump of the boot code. Nothing
  // is written unless block 0 was read and carries the boot signature.
  virtual void updateBootSectorOffset(u64 ignored, bool patchInt13);     // 12
  // The same, and the FAT total-sector fields.
  virtual void updateFatBootSector(u64 ignored, bool patchInt13);        // 13
  // Recomputes both CHS triples of the entry for that geometry, the sectors
  // moved by `offset`; left unchanged for 0 heads or 0 sectors per track.
  virtual void setChs(u32 ignored, u32 heads, u32 sectorsPerTrack, u32 offset);  // 14
  virtual u32 busType();                                                  // 15
  virtual void setMark();                                                 // 16
  virtual void setChsMismatch();                                          // 17
  virtual Ref<String> diskName();                                         // 18
  virtual bool descriptorFlag();                                          // 19
  // Volume details that the application stores; the engine leaves them.
  virtual Ref<String> volumeLabel() { return volumeLabel_; }              // 20
  virtual Ref<String> volumeFileSystem() { return volumeFileSystem_; }    // 21
  virtual u32 volumeDirtyState() { return volumeDirtyState_; }            // 22
  virtual u32 volumeAccessState() { return volumeAccessState_; }          // 23
  virtual u64 volumeFreeSectors() { return volumeFreeSectors_; }          // 24
  virtual bool volumeDirty() { return volumeDirty_; }                     // 25
  void setVolumeLabel(Ref<String> v) { volumeLabel_ = std::move(v); }
  void setVolumeFileSystem(Ref<String> v) { volumeFileSystem_ = std::move(v); }
  void setVolumeDirtyState(u32 v) { volumeDirtyState_ = v; }
  void setVolumeAccessState(u32 v) { volumeAccessState_ = v; }
  void setVolumeFreeSectors(u64 v) { volumeFreeSectors_ = v; }
  void setVolumeDirty(bool v) { volumeDirty_ = v; }

  // The entry's absolute start sector.
  u32 startSector() const noexcept { return startSector_; }
  bool hasChsMismatch() const noexcept { return chsMismatch_; }
  u8 type() const noexcept { return entry_.type(); }
  Ref<Disk> disk() const { return disk_.lock(); }

  // The block device over [startSector, startSector + sectorCount) of the disk.
  u32 blockSize() override;
  u64 blockCount() override { return sectorCount_; }
  u32 readDma(u64 block, u32 count, u32 offset) override;
  u32 read(u64 block, u32 count, void* buffer) override;
  u32 writeDma(u64 block, u32 count, u32 offset) override;
  u32 write(u64 block, u32 count, const void* buffer) override;
  bool setDmaMemory(Ref<PMem> memory) override;
  Ref<String> controller() override;
  Ref<String> channel() override;
  Ref<String> deviceText() override;
  Ref<String> lun() override;
  Ref<String> serial() override;
  Ref<String> vendor() override;
  Ref<String> firmware() override;
  u32 supportedFlags() override;
  u32 flags() override;
  void setFlags(u32 f) override;
  u32 reserved18() override;
  u32 reserved19() override;
  // The disk's flush; false once the disk is gone.
  bool flush() override;

 private:
  Partition(const Ref<Disk>& disk, u32 slot, const MbrEntry& entry, u64 tableBase, u64 tableSector,
            u32 position);
  // The part of (block, count) inside the partition: 0 from the end on.
  u32 clip(u64 block, u32 count) const noexcept;
  bool updateBootSector(bool fatFields, bool patchInt13);

  MbrEntry entry_;
  bool chsMismatch_ = false;
  WeakRef<Disk> disk_;
  u64 sectorCount_;
  u32 slotIndex_;
  u32 startSector_;
  bool mark_ = false;
  u64 tableBase_;
  u64 tableSector_;
  u32 entryPosition_;
  bool descriptorFlag_ = false;
  Ref<String> volumeLabel_;
  Ref<String> volumeFileSystem_;
  u32 volumeDirtyState_ = 0;
  u32 volumeAccessState_ = 0;
  u64 volumeFreeSectors_ = 0;
  bool volumeDirty_ = false;
};

// The same lookup as Disk::partitionAt; null for a null disk.
Ref<Partition> findPartitionByStart(const Ref<Disk>& disk, u64 start);
// All partitions of the disk, extended containers included, by ascending
// start (equal starts in list order); empty for a null disk.
Ref<TVector<Ref<Partition>>> sortedPartitions(const Ref<Disk>& disk);
// Some partition has type 0x42 (a Windows dynamic disk).
bool hasDynamicDiskPartition(const Ref<Disk>& disk);

}  // namespace Orvane14
