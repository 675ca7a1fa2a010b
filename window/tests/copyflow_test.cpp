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
#include "app/sizetext.h"
#include "app/texttable.h"
#include "app/tests/app_testutil.h"
#include "dialogs/dialogrouter.h"
#include "dialogs/mbroptionsdialog.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"
#include "window/tests/fitdialogs_testutil.h"
#include "window/tests/window_testutil.h"
#include "window/vortalyapp.h"

using namespace Orvane14;

namespace {

using windowtest::shown;

bool stepUntil(GuiHarness& gui, const std::function<bool()>& done, bool tick = false, int seconds = 60) {
  return windowtest::stepUntil(gui, done, {tick ? 1000u : 0u, 50, seconds});
}

std::string fileBytes(const std::string& path, unsigned long offset, unsigned long count) {
  std::string all = testsupport::readFile(path);
  return offset < all.size() ? all.substr(offset, count) : std::string();
}

class WindowCopy : public ::testing::Test {
 protected:
  void SetUp() override { makeDisks("32M"); }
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
                           " -o " + apptest::shellQuote(source_) + " -s 32M -p fat16:8M -p ntfs:8M -l ext4:10M >/dev/null 2>&1"),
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
  Ref<VortalyApp> startOnCopyScreen(GuiHarness& gui, u32 kind = 1, u32 sourcePart = kAllOnes32,
                                    u32 targetPart = kAllOnes32) {
    Ref<VortalyApp> app = windowtest::startWindow(gui, true);
    // Through the pages' checks: the types, drive 0 (or its partition),
    // drive 1 (or its partition), no verify and no defragmenting. The
    // partition pages list the drives' partitions, not the volumes.
    Ref<ControlBox> box = app->controlBox();
    box->setTypes(kind, kind, false);
    app->next();
    EXPECT_TRUE(stepUntil(gui, [&] { return box->currentPage() == 1; }, true));
    if (kind == 2) {
      box->sourceParts()->setShowPartitions(true);
      box->sourceParts()->fillDriveList();
      box->sourceParts()->selectRow(0, sourcePart);
    } else {
      box->selectSource(0);
    }
    app->next();
    if (kind == 2) {
      box->targetParts()->setShowPartitions(true);
      box->targetParts()->fillDriveList();
      box->targetParts()->selectRow(1, targetPart);
    } else {
      box->selectTarget(1);
    }
    app->next();
    box->setOptionValue(optVerify, 0);
    box->setOptionValue(optDoDefrag, 0);
    const windowtest::FitDialogs fit;
    app->next();
    gui.runUntilIdle();
    EXPECT_EQ(app->controlBox()->currentPage(), ControlBox::kCopyScreen);
    // The fit check's offer (or notice) over the copy screen: these copies
    // keep the source's table.
    fit.answerKeepingTheTable(gui);
    return app;
  }

  // Start on the copy screen, through the summary's start answer, until
  // the task runs.
  void startCopy(GuiHarness& gui, const Ref<VortalyApp>& app) {
    ASSERT_TRUE(gui.click(Ref<Comp>(app->controlBox()->startButton())));
    ASSERT_TRUE(shown(DialogSlot::kCopySummary));
    gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopySummary)->button(2)));
  }

  // Every volume of the target passes its file-system check read-only and
  // holds the fixture's files with their checksums.
  void expectVolumesIntact() {
    const std::vector<apptest::Part> parts = apptest::layoutOf(source_);
    ASSERT_EQ(parts.size(), 3u);
    for (const apptest::Part& p : parts) {
      EXPECT_EQ(apptest::run("bash " + apptest::shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") +
                             " " + apptest::shellQuote(target_) + " " + std::to_string(p.start) + " " +
                             std::to_string(p.size) + " " + p.fs + " " +
                             apptest::shellQuote(source_ + ".p" + std::to_string(p.n) + ".sha256") + " >/dev/null 2>&1"),
                0)
          << "partition " << p.n << " (" << p.fs << ")";
    }
  }
  // The table as sfdisk lists it, less what names the disk itself.
  static std::string tableOf(const std::string& image) {
    std::string out;
    apptest::run("sfdisk -d " + apptest::shellQuote(image) + " 2>/dev/null | grep -v -e '^device' -e '^label-id' -e "
                 "'^/' | sort; sfdisk -d " + apptest::shellQuote(image) + " | grep '^/' | sed 's/^[^:]*://'",
                 &out);
    return out;
  }
  // The line that names target drive 1, as the summary writes it.
  static std::string targetLine() {
    return catalogText(62)->concat(": ")->concat(driveText(KivHW::drive(1), 1))->str();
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
  // Between ticks the figures, the percentage and the bar move.
  Ref<CopyProgressPanel> progress = box->progress();
  auto figures = [&] {
    return progress->rowCell(0)->text()->str() + "|" + progress->percentLabel()->text()->str() + "|" +
           std::to_string(progress->bar()->value());
  };
  ASSERT_TRUE(stepUntil(gui, [&] { return app->copyWorker()->sectorsDone() > 0; }, true));
  gui.advance(1000);
  const std::string first = figures();
  ASSERT_TRUE(stepUntil(gui, [&] { return figures() != first; }, true));
  gui.snapshot("copy-running");

  // The abort button pauses behind its question: nothing moves, and the
  // time behind it is left out of the elapsed time.
  app->copyWorker()->progressFigures();
  const u64 elapsedBefore = app->copyWorker()->elapsedSeconds();
  ASSERT_TRUE(gui.click(Ref<Comp>(box->startButton())));
  ASSERT_TRUE(shown(DialogSlot::kAbortCopy));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const u64 held = app->copyWorker()->sectorsDone();
  const std::string heldSha = apptest::sha(target_);
  std::this_thread::sleep_for(std::chrono::milliseconds(2700));
  gui.advance(3000);
  EXPECT_EQ(app->copyWorker()->sectorsDone(), held);
  EXPECT_EQ(apptest::sha(target_), heldSha);
  gui.snapshot("abort-question");
  // The start button of a paused copy never starts a second task.
  EXPECT_TRUE(app->copyTaskRunning());
  gui.click(Ref<Comp>(dialogRef(DialogSlot::kAbortCopy)->button(1)));  // continue
  EXPECT_FALSE(shown(DialogSlot::kAbortCopy));
  app->copyWorker()->progressFigures();
  EXPECT_LE(app->copyWorker()->elapsedSeconds(), elapsedBefore + 1);

  // To the end: the done question, "no repair".
  ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyDone); }, true, 120));
  EXPECT_TRUE(app->statusData()->copyPassDone);
  EXPECT_GT(app->statusData()->sectorsWritten, 0u);
  // The copy screen's last figures are the copy's, not those of the
  // task's finishing steps.
  EXPECT_EQ(app->copyWorker()->shownSectorsDone(), app->statusData()->sectorsWritten);
  EXPECT_EQ(progress->percentLabel()->text()->str(), "100%");
  // Until the report the end's questions act on this copy's targets: no
  // second copy starts under them, by the start button or by Back and Next
  // to it.
  auto startRefused = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_FALSE(box->startButton()->isEnabled());
    gui.click(Ref<Comp>(box->startButton()));
    EXPECT_FALSE(shown(DialogSlot::kCopySummary));
    EXPECT_FALSE(app->copyTaskRunning());
  };
  startRefused("at the done question");
  app->wizardBack();
  {
    const windowtest::FitDialogs fit;
    app->next();
    gui.runUntilIdle();
    ASSERT_EQ(box->currentPage(), ControlBox::kCopyScreen);
    fit.answerKeepingTheTable(gui);
  }
  startRefused("after Back and Next");
  ASSERT_TRUE(shown(DialogSlot::kCopyDone));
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
  expectVolumesIntact();

  // With the report the end steps are done: the start button opens the
  // summary of another copy.
  EXPECT_TRUE(box->startButton()->isEnabled());
  ASSERT_TRUE(gui.click(Ref<Comp>(box->startButton())));
  EXPECT_TRUE(shown(DialogSlot::kCopySummary));
  gui.key(HostKey::Escape);
  EXPECT_FALSE(app->copyTaskRunning());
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
  // The wipe question names the target as the summary does.
  EXPECT_TRUE(gui.findText(targetLine())) << targetLine();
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
  const std::string a = tableOf(source_);
  EXPECT_NE(a.find("start="), std::string::npos) << a;
  EXPECT_EQ(a, tableOf(target_));
}

// With the Brenvik option the end first asks about the media; its "finish"
// answer leads to the done question, which names the target, and its
// recommended repair runs behind the wait dialog, with no way out of the
// program meanwhile, then opens the report. The target keeps the source's
// table and volumes.
TEST_F(WindowCopy, BrenvikAndTheRecommendedRepairLeadToTheReport) {
  GuiHarness gui;
  const std::string sourceSha = apptest::sha(source_);
  Ref<VortalyApp> app = startOnCopyScreen(gui);
  app->configuration()->setNum(optBrenvik, 1);
  startCopy(gui, app);
  ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kBrenvikInfo); }, true, 120));
  EXPECT_FALSE(shown(DialogSlot::kCopyDone));
  gui.click(Ref<Comp>(dialogRef(DialogSlot::kBrenvikInfo)->button(2)));  // finish
  ASSERT_TRUE(shown(DialogSlot::kCopyDone));
  EXPECT_TRUE(gui.findText(targetLine())) << targetLine();
  {
    // Held, the lock keeps the repair's end from running before the
    // window has been asked to close.
    App::Guard hold;
    gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopyDone)->button(1)));  // the recommended repair
    ASSERT_TRUE(app->exitBlocked());
    EXPECT_TRUE(app->mbrWorker());
    gui.snapshot("repair-wait");
    gui.click(Ref<Comp>(app->controlBox()->closeButton()));
    gui.key(HostKey::Escape);
    gui.closeBox();
    EXPECT_FALSE(shown(DialogSlot::kExitConfirm));
    EXPECT_FALSE(shown(DialogSlot::kCopyStatusReport));
  }
  ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyStatusReport); }));
  EXPECT_FALSE(app->exitBlocked());
  EXPECT_FALSE(app->statusData()->repairSkipped);
  EXPECT_FALSE(shown(DialogSlot::kExitConfirm));
  EXPECT_EQ(apptest::sha(source_), sourceSha);
  EXPECT_EQ(tableOf(target_), tableOf(source_));
  expectVolumesIntact();
}

// Hosted, the summary's start takes the locks behind a modal wait dialog;
// until they are taken the close button, Esc and the host's close request
// open no exit question.
TEST_F(WindowCopy, NoExitWhileTheLocksAreTaken) {
  GuiHarness gui;
  Ref<VortalyApp> app = startOnCopyScreen(gui);
  {
    App::Guard hold;
    startCopy(gui, app);
    ASSERT_TRUE(app->exitBlocked());
    gui.click(Ref<Comp>(app->controlBox()->closeButton()));
    gui.key(HostKey::Escape);
    gui.closeBox();
    EXPECT_FALSE(shown(DialogSlot::kExitConfirm));
    EXPECT_FALSE(shown(DialogSlot::kAbortCopy));
  }
  ASSERT_TRUE(stepUntil(gui, [&] { return app->copyTaskRunning(); }));
  EXPECT_FALSE(app->exitBlocked());
  // The copy runs on; the close button now asks to abort it.
  gui.click(Ref<Comp>(app->controlBox()->closeButton()));
  EXPECT_TRUE(shown(DialogSlot::kAbortCopy));
  gui.click(Ref<Comp>(dialogRef(DialogSlot::kAbortCopy)->button(2)));
  ASSERT_TRUE(stepUntil(gui, [&] { return !app->copyTaskRunning(); }, true));
}

// An image whose name is already taken at the place: the target page's
// check refuses it with its notice before any copy is set up, and neither
// the source nor the place changes.
TEST_F(WindowCopy, ATakenImageNameIsRefusedOnTheTargetPageAndByTheTask) {
  const std::string place = dir_.file("place");
  ASSERT_EQ(apptest::run("mkdir -p " + apptest::shellQuote(place)), 0);
  const std::string volumes = "P=" + place;
  ASSERT_EQ(apptest::run(apptest::programCommand(VORTALY_PROGRAM, dir_.path(), source_, volumes,
                                                 {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:taken",
                                                  "-TIMESTAMP:OFF"}) +
                         " >/dev/null 2>&1"),
            0);
  std::string before;
  apptest::run("cd " + apptest::shellQuote(place) + " && find . -type f -exec sha256sum {} + | sort", &before);
  ASSERT_FALSE(before.empty());
  setenv("VORTALY_VOLUMES", volumes.c_str(), 1);
  const std::string sourceSha = apptest::sha(source_);

  GuiHarness gui;
  Ref<VortalyApp> app = windowtest::startWindow(gui, true);
  Ref<ControlBox> box = app->controlBox();
  box->setTypes(1, 3, false);
  app->next();
  ASSERT_TRUE(stepUntil(gui, [&] { return box->currentPage() == 1; }, true));
  box->selectSource(0);
  app->next();
  // The image-size estimate shows the target page when it is done.
  ASSERT_TRUE(stepUntil(gui, [&] { return box->currentPage() == 2; }, true));
  // A folder place lies on no listed drive: the page lists it with every
  // other volume.
  box->targetImages()->showAllSwitch()->setChecked(true);
  box->targetImages()->fillDriveList();
  for (u32 i = 0; i < KivHW::driveCount(); ++i)
    if (KivHW::drive(i)->isLogical() && KivHW::drive(i)->w32GetWindowsDriveNr() == 'P' - 'A')
      box->targetImages()->selectRow(i, kAllOnes32);
  box->targetImages()->nameField()->setText(str("taken"));
  app->next();
  gui.runUntilIdle();
  EXPECT_TRUE(shown(DialogSlot::kImageTargetProblem));
  EXPECT_EQ(box->currentPage(), 2u);
  EXPECT_EQ(app->pageIndex(), 2u);
  EXPECT_FALSE(app->copyWorker()->hasTask());
  EXPECT_EQ(apptest::sha(source_), sourceSha);
  std::string after;
  apptest::run("cd " + apptest::shellQuote(place) + " && find . -type f -exec sha256sum {} + | sort", &after);
  EXPECT_EQ(after, before);

  // A name still free when the page is left but taken before the start
  // (another run made it meanwhile): the image task refuses it before it
  // writes, and the end reaches the report with no wipe question.
  gui.key(HostKey::Escape);
  ASSERT_FALSE(shown(DialogSlot::kImageTargetProblem));
  box->targetImages()->nameField()->setText(str("later"));
  app->next();
  ASSERT_TRUE(stepUntil(gui, [&] { return box->currentPage() == 3; }, true));
  app->next();
  ASSERT_TRUE(stepUntil(gui, [&] { return box->currentPage() == ControlBox::kCopyScreen; }, true));
  ASSERT_EQ(apptest::run(apptest::programCommand(VORTALY_PROGRAM, dir_.path(), source_, volumes,
                                                 {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:later",
                                                  "-TIMESTAMP:OFF"}) +
                         " >/dev/null 2>&1"),
            0);
  apptest::run("cd " + apptest::shellQuote(place) + " && find . -type f -exec sha256sum {} + | sort", &before);
  startCopy(gui, app);
  ASSERT_TRUE(stepUntil(gui, [&] {
    if (shown(DialogSlot::kCopyError)) gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopyError)->button(1)));
    return shown(DialogSlot::kCopyStatusReport);
  }, true));
  EXPECT_FALSE(shown(DialogSlot::kCopyProblems));
  EXPECT_EQ(app->statusData()->sectorsWritten, 0u);
  EXPECT_EQ(apptest::sha(source_), sourceSha);
  apptest::run("cd " + apptest::shellQuote(place) + " && find . -type f -exec sha256sum {} + | sort", &after);
  EXPECT_EQ(after, before);
}

// A partition copy's recommended repair gives the target's entry the type
// its new file system asks for, except the types that are never changed.
TEST_F(WindowCopy, ThePartitionTargetsRecommendedRepairAdjustsItsType) {
  struct Case {
    const char* type;
    unsigned expected;
  };
  for (const Case& k : {Case{"da", 0x06}, Case{"30", 0x30}}) {
    SCOPED_TRACE(k.type);
    ASSERT_EQ(apptest::run("rm -f " + apptest::shellQuote(target_) + " && bash " +
                           apptest::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                           apptest::shellQuote(target_) + " -s 32M -p raw:12M:" + k.type + " >/dev/null 2>&1"),
              0);
    GuiHarness gui;
    Ref<VortalyApp> app = startOnCopyScreen(gui, 2, 0, 0);
    startCopy(gui, app);
    ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyDone); }, true, 120));
    gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopyDone)->button(1)));  // the recommended repair
    ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyStatusReport); }));
    EXPECT_EQ(static_cast<unsigned char>(fileBytes(target_, 446 + 4, 1).at(0)), k.expected);
    // The volume fills its new partition.
    const std::vector<std::pair<unsigned long, unsigned long>> table = apptest::tablePartitions(target_);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(apptest::run("bash " + apptest::shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") + " " +
                           apptest::shellQuote(target_) + " " + std::to_string(table[0].first) + " " +
                           std::to_string(table[0].second) + " fat16 " +
                           apptest::shellQuote(source_ + ".p1.sha256") + " >/dev/null 2>&1"),
              0);
  }
}

// The task's finishing steps on the targets cannot be held: while they
// run the abort button is off, and neither it nor the close button pauses
// the task behind a question that would claim it holds.
TEST_F(WindowCopy, TheFinishingStepsAskNoAbortQuestion) {
  struct FinishingTask : apptest::IdleTask {
    u32 pauses = 0;
    void pause() override { ++pauses; }
    CopyTaskStatus status() override { return CopyTaskStatus::PostProcessing; }
    bool copyPassDone() override { return true; }
    u64 sectorsToCopy() override { return 159; }
    u64 sectorsDone() override { return 90; }
  };
  GuiHarness gui;
  Ref<VortalyApp> app = startOnCopyScreen(gui);
  Ref<FinishingTask> task(new FinishingTask());
  app->copyWorker()->setTask(task);
  app->controlBox()->copyStarted();
  ASSERT_TRUE(app->copyTaskRunning());
  app->timerTick();
  gui.runUntilIdle();
  EXPECT_FALSE(app->controlBox()->startButton()->isEnabled());
  gui.click(Ref<Comp>(app->controlBox()->startButton()));
  gui.click(Ref<Comp>(app->controlBox()->closeButton()));
  app->askAbortCopy();  // as the host's close request would
  gui.runUntilIdle();
  EXPECT_FALSE(shown(DialogSlot::kAbortCopy));
  EXPECT_FALSE(shown(DialogSlot::kExitConfirm));
  EXPECT_EQ(task->pauses, 0u);
  app->copyWorker()->setTask(nullptr);
}

// "Repair with options" opens the options dialog over the done question's
// place. Pointer moves, focus changes and Esc write nothing and lead to
// the report with the repair skipped; execute runs the steps behind the
// wait dialog and the target keeps the source's table and volumes.
TEST_F(WindowCopy, RepairWithOptionsRunsOnlyOnExecute) {
  for (const bool execute : {false, true}) {
    SCOPED_TRACE(execute ? "execute" : "Esc");
    if (execute) makeDisks("32M");
    GuiHarness gui;
    Ref<VortalyApp> app = startOnCopyScreen(gui);
    startCopy(gui, app);
    ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyDone); }, true, 120));
    const std::string copied = apptest::sha(target_);
    gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopyDone)->button(2)));  // repair with options
    Ref<MbrOptionsDialog> options = MbrOptionsDialog::current();
    ASSERT_TRUE(options);
    ASSERT_TRUE(MbrOptionsDialog::window()->isShown());
    gui.snapshot("mbr-options");
    const Point middle = GuiHarness::centre(*options->panel());
    for (s32 dx : {-60, 0, 60}) gui.move(Point(middle.x + dx, middle.y));
    for (int i = 0; i < 6; ++i) gui.key(HostKey::Tab);
    gui.runUntilIdle();
    EXPECT_EQ(apptest::sha(target_), copied);
    EXPECT_FALSE(app->exitBlocked());
    if (!execute) {
      gui.key(HostKey::Escape);
      ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyStatusReport); }));
      EXPECT_TRUE(app->statusData()->repairSkipped);
      EXPECT_EQ(apptest::sha(target_), copied);
      gui.snapshot("report-repair-skipped");
      continue;
    }
    {
      App::Guard hold;
      gui.click(Ref<Comp>(options->executeButton()));
      ASSERT_TRUE(app->exitBlocked());
      gui.snapshot("mbr-wait");
    }
    ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyStatusReport); }));
    EXPECT_FALSE(app->statusData()->repairSkipped);
    EXPECT_EQ(tableOf(target_), tableOf(source_));
    expectVolumesIntact();
  }
}
