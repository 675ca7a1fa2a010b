// The host's volume list and the engine's disks read tables through one
// decoder: on every hostile table they find the same data partitions, the
// ones the rules give.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/partition/disk.h"
#include "platform/blockdev/partition_table.h"
#include "tests/support/partition_testutil.h"

using namespace Orvane14;
using namespace parttest;

namespace {

using Ranges = std::vector<std::pair<u64, u64>>;  // start, sectors; sorted

// Sorting drops the order in which the reader reports its partitions, so the comparison is about
// which ranges were found.
Ranges fromRegistry(BlockDev& dev) {
  Ranges r;
  for (const PartitionEntry& e : PartitionTable::read(dev)) r.emplace_back(e.start, e.length);
  std::sort(r.begin(), r.end());
  return r;
}

// Runs the same device through the engine, with a second scan(true) on the disk when link entries
// are wanted. A disk that can't be created counts as one without partitions. Extended entries are
// skipped, so both scan modes must reduce to the same data partitions.
Ranges fromEngine(const Ref<BlockDev>& dev, bool withLinkEntries) {
  CaptureStdOut quiet;
  Ref<Disk> disk = Disk::create(dev, String::create("USB0"));
  Ranges r;
  if (!disk) return r;
  if (withLinkEntries) disk->scan(true);
  for (u32 i = 0; i < disk->partitionCount(); ++i) {
    Ref<Partition> p = disk->partition(i);
    if (!p->isExtended()) r.emplace_back(p->startSector(), p->blockCount());
  }
  std::sort(r.begin(), r.end());
  return r;
}

// `want` has to be sorted by start, because both readers' lists are sorted and the vectors are
// compared element by element.
void expectAgreement(const Ref<SparseDev>& dev, const Ranges& want, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(fromRegistry(*dev), want);
  EXPECT_EQ(fromEngine(dev, false), want);
  EXPECT_EQ(fromEngine(dev, true), want);
}

}  // namespace

TEST(PartitionTableAgreement, HostileTables) {
  // More than 2^32 sectors, so in the cases near the 32-bit limit the end of the drive is not what
  // cuts a range off.
  const u64 big = u64{1} << 33;  // a 4 TiB drive
  struct Case {
    const char* what;
    u64 blocks;
    // A plain function pointer, so the lambdas below can't capture anything; each one writes its
    // tables with literal numbers.
    void (*build)(SparseDev&);
    Ranges want;
  };
  const Case cases[] = {
      {"primaries, then the logical chain", big,
       [](SparseDev& d) {
         putEntry(d, 0, 0, 0, 0x83, 2048, 1000);
         putEntry(d, 0, 1, 0, 0x05, 10000, 50000);
         // Starts at 3048, exactly where slot 0 ends (2048 + 1000): touching ranges don't overlap
         // and both stay.
         putEntry(d, 0, 2, 0, 0x07, 3048, 1000);
         sign(d, 0);
         putEntry(d, 10000, 0, 0, 0x83, 63, 100);
         // A link counts from the start of the extended partition, a logical start from its own
         // table. This link leads to 10000 + 1000 = 11000, and the entry there starts at 11000 +
         // 63 = 11063.
         putEntry(d, 10000, 1, 0, 0x05, 1000, 2000);
         sign(d, 10000);
         putEntry(d, 11000, 0, 0, 0x07, 63, 200);
         sign(d, 11000);
       },
       {{2048, 1000}, {3048, 1000}, {10063, 100}, {11063, 200}}},
      {"no signature", big, [](SparseDev& d) { putEntry(d, 0, 0, 0, 0x83, 2048, 1000); }, {}},
      {"GPT protective entry only", big,
       [](SparseDev& d) {
         putEntry(d, 0, 0, 0, 0xEE, 1, 0xFFFFFFFF);
         sign(d, 0);
       },
       {}},
      {"past the end shortened, status byte, start at its own table, no sectors", 1u << 20,
       [](SparseDev& d) {
         // Starts 50 sectors before the end of the drive but claims 100, so 50 are expected. The
         // other three slots each break one rule and vanish: status byte 0x12, start 0, count 0.
         putEntry(d, 0, 0, 0x00, 0x83, (1u << 20) - 50, 100);
         putEntry(d, 0, 1, 0x12, 0x83, 2048, 10);
         putEntry(d, 0, 2, 0x00, 0x83, 0, 10);
         putEntry(d, 0, 3, 0x00, 0x83, 4096, 0);
         sign(d, 0);
       },
       {{(1u << 20) - 50, 50}}},
      {"a logical partition at its own record", 100000,
       [](SparseDev& d) {
         putEntry(d, 0, 0, 0, 0x0F, 1000, 5000);
         sign(d, 0);
         // Start 0 would put the partition on its own table sector, 1000, so it is dropped. The
         // link beside it still counts: it leads to 1000 + 1000 = 2000, whose entry gives 2001.
         putEntry(d, 1000, 0, 0, 0x83, 0, 100);
         putEntry(d, 1000, 1, 0, 0x05, 1000, 1000);
         sign(d, 1000);
         putEntry(d, 2000, 0, 0, 0x83, 1, 100);
         sign(d, 2000);
       },
       {{2001, 100}}},
      {"chain that comes back to a visited record; the overlapping logical dropped", big,
       [](SparseDev& d) {
         putEntry(d, 0, 0, 0, 0x05, 10000, 50000);
         sign(d, 0);
         putEntry(d, 10000, 0, 0, 0x83, 63, 100);
         putEntry(d, 10000, 1, 0, 0x05, 1, 100);
         sign(d, 10000);
         putEntry(d, 10001, 0, 0, 0x83, 63, 100);
         // Leads from 10001 to 10000 + 1 = 10001 again, so a reader that didn't remember visited
         // tables would loop. The logical one at 10064 falls inside 10063 to 10162 and is dropped.
         putEntry(d, 10001, 1, 0, 0x05, 1, 100);
         sign(d, 10001);
       },
       {{10063, 100}}},
      {"link and logical past the extended partition", big,
       [](SparseDev& d) {
         putEntry(d, 0, 0, 0, 0x05, 10000, 5000);
         sign(d, 0);
         putEntry(d, 10000, 0, 0, 0x83, 63, 100);
         putEntry(d, 10000, 1, 0, 0x05, 4000, 100);
         sign(d, 10000);
         // The extended partition ends before 15000, yet this range from 14063 keeps all its 5000
         // sectors: logical partitions are not cut to the extended one. The next link points to
         // 19000, outside it.
         putEntry(d, 14000, 0, 0, 0x83, 63, 5000);
         putEntry(d, 14000, 1, 0, 0x05, 9000, 100);
         sign(d, 14000);
       },
       {{10063, 100}, {14063, 5000}}},
      {"a logical partition starting beyond 32 bits", big,
       [](SparseDev& d) {
         putEntry(d, 0, 0, 0, 0x0F, 0xFFFFFF00u, 0x10000);
         sign(d, 0);
         // 0xFFFFFF00 + 0x200 is 0x100000100. The sum must be held in 64 bits, or the partition
         // would show up at sector 0x100.
         putEntry(d, 0xFFFFFF00u, 0, 0, 0x83, 0x200, 0x100);
         sign(d, 0xFFFFFF00u);
       },
       {}},
      {"a primary partition ending beyond 32 bits", big,
       [](SparseDev& d) {
         // Ends at 0x100000F00, but its start fits in 32 bits, so it is kept at full length.
         putEntry(d, 0, 0, 0, 0x07, 0xFFFFFF00u, 0x1000);
         sign(d, 0);
       },
       {{0xFFFFFF00u, 0x1000}}},
      {"a link beyond 32 bits is not followed", big,
       [](SparseDev& d) {
         putEntry(d, 0, 0, 0, 0x05, 0xF0000000u, 0x100000);
         sign(d, 0);
         putEntry(d, 0xF0000000u, 0, 0, 0x83, 63, 100);
         // 0xF0000000 + 0x20000000 is 0x110000000, whose low 32 bits are 0x10000000. The signed
         // table planted there would add a partition if the sum wrapped.
         putEntry(d, 0xF0000000u, 1, 0, 0x05, 0x20000000, 100);
         sign(d, 0xF0000000u);
         putEntry(d, 0x10000000, 0, 0, 0x83, 63, 100);  // where a wrapped link would land
         sign(d, 0x10000000);
       },
       {{0xF000003Fu, 100}}},
      {"overlaps and several extended entries", 100000,
       [](SparseDev& d) {
         putEntry(d, 0, 0, 0, 0x07, 100, 1000);
         // Starts inside 100 to 1099 and is dropped in favour of the earlier slot. Both extended
         // entries are walked, the one of type 0x85 too.
         putEntry(d, 0, 1, 0, 0x83, 500, 1000);
         putEntry(d, 0, 2, 0, 0x05, 2000, 5000);
         putEntry(d, 0, 3, 0, 0x85, 8000, 5000);
         sign(d, 0);
         putEntry(d, 2000, 0, 0, 0x83, 63, 500);
         sign(d, 2000);
         putEntry(d, 8000, 0, 0, 0x83, 63, 500);
         putEntry(d, 8000, 1, 0, 0x83, 100, 500);  // overlaps the one before it
         sign(d, 8000);
       },
       {{100, 1000}, {2063, 500}, {8063, 500}}},
  };
  for (const Case& c : cases) {
    Ref<SparseDev> dev = SparseDev::create(c.blocks);
    c.build(*dev);
    expectAgreement(dev, c.want, c.what);
  }

  // A runaway chain stops at the same table sector for both.
  Ref<SparseDev> dev = SparseDev::create(big);
  putEntry(*dev, 0, 0, 0, 0x05, 100000, 1000000);
  sign(*dev, 0);
  Ranges want;
  for (u64 i = 0; i < 400; ++i) {
    const u64 ebr = 100000 + i * 100;
    putEntry(*dev, ebr, 0, 0, 0x83, 1, 10);
    // Counted from the extended partition at 100000, not from this table, hence (i + 1) * 100:
    // table 0 at 100000 links to 100100, table 1 to 100200.
    putEntry(*dev, ebr, 1, 0, 0x05, static_cast<u32>((i + 1) * 100), 100);
    sign(*dev, ebr);
    // Sector 0 uses up one of the kMaxTableSectors, so one fewer chain table is read and the last
    // one expected has i = kMaxTableSectors - 2.
    if (i + 1 < PartitionTable::kMaxTableSectors) want.emplace_back(ebr + 1, 10);
  }
  expectAgreement(dev, want, "runaway chain");
}

// Random tables whose entries point among each other: whatever the decoder
// makes of them, both readers make the same of it.
TEST(PartitionTableAgreement, RandomTables) {
  // A fixed seed makes each run build the same tables, so a failing round can be repeated. It must
  // not be zero: the shifts and xors below would then give zero forever.
  u64 seed = 0xD1B54A32D192ED03ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const u8 types[] = {0x00, 0x05, 0x0F, 0x85, 0x07, 0x83, 0x0C, 0xEE};
  for (int round = 0; round < 300; ++round) {
    // One round in four gets 2^33 sectors, so that large 32-bit starts can fall on the drive. The
    // others have 64 to 4159; at least 64 are needed because tables are written up to sector 63.
    Ref<SparseDev> dev = SparseDev::create((round & 3) == 0 ? (u64{1} << 33) : 64 + next() % 4096);
    for (u64 sector = 0; sector < 64; sector += 1 + next() % 4) {
      for (u32 pos = 0; pos < 4; ++pos) {
        const u64 r = next();
        // About half the starts lie below 80, near the tables in sectors 0 to 63, so that links
        // often hit another table, and chains and loops arise.
        const u32 start = (r & 1) ? static_cast<u32>(next()) : static_cast<u32>(next() % 80);
        const u32 count = (r & 2) ? static_cast<u32>(next()) : static_cast<u32>(next() % 200);
        putEntry(*dev, sector, pos, (r & 4) ? 0x80 : static_cast<u8>(next() & 0x81), types[(r >> 8) % 8], start,
                 count);
      }
      // About one table in eight stays unsigned and has to be ignored by both readers.
      if (next() % 8) sign(*dev, sector);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const Ranges registry = fromRegistry(*dev);
    EXPECT_EQ(fromEngine(dev, false), registry);
    EXPECT_EQ(fromEngine(dev, true), registry);
    for (const auto& [start, sectors] : registry) {
      // The start is bound by both the drive and the 32-bit reach, the end by the drive alone, as
      // a range may run past the reach.
      EXPECT_LT(start, std::min(dev->blockCount(), MbrLayout::kReach));
      EXPECT_LE(start + sectors, dev->blockCount());
      EXPECT_GT(sectors, 0u);
    }
  }
}

// Block 0 of a GUID-partitioned disk: the protective type in any of the
// four slots of a table sector, beside other entries too (a hybrid table).
TEST(PartitionTableAgreement, ProtectiveEntryMarksAGuidDisk) {
  struct Case {
    const char* what;
    int slot;  // of the protective entry, -1 none
    u8 otherType;
    bool signed_;
    bool want;
  };
  const Case cases[] = {
      {"protective entry in slot 0", 0, 0, true, true},
      {"protective entry in slot 3", 3, 0, true, true},
      {"a hybrid table", 1, 0x0C, true, true},
      {"an MBR disk", -1, 0x07, true, false},
      {"no table signature", 0, 0, false, false},
      {"nothing", -1, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> sector(512, 0);
    if (c.signed_) MbrLayout::setSignature(sector.data());
    // Goes into slot 0, so a case with both types needs its protective entry in another slot, or
    // the write below would replace this one. The hybrid case uses slot 1.
    if (c.otherType) sector[MbrLayout::kEntriesOffset + MbrLayout::kEntryTypeOffset] = c.otherType;
    if (c.slot >= 0)
      sector[MbrLayout::kEntriesOffset + static_cast<u32>(c.slot) * MbrLayout::kEntrySize +
             MbrLayout::kEntryTypeOffset] = MbrLayout::kProtectiveType;
    EXPECT_EQ(MbrLayout::hasProtectiveEntry(sector.data()), c.want);
  }
}
