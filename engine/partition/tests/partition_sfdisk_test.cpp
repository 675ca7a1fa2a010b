// Disk over image files partitioned by sfdisk: the same starts, sizes,
// types and order as sfdisk -d and partx report.
#include <gtest/gtest.h>

#include "engine/partition/disk.h"
#include "tests/support/partition_testutil.h"

using namespace Orvane14;
using namespace parttest;

namespace {

struct ImageCase {
  const char* what;
  const char* script;  // empty: no table at all
  u32 expected;        // partitions sfdisk reports (the extended one included)
};

// Compares the disk's list with a tool's, matched by start; answers the
// tool's partitions in the disk's list order.
void expectSameAs(const Ref<Disk>& disk, const std::vector<ToolPartition>& tool, const char* toolName) {
  SCOPED_TRACE(toolName);
  ASSERT_EQ(disk->partitionCount(), tool.size());
  for (const ToolPartition& t : tool) {
    SCOPED_TRACE("tool partition " + std::to_string(t.number));
    Ref<Partition> p = disk->partitionAt(t.start);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->blockCount(), t.sectors);
    EXPECT_EQ(p->type(), t.type);
    EXPECT_EQ(p->tableEntry().bootIndicator() == 0x80, t.bootable);
    // Logical partitions are 5, 6, ... in the tools and 4, 5, ... here.
    if (t.number >= 5) {
      EXPECT_TRUE(p->isLogical());
      EXPECT_EQ(p->slotIndex(), t.number - 1);
    } else {
      EXPECT_FALSE(p->isLogical());
    }
    EXPECT_FALSE(p->hasChsMismatch());
  }
}

}  // namespace

TEST(DiskOverSfdiskImages, ReadsWhatTheToolsRead) {
  const ImageCase cases[] = {
      {"primary only",
       "label: dos\n"
       "start=2048, size=20480, type=83, bootable\n"
       "start=22528, size=40960, type=7\n"
       "start=63488, size=10000, type=b\n",
       3},
      {"primary and extended with logical partitions",
       "label: dos\n"
       "start=2048, size=20480, type=7, bootable\n"
       "start=22528, size=100000, type=5\n"
       "start=122528, size=20000, type=83\n"
       "start=24576, size=10000, type=83\n"
       "start=36864, size=10000, type=b\n"
       "start=49152, size=20000, type=82\n"
       "start=71680, size=8192, type=7\n",
       7},
      {"LBA extended partition first, one logical partition",
       "label: dos\n"
       "start=63, size=60000, type=f\n"
       "start=126, size=59937, type=c\n",
       2},
      {"empty table", "label: dos\n", 0},
      {"no table", "", 0},
  };
  testsupport::TempDir dir;
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.file("disk.img");
    ASSERT_TRUE(makeImage(image, 100 << 20, c.script));
    std::vector<ToolPartition> dump = sfdiskDump(image);
    std::vector<ToolPartition> partx = partxShow(image);
    ASSERT_EQ(dump.size(), c.expected);
    ASSERT_EQ(partx.size(), c.expected);

    ImageDrive drive(image);
    ASSERT_TRUE(drive.device());
    CaptureStdOut quiet;
    Ref<Disk> disk = Disk::create(drive.device(), String::create(ImageDrive::kName));
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->geometry().heads, 16u);  // the layer answers no identify data for a file
    expectSameAs(disk, dump, "sfdisk -d");
    expectSameAs(disk, partx, "partx");
    // In the tools' order too: entries of the master boot record (written
    // sorted here), then the chain.
    for (u32 i = 0; i < dump.size(); ++i) EXPECT_EQ(disk->partition(i)->startSector(), dump[i].start);
  }
}

TEST(DiskOverSfdiskImages, UnsortedEntriesAreNumberedByStart) {
  testsupport::TempDir dir;
  const std::string image = dir.file("disk.img");
  ASSERT_TRUE(makeImage(image, 64 << 20,
                        "label: dos\n"
                        "start=40960, size=4096, type=83\n"
                        "start=2048, size=4096, type=7\n"
                        "start=20480, size=4096, type=b\n"));
  std::vector<ToolPartition> dump = sfdiskDump(image);
  ASSERT_EQ(dump.size(), 3u);
  ASSERT_EQ(dump[0].start, 40960u);  // the tool keeps table order

  ImageDrive drive(image);
  CaptureStdOut quiet;
  Ref<Disk> disk = Disk::create(drive.device(), String::create(ImageDrive::kName));
  expectSameAs(disk, dump, "sfdisk -d");
  struct {
    u32 start;
    u32 slot;
    u32 position;
  } want[] = {{2048, 0, 1}, {20480, 1, 2}, {40960, 2, 0}};
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(disk->partition(i)->startSector(), want[i].start);
    EXPECT_EQ(disk->partition(i)->slotIndex(), want[i].slot);
    EXPECT_EQ(disk->partition(i)->entryPosition(), want[i].position);
  }
}
