// The partition bar: widths from sizes, the spreading into free space, one
// bar resized by pixels and the sizes read back, and its keys and mouse.
#include "dialogs/partitionbar.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/gui/layout.h"
#include "platform/gui/testing/harness.h"

using namespace Orvane14;

namespace {

// Short names that keep the tables of items below narrow.
constexpr u32 D = PartitionBarItem::kData, F = PartitionBarItem::kFree;

// The values of one item in the order the tables write them. The size serves as the starting size,
// with the limits it may move between.
struct ItemShape {
  u32 kind;
  u64 size, min, max;
};

// Only newSize is filled in here and currentSize is left alone, so the bar has to set the
// reference size itself in setItems.
Ref<PartitionBarItems> itemsOf(const std::vector<ItemShape>& shapes) {
  Ref<PartitionBarItems> v = PartitionBarItems::create();
  for (const ItemShape& s : shapes) {
    Ref<PartitionBarItem> it = PartitionBarItem::create();
    it->kind = s.kind;
    it->newSize = s.size;
    it->minSize = s.min;
    it->maxSize = s.max;
    v->append(it);
  }
  return v;
}

// The pixel list uses the same item type as the sizes, so newSize holds a width in pixels here and
// not a partition size.
std::vector<u64> widths(const Ref<PartitionBar>& bar) {
  std::vector<u64> w;
  for (const Ref<PartitionBarItem>& p : *bar->pixels()) w.push_back(p->newSize);
  return w;
}

// The same field read from the other list, in the units the test put in.
std::vector<u64> sizes(const Ref<PartitionBar>& bar) {
  std::vector<u64> s;
  for (const Ref<PartitionBarItem>& d : *bar->items()) s.push_back(d->newSize);
  return s;
}

class CountingListener : public PartitionBarListener {
 public:
  void changed() override { ++calls; }
  int calls = 0;
};

}  // namespace

// One pixel is left before, between and after the bars, so three items share 396 of 400. Sizes
// 100, 300 and 600 then give 39.6, 118.8 and 237.6, cut down to 39, 118 and 237. A data bar gets
// at least 10 pixels: for 990 and 10 the small one takes 10 of 397 and the other is left with 387.
// The minimum holds even if the bars no longer fit, as 10, 10, 10 in a width of 20 shows.
TEST(PartitionBar, LayoutGivesEveryDataBarTenPixelsAndSharesTheRest) {
  struct Case {
    const char* name;
    u32 width;
    std::vector<ItemShape> items;
    std::vector<u64> widths;
  } cases[] = {
      {"990 and 10", 400, {{D, 990, 990, 990}, {D, 10, 10, 10}}, {387, 10}},
      {"free space shares by size", 400, {{D, 100, 50, 1000}, {D, 300, 300, 300}, {F, 600, 0, 600}}, {39, 118, 237}},
      {"a free bar has no minimum", 400, {{D, 1000, 1000, 1000}, {F, 1, 0, 1}}, {396, 0}},
      {"all sizes 0 draw nothing", 400, {{D, 0, 0, 0}, {F, 0, 0, 0}}, {0, 0}},
      {"no items", 400, {}, {}},
      {"narrower than its data bars", 20, {{D, 5, 1, 5}, {D, 5, 1, 5}, {D, 5, 1, 5}}, {10, 10, 10}},
      {"no room at all", 1, {{D, 5, 1, 5}, {F, 5, 0, 5}}, {10, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<PartitionBar> bar = PartitionBar::create(c.width, 32);
    bar->setItems(itemsOf(c.items));
    EXPECT_EQ(widths(bar), c.widths);
    EXPECT_FALSE(bar->isOverfull());
    // The reference sizes are the sizes given.
    for (u32 i = 0; i < c.items.size(); ++i) EXPECT_EQ(bar->items()->at(i)->currentSize, c.items[i].size);
  }
}

// Takes the last count that works and the first that does not. The same steps run on both, so the
// bar of 32 proves that they have an effect and that the unchanged bar of 33 is no accident.
TEST(PartitionBar, MoreThanThirtyTwoItemsAreOverfullAndIgnoreEverything) {
  for (u32 n : {32u, 33u}) {
    SCOPED_TRACE(n);
    Ref<PartitionBar> bar = PartitionBar::create(400, 32);
    std::vector<ItemShape> shapes(n, ItemShape{D, 10, 5, 20});
    // The last item becomes free space, since a resize needs a free bar to take pixels from.
    shapes.back() = ItemShape{F, 100, 0, 100};
    bar->setItems(itemsOf(shapes));
    EXPECT_EQ(bar->isOverfull(), n > 32);
    const std::vector<u64> before = widths(bar);
    // The key acts on the selected bar, so the selection has to come before it.
    bar->setSelected(0);
    bar->handle(KeyEv::create(KeyEv::kPressed, 0x60, 0));
    bar->resizeItem(0, 5);
    if (n > 32) EXPECT_EQ(widths(bar), before);
    else
      EXPECT_NE(widths(bar), before);
  }
}

// Free space is shared in proportion to size: 600 over 100 and 300 gives 150 and 450, so 250 and
// 750. With a maximum of 150 the first can take only 50, and the next takes the other 550 to reach
// 850. An empty partition has no share by size, but it takes all 500 when the only other one is
// full. If no partition has any size, the free space stays as it is.
TEST(PartitionBar, SpreadGrowsTheDataPartitionsIntoTheFreeSpace) {
  struct Case {
    const char* name;
    std::vector<ItemShape> items;  // size is also the reference size
    std::vector<u64> sizes;
  } cases[] = {
      {"the example", {{D, 100, 50, 1000}, {D, 300, 50, 1000}, {F, 600, 0, 600}}, {250, 750, 0}},
      {"a maximum caps the share, the next takes the rest",
       {{D, 100, 50, 150}, {D, 300, 50, 1000}, {F, 600, 0, 600}},
       {150, 850, 0}},
      {"every partition at its maximum: the free space stays", {{D, 100, 100, 100}, {F, 300, 0, 300}}, {100, 300}},
      {"nothing growable but an empty partition",
       {{D, 0, 0, 1000}, {D, 100, 100, 100}, {F, 500, 0, 500}},
       {500, 100, 0}},
      {"no data at all", {{D, 0, 0, 1000}, {F, 500, 0, 500}}, {0, 500}},
      {"all sizes 0", {{D, 0, 0, 0}, {F, 0, 0, 0}}, {0, 0}},
      {"no free space", {{D, 100, 50, 1000}, {D, 300, 50, 1000}}, {100, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<PartitionBar> bar = PartitionBar::create(400, 32);
    Ref<CountingListener> l(new CountingListener());
    bar->setItems(itemsOf(c.items));
    // Attached after setItems, so only what spread() reports is counted.
    bar->setListener(l);
    bar->spread();
    EXPECT_EQ(sizes(bar), c.sizes);
    // Exactly one call for each spread, also in the rows where no size changes.
    EXPECT_EQ(l->calls, 1);
    // Has to bring back the sizes first given, whatever the spread made of them.
    bar->reset();
    std::vector<u64> given;
    for (const ItemShape& s : c.items) given.push_back(s.size);
    EXPECT_EQ(sizes(bar), given);
  }
}

// Pixels move first and sizes are worked out from them, rounded down: 142 of 132 pixels at size
// 100 is 107.5, so 107, and 122 gives 92. Shrinking to 66 pixels reads back as 50. The free bar
// then has 198 pixels, which would be 150, but its maximum keeps it at 100, so the sizes need not
// add up to the former total.
TEST(PartitionBar, ResizeItemMovesPixelsToAndFromTheFreeSpaceAndReadsSizesBack) {
  // Widths at 400 pixels: 132 (minimum 66, maximum 264), free 132, and a
  // fixed partition of 132 that is the last item.
  const std::vector<ItemShape> layout = {{D, 100, 50, 200}, {F, 100, 0, 100}, {D, 100, 100, 100}};
  struct Case {
    const char* name;
    // Signed, because -1 stands for no selection; an index past the end must be ignored in the
    // same way.
    s32 index;
    s64 dx;
    std::vector<u64> widths, sizes;
  } cases[] = {
      {"grow by 10", 0, 10, {142, 122, 132}, {107, 92, 100}},
      {"shrink stops at the minimum; free space stays within its maximum", 0, -1000, {66, 198, 132}, {50, 100, 100}},
      {"grow stops at the maximum and the free space", 0, 1000, {264, 0, 132}, {200, 0, 100}},
      {"the last item never changes", 2, -5, {132, 132, 132}, {100, 100, 100}},
      {"no selection", -1, 5, {132, 132, 132}, {100, 100, 100}},
      {"past the items", 7, 5, {132, 132, 132}, {100, 100, 100}},
      {"a zero step", 0, 0, {132, 132, 132}, {100, 100, 100}},
      {"free space given to itself is not taken from itself", 1, 5, {132, 132, 132}, {100, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<PartitionBar> bar = PartitionBar::create(400, 32);
    bar->setItems(itemsOf(layout));
    // The expected numbers of all rows start from these widths, so the test stops if they differ.
    ASSERT_EQ(widths(bar), (std::vector<u64>{132, 132, 132}));
    bar->resizeItem(c.index, c.dx);
    EXPECT_EQ(widths(bar), c.widths);
    EXPECT_EQ(sizes(bar), c.sizes);
  }
}

TEST(PartitionBar, ResizingAnEmptyOrFreeLessBarChangesNothing) {
  struct Case {
    const char* name;
    std::vector<ItemShape> items;
  } cases[] = {
      {"all sizes 0", {{D, 0, 0, 0}, {D, 0, 0, 0}, {F, 0, 0, 0}}},
      {"no free bar to give to", {{D, 100, 10, 200}, {D, 100, 10, 200}}},
      {"free bar of width 0", {{D, 1000, 10, 2000}, {F, 1, 0, 1}, {D, 1000, 10, 2000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<PartitionBar> bar = PartitionBar::create(400, 32);
    bar->setItems(itemsOf(c.items));
    const std::vector<u64> w = widths(bar), s = sizes(bar);
    // The steps add up to 0 and shrinking comes first, so space given away can be taken back by
    // the growing steps.
    for (s64 dx : {-1000, -1, 1, 1000}) bar->resizeItem(0, dx);
    // Where room could move, growing took back what shrinking gave.
    EXPECT_EQ(widths(bar), w);
    EXPECT_EQ(sizes(bar), s);
  }
}

// Numbers run from 1 to 9 and go on with letters: index 9 is A, so index 31, the last of 32 items,
// is W.
TEST(PartitionBar, ItemNumbersAndHitTesting) {
  EXPECT_EQ(itemNumberText(0)->str(), "1");
  EXPECT_EQ(itemNumberText(8)->str(), "9");
  EXPECT_EQ(itemNumberText(9)->str(), "A");
  EXPECT_EQ(itemNumberText(31)->str(), "W");

  Ref<PartitionBar> bar = PartitionBar::create(400, 32);
  bar->setItems(itemsOf({{D, 990, 990, 990}, {D, 10, 10, 10}}));  // 387 and 10 pixels
  // The bars cover 1 to 387 and 389 to 398. Pixels 0, 388 and 399 lie outside them and, like a
  // negative x, give -1.
  struct Case {
    s32 x, item;
  } cases[] = {{0, -1}, {1, 0}, {387, 0}, {388, -1}, {389, 1}, {398, 1}, {399, -1}, {-5, -1}};
  for (const Case& c : cases) EXPECT_EQ(bar->itemAt(Point(c.x, 10)), c.item) << "x " << c.x;
}

TEST(PartitionBar, KeysActOnPressesOnlyAndDragsOnlySelectWhileLocked) {
  GuiHarness gui;
  Ref<Frame> f = Frame::create(str("Bar"), Frame::kUndecorated);
  f->setPosition(Point(0, 0));
  f->setSize(Dim(640, 480));
  Ref<PartitionBar> bar = PartitionBar::create(400, 32);
  Ref<CountingListener> l(new CountingListener());
  bar->setListener(l);
  bar->setItems(itemsOf({{D, 100, 50, 200}, {F, 100, 0, 100}, {D, 100, 100, 100}}));
  f->content()->setLayout(VLayout::create());
  f->content()->add(bar->component());
  f->show();
  gui.runUntilIdle();
  // Read after the frame is shown and idle, when the layout has placed the bar. Every mouse
  // position below is counted from here.
  const Point origin = bar->component()->screenPosition();

  // A press outside every bar selects none; left keeps none, right takes
  // the first.
  gui.click(Point(origin.x + 399, origin.y + 10));
  EXPECT_EQ(bar->selected(), -1);
  EXPECT_TRUE(bar->component()->isFocused());
  gui.key(HostKey::Left);
  EXPECT_EQ(bar->selected(), -1);
  gui.key(HostKey::Right);
  EXPECT_EQ(bar->selected(), 0);

  // One keystroke (press and release) is one pixel.
  gui.key(HostKey::Plus, {}, '+');
  // The pixel comes from the free bar next to it, 132 to 131, and the fixed last bar is untouched.
  EXPECT_EQ(widths(bar), (std::vector<u64>{133, 131, 132}));
  gui.key(HostKey::Minus, {}, '-');
  gui.key(HostKey::Minus, {}, '-');
  EXPECT_EQ(widths(bar), (std::vector<u64>{131, 133, 132}));
  // Three presses from item 0 end at 2, since the selection stops at the last item and does not
  // wrap.
  gui.key(HostKey::Right);
  gui.key(HostKey::Right);
  gui.key(HostKey::Right);
  EXPECT_EQ(bar->selected(), 2);
  gui.key(HostKey::Left);
  EXPECT_EQ(bar->selected(), 1);

  // Locked, a drag selects the bar pressed and resizes nothing.
  const std::vector<u64> before = widths(bar);
  gui.press(Point(origin.x + 20, origin.y + 10));
  gui.move(Point(origin.x + 60, origin.y + 10));
  gui.release(Point(origin.x + 60, origin.y + 10));
  EXPECT_EQ(bar->selected(), 0);
  EXPECT_EQ(widths(bar), before);
  // The bar starts out locked: nothing above has called this, and the first drag changed no width.
  bar->setDragLocked(false);
  // The distance moved is what counts, from 20 to 30, so the pressed bar grows by 10 pixels,
  // wherever inside it the drag began.
  gui.press(Point(origin.x + 20, origin.y + 10));
  gui.move(Point(origin.x + 30, origin.y + 10));
  gui.release(Point(origin.x + 30, origin.y + 10));
  EXPECT_EQ(widths(bar)[0], before[0] + 10);
  EXPECT_GT(l->calls, 0);
}
