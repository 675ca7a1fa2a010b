/*
 * Measures and places a container's visible children for rows and columns with one set of code.
 * cellsOf turns each child into a cell whose sizes and margins are expressed along and across the
 * direction, so the arithmetic rarely needs to know which way it runs. preferredSize and arrange
 * both rebuild the cells on every call and keep nothing between calls. They must add up cells,
 * gaps and margins alike, or a container at its preferred size would no longer fit its children
 * exactly.
 */
#include "platform/gui/layout.h"

#include <algorithm>
#include <vector>

namespace Orvane14 {

namespace {

// One child's cell, in the layout's own axes: `main` along the direction,
// `cross` across it.
struct Cell {
  // Not owned: cells live only within one layout call, while the container holds the child.
  Comp* comp;
  Dim pref;
  s32 before, after;            // margins along the direction
  s32 crossBefore, crossAfter;  // margins across it
  s32 main() const;
  s32 cross() const;
  bool horizontal;
};

s32 Cell::main() const { return (horizontal ? pref.w : pref.h) + before + after; }
s32 Cell::cross() const { return (horizontal ? pref.h : pref.w) + crossBefore + crossAfter; }

// Negative sizes, margins and gaps count as zero, so cells cannot overlap through them.
s32 nonNegative(s32 v) { return v < 0 ? 0 : v; }

std::vector<Cell> cellsOf(Container& c, bool horizontal) {
  std::vector<Cell> cells;
  for (const Ref<Comp>& child : c.children()) {
    if (!child->isVisible()) continue;
    Dim p = child->preferredSize();
    p = Dim(nonNegative(p.w), nonNegative(p.h));
    const Rect m = child->margins();
    Cell cell{child.get(), p, 0, 0, 0, 0, horizontal};
    cell.before = nonNegative(horizontal ? m.l : m.t);
    cell.after = nonNegative(horizontal ? m.r : m.b);
    cell.crossBefore = nonNegative(horizontal ? m.t : m.l);
    cell.crossAfter = nonNegative(horizontal ? m.b : m.r);
    cells.push_back(cell);
  }
  return cells;
}

bool known(u32 code) {
  return code == Layout::kLeft || code == Layout::kRight || code == Layout::kCentre || code == Layout::kGrouped;
}

}  // namespace

Dim BoxLayout::preferredSize(Container& c) {
  const std::vector<Cell> cells = cellsOf(c, horizontal_);
  const s32 gap = nonNegative(horizontal_ ? gapH_ : gapV_);
  s32 main = 0, cross = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    // The gap is added from the second cell on: three cells of 20 with gap 5 need 70.
    main += cells[i].main() + (i ? gap : 0);
    cross = std::max(cross, cells[i].cross());
  }
  const s32 l = nonNegative(margins_.l), t = nonNegative(margins_.t);
  const s32 r = nonNegative(margins_.r), b = nonNegative(margins_.b);
  return horizontal_ ? Dim(l + main + r, t + cross + b) : Dim(l + cross + r, t + main + b);
}

void BoxLayout::arrange(Container& c) {
  const std::vector<Cell> cells = cellsOf(c, horizontal_);
  if (cells.empty()) return;
  const s32 gap = nonNegative(horizontal_ ? gapH_ : gapV_);
  const s32 l = nonNegative(margins_.l), t = nonNegative(margins_.t);
  const s32 r = nonNegative(margins_.r), b = nonNegative(margins_.b);
  const Dim size = c.size();
  const s32 mainStart = horizontal_ ? l : t;
  const s32 mainSpace = horizontal_ ? size.w - l - r : size.h - t - b;
  const s32 crossStart = horizontal_ ? t : l;
  const s32 crossSpace = horizontal_ ? size.h - t - b : size.w - l - r;

  s32 total = 0, widest = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    total += cells[i].main() + (i ? gap : 0);
    widest = std::max(widest, cells[i].cross());
  }
  const s32 free = mainSpace - total;
  const s32 n = static_cast<s32>(cells.size());
  const u32 mainCode = horizontal_ ? alignH_ : alignV_;
  // An unknown layout code becomes kLeft here, because a child without a valid hint of its own
  // falls back on this value.
  const u32 crossCode = known(horizontal_ ? alignV_ : alignH_) ? (horizontal_ ? alignV_ : alignH_) : kLeft;

  s32 lead = 0;  // space before the first cell
  // With no free space, or too little, lead stays 0 and the cells run past the far side.
  if (free > 0) {
    if (mainCode == kRight) lead = free;
    else if (mainCode == kCentre) lead = free / 2;
  }
  const bool grouped = free > 0 && mainCode == kGrouped;
  // The band of a grouped cross alignment.
  const s32 band = std::max(0, (crossSpace - widest) / 2);

  s32 pos = mainStart + lead;
  for (s32 i = 0; i < n; ++i) {
    const Cell& cell = cells[size_t(i)];
    // Grouped: space i (before cell i) ends at free * (i + 1) / (n + 1), so
    // the n + 1 shares add up to the whole free space.
    s32 at = pos;
    // The share is cumulative and so goes into `at`, not `pos`, which would count it twice. With
    // 30 free and two cells, the first shifts by 10 and the second by 20, leaving 10 at the end.
    // The s64 product keeps the multiplication from overflowing.
    if (grouped) at += static_cast<s32>(s64{free} * (i + 1) / (n + 1));
    const u32 own = horizontal_ ? cell.comp->alignV() : cell.comp->alignH();
    const u32 code = known(own) ? own : crossCode;
    s32 offset = 0;
    const s32 room = crossSpace - cell.cross();
    if (code == kRight) offset = room;
    else if (code == kCentre) offset = room / 2;
    else if (code == kGrouped) offset = band;
    // A cell larger than the space has negative room, which would push it before the inner margin.
    offset = std::max(0, offset);

    const s32 mainPos = at + cell.before;
    const s32 crossPos = crossStart + offset + cell.crossBefore;
    const Point p = horizontal_ ? Point(mainPos, crossPos) : Point(crossPos, mainPos);
    // The child gets its preferred size only; its margins stay outside its bounds as empty space.
    cell.comp->setBounds(Rect(p, cell.pref));
    pos += cell.main() + gap;
  }
}

}  // namespace Orvane14
