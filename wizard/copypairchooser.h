// Page 0's second view: a source column (drive, partition, image), an
// arrow that shows the chosen pair, and a target column. Source and target
// are chosen apart, with the mouse or with the arrow keys and the select
// key; image to image is never chosen.
#pragma once

#include "app/resources.h"
#include "platform/gui/comp.h"
#include "platform/gui/widgets.h"
#include "wizard/chooserrow.h"
#include "wizard/copytypeint.h"

namespace Orvane14 {

// One kind in a column: its picture, coloured while selected and grey
// otherwise, and its label.
class CopyPairItem : public ContainerInt {
 public:
  static constexpr u32 kDrive = 1, kPartition = 2, kImage = 3;
  static Ref<CopyPairItem> create(u32 type, bool isSource);
  ~CopyPairItem() override;

  // The keyboard cursor: a mark with no look of its own.
  virtual bool hasCursor() const { return cursor_; }
  virtual void setCursor(bool c);
  virtual bool isSelected() const { return selected_; }
  virtual void setSelected(bool s);
  virtual void updatePicture();
  virtual void setDrivePicture();
  virtual void setPartitionPicture();
  virtual void setImagePicture();

  Ref<Container> container() override { return item_; }
  u32 type() const { return type_; }
  bool isSource() const { return isSource_; }
  Ref<ImageField> picture() const { return picture_; }
  Ref<Label> label() const { return label_; }

 private:
  CopyPairItem(u32 type, bool isSource) : type_(type), isSource_(isSource) {}
  void build();
  Ref<Container> item_;
  Ref<ImageField> picture_;
  Ref<Label> label_;
  u32 type_;
  bool isSource_;
  bool selected_ = false, cursor_ = false;
};

class CopyPairChooser : public ContainerInt, public EventListener, public CopyTypeInt {
 public:
  static Ref<CopyPairChooser> create();
  ~CopyPairChooser() override;

  // Shows the arrow of the pair (srcType, dstType); image to image keeps
  // the arrow it had.
  virtual void updateArrow();
  virtual void onMouseMove(const Ref<MouseEv>& e);
  virtual void onMousePress(const Ref<MouseEv>& e);
  virtual void onFocusIn(const Ref<FocusEv>& e);
  virtual void onFocusOut(const Ref<FocusEv>& e);
  virtual void onKey(const Ref<KeyEv>& e);
  // The item under a point relative to the row, null for none (the arrow
  // is none).
  virtual Ref<CopyPairItem> hitTest(Point p);

  u32 getSrcType() override { return srcType_; }
  void setSrcType(u32 t) override;
  u32 getDstType() override { return dstType_; }
  void setDstType(u32 t) override;

  Ref<Container> container() override { return outer_; }
  void handle(const Ref<Event>& e) override;

  Ref<ChooserRow> row() const { return row_; }
  Ref<ImageField> arrow() const { return arrow_; }
  // Kind 1 drive, 2 partition, 3 image; null for any other.
  Ref<CopyPairItem> source(u32 type) const { return type >= 1 && type <= 3 ? src_[type - 1] : nullptr; }
  Ref<CopyPairItem> target(u32 type) const { return type >= 1 && type <= 3 ? dst_[type - 1] : nullptr; }
  // The item with the cursor, null for none.
  Ref<CopyPairItem> cursorItem() const;

 private:
  CopyPairChooser() = default;
  void build();
  void setCursorTo(const CopyPairItem* item);  // null: nowhere
  // Chooses an item as a click on it does; false when it may not be chosen.
  bool choose(const Ref<CopyPairItem>& item);
  static void selectIn(const Ref<CopyPairItem> (&column)[3], u32 type);
  u32 srcType_ = 1, dstType_ = 1;
  Ref<Container> outer_;
  Ref<ChooserRow> row_;
  Ref<Container> columns_[3];
  Ref<CopyPairItem> src_[3];
  Ref<ImageField> arrow_;
  Ref<CopyPairItem> dst_[3];
};

}  // namespace Orvane14
