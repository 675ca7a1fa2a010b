// The overview beside the wizard: one row each for the copy type, the
// source, the target and the options, with a heading, a value of small
// icons and texts, and a note on the right. The heading of the row the
// wizard is working on pulses between grey and white.
#pragma once

#include <initializer_list>

#include "platform/gui/compound.h"
#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

namespace Orvane14 {

class StatusPanel : public virtual Object, public ContainerInt, public EventListener {
 public:
  // The rows, by the line they take in the table below its heading.
  static constexpr u32 kTypeRow = 0, kSourceRow = 1, kTargetRow = 2, kOptionsRow = 3, kRows = 4;
  static constexpr u32 kNoRow = kAllOnes32;
  static Ref<StatusPanel> create();
  ~StatusPanel() override;

  Ref<Container> container() override { return box_; }

  // The panel keeps nothing the application asks for: 0.
  virtual u32 state() const { return 0; }
  // The wizard took a step (0 at start, 1 for each next page); the panel
  // follows the steps through the operations below and needs nothing here.
  virtual void wizardStep(u32 step);
  // Source and target kinds: 1 drive, 2 partition, 3 image; a pair with no
  // text of its own leaves the row as it is.
  virtual void setCopyType(u32 source, u32 target);
  virtual void clearCopyType();
  virtual void setSourceImagePart(const Ref<String>& drive, const Ref<String>& partition, const Ref<String>& image);
  virtual void setSourcePartition(const Ref<String>& drive, const Ref<String>& partition);
  virtual void setSourceDrive(const Ref<String>& drive);
  virtual void clearSource();
  virtual void setSourceImage(const Ref<String>& image);
  virtual void setTargetImagePart(const Ref<String>& drive, const Ref<String>& partition, const Ref<String>& image);
  virtual void setTargetPartition(const Ref<String>& drive, const Ref<String>& partition);
  virtual void setTargetDrive(const Ref<String>& drive);
  virtual void clearTarget();
  virtual void setTargetImage(const Ref<String>& image);
  virtual void clearOptions();
  virtual void setOptionsText(const Ref<String>& text);
  // Row 0 to 3 pulses from the next tick on; any other row stops the
  // pulse. All headings turn white; the pulse keeps its phase.
  virtual void setActiveRow(u32 row);
  // Note 0 to 3 shows the text (null: an empty one); other indices change
  // nothing.
  virtual void setNote(u32 index, const Ref<String>& text);

  // The pulse, every 100 ms.
  void handle(const Ref<Event>& e) override;

  // For tests: the table, a row's heading, its value (icon and text
  // pairs, in order), its note.
  Ref<Table> table() const { return table_; }
  Ref<Label> heading(u32 row) const { return row < kRows ? headings_[row] : nullptr; }
  Ref<Label> note(u32 row) const { return row < kRows ? notes_[row] : nullptr; }
  u32 valuePairs(u32 row) const;
  Ref<ImageField> valueIcon(u32 row, u32 pair) const;
  Ref<Label> valueText(u32 row, u32 pair) const;
  u32 activeRow() const { return pulseRow_; }
  u32 phase() const { return phase_; }
  Ref<WinTimer> timer() const { return timer_; }

 private:
  struct Pair {
    Ref<Image> icon;
    Ref<String> text;
  };
  StatusPanel();
  // Empties the value cell of a row and fills it with the pairs.
  void setValue(u32 row, std::initializer_list<Pair> pairs);
  void setPlace(u32 row, const Ref<String>& drive, const Ref<String>& partition, const Ref<String>& image);

  Ref<Container> box_;
  Ref<Table> table_;
  Ref<ImageField> icons_[kRows];  // the first pair of each value
  Ref<Label> texts_[kRows];
  Ref<Label> headings_[kRows];
  Ref<Label> notes_[kRows];
  Ref<WinTimer> timer_;
  Ref<EventListener> relay_;
  u32 phase_ = 0, hold_ = 0, pulseRow_ = 0;
};

}  // namespace Orvane14
