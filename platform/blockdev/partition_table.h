// The host's own reading of an MBR partition table (with its chain of
// extended boot records), as an operating system does it to list volumes.
// It never writes and never trusts a value it has not bounded: a damaged
// table gives fewer partitions.
#pragma once

#include <vector>

#include "platform/blockdev/blockdev.h"

namespace Orvane14 {

struct PartitionEntry {
  u64 start = 0;       // first block on the medium
  u64 length = 0;      // blocks
  u8 type = 0;         // the entry's type byte
  bool bootable = false;
  bool logical = false;
  u64 tableBlock = 0;  // the block holding the entry
  u32 slot = 0;        // entry index in that block (0..3)
};

struct PartitionTable {
  // Entry offsets of a table block.
  static constexpr u32 kEntriesOffset = 446;
  static constexpr u32 kEntrySize = 16;
  static constexpr u32 kSignatureOffset = 510;
  // A chain longer than this is taken as damaged; the host kernel stops at a
  // similar count.
  static constexpr u32 kMaxLogical = 128;
  static constexpr u32 kMaxChainSteps = 256;

  static bool isExtendedType(u8 type) noexcept { return type == 0x05 || type == 0x0F || type == 0x85; }

  // The partitions of `dev` in table order: the primary entries by slot,
  // then the logical partitions of the first extended entry in chain order.
  // Empty entries, 0xEE protective entries, entries with an invalid status
  // byte and entries that do not lie inside the medium are skipped; a
  // logical partition must lie inside its extended partition.
  static std::vector<PartitionEntry> read(BlockDev& dev);
};

}  // namespace Orvane14
