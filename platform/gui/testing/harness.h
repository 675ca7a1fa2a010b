// Drives the window toolkit headless, for tests: a fresh headless back end
// for the process's App, widgets found by text or class across the shown
// windows, clicks, keys and typing through the back end's input (so they
// travel the same road as the user's), the test clock, and PNG snapshots.
//
//   GuiHarness gui;                       // headless, test clock at 0
//   ... build and show a Frame ...
//   gui.click(gui.findText("OK"));        // move, press, release at its centre
//   gui.key(HostKey::Tab);                // press and release
//   gui.type("abc");                      // Latin-1 characters
//   gui.advance(1000);                    // timers fire at their deadlines
//   gui.snapshot("gallery-label");        // $VORTALY_ARTIFACTS/gallery-label.png
//
// Every action runs the loop until it is idle before it returns; the test's
// thread is the loop's. The destructor hides every window, stops every timer
// and removes the back end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/backend/headless.h"
#include "platform/gui/win.h"

namespace Orvane14 {

class GuiHarness {
 public:
  GuiHarness();
  ~GuiHarness();
  GuiHarness(const GuiHarness&) = delete;
  GuiHarness& operator=(const GuiHarness&) = delete;

  App& app() { return *app_; }
  HeadlessBackend& backend() { return *backend_; }

  // ---- finding ----
  // Showing components of the shown windows, top window first, each
  // window's tree depth first.
  std::vector<Ref<Comp>> all();
  // The first whose text() equals `text` (or whose className() equals
  // `name`), null when none; `index` picks a later one.
  Ref<Comp> findText(std::string_view text, size_t index = 0);
  Ref<Comp> findClass(std::string_view name, size_t index = 0);
  static Point centre(const Comp& c);

  // ---- the pointer, in screen pixels ----
  void move(Point p);
  void press(Point p, u32 button = 0);
  void release(Point p, u32 button = 0);
  void click(Point p);
  // Moves, presses and releases at the component's centre; false (and
  // nothing done) for a null one.
  bool click(const Ref<Comp>& c);

  // ---- keys ----
  void keyPress(HostKey k, HostMods m = {}, u8 ch = 0);
  void keyRelease(HostKey k, HostMods m = {}, u8 ch = 0);
  // Press and release.
  void key(HostKey k, HostMods m = {}, u8 ch = 0);
  // One keystroke per character: Tab, Enter (for '\n' and '\r'), Space,
  // Backspace ('\b') by their keys, every other Latin-1 character as the
  // key that types it.
  void type(std::string_view latin1);
  // The display window's close box.
  void closeBox();

  // ---- time and the loop ----
  // Moves the test clock on by `ms`, stopping at every timer deadline on
  // the way so that each fires at its own time.
  void advance(u32 ms);
  void runUntilIdle();

  // ---- pixels ----
  u32 pixel(Point p);
  // Writes the framebuffer to <artifacts>/<name>.png; answers the path,
  // empty when it cannot be written.
  std::string snapshot(const std::string& name);
  // $VORTALY_ARTIFACTS, else build/test-artifacts/gui of the build.
  static std::string artifactsDir();

 private:
  void mouseEvent(u32 type, Point p, u32 button);
  void keyEvent(HostKey k, HostMods m, bool pressed, u8 ch);
  Ref<App> app_;
  HeadlessBackend* backend_;
};

}  // namespace Orvane14
