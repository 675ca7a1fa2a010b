// The platform's partition layout service: plans an MBR partition table
// (primary partitions, then logical partitions in an extended partition
// with its chain of extended boot records) for a target device, and writes
// it when told to. Pure code over BlockDev.
//
// Placement (see platform/README.md, "Partition layouts"):
// - Partitions are placed one after another in the order they are added,
//   each at the first suitable start after the previous one; a size is
//   never changed, so freeSectors() is exactly the largest size that the
//   next addPartition() of that kind accepts.
// - create(): the first partition starts at firstStart (one track in for
//   0); every later start, and every extended boot record, sits on a
//   cylinder boundary (sectorsPerTrack x heads); a logical partition starts
//   one track after its extended boot record.
// - createAligned(): every start, the first included (firstStart rounded
//   up), and every extended boot record sits on a multiple of the
//   alignment; a logical partition starts one alignment unit after its
//   extended boot record.
// - Everything lies below 2^32 sectors, the reach of an MBR; what does not
//   fit is refused.
#pragma once

#include <vector>

#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/partition_table.h"

namespace Orvane14 {

class PartMan : public virtual Object {
 public:
  // The type of the extended partition that holds the logical partitions,
  // and of the link entries of its chain.
  static constexpr u8 kExtendedType = 0x0F;
  static constexpr u8 kLinkType = 0x05;
  // The sectors an MBR can address: starts and ends lie below this.
  static constexpr u64 kMbrLimit = MbrLayout::kReach;
  // CHS geometry written into the entries of an aligned layout.
  static constexpr u32 kDefaultSectorsPerTrack = 63;
  static constexpr u32 kDefaultHeads = 255;

  // A cylinder-rounded layout. Null for a null target, a block size below
  // 512, or a geometry outside 1..63 sectors per track and 1..255 heads.
  static Ref<PartMan> create(Ref<BlockDev> target, u64 firstStart, u32 sectorsPerTrack, u32 heads);
  // A layout aligned to `alignmentBytes` (rounded up to whole blocks; 1 MiB
  // is 2048 blocks of 512 bytes, 256 of 4096). Null for a null target, a
  // block size below 512 or an alignment of 0.
  static Ref<PartMan> createAligned(Ref<BlockDev> target, u64 firstStart, u32 alignmentBytes);

  // Appends the next partition: a primary one into the master boot record,
  // or a logical one into the extended partition, which is opened by the
  // first logical partition and closed by the next primary one. False, and
  // nothing changes, when there is no table slot, no room for `sectors`
  // (0, and all ones, included), or `type` is 0 or an extended type. At
  // most one partition is active: an active one clears the others.
  virtual bool addPartition(u64 sectors, u8 type, bool primary, bool active);
  // The partitions added so far (the extended partition not counted).
  virtual u32 partitionCount();
  // Where the index-th partition was placed; false outside.
  virtual bool partitionAt(u32 index, u64* start, u64* sectors);
  // The room for the next partition of that kind: 0 when none fits.
  virtual u64 freeSectors(bool primary);
  // Writes the extended boot records, then the master boot record: its
  // bytes 0-445 (boot code, disk signature) and anything after byte 511 are
  // kept as read, the four entries replaced, 0x55AA set. False when sector 0
  // cannot be read (then nothing is written) or any write fails.
  virtual bool commit();

  // What the layout holds beyond the partitions (for tests and reports).
  bool isLogical(u32 index) const;
  // The sector of the extended boot record of a logical partition; 0 for a
  // primary one or outside.
  u64 tableSectorOf(u32 index) const;
  bool hasExtended() const noexcept { return extOpened_; }
  u64 extendedStart() const noexcept { return extStart_; }
  u64 extendedSectors() const noexcept { return extEnd_ - extStart_; }

 private:
  struct Planned {
    u64 start;
    u64 sectors;
    u8 type;
    bool logical;
    bool active;
    u64 ebr;  // extended boot record of a logical partition
  };
  struct Place {
    u64 start;
    u64 ebr;
  };

  PartMan(Ref<BlockDev> target, u32 sectorsPerTrack, u32 heads, u64 unit, u64 ebrGap, u64 firstStart);
  // Where the next partition of that kind would start; false when it has no
  // slot or no room.
  bool place(bool primary, Place* out) const;
  u64 roundStart(u64 sector) const;
  void encodeEntry(u8* p, u8 boot, u8 type, u64 first, u64 last, u64 relStart, u64 count) const;

  Ref<BlockDev> target_;
  u32 blockSize_;
  u64 limit_;           // min(block count, kMbrLimit)
  u32 sectorsPerTrack_;
  u32 heads_;
  u64 unit_;            // starts after the first are multiples of this
  u64 ebrGap_;          // sectors from an extended boot record to its partition
  u64 firstStart_;      // start of whatever comes first
  std::vector<Planned> parts_;
  u64 cursor_ = 0;      // end (exclusive) of the last partition
  u32 primaries_ = 0;
  bool extOpened_ = false;
  bool extClosed_ = false;
  u64 extStart_ = 0;
  u64 extEnd_ = 0;
};

}  // namespace Orvane14
