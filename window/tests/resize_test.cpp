// The resize offer through the whole window: the options page's check
// opens it over the copy screen when the target is larger than the source,
// or smaller but the source shrinks into it. Fit grows (or shrinks) the
// partitions, keep leaves them as they are, the keys set them by hand,
// cancel goes one page back. A target below what the source shrinks to
// gets the size-problem notice instead, and the summary keeps its warning.
// The copies are judged from outside: the target's table, each volume's
// own checker and the fixture's file checksums.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/kivhw.h"
#include "app/texttable.h"
#include "app/tests/app_testutil.h"
#include "dialogs/dialogrouter.h"
#include "dialogs/resizeproblemdialog.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"
#include "window/tests/fitdialogs_testutil.h"
#include "window/tests/window_testutil.h"
#include "window/vortalyapp.h"

using namespace Orvane14;

namespace {

using windowtest::shown;

bool stepUntil(GuiHarness& gui, const std::function<bool()>& done, int seconds = 120) {
  return windowtest::stepUntil(gui, done, {1000, 50, seconds});
}

using PartTable = std::vector<std::pair<unsigned long, unsigned long>>;

class WindowResize : public ::testing::Test {
 protected:
  // Room behind the last partition.
  static constexpr const char* kLayout = "-s 48M -p fat16:12M -p ntfs:12M -l ext4:20M";
  // One volume of each kind the copy resizes: FAT, NTFS and ext (a
  // logical one).
  void makeSource(const std::string& layout) {
    source_ = dir_.file("src.img");
    target_ = dir_.file("dst.img");
    ASSERT_EQ(apptest::run("bash " + apptest::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") +
                           " -o " + apptest::shellQuote(source_) + " " + layout + " >/dev/null 2>&1"),
              0);
    sourceSha_ = apptest::sha(source_);
    sourceTable_ = apptest::tablePartitions(source_);
    ASSERT_EQ(sourceTable_.size(), 3u);
  }
  void TearDown() override {
    unsetenv("VORTALY_DRIVES");
    unsetenv("VORTALY_VOLUMES");
  }

  void makeTarget(const std::string& size) {
    if (source_.empty()) makeSource(kLayout);
    ASSERT_EQ(apptest::run("rm -f " + apptest::shellQuote(target_) + " && truncate -s " + size + " " +
                           apptest::shellQuote(target_)),
              0);
    targetSha_ = apptest::sha(target_);
    setenv("VORTALY_DRIVES", (source_ + "," + target_).c_str(), 1);
    setenv("VORTALY_VOLUMES", "", 1);
    unsetenv("VORTALY_HOST");
  }

  // Drive 0 onto drive 1 through the pages' checks, up to the options
  // page's: the offer (or notice) it opens is left open.
  Ref<VortalyApp> throughTheOptions(GuiHarness& gui) {
    Ref<VortalyApp> app = windowtest::startWindow(gui, true);
    windowtest::driveCopyToTheOptions(gui, app);
    Ref<ControlBox> box = app->controlBox();
    fit_ = windowtest::FitDialogs();
    app->next();
    gui.runUntilIdle();
    return app;
  }

  // The offer this pass opened, null when none.
  Ref<ResizeProblemDialog> offer() const { return fit_.offer(); }
  bool noticeShown() const { return static_cast<bool>(fit_.notice()); }

  // From the copy screen through the summary's start to the done question,
  // "no repair", to the report.
  void copy(GuiHarness& gui, const Ref<VortalyApp>& app) {
    ASSERT_TRUE(gui.click(Ref<Comp>(app->controlBox()->startButton())));
    ASSERT_TRUE(shown(DialogSlot::kCopySummary));
    gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopySummary)->button(2)));
    ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyDone) || shown(DialogSlot::kCopyError); }));
    ASSERT_TRUE(shown(DialogSlot::kCopyDone))
        << "the copy failed: "
        << (app->copyWorker()->refusalReason() ? app->copyWorker()->refusalReason()->str() : std::string("?"));
    EXPECT_TRUE(app->statusData()->copyPassDone);
    Ref<StdDialog> done = dialogRef(DialogSlot::kCopyDone);
    gui.click(Ref<Comp>(done->button(done->buttonCount())));
    ASSERT_TRUE(stepUntil(gui, [&] {
      if (shown(DialogSlot::kMbrHelperDone)) gui.click(Ref<Comp>(dialogRef(DialogSlot::kMbrHelperDone)->button(1)));
      return shown(DialogSlot::kCopyStatusReport);
    }, 60));
    EXPECT_EQ(apptest::sha(source_), sourceSha_);
  }

  // Every volume of the source, where the target's own table puts it,
  // passes its checker and holds the fixture's files with their checksums.
  void expectVolumesWhole() {
    const std::vector<apptest::Part> parts = apptest::layoutOf(source_);
    const PartTable table = apptest::tablePartitions(target_);
    ASSERT_EQ(table.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      const apptest::Part& p = parts[i];
      EXPECT_EQ(apptest::run("bash " + apptest::shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") +
                             " " + apptest::shellQuote(target_) + " " + std::to_string(table[i].first) + " " +
                             std::to_string(table[i].second) + " " + p.fs + " " +
                             apptest::shellQuote(source_ + ".p" + std::to_string(p.n) + ".sha256") + " >/dev/null 2>&1"),
                0)
          << "partition " << p.n << " (" << p.fs << ")";
    }
  }

  // The plan's size for each data partition, in table order.
  static std::vector<u64> plannedSizes(const Ref<ResizeProblemDialog>& d) {
    std::vector<u64> sizes;
    Ref<TList<AreaInfo>> areas = d->areas();
    for (u32 i = 0; i < areas->count(); ++i) {
      const AreaInfo a = areas->get(i);
      if (a.areaType == kAreaPartition) sizes.push_back(a.targetSizes.count() == 1 ? a.targetSizes.at(0) : 0);
    }
    return sizes;
  }
  // The source's volumes' own sizes, in table order.
  static std::vector<u64> volumeSizes(const Ref<ResizeProblemDialog>& d) {
    std::vector<u64> sizes;
    Ref<TList<AreaInfo>> areas = d->areas();
    for (u32 i = 0; i < areas->count(); ++i)
      if (areas->get(i).areaType == kAreaPartition) sizes.push_back(areas->get(i).currentSize);
    return sizes;
  }
  u64 targetSectors() const { return std::filesystem::file_size(target_) / 512; }
  static std::vector<u64> sizesOf(const PartTable& t) {
    std::vector<u64> sizes;
    for (const auto& p : t) sizes.push_back(p.second);
    return sizes;
  }

  testsupport::TempDir dir_;
  std::string source_, target_, sourceSha_, targetSha_;
  PartTable sourceTable_;
  windowtest::FitDialogs fit_;
};

}  // namespace

// A larger drive: the offer over the copy screen, fit chosen. Each answer
// in turn, each on a fresh target.
TEST_F(WindowResize, ALargerDriveGetsTheOfferAndEachAnswerDoesWhatItSays) {
  enum Answer { kFit, kKeep, kManual, kWithout, kCancel };
  const struct {
    const char* name;
    Answer answer;
  } cases[] = {{"fit", kFit}, {"keep", kKeep}, {"by hand", kManual}, {"without resizing", kWithout},
               {"cancel", kCancel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeTarget("80M");
    GuiHarness gui;
    Ref<VortalyApp> app = throughTheOptions(gui);
    Ref<ResizeProblemDialog> d = offer();
    ASSERT_TRUE(d) << "no resize offer";
    EXPECT_FALSE(noticeShown());
    // The page moved on: the offer stands over the copy screen.
    EXPECT_EQ(app->controlBox()->currentPage(), ControlBox::kCopyScreen);
    EXPECT_EQ(app->pageIndex(), 4u);
    EXPECT_TRUE(d->fitButton()->isSelected());
    Ref<PartitionBar> bar = d->bar();
    if (c.answer == kFit) {
      EXPECT_FALSE(gui.snapshot("resize-problem-fit").empty());
    }

    std::vector<u64> shownSizes;  // by hand: what the bar shows, in MiB
    switch (c.answer) {
      case kFit:
        break;
      case kKeep:
        gui.click(d->keepButton());
        break;
      case kManual: {
        gui.click(d->manualButton());
        EXPECT_EQ(d->hint()->getText()->str(), catalogText(565)->str());
        // Each partition smaller than fit made it, the first then a little
        // larger again: selected with Left and Right, sized with + and -.
        gui.key(HostKey::Left);
        for (int i = 0; i < 40; ++i) gui.key(HostKey::Minus, {}, '-');
        gui.key(HostKey::Right);
        for (int i = 0; i < 30; ++i) gui.key(HostKey::KeypadMinus, {}, '-');
        gui.key(HostKey::Right);
        for (int i = 0; i < 10; ++i) gui.key(HostKey::Minus, {}, '-');
        gui.key(HostKey::Left);
        gui.key(HostKey::Left);
        for (int i = 0; i < 10; ++i) gui.key(HostKey::Plus, {}, '+');
        gui.runUntilIdle();
        EXPECT_EQ(bar->selected(), 0);
        Ref<PartitionBarItems> items = bar->items();
        for (u32 i = 0; i < items->count(); ++i)
          if (items->at(i)->kind == PartitionBarItem::kData) shownSizes.push_back(items->at(i)->newSize);
        ASSERT_EQ(shownSizes.size(), 3u);
        // The table shows the selected bar's size.
        EXPECT_EQ(d->table()->valueLabel(1)->getText()->str(), std::to_string(shownSizes[0]) + " MB");
        EXPECT_FALSE(gui.snapshot("resize-problem-manual").empty());
        break;
      }
      case kWithout:
      case kCancel:
        break;
    }
    const u32 button = c.answer == kWithout ? 2 : c.answer == kCancel ? 3 : 1;
    gui.click(Ref<Comp>(d->dialog()->button(button)));
    gui.runUntilIdle();
    EXPECT_FALSE(d->dialog()->isShown());

    if (c.answer == kCancel) {
      // One page back, no plan, nothing written; Next offers again.
      EXPECT_EQ(app->pageIndex(), 3u);
      EXPECT_EQ(app->controlBox()->currentPage(), 3u);
      EXPECT_FALSE(app->resizePlanned());
      EXPECT_EQ(apptest::sha(target_), targetSha_);
      fit_ = windowtest::FitDialogs();
      app->next();
      gui.runUntilIdle();
      Ref<ResizeProblemDialog> again = offer();
      ASSERT_TRUE(again) << "no offer on the second pass";
      gui.click(Ref<Comp>(again->dialog()->button(3)));
      EXPECT_EQ(app->pageIndex(), 3u);
      EXPECT_EQ(apptest::sha(source_), sourceSha_);
      EXPECT_EQ(apptest::sha(target_), targetSha_);
      continue;
    }
    EXPECT_EQ(app->resizePlanned(), c.answer != kWithout);
    const std::vector<u64> planned = plannedSizes(d);
    copy(gui, app);
    const PartTable table = apptest::tablePartitions(target_);
    ASSERT_EQ(table.size(), sourceTable_.size());
    switch (c.answer) {
      case kFit: {
        // Every partition grew, to the plan's size; the last to what the
        // new table leaves up to the end of the disk when that is less.
        ASSERT_EQ(planned.size(), table.size());
        for (size_t i = 0; i < table.size(); ++i) {
          EXPECT_GT(table[i].second, sourceTable_[i].second) << "partition " << i;
          if (i + 1 < table.size() || table[i].first + table[i].second != targetSectors()) {
            EXPECT_EQ(table[i].second, planned[i]) << "partition " << i;
          } else {
            EXPECT_LT(table[i].second, planned[i]) << "partition " << i;
          }
        }
        break;
      }
      case kKeep:
        // Each partition holds its volume at the volume's very size, in
        // sectors, not rounded to MiB: what the source's volumes measure.
        EXPECT_EQ(sizesOf(table), planned);
        EXPECT_EQ(planned, volumeSizes(d));
        for (size_t i = 0; i < table.size(); ++i) {
          EXPECT_LE(table[i].second, sourceTable_[i].second) << "partition " << i;
          EXPECT_GT(table[i].second + 2048, sourceTable_[i].second) << "partition " << i;
        }
        break;
      case kWithout:
        // No plan: the source's own table.
        EXPECT_EQ(table, sourceTable_);
        break;
      case kManual:
        for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].second, shownSizes[i] * 2048) << "partition " << i;
        EXPECT_EQ(sizesOf(table), planned);
        break;
      case kCancel:
        break;
    }
    expectVolumesWhole();
  }
}

// A smaller drive the data fit once shrunk: the offer, whose fit shrinks
// the partitions into the target; the copy succeeds and the volumes are
// whole. The summary has nothing to warn of once the plan is taken.
TEST_F(WindowResize, ASmallerDriveTheDataFitOnceShrunkTakesTheFit) {
  makeTarget("36M");
  GuiHarness gui;
  Ref<VortalyApp> app = throughTheOptions(gui);
  Ref<ResizeProblemDialog> d = offer();
  ASSERT_TRUE(d) << "no resize offer";
  EXPECT_FALSE(noticeShown());
  EXPECT_TRUE(d->fitButton()->isSelected());
  gui.click(Ref<Comp>(d->dialog()->button(1)));
  EXPECT_TRUE(app->resizePlanned());
  const std::vector<u64> planned = plannedSizes(d);
  ASSERT_TRUE(gui.click(Ref<Comp>(app->controlBox()->startButton())));
  ASSERT_TRUE(shown(DialogSlot::kCopySummary));
  EXPECT_FALSE(gui.findText(catalogText(105)->str()));
  gui.key(HostKey::Escape);
  copy(gui, app);
  const PartTable table = apptest::tablePartitions(target_);
  ASSERT_EQ(table.size(), sourceTable_.size());
  // Each partition within the disk, none larger than before and none below
  // what its volume shrinks to; the new table takes more from some than
  // the plan did where its starts lie on cylinder boundaries.
  std::vector<u64> minimums;
  for (u32 i = 0; i < d->areas()->count(); ++i)
    if (d->areas()->get(i).areaType == kAreaPartition) minimums.push_back(d->areas()->get(i).minSize);
  ASSERT_EQ(minimums.size(), table.size());
  ASSERT_EQ(planned.size(), table.size());
  u64 shrunk = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_LE(table[i].second, sourceTable_[i].second) << "partition " << i;
    EXPECT_LE(table[i].second, planned[i]) << "partition " << i;
    EXPECT_GE(table[i].second, minimums[i]) << "partition " << i;
    if (table[i].second < sourceTable_[i].second) ++shrunk;
    EXPECT_LE(table[i].first + table[i].second, targetSectors()) << "partition " << i;
  }
  EXPECT_GT(shrunk, 0u);
  expectVolumesWhole();
}

// Below what the source shrinks to: no offer but the size-problem notice,
// and the summary's red warning stays.
TEST_F(WindowResize, ATargetBelowTheMinimumGetsTheNoticeAndTheSummaryWarns) {
  makeTarget("3M");
  GuiHarness gui;
  Ref<VortalyApp> app = throughTheOptions(gui);
  EXPECT_FALSE(offer());
  ASSERT_TRUE(noticeShown());
  EXPECT_EQ(app->pageIndex(), 4u);
  EXPECT_FALSE(gui.snapshot("size-problem").empty());
  gui.click(Ref<Comp>(SizeProblemDialog::current()->dialog()->button(1)));
  EXPECT_FALSE(noticeShown());
  EXPECT_FALSE(app->resizePlanned());
  ASSERT_TRUE(gui.click(Ref<Comp>(app->controlBox()->startButton())));
  ASSERT_TRUE(shown(DialogSlot::kCopySummary));
  bool warned = false;
  for (const Ref<Comp>& c : gui.all())
    if (auto* l = dynamic_cast<Label*>(c.get()))
      warned |= l->text() && l->text()->str() == catalogText(105)->str() && l->color() == 0x800000;
  EXPECT_TRUE(warned) << "no red warning in the summary";
  gui.key(HostKey::Escape);
  EXPECT_EQ(apptest::sha(source_), sourceSha_);
  EXPECT_EQ(apptest::sha(target_), targetSha_);
}

// The offer is no modal question: the wizard can move, or the copy start,
// while it is open. Back and the start request close it, and an answer
// that comes after that moves nothing and plans nothing.
TEST_F(WindowResize, AnOfferLeftOpenClosesWhenTheWizardMovesOrTheCopyStarts) {
  makeTarget("80M");
  GuiHarness gui;
  Ref<VortalyApp> app = throughTheOptions(gui);
  Ref<ResizeProblemDialog> first = offer();
  ASSERT_TRUE(first);
  EXPECT_EQ(app->fitOffer(), first);
  // Back on the copy screen: the offer closes; an answer it would still
  // give (as its buttons post theirs) moves nothing.
  ASSERT_TRUE(gui.click(Ref<Comp>(app->controlBox()->backButton())));
  EXPECT_EQ(app->pageIndex(), 3u);
  EXPECT_FALSE(first->dialog()->isShown());
  EXPECT_FALSE(app->fitOffer());
  first->handle(DialogEv::create(3, first->dialog()));
  gui.runUntilIdle();
  EXPECT_EQ(app->pageIndex(), 3u);

  // Next offers anew; the start request closes that one, and the copy
  // keeps the source's table whatever the late answer says.
  fit_ = windowtest::FitDialogs();
  app->next();
  gui.runUntilIdle();
  Ref<ResizeProblemDialog> second = offer();
  ASSERT_TRUE(second);
  ASSERT_TRUE(gui.click(Ref<Comp>(app->controlBox()->startButton())));
  ASSERT_TRUE(shown(DialogSlot::kCopySummary));
  EXPECT_FALSE(second->dialog()->isShown());
  second->handle(DialogEv::create(1, second->dialog()));
  second->handle(DialogEv::create(3, second->dialog()));
  gui.runUntilIdle();
  EXPECT_EQ(app->pageIndex(), 4u);
  EXPECT_FALSE(app->resizePlanned());
  gui.key(HostKey::Escape);
  copy(gui, app);
  EXPECT_EQ(app->pageIndex(), 4u);
  EXPECT_EQ(apptest::tablePartitions(target_), sourceTable_);
  expectVolumesWhole();
}
