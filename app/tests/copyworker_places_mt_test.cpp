// The copy worker's own checks, met by any caller that only resolves and
// sets up (as the window does): places that share sectors with the source
// or with each other, a GUID-partitioned source, and a target that refuses
// its wipe after another's block 0 was cleared. A refusal builds no task
// and leaves every target as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/configuration.h"
#include "app/copyworker.h"
#include "app/kivhw.h"
#include "app/tests/app_testutil.h"
#include "app/tests/drive_testutil.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;
using apptest::sha;

namespace {

class NoTask : public apptest::IdleTask {
 public:
  void start() override { started = true; }
  bool isFinished() override { return true; }
  bool started = false;
};

u32 clonesBuilt = 0;
Ref<NoTask> lastTask;
Ref<CopyTask> buildClone(const CloneRequest&) {
  ++clonesBuilt;
  lastTask = Ref<NoTask>(new NoTask());
  return lastTask;
}

Ref<Configuration> cloneOptions(u32 srcKind, u32 dstKind, u64 source, s64 sourcePart, std::vector<u64> targets,
                                s64 targetPart, bool everySector) {
  Ref<Configuration> c = Configuration::create(kOptionCount);
  c->setNum(optSrcType, srcKind);
  c->setNum(optDstType, dstKind);
  c->setNum(optSrcDriveNr, source);
  if (sourcePart >= 0) c->setNum(optSrcPartNr, static_cast<u64>(sourcePart));
  Ref<NumList> drives = NumList::create(), parts = NumList::create();
  for (u64 t : targets) {
    drives->append(t);
    parts->append(targetPart >= 0 ? static_cast<u64>(targetPart) : kOptionMissing);
  }
  c->setNumList(optDstDriveNr, drives);
  if (targetPart >= 0) c->setNumList(optDstPartNr, parts);
  for (u32 id : {optVerify, optBrisola, optDoDefrag, optAlignment, optInterpartitions, optSrcArea, optDstArea,
                 optErrorThresholdActive})
    c->setNum(id, 0);
  c->setNum(optSparsa, everySector ? 0 : 1);
  return c;
}

}  // namespace

// Drives 0 src, 1 a hard link of it, 2 a target, 3 a symbolic link to the
// target, 4 a GUID-partitioned disk, 5 a blank drive of its size, 6 a
// larger one. Each row is resolved and set up as the window would, never
// through the command line.
TEST(CopyWorkerPlaces, EveryCallerMeetsTheChecks) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string src = dir.file("src.img"), hard = dir.file("hard.img"), t = dir.file("t.img"),
                    soft = dir.file("soft.img"), gpt = dir.file("gpt.img"), same = dir.file("same.img"),
                    big = dir.file("big.img");
  ASSERT_TRUE(drivetest::mkdisk(src, "-s 16M -p raw:4M -p raw:4M"));
  ASSERT_TRUE(drivetest::mkdisk(t, "-s 16M -p raw:4M -p raw:4M"));
  ASSERT_EQ(run("ln " + shellQuote(src) + " " + shellQuote(hard) + " && ln -s " + shellQuote(t) + " " +
                shellQuote(soft) + " && truncate -s 16M " + shellQuote(gpt) + " " + shellQuote(same) +
                " && truncate -s 24M " + shellQuote(big) + " && printf 'label: gpt\\nstart=2048, size=8192\\n' | " +
                "sfdisk -q " + shellQuote(gpt) + " >/dev/null 2>&1"),
            0);
  drivetest::Host host(src + "," + hard + "," + t + "," + soft + "," + gpt + "," + same + "," + big);
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  struct Case {
    const char* what;
    u32 srcKind, dstKind;
    u64 source;
    s64 sourcePart;
    std::vector<u64> targets;
    s64 targetPart;
    bool everySector;
    PlaceRefusal want;
  };
  const std::vector<Case> cases = {
      {"a hard link of the source", kKindDrive, kKindDrive, 0, -1, {1}, -1, false, PlaceRefusal::kTargetHoldsSource},
      {"the source's partition under another name", kKindPartition, kKindPartition, 0, 1, {1}, 1, false,
       PlaceRefusal::kTargetHoldsSource},
      {"the source's drive holding the source partition", kKindPartition, kKindDrive, 0, 0, {1}, -1, false,
       PlaceRefusal::kTargetHoldsSource},
      {"a target and a link to it", kKindDrive, kKindDrive, 0, -1, {2, 3}, -1, false, PlaceRefusal::kTargetsOverlap},
      {"one target twice", kKindDrive, kKindDrive, 0, -1, {2, 2}, -1, false, PlaceRefusal::kTargetsOverlap},
      {"a GUID disk onto a larger drive, every sector", kKindDrive, kKindDrive, 4, -1, {6}, -1, true,
       PlaceRefusal::kGuidPartitionTable},
      {"a GUID disk onto its size, used areas only", kKindDrive, kKindDrive, 4, -1, {5}, -1, false,
       PlaceRefusal::kGuidPartitionTable},
      {"a GUID disk into a partition", kKindDrive, kKindPartition, 4, -1, {2}, 1, true,
       PlaceRefusal::kGuidPartitionTable},
      {"a GUID disk onto its size, every sector", kKindDrive, kKindDrive, 4, -1, {5}, -1, true, PlaceRefusal::kNone},
      {"two other drives", kKindDrive, kKindDrive, 0, -1, {2, 5}, -1, false, PlaceRefusal::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> before;
    for (const std::string& f : {src, t, same, big}) before.push_back(sha(f));
    Ref<CopyWorker> w = CopyWorker::create();
    w->setConfiguration(cloneOptions(c.srcKind, c.dstKind, c.source, c.sourcePart, c.targets, c.targetPart,
                                     c.everySector));
    w->setCloneFactory(buildClone);
    ASSERT_TRUE(w->resolveSource());
    ASSERT_TRUE(w->resolveTargets());
    EXPECT_EQ(static_cast<int>(w->checkPlaces()), static_cast<int>(c.want));
    clonesBuilt = 0;
    lastTask = nullptr;
    w->setupCopy();
    if (c.want == PlaceRefusal::kNone) {
      EXPECT_FALSE(w->refusedAtSetup());
      EXPECT_EQ(clonesBuilt, 1u);
      EXPECT_TRUE(lastTask && lastTask->started);
      continue;
    }
    EXPECT_TRUE(w->refusedAtSetup());
    EXPECT_FALSE(w->hasTask());
    EXPECT_EQ(clonesBuilt, 0u);
    ASSERT_TRUE(w->refusalReason());
    EXPECT_EQ(w->refusalReason()->str(), catalogText(placeRefusalText(c.want))->str());
    std::vector<std::string> after;
    for (const std::string& f : {src, t, same, big}) after.push_back(sha(f));
    EXPECT_EQ(after, before);
  }
}

// Two whole-drive targets whose block 0 the copy clears first: the second
// takes the proving write of its own bytes but refuses the zeros. The
// first, already cleared, gets its block 0 back, and no task starts.
TEST(CopyWorkerPlaces, AFailedWipePutsBackWhatWasCleared) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string src = dir.file("src.img");
  ASSERT_TRUE(drivetest::mkdisk(src, "-s 16M -p raw:4M"));
  drivetest::Host host(src);
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  for (bool throughSetup : {false, true}) {
    SCOPED_TRACE(throughSetup ? "through the set-up" : "the wipe alone");
    const std::vector<u8> table(512, 0x5A);
    Ref<MemBlockDev> first = MemBlockDev::create(512, 32768), second = MemBlockDev::create(512, 32768);
    ASSERT_EQ(first->write(0, 1, table.data()), 1u);
    ASSERT_EQ(second->write(0, 1, table.data()), 1u);
    Ref<FaultyBlockDev> faulty = FaultyBlockDev::create(second);
    // The set-up first writes each target's block 0 back as it is.
    faulty->failWritesAfter(throughSetup ? 1 : 0);
    const std::string tag = throughSetup ? "S" : "W";
    Ref<Drive> a = Drive::create(first, String::create("WIPE_A" + tag));
    Ref<Drive> b = Drive::create(faulty, String::create("WIPE_B" + tag));
    ASSERT_TRUE(a && b);
    const u32 ia = KivHW::addDrive(a), ib = KivHW::addDrive(b);
    Ref<CopyWorker> w = CopyWorker::create();
    w->setConfiguration(cloneOptions(kKindDrive, kKindDrive, 0, -1, {ia, ib}, -1, false));
    w->setCloneFactory(buildClone);
    ASSERT_TRUE(w->resolveSource());
    ASSERT_TRUE(w->resolveTargets());
    lastTask = nullptr;
    if (throughSetup) {
      w->setupCopy();
      EXPECT_TRUE(w->refusedAtSetup());
      EXPECT_FALSE(lastTask && lastTask->started);
      ASSERT_TRUE(w->refusalReason());
      EXPECT_EQ(w->refusalReason()->str(), "block 0 of target 2 cannot be cleared");
    } else {
      EXPECT_FALSE(w->wipeFirstBlocks());
    }
    std::vector<u8> onMedium(512, 0);
    ASSERT_EQ(first->read(0, 1, onMedium.data()), 1u);
    EXPECT_EQ(onMedium, table);
    ASSERT_EQ(a->read(0, 1, onMedium.data()), 1u);
    EXPECT_EQ(onMedium, table);
    ASSERT_EQ(second->read(0, 1, onMedium.data()), 1u);
    EXPECT_EQ(onMedium, table);
  }
}
