// The copy worker over the drive database (its own thread): progress
// figures from a scripted task and a scripted tick, and the commit of the
// held block 0 when the volumes are released.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/configuration.h"
#include "app/copyworker.h"
#include "app/tests/app_testutil.h"
#include "app/tests/drive_testutil.h"
#include "app/kivhw.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;

namespace {

// A task that answers what the test scripts.
class ScriptedTask : public apptest::IdleTask {
 public:
  static Ref<ScriptedTask> create() { return Ref<ScriptedTask>(new ScriptedTask()); }
  u64 done = 0, total = 0;
  CopyTaskStatus state = CopyTaskStatus::Idle;
  bool verify = false;
  bool finished = false;
  bool passDone = false;

  u64 sectorsToCopy() override { return total; }
  u64 sectorsDone() override { return done; }
  CopyTaskStatus status() override { return state; }
  bool isFinished() override { return finished; }
  bool verifyEnabled() override { return verify; }
  bool verifyStarted() override { return finished && verify; }
  bool copyPassDone() override { return finished || passDone; }
  u64 totalSectors() override { return total; }
  u64 totalSectorsDone() override { return done; }
};

u32 scriptedTick = 0;
u32 tick() { return scriptedTick; }
u32 perSecond() { return 1000; }

struct Poll {
  u32 tick;
  s32 state;
  u64 done, total;
  // What the user did just before this poll, and whether the copy pass
  // was done by then.
  enum Act { kNone, kPause, kResume } act = kNone;
  bool passDone = false;
};

}  // namespace

// Each row: the source's sector size, the tick at startTimer, the polls, and
// the figures after the last one.
TEST(CopyWorkerProgress, FiguresFromTheTaskAndTheTick) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  std::string a = dir.file("a.img"), b = dir.file("b.img");
  ASSERT_EQ(testsupport::run("truncate -s 4M " + a + " " + b), 0);
  drivetest::Host host(a + "," + b + "#sector=4096");
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();

  struct Case {
    const char* what;
    u32 sourceDrive;  // 0: 512-byte sectors, 1: 4096
    u32 start;
    bool verify, finished;
    std::vector<Poll> polls;
    u32 percent;
    u64 elapsed, speed, remaining;
    const char* text;
    u64 shown = ~0ull;  // sectors done as shown; all ones: as the task says
  };
  const u64 none = ~0ull;
  const std::vector<Case> cases = {
      {"initialising: no phase, no speed", 0, 0, false, false, {{5000, 7, 0, 1000}}, 0, 5, 0, none, "Preparing"},
      {"more done than to copy", 0, 0, false, false, {{1000, 2, 1200, 1000}}, 100, 1, 0, none, "Copying"},
      {"first ten seconds: a speed, no estimate", 0, 0, false, false,
       {{1000, 2, 0, 40960}, {6000, 2, 10240, 40960}}, 25, 6, 1024, none, "Copying"},
      {"4096-byte sectors count eight times as much", 1, 0, false, false,
       {{1000, 2, 0, 40960}, {6000, 2, 10240, 40960}}, 25, 6, 8192, none, "Copying"},
      {"the tick wraps during the copy", 0, 0xFFFFF000u, false, false,
       {{0xFFFFF000u + 1000, 2, 0, 4000}, {static_cast<u32>(0xFFFFF000ull + 21000), 2, 1000, 4000}}, 25, 21, 25, 60,
       "Copying"},
      {"verifying: both passes count", 0, 0, true, false,
       {{1000, 2, 0, 4000}, {21000, 5, 2000, 4000}}, 50, 21, 150, 6, "Verifying"},
      {"idle, not started: no text, no speed", 0, 0, false, false, {{3000, 0, 4000, 4000}}, 100, 3, 0, none, ""},
      // 4096 sectors of 512 bytes in 0.7 s; with verify twice as many.
      {"finished before the first poll, in under a second", 0, 0, false, true, {{700, 0, 4096, 4096}}, 100, 0, 2925, none,
       ""},
      {"finished and verified in under a second", 0, 0, true, true, {{700, 0, 4096, 4096}}, 100, 0, 5851, none, ""},
      {"finished after the passes were seen", 0, 0, false, true,
       {{100, 7, 0, 4096}, {300, 2, 1024, 4096}, {800, 0, 4096, 4096}}, 100, 0, 4096, none, ""},
      // 30 s behind the abort question count for nothing, while the
      // question is up nor after it.
      {"a pause is left out of the elapsed time", 0, 0, false, false,
       {{1000, 2, 0, 40960}, {4000, 2, 2048, 40960, Poll::kPause}, {34000, 2, 2048, 40960},
        {36000, 2, 4096, 40960, Poll::kResume}},
       10, 4, 682, none, "Copying"},
      {"still paused: the clock stands at the pause", 0, 0, false, false,
       {{1000, 2, 0, 40960}, {4000, 2, 2048, 40960, Poll::kPause}, {34000, 2, 2048, 40960}},
       5, 4, 341, none, "Copying"},
      // Finishing, the task counts a few steps of its own: the copy's
      // figures stay.
      {"finishing shows the copy's figures", 0, 0, false, false,
       {{1000, 2, 0, 40960}, {6000, 2, 20480, 40960}, {9000, 8, 90, 159, Poll::kNone, true}}, 100, 9, 2048, none,
       "Finishing", 40960},
      {"finished after finishing steps", 0, 0, false, true,
       {{1000, 2, 0, 40960}, {6000, 2, 20480, 40960}, {9000, 8, 90, 159}, {9500, 0, 159, 159}}, 100, 9, 2409, none,
       "", 40960},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<Configuration> config = Configuration::create(kOptionCount);
    config->setNum(optSrcType, kKindDrive);
    config->setNum(optDstType, kKindDrive);
    config->setNum(optSrcDriveNr, c.sourceDrive);
    Ref<CopyWorker> w = CopyWorker::create();
    w->setConfiguration(config);
    ASSERT_TRUE(w->resolveSource());
    Ref<ScriptedTask> task = ScriptedTask::create();
    task->verify = c.verify;
    task->finished = c.finished;
    w->setTask(task);
    w->setClock({tick, perSecond});
    scriptedTick = c.start;
    w->startTimer();
    for (const Poll& p : c.polls) {
      scriptedTick = p.tick;
      if (p.act == Poll::kPause) w->pause();
      if (p.act == Poll::kResume) w->resume();
      task->state = static_cast<CopyTaskStatus>(p.state);
      task->done = p.done;
      task->total = p.total;
      task->passDone = p.passDone;
      w->progressFigures();
    }
    EXPECT_EQ(w->percent(), c.percent);
    EXPECT_EQ(w->elapsedSeconds(), c.elapsed);
    EXPECT_EQ(w->speed(), c.speed);
    EXPECT_EQ(w->remainingSeconds(), c.remaining);
    EXPECT_EQ(w->statusText()->str(), c.text);
    EXPECT_EQ(w->shownSectorsDone(), c.shown == ~0ull ? task->done : c.shown);
  }
  // Without targets the size queries answer 0 instead of reading past the list.
  Ref<CopyWorker> empty = CopyWorker::create();
  EXPECT_EQ(empty->minTargetSize(), 0u);
  EXPECT_EQ(empty->maxTargetSize(), 0u);
  EXPECT_EQ(empty->errorCode(), 0u);
}

// Block 0 held back during the copy reaches the medium at the release; a
// medium that refuses it makes the release answer false.
TEST(CopyWorkerRelease, HeldBlockZeroIsCommittedOrReported) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  std::string a = dir.file("a.img");
  ASSERT_EQ(testsupport::run("truncate -s 4M " + a), 0);
  drivetest::Host host(a);
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "block 0 refused after the wipe" : "healthy medium");
    Ref<MemBlockDev> mem = MemBlockDev::create(512, 2048);
    Ref<FaultyBlockDev> dev = FaultyBlockDev::create(mem);
    Ref<Drive> target = Drive::create(dev, String::create(failing ? "FAULTY1" : "FAULTY0"));
    ASSERT_TRUE(target);
    u32 index = KivHW::addDrive(target);
    Ref<Configuration> config = Configuration::create(kOptionCount);
    config->setNum(optSrcType, kKindDrive);
    config->setNum(optDstType, kKindDrive);
    config->setNum(optSrcDriveNr, 0);
    Ref<NumList> drives = NumList::create();
    drives->append(index);
    config->setNumList(optDstDriveNr, drives);
    Ref<CopyWorker> w = CopyWorker::create();
    w->setConfiguration(config);
    ASSERT_TRUE(w->resolveSource());
    ASSERT_TRUE(w->resolveTargets());
    ASSERT_TRUE(w->wipeFirstBlocks());
    if (failing) dev->failWrites(0, 0);
    std::vector<u8> table(512, 0x5A);
    ASSERT_EQ(target->write(0, 1, table.data()), 1u);  // held back, not on the medium yet
    std::vector<u8> onMedium(512, 0);
    ASSERT_EQ(mem->read(0, 1, onMedium.data()), 1u);
    EXPECT_NE(onMedium, table);
    EXPECT_EQ(w->releaseVolumes(), !failing);
    ASSERT_EQ(mem->read(0, 1, onMedium.data()), 1u);
    EXPECT_EQ(onMedium == table, !failing);
  }
}

namespace {

CloneRequest recorded;
Ref<CopyTask> recordClone(const CloneRequest& request) {
  recorded = request;
  return ScriptedTask::create();
}

}  // namespace

// What the set-up hands the clone task, per mode and option: buffer,
// threshold, alignment, the copy of unpartitioned space, and the source and
// target media (whole drives, partitions at their start, sector areas).
TEST(CopyWorkerSetup, CloneRequestsPerModeAndOptions) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  std::string a = dir.file("a.img"), b = dir.file("b.img");
  ASSERT_TRUE(drivetest::mkdisk(a, "-s 16M -p raw:4M -p raw:4M"));
  ASSERT_TRUE(drivetest::mkdisk(b, "-s 16M -p raw:4M -p raw:4M"));
  drivetest::Host host(a + "," + b);
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  struct Case {
    const char* what;
    u32 srcKind, dstKind;
    s32 srcPart, dstPart;
    u64 thresholdActive, thresholdValue, alignment, freeSpace, srcArea;
    u32 wantThreshold, wantAlignment;
    bool wantFreeSpace;
    u64 wantSourceOffset, wantTargetOffset;
    u64 wantSourceBlocks;  // of the source medium's device
  };
  const u64 whole = ~0ull;
  const std::vector<Case> cases = {
      {"drive to drive, defaults off", 1, 1, -1, -1, 0, 77, 0, 0, 0, 0, 0, false, whole, whole, 32768},
      {"threshold and alignment on", 1, 1, -1, -1, 1, 77, 1, 1, 0, 77, 0x100000, true, whole, whole, 32768},
      {"threshold value without its switch", 1, 1, -1, -1, 0, 500, 0, 0, 0, 0, 0, false, whole, whole, 32768},
      {"partition to partition", 2, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, false, 2048, 10240, 32768},
      {"a sector area of the source partition", 2, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, false, 0, 10240, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<Configuration> config = Configuration::create(kOptionCount);
    config->setNum(optSrcType, c.srcKind);
    config->setNum(optDstType, c.dstKind);
    config->setNum(optSrcDriveNr, 0);
    if (c.srcPart >= 0) config->setNum(optSrcPartNr, static_cast<u64>(c.srcPart));
    Ref<NumList> drives = NumList::create(), parts = NumList::create();
    drives->append(1);
    parts->append(c.dstPart >= 0 ? static_cast<u64>(c.dstPart) : kOptionMissing);
    config->setNumList(optDstDriveNr, drives);
    if (c.dstPart >= 0) config->setNumList(optDstPartNr, parts);
    config->setNum(optErrorThresholdActive, c.thresholdActive);
    config->setNum(optErrorThresholdValue, c.thresholdValue);
    config->setNum(optAlignment, c.alignment);
    config->setNum(optInterpartitions, c.freeSpace);
    config->setNum(optSrcArea, c.srcArea);
    config->setNum(optSrcAreaStart, 10);
    config->setNum(optSrcAreaEnd, 109);
    config->setNum(optDstArea, 0);
    for (u32 id : {optVerify, optBrisola, optDoDefrag, optSparsa}) config->setNum(id, 0);
    Ref<CopyWorker> w = CopyWorker::create();
    w->setConfiguration(config);
    w->setCloneFactory(recordClone);
    ASSERT_TRUE(w->resolveSource());
    ASSERT_TRUE(w->resolveTargets());
    recorded = CloneRequest{};
    w->setupCopy();
    ASSERT_TRUE(w->hasTask());
    EXPECT_FALSE(w->refusedAtSetup());
    EXPECT_EQ(recorded.bufferBytes, 0x80000u);
    EXPECT_TRUE(recorded.overlapped);
    // -SMART:OFF here, and a source that was never locked can change under
    // the copy: every sector either way.
    EXPECT_TRUE(recorded.copyEverySector);
    EXPECT_EQ(recorded.errorThreshold, c.wantThreshold);
    EXPECT_EQ(recorded.alignmentBytes, c.wantAlignment);
    EXPECT_EQ(recorded.copyInterPartition, c.wantFreeSpace);
    ASSERT_TRUE(recorded.source && recorded.targets && recorded.targets->count() == 1);
    EXPECT_EQ(recorded.source->volumeOffset(), c.wantSourceOffset);
    EXPECT_EQ(recorded.source->device()->blockCount(), c.wantSourceBlocks);
    EXPECT_EQ(recorded.targets->get(0)->volumeOffset(), c.wantTargetOffset);
  }
}

// The clean-up after a copy: media marks go from whole target drives only,
// and a wipe leaves nothing to find in what the copy wrote (a drive's table
// and volumes, or one partition), while everything else stays as it was.
TEST(CopyWorkerCleanUp, MediaMarksAndWipesStayInsideTheirTargets) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  using testsupport::run;
  using testsupport::shellQuote;
  const std::string src = dir.file("src.img"), t1 = dir.file("t1.img"), t2 = dir.file("t2.img");
  ASSERT_EQ(run("truncate -s 4M " + shellQuote(src)), 0);
  using apptest::sha;
  auto dump = [](const std::string& path) {
    std::string out;
    return run("sfdisk -d " + shellQuote(path) + " 2>/dev/null", &out) == 0 ? out : std::string();
  };
  // fsck.fat passes on partition k (0 or 1) of a target.
  auto fatClean = [](const std::string& path, int k) {
    const std::string vol = path + ".vol";
    const bool ok = apptest::checkFat(path, 2048 + 81920ul * static_cast<unsigned long>(k), 81920, vol) == 0;
    run("rm -f " + shellQuote(vol));
    return ok;
  };
  const std::vector<unsigned char> mark(512, 0x5A);
  struct Case {
    const char* what;
    u32 kind;
    s32 partition;  // of the second partition's letter, or -1 for whole drives
    bool removeMedia;
    // After the clean-up and the release: block 3 zeroed, the table, and
    // which of the two volumes are intact.
    bool markGone, tableKept, firstIntact, secondIntact;
  };
  const std::vector<Case> cases = {
      {"media marks of whole drives", 1, -1, true, true, true, true, true},
      {"media marks are not touched for partitions", 2, 1, true, false, true, true, true},
      {"a wiped drive", 1, -1, false, false, false, false, false},
      {"a wiped partition", 2, 1, false, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> tables;
    for (const std::string& t : {t1, t2}) {
      ASSERT_TRUE(drivetest::mkdisk(t, "-s 96M --no-fill -p fat32:40M -p fat32:40M"));
      ASSERT_TRUE(drivetest::patch(t, 3 * 512, mark));
      tables[t] = dump(t);
      ASSERT_FALSE(tables[t].empty());
    }
    const std::string shaBefore = sha(t1);
    drivetest::Host host(src + "," + t1 + "," + t2);
    KivHW::start();
    KivHW::requestRescan();
    KivHW::waitReady();
    Ref<Configuration> config = Configuration::create(kOptionCount);
    config->setNum(optSrcType, kKindDrive);
    config->setNum(optDstType, c.kind);
    config->setNum(optSrcDriveNr, 0);
    Ref<NumList> drives = NumList::create(), parts = NumList::create();
    for (u64 d : {1, 2}) {
      drives->append(d);
      parts->append(c.partition >= 0 ? static_cast<u64>(c.partition) : kOptionMissing);
    }
    config->setNumList(optDstDriveNr, drives);
    if (c.partition >= 0) config->setNumList(optDstPartNr, parts);
    Ref<CopyWorker> w = CopyWorker::create();
    w->setConfiguration(config);
    ASSERT_TRUE(w->resolveSource());
    ASSERT_TRUE(w->resolveTargets());
    w->setLockChecks(false, true);
    w->lockVolumes();
    ASSERT_TRUE(w->locksOk());
    if (c.removeMedia) w->removeMedia();
    else w->wipeDiskStructures();
    EXPECT_TRUE(w->releaseVolumes());
    for (const std::string& t : {t1, t2}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(drivetest::readBytes(t, 3 * 512, 512) != mark, c.markGone);
      EXPECT_EQ(dump(t) == tables[t], c.tableKept);
      if (!c.tableKept) {
        EXPECT_EQ(dump(t).find("start="), std::string::npos);
      }
      EXPECT_EQ(fatClean(t, 0), c.firstIntact);
      EXPECT_EQ(fatClean(t, 1), c.secondIntact);
    }
    if (!c.markGone && c.tableKept && c.firstIntact && c.secondIntact) {
      EXPECT_EQ(sha(t1), shaBefore);
    }
  }
}

// On the boot system the set-up hands the drives their tuning bits and
// leaves block 0 of the targets to the copy: nothing is held back or wiped.
TEST(CopyWorkerSetup, BootSystemTunesTheDrivesAndWipesNothing) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  std::string a = dir.file("a.img"), b = dir.file("b.img");
  ASSERT_TRUE(drivetest::mkdisk(a, "-s 16M -p raw:4M"));
  ASSERT_TRUE(drivetest::mkdisk(b, "-s 16M -p raw:4M"));
  const std::vector<unsigned char> table = drivetest::readBytes(b, 0, 512);
  drivetest::Host host(a + "," + b, nullptr, true);
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  Ref<Configuration> config = Configuration::create(kOptionCount);
  config->setNum(optSrcType, kKindDrive);
  config->setNum(optDstType, kKindDrive);
  config->setNum(optSrcDriveNr, 0);
  Ref<NumList> drives = NumList::create();
  drives->append(1);
  config->setNumList(optDstDriveNr, drives);
  for (u32 id = optSrcIrq; id <= optDstCooldown; ++id) config->setNum(id, 0);
  config->setNum(optSrcDma, 1);
  config->setNum(optDstWriteCache, 1);
  config->setNum(optSrcArea, 0);
  config->setNum(optDstArea, 0);
  Ref<CopyWorker> w = CopyWorker::create();
  w->setConfiguration(config);
  w->setCloneFactory(recordClone);
  ASSERT_TRUE(w->resolveSource());
  ASSERT_TRUE(w->resolveTargets());
  w->setupCopy();
  ASSERT_TRUE(w->hasTask());
  EXPECT_EQ(recorded.source->volumeOffset(), ~0ull);
  EXPECT_EQ(recorded.targets->get(0)->volumeOffset(), ~0ull);
  const u32 src = KivHW::drive(0)->flags(), dst = KivHW::drive(1)->flags();
  EXPECT_EQ(src & (BlockDev::kFlagDma | BlockDev::kFlagWriteCache), BlockDev::kFlagDma);
  EXPECT_EQ(dst & (BlockDev::kFlagDma | BlockDev::kFlagWriteCache), BlockDev::kFlagWriteCache);
  EXPECT_EQ(drivetest::readBytes(b, 0, 512), table);
}
