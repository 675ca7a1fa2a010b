// The resize offer: the items it makes of the source's areas, the fitting
// to a smaller target, its three choices and answers, the per-target sizes
// it writes into the areas, and its look.
#include "dialogs/resizeproblemdialog.h"

#include <gtest/gtest.h>

#include "app/resources.h"
#include "dialogs/tests/dialogtesting.h"

using namespace Orvane14;
using namespace Orvane14::testing;

namespace {

constexpr u64 kMiB = 2048;  // sectors of 512 bytes
constexpr u64 kOverhead = 63 + 2048 + 2 * 63;

AreaInfo area(u32 type, u64 cur, u64 min, u64 max, const char* fs = nullptr, const char* label = nullptr) {
  AreaInfo a;
  a.areaType = type;
  a.currentSize = cur;
  a.minSize = min;
  a.maxSize = max;
  a.blockSize = 512;
  if (fs) a.fileSystemName = str(fs);
  if (label) a.label = str(label);
  return a;
}

// A boot area of 2048 sectors, a FAT partition of 100 MiB (and 7 sectors)
// that shrinks to 20 MiB and an ext partition of 200 MiB that shrinks to 50;
// both may grow to 1000 MiB.
Ref<TList<AreaInfo>> sourceAreas(u32 blockSize = 512) {
  Ref<TList<AreaInfo>> l = TList<AreaInfo>::create();
  l->append(area(kAreaBoot, 2048, 2048, 2048, nullptr, "Boot Area"));
  l->append(area(kAreaPartition, 100 * kMiB + 7, 20 * kMiB, 1000 * kMiB, "FAT32", "SYSTEM"));
  l->append(area(kAreaPartition, 200 * kMiB, 50 * kMiB, 1000 * kMiB, "", "data"));
  l->append(area(kAreaGap, 5000, 5000, 5000, nullptr, "Trailing sectors"));
  for (u32 i = 0; i < l->count(); ++i) {
    AreaInfo a = l->get(i);
    a.blockSize = blockSize;
    l->set(i, a);
  }
  return l;
}

class PlanRecorder : public ResizePlanListener {
 public:
  void setResizePlan(bool use, Ref<TList<AreaInfo>> plan, bool cancel) override {
    calls.push_back(std::string("plan(") + (use ? "1" : "0") + "," + (plan ? "list" : "null") + "," +
                    (cancel ? "1" : "0") + ")");
    last = plan;
  }
  std::vector<std::string> calls;
  Ref<TList<AreaInfo>> last;
};

std::vector<u64> barSizes(const Ref<ResizeProblemDialog>& d) {
  std::vector<u64> s;
  for (const Ref<PartitionBarItem>& it : *d->bar()->items()) s.push_back(it->newSize);
  return s;
}

std::vector<u64> targetSizesOf(const Ref<TList<AreaInfo>>& l, u32 index) {
  std::vector<u64> s;
  const AreaInfo a = l->get(index);
  for (u32 t = 0; t < a.targetSizes.count(); ++t) s.push_back(a.targetSizes.at(t));
  return s;
}

Ref<PartitionBarItem> item(u32 kind, u64 cur, u64 min, u64 max) {
  Ref<PartitionBarItem> it = PartitionBarItem::create();
  it->kind = kind;
  it->currentSize = it->newSize = cur;
  it->minSize = min;
  it->maxSize = max;
  return it;
}

}  // namespace

TEST(FitPartitionSizes, EachShrinksByItsShareOfTheCut) {
  constexpr u32 D = PartitionBarItem::kData, F = PartitionBarItem::kFree;
  struct ItemShape {
    u32 kind;
    u64 cur, min;
  };
  struct Case {
    const char* name;
    std::vector<ItemShape> items;
    u64 target;
    std::vector<u64> sizes;
    std::vector<bool> scaled;
  } cases[] = {
      {"slacks of 300 and 100 lose 75 and 25", {{D, 1000, 700}, {D, 500, 400}}, 1400, {925, 475}, {true, true}},
      {"the minimums reach the target", {{D, 1000, 700}, {D, 500, 400}}, 1100, {700, 400}, {false, false}},
      {"the minimums pass the target", {{D, 1000, 700}, {D, 500, 400}}, 0, {700, 400}, {false, false}},
      {"it fits as it is", {{D, 1000, 700}, {D, 500, 400}}, 1500, {1000, 500}, {false, false}},
      {"free space and gaps count for nothing", {{D, 1000, 700}, {2, 50, 50}, {F, 70, 0}}, 900, {900, 0, 0},
       {true, false, false}},
      {"an item without slack keeps its size", {{D, 1000, 1000}, {D, 500, 100}}, 1400, {1000, 400}, {false, true}},
      {"rounded cuts never leave the sum above the target", {{D, 10, 9}, {D, 10, 9}, {D, 10, 9}}, 28, {9, 9, 9},
       {true, true, true}},
      {"all sizes 0", {{D, 0, 0}, {F, 0, 0}}, 0, {0, 0}, {false, false}},
      {"a minimum above the size", {{D, 100, 200}, {D, 500, 100}}, 400, {100, 300}, {false, true}},
      {"no items", {}, 100, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<PartitionBarItems> items = PartitionBarItems::create();
    for (const ItemShape& s : c.items) {
      Ref<PartitionBarItem> it = item(s.kind, s.cur, s.min, 5000);
      it->scaled = true;  // cleared first
      items->append(it);
    }
    fitPartitionSizes(items, c.target);
    std::vector<u64> got;
    std::vector<bool> scaled;
    for (const Ref<PartitionBarItem>& it : *items) {
      got.push_back(it->newSize);
      scaled.push_back(it->scaled);
    }
    EXPECT_EQ(got, c.sizes);
    EXPECT_EQ(scaled, c.scaled);
  }
  fitPartitionSizes(nullptr, 5);
}

TEST(ResizeProblemDialog, ALargerTargetIsFittedKeptOrSetByHand) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  const std::vector<u64> targets = {1024 * kMiB, 2048 * kMiB};
  struct Case {
    const char* name;
    int choice;  // 0 keep, 1 fit as opened, 2 by hand: one step of + on partition 1
    std::vector<u64> first, second;
  } cases[] = {
      // Fit: the bar spreads 300 MiB of data over 1022 MiB of room; the
      // larger target shares its own room out, then gives what is left to
      // the partitions below their maximum, and the walk ends when every
      // one is at its maximum.
      {"fit", 1, {342 * kMiB, 1000 * kMiB}, {680 * kMiB, 1000 * kMiB}},
      // Keep: the exact current sizes in sectors, not their whole MiB.
      {"keep", 0, {100 * kMiB + 7, 100 * kMiB + 7}, {200 * kMiB, 200 * kMiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<PlanRecorder> plan(new PlanRecorder());
    Ref<TList<AreaInfo>> areas = sourceAreas();
    Ref<ResizeProblemDialog> d = ResizeProblemDialog::create(f, areas, targets, 2, plan);
    gui.runUntilIdle();
    EXPECT_EQ(d->dialog()->window()->title()->str(), "T539");
    EXPECT_EQ(d->unitsPerMB(), kMiB);
    EXPECT_EQ(d->minTarget(), 1024 * kMiB - kOverhead);
    EXPECT_TRUE(d->fitButton()->isSelected());
    EXPECT_EQ(barSizes(d), (std::vector<u64>{342, 680, 0}));
    // The table shows the selected first partition.
    EXPECT_EQ(d->table()->titleLabel()->getText()->str(), "T558 1");
    EXPECT_EQ(d->table()->valueLabel(0)->getText()->str(), "T555");
    EXPECT_EQ(d->table()->valueLabel(1)->getText()->str(), "342 MB");
    EXPECT_EQ(d->table()->valueLabel(2)->getText()->str(), "FAT32");
    EXPECT_EQ(d->table()->valueLabel(3)->getText()->str(), "SYSTEM");
    if (c.choice == 0) {
      gui.click(d->keepButton());
      EXPECT_EQ(barSizes(d), (std::vector<u64>{100, 200, 722}));
    }
    gui.click(d->dialog()->button(1));
    EXPECT_FALSE(d->dialog()->isShown());
    EXPECT_EQ(plan->calls, std::vector<std::string>{"plan(1,list,0)"});
    EXPECT_EQ(plan->last.get(), areas.get());
    EXPECT_EQ(targetSizesOf(areas, 1), c.first);
    EXPECT_EQ(targetSizesOf(areas, 2), c.second);
    EXPECT_EQ(targetSizesOf(areas, 0), std::vector<u64>{});
    EXPECT_EQ(targetSizesOf(areas, 3), std::vector<u64>{});
    // A second answer makes the lists afresh.
    d->applyChoice(c.choice != 0);
    EXPECT_EQ(targetSizesOf(areas, 1), c.first);
  }
}

TEST(ResizeProblemDialog, SetByHandWithTheKeysGivesTheSizesTheBarShows) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<PlanRecorder> plan(new PlanRecorder());
  Ref<TList<AreaInfo>> areas = sourceAreas();
  Ref<ResizeProblemDialog> d = ResizeProblemDialog::create(f, areas, {1024 * kMiB}, 1, plan);
  gui.runUntilIdle();
  gui.click(d->keepButton());
  gui.click(d->manualButton());
  EXPECT_EQ(d->hint()->getText()->str(), "T565");
  EXPECT_TRUE(d->bar()->isDragLocked());
  EXPECT_TRUE(d->bar()->component()->isFocused());
  // Partition 1 (selected) grows by 40 pixels, one keystroke each; then
  // partition 2 shrinks by 5.
  for (int i = 0; i < 40; ++i) gui.key(HostKey::Plus, {}, '+');
  gui.key(HostKey::Right);
  EXPECT_EQ(d->table()->titleLabel()->getText()->str(), "T558 2");
  for (int i = 0; i < 5; ++i) gui.key(HostKey::Minus, {}, '-');
  const std::vector<u64> shown = barSizes(d);
  EXPECT_GT(shown[0], 100u);
  EXPECT_LT(shown[1], 200u);
  EXPECT_GE(shown[1], 50u);
  EXPECT_EQ(d->table()->valueLabel(1)->getText()->str(), std::to_string(shown[1]) + " MB");
  gui.click(d->dialog()->button(1));
  EXPECT_EQ(plan->calls, std::vector<std::string>{"plan(1,list,0)"});
  EXPECT_EQ(targetSizesOf(areas, 1), std::vector<u64>{shown[0] * kMiB});
  EXPECT_EQ(targetSizesOf(areas, 2), std::vector<u64>{shown[1] * kMiB});
}

TEST(ResizeProblemDialog, ASmallerTargetIsOfferedTheShrunkSizes) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<PlanRecorder> plan(new PlanRecorder());
  Ref<TList<AreaInfo>> areas = sourceAreas();
  // 200 MiB of room for 300 MiB of data that shrinks to 70.
  Ref<ResizeProblemDialog> d = ResizeProblemDialog::create(f, areas, {200 * kMiB + kOverhead}, 1, plan);
  gui.runUntilIdle();
  EXPECT_EQ(barSizes(d), (std::vector<u64>{65, 134, 0}));
  // The zero-size free space shows as 1 MB.
  d->bar()->setSelected(2);
  d->bar()->reset();
  EXPECT_EQ(d->table()->titleLabel()->getText()->str(), "T557");
  EXPECT_EQ(d->table()->valueLabel(0)->getText()->str(), "T556");
  EXPECT_EQ(d->table()->valueLabel(1)->getText()->str(), "1 MB");
  gui.click(d->dialog()->button(1));
  EXPECT_EQ(targetSizesOf(areas, 1), std::vector<u64>{65 * kMiB});
  EXPECT_EQ(targetSizesOf(areas, 2), std::vector<u64>{134 * kMiB});
  EXPECT_LE(65 * kMiB + 134 * kMiB, 200 * kMiB);
}

TEST(ResizeProblemDialog, TheOtherAnswersDropThePlan) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  struct Case {
    const char* name;
    int answer;  // button code, 0 for Esc
    const char* call;
  } cases[] = {
      {"copy without resizing", 2, "plan(0,null,0)"},
      {"back", 3, "plan(0,null,1)"},
      {"closed without a button", 0, "plan(0,null,1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<PlanRecorder> plan(new PlanRecorder());
    Ref<TList<AreaInfo>> areas = sourceAreas();
    Ref<ResizeProblemDialog> d = ResizeProblemDialog::create(f, areas, {1024 * kMiB}, 1, plan);
    gui.runUntilIdle();
    if (c.answer == 0)
      gui.key(HostKey::Escape);
    else
      gui.click(d->dialog()->button(static_cast<u32>(c.answer)));
    EXPECT_FALSE(d->dialog()->isShown());
    EXPECT_EQ(plan->calls, std::vector<std::string>{c.call});
    EXPECT_TRUE(targetSizesOf(areas, 1).empty());
  }
}

TEST(ResizeProblemDialog, NoWholeMiBInASectorKeepsTheSizes) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  struct Case {
    const char* name;
    Ref<TList<AreaInfo>> areas;
  } cases[] = {
      {"block size 0", sourceAreas(0)},
      {"block size above 1 MiB", sourceAreas(0x200000)},
      {"no areas", TList<AreaInfo>::create()},
      {"no list", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<PlanRecorder> plan(new PlanRecorder());
    Ref<ResizeProblemDialog> d = ResizeProblemDialog::create(f, c.areas, {1024 * kMiB}, 1, plan);
    gui.runUntilIdle();
    EXPECT_EQ(d->unitsPerMB(), 0u);
    EXPECT_EQ(d->bar()->items()->count(), 0u);
    gui.click(d->manualButton());
    gui.key(HostKey::Plus, {}, '+');
    gui.click(d->dialog()->button(1));
    EXPECT_EQ(plan->calls, std::vector<std::string>{"plan(0,null,0)"});
  }
  // No targets at all: a minimum of 0, sizes fitted to nothing.
  Ref<PlanRecorder> plan(new PlanRecorder());
  Ref<TList<AreaInfo>> areas = sourceAreas();
  Ref<ResizeProblemDialog> d = ResizeProblemDialog::create(f, areas, {}, 3, plan);
  gui.runUntilIdle();
  EXPECT_EQ(d->minTarget(), 0u);
  gui.click(d->dialog()->button(1));
  EXPECT_EQ(plan->calls, std::vector<std::string>{"plan(1,list,0)"});
  EXPECT_TRUE(targetSizesOf(areas, 1).empty());
}

TEST(ResizeProblemDialog, Screenshots) {
  GuiHarness gui;
  const Ref<TextTable> old = textCatalog;
  ASSERT_TRUE(loadResources());
  Ref<Frame> f = shownMain();
  Ref<PlanRecorder> plan(new PlanRecorder());
  Ref<ResizeProblemDialog> d = ResizeProblemDialog::create(f, sourceAreas(), {1024 * kMiB}, 1, plan);
  gui.runUntilIdle();
  EXPECT_FALSE(gui.snapshot("resize-problem-fit").empty());
  gui.click(d->manualButton());
  for (int i = 0; i < 30; ++i) gui.key(HostKey::Minus, {}, '-');
  gui.key(HostKey::Right);
  for (int i = 0; i < 60; ++i) gui.key(HostKey::Minus, {}, '-');
  EXPECT_EQ(d->hint()->getText()->str(), catalogText(565)->str());
  EXPECT_FALSE(gui.snapshot("resize-problem-manual").empty());
  d->dialog()->close();
  textCatalog = old;
}
