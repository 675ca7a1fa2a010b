// Shadow-copy devices over memory: reads split by segments (a part in a
// gap from the disk, a part in a volume from its copy), writes refused,
// and the factory's refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "app/snapshotdisk.h"
#include "drive_testutil.h"

using namespace Orvane14;
using drivetest::ScriptedDev;

namespace {

// Every byte of block b of a source tagged `tag`.
u8 byteOf(u8 tag, u64 b) { return static_cast<u8>(tag ^ (b * 13)); }

void fill(u8* bytes, u64 blocks, u8 tag) {
  for (u64 b = 0; b < blocks; ++b) std::memset(bytes + b * 512, byteOf(tag, b), 512);
}

struct Fixture {
  Ref<ScriptedDev> disk = ScriptedDev::create(512, 1000);
  Ref<MemBlockDev> one = MemBlockDev::create(512, 100), two = MemBlockDev::create(512, 50);
  Ref<Drive> diskDrive;
  Ref<SnapshotDisk> snap;
  Fixture() {
    disk->firmwareText = drivetest::driveInfo(0);
    fill(disk->mem()->bytes(), 1000, 0x11);
    fill(one->bytes(), 100, 0x22);
    fill(two->bytes(), 50, 0x33);
    diskDrive = Drive::create(disk, String::create("W32_PHYS_BD0"));
    snap = SnapshotDisk::createOver(diskDrive, {SnapshotSegment::create(one, 200, 100), SnapshotSegment::create(two, 500, 50)});
  }
  // What block b of the frozen disk holds.
  u8 expected(u64 b) const {
    if (b >= 200 && b < 300) return byteOf(0x22, b - 200);
    if (b >= 500 && b < 550) return byteOf(0x33, b - 500);
    return byteOf(0x11, b);
  }
};

}  // namespace

TEST(SnapshotDiskReads, EachPartComesFromItsPlace) {
  Fixture f;
  struct Row {
    u64 block;
    u32 count;
  };
  const Row rows[] = {
      {190, 20},   // a gap running into a volume: the gap part live, the rest frozen
      {290, 20},   // a volume running into a gap
      {195, 400},  // gap, volume, gap, volume
      {0, 1000},   // everything
      {549, 1},    // the last block of a volume
      {998, 8},    // cut at the end of the disk
  };
  for (const Row& r : rows) {
    std::vector<u8> buf(size_t{r.count} * 512, 0xEE);
    const u32 want = static_cast<u32>(std::min<u64>(r.count, 1000 - r.block));
    ASSERT_EQ(f.snap->read(r.block, r.count, buf.data()), want) << r.block;
    for (u32 i = 0; i < want; ++i) ASSERT_EQ(buf[size_t{i} * 512], f.expected(r.block + i)) << r.block << "+" << i;
  }
  u64 offset = 0;
  u32 n = 0;
  EXPECT_EQ(f.snap->segmentFor(190, 20, &offset, &n).get(), static_cast<BlockDev*>(f.diskDrive.get()));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(f.snap->segmentFor(290, 20, &offset, &n).get(), static_cast<BlockDev*>(f.one.get()));
  EXPECT_EQ(offset, 90u);
  EXPECT_EQ(n, 10u);
}

TEST(SnapshotDiskReads, ThroughOwnMemoryAndNeverWritten) {
  Fixture f;
  Ref<PMem> m = PMem::create(0x4000);
  ASSERT_TRUE(f.snap->setDmaMemory(m));
  ASSERT_EQ(f.snap->readDma(296, 8, 0), 8u);
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(m->base()[i * 512], f.expected(296 + i));
  EXPECT_EQ(f.snap->readDma(0, 33, 0), 0u);  // more than the memory holds
  std::vector<u8> buf(512, 0);
  EXPECT_EQ(f.snap->write(0, 1, buf.data()), 0u);
  EXPECT_EQ(f.snap->writeDma(0, 1, 0), 0u);
  // A failing piece ends the read there: nothing after it is counted.
  Ref<FaultyBlockDev> bad = FaultyBlockDev::create(f.one);
  bad->failReads(10, 10);
  Ref<SnapshotDisk> broken = SnapshotDisk::createOver(f.diskDrive, {SnapshotSegment::create(bad, 200, 100)});
  std::vector<u8> big(400 * 512);
  EXPECT_EQ(broken->read(100, 400, big.data()), 110u);
}

TEST(SnapshotFactories, RefuseVolumesSpansAndLockedVolumes) {
  Fixture f;
  auto volume = [](const std::string& extents, int letter) {
    Ref<ScriptedDev> dev = ScriptedDev::create(512, 100);
    dev->firmwareText = drivetest::volumeInfo(extents, letter, "v");
    return Drive::create(dev, String::create("W32_VOL_BD" + std::to_string(letter)));
  };
  // A volume is no disk; a physical drive is no volume.
  EXPECT_FALSE(SnapshotDisk::createFrom(volume("0", 2), -1, {}));
  EXPECT_FALSE(SnapshotVolume::create(f.diskDrive));
  // A spanned volume on the disk cannot be put together.
  EXPECT_FALSE(SnapshotDisk::createFrom(f.diskDrive, -1, {volume("0 1", 3)}));
  // The only volume locked: a disk without segments, read wholly live.
  Ref<Drive> locked = volume("0", 2);
  ASSERT_TRUE(locked->lock());
  Ref<Drive> whole = SnapshotDisk::createFrom(f.diskDrive, -1, {locked});
  ASSERT_TRUE(whole);
  std::vector<u8> buf(1000 * 512);
  ASSERT_EQ(whole->read(0, 1000, buf.data()), 1000u);
  EXPECT_EQ(std::memcmp(buf.data(), f.disk->mem()->bytes(), buf.size()), 0);
  // A filter for another letter leaves the spanned volume out.
  EXPECT_TRUE(SnapshotDisk::createFrom(f.diskDrive, 5, {volume("0 1", 3)}));
}
