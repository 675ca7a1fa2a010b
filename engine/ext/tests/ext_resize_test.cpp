// Resizing with the host's resize2fs through the program loader: a volume
// inside a disk image grows to its partition and shrinks to what it uses,
// judged by e2fsck and the checksums of its files; a volume the tool
// refuses, a range past the device and a shrink below the used blocks are
// failures, with the tool's status in the log.
#include <gtest/gtest.h>

#include "engine/enginelog.h"
#include "engine/ext/ext2filesystem.h"
#include "engine/ext/tests/ext_testutil.h"
#include "platform/blockdev/device_registry.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"

using namespace Orvane14;
using namespace exttest;

namespace {

constexpr u64 kStart = 2048;            // sectors
constexpr u64 kPartition = 81920;       // 40 MiB
constexpr u64 kOffset = kStart * 512;   // bytes

class ExtResize : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeTree(dir_.file("tree")));
    image_ = dir_.file("disk.img");
    ASSERT_EQ(run("truncate -s 64M " + shellQuote(image_) + " && echo 'start=2048, size=81920, type=83' | " + kSbin +
                  "sfdisk -q " + shellQuote(image_) + " >/dev/null 2>&1"),
              0);
    env_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_DRIVES", image_.c_str());
    DeviceRegistry::reload();
    log_ = testsupport::CaptureStrm::create();
    EngineLog::instance()->setOutput(0, log_);
  }
  void TearDown() override {
    EngineLog::instance()->setOutput(0, Debug::out());
    env_.reset();
    DeviceRegistry::reload();
  }
  // The volume of `bytes` in the partition, as the engine opens it.
  Ref<EXT2FileSystem> volume(const std::string& options, u64 bytes) {
    EXPECT_TRUE(makeExt(image_, kOffset, bytes, options, dir_.file("tree")));
    mem_ = load(image_, 512, kOffset, kPartition * 512);
    return refCast<EXT2FileSystem>(openExtFileSystem(Ref<BlockDev>(mem_.get())));
  }
  bool resize(const Ref<EXT2FileSystem>& fs, u64 sectors, u32* done, u32* total) {
    return fs->resizeWithTool(sectors, done, total, String::create("W32_PHYS_BD0"), kStart);
  }

  testsupport::TempDir dir_;
  std::string image_;
  std::unique_ptr<testsupport::ScopedEnv> env_;
  Ref<testsupport::CaptureStrm> log_;
  Ref<MemBlockDev> mem_;
};

}  // namespace

TEST_F(ExtResize, GrowsAndShrinksWithTheTool) {
  struct Row {
    const char* what;
    const char* options;
    u64 bytes;     // of the volume made
    bool shrink;   // to the smallest size the engine offers; else grow to the partition
  };
  const Row rows[] = {
      {"ext2 1k grows", "-t ext2 -b 1024", 20u << 20, false},
      {"ext4 4k grows", "-t ext4 -b 4096 -O ^64bit", 20u << 20, false},
      {"ext3 1k shrinks", "-t ext3 -b 1024", 40u << 20, true},
      {"ext4 1k shrinks", "-t ext4 -b 1024 -O ^64bit", 40u << 20, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ref<EXT2FileSystem> fs = volume(r.options, r.bytes);
    ASSERT_TRUE(fs);
    const std::string before = fileSums(at(image_, kOffset), dir_.file("before"));
    ASSERT_FALSE(before.empty());
    // Whatever follows the partition in the image stays as it is.
    ASSERT_EQ(run("head -c 1048576 /dev/urandom | dd of=" + shellQuote(image_) + " bs=512 seek=" +
                  std::to_string(kStart + kPartition) + " conv=notrunc status=none"),
              0);
    const std::string tail = "tail -c " + std::to_string((64u << 20) - (kStart + kPartition) * 512) + " " +
                             shellQuote(image_) + " | sha256sum";
    std::string tailBefore, tailAfter;
    run(tail, &tailBefore);
    u64 target = kPartition;
    if (r.shrink) {
      ASSERT_TRUE(fs->getSizes(&target, nullptr, nullptr));
    }
    ASSERT_LT(target, kPartition + (r.shrink ? 0 : 1));
    u32 done = 0, total = 0;
    EXPECT_TRUE(resize(fs, target, &done, &total)) << log_->text();
    EXPECT_EQ(total, target);
    EXPECT_EQ(done, total);
    EXPECT_TRUE(fsckClean(at(image_, kOffset)));
    const u64 bs = superField(at(image_, kOffset), "Block size");
    const u64 blocks = superField(at(image_, kOffset), "Block count");
    EXPECT_LE(blocks * bs, target * 512);
    // The tool may leave out a last group too small to be worth keeping.
    EXPECT_GT(blocks * bs + 8192 * bs, target * 512);
    EXPECT_EQ(fileSums(at(image_, kOffset), dir_.file("after")), before);
    run(tail, &tailAfter);
    EXPECT_EQ(tailAfter, tailBefore);
    EXPECT_EQ(testsupport::readFile(image_).size(), 64u << 20);
    EXPECT_NE(log_->text().find("resize2fs exit status: 0"), std::string::npos);
  }
}

TEST_F(ExtResize, FailuresAreResults) {
  Ref<EXT2FileSystem> fs = volume("-t ext4 -b 1024 -O ^64bit", 20u << 20);
  ASSERT_TRUE(fs);
  u32 done = 0, total = 0;
  // A size past the partition's device: refused before anything runs; the
  // progress total is capped so that a percentage of it fits in 32 bits.
  EXPECT_FALSE(resize(fs, 100000000, &done, &total));
  EXPECT_EQ(total, 42949672u);
  EXPECT_NE(done, total);
  // Below the used blocks: never started.
  u64 smallest = 0;
  ASSERT_TRUE(fs->getSizes(&smallest, nullptr, nullptr));
  EXPECT_FALSE(resize(fs, smallest - 1, &done, &total));
  EXPECT_NE(log_->text().find("Refusing to shrink"), std::string::npos);
  // No device name.
  EXPECT_FALSE(fs->resizeWithTool(kPartition, &done, &total, nullptr, kStart));
  // A volume the check before the resize cannot repair without questions:
  // its status ends the resize before the tool runs.
  ASSERT_TRUE(shareABlock(at(image_, kOffset)));
  const size_t logged = log_->text().size();
  EXPECT_FALSE(resize(fs, kPartition, &done, &total));
  EXPECT_NE(log_->text().find("e2fsck failed with exit status 4", logged), std::string::npos) << log_->text();
  EXPECT_EQ(log_->text().find("Calling resize2fs", logged), std::string::npos) << log_->text();
  EXPECT_EQ(superField(at(image_, kOffset), "Block count"), (20u << 20) / 1024);
}

// On a drive of 4096-byte sectors the sizes and offsets the engine passes
// count in those sectors; the tool gets the same bytes.
TEST(ExtResizeSectors, FourKibSectorDrive) {
  testsupport::TempDir dir;
  ASSERT_TRUE(makeTree(dir.file("tree")));
  const std::string image = dir.file("disk4k.img");
  // The volume from 4 KiB sector 256 (1 MiB), given 10240 of them (40 MiB).
  ASSERT_EQ(run("truncate -s 64M " + shellQuote(image)), 0);
  ASSERT_TRUE(makeExt(image, 1 << 20, 20 << 20, "-t ext4 -b 4096 -O ^64bit", dir.file("tree")));
  const std::string sums = fileSums(at(image, 1 << 20), dir.file("before"));
  testsupport::ScopedEnv drives("VORTALY_DRIVES", (image + "#sector=4096").c_str());
  DeviceRegistry::reload();
  Ref<MemBlockDev> mem = load(image, 4096, 1 << 20, 40 << 20);
  Ref<EXT2FileSystem> fs = refCast<EXT2FileSystem>(openExtFileSystem(Ref<BlockDev>(mem.get())));
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->sizeSectors(), 5120u);
  u32 done = 0, total = 0;
  EXPECT_TRUE(fs->resizeWithTool(10240, &done, &total, String::create("W32_PHYS_BD0"), 256));
  EXPECT_TRUE(fsckClean(at(image, 1 << 20)));
  EXPECT_EQ(superField(at(image, 1 << 20), "Block count"), 10240u);
  EXPECT_EQ(fileSums(at(image, 1 << 20), dir.file("after")), sums);
  DeviceRegistry::reload();
}
