// The file-system interface as a volume without a recognised file system
// answers it, the probe order and the boot-sector recognition.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/enginelog.h"
#include "engine/fs/filesystem.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::CaptureStrm;

namespace {

// Collects the engine log of one test.
class LogCapture {
 public:
  // Members are initialised in the order they are declared, so log_ must stay ahead of saved_,
  // which reads the level through it. The old level is taken before setLevel() replaces it.
  LogCapture() : log_(EngineLog::instance()), saved_(log_->level()), out_(CaptureStrm::create()) {
    log_->setOutput(0, out_);
    log_->setLevel(kLogInfo);
  }
  // The engine log outlives the test, so the level and output 0 are put back here. Output 0 goes
  // to Debug::out(), not to whatever was set before the capture.
  ~LogCapture() {
    log_->setLevel(saved_);
    log_->setOutput(0, Debug::out());
  }
  std::string text() const { return out_->text(); }

 private:
  Ref<EngineLog> log_;
  s32 saved_;
  Ref<CaptureStrm> out_;
};

// Draining uses the ranges up: a second drain of the same file system finds nothing until reset()
// is called. The final next(), the one that returns false, must also have overwritten `a` with the
// unset range.
std::vector<BlockArea> drain(FileSystem& fs) {
  std::vector<BlockArea> areas;
  BlockArea a{0, 0};
  while (fs.next(&a)) areas.push_back(a);
  EXPECT_TRUE(a.isUnset()) << "the range after the last one is unset";
  return areas;
}

}  // namespace

TEST(RawFileSystem, CoversTheWholeDeviceAndCannotBeResized) {
  Ref<FileSystem> fs = RawFileSystem::create(MemBlockDev::create(512, 1000));
  EXPECT_EQ(fs->sizeSectors(), 1000u);
  EXPECT_EQ(fs->freeSectors(), 0u);
  u64 lo = 0, rec = 0, hi = 0;
  // False does not mean the outputs are untouched: all three are filled with the device's 1000
  // blocks, which leaves no room to shrink or grow.
  EXPECT_FALSE(fs->getSizes(&lo, &rec, &hi));
  EXPECT_EQ(lo, 1000u);
  EXPECT_EQ(rec, 1000u);
  EXPECT_EQ(hi, 1000u);
  EXPECT_FALSE(fs->getSizes(nullptr, nullptr, nullptr));
  EXPECT_EQ(fs->fileSystemType(), -1);
  ASSERT_TRUE(fs->label());
  EXPECT_TRUE(fs->label()->isEmpty());
  EXPECT_EQ(fs->volumeIdLength(), 0u);
  u8 id[16] = {};
  EXPECT_FALSE(fs->getVolumeId(id, sizeof id));
  EXPECT_FALSE(fs->setVolumeId(id, sizeof id));
  EXPECT_FALSE(fs->clearBadClusters());
  u32 done = 0, total = 0;
  EXPECT_FALSE(fs->resize(2000, &done, &total));
  EXPECT_FALSE(fs->createOffsetProvider(0, 500));
  EXPECT_EQ(fs->maxGap(), 0u);
  fs->setMaxGap(64);
  // Setting a gap is accepted but has no effect, so the value stays 0 rather than 64.
  EXPECT_EQ(fs->maxGap(), 0u);

  std::vector<BlockArea> areas = drain(*fs);
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].first, 0u);
  // The last block is inclusive: 1000 blocks run from 0 to 999.
  EXPECT_EQ(areas[0].last, 999u);
}

TEST(RawFileSystem, ResetMakesTheRangeAvailableOnceMore) {
  Ref<FileSystem> fs = RawFileSystem::create(MemBlockDev::create(4096, 7));
  // The argument makes no difference on a raw volume, whose whole device counts as used; true and
  // false both give back the one range 0 to 6. The third round shows that reset works repeatedly,
  // not just once.
  for (bool usedOnly : {true, false, true}) {
    fs->reset(usedOnly);
    std::vector<BlockArea> areas = drain(*fs);
    ASSERT_EQ(areas.size(), 1u) << usedOnly;
    EXPECT_EQ(areas[0].first, 0u);
    EXPECT_EQ(areas[0].last, 6u);
  }
}

// A device of no blocks has no last block; 0 - 1 must not become a range
// over the whole 64-bit space.
TEST(RawFileSystem, DeviceWithoutBlocksHasNoArea) {
  // A null device has to behave exactly like one with zero blocks, so both go through the same
  // checks.
  Ref<BlockDev> devices[] = {MemBlockDev::create(512, 0), nullptr};
  for (const Ref<BlockDev>& dev : devices) {
    Ref<FileSystem> fs = RawFileSystem::create(dev);
    EXPECT_EQ(fs->sizeSectors(), 0u);
    EXPECT_TRUE(drain(*fs).empty());
    fs->reset(true);
    EXPECT_TRUE(drain(*fs).empty());
    // Starts at 1 so that a getSizes() that leaves the output unwritten cannot pass for one that
    // reports 0.
    u64 hi = 1;
    EXPECT_FALSE(fs->getSizes(nullptr, nullptr, &hi));
    EXPECT_EQ(hi, 0u);
  }
}

TEST(ProbeFileSystem, UnrecognisedVolumeIsRawAfterEveryFamilyWasAsked) {
  // The capture must exist before the probe runs: it redirects the output and sets the info level
  // at which the probe's lines are looked for.
  LogCapture log;
  Ref<FileSystem> fs = probeFileSystem(MemBlockDev::create(512, 1000));
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->fileSystemType(), -1);
  EXPECT_EQ(fs->sizeSectors(), 1000u);

  std::string text = log.text();
  size_t at = 0;
  for (const char* line : {"Probing for FAT...\n", "Probing for NTFS...\n", "Probig for ext2/ext3...\n",
                           "Filesystem not recognized\n"}) {
    // The search starts where the previous line was found, so a line that appears only earlier in
    // the log fails the test. This enforces the order FAT, NTFS, ext and then the final verdict.
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in order, in:\n" << text;
    at = found;
  }
}

TEST(ProbeFileSystem, NullDeviceIsAnEmptyRawVolume) {
  Ref<FileSystem> fs = probeFileSystem(nullptr);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->fileSystemType(), -1);
  EXPECT_EQ(fs->sizeSectors(), 0u);
}

TEST(FileSystemRecognisers, FamiliesInProbeOrderThenTheEndRecord) {
  const char* families[] = {"FAT", "NTFS", "Ext"};
  u32 n = 0;
  for (const FileSystemRecogniser* r = fileSystemRecognisers; r->recognise; ++r, ++n) {
    // Stops the test before families[n] could read past the three names if the table grew or its
    // end record, the one with a null recognise, were lost.
    ASSERT_LT(n, 3u);
    EXPECT_STREQ(r->family, families[n]);
    EXPECT_TRUE(r->open);
  }
  // The loop alone would also pass on a table that ends early; the count rules that out.
  EXPECT_EQ(n, 3u);
}

TEST(IsFileSystemBootSector, EmptyAndBlankDataAreNotRecognised) {
  // 8192 bytes are enough to hold the ext superblock at 1024 to 2047, so the refusal comes from
  // the blank content and not from a short buffer.
  std::vector<u8> zeros(8192, 0);
  FileSystemInfo info;
  EXPECT_FALSE(isFileSystemBootSector(nullptr, 4096, &info));
  EXPECT_FALSE(isFileSystemBootSector(zeros.data(), 0, &info));
  EXPECT_FALSE(isFileSystemBootSector(zeros.data(), static_cast<u32>(zeros.size()), &info));
  // The info output is optional, so passing null has to work as well.
  EXPECT_FALSE(isFileSystemBootSector(zeros.data(), static_cast<u32>(zeros.size()), nullptr));
}

// The superblock lies at byte 1024 and is 1024 bytes long: one byte short
// of it, even a real ext volume is not recognised.
TEST(IsFileSystemBootSector, ExtSuperblockCutShortIsNotRecognised) {
  testsupport::TempDir dir;
  std::string vol = dir.file("ext2.img");
  // mke2fs often lies in a system directory outside a user's PATH, hence the two extra entries. -F
  // makes it accept a regular file in place of a block device.
  ASSERT_EQ(testsupport::run("PATH=$PATH:/usr/sbin:/sbin mke2fs -q -F -t ext2 " + testsupport::shellQuote(vol) +
                             " 1M >/dev/null 2>&1"),
            0);
  std::string bytes = testsupport::readFile(vol);
  // Keeps the two byte reads below inside the string.
  ASSERT_GE(bytes.size(), 2048u);
  ASSERT_EQ(static_cast<u8>(bytes[1024 + 56]), 0x53);  // the superblock's magic 0xEF53
  ASSERT_EQ(static_cast<u8>(bytes[1024 + 57]), 0xEF);
  FileSystemInfo info;
  // 2047 bytes still include the magic at 1080 and 1081 and lack only the superblock's last byte.
  // Recognition that looked at the magic without checking the length would wrongly accept this.
  EXPECT_FALSE(isFileSystemBootSector(reinterpret_cast<const u8*>(bytes.data()), 2047, &info));
}
