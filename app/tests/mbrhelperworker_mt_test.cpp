// Boot repair of a copy's targets through the worker over the drive
// database: what each target is given and what its run answered, judged on
// the disk by sfdisk.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "app/configuration.h"
#include "app/kivhw.h"
#include "app/mbrhelperworker.h"
#include "app/tests/app_testutil.h"
#include "app/tests/drive_testutil.h"
#include "engine/fs/copysource.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;
using apptest::layoutOf;
using apptest::Part;

namespace {

// The type byte sfdisk reports for the partition starting at `start`.
std::string typeAt(const std::string& image, unsigned long start) {
  std::string dump;
  run("sfdisk -d " + shellQuote(image), &dump);
  const size_t at = dump.find("start=" + std::string(12 - std::min<size_t>(12, std::to_string(start).size()), ' ') +
                              std::to_string(start) + ",");
  if (at == std::string::npos) return dump;
  const size_t t = dump.find("type=", at);
  return dump.substr(t + 5, dump.find_first_of(",\n", t) - t - 5);
}

}  // namespace

// Three partition targets with three file systems: each is given its own
// recommended type and size and its table entry gets that type; one target
// and whole-drive targets keep the options as they were given.
TEST(MbrHelperWorker, EachPartitionTargetGetsItsOwnSettings) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string disk = dir.file("disk.img");
  ASSERT_TRUE(drivetest::mkdisk(disk, "-s 96M --no-fill -p fat32:40M -p ntfs:24M -l ext4:16M"));
  const std::vector<Part> parts = layoutOf(disk);
  ASSERT_EQ(parts.size(), 3u);
  // Every entry starts with a type no file system asks for.
  for (int n : {1, 2, 5}) ASSERT_EQ(run("sfdisk -q --part-type " + shellQuote(disk) + " " + std::to_string(n) +
                                        " da >/dev/null 2>&1"), 0);
  drivetest::Host host(disk);
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  Ref<Drive> drive = KivHW::drive(0);
  ASSERT_TRUE(drive);

  MbrHelperOptions given;
  given.adjustPartitionType = 1;
  given.partitionType = 0xDA;
  given.newSize = 12345;
  std::vector<u64> starts;
  for (const Part& p : parts) starts.push_back(p.start);
  Ref<CopySource> source = CopySourceDevice::create(Medium::create(drive, kAllOnes64, nullptr));
  Ref<MbrHelperWorker> w = MbrHelperWorker::create(given, {0, 0, 0}, starts, nullptr, kKindPartition, source);
  ASSERT_TRUE(w);
  w->run();
  ASSERT_TRUE(drive->commitFirstBlock());
  ASSERT_EQ(w->requests().size(), 3u);
  ASSERT_EQ(w->results().size(), 3u);
  // FAT32 starts below the LBA types; ext4 as Debian makes it is
  // recognised and gets the Linux type.
  const struct {
    const char* fs;
    u32 type;
    const char* sfdiskType;
  } want[] = {{"fat32", 0x0B, "b"}, {"ntfs", 0x07, "7"}, {"ext4", 0x83, "83"}};
  for (u32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].fs);
    EXPECT_EQ(u32{w->requests()[i].partitionType}, want[i].type);
    // A size the file system fits in, never more than its partition.
    const u64 size = w->requests()[i].newSize;
    EXPECT_GT(size, parts[i].size / 2);
    EXPECT_LE(size, parts[i].size);
    EXPECT_EQ(w->results()[i].adjustPartitionType, 1);
    EXPECT_EQ(u32{w->results()[i].partitionType}, want[i].type);
    EXPECT_EQ(typeAt(disk, parts[i].start), want[i].sfdiskType);
  }
  std::string out;
  EXPECT_EQ(run("sfdisk --verify " + shellQuote(disk) + " 2>&1", &out), 0) << out;

  // One partition target, and two whole drives: the options unchanged.
  struct Case {
    const char* what;
    std::vector<u32> drives;
    std::vector<u64> offsets;
    u32 type;
  };
  for (const Case& c : {Case{"one partition", {0}, {parts[0].start}, kKindPartition},
                        Case{"two whole drives", {0, 0}, {kAllOnes64, kAllOnes64}, kKindDrive}}) {
    SCOPED_TRACE(c.what);
    MbrHelperOptions none;  // no step: nothing is written
    none.partitionType = 0x42;
    none.newSize = 777;
    Ref<MbrHelperWorker> one = MbrHelperWorker::create(none, c.drives, c.offsets, nullptr, c.type, source);
    ASSERT_TRUE(one);
    one->run();
    ASSERT_EQ(one->requests().size(), c.drives.size());
    for (const MbrHelperOptions& r : one->requests()) {
      EXPECT_EQ(u32{r.partitionType}, 0x42u);
      EXPECT_EQ(u64{r.newSize}, 777u);
    }
  }
  EXPECT_FALSE(MbrHelperWorker::create(given, {0, 0}, {0}, nullptr, kKindPartition, source));
}

// After a drive is cloned the target gets a disk signature of its own:
// block 0 is the source's but for bytes 440 to 443.
TEST(MbrHelperWorker, AClonedDriveGetsANewDiskSignature) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string source = dir.file("source.img"), target = dir.file("target.img");
  ASSERT_TRUE(drivetest::mkdisk(source, "-s 64M --no-fill -p fat32:40M -p ntfs:16M"));
  ASSERT_EQ(run("cp " + shellQuote(source) + " " + shellQuote(target)), 0);
  drivetest::Host host(source + "," + target);
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  Ref<Drive> from = KivHW::drive(0), to = KivHW::drive(1);
  ASSERT_TRUE(from && to);
  MbrHelperOptions record;
  record.changeMBRWinIDAndBCD = 1;
  Ref<MbrHelperWorker> w =
      MbrHelperWorker::create(record, {1}, {kAllOnes64}, nullptr, kKindDrive,
                              CopySourceDevice::create(Medium::create(from, kAllOnes64, nullptr)));
  ASSERT_TRUE(w);
  w->run();
  ASSERT_TRUE(to->commitFirstBlock());
  ASSERT_EQ(w->results().size(), 1u);
  EXPECT_EQ(w->results()[0].changeMBRWinIDAndBCD, 1);
  const std::vector<unsigned char> a = drivetest::readBytes(source, 0, 512), b = drivetest::readBytes(target, 0, 512);
  ASSERT_EQ(a.size(), 512u);
  ASSERT_EQ(b.size(), 512u);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 440, b.begin()));
  EXPECT_FALSE(std::equal(a.begin() + 440, a.begin() + 444, b.begin() + 440));
  EXPECT_TRUE(std::equal(a.begin() + 444, a.end(), b.begin() + 444));
  EXPECT_EQ(run("cmp -s -i 512 " + shellQuote(source) + " " + shellQuote(target)), 0);
}

// Which targets' repair failed, each judged against what its copy gave it:
// a boot sector that cannot be written fails its target's hidden-sectors
// step; so does a FAT or NTFS volume of the source that its copy could not
// write (no file system there for the steps to find), also beside a volume
// that was mended; a target whose source holds no FAT or NTFS has nothing
// to mend, nor one whose repair asked no boot-sector step; a target missing
// from the database is not reached.
TEST(MbrHelperWorker, KeepsWhichTargetsFailed) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string fat = dir.file("fat.img"), bad = dir.file("bad.img"), ext = dir.file("ext.img");
  const std::string two = dir.file("two.img"), lost = dir.file("lost.img"), lostTwo = dir.file("losttwo.img");
  ASSERT_TRUE(drivetest::mkdisk(fat, "-s 32M --no-fill -p fat16:16M"));
  ASSERT_TRUE(drivetest::mkdisk(two, "-s 48M --no-fill -p fat16:16M -p ntfs:16M"));
  ASSERT_EQ(run("cp " + shellQuote(fat) + " " + shellQuote(bad) + " && cp " + shellQuote(fat) + " " +
                shellQuote(lost) + " && cp " + shellQuote(two) + " " + shellQuote(lostTwo)),
            0);
  ASSERT_TRUE(drivetest::mkdisk(ext, "-s 32M --no-fill -p ext4:16M"));
  const std::vector<Part> parts = layoutOf(fat), twoParts = layoutOf(two);
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_EQ(twoParts.size(), 2u);
  ASSERT_EQ(twoParts[0].fs, "fat16");
  // As a copy leaves a FAT boot sector it could not write: zeros, and the
  // sector still refuses writes.
  for (const auto& [img, start] : {std::pair{lost, parts[0].start}, std::pair{lostTwo, twoParts[0].start}})
    ASSERT_TRUE(drivetest::patch(img, start * 512, std::vector<unsigned char>(512, 0)));
  auto unwritable = [](unsigned long sector) {
    return "#badwrite=" + std::to_string(sector) + "-" + std::to_string(sector);
  };
  // Drives 0 to 5.
  drivetest::Host host(fat + "," + bad + unwritable(parts[0].start) + "," + ext + "," + two + "," + lost +
                       unwritable(parts[0].start) + "," + lostTwo + unwritable(twoParts[0].start));
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  for (u32 d = 0; d < 6; ++d) ASSERT_TRUE(KivHW::drive(d)) << d;
  auto wholeOf = [](u32 d) { return CopySourceDevice::create(Medium::create(KivHW::drive(d), kAllOnes64, nullptr)); };
  MbrHelperOptions mend;
  mend.adjustBSOffset = 1;
  mend.patchLBA = 1;  // answers false where there is no FAT or NTFS: not a failure
  MbrHelperOptions patchOnly;
  patchOnly.patchLBA = 1;
  struct Case {
    const char* what;
    Ref<CopySource> source;
    MbrHelperOptions record;
    std::vector<u32> drives;
    std::vector<u64> offsets;
    u32 type;
    std::vector<bool> failed;
  } cases[] = {
      {"three whole drives", wholeOf(0), mend, {0, 1, 4}, {kAllOnes64, kAllOnes64, kAllOnes64}, kKindDrive,
       {false, true, true}},
      {"the partitions", CopySourceDevice::create(Medium::create(KivHW::drive(0), parts[0].start, nullptr)), mend,
       {0, 1, 4}, {parts[0].start, parts[0].start, parts[0].start}, kKindPartition, {false, true, true}},
      {"two volumes, one of them lost", wholeOf(3), mend, {3, 5}, {kAllOnes64, kAllOnes64}, kKindDrive,
       {false, true}},
      {"a source without FAT or NTFS", wholeOf(2), mend, {2}, {kAllOnes64}, kKindDrive, {false}},
      {"no source", nullptr, mend, {0, 2}, {kAllOnes64, kAllOnes64}, kKindDrive, {false, false}},
      {"no boot-sector step", wholeOf(0), patchOnly, {4}, {kAllOnes64}, kKindDrive, {false}},
      {"a drive the database does not hold", wholeOf(0), mend, {0, 9}, {kAllOnes64, kAllOnes64}, kKindDrive,
       {false, true}},
  };
  ASSERT_TRUE(drivetest::patch(lostTwo, twoParts[1].start * 512 + 28, {0, 0, 0, 0}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hidden-sectors fields of the FAT volumes are made wrong, so that
    // the step has something to write.
    for (const std::string& img : {fat, bad})
      ASSERT_TRUE(drivetest::patch(img, parts[0].start * 512 + 28, {0, 0, 0, 0}));
    ASSERT_TRUE(drivetest::patch(two, twoParts[0].start * 512 + 28, {0, 0, 0, 0}));
    Ref<MbrHelperWorker> w = MbrHelperWorker::create(c.record, c.drives, c.offsets, nullptr, c.type, c.source);
    ASSERT_TRUE(w);
    w->run();
    EXPECT_EQ(w->failedTargets(), c.failed);
    EXPECT_EQ(w->anyFailed(), std::find(c.failed.begin(), c.failed.end(), true) != c.failed.end());
    for (u32 i = 0; i < c.failed.size(); ++i) {
      if (c.failed[i] && c.drives[i] == 4) {
        EXPECT_NE(w->failures()[i], "") << i;
      }
    }
  }
  // The volume beside the lost one was mended all the same.
  EXPECT_EQ(drivetest::readBytes(lostTwo, twoParts[1].start * 512 + 28, 4),
            drivetest::readBytes(two, twoParts[1].start * 512 + 28, 4));
  EXPECT_NE(drivetest::readBytes(two, twoParts[1].start * 512 + 28, 4), std::vector<unsigned char>(4, 0));
}

// Several targets each take the geometry of their own drive (a drive file
// answers no identify words: the fallback of 1 cylinder, 255 heads and 63
// sectors); the User geometry, when chosen, and a single target keep the
// record as given.
TEST(MbrHelperWorker, SeveralTargetsEachTakeTheirOwnGeometry) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string a = dir.file("a.img"), b = dir.file("b.img");
  ASSERT_TRUE(drivetest::mkdisk(a, "-s 16M --no-fill -p fat16:8M"));
  ASSERT_EQ(run("cp " + shellQuote(a) + " " + shellQuote(b)), 0);
  drivetest::Host host(a + "," + b);
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  struct Case {
    const char* what;
    u32 mode;
    std::vector<u32> drives;
    bool own;
  } cases[] = {
      {"two targets, Normal", chsModeNormal, {0, 1}, true},
      {"two targets, LBA", chsModeLba, {0, 1}, true},
      {"two targets, User", chsModeUser, {0, 1}, false},
      {"one target", chsModeNormal, {1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MbrHelperOptions given;  // no step: nothing is written
    given.chsMode = c.mode;
    const u16 cyl[4] = {1024, 128, 64, 500};
    const u8 heads[4] = {16, 128, 255, 20}, sectors[4] = {63, 63, 63, 30};
    for (int i = 0; i < 4; ++i) {
      given.chsCylinders[i] = cyl[i];
      given.chsHeads[i] = heads[i];
      given.chsSectors[i] = sectors[i];
    }
    std::vector<u64> offsets(c.drives.size(), kAllOnes64);
    Ref<MbrHelperWorker> w = MbrHelperWorker::create(given, c.drives, offsets, nullptr, kKindDrive, nullptr);
    ASSERT_TRUE(w);
    w->run();
    ASSERT_EQ(w->requests().size(), c.drives.size());
    for (const MbrHelperOptions& r : w->requests()) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(u32{r.chsCylinders[i]}, c.own ? 1u : cyl[i]) << i;
        EXPECT_EQ(u32{r.chsHeads[i]}, c.own ? 255u : heads[i]) << i;
        EXPECT_EQ(u32{r.chsSectors[i]}, c.own ? 63u : sectors[i]) << i;
      }
      EXPECT_EQ(u32{r.chsCylinders[3]}, 500u);
      EXPECT_EQ(u32{r.chsHeads[3]}, 20u);
      EXPECT_EQ(u32{r.chsSectors[3]}, 30u);
      EXPECT_EQ(u32{r.chsMode}, c.mode);
    }
    EXPECT_FALSE(w->anyFailed());
  }
}
