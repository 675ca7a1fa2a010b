// The page that replaces the wizard when the user leaves the program on
// the boot system, where the process cannot simply end: three lines of
// text, and Ctrl+Alt+Delete (either Ctrl, either Alt, Delete or the
// keypad's) ends the run with the system's close command.
#pragma once

#include <functional>

#include "platform/gui/widgets.h"

namespace Orvane14 {

class ClosingPanel : public virtual Object, public EventListener {
 public:
  // What the panel sends for the key: Sys::command with the code. Tests
  // pass their own, since the real command ends the process.
  using Command = std::function<void(u32 code)>;
  static Ref<ClosingPanel> create();
  static Ref<ClosingPanel> create(Command send);
  ~ClosingPanel() override;

  // The panel's component, which the application adds to its main
  // container; it takes the keyboard focus once it is shown.
  virtual Ref<Comp> component();

  // The key handler: acts on the press of the key combination only.
  void handle(const Ref<Event>& e) override;

  // True for the keystroke that ends the run (a press, a Ctrl and an Alt
  // bit, Delete or keypad Delete).
  static bool isCloseKey(u32 type, u32 modifiers, u32 code);

 private:
  explicit ClosingPanel(Command send);
  Ref<Container> component_;
  Ref<EventListener> relay_;
  Command send_;
};

}  // namespace Orvane14
