// The fit check on real drives: a larger target gets the resize offer and
// its fit grows the partitions within their maximum; a smaller one that
// the data fit once shrunk gets the offer too, whose fit shrinks them into
// it; one below the partitions' minimum gets the size-problem notice; an
// image target gets no check. The check itself writes nothing.
#include "window/fitcheck.h"

#include <gtest/gtest.h>

#include "app/commandline.h"
#include "app/kivhw.h"
#include "app/tests/app_testutil.h"
#include "app/tests/drive_testutil.h"
#include "dialogs/messagedialogs.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

// Stands in for the receiver of the dialog's answer. It keeps the arguments of the latest call
// only, so the tests read `calls` first: 0 means no plan was delivered and the other fields still
// hold their initial values.
class PlanRecorder : public ResizePlanListener {
 public:
  void setResizePlan(bool use, Ref<TList<AreaInfo>> plan, bool cancel) override {
    ++calls;
    used = use;
    cancelled = cancel;
    last = plan;
  }
  int calls = 0;
  bool used = false, cancelled = false;
  Ref<TList<AreaInfo>> last;
};

// The target options take lists, one entry per target, so a single target is a list of one number.
Ref<NumList> one(u64 v) {
  Ref<NumList> l = NumList::create();
  l->append(v);
  return l;
}

Ref<Frame> shownMain() {
  Ref<Frame> f = Frame::create(str("Main"), Frame::kUndecorated);
  f->setPosition(Point(0, 0));
  f->setSize(Dim(640, 480));
  f->show();
  return f;
}

}  // namespace

TEST(CheckFit, OffersResizingOrWarnsByTheTargetsSize) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string src = dir.file("src.img");
  // Two volumes that shrink: FAT16 and ext4, with the fixture's files.
  ASSERT_TRUE(drivetest::mkdisk(src, "-s 40M -p fat16:16M -p ext4:20M"));
  // Taken once before the loop, since all cases share this source; a change made in any pass shows
  // up in that pass's comparison.
  const std::string sourceSha = apptest::sha(src);
  struct Case {
    const char* name;
    const char* targetSize;
    u32 dstType;
    FitOutcome outcome;
  } cases[] = {
      {"a larger drive", "96M", kKindDrive, FitOutcome::kOfferGrow},
      {"a smaller drive the data fit once shrunk", "30M", kKindDrive, FitOutcome::kOfferShrink},
      {"a drive below the minimum", "2M", kKindDrive, FitOutcome::kTooSmall},
      // Room behind the last partition counts as room to grow into.
      {"the source's own size", "40M", kKindDrive, FitOutcome::kOfferGrow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = dir.file("dst.img");
    // The old target goes first because truncate keeps the bytes of an existing file. Each case
    // thus starts on an empty file that reads as zeros.
    ASSERT_EQ(apptest::run("rm -f " + apptest::shellQuote(dst) + " && truncate -s " + c.targetSize + " " +
                           apptest::shellQuote(dst)),
              0);
    const std::string targetSha = apptest::sha(dst);
    // The order of the paths gives the drive numbers used below: the source is 0, the target 1.
    drivetest::Host host(src + "," + dst, "", false);
    KivHW::start();
    // The target differs in each pass, so the drives are scanned again, and the wait comes before
    // anything resolves a drive number.
    KivHW::requestRescan();
    KivHW::waitReady();
    Ref<Configuration> config = Configuration::create(kOptionCount);
    config->setNum(optSrcType, kKindDrive);
    config->setNum(optDstType, c.dstType);
    config->setNum(optSrcDriveNr, 0);
    config->setNumList(optDstDriveNr, one(1));
    config->setNumList(optDstPartNr, one(kAllOnes32));
    applyCommandLineDefaults(config);
    Ref<CopyWorker> worker = CopyWorker::create();
    worker->setConfiguration(config);
    ASSERT_TRUE(worker->resolveSource());
    ASSERT_TRUE(worker->resolveTargets());

    GuiHarness gui;
    Ref<Frame> f = shownMain();
    Ref<PlanRecorder> plan(new PlanRecorder());
    // An earlier pass can leave its dialog as the current one, so a new dialog is told by its
    // pointer. Holding the old reference also keeps its address from being reused by the new
    // dialog.
    const Ref<ResizeProblemDialog> before = ResizeProblemDialog::current();
    const Ref<SizeProblemDialog> noticeBefore = SizeProblemDialog::current();
    // The outcome comes back while the dialog is still open; the plan follows only once a button
    // is pressed.
    EXPECT_EQ(checkFit(f, worker, config, plan), c.outcome);
    gui.runUntilIdle();
    const Ref<ResizeProblemDialog> offer = ResizeProblemDialog::current();
    const bool offered = offer && offer.get() != before.get() && offer->dialog()->isShown();
    EXPECT_EQ(offered, c.outcome == FitOutcome::kOfferGrow || c.outcome == FitOutcome::kOfferShrink);
    const Ref<SizeProblemDialog> notice = SizeProblemDialog::current();
    const bool warned = notice && notice.get() != noticeBefore.get() && notice->dialog()->isShown();
    EXPECT_EQ(warned, c.outcome == FitOutcome::kTooSmall);
    if (warned) notice->dialog()->close();
    if (offered) {
      // Fit is chosen at opening; its sizes go to every data partition.
      EXPECT_TRUE(offer->fitButton()->isSelected());
      gui.click(offer->dialog()->button(1));
      ASSERT_EQ(plan->calls, 1);
      EXPECT_TRUE(plan->used);
      EXPECT_FALSE(plan->cancelled);
      u64 sum = 0;
      u32 partitions = 0;
      // The plan also may list areas that are not partitions; these are skipped. With one target,
      // each partition carries exactly one target size.
      for (u32 i = 0; i < plan->last->count(); ++i) {
        const AreaInfo a = plan->last->get(i);
        if (a.areaType != kAreaPartition) continue;
        ++partitions;
        ASSERT_EQ(a.targetSizes.count(), 1u);
        const u64 size = a.targetSizes.at(0);
        sum += size;
        // The lower bound has one megabyte of slack: with a minimum of 10 MB, a size of 9 MB still
        // passes. The upper bound has none.
        EXPECT_GE(size + offer->unitsPerMB(), a.minSize) << "area " << i;
        EXPECT_LE(size, a.maxSize) << "area " << i;
        // Growth must be strict for both partitions, even on the 40M target, where 16M and 20M
        // leave at most 4M to share.
        if (c.outcome == FitOutcome::kOfferGrow) {
          EXPECT_GT(size, a.currentSize) << "area " << i;
        }
        if (c.outcome == FitOutcome::kOfferShrink) {
          EXPECT_LT(size, a.currentSize) << "area " << i;
        }
      }
      // Without this count, a plan holding no partitions would pass the loop unchecked.
      EXPECT_EQ(partitions, 2u);
      EXPECT_LE(sum, offer->minTarget());
    } else {
      EXPECT_EQ(plan->calls, 0);
    }
    // Compared after the offer was accepted, so delivering the plan must leave both images
    // untouched as well.
    EXPECT_EQ(apptest::sha(src), sourceSha);
    EXPECT_EQ(apptest::sha(dst), targetSha);
    f->hide();
  }
}

TEST(CheckFit, AnImageTargetIsNotChecked) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string src = dir.file("src.img");
  ASSERT_TRUE(drivetest::mkdisk(src, "-s 16M -p fat16:8M"));
  drivetest::Host host(src, "", false);
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  Ref<Configuration> config = Configuration::create(kOptionCount);
  config->setNum(optSrcType, kKindDrive);
  config->setNum(optDstType, kKindImage);
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<PlanRecorder> plan(new PlanRecorder());
  const Ref<ResizeProblemDialog> before = ResizeProblemDialog::current();
  // No drive numbers are set and the worker has resolved nothing, so the check has to settle on
  // the target type alone.
  EXPECT_EQ(checkFit(f, CopyWorker::create(), config, plan), FitOutcome::kNothing);
  EXPECT_EQ(ResizeProblemDialog::current().get(), before.get());
  // A null worker is accepted here too, with the image target still set.
  EXPECT_EQ(checkFit(f, nullptr, config, plan), FitOutcome::kNothing);
  EXPECT_EQ(plan->calls, 0);
}
