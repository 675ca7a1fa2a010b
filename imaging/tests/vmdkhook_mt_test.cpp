// The completion hook of raw sector images over scripted clone runs:
// which targets count as finished and get their VMDK descriptor and the
// complete mark of their data stream.
#include <gtest/gtest.h>

#include <cctype>

#include "engine/clone/tests/clonetask_support.h"
#include "imaging/format/imageformat.h"
#include "imaging/places/imagestore.h"
#include "imaging/places/vmdkhook.h"
#include "imaging/tests/places_testutil.h"
#include "imaging/tests/rawimage_testutil.h"

using namespace Orvane14;
using placetest::TestPlace;
using testsupport::run;
using testsupport::shellQuote;

namespace {

using rawtest::dataComplete;
using rawtest::makeRawImage;
using rawtest::RawImage;


// One scripted run and what it should leave behind, with vmdk and marked indexed by target. The
// two expectations are separate because they can differ: sectors of 4096 bytes give no descriptor,
// yet both data streams are still marked complete.
struct HookCase {
  const char* name;
  bool abortAfterPause;
  bool failEveryTarget;
  u64 blockSize;
  bool secondHasPlace;
  bool vmdk[2];
  bool marked[2];
};

class VmdkHookCases : public ::testing::TestWithParam<HookCase> {};

TEST_P(VmdkHookCases, OnlyFinishedTargetsGetDescriptorAndMark) {
  const HookCase c = GetParam();
  TestPlace a("hostfs"), b("w32");
  RawImage images[2] = {makeRawImage(a.factory(), 2048), makeRawImage(b.factory(), 2048)};
  TestPlace* placeOf[2] = {&a, &b};
  clonetest::Options o;
  o.targets = 2;
  o.errorThreshold = c.failEveryTarget ? 1 : 0;
  o.failEveryTarget = c.failEveryTarget;
  Ref<clonetest::ScriptedTask> task = clonetest::ScriptedTask::create(o);
  CountedArray<Ref<FileAccessorFactory>> places;
  places.append(images[0].factory);
  // A null place keeps the arrays parallel, so index 1 means the second target in places, names
  // and writers alike. Its writer is still passed, and the case expects neither descriptor nor
  // mark for it.
  places.append(c.secondHasPlace ? images[1].factory : nullptr);
  CountedArray<Ref<String>> names;
  CountedArray<Ref<ImageDirectoryWriter>> writers;
  for (const RawImage& r : images) {
    names.append(r.dataPath);
    writers.append(r.writer);
  }
  Ref<VmdkDescriptorHook> hook = VmdkDescriptorHook::create(places, names, 2048, c.blockSize, writers);
  // The task reports itself finished before its listener runs: the test
  // judges the images once the hook has returned.
  struct AfterHook : CompletionListener {
    Ref<VmdkDescriptorHook> hook;
    Ref<Sem> done = Sem::create(0);
    void copyFinished(Ref<CopyTask> t) override {
      // The hook must return before the semaphore is posted; the other way round, the test could
      // read the images while the hook is still writing them.
      hook->copyFinished(t);
      done->post();
    }
  };
  Ref<AfterHook> after(new AfterHook);
  after->hook = hook;
  // Set before start(), since a short run could otherwise finish with no listener and the wait
  // below would time out.
  task->setCompletionListener(after);
  clonetest::Gate& gate = task->gates[clonetest::kCopy];
  gate.armed = c.abortAfterPause;
  task->start();
  if (c.abortAfterPause) {
    // Waiting for the gate makes sure the copy has begun. The pause is requested while the run is
    // still held there, and only then is the gate released and the task aborted.
    ASSERT_TRUE(gate.entered->wait(clonetest::kLongWaitMs));
    task->pause();
    gate.release->post();
    task->abort();
  }
  ASSERT_TRUE(after->done->wait(clonetest::kLongWaitMs));
  ASSERT_TRUE(task->isFinished());
  for (u32 t = 0; t < 2; ++t) {
    EXPECT_EQ(placeOf[t]->cat("Vortaly Images/disk.img/data.vmdk") != "<missing>", c.vmdk[t]) << c.name << " " << t;
    EXPECT_EQ(dataComplete(images[t].store), c.marked[t] ? 1 : 0) << c.name << " " << t;
  }
  // A second call does nothing again for a target already done.
  if (c.vmdk[0]) {
    // Removing the descriptor makes a second write visible: if the hook did its work again, the
    // file would be back.
    run("rm -f " + shellQuote(a.hostPath("Vortaly Images/disk.img/data.vmdk")));
    hook->copyFinished(task);
    EXPECT_EQ(a.cat("Vortaly Images/disk.img/data.vmdk"), "<missing>") << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, VmdkHookCases,
    ::testing::Values(HookCase{"finished", false, false, 512, true, {true, true}, {true, true}},
                      HookCase{"second target without a place", false, false, 512, false, {true, false}, {true, false}},
                      HookCase{"aborted after a pause", true, false, 512, true, {false, false}, {false, false}},
                      HookCase{"every target failed", false, true, 512, true, {false, false}, {false, false}},
                      HookCase{"sectors of 4096 bytes", false, false, 4096, true, {false, false}, {true, true}}),
    [](const ::testing::TestParamInfo<HookCase>& i) {
      std::string n;
      // Test names may hold only letters, digits and underscores, so "sectors of 4096 bytes"
      // becomes "sectors_of_4096_bytes". The cast is needed because isalnum is undefined for
      // negative char values.
      for (const char* p = i.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

}  // namespace
