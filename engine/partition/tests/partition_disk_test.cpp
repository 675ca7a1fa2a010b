// Disk and Partition over crafted tables: the edge cases of the format and the
// damaged tables that must give a bounded answer (loops, runaway chains,
// wrapping starts, entries past the end).
#include <gtest/gtest.h>

#include <chrono>

#include "engine/enginelog.h"
#include "engine/partition/disk.h"
#include "engine/partition/mbr.h"
#include "tests/support/partition_testutil.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;
using namespace parttest;

namespace {

// One expected partition in the order Disk lists it. start is absolute on the disk, while
// tableSector names the sector holding the entry and tableBase the start of the extended partition
// its chain hangs from. Both are 0 for entries of the master boot record.
struct Expect {
  u32 start;
  u64 sectors;
  u8 type;
  // Number after filtering and sorting: from 0 for the master boot record's entries, from 4 for
  // logical partitions.
  u32 slot;
  u64 tableSector;
  u64 tableBase;
  // Raw place of the entry within its table sector, 0 to 3. It differs from slot as soon as
  // entries are out of order or one is dropped.
  u32 position;
};

// Compares the whole list, so an extra partition fails as surely as a missing one. The count is a
// fatal assertion because the loop indexes both lists by the same i. A fatal failure leaves only
// this helper; the calling test continues.
void expectPartitions(const Ref<Disk>& disk, const std::vector<Expect>& want) {
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->partitionCount(), want.size());
  for (u32 i = 0; i < want.size(); ++i) {
    Ref<Partition> p = disk->partition(i);
    SCOPED_TRACE("partition " + std::to_string(i));
    EXPECT_EQ(p->startSector(), want[i].start);
    EXPECT_EQ(p->blockCount(), want[i].sectors);
    // The count is compared twice because a shortened partition must carry its new length in the
    // table entry too, not just in blockCount().
    EXPECT_EQ(p->tableEntry().count(), want[i].sectors);
    EXPECT_EQ(p->type(), want[i].type);
    EXPECT_EQ(p->slotIndex(), want[i].slot);
    EXPECT_EQ(p->tableSector(), want[i].tableSector);
    EXPECT_EQ(p->tableBase(), want[i].tableBase);
    EXPECT_EQ(p->entryPosition(), want[i].position);
  }
}

// The default name selects the USB bus, for which neither identify data nor CHS values come into
// play. Tests about those pass an IDE name.
Ref<Disk> diskOf(const Ref<SparseDev>& dev, const char* name = "USB0") {
  return Disk::create(dev, String::create(name));
}

}  // namespace

TEST(Disk, MbrEntriesAreNumberedByStartNotByPosition) {
  auto dev = SparseDev::create(2000000);
  putEntry(*dev, 0, 0, 0x00, 0x07, 2048, 1000);
  putEntry(*dev, 0, 1, 0x80, 0x0B, 63, 900);
  putEntry(*dev, 0, 2, 0x00, 0x83, 1000000, 5000);
  sign(*dev, 0);
  // The entry at position 1 starts lowest, at 63, so it becomes slot 0, and position 0 with start
  // 2048 becomes slot 1. The position is kept beside the slot so the entry can still be found in
  // its sector.
  expectPartitions(diskOf(dev), {{63, 900, 0x0B, 0, 0, 0, 1}, {2048, 1000, 0x07, 1, 0, 0, 0},
                                 {1000000, 5000, 0x83, 2, 0, 0, 2}});
}

TEST(Disk, LogicalPartitionsAreAbsoluteAndNumberedFromFour) {
  auto dev = SparseDev::create(200000);
  putEntry(*dev, 0, 0, 0x00, 0x07, 63, 900);
  putEntry(*dev, 0, 1, 0x00, 0x05, 1000, 100000);
  sign(*dev, 0);
  // First record at 1000: a data entry relative to itself, a link relative
  // to the extended partition.
  putEntry(*dev, 1000, 0, 0x00, 0x83, 63, 500);
  // 5000 counts from the extended partition at 1000, so the next record is at 6000. Its data entry
  // then gives 6000 + 63 = 6063. Both logical partitions keep 1000 as table base, but their table
  // sectors are 1000 and 6000.
  putEntry(*dev, 1000, 1, 0x00, 0x05, 5000, 1000);
  sign(*dev, 1000);
  putEntry(*dev, 6000, 0, 0x00, 0x3C, 63, 500);
  sign(*dev, 6000);
  Ref<Disk> disk = diskOf(dev);
  expectPartitions(disk, {{63, 900, 0x07, 0, 0, 0, 0},
                          {1000, 100000, 0x05, 1, 0, 0, 1},
                          {1063, 500, 0x83, 4, 1000, 1000, 0},
                          {6063, 500, 0x3C, 5, 6000, 1000, 0}});
  EXPECT_TRUE(disk->partition(0)->isPrimary());
  EXPECT_TRUE(disk->partition(1)->isExtended());
  EXPECT_FALSE(disk->partition(1)->isPrimary());
  EXPECT_FALSE(disk->partition(1)->isLogical());
  EXPECT_TRUE(disk->partition(2)->isLogical());

  // Data partitions get their kind appended to the type name, extended ones show the bare name,
  // and a type without a name is printed as two hex digits.
  EXPECT_EQ(disk->partition(0)->description()->str(), "HPFS/NTFS primary partition");
  EXPECT_EQ(disk->partition(1)->description()->str(), "DOS Extended");
  EXPECT_EQ(disk->partition(2)->description()->str(), "Linux logcial partition");
  EXPECT_EQ(disk->partition(3)->description()->str(), "Partition type: 3Ch logcial partition");

  // With link entries the chain's links are partitions too.
  disk->scan(true);
  // The four partitions from before plus the link at 1000 + 5000 = 6000. The second scan replaces
  // the list that create built; if it appended, the count would be 9.
  ASSERT_EQ(disk->partitionCount(), 5u);
  EXPECT_EQ(disk->partition(3)->startSector(), 6000u);
  EXPECT_TRUE(disk->partition(3)->isExtended());
  EXPECT_EQ(disk->partition(4)->startSector(), 6063u);
}

// Four entries that take different routes to a text: a pseudo type without suffix, a type without
// a name, an extended type, and a named type with the primary suffix. Sector 300 has no signature,
// so the extended entry adds no logical partitions.
TEST(Disk, DescriptionsOfPseudoAndUnknownTypes) {
  auto dev = SparseDev::create(100000);
  putEntry(*dev, 0, 0, 0x00, 0x30, 100, 10);
  putEntry(*dev, 0, 1, 0x00, 0x0D, 200, 10);
  putEntry(*dev, 0, 2, 0x00, 0x0F, 300, 10);
  putEntry(*dev, 0, 3, 0x00, 0x35, 400, 10);
  sign(*dev, 0);
  Ref<Disk> disk = diskOf(dev);
  ASSERT_EQ(disk->partitionCount(), 4u);
  EXPECT_EQ(disk->partition(0)->description()->str(), "<frei>");
  EXPECT_EQ(disk->partition(1)->description()->str(), "Partition type: 0Dh primary partition");
  EXPECT_EQ(disk->partition(2)->description()->str(), "Win95 Extended");
  // 0xFC is the letter ü as a single Latin-1 byte, so a description must not be taken for UTF-8.
  EXPECT_EQ(disk->partition(3)->description()->str(), "JFS f\xFC" "r OS/2, eCS primary partition");
}

// Both loops are made of well-formed records, so only remembering visited sectors can end the
// walk. What was collected before the repeat stays in the list.
TEST(Disk, ChainThatLoopsEndsAndKeepsWhatWasRead) {
  struct Case {
    const char* what;
    u32 linkBack;  // relative to the extended partition
  } cases[] = {{"to itself", 5000}, {"to the first record", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = SparseDev::create(200000);
    putEntry(*dev, 0, 0, 0x00, 0x0F, 1000, 100000);
    sign(*dev, 0);
    putEntry(*dev, 1000, 0, 0x00, 0x83, 63, 500);
    putEntry(*dev, 1000, 1, 0x00, 0x05, 5000, 1000);
    sign(*dev, 1000);
    putEntry(*dev, 6000, 0, 0x00, 0x83, 63, 500);
    // With base 1000, a link of 5000 leads to 6000, this very record, and a link of 0 leads to
    // 1000, the record before it.
    putEntry(*dev, 6000, 1, 0x00, 0x05, c.linkBack, 1000);
    sign(*dev, 6000);
    Ref<Disk> disk = diskOf(dev);
    expectPartitions(disk, {{1000, 100000, 0x0F, 0, 0, 0, 0},
                            {1063, 500, 0x83, 4, 1000, 1000, 0},
                            {6063, 500, 0x83, 5, 6000, 1000, 0}});
    // Only sectors 0, 1000 and 6000 hold tables. The small bound shows that the walk stops at the
    // repeat and doesn't circle until the table limit cuts it.
    EXPECT_LE(dev->reads(), 8u);
  }
}

TEST(Disk, RunawayChainIsCut) {
  // Each record links to the next one two sectors further: 5000 records.
  auto dev = SparseDev::create(1000000);
  putEntry(*dev, 0, 0, 0x00, 0x05, 100, 900000);
  sign(*dev, 0);
  // Record k sits at 100 + 2k and its data partition in the sector after it. No record repeats and
  // no partitions overlap, so the limit on table sectors is the one thing that can end this chain
  // early.
  for (u32 k = 0; k < 5000; ++k) {
    const u64 ebr = 100 + 2 * k;
    putEntry(*dev, ebr, 0, 0x00, 0x83, 1, 1);
    // Links count from the extended partition at 100, not from the current record, so the value
    // grows with k: record 0 links with 2 to sector 102, record 1 with 4 to sector 104.
    putEntry(*dev, ebr, 1, 0x00, 0x05, 2 * (k + 1), 2);
    sign(*dev, ebr);
  }
  const auto t0 = std::chrono::steady_clock::now();
  Ref<Disk> disk = diskOf(dev);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The master boot record and 255 extended boot records.
  ASSERT_EQ(disk->partitionCount(), 1 + Disk::kMaxTableSectors - 1);
  EXPECT_EQ(disk->partition(1)->startSector(), 101u);
  // Index 0 is the extended partition, so the last index belongs to record kMaxTableSectors - 2.
  // With a limit of 256 that is record 254, whose data starts at 100 + 508 + 1 = 609.
  EXPECT_EQ(disk->partition(Disk::kMaxTableSectors - 1)->startSector(), 100u + 2 * (Disk::kMaxTableSectors - 2) + 1);
}

TEST(Disk, RandomTablesNeverHangOrCrash) {
  // Table sectors of random entries whose starts point among each other,
  // the records at small sectors so that links find them.
  u64 seed = 0x9E3779B97F4A7C15ull;
  // A xorshift generator with a fixed seed: each run builds the same tables, so a failing round
  // can be repeated. The seed must not be 0, since the shifts and xors would then yield 0 forever.
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const u8 types[] = {0x00, 0x05, 0x0F, 0x85, 0x07, 0x83, 0x42, 0xEE};
  for (int round = 0; round < 300; ++round) {
    // Between 64 and 4159 sectors, so the sectors that may receive a table below all exist, while
    // many random starts and counts run past the end.
    auto dev = SparseDev::create(64 + next() % 4096);
    // The step is drawn anew on each pass, 1 to 4 sectors. Sector 0 gets entries in every round,
    // the others by chance.
    for (u64 sector = 0; sector < 64; sector += 1 + next() % 4) {
      for (u32 pos = 0; pos < 4; ++pos) {
        const u64 r = next();
        // One draw steers the entry: bit 0 picks a start from the full 32-bit range or below 80,
        // where the other tables lie; bit 1 does the same for the count; bit 2 forces a valid boot
        // indicator; bits 8 to 10 pick the type.
        const u32 start = (r & 1) ? static_cast<u32>(next()) : static_cast<u32>(next() % 80);
        const u32 count = (r & 2) ? static_cast<u32>(next()) : static_cast<u32>(next() % 200);
        putEntry(*dev, sector, pos, (r & 4) ? 0x80 : static_cast<u8>(next()), types[(r >> 8) % 8], start, count,
                 static_cast<u32>(next()) & 0xFFFFFF, static_cast<u32>(next()) & 0xFFFFFF);
      }
      // About one table in eight stays unsigned, so chains also end at records that must be
      // ignored.
      if (next() % 8) sign(*dev, sector);
    }
    CaptureStdOut quiet;
    // Odd rounds use an IDE name, which brings in the geometry and the CHS check with random CHS
    // values.
    Ref<Disk> disk = Disk::create(dev, String::create((round & 1) ? "IDE0" : "USB0"));
    ASSERT_TRUE(disk);
    disk->scan(true);
    // Two scans have run, one inside create and one just above. Each may read at most
    // kMaxTableSectors tables, and two reads are left over for anything besides tables.
    EXPECT_LE(dev->reads(), 2 * Disk::kMaxTableSectors + 2);
    for (u32 i = 0; i < disk->partitionCount(); ++i) {
      Ref<Partition> p = disk->partition(i);
      // Whatever the tables say, a listed partition must lie wholly on the device. Callers rely on
      // this when they turn a partition's blocks into disk sectors.
      EXPECT_LT(p->startSector(), dev->blockCount());
      EXPECT_LE(p->startSector() + p->blockCount(), dev->blockCount());
      (void)p->description();
    }
  }
}

TEST(Disk, BootIndicatorOtherThanActiveOrInactiveIsIgnored) {
  auto dev = SparseDev::create(100000);
  putEntry(*dev, 0, 0, 0x01, 0x07, 100, 10);
  putEntry(*dev, 0, 1, 0x80, 0x07, 200, 10);
  putEntry(*dev, 0, 2, 0x81, 0x07, 300, 10);
  putEntry(*dev, 0, 3, 0x00, 0x07, 400, 10);
  sign(*dev, 0);
  // 0x01 and 0x81 rule out positions 0 and 2. Numbers are given after that, so position 1 becomes
  // slot 0 and position 3 becomes slot 1, without gaps.
  expectPartitions(diskOf(dev), {{200, 10, 0x07, 0, 0, 0, 1}, {400, 10, 0x07, 1, 0, 0, 3}});
}

// Later means later by start sector, or further along the chain. The chain goes through 2000,
// 3000, 3500 and 4000, and a record whose data entry is dropped still passes on its link.
TEST(Disk, OverlappingEntriesDropTheLaterOne) {
  auto dev = SparseDev::create(100000);
  putEntry(*dev, 0, 0, 0x00, 0x07, 100, 1000);
  putEntry(*dev, 0, 1, 0x00, 0x83, 500, 1000);   // overlaps the first: dropped
  putEntry(*dev, 0, 2, 0x00, 0x05, 2000, 5000);  // containers are not compared
  putEntry(*dev, 0, 3, 0x00, 0x83, 1100, 100);   // touches the first, does not overlap
  sign(*dev, 0);
  putEntry(*dev, 2000, 0, 0x00, 0x83, 63, 500);
  putEntry(*dev, 2000, 1, 0x00, 0x05, 1000, 600);
  sign(*dev, 2000);
  // The start is 2^32 - 2950. Added to 3000 it gives 2^32 + 50, beyond what a 32-bit start can
  // hold.
  putEntry(*dev, 3000, 0, 0x00, 0x83, 0xFFFFFFFF - 3000 + 1 + 50, 10);  // wraps to 50: dropped
  putEntry(*dev, 3000, 1, 0x00, 0x05, 1500, 600);
  sign(*dev, 3000);
  putEntry(*dev, 3500, 0, 0x00, 0x83, 1, 600);   // 3501-4100: overlaps no data partition
  putEntry(*dev, 3500, 1, 0x00, 0x05, 2000, 100);
  sign(*dev, 3500);
  putEntry(*dev, 4000, 0, 0x00, 0x83, 1, 200);   // overlaps the logical at 3501: dropped
  sign(*dev, 4000);
  // A dropped entry uses up no number: the record at 3000 yields nothing, so the partition from
  // 3500 is slot 5, directly after slot 4. Likewise the primary at 1100 is slot 1 although its
  // position is 3.
  expectPartitions(diskOf(dev), {{100, 1000, 0x07, 0, 0, 0, 0},
                                 {1100, 100, 0x83, 1, 0, 0, 3},
                                 {2000, 5000, 0x05, 2, 0, 0, 2},
                                 {2063, 500, 0x83, 4, 2000, 2000, 0},
                                 {3501, 600, 0x83, 5, 3500, 2000, 0}});
}

// The device has sectors 0 to 9999. The survivor runs from 100 to the end, which leaves 10000 -
// 100 = 9900 sectors, and being alone it is slot 0 despite its position 3.
TEST(Disk, EntriesPastTheEndAreDroppedOrShortened) {
  auto dev = SparseDev::create(10000);
  putEntry(*dev, 0, 0, 0x00, 0x07, 20000, 100);      // starts beyond: dropped
  putEntry(*dev, 0, 1, 0x00, 0x07, 9000, 5000);      // ends beyond: shortened to 1000
  putEntry(*dev, 0, 2, 0x00, 0x07, 10000, 1);        // starts at the end: dropped
  putEntry(*dev, 0, 3, 0x00, 0x07, 100, 0xFFFFFFFF); // start + count passes 2^32: shortened
  sign(*dev, 0);
  // Sorted: 100, 9000, 10000, 20000; the one at 100 covers 9000 once
  // shortened, so 9000 overlaps it.
  expectPartitions(diskOf(dev), {{100, 9900, 0x07, 0, 0, 0, 3}});
}

TEST(Disk, StartsThatPassThirtyTwoBitsAreNeverWrapped) {
  // A small disk: an extended boot record whose data entry start, added to
  // the record's sector, passes 2^32. Wrapped, it would land at sector 984.
  {
    auto dev = SparseDev::create(1 << 20);
    putEntry(*dev, 0, 0, 0x00, 0x05, 1000, 100000);
    sign(*dev, 0);
    putEntry(*dev, 1000, 0, 0x00, 0x83, 0xFFFFFFF0, 10);
    sign(*dev, 1000);
    // The extended partition stays listed although its record yields nothing: a bad data entry
    // costs only itself, not the container.
    expectPartitions(diskOf(dev), {{1000, 100000, 0x05, 0, 0, 0, 0}});
  }
  // A disk past 2^32 sectors: the same, and a primary partition that ends
  // past 2^32 is served in 64-bit arithmetic.
  {
    auto dev = SparseDev::create(u64{1} << 33);
    // Ends at 0xFFFFFF00 + 0x1000 = 0x100000F00. Only the start has to fit in 32 bits; the end may
    // lie beyond, as long as the disk is large enough.
    putEntry(*dev, 0, 0, 0x00, 0x07, 0xFFFFFF00, 0x1000);
    putEntry(*dev, 0, 1, 0x00, 0x05, 0x10000, 0x1000);
    sign(*dev, 0);
    // 0x10000 + 0xFFFF0000 is exactly 2^32, the first start that no longer fits. The disk does
    // have that sector, so the drop comes from the 32-bit limit on starts and not from the disk's
    // size.
    putEntry(*dev, 0x10000, 0, 0x00, 0x83, 0xFFFF0000, 0x100);
    sign(*dev, 0x10000);
    Ref<Disk> disk = diskOf(dev);
    expectPartitions(disk, {{0x10000, 0x1000, 0x05, 0, 0, 0, 1}, {0xFFFFFF00, 0x1000, 0x07, 1, 0, 0, 0}});
    Ref<Partition> p = disk->partition(1);
    u8 data[512] = {0x5A};
    // The partition's last block. 0xFFFFFF00 + 0xFFF = 0x100000EFF on the disk; in 32-bit
    // arithmetic the write would land at 0xEFF and damage unrelated data.
    ASSERT_EQ(p->write(0xFFF, 1, data), 1u);
    EXPECT_TRUE(dev->hasBlock(0x100000EFFull));
    EXPECT_EQ(dev->block(0x100000EFFull)[0], 0x5A);
  }
}

// The link gives 0xF0000000 + 0x20000000 = 0x110000000, or 0x10000000 when cut to 32 bits. Signed
// tables wait at both sectors, so following the link either way would add a partition to the list.
TEST(Disk, LinkEntriesThatPassThirtyTwoBitsAreNotFollowed) {
  auto dev = SparseDev::create(u64{1} << 33);
  putEntry(*dev, 0, 0, 0x00, 0x05, 0xF0000000, 0x100000);
  sign(*dev, 0);
  putEntry(*dev, 0xF0000000, 0, 0x00, 0x83, 63, 100);
  putEntry(*dev, 0xF0000000, 1, 0x00, 0x05, 0x20000000, 100);  // base + start > 2^32
  sign(*dev, 0xF0000000);
  putEntry(*dev, 0x110000000ull, 0, 0x00, 0x83, 63, 100);
  sign(*dev, 0x110000000ull);
  putEntry(*dev, 0x10000000, 0, 0x00, 0x83, 63, 100);  // where a wrapped link would land
  sign(*dev, 0x10000000);
  expectPartitions(diskOf(dev), {{0xF0000000, 0x100000, 0x05, 0, 0, 0, 0},
                                 {0xF000003F, 100, 0x83, 4, 0xF0000000, 0xF0000000, 0}});
}

// A table counts only when its sector can be read and ends in 55 AA. Otherwise the disk is still
// created, and the table adds no partitions.
TEST(Disk, TablesWithoutSignatureAreSkipped) {
  auto dev = SparseDev::create(100000);
  putEntry(*dev, 0, 0, 0x00, 0x07, 100, 10);
  EXPECT_EQ(diskOf(dev)->partitionCount(), 0u);  // no signature
  sign(*dev, 0);
  dev->block(0)[511] = 0xAB;
  EXPECT_EQ(diskOf(dev)->partitionCount(), 0u);  // wrong signature

  auto ext = SparseDev::create(100000);
  putEntry(*ext, 0, 0, 0x00, 0x05, 1000, 5000);
  sign(*ext, 0);
  putEntry(*ext, 1000, 0, 0x00, 0x83, 63, 10);   // extended boot record without signature
  // The container comes from the signed master boot record and remains; only the logical
  // partitions behind the unsigned record are missing.
  expectPartitions(diskOf(ext), {{1000, 5000, 0x05, 0, 0, 0, 0}});

  auto unreadable = SparseDev::create(100000);
  putEntry(*unreadable, 0, 0, 0x00, 0x07, 100, 10);
  sign(*unreadable, 0);
  // A failed read is treated like a missing signature: an empty list, not a null disk.
  unreadable->failRead(0);
  EXPECT_EQ(diskOf(unreadable)->partitionCount(), 0u);
}

// A missing device gives null. A device of 0 sectors gives null under the boot host and otherwise
// a disk without partitions, so callers must check the result before using it.
TEST(Disk, CreateAnswersNullWithoutDeviceAndOnTheBootSystemForEmptyDevices) {
  EXPECT_FALSE(Disk::create(nullptr, String::create("x")));
  auto empty = SparseDev::create(0);
  {
    testsupport::ScopedEnv host("VORTALY_HOST", "boot");
    EXPECT_FALSE(Disk::create(empty, String::create("AHCI000")));
  }
  {
    testsupport::ScopedEnv host("VORTALY_HOST", nullptr);
    Ref<Disk> d = Disk::create(empty, String::create("W32_PHYS_BD0"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->partitionCount(), 0u);
  }
  // A null name is an empty one.
  Ref<Disk> d = Disk::create(SparseDev::create(10), nullptr);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->name()->isEmpty());
}

// The match is on the start of the name and is case-sensitive: "usb" isn't recognised. 0 means IDE
// but is also the answer for names that match nothing, including the empty one.
TEST(Disk, BusTypeFromTheNamePrefix) {
  struct Case {
    const char* name;
    u32 bus;
  } cases[] = {{"SCSI000", 1}, {"IDE000", 0}, {"USBXHCIBD00", 2}, {"FW0BD0", 3}, {"AHCI000", 4},
               {"W32_PHYS_BD0", 0}, {"", 0}, {"usb", 0}};
  for (const Case& c : cases) {
    Ref<Disk> d = Disk::create(SparseDev::create(10), String::create(c.name));
    EXPECT_EQ(d->busType(), c.bus) << c.name;
  }
}

TEST(Disk, GeometryOfIdeDisks) {
  // No identify data (the layer's answer for every device but an ATA
  // drive): the default, and the CHS check runs with 16 heads.
  auto plain = SparseDev::create(100000);
  // The geometry is copied into g, since the disk is a temporary that is gone after this
  // statement.
  DiskGeometry g = Disk::create(plain, String::create("IDE000"))->geometry();
  EXPECT_EQ(g.sectorsPerTrack, 63u);
  EXPECT_EQ(g.cylinders, 1u);
  EXPECT_EQ(g.heads, 16u);

  // Identify words 1, 3 and 6.
  auto ata = SparseDev::create(100000);
  std::vector<u8> id(512, 0);
  // Identify data is an array of 16-bit little-endian words, so word n is at byte 2n: cylinders at
  // 2, heads at 6, sectors per track at 12.
  le::put16(id.data() + 2, 16383);
  le::put16(id.data() + 6, 16);
  le::put16(id.data() + 12, 63);
  ata->setIdentify(id);
  g = Disk::create(ata, String::create("IDE000"))->geometry();
  EXPECT_EQ(g.cylinders, 16383u);
  EXPECT_EQ(g.heads, 16u);
  EXPECT_EQ(g.sectorsPerTrack, 63u);

  // Identify data without heads is no geometry.
  auto zero = SparseDev::create(100000);
  // Zero heads or sectors would later be used as divisors, so such data must lead to the default
  // of 16 heads and 63 sectors and not be taken over.
  zero->setIdentify(std::vector<u8>(512, 0));
  g = Disk::create(zero, String::create("IDE000"))->geometry();
  EXPECT_EQ(g.heads, 16u);
  EXPECT_EQ(g.sectorsPerTrack, 63u);

  // Other buses never read it.
  auto usb = SparseDev::create(100000);
  usb->setIdentify(id);
  g = Disk::create(usb, String::create("USB0"))->geometry();
  // Geometry stays all zero on other buses, which the cylinder and sector arithmetic has to accept
  // as input.
  EXPECT_EQ(g.heads, 0u);
  EXPECT_EQ(g.sectorsPerTrack, 0u);
  EXPECT_EQ(usb->reads(), 1u);  // the master boot record only
}

TEST(Disk, ChsCheck) {
  // Builds a disk with one partition at 2048 to 6143 whose packed CHS values are free to choose.
  // In the packed form the low byte is the head, the next the sector with the cylinder's two high
  // bits, the third the cylinder's low byte.
  auto make = [](u32 first, u32 last) {
    auto dev = SparseDev::create(100000);
    putEntry(*dev, 0, 0, 0x00, 0x07, 2048, 4096, first, last);
    sign(*dev, 0);
    return dev;
  };
  // 2048 = C/H/S 0/32/33 with 255 heads (sfdisk's geometry for an image),
  // end 6143 = 0/97/33.
  const u32 good1 = 32 | (33 << 8);
  const u32 good2 = 97 | (33 << 8);
  struct Case {
    const char* what;
    const char* name;
    u32 first;
    u32 last;
    bool mismatch;
    // Whether the log line numbered 406 is expected. It appears when the first address doesn't
    // fit; the one numbered 435 appears for a mismatch of either address.
    bool line406;
  } cases[] = {
      {"fits with 255 heads", "IDE0", good1, good2, false, false},
      {"fits with 16 heads", "IDE0", 0 | (33 << 8) | (2 << 16), 1 | (33 << 8) | (6 << 16), false, false},
      {"first does not fit", "IDE0", 1 | (1 << 8), good2, true, true},
      {"last does not fit", "IDE0", good1, 1 | (1 << 8), true, false},
      {"first 1023/15/63 is a marker", "IDE0", 0xFFFF0F, good2, false, false},
      {"last 1023/255/63 is a marker", "IDE0", good1, 0xFFFFFF, false, false},
      {"not checked on USB", "USB0", 1 | (1 << 8), 1 | (1 << 8), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureStdOut out;
    // Both captures must be in place before the disk is created, because create already scans the
    // tables and logs what it finds.
    CaptureEngineLog log;
    Ref<Disk> disk = Disk::create(make(c.first, c.last), String::create(c.name));
    ASSERT_EQ(disk->partitionCount(), 1u);
    EXPECT_EQ(disk->partition(0)->hasChsMismatch(), c.mismatch);
    // Diagnostics go to the engine log, never to the program's output.
    EXPECT_EQ(out.text(), "");
    const std::string text = log.text();
    EXPECT_EQ(text.find("partition/app.partition : 435") != std::string::npos, c.mismatch) << text;
    EXPECT_EQ(text.find("partition/app.partition : 406") != std::string::npos, c.line406) << text;
    // Numbers are logged in hex: 186A0 is 100000 sectors, 800 is 2048, and 1800 is 6144, the
    // sector after the last one. The line is written in each case, mismatch or not.
    EXPECT_NE(text.find("Disk Size: 186A0, Partition: 800 - 1800"), std::string::npos) << text;
  }
}

// The partition covers disk sectors 100 to 149. Its own block numbers start at 0, and a transfer
// is cut at its end, so it can't reach into a neighbour.
TEST(Disk, PartitionIsABlockDeviceOverItsRange) {
  auto dev = SparseDev::create(10000);
  putEntry(*dev, 0, 0, 0x00, 0x07, 100, 50);
  sign(*dev, 0);
  Ref<Disk> disk = diskOf(dev);
  Ref<Partition> p = disk->partition(0);
  EXPECT_EQ(p->blockSize(), 512u);
  EXPECT_EQ(p->blockCount(), 50u);
  std::vector<u8> buf(512 * 20, 0x11);
  EXPECT_EQ(p->write(40, 20, buf.data()), 10u);  // shortened to end at the partition's end
  EXPECT_EQ(dev->block(149)[0], 0x11);
  EXPECT_FALSE(dev->hasBlock(150));
  EXPECT_EQ(p->read(50, 1, buf.data()), 0u);
  // The identify block is a special address of the disk. A partition must answer 0 blocks for it
  // and not add its start and read some sector.
  EXPECT_EQ(p->read(Disk::kIdentifyBlock, 1, buf.data()), 0u);  // never served from the disk
  EXPECT_EQ(p->read(45, 1, buf.data()), 1u);
  EXPECT_EQ(buf[0], 0x11);

  // A transfer of 0 blocks never reaches the device.
  const u32 before = dev->reads();
  EXPECT_EQ(disk->read(0, 0, buf.data()), 0u);
  EXPECT_EQ(dev->reads(), before);

  // Once the disk is gone the partition answers 0 and 512.
  disk = nullptr;
  EXPECT_EQ(p->read(0, 1, buf.data()), 0u);
  EXPECT_EQ(p->write(0, 1, buf.data()), 0u);
  EXPECT_EQ(p->blockSize(), 512u);
  EXPECT_FALSE(p->setDmaMemory(nullptr));
  EXPECT_EQ(p->serial()->str(), "N/A");
}

TEST(Disk, LookupsSortingAndDynamicDisks) {
  auto dev = SparseDev::create(200000);
  putEntry(*dev, 0, 0, 0x00, 0x05, 50000, 100000);
  putEntry(*dev, 0, 1, 0x00, 0x07, 2048, 1000);
  sign(*dev, 0);
  putEntry(*dev, 50000, 0, 0x00, 0x42, 2048, 1000);
  sign(*dev, 50000);
  Ref<Disk> disk = diskOf(dev);
  ASSERT_EQ(disk->partitionCount(), 3u);
  // Lookups take the absolute start: the logical partition is at 50000 + 2048 = 52048. A sector
  // inside a partition, such as 2049 below, finds nothing.
  EXPECT_EQ(disk->partitionAt(52048)->slotIndex(), 4u);
  EXPECT_EQ(findPartitionByStart(disk, 2048)->slotIndex(), 0u);
  // Cut to 32 bits this would be 2048 and wrongly find the primary partition, so the comparison
  // has to be made in 64 bits.
  EXPECT_FALSE(disk->partitionAt((u64{1} << 32) + 2048));  // the high word never matches
  EXPECT_FALSE(disk->partitionAt(2049));
  EXPECT_FALSE(findPartitionByStart(nullptr, 2048));

  Ref<TVector<Ref<Partition>>> sorted = sortedPartitions(disk);
  ASSERT_EQ(sorted->count(), 3u);
  EXPECT_EQ(sorted->at(0)->startSector(), 2048u);
  EXPECT_EQ(sorted->at(1)->startSector(), 50000u);
  EXPECT_EQ(sorted->at(2)->startSector(), 52048u);
  // Without a disk the answer is an empty list, not null, so callers can loop over it unchecked.
  EXPECT_EQ(sortedPartitions(nullptr)->count(), 0u);

  // Type 0x42 marks a dynamic disk. Here it is on a logical partition, so the search must cover
  // the whole list and not just the primary entries.
  EXPECT_TRUE(hasDynamicDiskPartition(disk));
  EXPECT_FALSE(hasDynamicDiskPartition(nullptr));
  EXPECT_TRUE(isExtendedPartitionType(0x05));
  EXPECT_TRUE(isExtendedPartitionType(0x0F));
  EXPECT_TRUE(isExtendedPartitionType(0x85));
  EXPECT_FALSE(isExtendedPartitionType(0x07));
}

// All three disks share one device and one table. a and b are separate objects that count as the
// same disk by name, while c has another name and so doesn't overlap, although its sectors are the
// same.
TEST(Disk, OverlapsNeedTheSameDiskName) {
  auto dev = SparseDev::create(10000);
  putEntry(*dev, 0, 0, 0x00, 0x07, 100, 50);
  sign(*dev, 0);
  Ref<Disk> a = Disk::create(dev, String::create("USB0"));
  Ref<Disk> b = Disk::create(dev, String::create("USB0"));
  Ref<Disk> c = Disk::create(dev, String::create("USB1"));
  EXPECT_TRUE(a->partition(0)->overlaps(b->partition(0)));
  EXPECT_FALSE(a->partition(0)->overlaps(c->partition(0)));
  EXPECT_FALSE(a->partition(0)->overlaps(nullptr));
}

// Geometry values are given as sectors per track, cylinders, heads. A cylinder has 255 * 63 =
// 16065 sectors, so 16064 is the last sector of cylinder 0 and gives sector 16064 % 63 + 1 = 63.
TEST(Disk, CylinderAndSectorArithmetic) {
  struct Case {
    DiskGeometry g;
    u64 lba;
    u32 cylinder;
    u32 sector;
  } cases[] = {
      {{63, 1024, 255}, 0, 0, 1},
      {{63, 1024, 255}, 16065, 1, 1},
      {{63, 1024, 255}, 16064, 0, 63},
      {{63, 1024, 16}, 2048, 2, 33},
      {{63, 1024, 255}, u64{1} << 40, 0xFFFFFFFFu / 16065, static_cast<u32>(((u64{1} << 40) % 16065) % 63 + 1)},
      {{0, 0, 0}, 2048, 0, 0},     // geometry never read
      {{63, 0, 0}, 2048, 0, 0},    // no heads
      {{0, 0, 255}, 2048, 0, 0},   // no sectors per track
  };
  for (const Case& c : cases) {
    // For 2^40 the expected cylinder is 0xFFFFFFFF / 16065 = 267349: the address is capped at 32
    // bits for the cylinder, while the sector is worked out from the full address.
    EXPECT_EQ(Disk::lbaToCylinder(c.g, c.lba), c.cylinder) << c.lba;
    // Valid sectors count from 1, so 0 can only mean that the geometry has no heads or no sectors
    // per track and nothing could be computed.
    EXPECT_EQ(Disk::lbaToSector(c.g, c.lba), c.sector) << c.lba;
  }
}

TEST(Disk, SetChs) {
  auto dev = SparseDev::create(u64{1} << 26);
  putEntry(*dev, 0, 0, 0x00, 0x07, 2048, 4096, 0x123456, 0x654321);
  putEntry(*dev, 0, 1, 0x00, 0x07, 20000000, 1000);
  sign(*dev, 0);
  Ref<Disk> disk = diskOf(dev);
  Ref<Partition> p = disk->partition(0);
  // The arguments after the first are heads, sectors per track and an offset in sectors. The last
  // address is that of the final sector, 2048 + 4096 - 1 = 6143 = 97 * 63 + 32, hence head 97,
  // sector 33.
  p->setChs(0, 255, 63, 0);
  Chs f = p->tableEntry().firstChs();
  Chs l = p->tableEntry().lastChs();
  EXPECT_EQ(f.cylinder, 0u); EXPECT_EQ(f.head, 32u); EXPECT_EQ(f.sector, 33u);
  EXPECT_EQ(l.cylinder, 0u); EXPECT_EQ(l.head, 97u); EXPECT_EQ(l.sector, 33u);
  // Moved by an offset of one cylinder.
  p->setChs(0, 255, 63, 16065);
  EXPECT_EQ(p->tableEntry().firstChs().cylinder, 1u);
  // Beyond cylinder 1023: 1023, heads - 1, sectors per track.
  Ref<Partition> far = disk->partition(1);
  // 20000000 / 16065 is cylinder 1244, past the 10 bits of the field. Both addresses become the
  // limit value 1023/254/63, packed as 0xFFFFFE; with 16 heads the head is 15 and the value
  // 0xFFFF0F.
  far->setChs(0, 255, 63, 0);
  EXPECT_EQ(far->tableEntry().firstChs24(), 0xFFFFFEu);
  EXPECT_EQ(far->tableEntry().lastChs24(), 0xFFFFFEu);
  far->setChs(0, 16, 63, 0);
  EXPECT_EQ(far->tableEntry().firstChs24(), 0xFFFF0Fu);
  // No geometry: nothing changes, nothing divides.
  const u32 before = far->tableEntry().firstChs24();
  far->setChs(0, 0, 63, 0);
  far->setChs(0, 255, 0, 0);
  EXPECT_EQ(far->tableEntry().firstChs24(), before);
}

TEST(Disk, BootSectorUpdates) {
  // Prepares a boot sector whose fields disagree with the table: 63 at offset 28 where the
  // partition starts at 2048, and zero sector counts. Any update therefore shows up as a changed
  // value.
  auto setup = [](bool signature) {
    auto dev = SparseDev::create(100000);
    putEntry(*dev, 0, 0, 0x00, 0x06, 2048, 40000);
    sign(*dev, 0);
    u8* b = dev->block(2048);
    b[0] = 0xEB;
    le::put32(b + 28, 63);
    le::put32(b + 217, 0x003A820F);
    if (signature) sign(*dev, 2048);
    return dev;
  };
  {
    auto dev = setup(true);
    CaptureStdOut out;
    CaptureEngineLog log;
    // The temporary disk lives until the end of the full statement, so the partition can still
    // reach the device during the call. Storing only the partition and calling later would change
    // nothing.
    diskOf(dev)->partition(0)->updateFatBootSector(0, true);
    const u8* b = dev->block(2048);
    // Offset 28 receives the partition's start. The size goes to offset 32 and, as 40000 fits in
    // 16 bits, to offset 19 as well. The second argument decides whether the four bytes at 217 are
    // replaced.
    EXPECT_EQ(le::get32(b + 28), 2048u);
    EXPECT_EQ(le::get32(b + 32), 40000u);
    EXPECT_EQ(le::get16(b + 19), 40000u);
    EXPECT_EQ(le::get32(b + 217), 0x90909090u);
    EXPECT_NE(log.text().find("Changing the boot sector: use enhanced Interrupts only!"), std::string::npos);
    EXPECT_EQ(out.text(), "");
  }
  {
    auto dev = setup(true);
    diskOf(dev)->partition(0)->updateBootSectorOffset(0, false);
    const u8* b = dev->block(2048);
    EXPECT_EQ(le::get32(b + 28), 2048u);
    // This variant changes the start at offset 28 only; the sector counts and, with false, the
    // bytes at 217 stay as they were.
    EXPECT_EQ(le::get32(b + 32), 0u);
    EXPECT_EQ(le::get32(b + 217), 0x003A820Fu);
  }
  // A boot sector that cannot be read, or carries no signature, is not
  // written.
  {
    auto dev = setup(true);
    dev->failRead(2048);
    Ref<Disk> disk = diskOf(dev);
    const u32 writes = dev->writes();
    disk->partition(0)->updateFatBootSector(0, true);
    disk->partition(0)->updateBootSectorOffset(0, true);
    EXPECT_EQ(dev->writes(), writes);
    // block() looks at the stored sector directly and isn't affected by the read failure set
    // above.
    EXPECT_EQ(le::get32(dev->block(2048) + 28), 63u);
  }
  {
    auto dev = setup(false);
    Ref<Disk> disk = diskOf(dev);
    disk->partition(0)->updateFatBootSector(0, true);
    EXPECT_EQ(dev->writes(), 0u);
    EXPECT_EQ(le::get32(dev->block(2048) + 28), 63u);
  }
  // More than 65535 sectors: the 16-bit field becomes 0.
  {
    auto dev = SparseDev::create(200000);
    putEntry(*dev, 0, 0, 0x00, 0x06, 2048, 100000);
    sign(*dev, 0);
    le::put16(dev->block(2048) + 19, 1234);
    sign(*dev, 2048);
    diskOf(dev)->partition(0)->updateFatBootSector(0, false);
    // 100000 doesn't fit in 16 bits. Storing its low half would give 34464, a plausible but wrong
    // size; 0 tells FAT readers to use the 32-bit field at offset 32.
    EXPECT_EQ(le::get16(dev->block(2048) + 19), 0u);
    EXPECT_EQ(le::get32(dev->block(2048) + 32), 100000u);
  }
}

TEST(MbrTable, ParsesOneSector) {
  std::vector<u8> s(512, 0);
  le::put32(s.data() + 440, 0xDEADBEEF);
  // Fills in just the type at byte 4 and the start at byte 8 of a 16-byte entry; the table begins
  // at byte 446. The parser doesn't need more to count an entry as used.
  auto entry = [&](u32 pos, u8 type, u32 start) {
    s[446 + pos * 16 + 4] = type;
    le::put32(s.data() + 446 + pos * 16 + 8, start);
  };
  entry(0, 0x07, 2048);
  entry(2, 0x05, 63);  // entry 1 is empty and left out
  s[510] = 0x55;
  s[511] = 0xAA;
  Ref<MbrTable> t = MbrTable::create(s.data(), 512);
  EXPECT_TRUE(t->valid());
  EXPECT_EQ(t->diskSignature(), 0xDEADBEEFu);
  ASSERT_EQ(t->entryCount(), 2u);
  EXPECT_EQ(t->entry(0).start(), 2048u);
  // Indexes count the entries that were kept, so entry(1) is the one from position 2. An index
  // can't be used to compute the entry's place in the sector.
  EXPECT_EQ(t->entry(1).type(), 0x05);
  EXPECT_EQ(t->entry(1).start(), 63u);

  // One byte short, so the signature isn't complete and nothing is taken from the buffer, not even
  // the disk signature, whose bytes are present.
  Ref<MbrTable> shortOne = MbrTable::create(s.data(), 511);
  EXPECT_FALSE(shortOne->valid());
  EXPECT_EQ(shortOne->entryCount(), 0u);
  EXPECT_EQ(shortOne->diskSignature(), 0u);

  s[511] = 0xAB;
  Ref<MbrTable> unsigned_ = MbrTable::create(s.data(), 512);
  EXPECT_FALSE(unsigned_->valid());
  EXPECT_EQ(unsigned_->entryCount(), 0u);
  EXPECT_FALSE(MbrTable::create(nullptr, 512)->valid());
}

TEST(MbrTable, EntriesAndSignatureAreWrittenInPlace) {
  // The filler makes stray writes visible: each byte outside the 16 of the entry, 478 to 493, must
  // still be 0x5A afterwards.
  std::vector<u8> s(512, 0x5A);
  MbrEntry e;
  e.setBootIndicator(kBootActive);
  e.setType(0x07);
  e.setFirstChs(Chs{2, 1, 3});
  e.setLastChs(Chs{1023, 254, 63});
  e.setStart(0x01020304);
  e.setCount(0x0A0B0C0D);
  putMbrEntry(mbrEntries(s.data()), 2, e);
  // CHS is stored as head, sector, cylinder, so 2/1/3 becomes 1, 3, 2. For cylinder 1023 the two
  // high bits move into the sector byte: 63 | 0xC0 = 0xFF. Start and count are little-endian.
  const u8 want[16] = {0x80, 1, 3, 2, 0x07, 254, 0xFF, 0xFF, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A};
  for (u32 i = 0; i < 512; ++i) {
    const bool inEntry = i >= 446 + 32 && i < 446 + 48;
    EXPECT_EQ(s[i], inEntry ? want[i - 446 - 32] : 0x5A) << "byte " << i;
  }
  const MbrEntry back = mbrEntryAt(mbrEntries(s.data()), 2);
  EXPECT_EQ(back.start(), 0x01020304u);
  EXPECT_EQ(back.count(), 0x0A0B0C0Du);
  EXPECT_EQ(back.firstChs().cylinder, 2u);
  EXPECT_EQ(mbrEntryAt(mbrEntries(s.data()), 1).type(), 0x5A);

  EXPECT_FALSE(hasBootSignature(s.data()));
  setBootSignature(s.data());
  EXPECT_EQ(s[510], 0x55);
  EXPECT_EQ(s[511], 0xAA);
  // The byte before the signature belongs to the last table entry and must survive.
  EXPECT_EQ(s[509], 0x5A);
  EXPECT_TRUE(hasBootSignature(s.data()));
}

TEST(Disk, MemBlockDevDisk) {
  // The layer's in-memory device: its identify block answers 0 blocks, so
  // an IDE-named disk over it has the default geometry.
  auto dev = MemBlockDev::create(512, 4096);
  ASSERT_TRUE(dev);
  u8* b = dev->bytes();
  b[446 + 4] = 0x83;
  le::put32(b + 446 + 8, 63);
  le::put32(b + 446 + 12, 1000);
  b[510] = 0x55;
  b[511] = 0xAA;
  Ref<Disk> disk = Disk::create(dev, String::create("IDE000"));
  ASSERT_EQ(disk->partitionCount(), 1u);
  EXPECT_EQ(disk->geometry().heads, 16u);
  EXPECT_EQ(disk->partition(0)->startSector(), 63u);
}
