// A drive's partitions as a row of bars whose widths follow their planned
// sizes. A resizable partition shows its minimum and its present size
// inside its bar; the selected bar changes size within its limits, taking
// room from the free space or giving it back. The bar has no unit of its
// own: the owner fills the items in one unit and reads the planned sizes
// back from `items()` after each change.
#pragma once

#include "platform/core/containers.h"
#include "platform/gui/comp.h"

namespace Orvane14 {

class PartitionBarItem : public virtual Object {
 public:
  static constexpr u32 kData = 1, kFree = 3;
  static Ref<PartitionBarItem> create() { return Ref<PartitionBarItem>(new PartitionBarItem()); }

  u64 minSize = 0;
  u64 newSize = 0;  // the planned size: what the bar draws and changes
  u64 maxSize = 0;
  // The reference size: in the bar's own copies, the newSize the item had
  // when the list was given.
  u64 currentSize = 0;
  bool scaled = false;  // the owner's; the bar copies it
  Ref<String> label;    // the owner's
  u32 kind = 0;         // kData or kFree
  u32 areaIndex = 0;    // the owner's
  Ref<String> detail;   // the owner's

 private:
  PartitionBarItem() = default;
};

using PartitionBarItems = TVector<Ref<PartitionBarItem>>;

// Told of every selection and size change; it asks the bar for the rest.
class PartitionBarListener : public virtual Object {
 public:
  virtual void changed() = 0;
};

// The name an item is drawn and shown under: "1" to "9", then "A" on.
Ref<String> itemNumberText(u32 index);

class PartitionBar : public virtual Object, public Painter, public SizeProvider, public EventListener {
 public:
  // More items than this are not drawn: the bar shows a notice instead
  // and ignores every event.
  static constexpr u32 kMaxItems = 32;
  // The narrowest a data partition is drawn, in pixels.
  static constexpr u64 kMinWidth = 10;

  static Ref<PartitionBar> create(u32 width, u32 height);
  ~PartitionBar() override;

  // The component to put into a layout; focusable, so that its keys reach it.
  Ref<Comp> component() const { return component_; }

  // Takes a new list (kept, never changed) and lays out copies of it; the
  // selection stays as it was and the listener is not told.
  virtual void setItems(const Ref<PartitionBarItems>& items);
  // The working copies, whose newSize holds the planned sizes.
  virtual Ref<PartitionBarItems> items();
  // The item whose bar holds the point's x, -1 on a gap, the margins or
  // past the bars.
  virtual s32 itemAt(Point p);
  virtual void setSelected(s32 index);  // tells no listener
  virtual s32 selected();
  virtual void setListener(const Ref<PartitionBarListener>& l);
  // Every planned size back to its reference size.
  virtual void reset();
  // The data partitions grow into the free space, each within its maximum.
  virtual void spread();
  // One bar's width by dx pixels, within its limits and the free space.
  virtual void resizeItem(s32 index, s64 dx);
  virtual bool isOverfull();
  // True: mouse drags only select. Set at construction; the resize keys
  // work whatever it says.
  void setDragLocked(bool locked) { dragLocked_ = locked; }
  bool isDragLocked() const { return dragLocked_; }

  // The pixel layout, one record per item (newSize the width, minSize and
  // maxSize the limits, currentSize the reference width); for tests.
  Ref<PartitionBarItems> pixels() const { return pixels_; }
  u64 total() const { return total_; }

  void paint(Graphics& g) override;
  Dim preferredSize() override { return Dim(static_cast<s32>(width_), static_cast<s32>(height_)); }
  void handle(const Ref<Event>& e) override;

 private:
  PartitionBar(u32 width, u32 height);
  void layout();
  void sizesFromPixels();
  void tell();
  void repaint();
  u32 count() const { return items_ ? items_->count() : 0; }

  Ref<Comp> component_;
  u32 width_, height_;
  bool dragLocked_ = true;
  bool overfull_ = false;
  // Held weakly: its owner usually holds the bar as well.
  WeakRef<PartitionBarListener> listener_;
  s32 dragIndex_ = 0;
  s32 lastX_ = 0;
  Ref<PartitionBarItems> givenItems_;
  u64 total_ = 0;
  Ref<PartitionBarItems> pixels_;
  Ref<PartitionBarItems> items_;
  s32 selectedIndex_ = 0;
};

}  // namespace Orvane14
