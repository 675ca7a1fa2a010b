// Device copy sources over disks built in memory: the areas of a drive or
// a volume, the first sector's table, partition starts and alignment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fs/copysource.h"
#include "engine/clone/multisparsatask.h"
#include "tests/support/disklayout.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;
using disklayout::ExpectedArea;
using disklayout::TableEntry;
using disklayout::expectAreas;
using disklayout::writeTable;

namespace {

// The EXPECT_TRUE here and in the next two helpers only records a failure; the test carries on
// with the null reference.
Ref<MemBlockDev> memDisk(u64 blocks, u32 blockSize = 512) {
  Ref<MemBlockDev> dev = MemBlockDev::create(blockSize, blocks);
  EXPECT_TRUE(dev);
  return dev;
}

// An offset of all ones makes the medium stand for the whole drive; any other offset in these
// tests names a volume that starts at that block.
Ref<CopySourceDevice> wholeDisk(Ref<BlockDev> dev) {
  Ref<CopySourceDevice> src = CopySourceDevice::create(Medium::create(dev, kAllOnes64, String::create("disk")));
  EXPECT_TRUE(src);
  return src;
}

Ref<CopySourceDevice> volumeOf(Ref<BlockDev> dev, u64 offset) {
  Ref<CopySourceDevice> src = CopySourceDevice::create(Medium::create(dev, offset, String::create("volume")));
  EXPECT_TRUE(src);
  return src;
}

constexpr u32 kBoot = kAreaBoot;
constexpr u32 kPart = kAreaPartition;
constexpr u32 kGap = kAreaGap;

}  // namespace

TEST(DeviceAreas, BootAreaPartitionsGapsAndTrailingSectorsInMediumOrder) {
  struct Case {
    const char* what;
    u64 blocks;
    // Entries hold relative starts, as on a real disk. A logical partition counts from the sector
    // of its own table, a link to the next table from the start of the outermost extended
    // container. In the case with two logicals, the link 3072 in the table at 4096 leads to 7168,
    // and the entry 512 found there gives a partition at 4096 + 3072 + 512 = 7680.
    std::vector<std::pair<u64, std::vector<TableEntry>>> tables;  // lba, entries
    // Type, start, size, then optional name and flags. Each area begins where the one before it
    // ends, and the sizes add up to the disk: 63 + 9837 + 100 = 10000 in the first case.
    std::vector<ExpectedArea> areas;
  } cases[] = {
      {"one primary at 63, 100 sectors short of the end",
       10000,
       {{0, {{63, 9837, 0x07}}}},
       {{kBoot, 0, 63, "Boot Area"}, {kPart, 63, 9837}, {kGap, 9900, 100, "Trailing sectors"}}},
      {"two partitions that touch, the first active",
       8192,
       {{0, {{3048, 500}, {2048, 1000, 0x0C, 0x80}}}},
       {{kBoot, 0, 2048, "Boot Area"},
        {kPart, 2048, 1000, nullptr, kAreaFlagActive},
        {kPart, 3048, 500},
        {kGap, 3548, 4644, "Trailing sectors"}}},
      {"a gap between two partitions, none behind the last",
       5096,
       {{0, {{2048, 1000}, {4096, 1000}}}},
       {{kBoot, 0, 2048, "Boot Area"}, {kPart, 2048, 1000}, {kGap, 3048, 1048, "Gap"}, {kPart, 4096, 1000}}},
      {"an extended container first: the space in front is a gap",
       8192,
       {{0, {{2048, 4096, 0x05}}}, {2048, {{2048, 1024}}}},
       {{kGap, 0, 4096, "Gap"}, {kPart, 4096, 1024}, {kGap, 5120, 3072, "Trailing sectors"}}},
      {"a primary, then two logicals behind their extended boot records",
       8192,
       {{0, {{2048, 2048}, {4096, 4096, 0x0F}}},
        {4096, {{2048, 1024}, {3072, 1024, 0x05}}},
        {7168, {{512, 512, 0x07}}}},
       {{kBoot, 0, 2048, "Boot Area"},
        {kPart, 2048, 2048},
        {kGap, 4096, 2048, "Gap"},
        {kPart, 6144, 1024},
        {kGap, 7168, 512, "Gap"},
        {kPart, 7680, 512}}},
      {"a partition at sector 1 leaves a boot area of one sector, and none behind the last",
       4096,
       {{0, {{1, 1000}, {1001, 3095}}}},
       {{kBoot, 0, 1, "Boot Area"}, {kPart, 1, 1000}, {kPart, 1001, 3095}}},
  };
  for (const auto& c : cases) {
    Ref<MemBlockDev> dev = memDisk(c.blocks);
    for (const auto& [lba, entries] : c.tables) writeTable(*dev, lba, entries);
    expectAreas(wholeDisk(dev)->analyzeAreas(), c.areas, 512, c.what);
  }
}

TEST(DeviceAreas, UnpartitionedDiskIsOneVolumeTaggedAllOnes) {
  // The expected size is 3000 for both block sizes because areas are measured in blocks, not in
  // units of 512 bytes.
  for (u32 blockSize : {512u, 4096u}) {
    Ref<CopySourceDevice> src = wholeDisk(memDisk(3000, blockSize));
    EXPECT_FALSE(src->hasMbr());
    expectAreas(src->analyzeAreas(), {{kPart, kAllOnes64, 3000}}, blockSize, "blank disk");
  }
}

TEST(DeviceAreas, VolumeMediumIsOneAreaOfItsOwnSize) {
  Ref<MemBlockDev> dev = memDisk(8192);
  // The first partition covers 2048 to 3047, so offset 3000 lies inside it without being its
  // start. Only an exact start takes the partition's size; 3000 therefore runs to the end of the
  // device, 8192 - 3000 = 5192.
  writeTable(*dev, 0, {{2048, 1000}, {4096, 4096}});
  struct Case {
    u64 offset;
    u64 sectors;
  } cases[] = {
      {2048, 1000},  // exactly the partition that starts there
      {4096, 4096},
      {3000, 5192},  // no partition starts there: up to the end of the device
  };
  for (const auto& c : cases) {
    Ref<CopySourceDevice> src = volumeOf(dev, c.offset);
    expectAreas(src->analyzeAreas(), {{kPart, c.offset, c.sectors}}, 512, "volume at " + std::to_string(c.offset));
    // A volume reports no partition starts even though the drive's table was read, so hasMbr does
    // not imply a count above zero.
    EXPECT_EQ(src->partitionStartCount(), 0u);
    EXPECT_EQ(src->partitionStart(0), 0u);
    EXPECT_TRUE(src->hasMbr()) << "the first sector is the drive's";
  }
}

// A table whose partition ends beyond 2^32 sectors: the position behind it
// must not wrap around to a low sector.
TEST(DeviceAreas, PositionsBeyondThirtyTwoBitsDoNotWrap) {
  // The partition ends at 0xFFFFF000 + 0x2000 = 0x100001000, which 32-bit arithmetic would cut to
  // 0x1000. The disk reaches 0xF000 sectors further, so the trailing area also has to start above
  // 2^32.
  const u64 blocks = 0x100010000ull;
  Ref<disklayout::SparseBlockDev> dev = disklayout::SparseBlockDev::create(512, blocks);
  writeTable(*dev, 0, {{0xFFFFF000u, 0x2000u}});
  expectAreas(wholeDisk(dev)->analyzeAreas(),
              {{kBoot, 0, 0xFFFFF000ull, "Boot Area"},
               {kPart, 0xFFFFF000ull, 0x2000},
               {kGap, 0x100001000ull, blocks - 0x100001000ull, "Trailing sectors"}},
              512, "a partition across 2^32");
}

TEST(DeviceSource, FirstSectorGivesSignatureAndPartitionStarts) {
  Ref<MemBlockDev> dev = memDisk(20000);
  // Stored out of order, with an extended container whose logical
  // partition comes after the primaries.
  writeTable(*dev, 0, {{2048, 1000}, {63, 1000, 0x06}, {10000, 8000, 0x05}, {4096, 2000}}, 0xDEADBEEF);
  // The start is relative to this table, so the logical partition begins at 10000 + 63 = 10063.
  // The container's own start, 10000, is not among the expected starts.
  writeTable(*dev, 10000, {{63, 4000}});
  Ref<CopySourceDevice> src = wholeDisk(dev);
  EXPECT_TRUE(src->hasMbr());
  EXPECT_EQ(src->diskSignature(), 0xDEADBEEFu);
  std::vector<u64> starts;
  for (u32 i = 0; i < src->partitionStartCount(); ++i) starts.push_back(src->partitionStart(i));
  // The starts come back in ascending order, not in the order of the table's entries.
  EXPECT_EQ(starts, (std::vector<u64>{63, 2048, 4096, 10063}));
  // An index past the last start yields 0 instead of failing, so callers need partitionStartCount
  // to know how many values are real.
  EXPECT_EQ(src->partitionStart(4), 0u);
  EXPECT_EQ(src->partitionStart(kAllOnes32), 0u);
}

TEST(DeviceSource, NoTableMeansNoSignatureAndNoStarts) {
  Ref<MemBlockDev> dev = memDisk(4096);
  // Entries, but no boot signature.
  writeTable(*dev, 0, {{2048, 1000}}, 0x12345678);
  // Byte 510 is the first of the two boot signature bytes that end the sector. Clearing it alone
  // must invalidate the whole table, including the disk signature still stored in the sector.
  dev->bytes()[510] = 0;
  Ref<CopySourceDevice> src = wholeDisk(dev);
  EXPECT_FALSE(src->hasMbr());
  EXPECT_EQ(src->diskSignature(), 0u);
  EXPECT_EQ(src->partitionStartCount(), 0u);
  for (u32 i : {0u, 1u, 100u}) EXPECT_EQ(src->partitionStart(i), 0u);
}

namespace {

// Copies the sector into the buffer and still reports the read as failed,
// as a transfer that breaks off after the data moved does.
class FailingFirstSector : public BlockDev {
 public:
  static Ref<BlockDev> create(Ref<BlockDev> inner) { return Ref<BlockDev>(new FailingFirstSector(inner)); }
  u32 blockSize() override { return inner_->blockSize(); }
  u64 blockCount() override { return inner_->blockCount(); }
  // The DMA calls and write report nothing transferred, which leaves read as the one way to get
  // data from this device.
  u32 readDma(u64, u32, u32) override { return 0; }
  u32 writeDma(u64, u32, u32) override { return 0; }
  u32 write(u64, u32, const void*) override { return 0; }
  bool setDmaMemory(Ref<PMem>) override { return false; }
  u32 read(u64 block, u32 count, void* buffer) override {
    // The inner read runs first so that the buffer really receives the table. Any read that starts
    // at block 0 then returns 0, whatever its count, while reads from other blocks pass through
    // unchanged.
    u32 n = inner_->read(block, count, buffer);
    return block == 0 ? 0 : n;
  }

 private:
  explicit FailingFirstSector(Ref<BlockDev> inner) : inner_(std::move(inner)) {}
  Ref<BlockDev> inner_;
};

}  // namespace

// A first sector whose read failed is a disk without a table, whatever the
// buffer received.
TEST(DeviceSource, UnreadableFirstSectorIsADiskWithoutTable) {
  Ref<MemBlockDev> mem = memDisk(4096);
  // The table beneath is valid and carries a signature, so code that looked at the buffer without
  // checking the returned count would find a partition and fail the expectations below.
  writeTable(*mem, 0, {{2048, 1000}}, 0x12345678);
  Ref<CopySourceDevice> src = wholeDisk(FailingFirstSector::create(mem));
  EXPECT_FALSE(src->hasMbr());
  EXPECT_EQ(src->diskSignature(), 0u);
  EXPECT_EQ(src->partitionStartCount(), 0u);
  expectAreas(src->analyzeAreas(), {{kPart, kAllOnes64, 4096}}, 512, "unreadable first sector");
}

TEST(DeviceSource, AlignedWhenEveryStartIsOnAKibBoundary) {
  // The boundary is 1024 bytes. With 512-byte blocks an even start passes, such as 2 * 512 = 1024,
  // and an odd one fails, such as 63 * 512 = 32256, which is 31.5 KiB. With 4096-byte blocks every
  // start is a multiple of 1024. One odd start is enough to fail the disk, as 4095 does beside
  // 2048.
  struct Case {
    u32 blockSize;
    std::vector<u32> starts;
    bool aligned;
  } cases[] = {
      {512, {63}, false},    {512, {2048}, true},  {512, {2048, 4095}, false},
      {512, {2, 4096}, true}, {4096, {63}, true},  {4096, {63, 1001}, true},
      {512, {}, true},
  };
  for (const auto& c : cases) {
    Ref<MemBlockDev> dev = memDisk(8192, c.blockSize);
    std::vector<TableEntry> entries;
    for (u32 start : c.starts) entries.push_back({start, 10});
    // The case without starts leaves the disk without a table; with no partition to be misaligned,
    // it counts as aligned.
    if (!entries.empty()) writeTable(*dev, 0, entries);
    EXPECT_EQ(wholeDisk(dev)->isAligned(), c.aligned) << c.blockSize << "-byte blocks, first start "
                                                      << (c.starts.empty() ? 0 : c.starts[0]);
  }
}

TEST(DeviceSource, KindViewsAndBlockSize) {
  Ref<CopySourceDevice> src = wholeDisk(memDisk(100, 4096));
  EXPECT_EQ(src->kind(), kCopySourceDevice);
  EXPECT_TRUE(src->asDevice() == src);
  EXPECT_FALSE(src->asImage());
  EXPECT_TRUE(src->canDefrag());
  EXPECT_EQ(src->blockSize(), 4096u);
  ASSERT_TRUE(src->medium());
  EXPECT_EQ(src->medium()->volumeOffset(), kAllOnes64);

  // Creation gives a null reference both for a null medium and for a medium made without a device,
  // so callers must test the result before using it.
  EXPECT_FALSE(CopySourceDevice::create(nullptr));
  EXPECT_FALSE(CopySourceDevice::create(Medium::create()));
}

TEST(DeviceSource, EveryAnalysisIsANewList) {
  Ref<CopySourceDevice> src = wholeDisk(memDisk(100));
  Ref<TList<AreaInfo>> a = src->analyzeAreas();
  Ref<TList<AreaInfo>> b = src->analyzeAreas();
  // The lists must be separate objects although they describe the same disk.
  // AreaInfoList::fitTargetSizes changes a list in place, and a shared list would carry such
  // changes into the next analysis.
  EXPECT_FALSE(a == b);
  ASSERT_EQ(a->count(), 1u);
  ASSERT_EQ(b->count(), 1u);
  EXPECT_EQ(a->get(0).currentSize, b->get(0).currentSize);
}

TEST(DeviceAreas, TheCloneTaskAnswersTheSameAnalysis) {
  Ref<MemBlockDev> dev = memDisk(10000);
  writeTable(*dev, 0, {{63, 9837, 0x07}});
  // The task takes the medium directly, without a CopySourceDevice made by the caller, and a null
  // name is accepted. The expected areas match the first case of the drive test above, so the two
  // entry points cannot drift apart on it unnoticed.
  expectAreas(MultiSparsaTask::analyzeAreas(Medium::create(dev, kAllOnes64, nullptr)),
              {{kBoot, 0, 63, "Boot Area"}, {kPart, 63, 9837}, {kGap, 9900, 100, "Trailing sectors"}}, 512,
              "whole drive");
  // Without a device the answer is a null list, not an empty one.
  EXPECT_FALSE(MultiSparsaTask::analyzeAreas(Medium::create()));
}
