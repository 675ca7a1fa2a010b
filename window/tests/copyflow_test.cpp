// A drive-to-drive copy run from the window: the summary writes nothing,
// the copy moves between ticks, the abort question holds it still and
// "continue" goes on, "no repair" leads through to the report and its
// table; the source stays as it was and the target holds its data.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/kivhw.h"
#include "app/tests/app_testutil.h"
#include "dialogs/dialogrouter.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"
#include "window/vortalyapp.h"

using namespace Orvane14;

namespace {

bool shown(DialogSlot slot) {
  Ref<StdDialog> d = dialogRef(slot);
  return d && d->isShown();
}

// Steps the loop (and its test clock, one tick at a time) until `done`, up
// to a generous limit of real time.
bool stepUntil(GuiHarness& gui, const std::function<bool()>& done, bool tick = false, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    gui.runUntilIdle();
    if (done()) return true;
    if (tick) gui.advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  gui.runUntilIdle();
  return done();
}

std::string fileBytes(const std::string& path, unsigned long offset, unsigned long count) {
  std::string all = testsupport::readFile(path);
  return offset < all.size() ? all.substr(offset, count) : std::string();
}

class WindowCopy : public ::testing::Test {
 protected:
  void SetUp() override { makeDisks("24M"); }
  void makeDisks(const std::string& targetSize) {
    // A death test's child runs the test again: it works on the disks its
    // parent made.
    if (const char* parent = std::getenv("WINDOW_COPY_DISKS")) {
      source_ = std::string(parent) + "/src.img";
      target_ = std::string(parent) + "/dst.img";
      setDrives();
      return;
    }
    source_ = dir_.file("src.img");
    target_ = dir_.file("dst.img");
    ASSERT_EQ(apptest::run("bash " + apptest::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") +
                           " -o " + apptest::shellQuote(source_) + " -s 24M -p fat16:8M -p ext2:8M >/dev/null 2>&1"),
              0);
    ASSERT_EQ(apptest::run("rm -f " + apptest::shellQuote(target_) + " && truncate -s " + targetSize + " " +
                           apptest::shellQuote(target_)),
              0);
    setDrives();
  }
  void setDrives() {
    // A slow source, so that the copy runs across several ticks.
    setenv("VORTALY_DRIVES", (source_ + "#delay=40," + target_).c_str(), 1);
    setenv("VORTALY_VOLUMES", "", 1);
    unsetenv("VORTALY_HOST");
  }
  void TearDown() override {
    unsetenv("VORTALY_DRIVES");
    unsetenv("VORTALY_VOLUMES");
  }

  // The wizard's pages set the copy up as their checks will: drive 0 onto
  // drive 1, then the copy screen.
  Ref<VortalyApp> startOnCopyScreen(GuiHarness& gui) {
    Ref<VortalyApp> app(new VortalyApp());
    VortalyApp::setInstance(app);
    app->start();
    KivHW::requestRescan();
    KivHW::waitReady();
    gui.runUntilIdle();
    gui.key(HostKey::Enter);  // the start-up notice
    Ref<Configuration> c = app->configuration();
    c->setNum(optSrcType, 1);
    c->setNum(optDstType, 1);
    c->setNum(optSrcDriveNr, 0);
    Ref<NumList> dst = NumList::create();
    dst->append(1);
    c->setNumList(optDstDriveNr, dst);
    c->setNum(optDstPartNr, 0xFFFFFFFFull);
    c->setNum(optVerify, 0);
    app->controlBox()->setTypes(1, 1, false);
    EXPECT_TRUE(app->copyWorker()->resolveSource());
    EXPECT_TRUE(app->copyWorker()->resolveTargets());
    for (int i = 0; i < 4; ++i) app->next();
    gui.runUntilIdle();
    EXPECT_EQ(app->controlBox()->currentPage(), ControlBox::kCopyScreen);
    return app;
  }

  // Start on the copy screen, through the summary's start answer, until
  // the task runs.
  void startCopy(GuiHarness& gui, const Ref<VortalyApp>& app) {
    ASSERT_TRUE(gui.click(Ref<Comp>(app->controlBox()->startButton())));
    ASSERT_TRUE(shown(DialogSlot::kCopySummary));
    gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopySummary)->button(2)));
  }

  testsupport::TempDir dir_;
  std::string source_, target_;
};

}  // namespace

TEST_F(WindowCopy, DriveToDriveFromSummaryThroughPauseToTheReport) {
  GuiHarness gui;
  const std::string sourceSha = apptest::sha(source_), targetSha = apptest::sha(target_);
  Ref<VortalyApp> app = startOnCopyScreen(gui);
  Ref<ControlBox> box = app->controlBox();

  // The summary, closed with Esc: nothing written.
  ASSERT_TRUE(gui.click(Ref<Comp>(box->startButton())));
  ASSERT_TRUE(shown(DialogSlot::kCopySummary));
  gui.snapshot("copy-summary");
  gui.key(HostKey::Escape);
  EXPECT_FALSE(shown(DialogSlot::kCopySummary));
  EXPECT_FALSE(app->copyTaskRunning());
  EXPECT_EQ(apptest::sha(source_), sourceSha);
  EXPECT_EQ(apptest::sha(target_), targetSha);

  // Start: the locks behind the wait dialog, then the task.
  ASSERT_TRUE(gui.click(Ref<Comp>(box->startButton())));
  ASSERT_TRUE(shown(DialogSlot::kCopySummary));
  gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopySummary)->button(2)));
  ASSERT_TRUE(stepUntil(gui, [&] { return app->copyTaskRunning(); }));
  const u64 before = app->copyWorker()->sectorsDone();
  ASSERT_TRUE(stepUntil(gui, [&] { return app->copyWorker()->sectorsDone() > before; }, true));
  gui.snapshot("copy-running");

  // The abort button pauses behind its question: nothing moves.
  ASSERT_TRUE(gui.click(Ref<Comp>(box->startButton())));
  ASSERT_TRUE(shown(DialogSlot::kAbortCopy));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const u64 held = app->copyWorker()->sectorsDone();
  const std::string heldSha = apptest::sha(target_);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  gui.advance(1000);
  EXPECT_EQ(app->copyWorker()->sectorsDone(), held);
  EXPECT_EQ(apptest::sha(target_), heldSha);
  gui.snapshot("abort-question");
  // The start button of a paused copy never starts a second task.
  EXPECT_TRUE(app->copyTaskRunning());
  gui.click(Ref<Comp>(dialogRef(DialogSlot::kAbortCopy)->button(1)));  // continue
  EXPECT_FALSE(shown(DialogSlot::kAbortCopy));

  // To the end: the done question, "no repair".
  ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyDone); }, true, 120));
  EXPECT_TRUE(app->statusData()->copyPassDone);
  EXPECT_GT(app->statusData()->sectorsWritten, 0u);
  Ref<StdDialog> done = dialogRef(DialogSlot::kCopyDone);
  gui.click(Ref<Comp>(done->button(done->buttonCount())));
  // Hosted, a drive target still gets its new disk identity behind the
  // repair's wait dialog, then the notice that leads to the report.
  ASSERT_TRUE(stepUntil(gui, [&] {
    if (shown(DialogSlot::kMbrHelperDone)) gui.click(Ref<Comp>(dialogRef(DialogSlot::kMbrHelperDone)->button(1)));
    return shown(DialogSlot::kCopyStatusReport);
  }));
  EXPECT_TRUE(app->statusData()->repairSkipped);
  gui.snapshot("copy-report");
  gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopyStatusReport)->button(3)));
  EXPECT_TRUE(shown(DialogSlot::kStatusTable));
  EXPECT_TRUE(shown(DialogSlot::kCopyStatusReport));
  gui.snapshot("target-table");

  EXPECT_EQ(apptest::sha(source_), sourceSha);
  // The partition table and the volumes are the source's.
  EXPECT_TRUE(fileBytes(target_, 446, 66) == fileBytes(source_, 446, 66));
  // Every volume of the target passes its file-system check read-only and
  // holds the source's files.
  const std::vector<apptest::Part> parts = apptest::layoutOf(source_);
  ASSERT_EQ(parts.size(), 2u);
  for (const apptest::Part& p : parts) {
    const std::string vol = dir_.file("vol" + std::to_string(p.n) + ".img");
    ASSERT_EQ(apptest::run("dd if=" + apptest::shellQuote(target_) + " of=" + apptest::shellQuote(vol) +
                           " bs=512 skip=" + std::to_string(p.start) + " count=" + std::to_string(p.size) +
                           " status=none"),
              0);
    const std::string check = p.fs.rfind("fat", 0) == 0 ? "fsck.fat -n " : "e2fsck -fn ";
    EXPECT_EQ(apptest::run(check + apptest::shellQuote(vol) + " >/dev/null 2>&1"), 0) << p.fs;
    if (p.fs.rfind("fat", 0) == 0) {
      const std::string orig = dir_.file("orig" + std::to_string(p.n) + ".img");
      apptest::run("dd if=" + apptest::shellQuote(source_) + " of=" + apptest::shellQuote(orig) + " bs=512 skip=" +
                   std::to_string(p.start) + " count=" + std::to_string(p.size) + " status=none");
      std::string a, b;
      apptest::run("mcopy -s -i " + apptest::shellQuote(vol) + " ::/ " + apptest::shellQuote(dir_.file("a" + std::to_string(p.n))) + " && cd " + apptest::shellQuote(dir_.file("a" + std::to_string(p.n))) + " && find . -type f -exec sha256sum {} + | sort", &a);
      apptest::run("mcopy -s -i " + apptest::shellQuote(orig) + " ::/ " + apptest::shellQuote(dir_.file("b" + std::to_string(p.n))) + " && cd " + apptest::shellQuote(dir_.file("b" + std::to_string(p.n))) + " && find . -type f -exec sha256sum {} + | sort", &b);
      EXPECT_FALSE(a.empty());
      EXPECT_TRUE(a == b) << "files of partition " << p.n << " differ";
    } else {
      const std::string orig = dir_.file("orig" + std::to_string(p.n) + ".img");
      apptest::run("dd if=" + apptest::shellQuote(source_) + " of=" + apptest::shellQuote(orig) + " bs=512 skip=" +
                   std::to_string(p.start) + " count=" + std::to_string(p.size) + " status=none");
      EXPECT_EQ(apptest::sha(vol), apptest::sha(orig)) << "partition " << p.n;
    }
  }
}

TEST_F(WindowCopy, AnAbortMidCopyAsksToWipeAndDecliningWipesNothing) {
  GuiHarness gui;
  Ref<VortalyApp> app = startOnCopyScreen(gui);
  startCopy(gui, app);
  ASSERT_TRUE(stepUntil(gui, [&] { return app->copyWorker()->sectorsDone() > 0; }, true));
  // The close button on the copy screen asks to abort, not to exit.
  gui.click(Ref<Comp>(app->controlBox()->closeButton()));
  ASSERT_TRUE(shown(DialogSlot::kAbortCopy));
  EXPECT_FALSE(shown(DialogSlot::kExitConfirm));
  // Paused, the animation stands still, yet the copy counts as running: the
  // start button cannot open a second task on the same targets.
  EXPECT_TRUE(app->controlBox()->isCopyRunning());
  gui.click(Ref<Comp>(dialogRef(DialogSlot::kAbortCopy)->button(2)));  // abort
  ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyProblems); }, true));
  EXPECT_FALSE(app->statusData()->copyPassDone);
  const std::string before = apptest::sha(target_);
  Ref<StdDialog> wipe = dialogRef(DialogSlot::kCopyProblems);
  gui.click(Ref<Comp>(wipe->button(2)));  // keep the target as it is
  ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyDone); }));
  EXPECT_EQ(apptest::sha(target_), before);
}

TEST_F(WindowCopy, ACopyTheWorkerRefusesReachesTheReportWithNoWipeQuestion) {
  makeDisks("4M");  // too small for the source: the worker refuses
  GuiHarness gui;
  const std::string sourceSha = apptest::sha(source_), targetSha = apptest::sha(target_);
  Ref<VortalyApp> app = startOnCopyScreen(gui);
  startCopy(gui, app);
  // The refusal ends the copy at the next tick; its error comes once and
  // leads on, never back.
  ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyError); }, true));
  gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopyError)->button(1)));
  ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyStatusReport); }, true, 10));
  EXPECT_FALSE(shown(DialogSlot::kCopyProblems));
  EXPECT_FALSE(shown(DialogSlot::kCopyDone));
  EXPECT_FALSE(shown(DialogSlot::kCopyError));
  EXPECT_FALSE(app->copyTaskRunning());
  EXPECT_EQ(app->statusData()->sectorsWritten, 0u);
  EXPECT_EQ(apptest::sha(source_), sourceSha);
  EXPECT_EQ(apptest::sha(target_), targetSha);
}

TEST_F(WindowCopy, HostedLeavingAtTheDoneQuestionKeepsTheTargetsTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("WINDOW_COPY_DISKS", dir_.path().c_str(), 1);
  EXPECT_EXIT(
      {
        GuiHarness gui;
        Ref<VortalyApp> app = startOnCopyScreen(gui);
        startCopy(gui, app);
        if (!stepUntil(gui, [&] { return shown(DialogSlot::kCopyDone); }, true, 120)) std::exit(3);
        // Out through the exit question while the repair is still asked.
        gui.click(Ref<Comp>(app->controlBox()->closeButton()));
        gui.click(Ref<Comp>(dialogRef(DialogSlot::kExitConfirm)->button(1)));
        std::exit(4);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("WINDOW_COPY_DISKS");
  std::string a, b;
  apptest::run("sfdisk -d " + apptest::shellQuote(source_) + " 2>/dev/null | grep -v -e '^device' -e '^label-id' -e "
               "'^/' | sort; sfdisk -d " + apptest::shellQuote(source_) + " | grep '^/' | sed 's/^[^:]*://'",
               &a);
  apptest::run("sfdisk -d " + apptest::shellQuote(target_) + " 2>/dev/null | grep -v -e '^device' -e '^label-id' -e "
               "'^/' | sort; sfdisk -d " + apptest::shellQuote(target_) + " | grep '^/' | sed 's/^[^:]*://'",
               &b);
  EXPECT_NE(a.find("start="), std::string::npos) << a;
  EXPECT_EQ(a, b);
}
