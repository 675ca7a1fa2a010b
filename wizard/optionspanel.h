// Wizard page 3: the options of the copy. The options that depend on the
// copy type are shown here as check buttons, picture switches and number
// fields; the less common ones live in the copy options dialog, which the
// page owns and opens from its button.
//
// The control box moves every option of a copy between the configuration
// and the page by option id, through the four value operations; the page
// answers for all of them: the ids it shows itself, every other one through
// the dialog. A page serves one visit of page 3, for the copy types of that
// visit.
//
// Number fields: the four area bounds and the error threshold take decimal
// digits only. A field that is usable is enabled, black on white; one that
// is not is disabled, in the page's dark colours.
#pragma once

#include "app/configuration.h"
#include "dialogs/optionsdialog.h"
#include "platform/gui/compound.h"
#include "platform/gui/widgets.h"

namespace Orvane14 {

class IconCheckButton;

class OptionsPanel : public ContainerInt, public EventListener {
 public:
  // Field colours (background, text).
  static constexpr u32 kUsableBackground = 0xFFFFFF, kUsableText = 0x000000;
  static constexpr u32 kUnusableBackground = 0x5080B0, kUnusableText = 0x06274E;
  // The widths and the longest texts of the number fields. An area bound
  // is a sector number: any 64-bit value fits. The threshold takes at most
  // nine digits, so it never runs past 32 bits.
  static constexpr u32 kAreaDigits = 20, kThresholdDigits = 9;
  static constexpr u32 kThresholdMax = 999999999;

  // A page for the copy types (optSrcType, optDstType: 1 drive, 2 partition,
  // 3 image); the configuration may be null (nothing is read from it then).
  static Ref<OptionsPanel> create(const Ref<Configuration>& config, u32 srcType, u32 dstType);
  ~OptionsPanel() override;

  // Checks and switches: checked when value is not 0; number fields: its
  // decimal text (the threshold at most kThresholdMax). Any other id goes to
  // the dialog with the low 32 bits of value.
  virtual void setValue(u32 id, u64 value);
  // Checks and switches: 1 when checked, else 0. Number fields: the number
  // they hold, 0 when they hold none (holdsNumber tells that case apart).
  // optErrorThresholdActive answers 0 while the threshold field is empty:
  // without a number there is no threshold. Any other id: the dialog's.
  virtual u64 getValue(u32 id);
  // The enabled state of the control of ids 2, 3, 16, 26, 30, 32, 33, 51, 52
  // and 53; any other id: the dialog's (false for ids it does not hold,
  // the number fields among them).
  virtual bool isEnabled(u32 id);
  // Ids 2, 3, 16, 26, 32, 33, 51, 52, 53 and 30: the control; any other id:
  // the dialog's, which ignores ids it does not hold.
  virtual void setEnabled(u32 id, bool enabled);
  // Builds the widgets and the dialog (run once, by create).
  virtual Ref<Container> buildPage();

  // Places the controls that apply to the copy types (run once, by create).
  virtual void layoutForTypes(u32 srcType, u32 dstType);
  // A sector area fixes the copy to one of all sectors without resizing:
  // locked, the Sparsa and defragment switches are off and disabled, the
  // space between partitions is copied, and there is no alignment.
  virtual void setLocked(bool lock);
  // False when the number field of id (17, 18, 27, 28 or 34) is empty or
  // does not hold a decimal number that fits in 64 bits; true for every
  // other id. A page check asks it before it trusts an area bound, because
  // getValue answers 0 for such a field and 0 is a sector like any other.
  virtual bool holdsNumber(u32 id);

  Ref<Container> container() override { return page_; }
  // The dialog button opens the dialog; a check or switch updates the
  // fields, the area lock and the defragment switch.
  void handle(const Ref<Event>& e) override;

  // For tests.
  u32 srcType() const { return srcType_; }
  u32 dstType() const { return dstType_; }
  Ref<OptionsDialog> dialog() const { return dialog_; }
  Ref<TextButton> dialogButton() const { return dialogButton_; }
  // The check of an id (2, 3, 16, 26, 32, 33, 51, 55, 56, 59), null for others.
  Ref<TextCheckButton> check(u32 id) const;
  // The number field of an id (17, 18, 27, 28, 34), null for others.
  Ref<InputFld> field(u32 id) const;
  // The switches of ids 30, 52 and 53: the wrapping button the user
  // clicks and the picture button that shows the state.
  Ref<CheckButton> switchButton(u32 id) const;
  Ref<IconCheckButton> switchIcon(u32 id) const;
  // Whether the control of an id stands on the page now.
  bool isPlaced(u32 id) const;

 private:
  struct Switch {
    Ref<IconCheckButton> icon;
    Ref<CheckButton> button;
  };
  OptionsPanel(const Ref<Configuration>& config, u32 srcType, u32 dstType);
  Switch* switchOf(u32 id);
  const Switch* switchOf(u32 id) const;
  Ref<Comp> controlOf(u32 id) const;
  void setUsable(const Ref<InputFld>& f, bool usable);
  // The fields follow their checks: usable while the check is checked and
  // enabled. Answers whether a sector area is chosen.
  bool refreshFields();
  void syncIcons();
  void openDialog();

  Ref<Configuration> config_;
  u32 srcType_, dstType_;
  Ref<OptionsDialog> dialog_;
  Ref<ActionEv> action_;
  Ref<EventListener> relay_, buttonRelay_;

  Ref<Container> page_, general_, generalExtras_, sourceArea_, targetArea_, targetExtras_;
  Ref<Container> sourceRows_, targetRows_;
  Ref<Label> imageAreaNote_, imageAreaNoteTarget_;
  Ref<TextCheckButton> verify_, interpartitions_, brenvik_, reserved59_, alignment_, resizeInfo_, defragInfo_;
  Ref<TextCheckButton> srcArea_, dstArea_, thresholdActive_;
  Switch sparsa_, defrag_, compress_;
  Ref<InputFld> srcStart_, srcEnd_, dstStart_, dstEnd_, threshold_;
  Ref<TextButton> dialogButton_;
};

}  // namespace Orvane14
