// The copy-pair chooser in a shown frame, driven through the loop: the
// row's hit test, clicks, the pointer and the arrow keys moving the
// keyboard cursor, the select key, and the arrow that shows the pair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/input.h"
#include "wizard/copypairchooser.h"
#include "wizard/tests/choosertest.h"

namespace Orvane14 {
namespace {

class CopyPairChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loadResources());
    chooser = CopyPairChooser::create();
    frame = showAlone(chooser->container());
    gui.runUntilIdle();
  }
  // "s1".."s3", "d1".."d3" for the source and target items.
  Ref<CopyPairItem> item(const std::string& name) {
    const u32 t = u32(name[1] - '0');
    return name[0] == 's' ? chooser->source(t) : chooser->target(t);
  }
  std::string cursor() {
    const Ref<CopyPairItem> c = chooser->cursorItem();
    if (!c) return "-";
    return std::string(c->isSource() ? "s" : "d") + char('0' + c->type());
  }
  // The selected items, source column then target column.
  std::string selected() {
    std::string s;
    for (const char* n : {"s1", "s2", "s3", "d1", "d2", "d3"})
      if (item(n)->isSelected()) s += std::string(s.empty() ? "" : " ") + n;
    return s;
  }
  Ref<Image> arrowOf(u32 src, u32 dst) {
    const Ref<Image> a[3][3] = {{Res::arrowDd, Res::arrowDp, Res::arrowDi},
                                {Res::arrowPd, Res::arrowPp, Res::arrowPi},
                                {Res::arrowId, Res::arrowIp, nullptr}};
    return a[src - 1][dst - 1];
  }
  GuiHarness gui;
  Ref<CopyPairChooser> chooser;
  Ref<Frame> frame;
};

TEST_F(CopyPairChooserTest, StartsAtDriveToDrive) {
  EXPECT_EQ(chooser->getSrcType(), 1u);
  EXPECT_EQ(chooser->getDstType(), 1u);
  EXPECT_EQ(selected(), "s1 d1");
  EXPECT_EQ(cursor(), "-");
  EXPECT_EQ(chooser->arrow()->image(), Res::arrowDd);
  ASSERT_TRUE(Res::arrowDd);
  EXPECT_EQ(item("s1")->picture()->image(), Res::harddisk64x51);
  EXPECT_EQ(item("d2")->picture()->image(), Res::grayPartition64x51);
  EXPECT_EQ(item("s3")->picture()->image(), Res::grayImage64x51);
}

TEST_F(CopyPairChooserTest, HitTestTakesTheColumnThenTheItemButNeverTheArrow) {
  const Comp& row = *chooser->row();
  for (const char* n : {"s1", "s2", "s3", "d1", "d2", "d3"})
    EXPECT_EQ(chooser->hitTest(centreWithin(*item(n)->container(), row)), item(n)) << n;
  const Rect s1 = item("s1")->container()->screenBounds();
  const Rect s2 = item("s2")->container()->screenBounds();
  const Rect d1 = item("d1")->container()->screenBounds();
  const Point misses[] = {
      GuiHarness::centre(*chooser->arrow()),             // the arrow
      Point(s1.r - 2, s1.b + (s2.t - s1.b) / 2),         // the spacer between two items
      Point(s1.r + 3, s1.t + 5),                         // between the source column and the arrow
      Point(d1.l + 5, row.screenBounds().b + 3),         // below the row
  };
  for (Point p : misses) {
    p.sub(row.screenPosition());
    EXPECT_EQ(chooser->hitTest(p), nullptr) << p.x << "," << p.y;
  }
}

TEST_F(CopyPairChooserTest, ClicksChooseEachColumnApartAndNeverImageToImage) {
  struct Step {
    const char* click;  // an item, or "arrow"
    u32 src, dst;
    const char* cursor;
  } steps[] = {
      // The pointer brings the cursor onto an unselected item; a click on
      // the item with the cursor sends it to a neighbour.
      {"s2", 2, 1, "s1"},
      {"d3", 2, 3, "d1"},
      {"s3", 2, 3, "s3"},  // image to image: nothing chosen
      {"d2", 2, 2, "d1"},
      {"s3", 3, 2, "s1"},
      {"d3", 3, 2, "d3"},  // image to image again
      {"arrow", 3, 2, "d3"},
      {"s1", 1, 2, "s2"},
      {"s1", 1, 2, "s2"},  // the selected item: the cursor stays
  };
  for (const Step& s : steps) {
    const std::string what = s.click;
    gui.click(what == "arrow" ? Ref<Comp>(chooser->arrow()) : Ref<Comp>(item(what)->container()));
    EXPECT_EQ(chooser->getSrcType(), s.src) << what;
    EXPECT_EQ(chooser->getDstType(), s.dst) << what;
    EXPECT_TRUE(chooser->source(s.src)->isSelected() && chooser->target(s.dst)->isSelected()) << what;
    EXPECT_EQ(selected().size(), 5u) << what << ": one item of each column";
    EXPECT_EQ(chooser->arrow()->image(), arrowOf(s.src, s.dst)) << what;
    EXPECT_EQ(cursor(), s.cursor) << what;
    EXPECT_TRUE(chooser->row()->isFocused());
  }
  EXPECT_EQ(item("s1")->picture()->image(), Res::harddisk64x51);
  EXPECT_EQ(item("d2")->picture()->image(), Res::partition64x51);
  EXPECT_EQ(item("d3")->picture()->image(), Res::grayImage64x51);
}

TEST_F(CopyPairChooserTest, TheArrowShowsEveryPairAndImageToImageKeepsIt) {
  for (u32 src = 1; src <= 3; ++src)
    for (u32 dst = 1; dst <= 3; ++dst) {
      chooser->setSrcType(1);
      chooser->setDstType(1);
      chooser->setSrcType(src);
      chooser->setDstType(dst);
      EXPECT_EQ(chooser->getSrcType(), src);
      EXPECT_EQ(chooser->getDstType(), dst);
      EXPECT_TRUE(chooser->source(src)->isSelected() && chooser->target(dst)->isSelected());
      const Ref<Image> want = src == 3 && dst == 3 ? Res::arrowId : arrowOf(src, dst);
      EXPECT_EQ(chooser->arrow()->image(), want) << src << dst;
    }
}

TEST_F(CopyPairChooserTest, KeysMoveTheCursorAndTheSelectKeyChooses) {
  struct Step {
    HostKey key;
    u32 src, dst;
    const char* cursor;
  } steps[] = {
      {HostKey::Tab, 1, 1, "s2"},  // the focus: the cursor on the source partition
      {HostKey::Up, 1, 1, "s2"},   // the drive is selected
      {HostKey::Down, 1, 1, "s3"},
      {HostKey::Down, 1, 1, "s3"},   // from the image nowhere
      {HostKey::Space, 3, 1, "s1"},  // image chosen, the cursor to the drive
      {HostKey::Right, 3, 1, "d2"},  // the target drive is selected
      {HostKey::Down, 3, 1, "d3"},
      {HostKey::Space, 3, 1, "d3"},  // image to image: nothing
      {HostKey::Up, 3, 1, "d2"},
      {HostKey::Space, 3, 2, "d1"},
      {HostKey::Down, 3, 2, "d3"},  // past the selected partition
      {HostKey::Up, 3, 2, "d1"},    // and back over it
      {HostKey::Left, 3, 2, "s1"},
      {HostKey::Up, 3, 2, "s1"},  // from the drive nowhere
      {HostKey::Space, 1, 2, "s2"},
      {HostKey::Left, 1, 2, "s2"},  // already in the source column
      {HostKey::Down, 1, 2, "s3"},
      {HostKey::Space, 3, 2, "s1"},
      {HostKey::Enter, 3, 2, "s1"},  // not a chooser key
  };
  for (const Step& s : steps) {
    gui.key(s.key);  // press and release: only the press acts
    EXPECT_EQ(chooser->getSrcType(), s.src) << s.cursor;
    EXPECT_EQ(chooser->getDstType(), s.dst) << s.cursor;
    EXPECT_EQ(cursor(), s.cursor);
    EXPECT_EQ(chooser->arrow()->image(), arrowOf(s.src, s.dst)) << s.cursor;
    for (const char* n : {"s1", "s2", "s3", "d1", "d2", "d3"})
      EXPECT_EQ(item(n)->label()->color(), 0xFFFFFFu) << "the cursor has no look of its own";
  }
}

TEST_F(CopyPairChooserTest, FocusPlacesTheCursorAndTakesItAway) {
  gui.key(HostKey::Tab);
  EXPECT_TRUE(chooser->row()->isFocused());
  EXPECT_EQ(cursor(), "s2");
  frame->setFocus(nullptr);
  gui.runUntilIdle();
  EXPECT_EQ(cursor(), "-");
  chooser->setSrcType(2);
  gui.key(HostKey::Tab);
  EXPECT_EQ(cursor(), "s1");
  frame->setFocus(nullptr);
  chooser->setSrcType(3);
  gui.key(HostKey::Tab);
  EXPECT_EQ(cursor(), "s1");
}

TEST_F(CopyPairChooserTest, ThePointerTakesTheFocusAndMovesTheCursorToUnselectedItems) {
  gui.move(GuiHarness::centre(*item("d3")->container()));
  EXPECT_TRUE(chooser->row()->isFocused());
  EXPECT_EQ(cursor(), "d3");
  gui.move(GuiHarness::centre(*item("s1")->container()));  // selected: the cursor stays
  EXPECT_EQ(cursor(), "d3");
  gui.move(GuiHarness::centre(*chooser->arrow()));
  EXPECT_EQ(cursor(), "d3");
  gui.move(GuiHarness::centre(*item("s2")->container()));
  EXPECT_EQ(cursor(), "s2");
  EXPECT_EQ(chooser->getSrcType(), 1u);
  EXPECT_EQ(chooser->getDstType(), 1u);
}

TEST_F(CopyPairChooserTest, Screenshot) {
  gui.click(item("s2")->container());
  gui.click(item("d3")->container());
  frame->setFocus(nullptr);
  gui.runUntilIdle();
  EXPECT_EQ(chooser->arrow()->image(), Res::arrowPi);
  EXPECT_FALSE(gui.snapshot("chooser-pairs").empty());
}

}  // namespace
}  // namespace Orvane14
