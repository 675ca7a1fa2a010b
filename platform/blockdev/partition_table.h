// The one reading of an MBR partition table and its chain of extended boot
// records. The host's volume list, the engine's disks and the table writer
// all go through it, so that what the host lists as a volume is exactly
// what the engine resolves at that start and what the writer's tables read
// back as. It never writes and never trusts a value it has not bounded: a
// damaged table gives fewer partitions, never one outside the medium.
#pragma once

#include <vector>

#include "platform/blockdev/blockdev.h"

namespace Orvane14 {

// The layout of a table sector: four 16-byte entries at byte 446, the boot
// signature 0x55 0xAA at bytes 510 and 511, the disk signature at byte 440.
// An entry: boot indicator, first CHS (3 bytes), type, last CHS (3 bytes),
// start and count as u32 little-endian at bytes 8 and 12.
struct MbrLayout {
  static constexpr u32 kTableBytes = 512;
  static constexpr u32 kDiskSignatureOffset = 440;
  static constexpr u32 kEntriesOffset = 446;
  static constexpr u32 kEntrySize = 16;
  static constexpr u32 kEntryCount = 4;
  static constexpr u32 kSignatureOffset = 510;
  static constexpr u32 kEntryTypeOffset = 4;
  // The single entry of a GUID-partitioned disk's block 0, standing for
  // the whole disk so that a reader of MBR tables leaves it alone.
  static constexpr u8 kProtectiveType = 0xEE;
  // The sectors a table can name: starts are 32-bit.
  static constexpr u64 kReach = u64{1} << 32;

  static bool isExtendedType(u8 type) noexcept { return type == 0x05 || type == 0x0F || type == 0x85; }
  static bool hasSignature(const u8* sector) noexcept {
    return sector[kSignatureOffset] == 0x55 && sector[kSignatureOffset + 1] == 0xAA;
  }
  // Block 0 of a disk with a GUID partition table: a table sector with a
  // protective entry in any slot (a hybrid table has others beside it).
  static bool hasProtectiveEntry(const u8* sector) noexcept {
    if (!hasSignature(sector)) return false;
    for (u32 i = 0; i < kEntryCount; ++i) {
      if (sector[kEntriesOffset + i * kEntrySize + kEntryTypeOffset] == kProtectiveType) return true;
    }
    return false;
  }
  static void setSignature(u8* sector) noexcept {
    sector[kSignatureOffset] = 0x55;
    sector[kSignatureOffset + 1] = 0xAA;
  }
  static u32 get32(const u8* p) noexcept {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
  }
  static void put32(u8* p, u32 v) noexcept {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
  }
  // One entry from its fields; the CHS triples as their three stored bytes.
  static void putEntry(u8* entry, u8 boot, const u8 firstChs[3], u8 type, const u8 lastChs[3], u32 start,
                       u32 count) noexcept {
    entry[0] = boot;
    for (u32 i = 0; i < 3; ++i) entry[1 + i] = firstChs[i];
    entry[4] = type;
    for (u32 i = 0; i < 3; ++i) entry[5 + i] = lastChs[i];
    put32(entry + 8, start);
    put32(entry + 12, count);
  }
};

// One entry the decoder looked at, with what became of it.
struct MbrCandidate {
  enum Verdict : u8 {
    kAccepted,        // a partition (a data entry) or an extended container / link (a link entry)
    kPastTheEnd,      // starts at or beyond the end of the medium
    kOverlaps,        // a data entry over an accepted data partition
    kCoversItsTable,  // starts at the very sector of the table that holds it
    kBeyondReach,     // its absolute start does not fit the 32-bit field
    kEmpty,           // a data entry of no sectors
  };
  // What became of an accepted link entry's target.
  enum Follow : u8 {
    kNotALink,
    kFollowed,    // read in the next round
    kSeenBefore,  // a table sector read or queued before: the chain loops
    kRoundFull,   // kMaxTablesPerRound links of this round are already queued
  };

  u8 raw[MbrLayout::kEntrySize] = {};  // as stored, start made absolute, count shortened to the medium
  u64 start = 0;                       // absolute, below 2^32 unless kBeyondReach
  u64 storedCount = 0;                 // the count as stored
  u64 count = 0;                       // shortened to end at the medium's end
  u64 tableSector = 0;                 // the sector that holds the entry
  u64 tableBase = 0;                   // start of the outermost extended partition; 0 in the MBR
  u32 position = 0;                    // 0..3 within its table sector
  u32 round = 0;                       // 0 for the MBR, then one per step of the chain
  u8 type = 0;
  u8 boot = 0;
  bool link = false;                   // type 0x05, 0x0F or 0x85
  Verdict verdict = kAccepted;
  Follow follow = kNotALink;

  bool accepted() const noexcept { return verdict == kAccepted; }
  bool isPartition() const noexcept { return accepted() && !link; }
  bool logical() const noexcept { return tableSector != 0; }
};

// The rules, the same for every reader:
// - A table sector that cannot be read or lacks 0x55AA is skipped; a
//   medium whose block size is below 512 or above 64 KiB has no table.
// - Entries of a sector are taken in ascending order of their stored start
//   (equal starts keep their order). Empty entries, 0xEE protective entries
//   and entries whose boot indicator is neither 0x00 nor 0x80 are ignored.
// - Starts are relative: a data entry to its own table sector, a link entry
//   to the outermost extended partition (0 in the MBR). The sum is 64-bit;
//   an absolute start at or beyond 2^32 is dropped, never wrapped.
// - An entry that starts at its own table sector is dropped (it would cover
//   the table that names it); one starting at or beyond the medium's end is
//   dropped; one that runs past the end is shortened to end there.
// - A data entry of no sectors is dropped; a link's count is not looked at.
// - A data entry that overlaps a data partition already accepted is dropped.
// - Every link entry is followed (at most kMaxTablesPerRound per round of
//   the chain), never to a sector read or queued before; at most
//   kMaxTableSectors table sectors are read in all.
class PartitionTable {
 public:
  static constexpr u32 kMaxTableSectors = 256;
  static constexpr u32 kMaxTablesPerRound = 4;
  static constexpr u32 kMinBlockSize = MbrLayout::kTableBytes;
  static constexpr u32 kMaxBlockSize = 65536;

  struct Scan {
    std::vector<MbrCandidate> entries;  // every entry looked at, in the order of the scan
    u32 tablesRead = 0;
    bool truncated = false;             // a cap stopped the chain
    u64 stoppedAt = 0;                  // the first table sector not read for it
  };

  // Everything the decoder saw of `dev`'s tables.
  static Scan decode(BlockDev& dev);

  // The accepted partitions of `dev`, for the host's volume list: the
  // primary ones by slot, then the logical ones in chain order. Extended
  // containers and links are not listed.
  struct Entry {
    u64 start = 0;       // first block on the medium
    u64 length = 0;      // blocks
    u8 type = 0;         // the entry's type byte
    bool bootable = false;
    bool logical = false;
    u64 tableBlock = 0;  // the block holding the entry
    u32 slot = 0;        // entry index in that block (0..3)
  };
  static std::vector<Entry> read(BlockDev& dev);
};

using PartitionEntry = PartitionTable::Entry;

}  // namespace Orvane14
