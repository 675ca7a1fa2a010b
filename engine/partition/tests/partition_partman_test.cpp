// Layouts of the platform's PartMan, committed to image files and read back
// through Disk exactly as planned, and judged valid by sfdisk and fdisk.
#include <gtest/gtest.h>

#include "engine/partition/disk.h"
#include "tests/support/partition_testutil.h"
#include "platform/blockdev/partition_table.h"
#include "platform/partman/partman.h"

using namespace Orvane14;
using namespace parttest;

namespace {

// One partition to request from PartMan. Sizes are in MiB so that the same layout serves drives
// with 512-byte and 4096-byte sectors.
struct Want {
  u64 mib;  // size in MiB
  u8 type;
  bool primary;
  bool active;
};

// A named list of requests. The order matters: partitions are added in it, and the plan is later
// asked for them by the same index.
struct Layout {
  const char* what;
  std::vector<Want> parts;
};

// The layouts differ in whether an extended partition is needed and where the chain sits in the
// order. The last one adds a primary partition after the logical ones, so the chain is no longer
// at the end of the requests.
const Layout kLayouts[] = {
    {"one partition", {{64, 0x07, true, true}}},
    {"four primary partitions",
     {{32, 0x07, true, true}, {16, 0x0B, true, false}, {24, 0x83, true, false}, {8, 0x82, true, false}}},
    {"three primary and four logical partitions",
     {{32, 0x07, true, true},
      {16, 0x0C, true, false},
      {8, 0x83, true, false},
      {8, 0x83, false, false},
      {16, 0x0E, false, false},
      {8, 0x82, false, false},
      {24, 0x07, false, false}}},
    {"a primary, five logical and a primary partition",
     {{32, 0x07, true, false},
      {8, 0x83, false, false},
      {8, 0x83, false, true},
      {16, 0x0B, false, false},
      {8, 0x82, false, false},
      {8, 0x07, false, false},
      {40, 0x07, true, false}}},
};

struct Drive {
  u32 sectorSize;
  bool aligned;
  u64 firstStart;  // in the drive's sectors
};

const Drive kDrives[] = {
    {512, false, 63},   // the cylinder layout of a clone or restore
    {512, true, 63},    // aligned: 63 rounds up to 2048
    {4096, false, 256}, // a 4096-byte drive whose alignment equals its block size
    {4096, true, 256},  // 1 MiB = 256 blocks
};

// 512 MiB, several times the largest layout's 120 MiB, so the space lost to alignment, cylinder
// rounding and extended boot records can't make a request fail.
constexpr u64 kImageBytes = u64{512} << 20;

std::string describe(const Drive& d) {
  return std::to_string(d.sectorSize) + "-byte sectors, " + (d.aligned ? "aligned" : "cylinders");
}

// The tools' view of the image, in the image's sectors.
std::vector<ToolPartition> toolPartitions(const std::string& image, u32 sectorSize, bool viaPartx) {
  // sfdisk is asked only about images with 512-byte sectors. For 4096 both passes use partx, which
  // is told the sector size.
  if (!viaPartx && sectorSize == 512) return sfdiskDump(image);
  return partxShow(image, sectorSize);
}

// Returns the tool's text for the caller to search, with error output merged in. In the fdisk
// branch the commands come through a pipe: v verifies and q quits without writing, so the image is
// left as it was.
std::string verify(const std::string& image, u32 sectorSize) {
  std::string out;
  if (sectorSize == 512) {
    // sfdisk answers 0 whatever it finds: the text tells.
    testsupport::run("sfdisk --verify " + testsupport::shellQuote(image) + " 2>&1", &out);
  } else {
    // sfdisk takes a file for 512-byte sectors; fdisk can be told the size.
    testsupport::run("printf 'v\\nq\\n' | fdisk -b " + std::to_string(sectorSize) + " " +
                         testsupport::shellQuote(image) + " 2>&1",
                     &out);
  }
  return out;
}

}  // namespace

TEST(PartManLayouts, ReadBackAsPlanned) {
  testsupport::TempDir dir;
  for (const Drive& drive : kDrives) {
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(describe(drive) + ": " + layout.what);
      const std::string image = dir.file("layout.img");
      // The same file name is set up again for each combination, so a table from the previous
      // layout can't be mistaken for a result of this one.
      ASSERT_TRUE(makeImage(image, kImageBytes, ""));
      ImageDrive layerDrive(image, drive.sectorSize);
      Ref<BlockDev> dev = layerDrive.device();
      ASSERT_TRUE(dev);
      ASSERT_EQ(dev->blockSize(), drive.sectorSize);
      // Aligned drives get a start and an alignment in bytes, 1 MiB; the others get a geometry of
      // 63 sectors per track and 255 heads to lay partitions out by cylinders.
      Ref<PartMan> pm = drive.aligned ? PartMan::createAligned(dev, drive.firstStart, 1 << 20)
                                      : PartMan::create(dev, drive.firstStart, 63, 255);
      ASSERT_TRUE(pm);
      for (const Want& w : layout.parts) {
        // 64 MiB is 131072 sectors of 512 bytes or 16384 of 4096. The free space is asked
        // separately for primary and logical partitions, as each has its own limits.
        const u64 sectors = (w.mib << 20) / drive.sectorSize;
        ASSERT_LE(sectors, pm->freeSectors(w.primary));
        ASSERT_TRUE(pm->addPartition(sectors, w.type, w.primary, w.active));
      }
      ASSERT_EQ(pm->partitionCount(), layout.parts.size());
      ASSERT_TRUE(pm->commit());

      // Through Disk, on an IDE-named drive so that the CHS values are
      // checked as well.
      CaptureStdOut quiet;
      // The disk must be created after the commit, because create reads the tables at that moment.
      Ref<Disk> disk = Disk::create(dev, String::create(ImageDrive::kName));
      ASSERT_TRUE(disk);
      u32 extended = 0;
      for (u32 i = 0; i < disk->partitionCount(); ++i) {
        Ref<Partition> p = disk->partition(i);
        EXPECT_FALSE(p->hasChsMismatch()) << i;
        // The container isn't among the requests. PartMan makes it when a logical partition is
        // asked for, so it is compared with the plan's own figures and counted apart.
        if (!p->isExtended()) continue;
        ++extended;
        EXPECT_EQ(p->type(), PartMan::kExtendedType);
        EXPECT_EQ(p->startSector(), pm->extendedStart());
        EXPECT_EQ(p->blockCount(), pm->extendedSectors());
      }
      EXPECT_EQ(extended, pm->hasExtended() ? 1u : 0u);
      ASSERT_EQ(disk->partitionCount(), layout.parts.size() + extended);
      u32 logicals = 0;
      for (u32 i = 0; i < layout.parts.size(); ++i) {
        SCOPED_TRACE("partition " + std::to_string(i));
        const Want& w = layout.parts[i];
        u64 start = 0, sectors = 0;
        // The plan is indexed by the order of the requests, the disk by start sector. Going
        // through the start keeps the comparison independent of how Disk sorts its list.
        ASSERT_TRUE(pm->partitionAt(i, &start, &sectors));
        Ref<Partition> p = disk->partitionAt(start);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->blockCount(), sectors);
        EXPECT_EQ(p->type(), w.type);
        EXPECT_EQ(p->tableEntry().bootIndicator(), w.active ? 0x80 : 0x00);
        EXPECT_EQ(p->isLogical(), !w.primary);
        if (!w.primary) {
          // Logical partitions come in chain order, numbered from 4.
          EXPECT_EQ(p->slotIndex(), 4 + logicals++);
          EXPECT_EQ(p->tableSector(), pm->tableSectorOf(i));
          EXPECT_EQ(p->tableBase(), pm->extendedStart());
          EXPECT_GT(p->startSector(), p->tableSector());  // room for its record before it
        }
        if (drive.aligned) {
          EXPECT_EQ(u64{p->startSector()} * drive.sectorSize % (1 << 20), 0u);
          if (!w.primary) {
            // With alignment the extended boot record sits on a 1 MiB boundary too, not only the
            // data behind it.
            EXPECT_EQ(p->tableSector() * drive.sectorSize % (1 << 20), 0u);
          }
        }
      }

      // The host's volume list reads the same partitions: the writer's
      // tables go back through the decoder that every reader uses.
      std::vector<PartitionEntry> listed = PartitionTable::read(*dev);
      // Unlike Disk, this list leaves the extended container out, so its length equals the number
      // of requests.
      ASSERT_EQ(listed.size(), layout.parts.size());
      for (const PartitionEntry& e : listed) {
        Ref<Partition> p = disk->partitionAt(e.start);
        ASSERT_TRUE(p) << e.start;
        EXPECT_FALSE(p->isExtended());
        EXPECT_EQ(p->blockCount(), e.length);
        EXPECT_EQ(p->type(), e.type);
        EXPECT_EQ(p->isLogical(), e.logical);
      }

      // The tools agree, and find nothing wrong.
      const std::string report = verify(image, drive.sectorSize);
      EXPECT_NE(report.find("No errors detected"), std::string::npos) << report;
      for (bool viaPartx : {false, true}) {
        std::vector<ToolPartition> tool = toolPartitions(image, drive.sectorSize, viaPartx);
        // The tools do report the container as a partition, so their count is compared with the
        // disk's and not with the layout's.
        ASSERT_EQ(tool.size(), disk->partitionCount()) << (viaPartx ? "partx" : "sfdisk");
        for (const ToolPartition& t : tool) {
          Ref<Partition> p = disk->partitionAt(t.start);
          ASSERT_TRUE(p) << t.start;
          EXPECT_EQ(p->blockCount(), t.sectors);
          EXPECT_EQ(p->type(), t.type);
          EXPECT_EQ(p->tableEntry().bootIndicator() == 0x80, t.bootable);
        }
      }
    }
  }
}

// A commit may replace the partition table but has to keep bytes 0 to 443 of sector 0. The image
// starts with an extended partition and a logical one, so leftovers of the old layout would be
// noticed.
TEST(PartManLayouts, KeepBootCodeAndDiskSignature) {
  testsupport::TempDir dir;
  const std::string image = dir.file("disk.img");
  ASSERT_TRUE(makeImage(image, 64 << 20,
                        "label: dos\nlabel-id: 0x12345678\n"
                        "start=2048, size=4096, type=83\n"
                        "start=8192, size=8192, type=5\n"
                        "start=10240, size=2048, type=83\n"));
  ImageDrive drive(image);
  Ref<BlockDev> dev = drive.device();
  ASSERT_TRUE(dev);
  u8 code[440];
  // A pattern that changes from byte to byte, so shifted or partly overwritten code is detected as
  // well as erased code.
  for (u32 i = 0; i < 440; ++i) code[i] = static_cast<u8>(i ^ 0x5C);
  {
    // Read, change, write: only the first 440 bytes are replaced, so the signature at 440 and the
    // old table behind it are still there when PartMan starts.
    std::vector<u8> s(512);
    ASSERT_EQ(dev->read(0, 1, s.data()), 1u);
    std::memcpy(s.data(), code, 440);
    ASSERT_EQ(dev->write(0, 1, s.data()), 1u);
  }
  Ref<PartMan> pm = PartMan::createAligned(dev, 2048, 1 << 20);
  ASSERT_TRUE(pm->addPartition(20000, 0x07, true, true));
  ASSERT_TRUE(pm->commit());
  std::vector<u8> s(512);
  ASSERT_EQ(dev->read(0, 1, s.data()), 1u);
  EXPECT_EQ(std::memcmp(s.data(), code, 440), 0);
  EXPECT_EQ(le::get32(s.data() + 440), 0x12345678u);
  std::string out;
  testsupport::run("sfdisk -d " + image + " 2>&1", &out);
  EXPECT_NE(out.find("label-id: 0x12345678"), std::string::npos) << out;
  std::vector<ToolPartition> dump = sfdiskDump(image);
  ASSERT_EQ(dump.size(), 1u);  // the old extended partition is gone
  EXPECT_EQ(dump[0].start, 2048u);
  EXPECT_EQ(dump[0].sectors, 20000u);
  EXPECT_TRUE(dump[0].bootable);
}

// The device has 2^33 sectors, but starts and ends in the table are planned below 2^32. The upper
// half of the disk must remain unused.
TEST(PartManLayouts, BeyondTwoTerabytesReadsBackBelowTheMbrReach) {
  auto dev = SparseDev::create(u64{1} << 33);
  Ref<PartMan> pm = PartMan::createAligned(dev, 2048, 1 << 20);
  // Starting at 2048, the first partition ends at 2^32 - 2^20. That leaves 2^20 sectors, 512 MiB,
  // below the limit for the extended partition.
  const u64 big = (u64{1} << 32) - 2048 - (u64{1} << 20);
  ASSERT_TRUE(pm->addPartition(big, 0x07, true, false));
  ASSERT_TRUE(pm->addPartition(pm->freeSectors(false), 0x83, false, false));
  // No primary space is left although half the device is empty: free space is counted up to sector
  // 2^32, not to the end of the disk.
  EXPECT_EQ(pm->freeSectors(true), 0u);
  ASSERT_TRUE(pm->commit());
  CaptureStdOut quiet;
  Ref<Disk> disk = Disk::create(dev, String::create("AHCI000"));
  ASSERT_EQ(disk->partitionCount(), 3u);
  EXPECT_EQ(disk->partition(0)->startSector(), 2048u);
  EXPECT_EQ(disk->partition(0)->blockCount(), big);
  EXPECT_TRUE(disk->partition(1)->isExtended());
  Ref<Partition> last = disk->partition(2);
  u64 start = 0, sectors = 0;
  ASSERT_TRUE(pm->partitionAt(1, &start, &sectors));
  EXPECT_EQ(last->startSector(), start);
  EXPECT_EQ(last->blockCount(), sectors);
  // The logical partition ends exactly at 2^32, so the last usable sector is neither lost nor
  // passed. The sum is made in 64 bits, as it would be 0 in 32.
  EXPECT_EQ(u64{last->startSector()} + last->blockCount(), u64{1} << 32);
}
