// What the tests that run a real clone task to its end share: a listener
// that tells when the worker has ended, and a fixture that runs each test
// in a directory of its own (the task opens "sparsa.log" where it runs).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>

#include "engine/clone/multisparsatask.h"
#include "engine/enginelog.h"
#include "platform/blockdev/device_registry.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

namespace tasktest {

using namespace Orvane14;

// Tells the test when the task's worker has ended.
class Done : public CompletionListener {
 public:
  static Ref<Done> create() { return Ref<Done>(new Done()); }
  void copyFinished(Ref<CopyTask>) override { sem->post(); }
  Ref<Sem> sem = Sem::create(0);

 private:
  Done() = default;
};

// Runs a created task to its end; false when it is not a clone task or
// does not end within `waitMs`.
inline bool runToEnd(const Ref<CopyTask>& task, u32 waitMs) {
  Ref<MultiSparsaTaskImpl> impl = refCast<MultiSparsaTaskImpl>(task);
  if (!impl) return false;
  Ref<Done> done = Done::create();
  impl->setCompletionListener(done);
  task->start();
  return done->sem->wait(waitMs) && task->isFinished();
}

// Each test in a directory of its own; afterwards the engine log goes back
// to the debug channel and the drives are read from the environment again.
class InTaskDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(oldDir_, sizeof oldDir_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    EngineLog::instance()->setOutput(0, Debug::out());
    EXPECT_EQ(chdir(oldDir_), 0);
    DeviceRegistry::reload();
  }
  testsupport::TempDir dir_;

 private:
  char oldDir_[PATH_MAX] = {};
};

}  // namespace tasktest
