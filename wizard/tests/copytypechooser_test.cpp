// The copy-type chooser in a shown frame, driven through the loop: the
// row's hit test, clicks and the select key on its six items, the labels'
// focus colour, and the frames of the copy-type animation.
#include <gtest/gtest.h>

#include "platform/gui/input.h"
#include "wizard/copytypechooser.h"
#include "wizard/tests/choosertest.h"

namespace Orvane14 {
namespace {

struct Pair {
  u32 src, dst;
};
// The items in their order: column by column, the one with the heading first.
constexpr Pair kPairs[CopyTypeChooser::kItems] = {{1, 3}, {2, 3}, {3, 1}, {3, 2}, {1, 1}, {2, 2}};
constexpr u32 kKinds[CopyTypeChooser::kItems] = {5, 2, 4, 1, 3, 0};

class CopyTypeChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loadResources());
    ASSERT_TRUE(Res::modesFrames && Res::modesFrames->count() == 12);
    chooser = CopyTypeChooser::create();
    frame = showAlone(chooser->container());
    gui.runUntilIdle();
  }
  // Which items are selected, as a string of 0 and 1.
  std::string selection() {
    std::string s;
    for (u32 i = 0; i < CopyTypeChooser::kItems; ++i) s += chooser->item(i)->isSelected() ? '1' : '0';
    return s;
  }
  GuiHarness gui;
  Ref<CopyTypeChooser> chooser;
  Ref<Frame> frame;
};

TEST_F(CopyTypeChooserTest, StartsWithNoKindAndEveryPictureUnselected) {
  EXPECT_EQ(chooser->getSrcType(), 0u);
  EXPECT_EQ(chooser->getDstType(), 0u);
  EXPECT_EQ(selection(), "000000");
  for (u32 i = 0; i < CopyTypeChooser::kItems; ++i) {
    EXPECT_EQ(chooser->item(i)->kind(), kKinds[i]);
    EXPECT_EQ(chooser->item(i)->picture()->image(), Res::modesFrames->at(2 * kKinds[i])) << i;
    EXPECT_EQ(chooser->item(i)->label()->color(), CopyTypeButton::kLabelNormal);
  }
}

TEST_F(CopyTypeChooserTest, HitTestTakesTheColumnThenTheItemInIt) {
  const Comp& row = *chooser->row();
  for (u32 i = 0; i < CopyTypeChooser::kItems; ++i) {
    const Comp& item = *chooser->item(i)->container();
    EXPECT_EQ(chooser->hitTest(centreWithin(item, row)), chooser->item(i)) << i;
    // The item's corners are its own, one pixel outside them is not.
    const Rect r = item.screenBounds();
    Point topLeft(r.l, r.t);
    topLeft.sub(row.screenPosition());
    EXPECT_EQ(chooser->hitTest(topLeft), chooser->item(i)) << i;
  }
  const Rect first = chooser->item(0)->container()->screenBounds();
  const Rect second = chooser->item(1)->container()->screenBounds();
  const Rect nextColumn = chooser->item(2)->container()->screenBounds();
  const Point rowAt = row.screenPosition();
  // Screen points that lie on no item.
  const Point misses[] = {
      Point(first.l + 5, first.b + (second.t - first.b) / 2),      // between two items of a column
      Point(first.r + (nextColumn.l - first.r) / 2, first.t + 5),  // between two columns
      Point(rowAt.x - 1, first.t + 5),                             // left of the row
  };
  for (Point p : misses) {
    p.sub(rowAt);
    EXPECT_EQ(chooser->hitTest(p), nullptr) << p.x << "," << p.y;
  }
}

TEST_F(CopyTypeChooserTest, AClickSelectsOneItemAndSetsItsPair) {
  // In an order that moves the selection from every item to another.
  for (u32 i : {4u, 0u, 5u, 1u, 3u, 2u, 4u}) {
    ASSERT_TRUE(gui.click(chooser->item(i)->container()));
    std::string want(CopyTypeChooser::kItems, '0');
    want[i] = '1';
    EXPECT_EQ(selection(), want) << i;
    EXPECT_EQ(chooser->getSrcType(), kPairs[i].src) << i;
    EXPECT_EQ(chooser->getDstType(), kPairs[i].dst) << i;
    EXPECT_EQ(chooser->item(i)->picture()->image(), Res::modesFrames->at(2 * kKinds[i] + 1)) << i;
    // The press went to the row too: it took the focus.
    EXPECT_TRUE(chooser->row()->isFocused());
  }
  // A press between the items changes nothing.
  const Rect a = chooser->item(4)->container()->screenBounds();
  const Rect b = chooser->item(5)->container()->screenBounds();
  gui.click(Point(a.l + 4, a.b + (b.t - a.b) / 2));
  EXPECT_EQ(selection(), "000010");
  EXPECT_EQ(chooser->getSrcType(), 1u);
  EXPECT_EQ(chooser->getDstType(), 1u);
}

TEST_F(CopyTypeChooserTest, TheItemsOwnListenerAndTheRowsHitTestGiveTheSamePair) {
  const Ref<MouseEv> press = MouseEv::create(MouseEv::kPress, Point(), Point(), 0, 0);
  for (u32 i = 0; i < CopyTypeChooser::kItems; ++i) {
    const u32 other = (i + 3) % CopyTypeChooser::kItems;
    // The item's own listener alone.
    chooser->item(other)->handle(press);
    ASSERT_TRUE(chooser->item(other)->isSelected());
    chooser->item(i)->handle(press);
    EXPECT_TRUE(chooser->item(i)->isSelected() && !chooser->item(other)->isSelected()) << i;
    EXPECT_EQ(chooser->getSrcType(), kPairs[i].src) << i;
    EXPECT_EQ(chooser->getDstType(), kPairs[i].dst) << i;
    // The row's hit test alone.
    chooser->reset();
    chooser->handle(press->at(centreWithin(*chooser->item(i)->container(), *chooser->row())));
    EXPECT_TRUE(chooser->item(i)->isSelected()) << i;
    EXPECT_EQ(chooser->getSrcType(), kPairs[i].src) << i;
    EXPECT_EQ(chooser->getDstType(), kPairs[i].dst) << i;
    // A release is no choice.
    chooser->reset();
    chooser->item(i)->handle(MouseEv::create(MouseEv::kRelease, Point(), Point(), 0, 0));
    EXPECT_FALSE(chooser->item(i)->isSelected()) << i;
  }
}

TEST_F(CopyTypeChooserTest, TheSelectKeyChoosesTheFocusedItemAndTheLabelShowsTheFocus) {
  for (u32 i = 0; i < CopyTypeChooser::kItems; ++i) {
    gui.key(HostKey::Tab);
    const Ref<CopyTypeButton> item = chooser->item(i);
    ASSERT_TRUE(item->container()->isFocused()) << i;
    EXPECT_EQ(item->label()->color(), CopyTypeButton::kLabelFocused) << i;
    if (i > 0) {
      EXPECT_EQ(chooser->item(i - 1)->label()->color(), CopyTypeButton::kLabelNormal) << i;
    }
    // Another key chooses nothing; a release alone chooses nothing.
    gui.key(HostKey::Down);
    gui.keyRelease(HostKey::Space);
    EXPECT_FALSE(item->isSelected()) << i;
    gui.key(HostKey::Space);
    std::string want(CopyTypeChooser::kItems, '0');
    want[i] = '1';
    EXPECT_EQ(selection(), want) << i;
    EXPECT_EQ(chooser->getSrcType(), kPairs[i].src) << i;
    EXPECT_EQ(chooser->getDstType(), kPairs[i].dst) << i;
  }
  frame->setFocus(nullptr);
  gui.runUntilIdle();
  EXPECT_EQ(chooser->item(5)->label()->color(), CopyTypeButton::kLabelNormal);
}

TEST_F(CopyTypeChooserTest, SettersSelectTheMatchingItemOrNone) {
  struct Case {
    u32 src, dst;
    const char* selection;
  } cases[] = {
      {2, 2, "000001"}, {1, 3, "100000"}, {3, 2, "000100"},
      {3, 3, "000000"},  // image to image is no item
      {0, 1, "000000"},
  };
  for (const Case& c : cases) {
    chooser->setSrcType(c.src);
    chooser->setDstType(c.dst);
    EXPECT_EQ(chooser->getSrcType(), c.src);
    EXPECT_EQ(chooser->getDstType(), c.dst);
    EXPECT_EQ(selection(), c.selection) << c.src << c.dst;
  }
  chooser->setSrcType(1);
  chooser->setDstType(1);
  chooser->reset();
  EXPECT_EQ(chooser->getSrcType(), 0u);
  EXPECT_EQ(chooser->getDstType(), 0u);
  EXPECT_EQ(selection(), "000000");
}

TEST(CopyTypeFrame, AShortAnimationNeverIndexesPastItsEnd) {
  struct Case {
    u32 count, kind;
    bool selected;
    s32 frame;  // -1: none
  } cases[] = {
      {12, 0, false, 0}, {12, 0, true, 1}, {12, 5, false, 10}, {12, 5, true, 11},
      {11, 5, true, 10},  // the selected frame is missing: the unselected one
      {11, 5, false, 10},
      {10, 5, false, -1}, {10, 5, true, -1}, {10, 4, true, 9},
      {1, 0, true, 0}, {1, 1, false, -1},
      {0, 0, false, -1},
      {12, 6, false, -1},  // no such kind
      {12, 0x80000000u, true, -1},
  };
  for (const Case& c : cases) {
    Ref<ImageFrames> frames = ImageFrames::create();
    for (u32 i = 0; i < c.count; ++i) frames->append(Image::create(1, 1));
    const Ref<Image> got = copyTypeFrame(frames, c.kind, c.selected);
    if (c.frame < 0) {
      EXPECT_EQ(got, nullptr) << c.count << " " << c.kind << " " << c.selected;
    } else {
      ASSERT_LT(u32(c.frame), frames->count());
      EXPECT_EQ(got, frames->at(u32(c.frame))) << c.count << " " << c.kind << " " << c.selected;
    }
  }
  EXPECT_EQ(copyTypeFrame(nullptr, 0, false), nullptr);
}

TEST(CopyTypeFrame, AChooserOverAShortAnimationSelectsEveryItem) {
  GuiHarness gui;
  ASSERT_TRUE(loadResources());
  const Ref<ImageFrames> full = Res::modesFrames;
  Ref<ImageFrames> shortOne = ImageFrames::create();
  for (u32 i = 0; i < 7; ++i) shortOne->append(full->at(i));
  Res::modesFrames = shortOne;
  Ref<CopyTypeChooser> chooser = CopyTypeChooser::create();
  Ref<Frame> frame = showAlone(chooser->container());
  gui.runUntilIdle();
  for (u32 i = 0; i < CopyTypeChooser::kItems; ++i) {
    ASSERT_TRUE(gui.click(chooser->item(i)->container()));
    EXPECT_TRUE(chooser->item(i)->isSelected());
    EXPECT_EQ(chooser->getSrcType(), kPairs[i].src);
    EXPECT_EQ(chooser->getDstType(), kPairs[i].dst);
    EXPECT_EQ(chooser->item(i)->picture()->image(), copyTypeFrame(shortOne, kKinds[i], true));
  }
  Res::modesFrames = full;
}

TEST_F(CopyTypeChooserTest, Screenshot) {
  ASSERT_TRUE(gui.click(chooser->item(4)->container()));  // drive to drive
  frame->setFocus(nullptr);
  gui.runUntilIdle();
  EXPECT_FALSE(gui.snapshot("chooser-types").empty());
}

}  // namespace
}  // namespace Orvane14
