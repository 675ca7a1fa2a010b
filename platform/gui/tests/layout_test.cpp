// Rows and columns: cells at their preferred sizes, margins, gaps, the
// alignment codes and hidden children, in both directions.
#include "platform/gui/layout.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/gui/widgets.h"

namespace Orvane14 {
namespace {

// Swaps the axes, so that one table of row cases also checks columns.
Dim flip(Dim d, bool horizontal) { return horizontal ? d : Dim(d.h, d.w); }
// Works for bounds and for margins, as both are held as l, t, r, b. The row bounds {1, 2, 10, 6}
// become {2, 1, 6, 10} in a column, and a second flip would give the first rectangle back.
Rect flip(Rect r, bool horizontal) { return horizontal ? r : Rect(r.t, r.l, r.b, r.r); }

// Returns the base type, so that one test body drives both directions through the same setters.
Ref<Layout> boxOf(bool horizontal) {
  if (horizontal) return HLayout::create();
  return VLayout::create();
}

// Written as in a row, so the test flips size and margins for a column. An ownCross of 0 leaves
// the layout's own across code in force.
struct Child {
  Dim size;
  Rect margins{0, 0, 0, 0};
  bool visible = true;
  u32 ownCross = 0;  // the child's own alignment across the direction
};

// The rectangles in bounds include their last pixel: a cell 10 wide that starts at 1 ends at 1 +
// 10 - 1 = 10. Take the case "right": the cells need 34 of 100, so the free 66 goes in front and
// the first cell starts at 1 + 66 = 67. In "grouped" the free 30 makes three equal shares of 10,
// before, between and after the two cells.
struct Case {
  const char* name;
  std::vector<Child> children;
  s32 gap;
  Rect margins;  // inner margins l, t, r, b
  u32 alongCode, acrossCode;
  Dim container;  // (0, 0): its preferred size
  Dim preferred;
  // Must hold one entry for each visible child and none for a hidden one, or the size check in the
  // test stops the run.
  std::vector<Rect> bounds;  // of the visible children, as in a row
};

// Written as rows (x along, y across); every case runs as a column too.
const Case kCases[] = {
    {"left, gap, margins",
     {{{10, 5}}, {{20, 8}}},
     4,
     {1, 2, 3, 4},
     1,
     1,
     {},
     {1 + 10 + 4 + 20 + 3, 2 + 8 + 4},
     {{1, 2, 10, 6}, {15, 2, 34, 9}}},
    {"outer margins of a child",
     {{{10, 5}, {2, 1, 3, 4}}, {{20, 8}}},
     0,
     {0, 0, 0, 0},
     1,
     1,
     {},
     {2 + 10 + 3 + 20, 10},
     {{2, 1, 11, 5}, {15, 0, 34, 7}}},
    {"right",
     {{{10, 5}}, {{20, 8}}},
     2,
     {1, 0, 1, 0},
     2,
     2,
     {100, 20},
     {34, 8},
     {{67, 15, 76, 19}, {79, 12, 98, 19}}},
    {"centred",
     {{{10, 5}}, {{20, 8}}},
     2,
     {0, 0, 0, 0},
     3,
     3,
     {42, 18},
     {32, 8},
     {{5, 6, 14, 10}, {17, 5, 36, 12}}},
    {"grouped shares the free space evenly",
     {{{10, 5}}, {{20, 8}}},
     0,
     {0, 0, 0, 0},
     7,
     7,
     {60, 18},
     {30, 8},
     {{10, 5, 19, 9}, {30, 5, 49, 12}}},
    {"unknown codes behave as 1",
     {{{10, 5}}, {{20, 8}}},
     0,
     {0, 0, 0, 0},
     4,
     9,
     {60, 18},
     {30, 8},
     {{0, 0, 9, 4}, {10, 0, 29, 7}}},
    {"a hidden child takes no space",
     {{{10, 5}}, {{50, 50}, {}, false}, {{20, 8}}},
     5,
     {0, 0, 0, 0},
     1,
     1,
     {},
     {35, 8},
     {{0, 0, 9, 4}, {15, 0, 34, 7}}},
    {"the child's own hint wins across",
     {{{10, 5}, {}, true, 2}, {{20, 8}}},
     0,
     {0, 0, 0, 0},
     1,
     1,
     {30, 20},
     {30, 8},
     {{0, 15, 9, 19}, {10, 0, 29, 7}}},
    {"too small: placed from the start, clipped",
     {{{10, 5}}, {{20, 8}}},
     0,
     {0, 0, 0, 0},
     2,
     2,
     {20, 4},
     {30, 8},
     {{0, 0, 9, 4}, {10, 0, 29, 7}}},
    {"nothing visible",
     {{{10, 5}, {}, false}},
     3,
     {1, 1, 1, 1},
     1,
     1,
     {},
     {2, 2},
     {}},
};

TEST(BoxLayout, PlacesCellsInBothDirections) {
  for (const bool horizontal : {true, false}) {
    for (const Case& k : kCases) {
      SCOPED_TRACE(std::string(k.name) + (horizontal ? " (row)" : " (column)"));
      Ref<Container> c = Container::create();
      Ref<Layout> l = boxOf(horizontal);
      // The gap across the direction is 99. A layout that used it in place of k.gap, or added it
      // to the single row, would miss the expected sizes by a wide margin.
      if (horizontal) l->setGaps(k.gap, 99);
      else l->setGaps(99, k.gap);
      const Rect m = flip(k.margins, horizontal);
      l->setMargins(m.l, m.t, m.r, m.b);
      if (horizontal) l->setAlign(k.alongCode, k.acrossCode);
      else l->setAlign(k.acrossCode, k.alongCode);
      c->setLayout(l);
      // Hidden children are added to the container but left out here, so that index i means the
      // same child in this list and in k.bounds.
      std::vector<Ref<Comp>> visible;
      for (const Child& ch : k.children) {
        Ref<Comp> x = Comp::create();
        x->setPreferredSize(flip(ch.size, horizontal));
        const Rect cm = flip(ch.margins, horizontal);
        x->setMargins(cm.l, cm.t, cm.r, cm.b);
        x->setVisible(ch.visible);
        if (horizontal) x->setAlign(0, ch.ownCross);
        else x->setAlign(ch.ownCross, 0);
        c->add(x);
        if (ch.visible) visible.push_back(x);
      }
      EXPECT_EQ(c->preferredSize(), flip(k.preferred, horizontal));
      // The container keeps its preferred size when the table gives none. Otherwise the table's
      // size may leave free space, or be too small: with 20 for cells that need 30, the second
      // still stands at 10 to 29.
      const Dim size = k.container == Dim() ? c->preferredSize() : flip(k.container, horizontal);
      c->setBounds(Rect(Point(), size));
      c->layout();
      // An ASSERT, since the loop below reads k.bounds by the index of the visible child.
      ASSERT_EQ(visible.size(), k.bounds.size());
      for (size_t i = 0; i < visible.size(); ++i) EXPECT_EQ(visible[i]->bounds(), flip(k.bounds[i], horizontal)) << i;
    }
  }
}

// At its own preferred size a layout leaves no free space: every code
// places the cells the same way.
TEST(BoxLayout, PreferredSizeAndArrangeAgree) {
  for (const bool horizontal : {true, false})
    for (const u32 code : {1u, 2u, 3u, 7u}) {
      Ref<Container> c = Container::create();
      Ref<Layout> l = boxOf(horizontal);
      l->setGaps(3, 3);
      l->setMargins(1, 2, 3, 4);
      l->setAlign(code, 1);
      c->setLayout(l);
      std::vector<Ref<Comp>> kids;
      // In a row these make 7 + 11 + 1, two gaps of 3 and margins of 1 and 3: 29 wide. The last
      // cell then ends at 29 - 1 - 3 = 25.
      for (const Dim d : {Dim(7, 3), Dim(11, 9), Dim(1, 1)}) {
        Ref<Comp> x = Comp::create();
        x->setPreferredSize(d);
        c->add(x);
        kids.push_back(x);
      }
      c->setBounds(Rect(Point(), c->preferredSize()));
      c->layout();
      const s32 first = horizontal ? kids[0]->bounds().l : kids[0]->bounds().t;
      const s32 lastEnd = horizontal ? kids[2]->bounds().r : kids[2]->bounds().b;
      // The 1 is taken off because the last pixel counts as inside. The 3 and the 4 are the right
      // and bottom margins set above.
      const s32 end = horizontal ? c->size().w - 1 - 3 : c->size().h - 1 - 4;
      EXPECT_EQ(first, horizontal ? 1 : 2) << code;
      EXPECT_EQ(lastEnd, end) << code;
    }
}

// Nested containers measure through their layouts, and a label with a
// centred hint stands in the middle of its column.
TEST(BoxLayout, NestsAndHonoursChildHints) {
  Ref<Container> outer = Container::create();
  Ref<VLayout> col = VLayout::create();
  outer->setLayout(col);
  Ref<Container> row = Container::create();
  row->setLayout(HLayout::create());
  // Three spacers of 10 by 4 with no gap set make the row 30 by 4. With the 2 of the narrow one
  // below it, the outer container asks for 30 by 6.
  for (int i = 0; i < 3; ++i) row->add(Spacer::create(Dim(10, 4)));
  outer->add(row);
  Ref<Comp> narrow = Spacer::create(Dim(6, 2));
  narrow->setAlign(Layout::kCentre, 0);
  outer->add(narrow);
  EXPECT_EQ(outer->preferredSize(), Dim(30, 6));
  outer->setBounds(Rect(Point(), outer->preferredSize()));
  // The only layout call here: it must reach the row's children too, which the check of row->at(2)
  // shows.
  outer->layout();
  EXPECT_EQ(row->bounds(), Rect(0, 0, 29, 3));
  EXPECT_EQ(row->at(2)->bounds(), Rect(20, 0, 29, 3));
  // Centred by its own hint: (30 - 6) / 2 = 12 from the left, and directly under the row, which
  // ends at 3.
  EXPECT_EQ(narrow->bounds(), Rect(12, 4, 17, 5));
}

}  // namespace
}  // namespace Orvane14
