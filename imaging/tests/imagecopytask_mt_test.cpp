// The image task's worker thread against the program's calls: a task
// pauses itself and is aborted while paused, a second start while the
// worker lives is refused, and an abort of a running task stops the worker
// at its next pause point and leaves its resources alone until it has ended.
#include <gtest/gtest.h>

#include <atomic>

#include "imaging/tasks/imagecopytask.h"

using namespace Orvane14;

namespace {

// Counts cycles through pausePoint; pauses itself after `pauseAfter`
// cycles, or waits on a gate before every cycle.
class LoopTask : public ImageCopyTaskBase {
 public:
  static Ref<LoopTask> create(u32 pauseAfter) { return Ref<LoopTask>(new LoopTask(pauseAfter)); }

  u32 run() override {
    runs.fetch_add(1);
    setState(ImageTaskState::Copying);
    for (;;) {
      if (gate) gate->wait();
      if (cycles.load() == pauseAfter_) {
        pause();
        reached->post();
      }
      countCycle();
      if (pausePoint()) break;
      cycles.fetch_add(1);
      if (cycles.load() > 1000000) break;
    }
    // What a worker does at its end: it lets go of its own resources.
    resources.store(false);
    setState(ImageTaskState::Done);
    return 0;
  }

  std::atomic<u32> runs{0};
  std::atomic<u32> cycles{0};
  std::atomic<bool> resources{true};
  std::atomic<u32> releasedByAbort{0};
  Ref<Sem> reached = Sem::create(0);
  Ref<Sem> gate;

 protected:
  void releaseAfterAbort() override { releasedByAbort.fetch_add(1); }

 private:
  explicit LoopTask(u32 pauseAfter) : ImageCopyTaskBase(1, 0), pauseAfter_(pauseAfter) {}
  u32 pauseAfter_;
};

TEST(ImageCopyTaskThreads, PausedTaskResumesAndIsAbortedWhilePaused) {
  Ref<LoopTask> t = LoopTask::create(50);
  t->start();
  t->reached->wait();  // paused itself after 50 cycles
  EXPECT_EQ(t->cycles.load(), 50u);
  t->start();  // the worker lives: no second one
  t->abort();  // paused: cancelled, woken, waited for
  EXPECT_TRUE(t->isFinished());
  EXPECT_EQ(t->cycles.load(), 50u);
  EXPECT_EQ(t->runs.load(), 1u);
  EXPECT_EQ(t->releasedByAbort.load(), 1u);
  EXPECT_EQ(t->errorCode(), 0);
}

TEST(ImageCopyTaskThreads, ResumeLetsThePausedWorkerGoOn) {
  Ref<LoopTask> t = LoopTask::create(10);
  t->start();
  t->reached->wait();
  t->resume();
  // It runs on; pause it from outside and abort.
  while (t->cycles.load() < 20) Thd::sleep(1);
  t->pause();
  t->abort();
  EXPECT_TRUE(t->isFinished());
  EXPECT_GE(t->cycles.load(), 20u);
  EXPECT_EQ(t->runs.load(), 1u);
}

TEST(ImageCopyTaskThreads, AbortOfARunningTaskKeepsWhatTheWorkerUses) {
  Ref<LoopTask> t = LoopTask::create(kAllOnes32);
  t->gate = Sem::create(0);
  t->start();  // the worker waits at the gate before its first cycle
  t->abort();  // running: not waited for
  EXPECT_TRUE(t->isCancelled());
  EXPECT_EQ(t->releasedByAbort.load(), 0u);
  EXPECT_TRUE(t->resources.load());
  EXPECT_EQ(t->errorCode(), 0);
  t->start();  // refused: the first worker lives
  // Let go, the worker stops at its next pause point and lets go itself.
  t->gate->post();
  for (int i = 0; i < 10000 && !t->isFinished(); ++i) Thd::sleep(1);
  EXPECT_TRUE(t->isFinished());
  EXPECT_FALSE(t->resources.load());
  EXPECT_EQ(t->cycles.load(), 0u);
  EXPECT_EQ(t->runs.load(), 1u);
  EXPECT_EQ(t->releasedByAbort.load(), 0u);
}

}  // namespace
