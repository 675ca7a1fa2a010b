// The layout of a master boot record and of an extended boot record: four
// 16-byte entries at byte 446 of a table sector that ends in the boot
// signature; the disk signature at byte 440 of the master boot record.
#pragma once

#include "platform/core/le.h"
#include "platform/blockdev/chs.h"
#include "platform/blockdev/partition_table.h"
#include "platform/core/object.h"

namespace Orvane14 {

// The layout is the host layer's (MbrLayout), whose decoder reads every
// table the engine sees.
inline constexpr u32 kMbrBootCodeBytes = 440;
inline constexpr u32 kMbrDiskSignatureOffset = MbrLayout::kDiskSignatureOffset;
inline constexpr u32 kMbrEntriesOffset = MbrLayout::kEntriesOffset;
inline constexpr u32 kMbrEntrySize = MbrLayout::kEntrySize;
inline constexpr u32 kMbrEntryCount = MbrLayout::kEntryCount;
inline constexpr u32 kMbrBootSignatureOffset = MbrLayout::kSignatureOffset;
inline constexpr u16 kMbrBootSignature = 0xAA55;  // bytes 0x55, 0xAA
inline constexpr u32 kMbrSectorBytes = MbrLayout::kTableBytes;
// The sectors an entry can name: its start and count are 32-bit.
inline constexpr u64 kMbrSectorReach = MbrLayout::kReach;

inline constexpr u8 kBootActive = 0x80;
inline constexpr u8 kPartitionTypeDynamic = 0x42;

// One partition table entry, as its 16 bytes:
//   0 boot indicator (0x80 active, 0x00 inactive)
//   1-3 first CHS: head; sector in bits 0-5 and cylinder bits 8-9 in bits 6-7; cylinder bits 0-7
//   4 partition type (0 = empty)
//   5-7 last CHS, the same way
//   8 start sector (LBA), 12 sector count, both u32 little-endian
struct MbrEntry {
  u8 bytes[kMbrEntrySize] = {};

  static MbrEntry from(const u8* p) noexcept {
    MbrEntry e;
    for (u32 i = 0; i < kMbrEntrySize; ++i) e.bytes[i] = p[i];
    return e;
  }
  void to(u8* p) const noexcept {
    for (u32 i = 0; i < kMbrEntrySize; ++i) p[i] = bytes[i];
  }

  u8 bootIndicator() const noexcept { return bytes[0]; }
  void setBootIndicator(u8 v) noexcept { bytes[0] = v; }
  u8 type() const noexcept { return bytes[4]; }
  void setType(u8 v) noexcept { bytes[4] = v; }
  u32 start() const noexcept { return le::get32(bytes + 8); }
  void setStart(u32 v) noexcept { le::put32(bytes + 8, v); }
  u32 count() const noexcept { return le::get32(bytes + 12); }
  void setCount(u32 v) noexcept { le::put32(bytes + 12, v); }

  // The CHS fields as 24-bit numbers (byte 1 | byte 2 << 8 | byte 3 << 16),
  // the form in which marker values are recognised.
  u32 firstChs24() const noexcept { return bytes[1] | (bytes[2] << 8) | (bytes[3] << 16); }
  u32 lastChs24() const noexcept { return bytes[5] | (bytes[6] << 8) | (bytes[7] << 16); }
  Chs firstChs() const noexcept { return decode(bytes + 1); }
  Chs lastChs() const noexcept { return decode(bytes + 5); }
  void setFirstChs(const Chs& c) noexcept { encode(bytes + 1, c); }
  void setLastChs(const Chs& c) noexcept { encode(bytes + 5, c); }

  // Both CHS fields for the sectors the entry names, `offset` sectors
  // further on (the entries of an extended boot record count from their
  // table), for `heads` heads and `sectorsPerTrack` sectors a track. The
  // last sector of an empty entry is taken as its first.
  void setChsOf(u64 offset, u32 heads, u32 sectorsPerTrack) noexcept {
    const u64 first = u64{start()} + offset;
    const u64 last = first + (count() ? count() - 1 : 0);
    setFirstChs(lbaToChs(first, heads, sectorsPerTrack));
    setLastChs(lbaToChs(last, heads, sectorsPerTrack));
  }

  // Bits of the cylinder above 9 and of the sector above 5 are dropped.
  static Chs decode(const u8* p) noexcept { return decodeChs(p); }
  static void encode(u8* p, const Chs& c) noexcept { encodeChs(p, c); }
};
static_assert(sizeof(MbrEntry) == kMbrEntrySize);

// The four entries of a table sector: `entries` is where they begin
// (kMbrEntriesOffset into the sector), i below kMbrEntryCount.
inline MbrEntry mbrEntryAt(const u8* entries, u32 i) noexcept { return MbrEntry::from(entries + i * kMbrEntrySize); }
inline void putMbrEntry(u8* entries, u32 i, const MbrEntry& e) noexcept { e.to(entries + i * kMbrEntrySize); }
inline u8* mbrEntries(u8* sector) noexcept { return sector + kMbrEntriesOffset; }
inline const u8* mbrEntries(const u8* sector) noexcept { return sector + kMbrEntriesOffset; }

// A table sector (at least kMbrSectorBytes) ends in the boot signature.
inline bool hasBootSignature(const u8* sector) noexcept { return MbrLayout::hasSignature(sector); }
inline void setBootSignature(u8* sector) noexcept { MbrLayout::setSignature(sector); }

// Types of the entries that hold or link extended boot records.
inline bool isExtendedPartitionType(u8 type) noexcept { return MbrLayout::isExtendedType(type); }

// A parsed master boot record: the disk signature and the non-empty
// entries in table order, starts as stored. Valid only for a sector of at
// least 512 bytes that ends in the boot signature; otherwise empty with
// signature 0.
class MbrTable : public virtual Object {
 public:
  static Ref<MbrTable> create(const u8* data, u32 length);

  u32 entryCount() const noexcept { return count_; }
  // Entry i of the non-empty entries; an empty entry past the end.
  MbrEntry entry(u32 i) const noexcept { return i < count_ ? entries_[i] : MbrEntry{}; }
  u32 diskSignature() const noexcept { return diskSignature_; }
  bool valid() const noexcept { return valid_; }

 private:
  MbrTable(const u8* data, u32 length);
  MbrEntry entries_[kMbrEntryCount];
  u32 count_ = 0;
  u32 diskSignature_ = 0;
  bool valid_ = false;
};

}  // namespace Orvane14
