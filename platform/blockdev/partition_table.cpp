/*
 * Walks the table sectors from block 0 in rounds, breadth first, and turns what it finds into a
 * list of partitions. decode() judges the entries it does not ignore, records each with its
 * verdict and queues the targets of accepted links for the next round. read() runs decode() and
 * keeps only the accepted partitions, reordered for listing. The accepted ranges and the sectors
 * seen are shared by the whole scan, so a later table is checked against the earlier ones.
 */
#include "platform/blockdev/partition_table.h"

#include <algorithm>

namespace Orvane14 {

namespace {

struct Table {
  u64 lba;
  u64 base;  // the start of the outermost extended partition
};

// The exclusive end lets neighbours touch: 100..200 and 200..300 do not overlap.
struct Range {
  u64 start;
  u64 end;  // exclusive
};

}  // namespace

PartitionTable::Scan PartitionTable::decode(BlockDev& dev) {
  Scan scan;
  const u32 bs = dev.blockSize();
  const u64 blocks = dev.blockCount();
  if (blocks == 0 || bs < kMinBlockSize || bs > kMaxBlockSize) return scan;
  std::vector<u8> buf(bs);

  std::vector<Table> round{{0, 0}};
  // Every table sector read or queued: a link back to one of them loops.
  std::vector<u64> seen{0};
  std::vector<Range> partitions;
  u32 roundNo = 0;

  while (!round.empty()) {
    std::vector<Table> next;
    for (const Table& t : round) {
      if (scan.tablesRead == kMaxTableSectors) {
        scan.truncated = true;
        scan.stoppedAt = t.lba;
        return scan;
      }
      // Counted before the read, so unreadable sectors use up the cap too and a damaged chain
      // still ends.
      ++scan.tablesRead;
      if (dev.read(t.lba, 1, buf.data()) != 1 || !MbrLayout::hasSignature(buf.data())) continue;

      MbrCandidate entries[MbrLayout::kEntryCount];
      for (u32 i = 0; i < MbrLayout::kEntryCount; ++i) {
        MbrCandidate& c = entries[i];
        std::copy_n(buf.data() + MbrLayout::kEntriesOffset + i * MbrLayout::kEntrySize, MbrLayout::kEntrySize, c.raw);
        c.boot = c.raw[0];
        c.type = c.raw[4];
        c.start = MbrLayout::get32(c.raw + 8);
        c.storedCount = MbrLayout::get32(c.raw + 12);
        // The slot is noted before the sort below moves the entry; read() needs it.
        c.position = i;
        c.tableSector = t.lba;
        c.tableBase = t.base;
        c.round = roundNo;
        c.link = MbrLayout::isExtendedType(c.type);
      }
      // Ascending by stored start; equal starts keep their order.
      for (u32 i = 0; i < MbrLayout::kEntryCount; ++i) {
        for (u32 j = i; j < MbrLayout::kEntryCount; ++j) {
          if (entries[i].start > entries[j].start) std::swap(entries[i], entries[j]);
        }
      }

      for (MbrCandidate& c : entries) {
        if ((c.boot & 0x7F) != 0 || c.type == 0 || c.type == MbrLayout::kProtectiveType) continue;
        // Both terms are below 2^32 (a base is an accepted start), so the
        // 64-bit sum cannot wrap.
        const u64 abs = c.start + (c.link ? t.base : t.lba);
        // With the base at 1000 and the table at 5000, a data entry stored as 63 starts at 5063
        // and a link stored as 8000 at 9000.
        c.start = abs;
        if (abs >= MbrLayout::kReach) c.verdict = MbrCandidate::kBeyondReach;
        else if (abs == t.lba) c.verdict = MbrCandidate::kCoversItsTable;
        else if (abs >= blocks) c.verdict = MbrCandidate::kPastTheEnd;
        else if (!c.link && c.storedCount == 0) c.verdict = MbrCandidate::kEmpty;
        if (c.verdict != MbrCandidate::kAccepted) {
          scan.entries.push_back(c);
          continue;
        }
        // The verdicts above guarantee that abs is below both blocks and 2^32, so the subtraction
        // cannot wrap and the casts below lose nothing. Start 9000 with 2000 stored on a medium of
        // 10000 blocks gives 1000.
        c.count = std::min(c.storedCount, blocks - abs);
        MbrLayout::put32(c.raw + 8, static_cast<u32>(abs));
        MbrLayout::put32(c.raw + 12, static_cast<u32>(c.count));
        if (!c.link) {
          const Range r{abs, abs + c.count};
          const bool overlaps = std::any_of(partitions.begin(), partitions.end(),
                                            [&](const Range& o) { return r.start < o.end && o.start < r.end; });
          // The entry taken first wins. Links never enter this list, since a container would
          // overlap its own logical partitions.
          if (overlaps) c.verdict = MbrCandidate::kOverlaps;
          else partitions.push_back(r);
          scan.entries.push_back(c);
          continue;
        }
        // An extended entry of the MBR is the outermost extended partition
        // of its chain; links further down stay relative to it.
        const u64 childBase = t.lba == 0 ? abs : t.base;
        if (std::find(seen.begin(), seen.end(), abs) != seen.end()) {
          c.follow = MbrCandidate::kSeenBefore;
        } else if (next.size() == kMaxTablesPerRound) {
          c.follow = MbrCandidate::kRoundFull;
        } else {
          c.follow = MbrCandidate::kFollowed;
          // Marked when queued, not when read, so two links of one round cannot queue the same
          // sector twice. A target turned away by a full round stays unmarked.
          seen.push_back(abs);
          next.push_back({abs, childBase});
        }
        scan.entries.push_back(c);
      }
    }
    round = std::move(next);
    ++roundNo;
  }
  return scan;
}

std::vector<PartitionTable::Entry> PartitionTable::read(BlockDev& dev) {
  const Scan scan = decode(dev);
  std::vector<Entry> primary;
  std::vector<Entry> logical;
  for (const MbrCandidate& c : scan.entries) {
    if (!c.isPartition()) continue;
    Entry e{c.start, c.count, c.type, c.boot == 0x80, c.logical(), c.tableSector, c.position};
    (c.logical() ? logical : primary).push_back(e);
  }
  // decode() took the entries by stored start, so slot order has to be restored here.
  std::stable_sort(primary.begin(), primary.end(), [](const Entry& a, const Entry& b) { return a.slot < b.slot; });
  primary.insert(primary.end(), logical.begin(), logical.end());
  return primary;
}

}  // namespace Orvane14
