// The copy options dialog: the less common copy options that the options
// page does not show itself (the copy modes, memory and display settings,
// the shadow-copy and volume settings, the temporary files and, on the boot
// system, the device tuning of the source and the first target).
//
// The dialog applies nothing: while the options page lives, its check
// buttons are where these options are kept. Every button is built with the
// dialog object, before the window exists, so the page can load and store
// the values through the dialog at once; a button not shown on this host is
// still built and still keeps its value.
#pragma once

#include "platform/gui/comp.h"
#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

namespace Orvane14 {

class OptionsDialog : public ContainerInt, public EventListener, public CloseHandler {
 public:
  static constexpr u32 kSourceTuningFirst = 9, kTargetTuningFirst = 19, kTuningCount = 7;
  // Option ids above this are held by none of its buttons.
  static constexpr u32 kIdLimit = 37;

  static Ref<OptionsDialog> create();
  ~OptionsDialog() override;

  // Shows the dialog over `frame`; the window is made on the first call and
  // kept (with the states the user left) until the dialog object goes.
  virtual void open(const Ref<Frame>& frame);
  // Hides the window.
  virtual void close();
  virtual void unused() {}
  // For an id the dialog holds: checked when value is not 0. Other ids:
  // nothing.
  virtual void setValue(u32 id, u32 value);
  // 1 when the id's button is checked, else 0; 0 for ids it does not hold.
  virtual u32 getValue(u32 id);
  // The enabled state of the id's button; false for ids it does not hold.
  virtual bool isEnabled(u32 id);
  virtual void setEnabled(u32 id, bool enabled);

  // The row of option groups.
  Ref<Container> container() override { return groups_; }
  // A button or window event of the dialog, or Esc, hides it.
  void handle(const Ref<Event>& e) override;
  // The window's close box.
  void closed() override { onClose(); }
  void onClose();

  // For the options page and tests.
  Ref<TextCheckButton> button(u32 id) const { return id < kIdLimit ? buttons_[id] : nullptr; }
  Ref<Dialog> window() const { return window_; }
  bool isShown() const { return window_ && window_->isVisible(); }
  // Whether the tuning groups stand in the row (not hosted on Windows).
  bool showsTuning() const;

 private:
  OptionsDialog();
  void buildControls();
  Ref<Container> group(u32 headingText);
  void addButton(const Ref<Container>& group, u32 id, u32 text, bool flag, bool shown);

  Ref<Container> groups_;
  Ref<Container> generalGroup_, sourceTuning_, targetTuning_;
  Ref<TextCheckButton> buttons_[kIdLimit];
  Ref<Dialog> window_;
  // Registered on the window and its buttons instead of the dialog itself,
  // which holds the window: no circle of references.
  Ref<EventListener> relay_;
  Ref<CloseHandler> closeRelay_;
};

}  // namespace Orvane14
