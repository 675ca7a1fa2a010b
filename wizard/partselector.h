// The page on which the user picks partitions: the source partition, or
// the target partition or partitions. Each drive has a row that cannot be
// chosen, followed by a row per entry of its partition list (hosted, with
// the show-partitions switch off: by a row per volume on the drive). The
// information table and, on the target page, the Plurex switch are the
// drive page's.
#pragma once

#include <vector>

#include "app/drive.h"
#include "platform/core/containers.h"
#include "platform/gui/compound.h"
#include "platform/gui/widgets.h"
#include "wizard/pagelisteners.h"
#include "wizard/selectorcommon.h"

namespace Orvane14 {

class PartSelector : public ContainerInt, public EventListener {
 public:
  static constexpr u32 kNone = selector::kNone;
  // A drive and a partition index; kNone for none. Hosted, a volume is
  // (its own database index, kNone).
  struct Place {
    u32 drive = kNone, partition = kNone;
    bool operator==(const Place&) const = default;
  };

  // mode: false the source page, true the target page.
  static Ref<PartSelector> create(const Ref<PageOwner>& owner, bool mode);
  ~PartSelector() override;

  // Selects the row of (drive, partition); none for kNone.
  virtual void selectRow(u32 drive, u32 partition);
  virtual u32 selectedPartition();
  // Of every selected row, in row order when `sorted`.
  virtual Ref<TVector<u32>> selectedPartitions(bool sorted);
  virtual u32 selectedDrive();
  // In the same order as selectedPartitions.
  virtual Ref<TVector<u32>> selectedDrives(bool sorted);
  // The place that may not be chosen (the source, on the target page);
  // partition kNone stands for the whole drive.
  virtual void setExcluded(u32 drive, u32 partition);
  virtual void fillDriveList();
  virtual bool hasSelectableRow();
  virtual Ref<Container> buildPage(bool mode);
  virtual void clearDriveList();
  virtual void showDriveInfo(const Ref<Drive>& drive);
  virtual void updateRowStates();

  // The show-partitions switch (hosted): partitions of the physical drives
  // when on, the volumes when off. The control box carries its state from
  // page object to page object.
  void setShowPartitions(bool on);
  bool showPartitions() const;
  void notifyOwner();

  // Row decoding and its exact inverse (-1, that is kNone, for no row).
  Place rowToPartition(u32 row) const;
  u32 partitionToRow(u32 drive, u32 partition) const;

  Ref<Container> container() override { return top_; }
  void handle(const Ref<Event>& e) override;

  // For tests.
  bool mode() const { return mode_; }
  Place excluded() const { return excluded_; }
  Ref<TextList> list() const { return list_; }
  Ref<ScrollView> scrollView() const { return scrollView_; }
  Ref<InfoTable> infoTable() const;
  Ref<TextCheckButton> showPartitionsSwitch() const { return showPartitions_; }
  Ref<TextCheckButton> plurexSwitch() const { return plurex_; }
  Ref<ImageButton> speedButton() const { return speedButton_; }

 private:
  PartSelector(const Ref<PageOwner>& owner, bool mode);
  void construct();
  // The partition modes: the boot road, or hosted with the switch on.
  bool partitionMode() const;
  Ref<TVector<u32>> selectedRows(bool sorted);
  // Multi-selection on: the Plurex switch is checked.
  bool plurexOn() const;
  // The speed button is on while the selection's drives can be measured.
  void updateSpeedButton();
  void startSpeedTestOfSelection();

  bool mode_;
  bool hosted_;
  WeakRef<PageOwner> owner_;
  Place excluded_;
  // Hosted: what each row stands for. Boot road: the row of each drive
  // and the partition counts the rows were built with, so that decoding
  // follows the list as it was built.
  std::vector<Place> rowPlace_;
  std::vector<u32> driveRows_, partitionCounts_;
  Ref<TextList> list_;
  Ref<Container> top_;
  Ref<InfoTable> infoTable_;
  Ref<View> view_;
  Ref<ScrollView> scrollView_;
  Ref<TextCheckButton> showPartitions_, plurex_;
  Ref<ImageButton> speedButton_;
  Ref<EventListener> relay_;
};

}  // namespace Orvane14
