// The clone task's life cycle on its worker thread: the order of the passes
// and the states they report, pause and resume, abort, restart, the
// settings-error sink, progress read while it changes, and the completion
// listener.
#include <gtest/gtest.h>

#include "engine/enginelog.h"
#include "engine/clone/tests/clonetask_support.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using namespace clonetest;

namespace {

// Runs clone tasks on their real worker thread and steers them from the test thread. Where timing
// matters, a test arms the gate of one pass before start, waits until the worker has entered it,
// then calls pause, abort or start while the worker is held there. A pause has to come before the
// gate is released, so that the worker stops at its next wait point instead of running on. The
// listener reports the end of a run; tests that look at the number of live workers poll for it
// separately. The trace then tells which passes ran and in what order.
struct TaskRun {
  Ref<ScriptedTask> task;
  Ref<Listener> listener;
};

// The listener is attached before the task is handed out, so even a very short run cannot finish
// unnoticed.
TaskRun makeRun(const Options& o) {
  TaskRun r{ScriptedTask::create(o), Listener::create()};
  r.task->setCompletionListener(r.listener);
  return r;
}

// Waits (with a generous limit) until `pred` holds.
template <class Pred>
bool eventually(Pred pred) {
  // Only the requested sleep is counted, so the real limit is somewhat longer when the predicate
  // is slow or the thread wakes late.
  for (u32 waited = 0; waited < kLongWaitMs; waited += 2) {
    if (pred()) return true;
    Thd::sleep(2);
  }
  // One more look after the last sleep, so a condition that became true during it still counts.
  return pred();
}

}  // namespace

// Planning and copying run in every row. Rescue needs both the option and pending retries, and
// verify needs a target that has not failed. Post-processing depends on its own option alone,
// which is why it still runs after every target has failed.
TEST(CloneTaskLifecycle, PassesFollowTheStateMachine) {
  struct Case {
    const char* what;
    Options options;
    const char* trace;
    bool copyPassDone, verifyStarted;
  } cases[] = {
      {"plain copy", {}, "plan copy", true, false},
      {"verify", {.verify = true}, "plan copy verify", true, true},
      {"post-processing", {.postProcessNeeded = true}, "plan copy post", true, false},
      {"rescue with nothing to retry", {.rescue = true}, "plan copy", true, false},
      {"rescue, verify and post-processing",
       {.rescue = true, .verify = true, .postProcessNeeded = true, .retryPending = true},
       "plan copy rescue verify post", true, true},
      {"retries listed but rescue off", {.retryPending = true}, "plan copy", true, false},
      // Every target failed: no verify pass, post-processing still commits.
      {"every target failed",
       {.targets = 2, .verify = true, .errorThreshold = 1, .postProcessNeeded = true,
        .failEveryTarget = true},
       "plan copy post", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskRun r = makeRun(c.options);
    r.task->start();
    ASSERT_TRUE(r.listener->waitDone());
    ASSERT_TRUE(eventually([&] { return r.task->workers.load() == 0; }));
    EXPECT_EQ(r.task->trace(), c.trace);
    EXPECT_TRUE(r.task->isFinished());
    EXPECT_EQ(r.task->status(), CopyTaskStatus::Idle);
    EXPECT_EQ(r.task->copyPassDone(), c.copyPassDone);
    EXPECT_EQ(r.task->verifyStarted(), c.verifyStarted);
    EXPECT_EQ(r.listener->calls.load(), 1u);
    // Compared as CopyTask pointers, because a base class pointer may hold a different address
    // than the pointer to the full object.
    EXPECT_EQ(r.listener->finishedTask.load(), static_cast<CopyTask*>(r.task.get()));
    EXPECT_TRUE(r.listener->sawFinished.load());
    // The status each pass saw on entry.
    EXPECT_EQ(r.task->statusAt[kPlan].load(), 7);
    EXPECT_EQ(r.task->statusAt[kCopy].load(), 2);
    struct Seen {
      Pass pass;
      s32 status;
    } seen[] = {{kRescue, 4}, {kVerify, 5}, {kPost, 8}};
    for (const Seen& s : seen) {
      // A pass that did not run has no entry status to compare, so a plain copy is checked for
      // planning and copying only.
      if (r.task->runs[s.pass].load() != 0) {
        EXPECT_EQ(r.task->statusAt[s.pass].load(), s.status);
      }
    }
  }
}

TEST(CloneTaskLifecycle, WorkerLogsItsStepsAndSummary) {
  Ref<testsupport::CaptureStrm> out = testsupport::CaptureStrm::create();
  EngineLog::instance()->setOutput(0, out);
  TaskRun r = makeRun({.verify = true});
  r.task->start();
  ASSERT_TRUE(r.listener->waitDone());
  // The output is switched back as soon as the listener has reported, so the summary must already
  // be in the log by then.
  EngineLog::instance()->setOutput(0, Debug::out());
  std::string log = out->text();
  // Each search starts at the previous match, which checks the order as well as the presence. A
  // missing line leaves the position alone, so the lines after it are still checked.
  size_t at = 0;
  for (const char* line : {"] Initializing...\n", "] Copying...\n", "] Verifying...\n",
                           "] Read errors: 0\n", "] Write errors: 0\n", "] Verify errors: 0\n",
                           "] Verify read errors: 0\n"}) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "in order, in:\n" << log;
    if (found != std::string::npos) at = found;
  }
}

TEST(CloneTaskLifecycle, PauseHoldsTheWorkerAndResumeLetsItGoOn) {
  TaskRun r = makeRun({.verify = true});
  Gate& gate = r.task->gates[kCopy];
  gate.armed = true;
  r.task->start();
  ASSERT_TRUE(gate.entered->wait(kLongWaitMs));
  // Pausing while the gate still holds the worker is what makes the test certain; after the
  // release the pass could run to its end before the pause arrived.
  r.task->pause();
  gate.release->post();  // the pass goes on to its wait point and stops there
  // A paused task keeps reporting the pass it is in. The check therefore holds whether or not the
  // worker has already reached its wait point.
  EXPECT_EQ(r.task->status(), CopyTaskStatus::Copying);
  EXPECT_FALSE(r.task->isFinished());
  r.task->resume();
  ASSERT_TRUE(r.listener->waitDone());
  EXPECT_TRUE(r.task->passAnswered[kCopy].load());  // ran to its end, not cancelled
  EXPECT_EQ(r.task->trace(), "plan copy verify");
  EXPECT_TRUE(r.task->copyPassDone());
}

TEST(CloneTaskLifecycle, AbortNeedsAPausedTask) {
  TaskRun r = makeRun({});
  Gate& gate = r.task->gates[kCopy];
  gate.armed = true;
  r.task->start();
  ASSERT_TRUE(gate.entered->wait(kLongWaitMs));
  r.task->abort();  // running: refused
  EXPECT_FALSE(r.task->isFinished());
  EXPECT_EQ(r.task->status(), CopyTaskStatus::Copying);
  // The worker goes on to a normal end, which shows that the refused abort left nothing behind
  // that could cancel the pass later.
  gate.release->post();
  ASSERT_TRUE(r.listener->waitDone());
  EXPECT_TRUE(r.task->passAnswered[kCopy].load());
  EXPECT_TRUE(r.task->copyPassDone());
}

TEST(CloneTaskLifecycle, AbortOfAPausedTaskFinishesItAtOnce) {
  TaskRun r = makeRun({.verify = true, .postProcessNeeded = true});
  Gate& gate = r.task->gates[kCopy];
  gate.armed = true;
  r.task->start();
  ASSERT_TRUE(gate.entered->wait(kLongWaitMs));
  r.task->pause();
  // The gate has to open before the abort: abort returns only when the worker has ended, and a
  // worker held in the gate cannot get there.
  gate.release->post();
  r.task->abort();
  // No wait is needed from here on, because the worker is gone when abort returns.
  EXPECT_TRUE(r.task->isFinished());
  EXPECT_EQ(r.task->status(), CopyTaskStatus::Idle);
  EXPECT_EQ(r.listener->calls.load(), 1u);  // the worker has ended
  EXPECT_FALSE(r.task->passAnswered[kCopy].load());
  EXPECT_FALSE(r.task->copyPassDone());
  // Verify and post-processing were both requested, but an aborted copy pass is followed by
  // neither.
  EXPECT_EQ(r.task->trace(), "plan copy");
  // Aborted: resume has nothing to wake.
  r.task->resume();
  EXPECT_TRUE(r.task->isFinished());
}

// Once the copy pass has ended post-processing is due; an abort during the
// verify pass must still end the task, and once it reports finished no
// target is written again.
TEST(CloneTaskLifecycle, AbortInALaterPassWritesNothingAfterwards) {
  for (Pass held : {kVerify, kRescue}) {
    SCOPED_TRACE(held == kVerify ? "verify" : "rescue");
    Options o{.rescue = true, .verify = true, .postProcessNeeded = true, .retryPending = true};
    TaskRun r = makeRun(o);
    // Held separately so that the target's memory can be inspected after the run.
    Ref<MemBlockDev> target = r.task->targetMem[0];
    Gate& gate = r.task->gates[held];
    gate.armed = true;
    r.task->start();
    ASSERT_TRUE(gate.entered->wait(kLongWaitMs));
    EXPECT_TRUE(r.task->copyPassDone());
    r.task->pause();
    gate.release->post();
    r.task->abort();
    EXPECT_TRUE(r.task->isFinished());
    EXPECT_EQ(r.task->status(), CopyTaskStatus::Idle);
    // Post-processing is the pass that writes the target here, so its run count and the device's
    // write count must both stay at zero.
    EXPECT_EQ(r.task->runs[kPost].load(), 0u);
    EXPECT_EQ(r.listener->calls.load(), 1u);
    // This holds in the verify round too, although the worker had entered that pass: a verify pass
    // cut short does not count as started.
    EXPECT_FALSE(r.task->verifyStarted());
    EXPECT_EQ(target->writeCalls(), 0u);
    EXPECT_NE(target->bytes()[0], 0xAB);
  }
}

// Gives the abort test its meaning: 0xAB is the byte a completed post-processing pass leaves in
// the target, and it is there by the time the listener reports.
TEST(CloneTaskLifecycle, PostProcessingWritesTheTargetsWhenNotAborted) {
  TaskRun r = makeRun({.verify = true, .postProcessNeeded = true});
  r.task->start();
  ASSERT_TRUE(r.listener->waitDone());
  EXPECT_EQ(r.task->runs[kPost].load(), 1u);
  EXPECT_EQ(r.task->targetMem[0]->bytes()[0], 0xAB);
}

TEST(CloneTaskLifecycle, StartWhileRunningStartsNoSecondWorker) {
  TaskRun r = makeRun({});
  Gate& gate = r.task->gates[kCopy];
  gate.armed = true;
  r.task->start();
  ASSERT_TRUE(gate.entered->wait(kLongWaitMs));
  r.task->start();
  r.task->start();
  gate.release->post();
  ASSERT_TRUE(r.listener->waitDone());
  ASSERT_TRUE(eventually([&] { return r.task->workers.load() == 0; }));
  // A start that was queued instead of ignored would show up as a second planning pass.
  EXPECT_EQ(r.task->runs[kPlan].load(), 1u);
  // This is the highest number of workers alive together, so an overlap is caught even if it was
  // over before the check.
  EXPECT_EQ(r.task->mostWorkers.load(), 1);
  EXPECT_EQ(r.listener->calls.load(), 1u);
}

// A start on a paused task ends its worker first and then runs the task
// again from Planning, never with two workers at once.
TEST(CloneTaskLifecycle, StartOnAPausedTaskRestartsItWithOneWorker) {
  TaskRun r = makeRun({});
  Gate& gate = r.task->gates[kCopy];
  gate.armed = true;
  r.task->start();
  ASSERT_TRUE(gate.entered->wait(kLongWaitMs));
  r.task->pause();
  gate.release->post();
  r.task->start();
  EXPECT_EQ(r.listener->calls.load(), 1u);  // the first worker ended before the second began
  // The gate stays armed between runs, so the second worker stops in its copy pass as well and
  // needs a release of its own.
  ASSERT_TRUE(gate.entered->wait(kLongWaitMs));
  EXPECT_EQ(r.task->runs[kPlan].load(), 2u);
  gate.release->post();
  // Counts the calls because waitDone would be satisfied by the first worker's report, which
  // nobody has waited for yet.
  ASSERT_TRUE(eventually([&] { return r.listener->calls.load() == 2; }));
  ASSERT_TRUE(eventually([&] { return r.task->workers.load() == 0; }));
  EXPECT_EQ(r.task->mostWorkers.load(), 1);
  EXPECT_TRUE(r.task->isFinished());
  EXPECT_TRUE(r.task->passAnswered[kCopy].load());
}

TEST(CloneTaskLifecycle, FinishedTaskRunsAgainFromPlanning) {
  TaskRun r = makeRun({});
  r.task->start();
  ASSERT_TRUE(r.listener->waitDone());
  // Lets the first worker leave completely, so that the restart meets a finished task and not one
  // still winding down.
  ASSERT_TRUE(eventually([&] { return r.task->workers.load() == 0; }));
  // A resume of a finished task wakes nothing and does not block the restart.
  r.task->resume();
  r.task->start();
  ASSERT_TRUE(r.listener->waitDone());
  EXPECT_EQ(r.task->runs[kPlan].load(), 2u);
  // The trace is not cleared by a restart; it collects the passes of both runs.
  EXPECT_EQ(r.task->trace(), "plan copy plan copy");
}

TEST(CloneTaskLifecycle, ResumeWithoutAWorkerDoesNotBlockTheStart) {
  TaskRun r = makeRun({});
  r.task->resume();
  r.task->start();
  ASSERT_TRUE(r.listener->waitDone());
  EXPECT_EQ(r.task->trace(), "plan copy");
}

TEST(CloneTaskLifecycle, TheWorkerLetsTheTargetsGo) {
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(Medium::create(MemBlockDev::create(kBs, 8), kAllOnes64, nullptr));
  Ref<CopyTask> task = MultiSparsaTaskImpl::create(
      Medium::create(MemBlockDev::create(kBs, 8), kAllOnes64, nullptr), targets, 0x80000, false,
      false, false, nullptr, false, false, 0, 0, false, nullptr);
  ASSERT_TRUE(task);
  // One reference belongs to the test and one to the task.
  EXPECT_EQ(targets->counterRef(), 2u);
  Ref<Listener> l = Listener::create();
  // The listener is set through the implementation class, since the task is held here as a plain
  // CopyTask.
  refCast<MultiSparsaTaskImpl>(task)->setCompletionListener(l);
  task->start();
  ASSERT_TRUE(l->waitDone());
  // The task itself is still held, so the count can only have dropped because the worker gave up
  // the list, and it did so before the listener reported.
  EXPECT_EQ(targets->counterRef(), 1u);
  EXPECT_EQ(task->writeErrors(0), 0u);  // the counters stay readable
}

// A task nobody holds any more lives until its worker has ended.
TEST(CloneTaskLifecycle, RunningTaskOutlivesItsLastReference) {
  // Created outside the inner block, because the test still waits on it after its own reference to
  // the task is gone.
  Ref<Listener> l = Listener::create();
  {
    TaskRun r = makeRun({});
    // Replaces the listener from makeRun, which would go away with the block.
    r.task->setCompletionListener(l);
    r.task->gates[kCopy].armed = true;
    r.task->start();
    ASSERT_TRUE(r.task->gates[kCopy].entered->wait(kLongWaitMs));
    // The gate belongs to the task, so it must be released while the task can still be reached.
    // Having waited for the worker to enter it, the test knows the run is under way when the
    // reference is dropped.
    r.task->gates[kCopy].release->post();
  }
  ASSERT_TRUE(l->waitDone());
  EXPECT_TRUE(l->sawFinished.load());
}

// The code comes up during planning. A positive one holds the task until somebody decides: resume
// answers 1 and the copy pass follows, abort answers 0 and nothing more runs. A negative one ends
// the task without waiting for anybody.
TEST(CloneTaskLifecycle, SettingsErrors) {
  enum Then { kNothing, kResume, kAbort };
  struct Case {
    s32 code;
    Then then;
    s32 answer;  // what onSettingsError answered
    const char* trace;
  } cases[] = {
      {5, kResume, 1, "plan copy"},
      {5, kAbort, 0, "plan"},
      {-3, kNothing, 0, "plan"},  // fatal: the task ends by itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TaskRun r = makeRun({});
    r.task->settingsCode = c.code;
    r.task->start();
    // The task is paused by the time the code shows.
    ASSERT_TRUE(eventually([&] { return r.task->errorCode() == c.code; }));
    if (c.then == kResume) r.task->resume();
    if (c.then == kAbort) {
      r.task->abort();
      EXPECT_TRUE(r.task->isFinished());
    }
    ASSERT_TRUE(r.listener->waitDone());
    // The value -1 means not answered yet; the answer may be stored a little later than the other
    // signs of the end.
    ASSERT_TRUE(eventually([&] { return r.task->settingsAnswer.load() != -1; }));
    EXPECT_EQ(r.task->settingsAnswer.load(), c.answer);
    EXPECT_EQ(r.task->trace(), c.trace);
    // The code stays readable after the task has finished, even when it was resumed and ran to its
    // end.
    EXPECT_EQ(r.task->errorCode(), c.code);
    EXPECT_TRUE(r.task->isFinished());
  }
}

// The application polls the counters while the worker moves them.
TEST(CloneTaskLifecycle, ProgressIsReadWhileItChanges) {
  TaskRun r = makeRun({.targets = 2});
  r.task->progressSteps = 20000;
  // Sleeps 1 ms after every 5000 cycles, which stretches the run so that the loop below gets to
  // read during it.
  r.task->setThrottle(1, 5000);
  r.task->start();
  u64 last = 0;
  // Collected in a flag, so that a counter going backwards is reported once and not on each later
  // round.
  bool monotonic = true;
  while (!r.task->isFinished()) {
    u64 done = r.task->sectorsDone();
    monotonic = monotonic && done >= last;
    last = done;
    (void)r.task->totalWriteErrors();
    (void)r.task->targetPosition(0);
    (void)r.task->status();
    Thd::sleep(0);
  }
  EXPECT_TRUE(monotonic);
  // Read before waiting for the listener: once the task says it is finished, its counters must be
  // final. The progress is 20000 and not 40000, so a sector copied to two targets counts once.
  EXPECT_EQ(r.task->sectorsDone(), 20000u);
  EXPECT_EQ(r.task->targetPosition(0), 20000u);
  EXPECT_EQ(r.task->sectorsWritten(0), 20000u);
  ASSERT_TRUE(r.listener->waitDone());
}
