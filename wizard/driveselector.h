// The page on which the user picks whole drives: the source drive, or the
// target drive or drives. The list shows the drive database as fixed-width
// rows (hosted: the physical drives, with their volumes beneath them when
// the show-volumes switch is on; those rows can never be chosen) and a
// table of the device information of the drive last selected. On the
// target page the Plurex switch turns the list into a multi-selection, so
// that one source goes to any number of targets.
#pragma once

#include <vector>

#include "app/drive.h"
#include "platform/core/containers.h"
#include "platform/gui/compound.h"
#include "platform/gui/widgets.h"
#include "wizard/pagelisteners.h"
#include "wizard/selectorcommon.h"

namespace Orvane14 {

class DriveSelector : public ContainerInt, public EventListener {
 public:
  static constexpr u32 kNone = selector::kNone;
  // mode: false the source page, true the target page.
  static Ref<DriveSelector> create(const Ref<PageOwner>& owner, bool mode);
  ~DriveSelector() override;

  // Database index of the selected row; kNone without one.
  virtual u32 selectedDrive();
  virtual void selectDrive(u32 drive);
  // Every selected row, in row order when `sorted`, as database indices.
  virtual Ref<TVector<u32>> selectedDrives(bool sorted);
  // The drive that may not be chosen (the source, on the target page).
  virtual void setExcluded(u32 drive);
  virtual void fillDriveList();
  virtual bool hasSelectableRow();
  virtual Ref<Container> buildPage(bool mode);
  virtual void clearDriveList();
  virtual void addLine(const Ref<String>& text);
  virtual void showDriveInfo(const Ref<Drive>& drive);
  virtual void updateRowStates();

  // The show-volumes switch (hosted): the control box carries its state
  // from page object to page object.
  void setShowVolumes(bool on);
  bool showVolumes() const;
  void notifyOwner();

  Ref<Container> container() override { return top_; }
  void handle(const Ref<Event>& e) override;

  // For the control box and tests.
  bool mode() const { return mode_; }
  u32 excludedDrive() const { return excluded_; }
  Ref<TextList> list() const { return list_; }
  Ref<ScrollView> scrollView() const { return scrollView_; }
  Ref<InfoTable> infoTable() const;
  Ref<TextCheckButton> showVolumesSwitch() const { return showVolumes_; }
  Ref<TextCheckButton> plurexSwitch() const { return plurex_; }
  Ref<ImageButton> speedButton() const { return speedButton_; }
  // The database index a row stands for; kNone for none.
  u32 rowDrive(u32 row) const;

 private:
  DriveSelector(const Ref<PageOwner>& owner, bool mode);
  void construct();
  // Multi-selection on: the Plurex switch is checked.
  bool plurexOn() const;
  // The speed button is on while the selection can be measured.
  void updateSpeedButton();
  void startSpeedTestOfSelection();

  bool mode_;
  // The road is taken once: the rows and their meaning follow it.
  bool hosted_;
  WeakRef<PageOwner> owner_;
  u32 excluded_ = kNone;
  std::vector<u32> rowDrive_;
  Ref<TextList> list_;
  Ref<Container> top_;
  Ref<InfoTable> infoTable_;
  Ref<View> view_;
  Ref<ScrollView> scrollView_;
  Ref<TextCheckButton> showVolumes_, plurex_;
  Ref<ImageButton> speedButton_;
  Ref<EventListener> relay_;
};

}  // namespace Orvane14
