// Images of a drive with FAT32, NTFS and a logical ext4 volume, made through
// the imaging functions (plain, compressed and as a raw sector image) and
// restored onto a drive of the same size, a larger one with grown
// partitions, a smaller one that still holds the used data, and one volume
// onto a partition of another drive. Every target is judged by sfdisk
// --verify, the file-system checkers and the checksum of every file; the
// source's checksum never changes. Damaged and unfinished images are
// refused before anything is written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/clone/multisparsatask.h"
#include "engine/enginelog.h"
#include "engine/fs/copysource.h"
#include "engine/io/medium.h"
#include "imaging/format/imageheader.h"
#include "imaging/places/w32accessor.h"
#include "imaging/tasks/imagingcopytask.h"
#include "imaging/tasks/restoretask.h"
#include "platform/blockdev/device_registry.h"
#include "platform/core/sys.h"
#include "platform/core/thread.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

namespace {

constexpr u32 kDrive = 3;  // D:, the host directory that holds the images
constexpr const char* kDisk = "-s 96M -p fat32:40M -p ntfs:24M -l ext4:16M";

struct Part {
  u64 start = 0, size = 0;
  std::string fs;
  std::string type;  // as sfdisk -d writes it (tableOf only)
  u32 number = 0;
};

// The data partitions of the fixture's layout file.
std::vector<Part> fixtureLayout(const std::string& image) {
  std::vector<Part> out;
  std::istringstream in(testsupport::readFile(image + ".layout"));
  Part p;
  std::string type;
  while (in >> p.number >> p.start >> p.size >> type >> p.fs)
    if (p.fs != "extended") out.push_back(p);
  return out;
}

// The data partitions of a drive image as sfdisk reads them, in start order.
std::vector<Part> tableOf(const std::string& image) {
  std::string out;
  std::vector<Part> parts;
  if (run("PATH=$PATH:/usr/sbin:/sbin sfdisk -d " + shellQuote(image) + " 2>/dev/null", &out) != 0) return parts;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("start=");
    if (at == std::string::npos) continue;
    const std::string type = line.substr(line.find("type=") + 5, 2);
    if (type == "5," || type == "5" || type == "f," || type == "f" || type == "85") continue;
    Part p;
    p.start = std::stoull(line.substr(at + 6));
    p.size = std::stoull(line.substr(line.find("size=") + 5));
    p.type = type.back() == ',' ? type.substr(0, type.size() - 1) : type;
    parts.push_back(p);
  }
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.start < b.start; });
  return parts;
}

std::string sha(const std::string& path) {
  std::string out;
  run("sha256sum " + shellQuote(path) + " | cut -c1-64", &out);
  return out;
}

// One volume of an image, judged as the field's tools see it.
::testing::AssertionResult volumeIntact(const std::string& image, u64 start, u64 size, const std::string& fs,
                                        const std::string& sums) {
  std::string out;
  const std::string cmd = "bash " + shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") + " " +
                          shellQuote(image) + " " + std::to_string(start) + " " + std::to_string(size) + " " + fs +
                          " " + shellQuote(sums) + " 2>&1";
  if (run(cmd, &out) != 0) return ::testing::AssertionFailure() << fs << " at " << start << ": " << out;
  return ::testing::AssertionSuccess();
}

// Runs a task to its end; false when it does not end in time.
bool runToEnd(const Ref<CopyTask>& task) {
  if (!task) return false;
  task->start();
  for (u32 i = 0; i < 3000 && !task->isFinished(); ++i) Thd::sleep(100);
  if (!task->isFinished()) return false;
  // The clone task calls its completion hook (which finishes a sector
  // image) after it reports the end; its abort waits for that.
  if (refCast<MultiSparsaTaskImpl>(task)) task->abort();
  return true;
}

enum class Kind { Plain, Compressed, Raw };

class Restore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    source_ = dir_->file("source.img");
    const std::string cmd = "bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                            shellQuote(source_) + " " + kDisk + " >/dev/null 2>&1";
    ASSERT_EQ(run(cmd), 0) << cmd;
    sourceSha_ = sha(source_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(getcwd(oldDir_, sizeof oldDir_), nullptr);
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
    root_ = work_.file("root");
    ASSERT_EQ(run("mkdir -p " + shellQuote(root_)), 0);
  }
  void TearDown() override {
    EngineLog::instance()->setOutput(0, Debug::out());
    // What the task logged is the first thing to read when a case fails.
    if (HasFailure()) run("grep -a -E 'ERROR|WARNING' " + shellQuote(work_.file("imaging.log")) + " | tail -40 >&2");
    EXPECT_EQ(chdir(oldDir_), 0);
    drives_.reset();
    volumes_.reset();
    DeviceRegistry::reload();
    EXPECT_EQ(sha(source_), sourceSha_) << "the source changed";
  }

  // Drive 0 is the source; drives 1... are the given targets.
  void useDrives(const std::vector<std::string>& targets) {
    std::string list = source_;
    for (const std::string& t : targets) list += "," + t;
    drives_.reset();
    volumes_.reset();
    drives_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_DRIVES", list.c_str());
    volumes_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_VOLUMES", ("D=" + root_).c_str());
    DeviceRegistry::reload();
  }
  static Ref<Medium> drive(u32 n, u64 volumeOffset = kAllOnes64) {
    const std::string name = "W32_PHYS_BD" + std::to_string(n);
    Ref<BlockDev> dev = BlockDev::create(String::create(name));
    EXPECT_TRUE(dev) << name;
    return Medium::create(dev, volumeOffset, String::create(name));
  }
  std::string blank(const std::string& name, const std::string& size) {
    const std::string path = work_.file(name);
    EXPECT_EQ(run("truncate -s " + size + " " + shellQuote(path)), 0);
    return path;
  }

  // An image of drive 0 (or of its volume at `volumeOffset`) on D:.
  void createImage(Kind kind, const std::string& name, u64 volumeOffset = kAllOnes64, u32 from = 0) {
    Ref<BackupSettings> s = BackupSettings::create();
    s->setName(String::create(name));
    s->setCompression(kind == Kind::Compressed ? 1 : 0);
    s->setPhysical(kind == Kind::Raw);
    s->setDefragInfo(true);
    s->setCopyFreeAreas(false);
    s->setCacheSize(0x40000);
    Ref<TList<u32>> drives = TList<u32>::create();
    drives->append(kDrive);
    Ref<CopyTask> task = ImagingCopyTask::createImageW32(drive(from, volumeOffset), drives, s);
    ASSERT_TRUE(task);
    ASSERT_EQ(task->errorCode(), 0);
    ASSERT_TRUE(runToEnd(task));
    EXPECT_EQ(task->errorCode(), 0);
    EXPECT_EQ(task->readErrors(), 0u);
    EXPECT_EQ(task->totalWriteErrors(), 0u);
  }

  // The restore of image `name` from D: onto the targets; `grow` scales
  // the partitions (per target) through an area list, 0 keeps the image's
  // layout.
  Ref<CopyTask> restore(const std::string& name, const std::vector<Ref<Medium>>& targets,
                        const std::vector<double>& scale = {}, u32 element = kAllOnes32, bool verify = true) {
    Ref<CopySourceImage> src = CopySourceImage::create(kDrive, String::create(name));
    EXPECT_TRUE(src);
    if (!src) return nullptr;
    if (element != kAllOnes32) src->setElement(static_cast<s32>(element));
    Ref<RestoreSettings> s = RestoreSettings::create();
    s->setName(String::create(name));
    s->setVerify(verify);
    s->setCacheSize(0x40000);
    s->setSectorAlignment(0x100000);
    if (!scale.empty()) {
      Ref<TList<AreaInfo>> areas = src->analyzeAreas();
      EXPECT_TRUE(areas);
      for (u32 i = 0; areas && i < areas->count(); ++i) {
        AreaInfo a = areas->get(i);
        a.targetSizes.clear();
        // As the program offers it: never below what the area needs.
        for (double f : scale)
          a.targetSizes.append(
              std::min(a.maxSize, std::max(a.minSize, static_cast<u64>(static_cast<double>(a.currentSize) * f))));
        areas->set(i, a);
      }
      s->setAreaInfoList(areas);
    }
    Ref<TList<Ref<Medium>>> list = TList<Ref<Medium>>::create();
    for (const Ref<Medium>& m : targets) list->append(m);
    return ImagingCopyTask::restoreImage(src, list, s);
  }

  // Every data partition of the source is found intact on the target, in
  // start order.
  void expectDriveIntact(const std::string& target) {
    EXPECT_EQ(run("PATH=$PATH:/usr/sbin:/sbin sfdisk --verify " + shellQuote(target) + " >/dev/null 2>&1"), 0);
    const std::vector<Part> from = fixtureLayout(source_);
    const std::vector<Part> to = tableOf(target);
    ASSERT_EQ(to.size(), from.size());
    for (size_t k = 0; k < from.size(); ++k) {
      EXPECT_TRUE(volumeIntact(target, to[k].start, to[k].size, from[k].fs,
                               source_ + ".p" + std::to_string(from[k].number) + ".sha256"));
    }
    // Each partition keeps its type; FAT types alone follow the restored
    // start (the variant for CHS or LBA addressing).
    const std::vector<Part> was = tableOf(source_);
    ASSERT_EQ(was.size(), to.size());
    for (size_t k = 0; k < was.size(); ++k) {
      const std::string& t = was[k].type;
      if (t == "1" || t == "4" || t == "6" || t == "b" || t == "c" || t == "e") continue;
      EXPECT_EQ(to[k].type, t) << "partition at " << to[k].start;
    }
  }

  static testsupport::TempDir* dir_;
  static std::string source_;
  static std::string sourceSha_;
  testsupport::TempDir work_;
  std::string root_;

 private:
  char oldDir_[PATH_MAX] = {};
  std::unique_ptr<testsupport::ScopedEnv> drives_, volumes_;
};

testsupport::TempDir* Restore::dir_ = nullptr;
std::string Restore::source_;
std::string Restore::sourceSha_;

void expectClean(const Ref<CopyTask>& task) {
  EXPECT_EQ(task->errorCode(), 0);
  EXPECT_EQ(task->readErrors(), 0u);
  EXPECT_EQ(task->totalWriteErrors(), 0u);
  EXPECT_EQ(task->totalVerifyErrors(), 0u);
  EXPECT_TRUE(task->copyPassDone());
}

TEST_F(Restore, DriveImagesOntoDrivesOfEverySize) {
  struct Case {
    const char* what;
    Kind kind;
    const char* size;
    std::vector<double> scale;  // empty: the image's own layout
  };
  const Case cases[] = {
      {"plain onto the same size", Kind::Plain, "96M", {}},
      {"compressed onto a larger drive, partitions grown", Kind::Compressed, "160M", {1.5}},
      {"compressed onto a smaller drive that holds the used data", Kind::Compressed, "80M", {0.85}},
      {"raw sector image onto the same size", Kind::Raw, "96M", {}},
  };
  u32 k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "disk" + std::to_string(k) + ".img";
    const std::string target = blank("target" + std::to_string(k++) + ".img", c.size);
    useDrives({target});
    createImage(c.kind, name);
    if (HasFatalFailure()) return;
    Ref<CopyTask> task = restore(name, {drive(1)}, c.scale);
    ASSERT_TRUE(task);
    ASSERT_TRUE(runToEnd(task));
    expectClean(task);
    expectDriveIntact(target);
  }
}

TEST_F(Restore, OneVolumeOntoAVolumeOfAnotherDrive) {
  const std::vector<Part> from = fixtureLayout(source_);
  ASSERT_EQ(from.size(), 3u);
  // The NTFS volume alone, onto the second partition of a drive that has
  // two of its own; the first one is left as it was.
  const std::string target = blank("vtarget.img", "96M");
  ASSERT_EQ(run("printf 'label: dos\\n2048,30720,c\\n32768,,7\\n' | PATH=$PATH:/usr/sbin:/sbin sfdisk -q " +
                shellQuote(target) + " >/dev/null 2>&1 && dd if=/dev/urandom of=" + shellQuote(target) +
                " bs=512 seek=2048 count=30720 conv=notrunc status=none"),
            0);
  const std::string firstBefore = [&] {
    std::string out;
    run("dd if=" + shellQuote(target) + " bs=512 skip=2048 count=30720 status=none | sha256sum", &out);
    return out;
  }();
  useDrives({target});
  createImage(Kind::Compressed, "ntfs.img", from[1].start);
  if (HasFatalFailure()) return;
  Ref<CopyTask> task = restore("ntfs.img", {drive(1, 32768)});
  ASSERT_TRUE(task);
  ASSERT_TRUE(runToEnd(task));
  expectClean(task);
  EXPECT_EQ(run("PATH=$PATH:/usr/sbin:/sbin sfdisk --verify " + shellQuote(target) + " >/dev/null 2>&1"), 0);
  const std::vector<Part> to = tableOf(target);
  ASSERT_EQ(to.size(), 2u);
  EXPECT_TRUE(volumeIntact(target, 32768, from[1].size, "ntfs", source_ + ".p2.sha256"));
  std::string firstAfter;
  run("dd if=" + shellQuote(target) + " bs=512 skip=2048 count=30720 status=none | sha256sum", &firstAfter);
  EXPECT_EQ(firstAfter, firstBefore) << "the neighbouring partition was written";
}

// The image lives on a FAT32 volume of another drive (formatted by the
// imaging functions) and one reading of it restores two drives at once: one
// of the same size with the image's layout, one larger with grown partitions.
TEST_F(Restore, ImageOnAMediumOntoTwoDrivesAtOnce) {
  const std::string holder = blank("holder.img", "128M");
  const std::string same = blank("same.img", "96M");
  const std::string larger = blank("larger.img", "144M");
  useDrives({holder, same, larger});
  ASSERT_TRUE(ImagingCopyTask::format(drive(1)));
  EXPECT_EQ(run("fsck.fat -n " + shellQuote(holder) + " >/dev/null 2>&1"), 0);

  Ref<BackupSettings> b = BackupSettings::create();
  b->setName(String::create("on fat"));
  b->setCompression(1);
  b->setDefragInfo(true);
  b->setCacheSize(0x40000);
  Ref<TList<Ref<Medium>>> stores = TList<Ref<Medium>>::create();
  stores->append(drive(1));
  Ref<CopyTask> create = ImagingCopyTask::createImage(drive(0), stores, b);
  ASSERT_TRUE(runToEnd(create));
  expectClean(create);
  EXPECT_EQ(b->getName()->str(), "on_fat.img");
  EXPECT_EQ(run("fsck.fat -n " + shellQuote(holder) + " >/dev/null 2>&1"), 0) << "the holder's volume is damaged";
  Ref<ImageDescriptorList> listed = ImagingCopyTask::listImages(drive(1));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->count(), 1u);
  EXPECT_EQ(listed->get(0)->name()->str(), "on_fat.img");

  Ref<CopySourceImage> src = CopySourceImage::create(drive(1), String::create("on_fat.img"));
  ASSERT_TRUE(src);
  Ref<RestoreSettings> s = RestoreSettings::create();
  s->setName(String::create("on_fat.img"));
  s->setVerify(true);
  s->setCacheSize(0x40000);
  Ref<TList<AreaInfo>> areas = src->analyzeAreas();
  ASSERT_TRUE(areas);
  for (u32 i = 0; i < areas->count(); ++i) {
    AreaInfo a = areas->get(i);
    a.targetSizes.clear();
    a.targetSizes.append(a.currentSize);
    a.targetSizes.append(std::min(a.maxSize, std::max(a.minSize, a.currentSize * 3 / 2)));
    areas->set(i, a);
  }
  s->setAreaInfoList(areas);
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(drive(2));
  targets->append(drive(3));
  Ref<CopyTask> task = ImagingCopyTask::restoreImage(src, targets, s);
  ASSERT_TRUE(runToEnd(task));
  expectClean(task);
  EXPECT_GT(task->sectorsWritten(0), 0u);
  EXPECT_GT(task->sectorsWritten(1), 0u);
  expectDriveIntact(same);
  expectDriveIntact(larger);
}

// With one partition chosen, a whole drive gets that partition and the boot
// area only, and its table keeps just that partition's entry, in slot 0.
TEST_F(Restore, OnePartitionOfADriveImageOntoAWholeDrive) {
  const std::vector<Part> from = fixtureLayout(source_);
  const std::string target = blank("one.img", "96M");
  useDrives({target});
  createImage(Kind::Plain, "whole.img");
  if (HasFatalFailure()) return;
  // Streams: 0 boot area, 1 FAT32, 2 NTFS, 3 extended boot record, 4 ext4.
  Ref<CopyTask> task = restore("whole.img", {drive(1)}, {}, 2);
  ASSERT_TRUE(runToEnd(task));
  expectClean(task);
  std::string dump;
  run("PATH=$PATH:/usr/sbin:/sbin sfdisk -d " + shellQuote(target) + " 2>/dev/null | grep start=", &dump);
  EXPECT_EQ(dump.find(target + "1 : "), 0u) << dump;
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 1) << dump;
  const std::vector<Part> to = tableOf(target);
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to[0].size, from[1].size);
  EXPECT_TRUE(volumeIntact(target, to[0].start, to[0].size, "ntfs", source_ + ".p2.sha256"));
}

// A volume restored into free space of a drive gets a primary entry of its
// own, active because no other partition is.
TEST_F(Restore, AVolumeInFreeSpaceGetsAPartitionEntry) {
  const std::vector<Part> from = fixtureLayout(source_);
  const std::string target = blank("free.img", "96M");
  ASSERT_EQ(run("printf 'label: dos\\n2048,30720,c\\n' | PATH=$PATH:/usr/sbin:/sbin sfdisk -q " + shellQuote(target) +
                " >/dev/null 2>&1"),
            0);
  useDrives({target});
  createImage(Kind::Compressed, "vol.img", from[1].start);
  if (HasFatalFailure()) return;
  Ref<CopyTask> task = restore("vol.img", {drive(1, 32768)});
  ASSERT_TRUE(runToEnd(task));
  expectClean(task);
  EXPECT_EQ(run("PATH=$PATH:/usr/sbin:/sbin sfdisk --verify " + shellQuote(target) + " >/dev/null 2>&1"), 0);
  std::string dump;
  run("PATH=$PATH:/usr/sbin:/sbin sfdisk -d " + shellQuote(target) + " 2>/dev/null | grep start= | tr -s ' '", &dump);
  EXPECT_NE(dump.find("start= 32768, size= 163840, type=7, bootable"), std::string::npos) << dump;
  EXPECT_TRUE(volumeIntact(target, 32768, from[1].size, "ntfs", source_ + ".p2.sha256"));

  // Free space past what a table entry can name (2^32 sectors): the volume
  // is written, but no entry is made that would name another place; the
  // shortfall is reported.
  const std::string huge = blank("huge.img", "3T");
  ASSERT_EQ(run("printf 'label: dos\\n2048,30720,c\\n' | PATH=$PATH:/usr/sbin:/sbin sfdisk -q " + shellQuote(huge) +
                " >/dev/null 2>&1"),
            0);
  std::string before;
  run("dd if=" + shellQuote(huge) + " bs=512 count=1 status=none | sha256sum", &before);
  useDrives({huge});
  const u64 far = (u64{1} << 32) + 2048;
  Ref<CopyTask> beyond = restore("vol.img", {drive(1, far)}, {}, kAllOnes32, false);
  ASSERT_TRUE(runToEnd(beyond));
  EXPECT_GT(beyond->totalWriteErrors(), 0u) << "a partition the table cannot hold was reported as made";
  std::string after;
  run("dd if=" + shellQuote(huge) + " bs=512 count=1 status=none | sha256sum", &after);
  EXPECT_EQ(after, before) << "sector 0 was changed";
  EXPECT_TRUE(volumeIntact(huge, far, from[1].size, "ntfs", source_ + ".p2.sha256"));
}

// The CHS bytes of the entry a restore makes in free space follow a drive
// of 16 heads and 63 sectors a track; a sector past cylinder 1023 gets that
// geometry's last address (1023/15/63), the mark for "use the LBA fields".
// The volume's boot sector learns its new start.
TEST_F(Restore, ANewEntryGetsTheCylinderHeadSectorOfItsSectors) {
  struct Case {
    u64 start;
    std::string firstChs, lastChs;  // head, sector | cylinder bits 8-9, cylinder bits 0-7
  };
  const Case cases[] = {
      {32768, "08 09 20", "0f ff ff"},    // 32/8/9, and an end past cylinder 1023
      {1048576, "0f ff ff", "0f ff ff"},  // cylinder 1040: past what CHS can name
  };
  const std::vector<Part> from = fixtureLayout(source_);
  useDrives({});
  createImage(Kind::Compressed, "vol.img", from[1].start);
  if (HasFatalFailure()) return;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const std::string target = blank("far.img", "1G");
    ASSERT_EQ(run("printf 'label: dos\\n2048,30720,c\\n' | PATH=$PATH:/usr/sbin:/sbin sfdisk -q " +
                  shellQuote(target) + " >/dev/null 2>&1"),
              0);
    useDrives({target});
    Ref<CopyTask> task = restore("vol.img", {drive(1, c.start)});
    ASSERT_TRUE(runToEnd(task));
    expectClean(task);
    // The second entry of the table: CHS bytes at 1-3 (first) and 5-7 (last).
    std::string entry;
    run("od -An -tx1 -j463 -N7 " + shellQuote(target) + " | tr -s ' ' | sed 's/^ //'", &entry);
    EXPECT_EQ(entry, c.firstChs + " 07 " + c.lastChs + "\n");
    // The volume's boot sector says where it now starts (hidden sectors).
    std::string hidden;
    run("od -An -tu4 -j" + std::to_string(c.start * 512 + 28) + " -N4 " + shellQuote(target) + " | tr -d ' '",
        &hidden);
    EXPECT_EQ(hidden, std::to_string(c.start) + "\n");
    EXPECT_TRUE(volumeIntact(target, c.start, from[1].size, "ntfs", source_ + ".p2.sha256"));
    ASSERT_EQ(run("rm -f " + shellQuote(target)), 0);
  }
}

// An image that was not finished, and a target too small for the image's
// layout, are refused before anything is written; a damaged stream is
// counted, never passed over.
TEST_F(Restore, DamagedUnfinishedAndOversizedImagesAreNotRestoredSilently) {
  const std::string target = blank("t.img", "96M");
  const std::string small = blank("small.img", "60M");
  useDrives({target, small});
  createImage(Kind::Compressed, "d.img");
  if (HasFatalFailure()) return;
  const std::string dir = root_ + "/Vortaly Images/d.img";
  const std::string blankSha = sha(target);

  SCOPED_TRACE("a target smaller than the image's layout, no sizes chosen");
  {
    const std::string smallSha = sha(small);
    Ref<CopyTask> task = restore("d.img", {drive(2)});
    ASSERT_TRUE(runToEnd(task));
    EXPECT_EQ(static_cast<u32>(task->errorCode()), 0x80001001u);
    // Refused, with the reason, and no pass said to be done.
    Ref<TaskRefusal> refusal = refCast<TaskRefusal>(task);
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->refusedBeforeWriting());
    ASSERT_TRUE(refusal->refusalReason());
    EXPECT_NE(refusal->refusalReason()->str().find("does not fit the target"), std::string::npos)
        << refusal->refusalReason()->str();
    EXPECT_EQ(refusal->refusalTarget(), 0u);
    EXPECT_FALSE(task->copyPassDone());
    EXPECT_EQ(task->totalWriteErrors(), 0u) << "a refused target counts no write errors";
    EXPECT_EQ(sha(small), smallSha) << "the small target was written";
  }

  SCOPED_TRACE("a stream with a flipped byte in its compressed data");
  {
    std::string file;
    run("cd " + shellQuote(dir) + " && ls -S | grep -v -e '\\.ix$' -e '\\.img$' -e ini -e ico | head -1", &file);
    while (!file.empty() && file.back() == '\n') file.pop_back();
    ASSERT_FALSE(file.empty());
    const std::string path = dir + "/" + file;
    const std::string keep = work_.file("keep.bin");
    ASSERT_EQ(run("cp " + shellQuote(path) + " " + shellQuote(keep)), 0);
    ASSERT_EQ(run("size=$(stat -c %s " + shellQuote(path) + "); printf '\\x5a' | dd of=" + shellQuote(path) +
                  " bs=1 seek=$((size / 2)) conv=notrunc status=none"),
              0);
    Ref<CopyTask> task = restore("d.img", {drive(1)});
    ASSERT_TRUE(runToEnd(task));
    EXPECT_GT(task->readErrors(), 0u) << "the damage went unnoticed";
    ASSERT_EQ(run("cp " + shellQuote(keep) + " " + shellQuote(path)), 0);
  }

  SCOPED_TRACE("an image whose stream is marked unfinished");
  {
    run("dd if=/dev/zero of=" + shellQuote(target) + " bs=1M count=96 conv=notrunc status=none");
    const std::string zeroSha = sha(target);
    Ref<W32FileSys> fs = W32FileSys::create();
    Ref<ImageStore> store = ImageStore::create(W32FileAccessorFactory::create(fs, kDrive), String::create("Vortaly Images"));
    Ref<ImageFile> image = store->openImage(String::create("d.img"));
    ASSERT_TRUE(image);
    image->header()->stream(2)->setIncomplete();
    Ref<testsupport::CaptureStrm> out = testsupport::CaptureStrm::create();
    ASSERT_TRUE(image->header()->save(out));
    ASSERT_TRUE(testsupport::writeFile(dir + "/d.img", out->text()));
    Ref<CopyTask> task = restore("d.img", {drive(1)});
    ASSERT_TRUE(task);
    EXPECT_EQ(static_cast<u32>(task->errorCode()), 0x80001003u);
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(sha(target), zeroSha) << "an unfinished image was written";
  }
  (void)blankSha;
}

// A volume image onto a blank whole drive: the drive gets a table with the
// one partition and, its code area being empty, the embedded boot code.
TEST_F(Restore, AVolumeImageOntoABlankDriveGetsATableAndBootCode) {
  const std::vector<Part> from = fixtureLayout(source_);
  const std::string target = blank("blankdrive.img", "64M");
  useDrives({target});
  createImage(Kind::Plain, "fat.img", from[0].start);
  if (HasFatalFailure()) return;
  Ref<CopyTask> task = restore("fat.img", {drive(1)});
  ASSERT_TRUE(runToEnd(task));
  expectClean(task);
  EXPECT_EQ(run("PATH=$PATH:/usr/sbin:/sbin sfdisk --verify " + shellQuote(target) + " >/dev/null 2>&1"), 0);
  const std::vector<Part> to = tableOf(target);
  ASSERT_EQ(to.size(), 1u);
  EXPECT_TRUE(volumeIntact(target, to[0].start, to[0].size, "fat32", source_ + ".p1.sha256"));
  const std::string code = testsupport::readFile(testsupport::sourceDir() + "/resources/__bootload.mbr.13.com");
  const std::string sector0 = testsupport::readFile(target).substr(0, 512);
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(sector0.substr(0, code.size()), code);
  EXPECT_EQ(sector0.substr(510), "\x55\xAA");
}

// Requests the imaging functions refuse before any task runs, and the size
// estimates of drives whose volumes are not recognised.
TEST_F(Restore, RefusalsAndEstimates) {
  const std::string target = blank("r.img", "96M");
  const std::string rawDisk = work_.file("raw.img");
  ASSERT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                shellQuote(rawDisk) + " -s 32M -p fat16:8M -p raw:16M >/dev/null 2>&1"),
            0);
  useDrives({target, rawDisk});
  auto settings = [](const char* name, u32 cache) {
    Ref<BackupSettings> s = BackupSettings::create();
    s->setName(String::create(name));
    s->setCacheSize(cache);
    return s;
  };
  Ref<TList<u32>> d = TList<u32>::create();
  d->append(kDrive);
  Ref<TList<Ref<Medium>>> onDrive1 = TList<Ref<Medium>>::create();
  onDrive1->append(drive(1));
  ASSERT_TRUE(ImagingCopyTask::format(drive(1)));
  // A volume image whose buffer share is below one page is refused; an
  // image already there is not overwritten.
  Ref<CopyTask> small = ImagingCopyTask::createImage(drive(0), onDrive1, settings("tiny", 0x800));
  ASSERT_TRUE(small);
  EXPECT_EQ(static_cast<u32>(small->errorCode()), 0x80001004u);
  EXPECT_TRUE(small->isFinished());
  createImage(Kind::Plain, "twice.img");
  if (HasFatalFailure()) return;
  Ref<CopyTask> again = ImagingCopyTask::createImageW32(drive(0), d, settings("twice", 0x40000));
  EXPECT_EQ(static_cast<u32>(again->errorCode()), 0x80001002u);
  // A restore needs an image source.
  Ref<CopySource> device = CopySourceDevice::create(drive(0));
  ASSERT_TRUE(device);
  EXPECT_FALSE(ImagingCopyTask::restoreImage(device, onDrive1, RestoreSettings::create()));
  // A restore whose buffer cannot hold a page per target and one for the
  // image is refused.
  Ref<CopySourceImage> src = CopySourceImage::create(kDrive, String::create("twice.img"));
  ASSERT_TRUE(src);
  Ref<RestoreSettings> rs = RestoreSettings::create();
  rs->setName(String::create("twice.img"));
  rs->setCacheSize(0x800);
  Ref<CopyTask> tiny = ImagingCopyTask::restoreImage(src, onDrive1, rs);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(static_cast<u32>(tiny->errorCode()), 0x80001004u);

  // A partition whose volume is not recognised is stored whole, and is
  // estimated whole.
  const std::vector<Part> parts = fixtureLayout(rawDisk);
  ASSERT_EQ(parts.size(), 2u);
  const u64 analysed = ImagingCopyTask::estimateImageSize(drive(2), true, false);
  const u64 whole = ImagingCopyTask::estimateImageSize(drive(2), false, false);
  EXPECT_EQ(whole, (parts[0].size + parts[1].size) + (parts[0].size + parts[1].size) / 200);
  EXPECT_GE(analysed, parts[1].size);
  EXPECT_LT(analysed, whole);
}

// An image of a device that holds one volume and no partition table goes
// back to sector 0 of a drive of the same size, without a table.
TEST_F(Restore, AnUnpartitionedDeviceOntoADriveOfTheSameSize) {
  const std::string volume = work_.file("bare.img");
  ASSERT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " --volume -o " +
                shellQuote(volume) + " -t fat32 -s 40M >/dev/null 2>&1"),
            0);
  const std::string target = blank("bare-target.img", "40M");
  useDrives({volume, target});
  createImage(Kind::Compressed, "bare.img", kAllOnes64, 1);
  if (HasFatalFailure()) return;
  Ref<CopyTask> task = restore("bare.img", {drive(2)});
  ASSERT_TRUE(runToEnd(task));
  expectClean(task);
  EXPECT_TRUE(volumeIntact(target, 0, 81920, "fat32", volume + ".vol.sha256"));
}

// A restore paused, resumed and paused again ends on abort, with nothing
// left running.
TEST_F(Restore, APausedRestoreEndsOnAbort) {
  const std::string target = blank("paused.img", "96M");
  useDrives({target});
  createImage(Kind::Compressed, "p.img");
  if (HasFatalFailure()) return;
  Ref<CopyTask> task = restore("p.img", {drive(1)});
  ASSERT_TRUE(task);
  task->start();
  task->pause();
  Thd::sleep(20);
  task->resume();
  task->pause();
  task->abort();
  EXPECT_TRUE(task->isFinished());
  EXPECT_EQ(task->errorCode(), 0);
}

// A raw sector image written through a loopback device into a FAT32 volume
// of another drive, and restored from there by the clone task.
TEST_F(Restore, ARawImageOnAMediumOntoADrive) {
  const std::string holder = blank("rawholder.img", "128M");
  const std::string target = blank("rawtarget.img", "96M");
  useDrives({holder, target});
  ASSERT_TRUE(ImagingCopyTask::format(drive(1)));
  Ref<BackupSettings> b = BackupSettings::create();
  b->setName(String::create("raw"));
  b->setPhysical(true);
  b->setCacheSize(0x40000);
  Ref<TList<Ref<Medium>>> stores = TList<Ref<Medium>>::create();
  stores->append(drive(1));
  Ref<CopyTask> create = ImagingCopyTask::createImage(drive(0), stores, b);
  ASSERT_TRUE(runToEnd(create));
  expectClean(create);
  std::string fsck;
  EXPECT_EQ(run("fsck.fat -n " + shellQuote(holder) + " 2>&1", &fsck), 0) << fsck;
  Ref<CopySourceImage> src = CopySourceImage::create(drive(1), String::create("raw.img"));
  ASSERT_TRUE(src);
  Ref<RestoreSettings> s = RestoreSettings::create();
  s->setName(String::create("raw.img"));
  s->setCacheSize(0x40000);
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(drive(2));
  Ref<CopyTask> task = ImagingCopyTask::restoreImage(src, targets, s);
  ASSERT_TRUE(runToEnd(task));
  expectClean(task);
  EXPECT_EQ(sha(target), sourceSha_) << "a sector image restores every sector";
}

// Overwriting an image on a Windows drive keeps the old one until the new
// one is complete: an overwrite that never runs leaves the old image as it
// was, one that finishes replaces it.
TEST_F(Restore, AnOverwrittenImageStaysUntilTheNewOneIsComplete) {
  const std::string target = blank("ow-target.img", "96M");
  useDrives({target});
  createImage(Kind::Plain, "ow.img");
  if (HasFatalFailure()) return;
  const std::string dir = root_ + "/Vortaly Images";
  auto listing = [&] {
    std::string out;
    run("ls " + shellQuote(dir) + " | tr '\n' ' '", &out);
    return out;
  };
  auto overwrite = [&] {
    Ref<BackupSettings> s = BackupSettings::create();
    s->setName(String::create("ow.img"));
    s->setCompression(1);
    s->setOverwrite(true);
    s->setCacheSize(0x40000);
    Ref<TList<u32>> d = TList<u32>::create();
    d->append(kDrive);
    return ImagingCopyTask::createImageW32(drive(0), d, s);
  };
  const std::string header = sha(dir + "/ow.img/ow.img");
  {
    Ref<CopyTask> never = overwrite();
    ASSERT_TRUE(never);
    EXPECT_EQ(never->errorCode(), 0);
    EXPECT_EQ(listing(), "ow.img.replaced ") << "the old image is kept aside while the new one is made";
  }
  EXPECT_EQ(listing(), "ow.img ");
  EXPECT_EQ(sha(dir + "/ow.img/ow.img"), header) << "the old image came back changed";

  Ref<CopyTask> task = overwrite();
  ASSERT_TRUE(runToEnd(task));
  expectClean(task);
  EXPECT_EQ(listing(), "ow.img ");
  EXPECT_NE(sha(dir + "/ow.img/ow.img"), header) << "the new image did not take the old one's place";
  Ref<CopyTask> back = restore("ow.img", {drive(1)});
  ASSERT_TRUE(runToEnd(back));
  expectClean(back);
  expectDriveIntact(target);
}

}  // namespace

// One reading of a compressed image restores two smaller drives of
// different sizes at once, each volume shrunk to its own target: the
// layout the stored blocks are placed by is each target's own, so both
// drives get every volume whole.
TEST_F(Restore, OneImageOntoTwoSmallerDrivesOfDifferentSizes) {
  const std::string a = blank("shrunk-a.img", "80M"), b = blank("shrunk-b.img", "88M");
  useDrives({a, b});
  createImage(Kind::Compressed, "two.img");
  if (HasFatalFailure()) return;
  Ref<CopyTask> task = restore("two.img", {drive(1), drive(2)}, {0.8, 0.9});
  ASSERT_TRUE(task);
  ASSERT_TRUE(runToEnd(task));
  expectClean(task);
  expectDriveIntact(a);
  expectDriveIntact(b);
}
