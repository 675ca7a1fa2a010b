// The report names the targets whose boot repair failed, in one red line
// under the repair headline; a repair that did its work, or none, adds no
// line. And the too-small notice as the user sees it.
#include <gtest/gtest.h>

#include "app/sizetext.h"
#include "dialogs/copystatusreport.h"
#include "dialogs/messagedialogs.h"
#include "dialogs/tests/copydialogs_testutil.h"

using namespace Orvane14;
using namespace copydialogs;

namespace {

// Describes a finished copy in which nothing but the repair can have gone wrong: no errors, no
// failed target. The lists run side by side, one entry for each target, so parts must be as long
// as targets. repairFailed is left for the test to set.
Ref<CopyStatusData> repaired(const std::vector<u32>& targets, u32 dstType, const std::vector<u32>& parts) {
  Ref<CopyStatusData> s = CopyStatusData::create();
  s->copyPassDone = true;
  s->srcType = dstType;
  s->dstType = dstType;
  s->sourceText = String::create("SOURCE-TEXT");
  s->targetCount = static_cast<u32>(targets.size());
  s->multipleTargets = targets.size() > 1;
  s->targetDrives = targets;
  s->targetParts = parts;
  s->targetWriteErrors.assign(targets.size(), 0);
  s->targetVerifyErrors.assign(targets.size(), 0);
  s->targetSectorsWritten.assign(targets.size(), 2048);
  s->targetFailed.assign(targets.size(), false);
  s->repairCustom = true;
  return s;
}

}  // namespace

TEST(RepairReport, NamesTheTargetsWhoseRepairFailed) {
  loadTexts();
  GuiHarness gui;
  // Three drives, so that a failed one can stand between two good ones and a wrong index would
  // show up in the line.
  const u32 a = addDrive(512, 4096, "RPA"), b = addDrive(512, 4096, "RPB"), c = addDrive(512, 4096, "RPC");
  Ref<Frame> f = Frame::create(String::create("Main"), 0);
  f->setSize(Dim(640, 480));
  f->show();
  auto drives = [](std::initializer_list<u32> l) {
    Ref<TVector<u32>> v = TVector<u32>::create();
    for (u32 i : l) v->append(i);
    return v;
  };
  // Drive rows pass type 1 with kAllOnes32 as each partition, partition rows type 2 with real
  // indexes. In the last row targets 0 and 2 failed, so the line must name a and c with partition
  // 0 each and leave out b.
  struct Case {
    const char* name;
    Ref<CopyStatusData> data;
    // Left empty in the second row, where no result was kept; that must read as no failure.
    std::vector<bool> failed;
    std::string line;  // "" for none
  } cases[] = {
      {"all repaired", repaired({a, b, c}, 1, {kAllOnes32, kAllOnes32, kAllOnes32}), {false, false, false}, ""},
      {"no result kept", repaired({a}, 1, {kAllOnes32}), {}, ""},
      {"the second of three drives", repaired({a, b, c}, 1, {kAllOnes32, kAllOnes32, kAllOnes32}),
       {false, true, false}, T(695) + joinedDriveText(drives({b}))->str()},
      {"two of three partitions", repaired({a, b, c}, 2, {0, 1, 0}), {true, false, true},
       T(695) + partitionListText(drives({a, c}), drives({0, 0}))->str()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.data->repairFailed = k.failed;
    CopyStatusReport(f, nullptr, k.data);
    gui.runUntilIdle();
    const std::vector<Line> shown = lines(gui);
    u32 found = 0;
    for (const Line& l : shown) {
      // Finding the text at position 0 means the line starts with it; other lines of the report
      // are passed over.
      if (l.text.rfind(T(695), 0) != 0) continue;
      ++found;
      EXPECT_EQ(l.text, k.line);
      EXPECT_NE(l.colour, 0u);
    }
    // Also fails if the line is missing or comes twice, which the comparison inside the loop alone
    // would not notice.
    EXPECT_EQ(found, k.line.empty() ? 0u : 1u);
    // Each report uses the same slot, so this one has to go before the next row opens its own.
    dialogRef(DialogSlot::kCopyStatusReport)->close();
  }
  f->hide();
}

TEST(RepairReport, TheTooSmallNoticeScreenshot) {
  loadTexts();
  GuiHarness gui;
  Ref<Frame> f = Frame::create(String::create("Main"), Frame::kUndecorated);
  f->setPosition(Point(0, 0));
  f->setSize(Dim(640, 480));
  f->show();
  SizeProblemDialog::create(f);
  gui.runUntilIdle();
  // Only asks that a picture came out at all; what it shows is not compared here.
  EXPECT_FALSE(gui.snapshot("size-problem").empty());
  SizeProblemDialog::current()->dialog()->close();
  f->hide();
}
