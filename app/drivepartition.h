// One partition of a Drive: a block device over its sector range that
// carries the table entry it came from, its number, the checks made on it
// and what the file system inside reports. Pseudo partitions (free space,
// a whole disk without a table or without partitions) are the same kind of
// object over a range the scanner chose.
#pragma once

#include <mutex>

#include "engine/partition/mbr.h"
#include "platform/blockdev/blockdev.h"
#include "platform/core/containers.h"

namespace Orvane14 {

class Drive;

// Types that no table holds, by which the lists mark free space, a whole
// disk without a partition table, and a whole disk whose sector 0 carries
// the boot signature but no partition.
inline constexpr u8 kTypeFreeSpace = 0x30;
inline constexpr u8 kTypeWholeDisk = 0x31;
inline constexpr u8 kTypeEmptyTable = 0x32;

class DrivePartition : public BlockDev {
 public:
  // Volume values before (or without) volume information.
  static constexpr u32 kNoVolumeValue = 3;

  // A partition from a table entry whose start is absolute. Null when it
  // starts at or beyond the drive's end or overlaps a partition of the
  // drive's list; a count past the end is cut there. `chsMismatch` is the
  // table reader's finding for the entry's CHS values.
  static Ref<DrivePartition> create(const Ref<Drive>& drive, u32 number, const MbrEntry& entry, u64 extendedBase,
                                    u64 tableSector, u8 slotIndex, bool chsMismatch = false);
  // A pseudo partition over [start, end).
  static Ref<DrivePartition> createRange(const Ref<Drive>& drive, u32 number, u64 start, u64 end, u8 type,
                                         u8 flag);
  ~DrivePartition() override;

  // The numbers on the right: each operation's place in the interface
  // (the destructor is 0), the same places as the engine's Partition
  // operations (engine/partition/disk.h).
  virtual MbrEntry entry();                          // 1
  virtual u64 extendedBase();                        // 2
  virtual u64 tableSector();                         // 3
  virtual u32 slotIndex();                           // 4
  virtual bool overlaps(const Ref<DrivePartition>& other);  // 5
  virtual bool isExtended();                         // 6
  virtual bool isLogical();                          // 7
  virtual bool isPrimary();                          // 8
  virtual bool isSynthetic();                        // 9
  virtual Ref<String> typeName();                    // 10
  virtual u32 number();                              // 11
  // Boot-sector fix-ups after a move: the hidden-sectors field (offset 28)
  // and, for fixBootSector, the FAT total-sector fields (offsets 19 and 32;
  // an NTFS boot sector keeps them 0). Nothing is written unless block 0
  // was read and carries the boot signature. True when written.
  virtual bool fixHiddenSectors(bool patchLba);      // 12
  virtual bool fixBootSector(bool patchLba);         // 13
  // Recomputes the CHS triples of the entry copy for that geometry, the
  // sectors moved by `base`; unchanged for 0 heads or 0 sectors per track.
  virtual void setGeometry(u32 cylinders, u32 heads, u32 sectors, u32 base);  // 14
  virtual u32 driveKind();                           // 15
  virtual void markSynthetic();                      // 16
  virtual void markChsMismatch();                    // 17
  virtual Ref<String> driveName();                   // 18
  virtual u8 rangeFlag();                            // 19
  // What the volume information tells of the partition's volume (none for
  // free space or a whole disk): label, file-system name, its dirty state
  // (A) and access state (B), free sectors and whether it is marked dirty;
  // null, kNoVolumeValue and 0 without it. Read once, when first asked
  // for: a scan of a slow drive costs its table reads only, and a run that
  // never shows the values (the command line) never reads the volumes.
  virtual Ref<String> label();                       // 20
  virtual Ref<String> fileSystemName();              // 21
  virtual u32 volumeValueA();                        // 22
  virtual u32 volumeValueB();                        // 23
  virtual u64 freeSectors();                         // 24
  virtual u8 volumeFlag();                           // 25

  bool hasChsMismatch() const noexcept { return chsMismatch_; }
  u8 type() const noexcept { return entry_.type(); }
  // First block on the drive (64 bits: a free-space range may lie past
  // what a table entry can hold).
  u64 startBlock() const noexcept { return start_; }
  Ref<Drive> drive() const;

  // ---- block device: [start, start + sectorCount) of the drive ----
  u32 blockSize() override;
  u64 blockCount() override { return sectorCount_; }
  // Through this partition's own transfer memory: two partitions of one
  // drive may be a copy's source and target at once.
  u32 readDma(u64 block, u32 count, u32 offset) override;
  u32 read(u64 block, u32 count, void* buffer) override;
  u32 writeDma(u64 block, u32 count, u32 offset) override;
  u32 write(u64 block, u32 count, const void* buffer) override;
  bool setDmaMemory(Ref<PMem> memory) override;
  Ref<String> controller() override;
  Ref<String> channel() override;
  Ref<String> deviceText() override;
  Ref<String> lun() override;
  Ref<String> description() override { return typeName(); }
  Ref<String> serial() override;
  Ref<String> vendor() override;
  Ref<String> firmware() override;
  u32 supportedFlags() override;
  u32 flags() override;
  void setFlags(u32 flags) override;
  u32 reserved18() override;
  u32 reserved19() override { return 0; }

 private:
  DrivePartition(const Ref<Drive>& drive, u32 number, const MbrEntry& entry, u64 start, u64 sectorCount,
                 u64 extendedBase, u64 tableSector, u32 slotIndex);
  friend class Drive;
  // create, checking overlaps against `list` (the list a scan builds).
  static Ref<DrivePartition> createIn(const Ref<Drive>& drive, const Ref<TVector<Ref<DrivePartition>>>& list,
                                      u32 number, const MbrEntry& entry, u64 extendedBase, u64 tableSector,
                                      u8 slotIndex, bool chsMismatch);
  // What the volume information told, or the values without it.
  struct VolumeDetails {
    Ref<String> label;
    Ref<String> fileSystemName;
    u32 valueA = kNoVolumeValue;
    u32 valueB = kNoVolumeValue;
    u64 freeSectors = 0;
    u8 flag = 0;
  };
  // Read on the first call; later calls wait for that one.
  const VolumeDetails& volumeDetails();
  bool fixUp(bool fatFields, bool patchLba);
  // The part of (block, count) inside the partition.
  u32 clip(u64 block, u32 count) const noexcept;
  Ref<PMem> dmaMemory() const;

  MbrEntry entry_;
  bool chsMismatch_ = false;
  WeakRef<Drive> drive_;
  u64 sectorCount_;
  u32 number_;
  u64 start_;
  bool synthetic_ = false;
  u64 extendedBase_;
  u64 tableSector_;
  u32 slotIndex_;
  u8 rangeFlag_ = 0;
  VolumeDetails volume_;
  bool hasVolume_ = false;
  std::once_flag volumeRead_;
  mutable std::mutex dmaMutex_;
  Ref<PMem> dmaMemory_;
};

// The name of a partition type for the lists: catalogue texts for free
// space and a whole disk, the type table's name otherwise, "unknown"
// without one. (The type table's own lookup is partitionTypeName.)
Ref<String> partitionTypeText(u8 type);

}  // namespace Orvane14
