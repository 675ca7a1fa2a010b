// What the whole-window tests share: starting the window past its start-up
// notice, whether a message dialog is up, stepping the loop until something
// holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/kivhw.h"
#include "dialogs/dialogrouter.h"
#include "platform/gui/testing/harness.h"
#include "window/vortalyapp.h"
#include "wizard/controlbox.h"
#include "wizard/copytypechooser.h"
#include "wizard/scanwaitdialog.h"

namespace Orvane14::windowtest {

inline bool shown(DialogSlot slot) {
  Ref<StdDialog> d = dialogRef(slot);
  return d && d->isShown();
}

// How the loop is stepped: the test clock moves `advanceMs` a step (none
// for 0), real time `sleepMs`, for at most `seconds` of real time.
struct Pace {
  u32 advanceMs = 1000;
  int sleepMs = 20;
  int seconds = 60;
};

// Steps the loop (and its test clock) until `done`, up to a generous limit
// of real time.
inline bool stepUntil(GuiHarness& gui, const std::function<bool()>& done, const Pace& pace = {}) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(pace.seconds);
  while (std::chrono::steady_clock::now() < until) {
    gui.runUntilIdle();
    if (done()) return true;
    if (pace.advanceMs != 0) gui.advance(pace.advanceMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(pace.sleepMs));
  }
  gui.runUntilIdle();
  return done();
}

// The window as the program starts it, past the start-up notice; with
// `scanned`, once the drives' scan has ended.
inline Ref<VortalyApp> startWindow(GuiHarness& gui, bool scanned) {
  Ref<VortalyApp> app(new VortalyApp());
  VortalyApp::setInstance(app);
  app->start();
  if (scanned) {
    KivHW::requestRescan();
    KivHW::waitReady();
  }
  gui.runUntilIdle();
  gui.key(HostKey::Enter);  // the start-up notice
  return app;
}

// Neither of the waits a page's Next may open (the drives' scan, the
// estimate) is up.
inline bool pageWaitsClosed(const Ref<VortalyApp>& app) {
  Ref<StdDialog> scan = scanwait::dialog(), estimate = app->controlBox()->estimateDialog();
  return !(scan && scan->isShown()) && !(estimate && estimate->isShown());
}

// Page 0: the copy type of the pair, by a click on its picture.
inline void chooseTypes(GuiHarness& gui, const Ref<VortalyApp>& app, u32 src, u32 dst) {
  Ref<CopyTypeChooser> chooser = app->controlBox()->typeChooser();
  for (u32 i = 0; i < CopyTypeChooser::kItems; ++i) {
    Ref<CopyTypeButton> item = chooser->item(i);
    if (item->srcType() == src && item->dstType() == dst) {
      ASSERT_TRUE(gui.click(Ref<Comp>(item->container())));
      return;
    }
  }
  FAIL() << "no copy type " << src << " to " << dst;
}

// Drive 0 onto drive 1 through the pages' checks up to the options page,
// with no verify and no defragmenting; its Next is the caller's.
inline void driveCopyToTheOptions(GuiHarness& gui, const Ref<VortalyApp>& app, int seconds = 60) {
  Ref<ControlBox> box = app->controlBox();
  box->setTypes(1, 1, false);
  app->next();
  EXPECT_TRUE(stepUntil(gui, [&] { return box->currentPage() == 1; }, {1000, 50, seconds}));
  box->selectSource(0);
  app->next();
  box->selectTarget(1);
  app->next();
  box->setOptionValue(optVerify, 0);
  box->setOptionValue(optDoDefrag, 0);
}

}  // namespace Orvane14::windowtest
