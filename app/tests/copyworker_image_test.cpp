// The copy worker's image modes on the boot system, where images live on a
// FAT32 partition through the engine's own drivers: a drive's image is
// written onto a partition of another drive and restored onto a blank one,
// judged by sfdisk, the file-system checkers and the fixture checksums; the
// name checks see the image once it is there.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commandline.h"
#include "app/configuration.h"
#include "app/copyworker.h"
#include "app/kivhw.h"
#include "app/tests/app_testutil.h"
#include "app/tests/drive_testutil.h"
#include "engine/fs/copysource.h"
#include "imaging/backupsettings.h"
#include "imaging/imagecopytask.h"
#include "platform/core/thread.h"

using namespace Orvane14;

namespace {

using testsupport::run;
using testsupport::shellQuote;
using apptest::sha;

// Runs the set-up copy to its end; false when it never ends.
bool runToEnd(const Ref<CopyWorker>& w) {
  for (int i = 0; i < 2400 && !w->isFinished(); ++i) Thd::sleep(50);
  return w->isFinished();
}

Ref<NumList> one(u64 v) {
  Ref<NumList> l = NumList::create();
  l->append(v);
  return l;
}

ImageRequest recorded;
Ref<CopyTask> recordImage(const ImageRequest& request) {
  recorded = request;
  return nullptr;
}

// A worker resolved over `config`, set up with the recorder in place of
// the imaging functions.
bool recordSetup(const Ref<Configuration>& config) {
  recorded = ImageRequest{};
  Ref<CopyWorker> w = CopyWorker::create();
  w->setConfiguration(config);
  w->setImageFactory(recordImage);
  if (!w->resolveSource() || !w->resolveTargets()) return false;
  w->setupCopy();
  return true;
}

}  // namespace

// What the set-up hands the imaging functions per mode, road and options:
// the cache per target count and road, compression, sector images, the
// stored defragmenting information, the folder, alignment and defragging.
TEST(CopyWorkerImages, SettingsPerModeAndRoad) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string src = dir.file("src.img"), place = dir.file("place.img");
  ASSERT_TRUE(drivetest::mkdisk(src, "-s 64M -p fat32:40M"));
  ASSERT_TRUE(drivetest::mkdisk(place, "-s 64M --no-fill -p fat32:40M"));
  const std::string other = dir.file("other.img");
  ASSERT_EQ(run("truncate -s 64M " + shellQuote(other)), 0);
  ASSERT_EQ(run("mkdir " + shellQuote(dir.file("p")) + " " + shellQuote(dir.file("q"))), 0);
  struct Case {
    const char* what;
    bool boot;
    bool restore;
    u32 targets;
    std::vector<std::pair<u32, u64>> options;
    u32 cache;
    u32 compression;
    bool physical, freeAreas, defragInfo;
    u32 alignment;
    bool defragging;
  };
  const std::vector<Case> cases = {
      {"hosted, one place", false, false, 1, {}, 0x200000, 0, false, false, true, 0, false},
      {"hosted, two places", false, false, 2, {}, 0x80000, 0, false, false, true, 0, false},
      {"hosted, compressed", false, false, 1, {{optCompress, 1}}, 0x200000, 1, false, false, true, 0, false},
      {"hosted, sector by sector", false, false, 1, {{optRawImage, 1}}, 0x200000, 0, true, true, false, 0, false},
      {"boot system, one partition", true, false, 1, {}, 0x80000, 0, false, false, true, 0, false},
      {"hosted restore, one target", false, true, 1, {}, 0x200000, 0, false, false, false, 0, false},
      {"hosted restore, two targets, aligned and defragmented", false, true, 2,
       {{optAlignment, 1}, {optDoDefrag, 1}}, 0x80000, 0, false, false, false, 0x100000, true},
      {"boot system restore", true, true, 1, {}, 0x80000, 0, false, false, false, 0, false},
  };
  for (bool boot : {false, true}) {
    const std::string volumes = "C=0:1,P=" + dir.file("p") + ",Q=" + dir.file("q");
    drivetest::Host host(src + "," + place + "," + other, boot ? nullptr : volumes.c_str(), boot);
    KivHW::start();
    KivHW::requestRescan();
    KivHW::waitReady();
    // One real image to restore from: on the place's partition, or in P.
    Ref<Configuration> base = Configuration::create(kOptionCount);
    base->setNum(optSrcType, kKindPartition);
    base->setNum(optDstType, kKindImage);
    base->setNum(optSrcDriveNr, 0);
    base->setNum(optSrcPartNr, 0);
    base->setStr(optDstImageName, String::create("base"));
    if (boot) {
      base->setNumList(optDstDriveNr, one(1));
      base->setNumList(optDstPartNr, one(0));
    } else {
      Ref<StrList> p = StrList::create();
      p->append(String::create("P"));
      base->setStrList(optDstLetter, p);
    }
    applyCommandLineDefaults(base);
    Ref<CopyWorker> maker = CopyWorker::create();
    maker->setConfiguration(base);
    ASSERT_TRUE(maker->resolveSource());
    ASSERT_TRUE(maker->resolveTargets());
    maker->setupCopy();
    ASSERT_TRUE(runToEnd(maker));
    ASSERT_EQ(maker->errorCode(), 0u);
    maker = nullptr;
    for (const Case& c : cases) {
      if (c.boot != boot) continue;
      SCOPED_TRACE(c.what);
      Ref<Configuration> config = Configuration::create(kOptionCount);
      config->setNum(optSrcType, c.restore ? kKindImage : kKindDrive);
      config->setNum(optDstType, c.restore ? kKindDrive : kKindImage);
      if (c.restore) {
        config->setStr(optSrcImageName, String::create("base.img"));
        config->setNum(optSrcDriveNr, boot ? 1 : 0);
        if (boot) config->setNum(optSrcPartNr, 0);
        if (!boot) config->setStr(optSrcLetter, String::create("P"));
        Ref<NumList> drives = NumList::create();
        for (u32 i = 0; i < c.targets; ++i) drives->append(2 - i);
        config->setNumList(optDstDriveNr, drives);
      } else {
        config->setNum(optSrcDriveNr, 0);
        config->setStr(optDstImageName, String::create("new"));
        if (boot) {
          config->setNumList(optDstDriveNr, one(1));
          config->setNumList(optDstPartNr, one(0));
        } else {
          Ref<StrList> letters = StrList::create();
          letters->append(String::create("P"));
          if (c.targets > 1) letters->append(String::create("Q"));
          config->setStrList(optDstLetter, letters);
        }
      }
      for (const auto& [id, value] : c.options) config->setNum(id, value);
      applyCommandLineDefaults(config);
      ASSERT_TRUE(recordSetup(config));
      if (c.restore) {
        ASSERT_TRUE(recorded.restore && recorded.image && recorded.image->asImage());
        ASSERT_TRUE(recorded.targets);
        EXPECT_EQ(recorded.targets->count(), c.targets);
        EXPECT_EQ(recorded.restore->getCacheSize(), c.cache);
        EXPECT_EQ(recorded.restore->getSectorAlignment(), c.alignment);
        EXPECT_EQ(recorded.restore->getDefragging(), c.defragging);
        continue;
      }
      ASSERT_TRUE(recorded.backup && recorded.source);
      if (boot) {
        ASSERT_TRUE(recorded.targets && recorded.targets->count() == 1);
        EXPECT_EQ(recorded.targets->get(0)->volumeOffset(), 2048u);
      } else {
        ASSERT_TRUE(recorded.letters && recorded.letters->count() == c.targets);
        EXPECT_EQ(recorded.letters->get(0), 15u);  // P
        if (c.targets > 1) {
          EXPECT_EQ(recorded.letters->get(1), 16u);
        }
      }
      EXPECT_EQ(recorded.backup->getCacheSize(), c.cache);
      EXPECT_EQ(recorded.backup->getCompression(), c.compression);
      EXPECT_EQ(recorded.backup->isPhysical(), c.physical);
      EXPECT_EQ(recorded.backup->getCopyFreeAreas(), c.freeAreas);
      EXPECT_EQ(recorded.backup->getDefragInfo(), c.defragInfo);
      ASSERT_TRUE(recorded.backup->getFolder());
      EXPECT_EQ(recorded.backup->getFolder()->str(), "Vortaly Images");
    }
  }
}

TEST(CopyWorkerImages, BootSystemImageOfADriveAndItsRestore) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string src = dir.file("src.img"), place = dir.file("place.img"), t = dir.file("t.img");
  ASSERT_TRUE(drivetest::mkdisk(src, "-s 96M -p fat32:40M -p ntfs:24M"));
  ASSERT_TRUE(drivetest::mkdisk(place, "-s 128M --no-fill -p fat32:100M"));
  ASSERT_EQ(run("truncate -s 96M " + shellQuote(t)), 0);
  const std::string sourceSha = sha(src);
  drivetest::Host host(src + "," + place + "," + t, nullptr, true);
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();

  Ref<Configuration> create = Configuration::create(kOptionCount);
  create->setNum(optSrcType, kKindDrive);
  create->setNum(optDstType, kKindImage);
  create->setNum(optSrcDriveNr, 0);
  create->setNumList(optDstDriveNr, one(1));
  create->setNumList(optDstPartNr, one(0));
  create->setStr(optDstImageName, String::create("Nightly"));
  applyCommandLineDefaults(create);
  Ref<CopyWorker> w = CopyWorker::create();
  w->setConfiguration(create);
  ASSERT_TRUE(w->resolveSource());
  ASSERT_TRUE(w->resolveTargets());
  EXPECT_TRUE(w->targetImageNameFree());
  w->setupCopy();
  ASSERT_TRUE(w->hasTask());
  ASSERT_FALSE(w->refusedAtSetup()) << w->errorCode();
  ASSERT_TRUE(runToEnd(w));
  EXPECT_EQ(w->errorCode(), 0u);
  EXPECT_TRUE(w->copyPassDone());
  w->releaseVolumes();
  // The name is taken now, in any case, with or without ".img".
  for (const char* name : {"nightly", "NIGHTLY.IMG"}) {
    create->setStr(optDstImageName, String::create(name));
    EXPECT_FALSE(w->targetImageNameFree()) << name;
  }
  EXPECT_EQ(apptest::checkFat(place, 2048, 204800, dir.file("place.vol")), 0);

  Ref<Configuration> restore = Configuration::create(kOptionCount);
  restore->setNum(optSrcType, kKindImage);
  restore->setNum(optDstType, kKindDrive);
  restore->setNum(optSrcDriveNr, 1);
  restore->setNum(optSrcPartNr, 0);
  restore->setNumList(optDstDriveNr, one(2));
  applyCommandLineDefaults(restore);
  Ref<CopyWorker> r = CopyWorker::create();
  r->setConfiguration(restore);
  // The image list names the image with its ".img".
  restore->setStr(optSrcImageName, String::create("Nightly"));
  ASSERT_TRUE(r->resolveSource());
  EXPECT_FALSE(r->sourceImageExists());
  restore->setStr(optSrcImageName, String::create("nightly.img"));
  ASSERT_TRUE(r->resolveSource());
  ASSERT_TRUE(r->resolveTargets());
  EXPECT_TRUE(r->sourceImageExists());
  ASSERT_TRUE(r->createCopySources());
  EXPECT_TRUE(r->createCopySources()->asImage());
  r->setupCopy();
  ASSERT_TRUE(r->hasTask());
  ASSERT_FALSE(r->refusedAtSetup()) << r->errorCode();
  ASSERT_TRUE(runToEnd(r));
  EXPECT_EQ(r->errorCode(), 0u);
  EXPECT_TRUE(r->releaseVolumes());
  r = nullptr;
  w = nullptr;

  EXPECT_EQ(run("sfdisk --verify " + shellQuote(t) + " 2>&1 | grep -q 'No errors detected'"), 0);
  std::string dump;
  ASSERT_EQ(run("sfdisk -d " + shellQuote(t) + " | grep start= | sed 's/.*start= *\\([0-9]*\\).*/\\1/'", &dump), 0);
  std::vector<unsigned long> starts;
  for (size_t at = 0; at < dump.size();) {
    size_t nl = dump.find('\n', at);
    std::string line = dump.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty()) starts.push_back(std::stoul(line));
    at = nl == std::string::npos ? dump.size() : nl + 1;
  }
  ASSERT_EQ(starts.size(), 2u) << dump;
  const std::string judge = testsupport::sourceDir() + "/app/tests/judge_volume.sh";
  const struct {
    const char* fs;
    unsigned long sectors;
    int n;
  } volumes[] = {{"fat32", 81920, 1}, {"ntfs", 49152, 2}};
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(volumes[k].fs);
    EXPECT_EQ(run("bash " + shellQuote(judge) + " " + shellQuote(t) + " " + std::to_string(starts[k]) + " " +
                  std::to_string(volumes[k].sectors) + " " + volumes[k].fs + " " +
                  shellQuote(src + ".p" + std::to_string(volumes[k].n) + ".sha256") + " >/dev/null 2>&1"),
              0);
  }
  EXPECT_EQ(sha(src), sourceSha);
}

// A place whose root directory has one unreadable sector, behind which its
// "Vortaly Images" folder stands, with free slots in front of it: the image
// fails with a code, and the volume holds one folder of that name and
// passes fsck.fat -n (the walk once took the sector for the end of the
// root and made a second folder in the free slots).
TEST(CopyWorkerImages, PlaceWithAnUnreadableRootSectorFails) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string src = dir.file("src.img"), place = dir.file("place.img"), empty = dir.file("empty");
  ASSERT_TRUE(drivetest::mkdisk(src, "-s 64M -p fat32:40M"));
  ASSERT_TRUE(drivetest::mkdisk(place, "-s 64M --no-fill -p fat32:40M"));
  ASSERT_EQ(run("touch " + shellQuote(empty)), 0);
  // The label, then six files of three entries each: the folder's entries
  // lie in the root's second sector; two files go again, which frees six
  // slots in the first.
  const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
  const std::string volume = shellQuote(place + "@@1M");
  for (int i = 1; i <= 6; ++i) {
    ASSERT_EQ(run(mtools + "mcopy -i " + volume + " " + shellQuote(empty) + " '::a long file name " +
                  std::to_string(i) + "'"),
              0);
  }
  ASSERT_EQ(run(mtools + "mmd -i " + volume + " '::Vortaly Images'"), 0);
  ASSERT_EQ(run(mtools + "mdel -i " + volume + " '::a long file name 2' '::a long file name 3'"), 0);
  const std::string before = testsupport::readFile(place);
  const size_t at = before.find("VORTAL~1   \x10");
  ASSERT_NE(at, std::string::npos);
  const size_t badSector = at / 512;
  ASSERT_EQ(before.find("VORTAL~"), at);

  // The program's logs go to its working directory: the test's own here,
  // until the copy is over (also when it fails).
  struct InDirectory {
    explicit InDirectory(const std::string& path) : previous(getcwd(nullptr, 0)) { entered = chdir(path.c_str()) == 0; }
    ~InDirectory() {
      if (previous && entered && chdir(previous) != 0) ADD_FAILURE() << "cannot return to " << previous;
      free(previous);
    }
    char* previous;
    bool entered = false;
  };
  {
    InDirectory here(dir.path());
    ASSERT_TRUE(here.previous && here.entered);
    drivetest::Host host(src + "," + place + "#bad=" + std::to_string(badSector), nullptr, true);
    KivHW::start();
    KivHW::requestRescan();
    KivHW::waitReady();
    Ref<Configuration> create = Configuration::create(kOptionCount);
    create->setNum(optSrcType, kKindPartition);
    create->setNum(optDstType, kKindImage);
    create->setNum(optSrcDriveNr, 0);
    create->setNum(optSrcPartNr, 0);
    create->setNumList(optDstDriveNr, one(1));
    create->setNumList(optDstPartNr, one(0));
    create->setStr(optDstImageName, String::create("blocked"));
    applyCommandLineDefaults(create);
    Ref<CopyWorker> w = CopyWorker::create();
    w->setConfiguration(create);
    ASSERT_TRUE(w->resolveSource());
    ASSERT_TRUE(w->resolveTargets());
    w->setupCopy();
    if (w->hasTask() && !w->refusedAtSetup()) {
      ASSERT_TRUE(runToEnd(w));
    }
    // The image's folder cannot be looked up, so its writer is never made.
    EXPECT_EQ(w->errorCode(), static_cast<u32>(ImageError::SetupFailed));
    w->releaseVolumes();
  }
  const std::string logs = testsupport::readFile(dir.file("imaging.log")) + testsupport::readFile(dir.file("sparsa.log"));
  EXPECT_NE(logs.find("ERROR] FAT: a directory on the way to Vortaly Images"), std::string::npos) << logs;
  const std::string after = testsupport::readFile(place);
  EXPECT_EQ(apptest::occurrences(after, "VORTAL~"), 1u);
  std::string fsck;
  EXPECT_EQ(apptest::checkFat(place, 2048, 81920, dir.file("place.vol"), &fsck), 0) << fsck;
  EXPECT_EQ(fsck.find("Duplicate"), std::string::npos) << fsck;
}
