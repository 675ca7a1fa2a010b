#include "platform/blockdev/partition_table.h"

#include <algorithm>
#include <set>

namespace Orvane14 {

namespace {

u32 le32(const u8* p) noexcept {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

struct RawEntry {
  u8 status;
  u8 type;
  u32 start;  // relative to a base that depends on the table
  u32 count;
};

RawEntry entryAt(const std::vector<u8>& block, u32 slot) {
  const u8* e = block.data() + PartitionTable::kEntriesOffset + slot * PartitionTable::kEntrySize;
  return RawEntry{e[0], e[4], le32(e + 8), le32(e + 12)};
}

bool hasSignature(const std::vector<u8>& block) {
  return block[PartitionTable::kSignatureOffset] == 0x55 &&
         block[PartitionTable::kSignatureOffset + 1] == 0xAA;
}

// [start, start + count) inside [lo, hi): all in 64 bits, start and count
// come from 32-bit fields, so nothing wraps.
bool inside(u64 start, u64 count, u64 lo, u64 hi) {
  return count != 0 && start >= lo && start < hi && count <= hi - start;
}

}  // namespace

std::vector<PartitionEntry> PartitionTable::read(BlockDev& dev) {
  std::vector<PartitionEntry> out;
  const u32 bs = dev.blockSize();
  const u64 blocks = dev.blockCount();
  // A table block holds 512 bytes at least; larger blocks are powers of two
  // the host supports.
  if (bs < 512 || bs > 65536 || (bs & (bs - 1)) != 0 || blocks == 0) return out;
  std::vector<u8> buf(bs);
  if (dev.read(0, 1, buf.data()) != 1 || !hasSignature(buf)) return out;

  bool haveExtended = false;
  u64 extStart = 0;
  u64 extEnd = 0;
  for (u32 slot = 0; slot < 4; ++slot) {
    RawEntry e = entryAt(buf, slot);
    if (e.type == 0 || e.type == 0xEE) continue;
    if (e.status != 0x00 && e.status != 0x80) continue;
    if (e.start == 0 || !inside(e.start, e.count, 1, blocks)) continue;
    if (isExtendedType(e.type)) {
      // Only the first extended entry carries logical partitions.
      if (!haveExtended) {
        haveExtended = true;
        extStart = e.start;
        extEnd = extStart + e.count;
      }
      continue;
    }
    out.push_back({e.start, e.count, e.type, e.status == 0x80, false, 0, slot});
  }
  if (!haveExtended) return out;

  // The chain: each EBR holds one logical partition (relative to the EBR)
  // and a link to the next EBR (relative to the extended partition). Every
  // link must stay inside the extended partition and visit a new block.
  std::set<u64> visited;
  u64 ebr = extStart;
  u32 logical = 0;
  for (u32 step = 0; step < kMaxChainSteps && logical < kMaxLogical; ++step) {
    if (ebr < extStart || ebr >= extEnd || !visited.insert(ebr).second) break;
    if (dev.read(ebr, 1, buf.data()) != 1 || !hasSignature(buf)) break;
    RawEntry part = entryAt(buf, 0);
    if (part.type != 0 && part.type != 0xEE && !isExtendedType(part.type) &&
        (part.status == 0x00 || part.status == 0x80) && part.start != 0) {
      u64 start = ebr + part.start;
      if (inside(start, part.count, extStart, extEnd)) {
        out.push_back({start, part.count, part.type, part.status == 0x80, true, ebr, 0});
        ++logical;
      }
    }
    RawEntry link = entryAt(buf, 1);
    if (!isExtendedType(link.type) || link.start == 0) break;
    ebr = extStart + link.start;
  }
  return out;
}

}  // namespace Orvane14
