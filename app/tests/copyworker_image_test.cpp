// The copy worker's image modes on the boot system, where images live on a
// FAT32 partition through the engine's own drivers: a drive's image is
// written onto a partition of another drive and restored onto a blank one,
// judged by sfdisk, the file-system checkers and the fixture checksums; the
// name checks see the image once it is there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commandline.h"
#include "app/configuration.h"
#include "app/copyworker.h"
#include "app/kivhw.h"
#include "app/tests/drive_testutil.h"
#include "engine/fs/copysource.h"
#include "platform/core/thread.h"

using namespace Orvane14;

namespace {

using testsupport::run;
using testsupport::shellQuote;

std::string sha(const std::string& path) {
  std::string out;
  run("sha256sum " + shellQuote(path) + " | cut -c1-64", &out);
  return out;
}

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

}  // namespace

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
  const std::string vol = dir.file("place.vol");
  EXPECT_EQ(run("dd if=" + shellQuote(place) + " of=" + shellQuote(vol) +
                " bs=512 skip=2048 count=204800 status=none && fsck.fat -n " + shellQuote(vol) + " >/dev/null 2>&1"),
            0);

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
