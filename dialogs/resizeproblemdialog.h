// The resize offer before a copy whose partitions can change size to suit
// the targets: the source's partitions on a partition bar sized for the
// smallest target, a legend, a table for the selected bar, and three
// choices (keep the sizes, fit them to the target, set them by hand). Its
// first answer turns the bar's sizes into per-target sizes in sectors,
// written into the source's area list, which becomes the resize plan.
#pragma once

#include <vector>

#include "dialogs/infotable.h"
#include "dialogs/partitionbar.h"
#include "engine/fs/areainfo.h"
#include "platform/gui/stddialog.h"

namespace Orvane14 {

// How the offer's answer reaches the application: `use` with the plan,
// or no plan; `cancel` asks the wizard to go one page back.
class ResizePlanListener : public virtual Object {
 public:
  virtual void setResizePlan(bool use, Ref<TList<AreaInfo>> plan, bool cancel) = 0;
};

// Shrinks the items (sizes in MiB) that are neither gap nor free space
// towards `target`: each gives up a share of the cut in proportion to how
// far it stands above its minimum; all reach their minimum when the
// minimums alone fill the target. Gaps and free space get size 0.
void fitPartitionSizes(const Ref<PartitionBarItems>& items, u64 target);

// The colour key beside the table: a heading over five coloured rows.
class ResizeLegend : public virtual Object, public ContainerInt {
 public:
  static Ref<ResizeLegend> create();
  Ref<Container> container() override { return box_; }

 private:
  ResizeLegend() = default;
  Ref<Container> box_;
};

// Fills the table from the bar's selection after every change.
class ResizeSelectionListener : public PartitionBarListener {
 public:
  static Ref<ResizeSelectionListener> create(const Ref<PartitionBar>& bar, const Ref<InfoTable>& table);
  void changed() override;

 private:
  ResizeSelectionListener(const Ref<PartitionBar>& bar, const Ref<InfoTable>& table) : bar_(bar), table_(table) {}
  Ref<PartitionBar> bar_;
  Ref<InfoTable> table_;
};

class ResizeProblemDialog : public virtual Object, public EventListener {
 public:
  // Areas: the source's analysis (changed in place by the first answer);
  // target sizes in sectors, one per target. Kept in a process-wide
  // reference until the next one replaces it.
  static Ref<ResizeProblemDialog> create(const Ref<Frame>& frame, const Ref<TList<AreaInfo>>& areas,
                                         const std::vector<u64>& targetSizes, u32 targetCount,
                                         const Ref<ResizePlanListener>& listener);
  // The last one made, null before the first.
  static Ref<ResizeProblemDialog> current();
  ~ResizeProblemDialog() override;

  // The choice buttons and the dialog's answers.
  void handle(const Ref<Event>& e) override;
  // The bar's sizes as per-target sizes in sectors, appended to each data
  // area's target list; `spread` shares a larger target's room out.
  void applyChoice(bool spread);

  // For tests and the caller's screenshots.
  Ref<StdDialog> dialog() const { return dialog_; }
  Ref<PartitionBar> bar() const { return bar_; }
  Ref<InfoTable> table() const { return table_; }
  Ref<Label> hint() const { return hint_; }
  Ref<TextRadioButton> keepButton() const { return keepButton_; }
  Ref<TextRadioButton> fitButton() const { return fitButton_; }
  Ref<TextRadioButton> manualButton() const { return manualButton_; }
  Ref<TList<AreaInfo>> areas() const { return areas_; }
  u64 minTarget() const { return minTarget_; }
  u64 unitsPerMB() const { return unitsPerMB_; }
  const std::vector<u64>& netTargetSizes() const { return targetSizes_; }

 private:
  ResizeProblemDialog() = default;
  void build(const Ref<Frame>& frame, const std::vector<u64>& targetSizes);

  Ref<StdDialog> dialog_;
  Ref<PartitionBar> bar_;
  Ref<ResizeSelectionListener> selectionListener_;
  Ref<InfoTable> table_;
  Ref<ResizeLegend> legend_;
  Ref<TList<AreaInfo>> areas_;
  Ref<TextRadioButton> keepButton_, fitButton_, manualButton_;
  Ref<RadioGroup> group_;
  Ref<Label> hint_;
  u32 targetCount_ = 0;
  std::vector<u64> targetSizes_;  // net: the fixed overhead taken off
  u64 minTarget_ = 0;
  u32 blockSize_ = 0;
  u64 unitsPerMB_ = 0;  // sectors in one MiB; 0 when the block size gives none
  Ref<ResizePlanListener> listener_;
};

}  // namespace Orvane14
