// The windowed start: the main window with banner, status panel and control
// box, the start-up notice, page 0, the exit question on the close button,
// Esc and the host's close request, and the two ways of leaving.
#include "window/vortalyapp.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/tests/app_testutil.h"
#include "dialogs/dialogrouter.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

// The application as the program entry makes it.
Ref<VortalyApp> startApp() {
  Ref<VortalyApp> app(new VortalyApp());
  VortalyApp::setInstance(app);
  app->start();
  return app;
}

std::vector<Ref<Window>> dialogsShown(GuiHarness& gui) {
  std::vector<Ref<Window>> d;
  for (const Ref<Window>& w : gui.app().windows())
    if (std::string(w->className()) == "Dialog") d.push_back(w);
  return d;
}

struct HostRoad {
  explicit HostRoad(const char* host) {
    const char* old = std::getenv("VORTALY_HOST");
    had = old != nullptr;
    if (had) before = old;
    if (host)
      setenv("VORTALY_HOST", host, 1);
    else
      unsetenv("VORTALY_HOST");
  }
  ~HostRoad() {
    if (had)
      setenv("VORTALY_HOST", before.c_str(), 1);
    else
      unsetenv("VORTALY_HOST");
  }
  bool had = false;
  std::string before;
};

// Closes the start-up notice with its focused button.
void dismissNotice(GuiHarness& gui) {
  ASSERT_EQ(dialogsShown(gui).size(), 1u);
  gui.key(HostKey::Enter);
  ASSERT_TRUE(dialogsShown(gui).empty());
}

}  // namespace

TEST(VortalyApp, StartShowsTheNoticeThenPageZeroLaidOutTopToBottom) {
  GuiHarness gui;
  Ref<VortalyApp> app = startApp();
  gui.runUntilIdle();
  ASSERT_TRUE(app->mainFrame());
  EXPECT_TRUE(app->mainFrame()->isUndecorated());
  EXPECT_EQ(app->mainFrame()->bounds(), Rect(Point(0, 0), Dim(640, 480)));
  EXPECT_EQ(dialogsShown(gui).size(), 1u);  // the start-up notice
  gui.snapshot("start");
  dismissNotice(gui);

  Ref<ControlBox> box = app->controlBox();
  EXPECT_EQ(box->currentPage(), 0u);
  EXPECT_EQ(app->pageIndex(), 0u);
  EXPECT_EQ(box->chooser(), Ref<CopyTypeInt>(box->typeChooser()));
  EXPECT_TRUE(box->typeLink()->isShowing());
  EXPECT_FALSE(box->backButton()->isShowing());
  EXPECT_FALSE(box->startButton()->isShowing());
  EXPECT_TRUE(box->nextButton()->isShowing());
  ASSERT_TRUE(app->configuration());
  ASSERT_TRUE(app->copyWorker());

  // Banner, status panel and control box stand one under the other.
  const Rect b = app->banner()->screenBounds(), s = app->statusPanel()->container()->screenBounds(),
             c = box->container()->screenBounds();
  EXPECT_LT(b.b, s.t);
  EXPECT_LT(s.b, c.t);
  EXPECT_LT(c.b, 480);
  // The host's close request clicks at this point: the close button.
  const Rect close = box->closeButton()->screenBounds();
  EXPECT_TRUE(close.contains(Point(VortalyApp::kCloseClickX, VortalyApp::kCloseClickY))) << close.l << "," << close.t
                                                                                          << " " << close.r << ","
                                                                                          << close.b;
  gui.snapshot("page0-types");

  // The other chooser through its link, and back.
  gui.click(Ref<Comp>(box->typeLink()));
  EXPECT_EQ(box->chooser(), Ref<CopyTypeInt>(box->pairChooser()));
  EXPECT_TRUE(box->pairLink()->isShowing());
  EXPECT_FALSE(box->typeLink()->isShowing());
  gui.snapshot("page0-pairs");
  app->resetWizard();
  EXPECT_EQ(box->chooser(), Ref<CopyTypeInt>(box->typeChooser()));
  EXPECT_TRUE(box->typeLink()->isShowing());
}

TEST(VortalyApp, CloseButtonEscAndTheHostsCloseBoxAskTheExitQuestion) {
  GuiHarness gui;
  HostRoad hosted(nullptr);
  Ref<VortalyApp> app = startApp();
  gui.runUntilIdle();
  dismissNotice(gui);

  gui.click(Ref<Comp>(app->controlBox()->closeButton()));
  ASSERT_EQ(dialogsShown(gui).size(), 1u);
  gui.snapshot("exit-question");
  gui.key(HostKey::Escape);  // closes the question, answering 0: stay
  EXPECT_TRUE(dialogsShown(gui).empty());

  gui.key(HostKey::Escape);  // on the main window: the question again
  EXPECT_EQ(dialogsShown(gui).size(), 1u);
  gui.key(HostKey::Escape);
  EXPECT_TRUE(dialogsShown(gui).empty());

  gui.closeBox();
  EXPECT_EQ(dialogsShown(gui).size(), 1u);
}

TEST(VortalyAppDeathTest, HostedYesEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GuiHarness gui;
        HostRoad hosted(nullptr);
        Ref<VortalyApp> app = startApp();
        gui.runUntilIdle();
        gui.key(HostKey::Enter);
        gui.click(Ref<Comp>(app->controlBox()->closeButton()));
        Ref<StdDialog> question = dialogRef(DialogSlot::kExitConfirm);
        if (!question) std::exit(8);
        gui.click(Ref<Comp>(question->button(1)));
        std::exit(7);  // not reached when yes ends the process
      },
      testing::ExitedWithCode(0), "");
}

TEST(VortalyApp, OnTheBootRoadLeavingShowsTheClosingPageOnce) {
  GuiHarness gui;
  HostRoad boot("boot");
  Ref<VortalyApp> app = startApp();
  gui.runUntilIdle();
  dismissNotice(gui);
  app->leave();
  gui.runUntilIdle();
  EXPECT_LT(app->mainContainer()->indexOf(app->controlBox()->container().get()), 0);
  EXPECT_LT(app->mainContainer()->indexOf(app->statusPanel()->container().get()), 0);
  const u32 count = app->mainContainer()->count();
  app->leave();  // the closing panel of the first time is kept
  EXPECT_EQ(app->mainContainer()->count(), count);
  gui.snapshot("closing-panel");
}

TEST(PowerOffThread, AStickyCloseRequestClicksOnceAndAsksOneQuestion) {
  GuiHarness gui;
  HostRoad hosted(nullptr);
  Ref<VortalyApp> app = startApp();
  gui.runUntilIdle();
  dismissNotice(gui);

  static bool requested = false;
  PowerOffThread watcher([] { return requested; });
  EXPECT_FALSE(watcher.poll());
  requested = true;
  int clicks = 0;
  // The flag stays raised: five polls a second would click every time.
  for (int i = 0; i < 10; ++i) {
    if (watcher.poll()) ++clicks;
    gui.runUntilIdle();
  }
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(dialogsShown(gui).size(), 1u);
}

TEST(PowerOffThread, RunsOnItsOwnThreadUntilCancelled) {
  GuiHarness gui;
  Ref<VortalyApp> app = startApp();
  gui.runUntilIdle();
  dismissNotice(gui);
  static std::atomic<int> probes{0};
  Ref<Thd> t = Thd::create(Ref<Exec>(new PowerOffThread([] {
                             ++probes;
                             return true;
                           })),
                           8, 0x10000, str("PowerOffThread"));
  ASSERT_TRUE(t->start());
  for (int i = 0; i < 100 && probes.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gui.runUntilIdle();
  }
  t->cancel();
  EXPECT_TRUE(t->wait(5000));
  gui.runUntilIdle();
  EXPECT_GE(probes.load(), 3);
  EXPECT_EQ(dialogsShown(gui).size(), 1u);
}

// The program itself, windowed and headless: it builds its window and keeps
// running until the host ends it; a close request asks and does not end it.
TEST(VortalyProgram, WindowedHeadlessStaysUpAndACloseRequestDoesNotEndIt) {
  testsupport::TempDir dir;
  const pid_t pid = apptest::startProgram(VORTALY_PROGRAM, dir.path(), {}, {"VORTALY_GUI=headless", "VORTALY_DRIVES="},
                                          dir.file("out"), dir.file("err"));
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << testsupport::readFile(dir.file("err"));
  kill(pid, SIGTERM);  // the exit question; nobody answers it
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0);
  kill(pid, SIGINT);  // a second request ends the process at once
  EXPECT_EQ(apptest::waitProgram(pid), 130);
  EXPECT_EQ(testsupport::readFile(dir.file("err")), "");
}
