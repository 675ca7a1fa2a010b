// Page 0's first view: six copy types in three columns, each a large
// picture with a label; a click or the select key on one chooses the
// source and the target kind together. Image to image is not among them.
#pragma once

#include "app/resources.h"
#include "platform/gui/comp.h"
#include "platform/gui/widgets.h"
#include "wizard/chooserrow.h"
#include "wizard/copytypeint.h"

namespace Orvane14 {

class CopyTypeButton;

class CopyTypeItemListener : public virtual Object {
 public:
  virtual void itemSelected(const Ref<CopyTypeButton>& item) = 0;
};

// The frame of the copy-type animation that shows a kind: 2 × kind, the
// next one when selected. A file with too few frames gives the kind's
// unselected frame when it has that one, else none (null).
Ref<Image> copyTypeFrame(const Ref<ImageFrames>& frames, u32 kind, bool selected);

// One copy type: its heading (when it has one), the picture, a spacer that
// keeps the columns apart, and the label.
class CopyTypeButton : public ContainerInt, public EventListener {
 public:
  static constexpr u32 kLabelFocused = 0xC0C0C0, kLabelNormal = 0xFFFFFF;
  // The label text is the item's own; the heading may be null.
  static Ref<CopyTypeButton> create(u32 kind, const Ref<String>& heading, const Ref<String>& label,
                                    const Ref<CopyTypeItemListener>& listener);
  ~CopyTypeButton() override;

  virtual bool isFocused() const { return focused_; }
  virtual void setFocused(bool f);
  virtual bool isSelected() const { return selected_; }
  virtual void setSelected(bool s);
  // Shows the kind's frame of "vortaly.4.modes.gif", the selected one
  // while selected.
  virtual void updatePicture();

  Ref<Container> container() override { return item_; }
  void handle(const Ref<Event>& e) override;

  u32 kind() const { return kind_; }
  // The pair of kinds it stands for (source, target).
  u32 srcType() const { return src_; }
  u32 dstType() const { return dst_; }
  void setPair(u32 src, u32 dst) {
    src_ = src;
    dst_ = dst;
  }
  Ref<ImageField> picture() const { return picture_; }
  Ref<Label> label() const { return label_; }

 private:
  CopyTypeButton(u32 kind, const Ref<CopyTypeItemListener>& listener);
  void build(const Ref<String>& heading, const Ref<String>& label);
  // Held weakly: the chooser owns its items.
  WeakRef<CopyTypeItemListener> listener_;
  Ref<ChooserItemPane> item_;
  Ref<ImageField> picture_;
  Ref<Label> label_;
  u32 kind_;
  u32 src_ = 0, dst_ = 0;
  bool selected_ = false, focused_ = false;
};

class CopyTypeChooser : public ContainerInt, public EventListener, public CopyTypeInt, public CopyTypeItemListener {
 public:
  static constexpr u32 kItems = 6;
  static Ref<CopyTypeChooser> create();
  ~CopyTypeChooser() override;

  // No kind chosen.
  virtual void reset();
  // Selects the item of the pair (srcType, dstType), deselects the others.
  virtual void refresh();
  virtual void onEvent(const Ref<Event>& e);
  virtual void onMousePress(const Ref<MouseEv>& e);
  virtual void onFocusIn(const Ref<FocusEv>& e);
  virtual void onFocusOut(const Ref<FocusEv>& e);
  virtual void onKey(const Ref<KeyEv>& e);
  // The item under a point relative to the row, null for none.
  virtual Ref<CopyTypeButton> hitTest(Point p);

  u32 getSrcType() override { return srcType_; }
  void setSrcType(u32 t) override;
  u32 getDstType() override { return dstType_; }
  void setDstType(u32 t) override;

  void itemSelected(const Ref<CopyTypeButton>& item) override;
  Ref<Container> container() override { return outer_; }
  void handle(const Ref<Event>& e) override;

  Ref<ChooserRow> row() const { return row_; }
  // In the order of the columns, top to bottom.
  Ref<CopyTypeButton> item(u32 i) const { return i < kItems ? items_[i] : nullptr; }

 private:
  CopyTypeChooser();
  void build();
  void selectOnly(const CopyTypeButton* item);
  u32 srcType_ = 0, dstType_ = 0;
  Ref<Container> outer_;
  Ref<ChooserRow> row_;
  Ref<Container> columns_[3];
  Ref<CopyTypeButton> items_[kItems];
};

}  // namespace Orvane14
