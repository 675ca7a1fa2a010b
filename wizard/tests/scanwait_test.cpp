// The notice shown while the hardware scan runs: modal for the main frame
// (its page buttons take no input meanwhile), one timer for the process
// however often it is asked for, and the wizard goes on exactly once when
// the database is ready.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/kivhw.h"
#include "app/texttable.h"
#include "platform/blockdev/device_registry.h"
#include "tests/support/testsupport.h"
#include "wizard/scanwaitdialog.h"
#include "wizard/tests/mainwindow_fixture.h"

namespace Orvane14 {
namespace {

class CountingNext : public WizardPageListener {
 public:
  void next() override { ++calls; }
  u32 calls = 0;
};

// Moves the test clock a second at a time until `done`, up to a generous
// limit of real time (the scan runs on its own thread).
bool tickUntil(GuiHarness& gui, const std::function<bool()>& done, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    gui.advance(1000);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class ScanWait : public ::testing::Test {
 protected:
  void SetUp() override {
    loadPanelResources();
    disk_ = dir_.file("slow.img");
    ASSERT_EQ(testsupport::run("bash " + testsupport::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") +
                               " -o " + testsupport::shellQuote(disk_) + " -s 8M -p fat16:4M >/dev/null 2>&1"),
              0);
  }
  // A scan that takes seconds: every read of the drive waits.
  void startSlowScan() {
    DeviceRegistry::reload();
    KivHW::requestRescan();
  }
  testsupport::TempDir dir_;
  std::string disk_;
};

TEST_F(ScanWait, OneModalNoticeAndOneTimerGoOnOnceWhenTheDatabaseIsReady) {
  testsupport::ScopedEnv drives("VORTALY_DRIVES", (disk_ + "#delay=400").c_str());
  testsupport::ScopedEnv volumes("VORTALY_VOLUMES", "");
  GuiHarness gui;
  MainWindow w;
  u32 nextClicks = 0;
  Ref<TextButton> next = TextButton::create(catalogText(2));
  next->actionListeners()->add(EventListener::of([&](const Ref<Event>& e) {
    if (Ref<ButtonEv> b = ButtonEv::cast(e); b && b->type() == ButtonEv::kClicked) ++nextClicks;
  }));
  w.main->add(next);
  w.show(gui);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    startSlowScan();
    ASSERT_FALSE(KivHW::isReady());
    Ref<CountingNext> first(new CountingNext()), second(new CountingNext());
    ScanWaitDialog(w.frame, first);
    Ref<StdDialog> dialog = scanwait::dialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isShown());
    EXPECT_TRUE(dialog->window()->isModal());
    EXPECT_EQ(dialog->buttonCount(), 0u);
    EXPECT_EQ(dialog->kind(), StdDialog::kNotice);
    if (round == 0) gui.snapshot("scan-wait");
    // Asked again while it waits (the check ran once more): still one
    // notice, one timer, and only the latest listener goes on.
    ScanWaitDialog(w.frame, second);
    EXPECT_TRUE(scanwait::dialog() == dialog);
    EXPECT_EQ(scanwait::timersMade(), 1u);
    ASSERT_TRUE(scanwait::timer());
    EXPECT_TRUE(scanwait::timer()->isRunning());

    // The page's buttons take neither the mouse nor the keys meanwhile.
    gui.click(Ref<Comp>(next));
    gui.key(HostKey::Enter);
    gui.key(HostKey::Space);
    EXPECT_EQ(nextClicks, 0u);
    EXPECT_TRUE(dialog->isShown());

    ASSERT_TRUE(tickUntil(gui, [&] { return second->calls > 0; })) << "the wait never ended";
    EXPECT_TRUE(KivHW::isReady());
    EXPECT_EQ(KivHW::driveCount(), 1u);
    EXPECT_FALSE(dialog->isShown());
    EXPECT_FALSE(scanwait::timer()->isRunning());
    // More time changes nothing: the wizard went on once.
    gui.advance(5000);
    EXPECT_EQ(first->calls, 0u);
    EXPECT_EQ(second->calls, 1u);
    EXPECT_EQ(scanwait::timersMade(), 1u);
  }
  // With the notice gone the page takes its input again.
  gui.click(Ref<Comp>(next));
  EXPECT_EQ(nextClicks, 1u);
}

}  // namespace
}  // namespace Orvane14
