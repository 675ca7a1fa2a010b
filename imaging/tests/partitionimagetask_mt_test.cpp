// The partition image task over real drives: the area list of a whole
// drive and of one volume, with and without the sectors outside the
// partitions; an NTFS volume whose page file is left out and which is
// recognised as a boot partition when imaged alone; the written image
// verified by the task and read back for ntfscat and checksums.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/fat/tests/fat_testutil.h"
#include "imaging/places/fsaccessor.h"
#include "imaging/places/w32accessor.h"
#include "imaging/tasks/copysourceimage.h"
#include "imaging/tasks/imagesize.h"
#include "imaging/tasks/partitionimagetask.h"
#include "imaging/tests/hostfilesys_testutil.h"
#include "imaging/tests/imagetask_testutil.h"
#include "platform/blockdev/device_registry.h"
#include "platform/core/le.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

namespace {

// Builds drive images with shell tools, runs a partition image task over them and compares what
// the task reports with numbers taken from the partition table or the known file sizes. Each
// fixture makes its drive once in a shared temporary directory, and its tests use that drive only
// as a source. A test goes through the same steps: makeTarget() or a store of its own, settings(),
// task creation, runTask(), then the checks. runTask() has to come before the results are read,
// because it waits for the worker to end. The written image is reopened by name, so those checks
// see what reached the store.
constexpr const char* kName = "disk.img";

struct Target {
  std::string root;
  Ref<ImageStore> store;
};

// The store lies inside `work`, so callers declare the TempDir before the Target, and the Target
// is then destroyed first.
Target makeTarget(const testsupport::TempDir& work, const std::string& name) {
  Target t;
  t.root = work.file(name);
  run("mkdir -p " + shellQuote(t.root));
  t.store = ImageStore::create(FileSysFileAccessorFactory::create(imagingtest::HostFileSys::create(t.root)),
                               String::create("imgs"));
  return t;
}

// The cache size of 0x40000 is 256 KiB, a quarter of the 0x100000-byte buffer the tests hand to
// the task. Defragmenting information is not asked for here; a test that wants it sets it on the
// result before creating the task.
Ref<BackupSettings> settings(bool copyFree, bool verify) {
  Ref<BackupSettings> s = BackupSettings::create();
  s->setName(String::create(kName));
  s->setCompression(1);
  s->setCacheSize(0x40000);
  s->setSkipUnused(true);
  s->setCopyFreeAreas(copyFree);
  s->setVerify(verify);
  return s;
}

// Failing the assertion leaves only this helper, not the test that called it, so callers still
// check copyPassDone() or similar afterwards.
void runTask(const Ref<PartitionImageTask>& task) {
  task->start();
  // The loop is bounded so that a stuck task fails the test instead of hanging it: 60000 sleeps of
  // 2 ms give at least 120 seconds.
  for (int i = 0; i < 60000 && !task->isFinished(); ++i) Thd::sleep(2);
  ASSERT_TRUE(task->isFinished());
  task->abort();  // waits for the worker
}

// Writes each area as type, '@', first sector and a space. Areas of type 0 at sector 0 and type 2
// at sector 2048 give "0@0 2@2048 ", so expected strings need the trailing space as well.
std::string areaList(const Ref<PartitionImageTask>& task) {
  std::string s;
  for (const ImageArea& a : task->areas()) s += std::to_string(a.type) + "@" + std::to_string(a.first) + " ";
  return s;
}

// A drive with a FAT16 primary, an extended partition with a FAT12
// logical one, gaps between them and free sectors at the end.
class DriveAreas : public ::testing::Test {
 protected:
  // The partitions take 10 MiB and 6 MiB of 32 MiB, which leaves the unpartitioned sectors the
  // area lists are about. The script's output is discarded, so the command itself is the failure
  // message.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    disk_ = dir_->file("drive.img");
    const std::string cmd = "bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                            shellQuote(disk_) + " -s 32M -p fat16:10M -l fat12:6M >/dev/null 2>&1";
    ASSERT_EQ(run(cmd), 0) << cmd;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testsupport::TempDir* dir_;
  static std::string disk_;
};
testsupport::TempDir* DriveAreas::dir_ = nullptr;
std::string DriveAreas::disk_;

TEST_F(DriveAreas, AreaListsOfDriveAndVolume) {
  Ref<BlockDev> dev = fattest::imageDevice(disk_, 512);
  Ref<Disk> disk = Disk::create(dev, String::create());
  Ref<TVector<Ref<Partition>>> parts = sortedPartitions(disk);
  ASSERT_EQ(parts->count(), 3u);  // primary, extended, logical
  // The end values are exclusive: p1end is the first sector after the primary partition, which is
  // where a gap area has to start.
  const u64 p1 = parts->at(0)->startSector(), p1end = p1 + parts->at(0)->blockCount();
  // The logical partition is described by a table in a sector of its own ahead of the volume, not
  // by sector 0. That sector must be stored even when free areas are not.
  const u64 ebr = parts->at(2)->tableSector(), p5 = parts->at(2)->startSector();
  const u64 p5end = p5 + parts->at(2)->blockCount();
  const u64 ext = parts->at(1)->startSector();
  struct Case {
    const char* name;
    u64 offset;
    bool copyFree;
    std::string areas;
  };
  // Type 2 entries start at the volumes, types 0 and 1 at sectors outside them. Without free areas
  // the table sectors appear singly, at 0 and at ebr. With them, the gap from p1end to p5 already
  // contains ebr, so it has no entry of its own. A volume imaged with its gap lists neither sector
  // 0 nor the free sectors behind it.
  const std::vector<Case> cases = {
      {"drive", kAllOnes64, false,
       "0@0 2@" + std::to_string(p1) + " 1@" + std::to_string(ebr) + " 2@" + std::to_string(p5) + " "},
      {"drive with free areas", kAllOnes64, true,
       "1@0 2@" + std::to_string(p1) + " 1@" + std::to_string(p1end) + " 2@" + std::to_string(p5) + " 1@" +
           std::to_string(p5end) + " "},
      {"logical volume", p5, false, "0@0 1@" + std::to_string(ebr) + " 2@" + std::to_string(p5) + " "},
      {"logical volume with the gap before it", p5, true,
       "1@" + std::to_string(p1end) + " 2@" + std::to_string(p5) + " "},
  };
  (void)ext;
  for (const Case& c : cases) {
    // A fresh directory for each case keeps the images apart, since they all carry the same name.
    testsupport::TempDir work;
    Target t = makeTarget(work, "t");
    auto stores = TList<Ref<ImageStore>>::create();
    stores->append(t.store);
    // An offset of kAllOnes64 selects the whole drive; any other value is the start sector of one
    // volume.
    Ref<PartitionImageTask> task = PartitionImageTask::create(Medium::create(dev, c.offset, nullptr),
                                                              PMem::create(0x100000), stores, settings(c.copyFree, true));
    ASSERT_TRUE(task);
    runTask(task);
    EXPECT_EQ(areaList(task), c.areas) << c.name;
    EXPECT_TRUE(task->copyPassDone()) << c.name;
    // Zero verify errors mean something only if the verify pass ran, so that is checked first.
    EXPECT_TRUE(task->verifyStarted()) << c.name;
    EXPECT_EQ(task->totalVerifyErrors(), 0u) << c.name;
    EXPECT_EQ(task->totalWriteErrors(), 0u) << c.name;
    EXPECT_EQ(task->sectorsDone(), task->sectorsToCopy()) << c.name;
    Ref<ImageFile> img = t.store->openImage(String::create(kName));
    ASSERT_TRUE(img) << c.name;
    // Each area becomes one stream of the image: the four areas of the "drive" case need four
    // streams in the header read back.
    EXPECT_EQ(img->header()->streamCount(), task->areas().size()) << c.name;
  }
}

// An NTFS system partition: 30 MiB volume with "bootmgr" and a page file,
// alone on a drive as a primary partition of type 07.
class NtfsVolume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const std::string tree = dir_->file("tree");
    ASSERT_TRUE(fattest::randomFile(tree + "/bootmgr", 40000));
    // Random bytes make the page file recognisable: if its sectors were stored, the volume read
    // back would hold non-zero data there.
    ASSERT_TRUE(fattest::randomFile(tree + "/pagefile.sys", 2 << 20));
    ASSERT_TRUE(fattest::randomFile(tree + "/Boot/BCD", 20000));
    const std::string vol = dir_->file("vol.img");
    // 30 << 20 bytes are 61440 sectors of 512, the size given to the partition entry below.
    ASSERT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/imaging/tests/scripts/ntfstree.sh") + " " +
                  shellQuote(vol) + " " + std::to_string(30 << 20) + " " + shellQuote(tree)),
              0);
    disk_ = dir_->file("drive.img");
    // The volume is copied to sector 2048, where its partition starts. notrunc keeps the drive at
    // 40 MiB, and sparse skips blocks of zeros, which read as zeros from the fresh file anyway.
    ASSERT_EQ(run("truncate -s 40M " + shellQuote(disk_) + " && printf 'label: dos\\n2048,61440,7\\n' | "
                  "PATH=$PATH:/usr/sbin:/sbin sfdisk -q " + shellQuote(disk_) + " >/dev/null 2>&1 && dd if=" +
                  shellQuote(vol) + " of=" + shellQuote(disk_) + " bs=512 seek=2048 conv=notrunc,sparse status=none"),
              0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testsupport::TempDir* dir_;
  static std::string disk_;
};
testsupport::TempDir* NtfsVolume::dir_ = nullptr;
std::string NtfsVolume::disk_;

TEST_F(NtfsVolume, PageFileLeftOutAndBootPartitionRecognisedAlone) {
  Ref<BlockDev> dev = fattest::imageDevice(disk_, 512);
  // 2 MiB in 512-byte sectors, 4096, is the exact difference expected between the estimate and the
  // task's own count.
  const u64 pageSectors = (2u << 20) / 512;
  struct Case {
    const char* name;
    u64 offset;
    u32 partitionType;
  };
  // The same volume is expected as type 3 when imaged by its start sector and as type 2 when it is
  // part of the whole drive.
  for (const Case& c : {Case{"volume alone", 2048, 3}, Case{"inside the drive", kAllOnes64, 2}}) {
    testsupport::TempDir work;
    Target t = makeTarget(work, "t");
    auto stores = TList<Ref<ImageStore>>::create();
    stores->append(t.store);
    Ref<Medium> medium = Medium::create(dev, c.offset, nullptr);
    // The estimate counts the page file as used; what the task sets out to
    // copy does not.
    const u64 estimate = estimateImageSize(medium, true, false);
    u64 toCopyAtStart = 0;
    Ref<PartitionImageTask> task = PartitionImageTask::create(medium, PMem::create(0x100000), stores, settings(false, true));
    // Started here and not left to runTask(), because the planned sector count is to be read as
    // soon as preparation is over.
    task->start();
    for (int i = 0; i < 60000 && task->state() == ImageTaskState::Preparing; ++i) Thd::sleep(1);
    toCopyAtStart = task->sectorsToCopy();
    // Calls start() a second time on the same task; what is needed here is the wait for its end
    // and the abort().
    runTask(task);
    // back() on an empty list would be undefined, so the test stops here if no area was made.
    ASSERT_FALSE(task->areas().empty());
    // Free areas are not copied and the drive has one partition, so the volume is the last area.
    const ImageArea& part = task->areas().back();
    EXPECT_EQ(part.type, c.partitionType) << c.name;
    // kAllOnes64 means that no boot partition was recorded, as expected when the whole drive is
    // imaged.
    EXPECT_EQ(task->bootPartitionStart(), c.partitionType == 3 ? 2048u : kAllOnes64) << c.name;
    EXPECT_TRUE(task->verifyStarted()) << c.name;
    EXPECT_EQ(task->totalVerifyErrors(), 0u) << c.name;
    EXPECT_EQ(toCopyAtStart + pageSectors, estimate) << c.name;

    // Read back into a blank drive: the volume is sound, every file but the
    // page file is there as it was, and the page file's sectors were not
    // stored.
    const std::string back = work.file("back.img");
    // A new file made by truncate reads as zeros, so any sector the image does not supply stays
    // zero. The page file check below rests on this.
    ASSERT_EQ(run("truncate -s 40M " + shellQuote(back)), 0);
    imagingtest::ImageReadBack rb = imagingtest::readImageInto(t.store, kName, back);
    EXPECT_EQ(rb.unfinished, 0u) << c.name;
    const std::string vol = work.file("vol.img");
    // The NTFS tools expect the volume at the start of the file, so its 61440 sectors are cut out
    // of the drive.
    ASSERT_EQ(run("dd if=" + shellQuote(back) + " of=" + shellQuote(vol) + " bs=512 skip=2048 count=61440 status=none"), 0);
    std::string out;
    // With -n ntfsfix only reports and writes nothing, so the volume compared below is as it was
    // restored.
    EXPECT_EQ(run("PATH=$PATH:/usr/sbin:/sbin ntfsfix -n " + shellQuote(vol) + " 2>&1", &out), 0) << out;
    for (const char* f : {"bootmgr", "Boot/BCD"}) {
      // The pipeline's status is that of cmp, so a file that ntfscat cannot read fails too: the
      // originals are not empty.
      EXPECT_EQ(run("ntfscat " + shellQuote(vol) + " " + shellQuote(f) + " 2>/dev/null | cmp -s - " +
                    shellQuote(dir_->file(std::string("tree/") + f))),
                0)
          << c.name << " " << f;
    }
    std::string page;
    // Deletes the zero bytes and counts the rest.
    run("ntfscat " + shellQuote(vol) + " pagefile.sys 2>/dev/null | tr -d '\\000' | wc -c", &page);
    EXPECT_EQ(page, "0\n") << c.name << ": the page file's data were left out";
  }
}

}  // namespace

namespace {

// The drive's image read as a copy source: its streams as areas, its first
// sector from the boot area's stream; the image on a Windows drive and on
// a FAT volume (the medium form).
TEST_F(DriveAreas, ImageAsCopySource) {
  Ref<BlockDev> dev = fattest::imageDevice(disk_, 512);
  u8 sector0[512];
  ASSERT_EQ(dev->read(0, 1, sector0), 1u);
  // The disk signature is the little-endian 32-bit value at byte 440 of the master boot record.
  const u32 signature = le::get32(sector0 + 440);
  testsupport::TempDir work;
  const std::string root = work.file("D");
  run("mkdir -p " + shellQuote(root));
  testsupport::ScopedEnv volumes("VORTALY_VOLUMES", ("D=" + root).c_str());
  // The registry is reloaded after the variable is set, so that drive D:, number 3 counting from
  // A: as 0, leads to `root`.
  DeviceRegistry::reload();
  struct Case {
    const char* name;
    u64 offset;
    bool copyFree;
    bool mbr;
    u32 areas;
  };
  // Offset 0 in the second case marks the logical volume, whose real start is looked up in the
  // loop. The area counts match the lists of the earlier test: four for the drive, two for a gap
  // and its volume.
  for (const Case& c : {Case{"drive", kAllOnes64, false, true, 4}, Case{"volume after its gap", 0, true, false, 2}}) {
    // Both cases write the same image name under the same root, so the first image is removed
    // before the second is made.
    run("rm -rf " + shellQuote(root + "/imgs"));
    Ref<W32FileAccessorFactory> place = W32FileAccessorFactory::create(W32FileSys::create(), 3);
    auto stores = TList<Ref<ImageStore>>::create();
    stores->append(ImageStore::create(place, String::create("imgs")));
    Ref<Disk> disk = Disk::create(dev, String::create());
    const u64 offset = c.offset == 0 ? sortedPartitions(disk)->at(2)->startSector() : c.offset;
    Ref<PartitionImageTask> task = PartitionImageTask::create(Medium::create(dev, offset, nullptr),
                                                              PMem::create(0x100000), stores, settings(c.copyFree, false));
    runTask(task);
    ASSERT_TRUE(task->copyPassDone()) << c.name;
    Ref<CopySourceImage> src = CopySourceImage::create(3u, String::create(kName), String::create("imgs"));
    ASSERT_TRUE(src) << c.name;
    EXPECT_EQ(src->kind(), 1u);
    EXPECT_EQ(src->blockSize(), 512u);
    EXPECT_EQ(src->driveNumber(), 3u);
    EXPECT_FALSE(src->medium());
    EXPECT_EQ(src->element(), kAllOnes32);
    // The second image starts at the gap and holds no sector 0, so it has neither a boot record
    // nor a signature to report.
    EXPECT_EQ(src->hasMbr(), c.mbr) << c.name;
    EXPECT_EQ(src->diskSignature(), c.mbr ? signature : 0u) << c.name;
    EXPECT_TRUE(src->isAligned()) << c.name;
    EXPECT_FALSE(src->canDefrag()) << c.name;
    Ref<TList<AreaInfo>> areas = src->analyzeAreas();
    ASSERT_EQ(areas->count(), c.areas) << c.name;
    u64 lastTag = 0;
    for (u32 i = 0; i < areas->count(); ++i) {
      const AreaInfo a = areas->get(i);
      // tagId is the index of the stored area in the task's list, which ties each reported area to
      // its source.
      const ImageArea& stored = task->areas()[a.tagId];
      if (i > 0) {
        EXPECT_GT(stored.first, task->areas()[lastTag].first) << "ascending order of start";
      }
      lastTag = a.tagId;
      EXPECT_GE(a.maxSize, a.currentSize) << c.name << " " << i;
      EXPECT_EQ(a.maxRecommended, a.maxSize);
      EXPECT_EQ(a.blockSize, 512u);
      if (stored.type == kImageAreaPartition) {
        EXPECT_EQ(a.areaType, kAreaPartition);
        EXPECT_EQ(a.currentSize, stored.fileSystem->sizeSectors()) << c.name << ": the file system's size";
        EXPECT_EQ(a.maxSize, 0xFFFFFFFFu);
        EXPECT_NE(a.label->str(), "RAW");
        EXPECT_FALSE(a.fileSystemName->isEmpty());
      } else {
        // Raw sectors: their own size and no other.
        EXPECT_EQ(a.label->str(), "RAW");
        EXPECT_EQ(a.currentSize, stored.device->blockCount());
        EXPECT_EQ(a.minSize, a.currentSize);
        EXPECT_EQ(a.maxSize, a.currentSize);
        // Index 0 decides, not the stored type: in the second case the gap before the volume comes
        // first and is expected as the boot area.
        EXPECT_EQ(a.areaType, a.tagId == 0 ? kAreaBoot : kAreaGap);
      }
    }
  }
  EXPECT_FALSE(CopySourceImage::create(3u, String::create("missing.img"), String::create("imgs")));
  DeviceRegistry::reload();
}

}  // namespace

namespace {

// With the defragmenting providers stored, the image can be defragmented on
// restore and its partitions report the providers' sizes; an area's limit
// is never below its current size.
TEST_F(DriveAreas, StoredProvidersGiveTheSizes) {
  Ref<BlockDev> dev = fattest::imageDevice(disk_, 512);
  testsupport::TempDir work;
  Target t = makeTarget(work, "t");
  auto stores = TList<Ref<ImageStore>>::create();
  stores->append(t.store);
  Ref<BackupSettings> s = settings(false, false);
  // Must be set before the task is created from these settings; the earlier copy source test
  // leaves it out and expects canDefrag() to be false.
  s->setDefragInfo(true);
  Ref<PartitionImageTask> task =
      PartitionImageTask::create(Medium::createWhole(dev), PMem::create(0x100000), stores, s);
  runTask(task);
  ASSERT_TRUE(task->copyPassDone());
  Ref<CopySourceImageImpl> src = CopySourceImageImpl::create(t.store->factory(), nullptr, 0, String::create(kName),
                                                             String::create("imgs"));
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->canDefrag());
  Ref<TList<AreaInfo>> areas = src->analyzeAreas();
  u32 partitions = 0;
  for (u32 i = 0; i < areas->count(); ++i) {
    const AreaInfo a = areas->get(i);
    const ImageArea& stored = task->areas()[a.tagId];
    EXPECT_GE(a.maxSize, a.currentSize) << i;
    if (stored.type != kImageAreaPartition) continue;
    ++partitions;
    Ref<DefragOffsetProvider> p = refCast<DefragOffsetProvider>(stored.offsetProvider);
    // The cast gives null for a provider of another kind, and the size checks below need the
    // defragmenting one.
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(a.minSize, p->requiredSectors()) << i;
    // With a ceiling of 9000 sectors and a current size of 10000 the limit is 10000, so a volume
    // can keep its size.
    EXPECT_EQ(a.maxSize, std::max(p->sectorCeiling(), a.currentSize)) << i;
    EXPECT_LE(a.minSize, a.currentSize) << i;
  }
  // Makes sure the checks in the loop ran for both volumes, FAT16 and FAT12, and were not skipped
  // for lack of partition areas.
  EXPECT_EQ(partitions, 2u);
}

}  // namespace
