// What the whole-window tests share: starting the window past its start-up
// notice, whether a message dialog is up, stepping the loop until something
// holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "app/kivhw.h"
#include "dialogs/dialogrouter.h"
#include "platform/gui/testing/harness.h"
#include "window/vortalyapp.h"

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

}  // namespace Orvane14::windowtest
