// The small framed key/value panel shown beside a selection: a title line
// over a two-column table of labels, keys on the left, values on the right.
// It only lays out labels and changes their texts; what the rows mean
// belongs to whoever shows it.
#pragma once

#include <vector>

#include "platform/gui/compound.h"
#include "platform/gui/widgets.h"

namespace Orvane14 {

class InfoTable : public virtual Object, public ContainerInt {
 public:
  // `rows` key/value rows under `title`; `minWidth` the width of the filler
  // under the table; `containerColourA` the frame's foreground;
  // `background` the frame's colour, `titleColour` the title's and
  // `textColour` the keys' and values'; `margin` the inner margin on all
  // four sides; `gap` the gaps between cells (0 leaves the table's own).
  static Ref<InfoTable> create(const Ref<String>& title, u32 rows, u32 minWidth, u32 containerColourA,
                               u32 background, u32 titleColour, u32 textColour, u32 margin, u32 gap);
  ~InfoTable() override;

  // The outer container, to put into a layout.
  Ref<Container> container() override { return frame_; }

  // Where a label's text stands in its cell (Label::setMode: 0 left,
  // 1 centred, 2 right). Values start centred, keys and the title left.
  // A row at or past the row count is ignored, here and below.
  virtual void setKeyMode(u32 row, u32 value);
  virtual void setValueMode(u32 row, u32 value);
  virtual void setTitleMode(u32 value);
  virtual void setTitle(const Ref<String>& text);
  // Rows count from 0.
  virtual void setKey(u32 row, const Ref<String>& text);
  virtual void setValue(u32 row, const Ref<String>& text);

  // For the owners' tests and layouts.
  u32 rowCount() const { return static_cast<u32>(keys_.size()); }
  Ref<Label> titleLabel() const { return title_; }
  Ref<Label> keyLabel(u32 row) const { return row < keys_.size() ? keys_[row] : nullptr; }
  Ref<Label> valueLabel(u32 row) const { return row < values_.size() ? values_[row] : nullptr; }
  Ref<Table> table() const { return table_; }

 private:
  InfoTable() = default;
  Ref<Label> title_;
  std::vector<Ref<Label>> keys_, values_;
  Ref<Container> frame_;
  Ref<Table> table_;
};

}  // namespace Orvane14
