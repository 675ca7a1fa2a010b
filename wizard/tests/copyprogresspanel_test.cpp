// The copy screen: values, percentage and bar, kind pictures, and the
// animation that steps through the run picture while the copy runs (also
// when the picture holds one frame or none); and, filled by a tick as the
// application fills it, a screen that changes from one tick to the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/sizetext.h"
#include "app/texttable.h"
#include "wizard/banner.h"
#include "wizard/copyprogresspanel.h"
#include "wizard/statuspanel.h"
#include "wizard/tests/mainwindow_fixture.h"
#include "wizard/tickforwarder.h"

namespace Orvane14 {
namespace {

std::string textOf(const Ref<TextCell>& c) { return c ? c->getText()->str() : "<none>"; }

TEST(CopyProgressPanel, RowsPercentageAndMessage) {
  loadPanelResources();
  GuiHarness gui;
  Ref<CopyProgressPanel> p = CopyProgressPanel::create();
  for (u32 row = 0; row < 8; ++row) EXPECT_EQ(textOf(p->rowCell(row)), "") << row;
  EXPECT_EQ(p->percentLabel()->getText()->str(), "");
  EXPECT_EQ(p->bar()->value(), 0u);
  EXPECT_EQ(p->bar()->maximum(), 100u);
  EXPECT_FALSE(p->isRunning());

  p->setRowNumber(3, 1234567);
  EXPECT_EQ(textOf(p->rowCell(3)), groupThousands(1234567)->str());
  // The size counts bytes: seven digits and two separators of one byte each make 9.
  EXPECT_EQ(textOf(p->rowCell(3)).size(), 9u);  // two separators
  p->setRowText(0, str("00:01:02"));
  // Null counts as empty text: the cell stays and reads "" below.
  p->setRowText(7, nullptr);
  // Rows run from 0 to 7. Writing or clearing a row past them must do nothing, and asking for its
  // cell gives null.
  p->setRowNumber(8, 5);  // no such row
  p->setRowText(100, str("x"));
  p->clearRow(9);
  EXPECT_EQ(textOf(p->rowCell(0)), "00:01:02");
  EXPECT_EQ(textOf(p->rowCell(7)), "");
  EXPECT_FALSE(p->rowCell(8));
  p->clearRow(3);
  EXPECT_EQ(textOf(p->rowCell(3)), "");

  const struct {
    u32 percent;
    const char* shown;
  } percents[] = {{0, "0%"}, {7, "7%"}, {55, "55%"}, {100, "100%"}};
  for (const auto& c : percents) {
    p->setPercent(c.percent);
    EXPECT_EQ(p->percentLabel()->getText()->str(), c.shown);
    EXPECT_EQ(p->bar()->value(), c.percent);
  }
  // Clearing differs from setPercent(0): both leave the bar at 0, but here the label is empty
  // instead of "0%".
  p->clearPercent();
  EXPECT_EQ(p->percentLabel()->getText()->str(), "");
  EXPECT_EQ(p->bar()->value(), 0u);

  p->setMessage(str("Copying"));
  EXPECT_EQ(p->messageLabel()->getText()->str(), "Copying");
  p->clearMessage();
  EXPECT_EQ(p->messageLabel()->getText()->str(), "");

  p->setAnimationFlag(true);
  EXPECT_TRUE(p->animationFlag());
  p->setAnimationFlag(false);
  EXPECT_FALSE(p->animationFlag());
}

TEST(CopyProgressPanel, TablesShowTheRowsUnderTheirKeys) {
  loadPanelResources();
  GuiHarness gui;
  Ref<CopyProgressPanel> p = CopyProgressPanel::create();
  // Table A holds rows 0, 2, 3, 7 and table B rows 4, 5, 6, 1, keys first.
  const u32 rowsA[4] = {0, 2, 3, 7}, rowsB[4] = {4, 5, 6, 1};
  // The arrays decay to pointers inside the pairs, so both pairs have one type and can share the
  // list; rows points into rowsA or rowsB.
  for (const auto& [rows, table] : {std::pair{rowsA, 0}, std::pair{rowsB, 1}}) {
    Ref<Table> t = Table::create(2, 4);
    if (table == 0) {
      p->fillKeysA(t);
      p->fillValuesA(t);
    } else {
      p->fillKeysB(t);
      p->fillValuesB(t);
    }
    for (u32 line = 0; line < 4; ++line) {
      Ref<Label> key = refCast<Label>(t->cell(0, line));
      ASSERT_TRUE(key);
      // The key of row r is catalogue text 12 + r, whatever line it stands on. The last line of
      // table B holds row 1, so its key is text 13, not 19.
      EXPECT_EQ(key->getText()->str(), catalogText(12 + rows[line])->str() + ":");
      EXPECT_TRUE(key->font() == Res::fontB7);
      Ref<TextCell> value = refCast<TextCell>(t->cell(1, line));
      ASSERT_TRUE(value);
      // The table must hold the panel's own cell, not a copy, so that a later setRowText or
      // setRowNumber shows in the table without filling it again.
      EXPECT_TRUE(value == p->rowCell(rows[line])) << "table " << table << " line " << line;
      EXPECT_EQ(value->foreground(), 0xFFFFFFu);
      EXPECT_EQ(value->background(), 0x306090u);
      EXPECT_TRUE(value->font() == Res::fontN7);
    }
  }
}

TEST(CopyProgressPanel, KindPictures) {
  loadPanelResources();
  GuiHarness gui;
  Ref<CopyProgressPanel> p = CopyProgressPanel::create();
  EXPECT_TRUE(p->sourcePicture()->image() == Res::harddisk64x51);
  EXPECT_TRUE(p->targetPicture()->image() == Res::harddisk64x51);
  // Kind 1 is a hard disk, kind 2 a partition, and the other values tried here (0, 3 and 7) give
  // the image picture. The several flag affects only the target, and only for kinds 1 and 2: {1,
  // 3, true} still shows the single image.
  const struct {
    u32 source, target;
    bool several;
    Ref<Image> shownSource, shownTarget;
  } cases[] = {
      {1, 1, true, Res::harddisk64x51, Res::harddiskMult64x51},
      {1, 1, false, Res::harddisk64x51, Res::harddisk64x51},
      {2, 2, true, Res::partition64x51, Res::partitionMult64x51},
      {2, 1, false, Res::partition64x51, Res::harddisk64x51},
      {1, 2, false, Res::harddisk64x51, Res::partition64x51},
      {3, 1, true, Res::image64x51, Res::harddiskMult64x51},
      {1, 3, true, Res::harddisk64x51, Res::image64x51},
      {0, 7, false, Res::image64x51, Res::image64x51},
  };
  for (const auto& c : cases) {
    // One panel serves all cases, so each call must also undo the last one: the second case turns
    // the multiple target back into a single disk.
    p->setPictures(c.source, c.target, c.several);
    EXPECT_TRUE(p->sourcePicture()->image() == c.shownSource) << c.source << " " << c.target;
    EXPECT_TRUE(p->targetPicture()->image() == c.shownTarget) << c.source << " " << c.target;
  }
}

TEST(CopyProgressPanel, AnimationStepsWhileRunningAndGoesOnWhereItStopped) {
  loadPanelResources();
  GuiHarness gui;
  ASSERT_TRUE(Res::runFrames);
  const u32 n = Res::runFrames->count();
  // With a single frame a step could not be told from standing still.
  ASSERT_GE(n, 2u);
  Ref<CopyProgressPanel> p = CopyProgressPanel::create();
  EXPECT_TRUE(p->animation()->image() == Res::runFrames->at(0));
  gui.advance(500);  // not running: the timer is off
  EXPECT_EQ(p->nextFrame(), 0u);

  p->startAnimation();
  EXPECT_TRUE(p->isRunning());
  // A tick shows the frame at the counter and then moves the counter on, so the first tick shows
  // frame 0 again. Two full rounds and one more tick test the wrap: with 4 frames, 9 ticks show 0
  // 1 2 3 0 1 2 3 0 and leave the counter at 1.
  for (u32 tick = 0; tick < 2 * n + 1; ++tick) {
    gui.advance(100);
    EXPECT_TRUE(p->animation()->image() == Res::runFrames->at(tick % n)) << tick;
  }
  const u32 stoppedAt = p->nextFrame();
  EXPECT_EQ(stoppedAt, 1u % n);
  p->stopAnimation();
  EXPECT_FALSE(p->isRunning());
  gui.advance(1000);
  EXPECT_EQ(p->nextFrame(), stoppedAt);

  // Shown again: empty until the next tick of a running animation, which
  // goes on where the animation stopped.
  p->setRowNumber(1, 42);
  p->setPercent(40);
  p->setMessage(str("m"));
  // The reset empties the picture and the values but keeps the frame counter, which is why the
  // restart below shows frame stoppedAt and not frame 0.
  p->reset();
  EXPECT_FALSE(p->animation()->image());
  EXPECT_EQ(textOf(p->rowCell(1)), "");
  EXPECT_EQ(p->percentLabel()->getText()->str(), "");
  EXPECT_EQ(p->bar()->value(), 0u);
  EXPECT_EQ(p->messageLabel()->getText()->str(), "");
  gui.advance(300);
  EXPECT_FALSE(p->animation()->image());
  p->startAnimation();
  gui.advance(100);
  EXPECT_TRUE(p->animation()->image() == Res::runFrames->at(stoppedAt));
}

// A run picture with fewer frames than the counter has reached, with one
// frame, with none, or none loaded at all: the animation never reads past
// the frames it has.
TEST(CopyProgressPanel, ShortAnimationsNeverIndexPastTheirFrames) {
  loadPanelResources();
  GuiHarness gui;
  const Ref<ImageFrames> full = Res::runFrames;
  ASSERT_TRUE(full && full->count() >= 3);
  Ref<CopyProgressPanel> p = CopyProgressPanel::create();
  p->startAnimation();
  gui.advance(300);
  ASSERT_EQ(p->nextFrame(), 3u % full->count());

  Ref<ImageFrames> two = ImageFrames::create();
  two->append(full->at(1));
  two->append(full->at(2));
  Ref<ImageFrames> one = ImageFrames::create();
  one->append(full->at(0));
  // The cases run in order on one running panel and inherit its counter and picture. A counter
  // past the end restarts at 0 and is not reduced modulo the count: 3 with two frames shows the
  // first of them, full->at(1), where 3 % 2 would pick the second.
  const struct {
    const char* what;
    Ref<ImageFrames> frames;
    std::vector<Ref<Image>> shown;  // after each of the ticks
  } cases[] = {
      {"two frames, the counter at 3", two, {full->at(1), full->at(2), full->at(1)}},
      {"one frame", one, {full->at(0), full->at(0), full->at(0)}},
      {"no frame", ImageFrames::create(), {full->at(0), full->at(0)}},  // keeps what it showed
      {"none loaded", nullptr, {full->at(0)}},
  };
  for (const auto& c : cases) {
    // The panel looks at Res::runFrames on each tick, so the swap takes effect without a restart.
    Res::runFrames = c.frames;
    for (size_t i = 0; i < c.shown.size(); ++i) {
      gui.advance(100);
      EXPECT_TRUE(p->animation()->image() == c.shown[i]) << c.what << ", tick " << i;
      if (c.frames) {
        // The counter is unsigned and cannot be below 0, so for an empty picture the limit is
        // raised to 1, which demands a counter of exactly 0.
        EXPECT_LT(p->nextFrame(), std::max(c.frames->count(), 1u)) << c.what;
      }
    }
  }
  // Later tests share this picture. The checks in the loop above do not end the test when they
  // fail, so this line is still reached.
  Res::runFrames = full;
  gui.advance(100);
  EXPECT_TRUE(p->animation()->image() == full->at(0));
}

// The application's tick as it fills the screen: counts that grow.
class SampleCopy : public TickTarget {
 public:
  explicit SampleCopy(const Ref<CopyProgressPanel>& p) : panel(p) {}
  void timerTick() override {
    // Rows: sectors done, buffer, read, write errors, elapsed, remaining,
    // speed, verify errors; as the application fills them.
    ++seconds;
    // The sample copy takes 8 seconds: 8 x 1953125 is the total of 15625000 sectors used for the
    // percentage.
    const u64 sectors = 1953125 * seconds;
    panel->setRowNumber(0, sectors);
    panel->setRowText(1, str("16,384 KB"));
    panel->setRowNumber(2, 0);
    panel->setRowNumber(3, 0);
    panel->setRowText(4, str("00:00:0" + std::to_string(seconds)));
    // The times are built from one digit, which fits seconds 1 to 8; beyond 8 the unsigned
    // difference would wrap.
    panel->setRowText(5, str("00:00:0" + std::to_string(8 - seconds)));
    panel->setRowText(6, str("976 MB/s"));
    panel->setRowNumber(7, 0);
    // The division cuts off: the first tick gives 12.5, shown as 12, and the second gives 25.
    panel->setPercent(u32(sectors * 100 / 15625000));
    panel->setMessage(str("Copying partition 1 of 2"));
  }
  Ref<CopyProgressPanel> panel;
  u32 seconds = 0;
};

TEST(CopyProgressPanel, ChangesBetweenTicksOfARunningCopy) {
  loadPanelResources();
  GuiHarness gui;
  MainWindow window;
  Ref<StatusPanel> status = StatusPanel::create();
  status->setCopyType(1, 1);
  status->setSourceDrive(str("Disk 1: 8,000 MB"));
  status->setTargetDrive(str("Disk 2: 16,000 MB"));
  status->setOptionsText(str("Verify=off"));
  status->setActiveRow(4);
  Ref<CopyProgressPanel> p = CopyProgressPanel::create();
  window.main->add(createBanner(window.frame));
  window.main->add(status->container());
  window.main->add(p->container());
  window.show(gui);

  Ref<SampleCopy> copy(new SampleCopy(p));
  Ref<TickForwarder> tick = TickForwarder::create(1000, copy);
  p->setPictures(1, 1, false);
  p->startAnimation();
  tick->start();

  struct Screen {
    std::string percent, sectorsDone;
    u32 bar;
    Ref<Image> frame;
    std::vector<u32> pixels;
  };
  // Takes copies, so the first screen stays as it was while the panel goes on. Every second pixel
  // in both directions is read, with the right and bottom edges included in the bounds.
  auto look = [&]() {
    Screen s{p->percentLabel()->getText()->str(), textOf(p->rowCell(0)), p->bar()->value(), p->animation()->image(), {}};
    const Rect r = p->container()->screenBounds();
    for (s32 y = r.t; y <= r.b; y += 2)
      for (s32 x = r.l; x <= r.r; x += 2) s.pixels.push_back(gui.pixel(Point(x, y)));
    return s;
  };
  // The extra 50 ms keep each look clear of a tick: this one falls after the tick at 1000 ms, and
  // ten steps of 100 ms lead to 2050 ms, past exactly one more.
  gui.advance(1050);
  const Screen first = look();
  std::vector<Ref<Image>> between;  // the animation, every 100 ms until the next tick
  for (int i = 0; i < 10; ++i) {
    gui.advance(100);
    // Each picture is kept once, so the size of the list is the number of different frames seen,
    // at most ten.
    if (std::find(between.begin(), between.end(), p->animation()->image()) == between.end())
      between.push_back(p->animation()->image());
  }
  const Screen second = look();
  EXPECT_EQ(copy->seconds, 2u);
  EXPECT_NE(first.percent, second.percent);
  EXPECT_NE(first.sectorsDone, second.sectorsDone);
  EXPECT_LT(first.bar, second.bar);
  EXPECT_NE(first.frame.get(), nullptr);
  EXPECT_NE(second.frame.get(), nullptr);
  // The animation runs on its own 100 ms timer: it moved on between the ticks.
  EXPECT_GE(between.size(), std::min<size_t>(Res::runFrames->count(), 10));
  // The values above could change without being drawn; differing pixels show that the panel was
  // painted again.
  EXPECT_NE(first.pixels, second.pixels);
  gui.snapshot("panel-progress");
}

}  // namespace
}  // namespace Orvane14
