// Row and column layouts.
//
// Both place the visible children of a container one after another along
// their direction (HLayout left to right, VLayout top to bottom), each at
// its preferred size, with its outer margins (Comp::setMargins) around it.
// A child's cell is its preferred size plus its margins; cells are kept
// apart by the layout's gap along the direction (gapH for a row, gapV for a
// column), and the inner margins (Layout::setMargins) are kept free inside
// the container's edges. Hidden children take no space.
//
// Alignment along the direction (alignH of a row, alignV of a column), for
// the space the cells leave free:
//   1 left/top: the cells start at the inner margin;
//   2 right/bottom: the cells end at the inner margin;
//   3 centred: the free space is split before and after the cells;
//   7 grouped: the free space is shared evenly before, between and after
//     the cells (each of the n + 1 spaces gets a share, the gaps are kept);
//   any other code behaves as 1.
// When the cells do not fit, every code behaves as 1 and the far side is
// clipped.
//
// Across the direction each child takes its own hint (Comp::setAlign: alignV
// of a child in a row, alignH of a child in a column) when it is 1, 2, 3 or
// 7, else the layout's code:
//   1 top/left, 2 bottom/right, 3 centred on its own;
//   7 grouped: the cells form one band as wide as the widest of them, the
//     band is centred and each cell stands at the band's start;
//   any other code behaves as 1; a cell too big for the space starts at the
//   inner margin.
//
// preferredSize is exactly the space arrange needs to place every cell
// with no free space left.
#pragma once

#include "platform/gui/comp.h"

namespace Orvane14 {

class BoxLayout : public Layout {
 public:
  Dim preferredSize(Container& c) override;
  void arrange(Container& c) override;
  bool isHorizontal() const { return horizontal_; }

 protected:
  explicit BoxLayout(bool horizontal) : horizontal_(horizontal) {}

 private:
  bool horizontal_;
};

class HLayout : public BoxLayout {
 public:
  static Ref<HLayout> create() { return Ref<HLayout>(new HLayout()); }

 private:
  HLayout() : BoxLayout(true) {}
};

class VLayout : public BoxLayout {
 public:
  static Ref<VLayout> create() { return Ref<VLayout>(new VLayout()); }

 private:
  VLayout() : BoxLayout(false) {}
};

}  // namespace Orvane14
