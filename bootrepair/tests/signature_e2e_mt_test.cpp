// The disk-signature step after the engine's clone of a copied Windows
// disk (image files named in VORTALY_DRIVES): onto new starts with the
// source given, and onto the same starts without a source. Judged by
// sfdisk, ntfscat, hivexget, hivexregedit, ntfsfix and the checksums of
// every file.
#include <unistd.h>

#include <climits>
#include <memory>
#include <utility>

#include "bootrepair/mbrhelper.h"
#include "bootrepair/tests/hive_testutil.h"
#include "engine/clone/multisparsatask.h"
#include "engine/clone/tests/clonetask_testutil.h"
#include "engine/fs/areainfo.h"
#include "engine/fs/copysource.h"
#include "ntfscore/format/ntfsformat.h"
#include "platform/blockdev/device_registry.h"
#include "platform/core/thread.h"

using namespace Orvane14;
using namespace brtest;

namespace {

class SignatureAfterClone : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(oldDir_, sizeof oldDir_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    ASSERT_TRUE(makeBootDisk(dir_.path(), "src.img", "", &disk_));
    target_ = dir_.file("dst.img");
    ASSERT_EQ(run("truncate -s 64M " + shellQuote(target_)), 0);
    drives_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_DRIVES", (disk_.image + "," + target_).c_str());
    DeviceRegistry::reload();
  }
  void TearDown() override {
    drives_.reset();
    DeviceRegistry::reload();
    EXPECT_EQ(chdir(oldDir_), 0);
  }
  static Ref<Medium> drive(u32 n) {
    char name[32];
    std::snprintf(name, sizeof name, "W32_PHYS_BD%X", n);
    Ref<BlockDev> dev = BlockDev::create(String::create(name));
    EXPECT_TRUE(dev) << name;
    return Medium::create(dev, kAllOnes64, String::create(name));
  }
  // The clone; when `move`, onto 1 MiB boundaries with every partition
  // 1 MiB larger, so that each starts elsewhere; with `leaveOutFirst` the
  // first partition is not copied at all.
  void clone(bool move, bool leaveOutFirst = false) {
    Ref<Medium> src = drive(0);
    Ref<TList<AreaInfo>> areas;
    if (move) {
      Ref<TList<AreaInfo>> found = MultiSparsaTask::analyzeAreas(src);
      ASSERT_TRUE(found);
      areas = TList<AreaInfo>::create();
      bool first = true;
      for (u32 k = 0; k < found->count(); ++k) {
        AreaInfo a = found->get(k);
        a.targetSizes.clear();
        a.targetSizes.append(a.currentSize + (a.areaType == kAreaPartition ? 2048 : 0));
        if (a.areaType == kAreaPartition && std::exchange(first, false) && leaveOutFirst) {
          a.minSize = a.maxSize = 0;
          a.targetSizes.clear();
          a.targetSizes.append(0);
        }
        areas->append(a);
      }
    }
    Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
    targets->append(drive(1));
    Ref<CopyTask> task = MultiSparsaTask::create(src, targets, 0x80000, false, false, true, areas, true, areas == nullptr,
                                                 0, move ? 0x100000 : 0, false);
    ASSERT_TRUE(tasktest::runToEnd(task, 60000));
    ASSERT_EQ(task->totalWriteErrors(), 0u) << testsupport::readFile("sparsa.log");
  }
  // The step with the driver edit; the result of its flag.
  bool step(Ref<CopySource> source) {
    MbrHelperOptions o;
    o.changeMBRWinIDAndBCD = 1;
    o.adjustDriver = 1;
    const MbrHelperOptions r = MbrHelper::process(std::move(source), drive(1), o);
    EXPECT_EQ(r.adjustDriver, 1);
    return r.changeMBRWinIDAndBCD != 0;
  }
  std::vector<u64> targetStarts() {
    std::vector<u64> starts;
    std::istringstream in(tool("sfdisk -d " + shellQuote(target_)));
    for (std::string line; std::getline(in, line);)
      if (line.find("start=") != std::string::npos) starts.push_back(std::stoull(line.substr(line.find("start=") + 6)));
    return starts;
  }
  void judge(const u64 was[2], const u64 now[2]) {
    const std::string originalSystem = dir_.file("system.orig");
    ASSERT_TRUE(testsupport::writeFile(originalSystem, hivesOf(disk_.image, dir_.path()).system));
    const u32 sig = diskSignatureOf(target_);
    EXPECT_NE(sig, kSourceSignature);
    EXPECT_NE(sig, 0u);
    expectBootFilesFollow(target_, originalSystem, dir_.path(), sig, was, now);
    expectVolumesSound(target_, disk_, dir_.path());
  }

  testsupport::TempDir dir_;
  BootDisk disk_;
  std::string target_;

 private:
  char oldDir_[PATH_MAX] = {};
  std::unique_ptr<testsupport::ScopedEnv> drives_;
};

}  // namespace

TEST_F(SignatureAfterClone, NewStartsFollowTheSource) {
  clone(true);
  const std::vector<u64> starts = targetStarts();
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_NE(starts[0], disk_.layout[0].start);
  EXPECT_TRUE(step(CopySourceDevice::create(drive(0))));
  const u64 was[2] = {disk_.layout[0].start * 512, disk_.layout[1].start * 512};
  const u64 now[2] = {starts[0] * 512, starts[1] * 512};
  judge(was, now);
}

TEST_F(SignatureAfterClone, NullSourceOnAStartsKeepingClone) {
  clone(false);
  ASSERT_EQ(targetStarts(), (std::vector<u64>{disk_.layout[0].start, disk_.layout[1].start}));
  EXPECT_TRUE(step(nullptr));
  const u64 at[2] = {disk_.layout[0].start * 512, disk_.layout[1].start * 512};
  judge(at, at);
}

// The system partition left out of the copy: the target has one partition,
// the Windows volume. It is paired with the source's Windows partition, not
// with the first one by rank: the values naming it follow it to its new
// start, and those naming the partition that was not copied are left alone.
TEST_F(SignatureAfterClone, ALeftOutPartitionLendsItsOffsetToNoOther) {
  // The fixture's volumes share one serial number; a system's have their
  // own. Both boot sectors of each volume get its own.
  for (u32 n = 0; n < 2; ++n) {
    const u64 at = disk_.layout[n].start * 512;
    const u64 total = le::get64(peek(disk_.image, at + ntfs::boot::kTotalSectors, 8).data());
    const std::vector<u8> serial = {0x51, 0x52, 0x53, static_cast<u8>(0x10 + n), 0, 0, 0, 0x99};
    poke(disk_.image, at + ntfs::boot::kSerial, serial);
    poke(disk_.image, at + total * 512 + ntfs::boot::kSerial, serial);
  }
  clone(true, true);
  const std::vector<u64> starts = targetStarts();
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_NE(starts[0], disk_.layout[1].start);
  EXPECT_TRUE(step(CopySourceDevice::create(drive(0))));
  const u32 sig = diskSignatureOf(target_);
  EXPECT_NE(sig, kSourceSignature);
  EXPECT_NE(tool("sfdisk -d " + shellQuote(target_)).find("label-id: 0x" + [&] {
    char id[16];
    std::snprintf(id, sizeof id, "%08x", sig);
    return std::string(id);
  }()), std::string::npos);

  const std::string originalSystem = dir_.file("system.orig"), system = dir_.file("system.out");
  ASSERT_TRUE(testsupport::writeFile(originalSystem, hivesOf(disk_.image, dir_.path()).system));
  ASSERT_TRUE(testsupport::writeFile(system, ntfsCat(volumeOf(target_, 0, dir_.file("win")), kSystemPath)));
  const u64 was[2] = {disk_.layout[0].start * 512, disk_.layout[1].start * 512};
  const u64 now[2] = {was[0], starts[0] * 512};
  auto [gone, added] = systemChanges(sig, was, now);
  // Nothing names the left-out volume anew.
  auto notOfTheFirst = [](std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& l) {
      return l.find("Volume{0}") != std::string::npos || l.find("\\\\C:") != std::string::npos;
    });
    return lines;
  };
  EXPECT_EQ(lineDiff(exportOf(originalSystem), exportOf(system)), std::make_pair(notOfTheFirst(gone), notOfTheFirst(added)));
  std::string bad;
  const std::string v = volumeOf(target_, 0, dir_.file("sv"));
  EXPECT_TRUE(ntfsClean(v));
  EXPECT_TRUE(filesMatch(v, disk_.sums[1], {kSystemPath}, &bad)) << bad;
}
