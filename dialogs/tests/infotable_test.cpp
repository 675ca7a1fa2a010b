// The key/value panel: its rows, the texts set on them, row numbers past
// the end, and how it looks in the three shapes the program uses.
#include <gtest/gtest.h>

#include "app/resources.h"
#include "dialogs/infotable.h"
#include "platform/gui/layout.h"
#include "platform/gui/testing/harness.h"

namespace Orvane14 {
namespace {

// Builds info tables through InfoTable::create, changes them through their setters, and checks
// both the component tree and the text and pixels the harness finds on screen. Each test loads the
// resources first, then makes its harness, then its tables. shownFrame puts the tables' containers
// side by side in one 640 by 480 frame, shows it and runs the events until idle, so a test can
// look for text as soon as it returns. After a later setter the test has to run the events itself
// before it looks again. Each test hides its frame at its end.
Ref<Frame> shownFrame(GuiHarness& gui, const std::vector<Ref<InfoTable>>& tables) {
  Ref<Frame> f = Frame::create(str("Vortaly"), 1);
  f->setPosition(Point(0, 0));
  f->setSize(Dim(640, 480));
  f->content()->setStyle(Container::kFilled);
  f->content()->setBackground(0x06274E);
  Ref<HLayout> row = HLayout::create();
  row->setMargins(10, 10, 10, 10);
  row->setGaps(10, 10);
  f->content()->setLayout(row);
  for (const Ref<InfoTable>& t : tables) f->content()->add(t->container());
  f->show();
  gui.runUntilIdle();
  return f;
}

TEST(InfoTable, BuildsATitleOverRowsOfKeysAndValues) {
  ASSERT_TRUE(loadResources());
  GuiHarness gui;
  Ref<InfoTable> t = InfoTable::create(str("Drive"), 3, 200, 0, 0x306090, 0xffffff, 0xeeeeee, 8, 0);
  ASSERT_TRUE(t->container());
  EXPECT_EQ(t->rowCount(), 3u);
  EXPECT_EQ(t->table()->columns(), 2u);
  EXPECT_EQ(t->table()->rows(), 4u);  // an empty first line
  EXPECT_EQ(t->table()->cellCount(0, 0), 0u);
  EXPECT_EQ(t->container()->background(), 0x306090u);
  // The 8 passed to create comes back as the margin on all four sides.
  EXPECT_EQ(t->container()->getLayout()->margins(), Rect(8, 8, 8, 8));
  EXPECT_EQ(t->titleLabel()->color(), 0xffffffu);
  EXPECT_TRUE(t->titleLabel()->font() == Res::fontB7);
  for (u32 r = 0; r < 3; ++r) {
    EXPECT_TRUE(t->table()->cell(0, r + 1) == Ref<Comp>(t->keyLabel(r)));
    EXPECT_TRUE(t->table()->cell(1, r + 1) == Ref<Comp>(t->valueLabel(r)));
    EXPECT_EQ(t->valueLabel(r)->mode(), Label::kModeCentre);
    EXPECT_EQ(t->keyLabel(r)->mode(), Label::kModeLeft);
    EXPECT_EQ(t->keyLabel(r)->color(), 0xeeeeeeu);
    EXPECT_TRUE(t->keyLabel(r)->font() == Res::fontN7);
  }

  // Texts set before it is shown appear when it is shown.
  t->setKey(0, str("Size:"));
  t->setValue(0, str("64 MB"));
  t->setKey(2, str("Type:"));
  t->setValue(2, str("FAT32"));
  Ref<Frame> f = shownFrame(gui, {t});
  EXPECT_TRUE(gui.findText("Drive"));
  EXPECT_TRUE(gui.findText("Size:"));
  EXPECT_TRUE(gui.findText("64 MB"));
  EXPECT_TRUE(gui.findText("FAT32"));
  const Dim before = t->container()->size();
  // At least the width passed to create plus the margins left and right: 200 + 8 + 8 = 216.
  EXPECT_GE(before.w, 200 + 16);

  // Rows at or past the count change nothing; the table keeps its shape.
  t->setValue(3, str("beyond"));
  t->setKey(7, str("beyond"));
  t->setKeyMode(3, 2);
  t->setValueMode(9, 2);
  // Let pending events run first, or the missing text could merely mean that nothing was drawn
  // yet.
  gui.runUntilIdle();
  EXPECT_FALSE(gui.findText("beyond"));
  EXPECT_EQ(t->table()->rows(), 4u);
  EXPECT_EQ(t->rowCount(), 3u);

  t->setTitle(str("Partition"));
  t->setTitleMode(1);
  t->setValueMode(1, 2);
  t->setKeyMode(1, 1);
  // A null text is accepted and takes the earlier one off the screen.
  t->setValue(0, nullptr);
  gui.runUntilIdle();
  EXPECT_TRUE(gui.findText("Partition"));
  EXPECT_EQ(t->titleLabel()->mode(), 1u);
  EXPECT_EQ(t->valueLabel(1)->mode(), 2u);
  EXPECT_EQ(t->keyLabel(1)->mode(), 1u);
  EXPECT_FALSE(gui.findText("64 MB"));
  f->hide();
}

TEST(InfoTable, WithNoRowsShowsOnlyItsTitleAndTheFiller) {
  ASSERT_TRUE(loadResources());
  GuiHarness gui;
  Ref<InfoTable> t = InfoTable::create(str("Image"), 0, 150, 0, 0x306090, 0xffffff, 0xffffff, 8, 0);
  EXPECT_EQ(t->rowCount(), 0u);
  // Past the last row the label is a null reference, so a caller has to test it before use.
  EXPECT_FALSE(t->keyLabel(0));
  // With no rows, index 0 is already past the end, so both setters are ignored.
  t->setValue(0, str("x"));
  t->setKey(0, str("y"));
  ASSERT_EQ(t->container()->count(), 3u);
  EXPECT_STREQ(t->container()->at(2)->className(), "Filler");
  // The filler is as wide as the width given to create and one pixel high.
  EXPECT_EQ(t->container()->at(2)->preferredSize(), Dim(150, 1));
  Ref<Frame> f = shownFrame(gui, {t});
  EXPECT_FALSE(gui.findText("x"));
  EXPECT_TRUE(gui.findText("Image"));
  f->hide();
}

TEST(InfoTable, GalleryOfTheProgramsThreeShapes) {
  ASSERT_TRUE(loadResources());
  GuiHarness gui;
  // The drive and partition selectors' table, the image selector's, and the
  // resize problem's (no title, gaps of 5, dark on white).
  Ref<InfoTable> drive = InfoTable::create(str("Drive information"), 8, 200, 0, 0x306090, 0xffffff, 0xffffff, 8, 0);
  const char* keys[] = {"Model:", "Cylinders/Heads:", "Sectors:", "Size:", "Block size:", "Bus:", "Partitions:"};
  const char* values[] = {"disk0", "8/255", "63", "64 MB", "512", "file", "4"};
  // The table has eight rows but gets seven pairs, so the last row is shown without texts.
  for (u32 r = 0; r < 7; ++r) {
    drive->setKey(r, str(keys[r]));
    drive->setValue(r, str(values[r]));
  }
  Ref<InfoTable> image = InfoTable::create(str("Image information"), 2, 150, 0, 0x306090, 0xffffff, 0xffffff, 8, 0);
  image->setKey(0, str("Created:"));
  image->setValue(0, str("2026-12-27"));
  image->setKey(1, str("Size:"));
  image->setValue(1, str("12 MB"));
  Ref<InfoTable> resize = InfoTable::create(str(""), 4, 128, 0, 0xffffff, 0, 0, 5, 5);
  const char* rkeys[] = {"Partition:", "File system:", "Size:", "Smallest:"};
  const char* rvalues[] = {"#1", "NTFS", "20 MB", "9 MB"};
  for (u32 r = 0; r < 4; ++r) {
    resize->setKey(r, str(rkeys[r]));
    resize->setValue(r, str(rvalues[r]));
  }
  // This shape has the extra first line too: 4 rows make 5 table lines.
  EXPECT_EQ(resize->table()->rows(), 5u);
  Ref<Frame> f = shownFrame(gui, {drive, image, resize});
  EXPECT_TRUE(gui.findText("Cylinders/Heads:"));
  EXPECT_TRUE(gui.findText("Smallest:"));
  // The frame's own colour shows at its margin.
  const Point corner = drive->container()->screenPosition().add(Point(2, 2));
  // The point is 2 pixels in from the corner, inside the margin of 8, so no label covers it. The
  // mask leaves the low 24 bits, the part that holds the colour.
  EXPECT_EQ(gui.pixel(corner) & 0xffffff, 0x306090u);
  EXPECT_FALSE(gui.snapshot("infotable-gallery").empty());
  f->hide();
}

}  // namespace
}  // namespace Orvane14
