// Area analysis of disk image files built by the fixture script and opened
// as the program's physical drives: FAT, NTFS and ext volumes, primary and
// logical partitions, gaps, starts at 63 and 2048, a disk without a table,
// 4096-byte sectors and a 3 TiB sparse drive.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/enginelog.h"
#include "engine/fs/arealist.h"
#include "platform/core/sys.h"
#include "engine/fs/copysource.h"
#include "platform/core/le.h"
#include "platform/stream/debug.h"
#include "tests/support/disklayout.h"
#include "platform/blockdev/device_registry.h"
#include "platform/text/stdio.h"
#include "platform/text/strconv.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using disklayout::ExpectedArea;
using disklayout::expectAreas;

namespace {

constexpr u32 kBoot = kAreaBoot;
constexpr u32 kPart = kAreaPartition;
constexpr u32 kGap = kAreaGap;

struct Fixture {
  const char* name;
  const char* args;     // for mkdisk.sh, besides -o
  const char* options;  // of the drive entry, after '#'
  u32 blockSize;
  bool hasTable;
  bool aligned;
  std::vector<u64> starts;
  std::vector<ExpectedArea> areas;
};

const Fixture kFixtures[] = {
    {"mixed",
     "-s 64M -p fat16:16M -p ntfs:16M -l ext4:8M -l raw:4M",
     "",
     512,
     true,
     true,
     {2048, 34816, 69632, 88064},
     {{kBoot, 0, 2048, "Boot Area"},
      {kPart, 2048, 32768},
      {kPart, 34816, 32768},
      {kGap, 67584, 2048, "Gap"},  // the first extended boot record
      {kPart, 69632, 16384},
      {kGap, 86016, 2048, "Gap"},
      {kPart, 88064, 8192},
      {kGap, 96256, 34816, "Trailing sectors"}}},
    {"track",
     "-s 8M --align track -p fat12:2M -p raw:1M",
     "",
     512,
     true,
     false,
     {63, 4221},
     {{kBoot, 0, 63, "Boot Area"},
      {kPart, 63, 4096},
      {kGap, 4159, 62, "Gap"},
      {kPart, 4221, 2048},
      {kGap, 6269, 10115, "Trailing sectors"}}},
    {"sector4k",
     "-s 64M -b 4096 -p ext4:32M",
     "sector=4096",
     4096,
     true,
     true,
     {256},
     {{kBoot, 0, 256, "Boot Area"}, {kPart, 256, 8192}, {kGap, 8448, 7936, "Trailing sectors"}}},
    {"notable", "-s 4M --label none", "", 512, false, true, {}, {{kPart, kAllOnes64, 8192}}},
    {"bare-ext2", "--volume -t ext2 -s 8M", "", 512, false, true, {}, {{kPart, kAllOnes64, 16384}}},
    // 3 TiB, sparse: the trailing sectors pass 2^32.
    {"big",
     "-s 3072G -p raw:1G -l raw:1G",
     "",
     512,
     true,
     true,
     {2048, 2101248},
     {{kBoot, 0, 2048, "Boot Area"},
      {kPart, 2048, 2097152},
      {kGap, 2099200, 2048, "Gap"},
      {kPart, 2101248, 2097152},
      {kGap, 4198400, 6442450944ull - 4198400, "Trailing sectors"}}},
};

std::string driveName(u32 n) { return "W32_PHYS_BD" + StrConv::str(n, 16)->str(); }

// The images are built once for the suite and registered as drives 0, 1, ...
class FixtureAreas : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>();
    std::string drives;
    for (const Fixture& f : kFixtures) {
      std::string image = dir_->file(std::string(f.name) + ".img");
      std::string out;
      int rc = testsupport::run("bash " + testsupport::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") +
                                    " --no-fill -o " + testsupport::shellQuote(image) + " " + f.args + " 2>&1",
                                &out);
      ASSERT_EQ(rc, 0) << f.name << ": " << out;
      if (!drives.empty()) drives += ",";
      drives += image;
      if (*f.options) drives += std::string("#") + f.options;
    }
    env_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_DRIVES", drives.c_str());
    DeviceRegistry::reload();
  }
  static void TearDownTestSuite() {
    env_.reset();
    DeviceRegistry::reload();
    dir_.reset();
  }

  static Ref<BlockDev> drive(u32 n) { return BlockDev::create(String::create(driveName(n))); }
  static std::string image(u32 n) { return dir_->file(std::string(kFixtures[n].name) + ".img"); }

  static std::unique_ptr<testsupport::TempDir> dir_;
  static std::unique_ptr<testsupport::ScopedEnv> env_;
};

std::unique_ptr<testsupport::TempDir> FixtureAreas::dir_;
std::unique_ptr<testsupport::ScopedEnv> FixtureAreas::env_;

}  // namespace

TEST_F(FixtureAreas, WholeDrivesGiveTheirAreasInMediumOrder) {
  for (u32 n = 0; n < std::size(kFixtures); ++n) {
    const Fixture& f = kFixtures[n];
    SCOPED_TRACE(f.name);
    Ref<BlockDev> dev = drive(n);
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->blockSize(), f.blockSize);
    Ref<CopySourceDevice> src = CopySourceDevice::create(Medium::create(dev, kAllOnes64, String::create(f.name)));
    ASSERT_TRUE(src);
    expectAreas(src->analyzeAreas(), f.areas, f.blockSize, f.name);

    EXPECT_EQ(src->blockSize(), f.blockSize);
    EXPECT_EQ(src->hasMbr(), f.hasTable);
    u8 first[512] = {};
    std::ifstream(image(n), std::ios::binary).read(reinterpret_cast<char*>(first), sizeof first);
    u32 signature = le::get32(first + 440);
    EXPECT_EQ(src->diskSignature(), f.hasTable ? signature : 0u);
    EXPECT_EQ(src->isAligned(), f.aligned);
    std::vector<u64> starts;
    for (u32 i = 0; i < src->partitionStartCount(); ++i) starts.push_back(src->partitionStart(i));
    EXPECT_EQ(starts, f.starts);
  }
}

// A partition named as a volume is measured within the partition, never up
// to the end of the drive.
TEST_F(FixtureAreas, VolumeMediaAreOneAreaWithinTheirPartition) {
  struct Case {
    u32 drive;
    u64 offset;
    u64 sectors;
  } cases[] = {{0, 2048, 32768}, {0, 34816, 32768}, {0, 69632, 16384}, {0, 88064, 8192}, {1, 63, 4096}, {2, 256, 8192}};
  for (const auto& c : cases) {
    std::string what = std::string(kFixtures[c.drive].name) + " at " + std::to_string(c.offset);
    Ref<CopySourceDevice> src = CopySourceDevice::create(Medium::create(drive(c.drive), c.offset, nullptr));
    ASSERT_TRUE(src) << what;
    expectAreas(src->analyzeAreas(), {{kPart, c.offset, c.sectors}}, kFixtures[c.drive].blockSize, what);
    EXPECT_EQ(src->partitionStartCount(), 0u) << what;
  }
}

TEST_F(FixtureAreas, FittingToLargerAndSmallerTargets) {
  Ref<TList<AreaInfo>> list =
      CopySourceDevice::create(Medium::create(drive(0), kAllOnes64, nullptr))->analyzeAreas();
  ASSERT_EQ(list->count(), 8u);
  const u32 part = 1;      // the FAT16 partition
  const u32 trailing = 7;  // the trailing sectors: fixed size
  ASSERT_GE(list->get(part).minSize, 500u);

  // Target 0: the partition 500 below its minimum, the trailing area with
  // 1000 to spare, every other area at its minimum. Target 1: everything
  // twice its size. Target 2: every area at half its minimum, which no area
  // has room to make up for.
  for (u32 i = 0; i < list->count(); ++i) {
    AreaInfo a = list->get(i);
    u64 t0 = a.minSize;
    if (i == part) t0 = a.minSize - 500;
    if (i == trailing) t0 = a.currentSize + 1000;
    a.targetSizes.append(t0);
    a.targetSizes.append(a.currentSize * 2);
    a.targetSizes.append(a.minSize / 2);
    list->set(i, a);
  }
  Ref<testsupport::CaptureStrm> out = testsupport::CaptureStrm::create();
  Ref<testsupport::CaptureStrm> log = testsupport::CaptureStrm::create();
  StdIO::setStdOut(out);
  EngineLog::instance()->setOutput(0, log);
  AreaInfoList::fitTargetSizes(list);
  EngineLog::instance()->setOutput(0, Debug::out());
  StdIO::setStdOut(nullptr);
  EXPECT_NE(log->text().find("8 areas in the AreaInfoList:"), std::string::npos);
  EXPECT_EQ(out->text(), "");

  for (u32 i = 0; i < list->count(); ++i) {
    SCOPED_TRACE("area #" + std::to_string(i));
    AreaInfo a = list->get(i);
    ASSERT_EQ(a.targetSizes.count(), 3u);
    u64 t0 = a.minSize;
    if (i == trailing) t0 = a.currentSize + 500;
    EXPECT_EQ(a.targetSizes.at(0), t0);
    EXPECT_EQ(a.targetSizes.at(1), a.currentSize * 2);
    EXPECT_EQ(a.targetSizes.at(2), a.minSize);
  }
}
