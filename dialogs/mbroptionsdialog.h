// The boot-repair options after a copy to drives or partitions: the eight
// repair steps as check buttons, the first target partition's present and
// recommended type and size, and the geometry the steps write. Only the
// execute button (a click, or Enter or Space on it) starts the repair; the
// cancel button, Esc and the close box lead to the report without one.
#pragma once

#include "app/drive.h"
#include "bootrepair/mbrhelper.h"
#include "dialogs/mbrdialoglistener.h"
#include "platform/gui/compound.h"
#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

namespace Orvane14 {

class MbrOptionsDialog : public virtual Object, public EventListener {
 public:
  // The largest geometry a partition table and a boot sector can hold; a
  // User value above it is refused in the dialog, 0 means not set.
  static constexpr u32 kMaxCylinders = 65535, kMaxHeads = 255, kMaxSectors = 63;
  static constexpr u32 kWholeDrive = kAllOnes32;

  // Shows a new panel in the one options window (made on the first call,
  // at (200, 140) while not shown). `initial` holds the proposed steps and
  // geometries, `enableMask` the steps the user may change; a target
  // partition index of kWholeDrive names the whole drive.
  static Ref<MbrOptionsDialog> create(const Ref<Frame>& frame, const MbrHelperOptions& initial,
                                      const MbrHelperOptions& enableMask, const Ref<MbrDialogListener>& listener,
                                      const Ref<Drive>& sourceDrive, u32 sourcePartition,
                                      const Ref<Drive>& targetDrive, u32 targetPartition, u32 recommendedType,
                                      u64 recommendedSize);
  // The panel shown now, null when none.
  static Ref<MbrOptionsDialog> current();
  // The one options window, null before the first create.
  static Ref<Dialog> window();
  ~MbrOptionsDialog() override;

  // The mode buttons: the geometry fields follow the chosen mode.
  void handle(const Ref<Event>& e) override;
  void onModeEvent(const Ref<Event>& e);
  // The execute and cancel buttons (the process-wide button listener).
  void onEvent(const Ref<Event>& e);

  // The record the execute button would hand on now; false (and the
  // offending field marked) when a User value is out of range.
  bool buildRecord(MbrHelperOptions* out);

  // For tests and screenshots.
  Ref<Container> panel() const { return main_; }
  Ref<TextButton> executeButton() const { return execute_; }
  Ref<TextButton> cancelButton() const { return cancel_; }
  // The step buttons in record order: bytes 0-3, then 36-39.
  Ref<TextCheckButton> stepButton(u32 i) const { return i < 8 ? steps_[i] : nullptr; }
  Ref<TextRadioButton> modeButton(u32 i) const { return i < 4 ? modes_[i] : nullptr; }
  Ref<InputFld> geometryField(u32 i) const { return i < 3 ? fields_[i] : nullptr; }
  Ref<Label> typeLine() const { return typeLine_; }
  Ref<Label> sizeLine() const { return sizeLine_; }

 private:
  MbrOptionsDialog() = default;
  void build(const Ref<Drive>& targetDrive, u32 targetPartition, u32 recommendedType, u64 recommendedSize);
  void closePanel();
  void refreshFields();

  Ref<Container> main_;
  Ref<TextButton> execute_, cancel_;
  Ref<TextCheckButton> steps_[8];
  Ref<Label> typeLine_, sizeLine_;
  Ref<RadioGroup> group_;
  Ref<Container> modeRow_;
  Ref<TextRadioButton> modes_[4];
  Ref<Label> headings_[3];
  Ref<InputFld> fields_[3];
  bool ready_ = false;
  MbrHelperOptions initial_{};
  MbrHelperOptions enableMask_{};
  Ref<Drive> sourceDrive_;
  u32 sourcePartition_ = 0;
  Ref<Drive> targetDrive_;
  u32 targetPartition_ = kWholeDrive;
};

}  // namespace Orvane14
