// Media and the device the engine opens for them: whole devices, volumes at
// a partition's start, offsets at which no partition starts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/enginelog.h"
#include "engine/fs/mediumdevice.h"
#include "engine/io/blockviews.h"
#include "platform/core/le.h"
#include "engine/io/medium.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

constexpr u32 kBs = 512;
constexpr u64 kDiskBlocks = 16384;  // 8 MiB

// An 8 MiB drive with a primary partition at 2048 (2048 sectors) and two
// logical ones at 6144 and 10240 (1024 sectors each), built by sfdisk and
// held in memory. Every block carries its number in its first eight bytes,
// outside the partition-table bytes.
class MediumOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string img = dir_.file("disk.img");
    std::string cmd = "bash " + testsupport::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") +
                      " -o " + testsupport::shellQuote(img) +
                      " -s 8M -p raw:1M -l raw:512K -l raw:512K --no-fill >/dev/null 2>&1";
    ASSERT_EQ(testsupport::run(cmd), 0) << cmd;
    std::string bytes = testsupport::readFile(img);
    ASSERT_EQ(bytes.size(), kDiskBlocks * kBs);
    ASSERT_EQ(testsupport::readFile(img + ".layout"),
              "1 2048 2048 da raw\n2 4096 7168 05 extended\n5 6144 1024 da raw\n6 10240 1024 da raw\n");
    disk_ = MemBlockDev::create(kBs, kDiskBlocks);
    std::memcpy(disk_->bytes(), bytes.data(), bytes.size());
    stamp(disk_);
  }

  static void stamp(const Ref<MemBlockDev>& d) {
    for (u64 b = 0; b < d->blockCount(); ++b) le::put64(d->bytes() + b * kBs, b);
  }

  testsupport::TempDir dir_;
  Ref<MemBlockDev> disk_;
};

// The device block that block `b` of `view` reads.
u64 innerBlockOf(const Ref<BlockDev>& view, u64 b) {
  u8 buf[kBs];
  if (view->read(b, 1, buf) != 1) return kAllOnes64;
  return le::get64(buf);
}

}  // namespace

TEST(Medium, ConstructorsKeepWhatTheyAreGiven) {
  Ref<Medium> empty = Medium::create();
  EXPECT_FALSE(empty->device());
  EXPECT_FALSE(empty->name());
  EXPECT_EQ(empty->volumeOffset(), 0u);

  Ref<BlockDev> dev = MemBlockDev::create(kBs, 8);
  Ref<Medium> m = Medium::create(dev, 63, String::create("disk 1"));
  EXPECT_TRUE(m->device() == dev);
  EXPECT_EQ(m->volumeOffset(), 63u);
  EXPECT_TRUE(m->name()->equals("disk 1"));

  empty->setDevice(dev);
  empty->setVolumeOffset(kAllOnes64);
  EXPECT_TRUE(empty->device() == dev);
  EXPECT_EQ(empty->volumeOffset(), kAllOnes64);
}

// Read-only, an offset at which no partition starts is a window from there
// to the end of the device. Writable, it is no device at all: the window
// would run over the partitions that follow it.
TEST_F(MediumOpenTest, OffsetSelectsAPartitionOrAReadOnlyWindowToTheEnd) {
  struct Case {
    u64 volumeOffset;
    u64 firstBlock;  // device block of the view's block 0
    u64 count;
    bool writable;   // also opened for writing
  } cases[] = {
      {kAllOnes64, 0, kDiskBlocks, true},              // whole device
      {2048, 2048, 2048, true},                        // the primary partition
      {6144, 6144, 1024, true},                        // a logical partition
      {10240, 10240, 1024, true},
      {4096, 4096, 7168, true},                        // the extended container, a range the table names
      {3000, 3000, kDiskBlocks - 3000, false},         // no partition starts there
      {0, 0, kDiskBlocks, false},
      {(u64{1} << 32) | 2048, kAllOnes64, 0, false},   // high word set: no match, past the end
      {kDiskBlocks + 5, kAllOnes64, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.volumeOffset);
    Ref<BlockDev> v = openMediumDevice(Medium::create(disk_, c.volumeOffset, nullptr), false);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->blockCount(), c.count);
    EXPECT_EQ(innerBlockOf(v, 0), c.firstBlock);
    if (c.count) {
      EXPECT_EQ(innerBlockOf(v, c.count - 1), c.firstBlock + c.count - 1);
    }
    EXPECT_EQ(innerBlockOf(v, c.count), kAllOnes64);  // nothing past the view

    testsupport::CaptureStrm* lines = nullptr;
    Ref<BlockDev> w;
    {
      Ref<testsupport::CaptureStrm> log = testsupport::CaptureStrm::create();
      lines = log.get();
      EngineLog::instance()->setOutput(0, log);
      w = openMediumDevice(Medium::create(disk_, c.volumeOffset, nullptr), true);
      EXPECT_EQ(lines->text().find("ERROR") != std::string::npos, !c.writable) << lines->text();
      EngineLog::instance()->setOutput(0, Debug::out());
    }
    ASSERT_EQ(bool(w), c.writable);
    if (w) {
      EXPECT_EQ(w->blockCount(), c.count);
      EXPECT_EQ(innerBlockOf(w, 0), c.firstBlock);
    }
  }
}

TEST_F(MediumOpenTest, DeviceWithoutTableIsAReadOnlyWindowFromTheOffset) {
  Ref<MemBlockDev> blank = MemBlockDev::create(kBs, 4096);
  stamp(blank);  // no 0x55AA signature: no table
  Ref<BlockDev> v = openMediumDevice(Medium::create(blank, 2048, nullptr), false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->blockCount(), 2048u);
  EXPECT_EQ(innerBlockOf(v, 0), 2048u);
  EXPECT_FALSE(openMediumDevice(Medium::create(blank, 2048, nullptr), true));
  Ref<BlockDev> whole = openMediumDevice(Medium::create(blank, kAllOnes64, nullptr), true);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->blockCount(), 4096u);
  // Offset 0 of a device without a table is a volume filling the device.
  Ref<BlockDev> volume = openMediumDevice(Medium::create(blank, 0, nullptr), true);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->blockCount(), 4096u);
}

// Offset 0 of a device with a table is the table's block: never a volume
// to write.
TEST_F(MediumOpenTest, OffsetZeroOfATableIsNotWritable) {
  EXPECT_FALSE(openMediumDevice(Medium::create(disk_, 0, nullptr), true));
}

TEST_F(MediumOpenTest, WritableOnlyWhenAsked) {
  u8 buf[kBs] = {};
  for (bool writable : {false, true}) {
    Ref<BlockDev> v = openMediumDevice(Medium::create(disk_, 2048, nullptr), writable);
    EXPECT_EQ(v->write(0, 1, buf), writable ? 1u : 0u);
  }
  EXPECT_EQ(le::get64(disk_->bytes() + 2048 * kBs), 0u);  // the one writable write
  EXPECT_EQ(le::get64(disk_->bytes() + 2049 * kBs), 2049u);
}

TEST(MediumOpen, NoMediumOrNoDeviceGivesNoDevice) {
  EXPECT_FALSE(openMediumDevice(nullptr, false));
  EXPECT_FALSE(openMediumDevice(Medium::create(), true));
}
