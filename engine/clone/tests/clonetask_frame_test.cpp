// The clone task without its worker: creation, the log it opens, and the
// answers of a task that has not run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "engine/enginelog.h"
#include "engine/clone/tests/clonetask_support.h"
#include "engine/clone/tests/clonetask_testutil.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using namespace clonetest;

namespace {

// Checks what a clone task answers when no worker was ever started. The creation tests build tasks
// on in-memory media, through the public factory and through the implementation class, and look
// for a null result or for the text of the log file. The other tests build a task, set its
// counters or switches directly on the test thread and read the derived answers back. Each table
// row gets a fresh task, so no row sees state left by another.
Ref<Medium> memMedium(u64 blocks) {
  return Medium::create(MemBlockDev::create(kBs, blocks), kAllOnes64, nullptr);
}

// Null entries go into the list as they are, which lets a test hand the factory a list with a hole
// in it.
Ref<TList<Ref<Medium>>> mediaList(std::initializer_list<Ref<Medium>> media) {
  Ref<TList<Ref<Medium>>> l = TList<Ref<Medium>>::create();
  for (const Ref<Medium>& m : media) l->append(m);
  return l;
}

Ref<CopyTask> createTask(Ref<Medium> source, Ref<TList<Ref<Medium>>> targets, u32 threshold = 0) {
  return MultiSparsaTask::create(std::move(source), std::move(targets), 0x80000, false, true, true,
                                 nullptr, false, false, threshold, 0, false);
}

// Runs the test in a directory of its own, where "sparsa.log" is created.
class CloneTaskCreate : public tasktest::InTaskDir {};

}  // namespace

// Each row spoils one thing and keeps the rest valid. The bad target comes second, after a good
// one, so a check of the first target alone would not pass.
TEST_F(CloneTaskCreate, RefusesMissingMedia) {
  Ref<Medium> good = memMedium(16);
  Ref<Medium> noDevice = Medium::create();
  struct Case {
    const char* what;
    Ref<Medium> source;
    Ref<TList<Ref<Medium>>> targets;
  } cases[] = {
      {"null source", nullptr, mediaList({memMedium(16)})},
      {"source without device", noDevice, mediaList({memMedium(16)})},
      {"null target list", good, nullptr},
      {"empty target list", good, mediaList({})},
      {"null target", good, mediaList({memMedium(16), nullptr})},
      {"target without device", good, mediaList({memMedium(16), noDevice})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(createTask(c.source, c.targets)) << c.what;
    // The implementation's own create must refuse the same input, not just the factory in front of
    // it.
    EXPECT_FALSE(MultiSparsaTaskImpl::create(c.source, c.targets, 0x80000, false, false, false,
                                             nullptr, false, false, 0, 0, false, nullptr))
        << c.what;
  }
  // The counterpart to the refusals: the same source with a usable target gives a task, so the
  // rows above failed because of the missing media.
  EXPECT_TRUE(createTask(good, mediaList({memMedium(16)})));
}

TEST_F(CloneTaskCreate, OpensSparsaLogAndDescribesTheDevices) {
  Ref<Medium> source = Medium::create(MemBlockDev::create(4096, 0x30), kAllOnes64, nullptr);
  Ref<CopyTask> task = createTask(source, mediaList({memMedium(0x1234), memMedium(8)}));
  ASSERT_TRUE(task);
  // The log is one shared instance, so this also keeps later tests from writing into this test's
  // directory.
  EngineLog::instance()->setOutput(0, Debug::out());  // closes the file
  std::string log = testsupport::readFile(dir_.file("sparsa.log"));
  // The log prints numbers in hex without a prefix: a block size of 4096 appears as 1000, and 0x30
  // blocks as 30. Each text starts at the closing bracket, so whatever stands before it is not
  // compared.
  for (const char* line : {
           "] MultiSparsaTask last changed on $Date: 2010-12-15 18:37:00 +0100 (Mi, 15 Dez 2010) $\n",
           "] Block size of source: 1000\n",
           "] Block size of target 0: 200\n",
           "] Block count of source: 30\n",
           "] Block count of target 0: 1234\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
  }
}

TEST(CloneTask, NewTaskIsPlanningAndIdle) {
  Ref<ScriptedTask> t = ScriptedTask::create({.targets = 2, .verify = true});
  EXPECT_EQ(t->status(), CopyTaskStatus::Initializing);
  EXPECT_FALSE(t->isFinished());
  EXPECT_EQ(t->sectorsToCopy(), 48u);  // the source device's block count
  EXPECT_EQ(t->sectorsDone(), 0u);
  EXPECT_EQ(t->targetCount(), 2u);
  EXPECT_TRUE(t->verifyEnabled());
  EXPECT_FALSE(t->verifyStarted());
  EXPECT_FALSE(t->copyPassDone());
  EXPECT_EQ(t->chunkBytes(), 0u);
  EXPECT_EQ(t->chunkBlocks(), 0u);
  EXPECT_EQ(t->errorCode(), 0);
  EXPECT_EQ(t->reservedValue(), 0);
  // The answer is the opposite of the argument.
  EXPECT_TRUE(t->reservedTest(false));
  EXPECT_FALSE(t->reservedTest(true));
  EXPECT_EQ(t->totalSectors(), 0u);
  EXPECT_EQ(t->totalSectorsDone(), 0u);
  // Without a worker, abort and resume have nothing to act on.
  t->resume();
  t->abort();
  // Still the initial state, not the Idle that an aborted running task ends in.
  EXPECT_EQ(t->status(), CopyTaskStatus::Initializing);
}

// Each kind of error has its own magnitude, so a sum that mixes up kinds or targets shows in the
// digits. For target 1 the compare errors are 20 and the read errors 200, giving 220; over all
// three targets 60 and 600 give 660.
TEST(CloneTask, CountersSumAndStayInRange) {
  Ref<ScriptedTask> t = ScriptedTask::create({.targets = 3});
  for (u32 i = 0; i < 3; ++i) {
    t->counter(i).writeErrors = 1 + i;
    t->counter(i).verifyCompareErrors = 10 * (i + 1);
    t->counter(i).verifyReadErrors = 100 * (i + 1);
    t->counter(i).sectorsWritten = 1000 + i;
    t->counter(i).position = 5000 + i;
  }
  EXPECT_EQ(t->writeErrors(1), 2u);
  EXPECT_EQ(t->totalWriteErrors(), 6u);
  EXPECT_EQ(t->verifyErrors(1), 220u);  // compare errors plus verify read errors
  EXPECT_EQ(t->totalVerifyErrors(), 660u);
  EXPECT_EQ(t->verifyReadErrors(2), 300u);
  EXPECT_EQ(t->totalVerifyReadErrors(), 600u);
  EXPECT_EQ(t->sectorsWritten(2), 1002u);
  EXPECT_EQ(t->targetPosition(0), 5000u);
  // With three targets, 3 is the first index out of range. Such an index must answer zero or false
  // instead of reaching past the counters.
  for (u32 bad : {3u, 4u, kAllOnes32}) {
    EXPECT_EQ(t->writeErrors(bad), 0u);
    EXPECT_EQ(t->verifyErrors(bad), 0u);
    EXPECT_EQ(t->verifyReadErrors(bad), 0u);
    EXPECT_EQ(t->sectorsWritten(bad), 0u);
    EXPECT_EQ(t->targetPosition(bad), 0u);
    EXPECT_FALSE(t->targetFailed(bad));
  }
}

// A target fails when its write errors or its verify read errors reach the threshold, each
// compared on its own. The row with threshold 3 and two errors of either kind shows this: added up
// they would be 4 and fail the target.
TEST(CloneTask, TargetFailsAtTheThreshold) {
  struct Case {
    u32 threshold;
    u64 writeErrors, verifyReadErrors, compareErrors;
    bool failed;
  } cases[] = {
      {0, kAllOnes64, kAllOnes64, 0, false},  // 0: no limit, however many errors
      {1, 0, 0, 0, false},
      {1, 1, 0, 0, true},
      {1, 0, 1, 0, true},
      {3, 2, 2, 50, false},  // compare errors do not count
      {3, 3, 0, 0, true},
      {kAllOnes32, kAllOnes32, 0, 0, true},
  };
  for (const Case& c : cases) {
    Ref<ScriptedTask> t = ScriptedTask::create({.errorThreshold = c.threshold});
    t->counter(0).writeErrors = c.writeErrors;
    t->counter(0).verifyReadErrors = c.verifyReadErrors;
    t->counter(0).verifyCompareErrors = c.compareErrors;
    EXPECT_EQ(t->targetFailed(0), c.failed) << c.threshold << " " << c.writeErrors << " " << c.verifyReadErrors;
  }
}

// When both words are set, the counter ends at the steps modulo the cycles: 7 steps with 3 cycles
// sleep twice and leave 1. The steps run on the test thread, so the pause of 1 ms is really slept.
TEST(CloneTask, ThrottleCountsCyclesUnlessEitherWordIsZero) {
  struct Case {
    u32 pauseMs, cycles, steps;
    u32 counter;
  } cases[] = {
      {0, 3, 5, 0},   // no pause: off
      {1, 0, 5, 0},   // no cycle count: off
      {1, 3, 2, 2},
      {1, 3, 3, 0},   // the third cycle sleeps and starts over
      {1, 3, 7, 1},
      {1, 1, 4, 0},
  };
  for (const Case& c : cases) {
    Ref<ScriptedTask> t = ScriptedTask::create({});
    t->setThrottle(c.pauseMs, c.cycles);
    for (u32 i = 0; i < c.steps; ++i) t->step();
    EXPECT_EQ(t->throttleCount(), c.counter) << c.pauseMs << "/" << c.cycles << "/" << c.steps;
  }
}

// With keep set, the switch stays on whatever the other arguments say. Otherwise only mode 1 can
// leave it on, and then only if off is false; modes 0 and 2 turn it off even without off.
TEST(CloneTask, OverlappedIoSwitch) {
  struct Case {
    bool keep;
    s32 mode;
    bool off;
    bool on;  // overlappedIo(false) afterwards, starting from on
  } cases[] = {
      {true, 0, true, true}, {false, 1, false, true}, {false, 1, true, false},
      {false, 0, false, false}, {false, 2, false, false},
  };
  for (const Case& c : cases) {
    Ref<MultiSparsaTaskImpl> t = MultiSparsaTaskImpl::create(
        memMedium(8), mediaList({memMedium(8)}), 0x80000, false, false, true, nullptr, false, false,
        0, 0, false, nullptr);
    t->setOverlappedIo(c.keep, c.mode, c.off);
    EXPECT_EQ(t->overlappedIo(false), c.on) << c.keep << c.mode << c.off;
    // Asked with true, the answer is no even in the rows where the switch is on.
    EXPECT_FALSE(t->overlappedIo(true));
  }
}

// A positive code makes the task wait for resume or abort. Zero must return at once, since here
// the call runs on the test thread and nobody would wake it.
TEST(CloneTask, SettingsCodeZeroIsNoProblem) {
  Ref<ScriptedTask> t = ScriptedTask::create({});
  EXPECT_TRUE(t->onSettingsError(0));
  EXPECT_EQ(t->errorCode(), 0);
}
