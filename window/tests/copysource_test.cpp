// Hosted, the locks put a shadow copy of the source disk in the source's
// place for the copy. The report, and the summary of a copy started again
// from the copy screen, still name the source as the drive list does.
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
#include "window/tests/fitdialogs_testutil.h"
#include "window/tests/window_testutil.h"
#include "window/vortalyapp.h"

using namespace Orvane14;

namespace {

using windowtest::shown;

bool stepUntil(GuiHarness& gui, const std::function<bool()>& done, int seconds = 60) {
  return windowtest::stepUntil(gui, done, {1000, 20, seconds});
}

// The texts shown in a dialog's window that name `file`.
std::vector<std::string> linesNaming(const Ref<StdDialog>& d, const std::string& file) {
  std::vector<std::string> out;
  std::function<void(const Ref<Comp>&)> walk = [&](const Ref<Comp>& c) {
    if (!c || !c->isVisible()) return;
    if (Ref<String> t = c->text())
      if (t->str().find(file) != std::string::npos) out.push_back(t->str());
    if (auto* k = dynamic_cast<Container*>(c.get()))
      for (const Ref<Comp>& child : k->children()) walk(child);
  };
  if (d && d->window()) walk(d->window()->content());
  return out;
}

}  // namespace

TEST(WindowCopySource, TheReportAndASecondSummaryNameTheSourceDrive) {
  testsupport::TempDir dir;
  const std::string source = dir.file("src.img"), target = dir.file("dst.img");
  ASSERT_EQ(apptest::run("bash " + apptest::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") +
                         " -o " + apptest::shellQuote(source) + " -s 16M -p fat16:8M >/dev/null 2>&1"),
            0);
  ASSERT_EQ(apptest::run("truncate -s 16M " + apptest::shellQuote(target)), 0);
  // The source is the second drive, so that no fallback to the first one
  // can pass for its number.
  setenv("VORTALY_DRIVES", (target + "," + source).c_str(), 1);
  setenv("VORTALY_VOLUMES", "", 1);
  unsetenv("VORTALY_HOST");

  GuiHarness gui;
  Ref<VortalyApp> app = windowtest::startWindow(gui, true);
  // Through the pages' checks: drive 1 onto drive 0, no verify.
  Ref<ControlBox> box = app->controlBox();
  box->setTypes(1, 1, false);
  app->next();
  ASSERT_TRUE(stepUntil(gui, [&] { return box->currentPage() == 1; }));
  box->selectSource(1);
  app->next();
  box->selectTarget(0);
  app->next();
  box->setOptionValue(optVerify, 0);
  const windowtest::FitDialogs fit;
  app->next();
  gui.runUntilIdle();
  ASSERT_EQ(app->controlBox()->currentPage(), ControlBox::kCopyScreen);
  // The larger target's resize offer: the copy keeps the source's table.
  EXPECT_TRUE(fit.offer());
  fit.answerKeepingTheTable(gui);

  const std::string named = "#2 Disk image file src.img";
  ASSERT_TRUE(gui.click(Ref<Comp>(app->controlBox()->startButton())));
  ASSERT_TRUE(shown(DialogSlot::kCopySummary));
  std::vector<std::string> lines = linesNaming(dialogRef(DialogSlot::kCopySummary), "src.img");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(named), std::string::npos) << lines[0];
  gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopySummary)->button(2)));

  ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyDone); }));
  Ref<StdDialog> done = dialogRef(DialogSlot::kCopyDone);
  gui.click(Ref<Comp>(done->button(done->buttonCount())));  // no repair
  ASSERT_TRUE(stepUntil(gui, [&] {
    if (shown(DialogSlot::kMbrHelperDone)) gui.click(Ref<Comp>(dialogRef(DialogSlot::kMbrHelperDone)->button(1)));
    return shown(DialogSlot::kCopyStatusReport);
  }));
  lines = linesNaming(dialogRef(DialogSlot::kCopyStatusReport), "src.img");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(named), std::string::npos) << lines[0];
  gui.key(HostKey::Escape);

  // Start once more from the copy screen: the summary names the same drive.
  ASSERT_TRUE(gui.click(Ref<Comp>(app->controlBox()->startButton())));
  ASSERT_TRUE(shown(DialogSlot::kCopySummary));
  lines = linesNaming(dialogRef(DialogSlot::kCopySummary), "src.img");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(named), std::string::npos) << lines[0];
  gui.key(HostKey::Escape);
  unsetenv("VORTALY_DRIVES");
  unsetenv("VORTALY_VOLUMES");
}
