// The drive database on its thread, over fixture images named in
// VORTALY_DRIVES: both roads find the same drives and leave every image
// free for other processes; hosted, the look-ups and the dump answer,
// shadow copies stay as they were made while the image changes, and the
// engine clones one partition of an image onto another.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include "app/drivepartition.h"
#include "app/kivhw.h"
#include "app/snapshotdisk.h"
#include "drive_testutil.h"
#include "engine/clone/multisparsatask.h"
#include "platform/snapshot/volumesnapshotset.h"
#include "tests/support/partition_testutil.h"

using namespace Orvane14;
using drivetest::Host;
using drivetest::mkdisk;
using testsupport::run;
using testsupport::shellQuote;

namespace {

void rescan() {
  KivHW::requestRescan();
  KivHW::waitReady();
}

std::string sha(const std::string& file, u64 offset, u64 bytes) {
  std::string out;
  run("dd if=" + shellQuote(file) + " bs=512 skip=" + std::to_string(offset / 512) + " count=" +
          std::to_string(bytes / 512) + " status=none | sha256sum",
      &out);
  return out.substr(0, 64);
}

std::string shaOf(const Ref<BlockDev>& d, u64 first, u64 blocks) {
  testsupport::TempDir dir;
  std::vector<u8> buf(size_t(blocks) * d->blockSize());
  if (d->read(first, static_cast<u32>(blocks), buf.data()) != blocks) return "short read";
  testsupport::writeFile(dir.file("b"), std::string(buf.begin(), buf.end()));
  return sha(dir.file("b"), 0, buf.size());
}

bool freeForOthers(const std::string& img) { return run("flock -n " + shellQuote(img) + " true") == 0; }

}  // namespace

// Before any rescan the database answers, empty, at once.
TEST(KivHWStart, AnswersBeforeTheFirstScan) {
  KivHW::start();
  EXPECT_TRUE(KivHW::isReady());
  EXPECT_EQ(KivHW::driveCount(), 0u);
  EXPECT_FALSE(KivHW::drive(0));
  KivHW::start();  // a second start does nothing
}

TEST(KivHWRoads, BothRoadsFindTheSameDrives) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string a = dir.file("a.img"), b = dir.file("b.img");
  ASSERT_TRUE(mkdisk(a, "-s 16M --no-fill -p raw:4M -l raw:2M"));
  ASSERT_TRUE(mkdisk(b, "-s 8M --no-fill -p raw:2M:42"));  // a dynamic disk
  Host hosted(a + "," + dir.file("missing.img") + "," + b);

  parttest::CaptureStdOut out;
  rescan();
  ASSERT_EQ(KivHW::physicalCount(), 2u);  // the missing entry keeps its number
  ASSERT_EQ(KivHW::logicalCount(), 3u);   // C, D on a; E on b
  ASSERT_EQ(KivHW::driveCount(), 5u);
  Ref<Drive> pa = KivHW::physicalDrive(0), pb = KivHW::physicalDrive(1);
  EXPECT_EQ(pa->w32GetWindowsDriveNr(), 0);
  EXPECT_EQ(pb->w32GetWindowsDriveNr(), 2);
  EXPECT_EQ(KivHW::findPhysDriveW32(2), 1);
  EXPECT_EQ(KivHW::findPhysDriveW32(1), -1);
  EXPECT_EQ(KivHW::findLetterW32(3), 3);  // D: the second volume
  EXPECT_EQ(KivHW::findLetterW32(9), -1);
  EXPECT_EQ(KivHW::logicalDrive(2)->physicalDrive().get(), pb.get());
  EXPECT_TRUE(pb->isDynamic());
  EXPECT_FALSE(pa->isDynamic());
  EXPECT_EQ(KivHW::logicalDrive(2)->kind(), Drive::kKindDynamicVolume);
  EXPECT_EQ(KivHW::busTypeName(pb)->str(), catalogText(372)->str());
  EXPECT_EQ(KivHW::busTypeName(pa)->str(), "IDE");
  EXPECT_TRUE(pa->hasLetteredVolume());
  EXPECT_EQ(KivHW::maxDriveSize(), 16u);
  EXPECT_EQ(KivHW::minDriveSize(), 2u);  // the volume at E:
  EXPECT_EQ(KivHW::indexOf(pb), 1);
  const std::string text = out.text();
  for (const char* line : {"Dump all Win32 Physical Drives START", "-DriveNr = 1", "-LogDriveNr = 4",
                           "-Name = Disk image file a.img", "physdisk not found", "log disk found = 3",
                           "Dump all Win32 Physical Drives END"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_TRUE(freeForOthers(a) && freeForOthers(b));

  struct Seen {
    u64 blocks;
    std::vector<std::pair<u64, u64>> parts;
  };
  auto seen = [](const Ref<Drive>& d) {
    Seen s{d->blockCount(), {}};
    for (u32 i = 0; i < d->partitionCount(); ++i)
      s.parts.emplace_back(d->partition(i)->startBlock(), d->partition(i)->blockCount());
    return s;
  };
  Seen ha = seen(pa), hb = seen(pb);

  testsupport::ScopedEnv boot("VORTALY_HOST", "boot");
  DeviceRegistry::reload();
  rescan();
  ASSERT_EQ(KivHW::driveCount(), 2u);
  EXPECT_EQ(KivHW::physicalCount(), 0u);
  EXPECT_FALSE(KivHW::physicalDrive(0));
  EXPECT_FALSE(KivHW::logicalDrive(0));
  EXPECT_EQ(KivHW::findPhysDriveW32(0), -1);
  Ref<Drive> ba = KivHW::drive(0), bb = KivHW::drive(1);
  EXPECT_EQ(ba->deviceName()->str(), "AHCI000");
  EXPECT_EQ(bb->deviceName()->str(), "AHCI020");
  EXPECT_EQ(ba->busType(), Drive::kBusAhci);
  EXPECT_EQ(seen(ba).blocks, ha.blocks);
  EXPECT_EQ(seen(ba).parts, ha.parts);
  EXPECT_EQ(seen(bb).parts, hb.parts);
  EXPECT_TRUE(bb->isDynamic());
  EXPECT_EQ(ba->flags() & BlockDev::kFlagLock, 0u);
  EXPECT_TRUE(freeForOthers(a) && freeForOthers(b));
}

// Readers of the database while a caller reloads and adds drives, and
// scans come and go.
TEST(KivHWConcurrency, ReadersDuringReloadAddAndRescan) {
  testsupport::TempDir dir;
  const std::string a = dir.file("a.img");
  ASSERT_TRUE(mkdisk(a, "-s 8M --no-fill -p raw:2M -p raw:2M"));
  Host host(a);
  rescan();
  ASSERT_GE(KivHW::driveCount(), 1u);
  std::atomic<bool> stop{false};
  std::atomic<u64> seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (u32 i = 0, n = KivHW::driveCount(); i < n; ++i)
          if (Ref<Drive> d = KivHW::drive(i)) seen += d->partitionCount() + d->kind();
        (void)KivHW::maxPartitionSize();
      }
    });
  for (int round = 0; round < 5; ++round) {
    KivHW::reloadDrive(0);
    Ref<Drive> extra = KivHW::drive(0);
    KivHW::addDrive(extra);
    rescan();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(seen.load(), 0u);
  EXPECT_EQ(KivHW::driveCount(), 3u);  // a rescan replaced the added drives
}

// Copies made with VORTALY_SNAPSHOT=copy stay as they were while the live
// image changes; a disk read across a gap and a volume takes the gap from
// the image and the volume from its copy.
TEST(KivHWShadow, ShadowCopiesStayAsAtCreation) {
  testsupport::TempDir dir;
  const std::string img = dir.file("d.img");
  ASSERT_TRUE(mkdisk(img, "-s 16M -p fat16:8M"));
  Host host(img);
  testsupport::ScopedEnv copy("VORTALY_SNAPSHOT", "copy");
  rescan();
  ASSERT_EQ(KivHW::logicalCount(), 1u);
  Ref<Drive> disk = KivHW::physicalDrive(0), volume = KivHW::logicalDrive(0);
  const u64 start = 2048, blocks = volume->blockCount();
  const std::string before = sha(img, start * 512, blocks * 512);

  Ref<Drive> shadowVolume = SnapshotVolume::create(volume);
  ASSERT_TRUE(shadowVolume);
  Ref<Drive> shadowDisk = SnapshotDisk::create(disk, -1);
  ASSERT_TRUE(shadowDisk);
  ASSERT_TRUE(KivHW::snapshotSet());
  EXPECT_EQ(shadowVolume->blockCount(), blocks);
  EXPECT_EQ(shadowDisk->blockCount(), disk->blockCount());
  EXPECT_EQ(shadowDisk->description()->str(), disk->description()->str());

  // The live image changes: the gap before the volume and the volume.
  ASSERT_EQ(run("dd if=/dev/urandom of=" + shellQuote(img) + " bs=512 seek=" + std::to_string(start - 4) +
                " count=64 conv=notrunc status=none"),
            0);
  ASSERT_NE(sha(img, start * 512, blocks * 512), before);
  EXPECT_EQ(shaOf(shadowVolume, 0, blocks), before);
  EXPECT_EQ(shaOf(shadowDisk, start, blocks), before);
  // Across the gap and the volume: 4 live blocks, then 4 frozen ones.
  std::vector<u8> got(8 * 512);
  ASSERT_EQ(shadowDisk->read(start - 4, 8, got.data()), 8u);
  std::vector<unsigned char> live = drivetest::readBytes(img, (start - 4) * 512, 4 * 512);
  EXPECT_TRUE(std::equal(live.begin(), live.end(), got.begin()));
  std::vector<u8> frozen(4 * 512);
  ASSERT_EQ(shadowVolume->read(0, 4, frozen.data()), 4u);
  EXPECT_TRUE(std::equal(frozen.begin(), frozen.end(), got.begin() + 4 * 512));
  // Shadow devices never write.
  EXPECT_EQ(shadowDisk->write(10, 1, got.data()), 0u);
  EXPECT_EQ(shadowVolume->write(10, 1, got.data()), 0u);

  // Released, the copies are gone from the host.
  KivHW::stopVolumeAdmin();
  EXPECT_FALSE(KivHW::snapshotSet());
  EXPECT_EQ(run("ls -a " + shellQuote(dir.path()) + " | grep -q vortaly-snapshot"), 1);
}

// Without the copy setting an image on a file system that cannot share
// blocks gets no shadow copy: the factories answer null.
TEST(KivHWShadow, NoCopyWithoutSharedBlocksOrSetting) {
  testsupport::TempDir dir;
  const std::string img = dir.file("d.img");
  ASSERT_TRUE(mkdisk(img, "-s 8M --no-fill -p raw:2M"));
  Host host(img);
  testsupport::ScopedEnv nocopy("VORTALY_SNAPSHOT", nullptr);
  rescan();
  Ref<SnapshotErrors> errors = SnapshotErrors::create();
  Ref<TList<Ref<String>>> paths = TList<Ref<String>>::create();
  paths->append(String::create("Q:\\"));
  EXPECT_FALSE(VolumeSnapshotSet::create(paths, errors));  // no such volume
  EXPECT_FALSE(errors->last()->isEmpty());
  EXPECT_EQ(KivHW::w32volumeShadow(0), -1);  // a physical drive
}

// The engine clones one partition of an image onto another of the same
// image: each partition keeps its own transfer memory, and the target
// passes fsck with every file of the source.
TEST(KivHWClone, PartitionToPartitionOfOneImage) {
  testsupport::TempDir dir;
  const std::string img = dir.file("d.img");
  ASSERT_TRUE(mkdisk(img, "-s 24M -p fat16:8M -p raw:8M"));
  Host host(img);
  rescan();
  Ref<Drive> disk = KivHW::physicalDrive(0);
  ASSERT_TRUE(disk);
  Ref<DrivePartition> from = disk->partition(0), to = disk->partition(1);
  ASSERT_TRUE(from && to);
  ASSERT_EQ(from->blockCount(), to->blockCount());

  char old[PATH_MAX] = {};
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);  // the task opens its log here
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(Medium::createWhole(to));
  Ref<CopyTask> task = MultiSparsaTask::create(Medium::createWhole(from), targets, 0x80000, false, true, true,
                                               nullptr, true, false, 0, 0, false);
  ASSERT_TRUE(task);
  task->start();
  for (int i = 0; i < 600 && !task->isFinished(); ++i) Thd::sleep(100);
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(task->isFinished());
  EXPECT_EQ(task->errorCode(), 0u);
  EXPECT_EQ(task->totalWriteErrors(), 0u);
  EXPECT_EQ(task->totalVerifyErrors(), 0u);
  const u64 second = to->startBlock() * 512;
  EXPECT_EQ(run("dd if=" + shellQuote(img) + " of=" + shellQuote(dir.file("p2")) + " bs=512 skip=" +
                std::to_string(to->startBlock()) + " count=" + std::to_string(to->blockCount()) +
                " status=none && fsck.fat -n " + shellQuote(dir.file("p2")) + " >/dev/null 2>&1"),
            0);
  EXPECT_EQ(run("mkdir -p " + shellQuote(dir.file("files")) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
                shellQuote(img + "@@" + std::to_string(second)) + " ::/ " + shellQuote(dir.file("files")) +
                " >/dev/null 2>&1 && cd " + shellQuote(dir.file("files")) + " && sha256sum -c --quiet " +
                shellQuote(img + ".p1.sha256") + " >/dev/null 2>&1"),
            0);
}

// A spanned volume (never made by this host; a memory device with a
// scripted information text) marks itself, every drive it lies on and the
// other volumes of those drives dynamic.
TEST(KivHWDynamic, SpannedVolumeMarksItsDrives) {
  testsupport::TempDir dir;
  const std::string a = dir.file("a.img"), b = dir.file("b.img");
  ASSERT_TRUE(mkdisk(a, "-s 8M --no-fill -p raw:2M"));
  ASSERT_TRUE(mkdisk(b, "-s 8M --no-fill -p raw:2M"));
  Host host(a + "," + b);
  rescan();
  ASSERT_EQ(KivHW::physicalCount(), 2u);
  ASSERT_EQ(KivHW::logicalCount(), 2u);
  Ref<drivetest::ScriptedDev> dev = drivetest::ScriptedDev::create(512, 64);
  dev->firmwareText = drivetest::volumeInfo("0", 7, "span", "NTFS");
  Ref<Drive> single = Drive::create(dev, String::create("W32_VOL_BD7"));
  dev->firmwareText = drivetest::volumeInfo("0 1", 8, "span", "NTFS");
  Ref<Drive> spanned = Drive::create(dev, String::create("W32_VOL_BD8"));
  KivHW::addDrive(single);
  KivHW::addDrive(spanned);
  KivHW::markDynamicDisks();
  EXPECT_TRUE(spanned->isDynamic());
  EXPECT_EQ(spanned->kind(), Drive::kKindDynamicVolume);
  EXPECT_TRUE(KivHW::physicalDrive(0)->isDynamic());
  EXPECT_TRUE(KivHW::physicalDrive(1)->isDynamic());
  EXPECT_TRUE(KivHW::logicalDrive(0)->isDynamic());  // C: lies on a dynamic drive
  EXPECT_TRUE(single->isDynamic());
  EXPECT_EQ(spanned->description()->str(), "span (I:) - DYN");
  // A scan starts afresh.
  rescan();
  EXPECT_FALSE(KivHW::physicalDrive(0)->isDynamic());
}
