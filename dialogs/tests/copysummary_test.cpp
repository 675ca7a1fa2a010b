// The copy summary: it names source and targets, says that everything on
// the targets is overwritten, warns when the source does not fit, and
// answers start (2), cancel (1) and Esc (0).
#include "dialogs/copysummarydialog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/sizetext.h"
#include "dialogs/dialogrouter.h"
#include "dialogs/tests/copydialogs_testutil.h"
#include "dialogs/tests/dialogtesting.h"
#include "platform/gui/input.h"

using namespace Orvane14;
using namespace copydialogs;

namespace {

// Opens the copy summary over small fixture drives in a GUI harness and checks its lines, colours
// and answers. A test starts from driveToDrive(), changes the fields that make its case, opens the
// dialog, fetches it back through its DialogSlot and lets the harness run until idle before it
// reads the texts. Wording is looked up by number through T(), so loadTexts() comes first in each
// test.
Ref<TVector<u32>> list(std::initializer_list<u32> v) {
  Ref<TVector<u32>> out = TVector<u32>::create();
  for (u32 x : v) out->append(x);
  return out;
}

// The base case: one whole drive onto another. dstDrives and dstParts run in step, entry i of both
// naming target i, with kAllOnes32 in the partition list where the target is the whole drive. A
// test that changes the targets has to keep both lists and count in agreement.
CopySummary driveToDrive(u32 src, u32 dst) {
  CopySummary s;
  s.srcType = 1;
  s.srcDrive = src;
  s.dstType = 1;
  s.dstDrive = dst;
  s.count = 1;
  s.dstDrives = list({dst});
  s.dstParts = list({kAllOnes32});
  return s;
}

}  // namespace

TEST(CopySummary, NamesSourceAndTargetAndSaysTheTargetIsOverwritten) {
  loadTexts();
  GuiHarness gui;
  // 8192 blocks of 512 bytes are 4 MB and 4096 are 2 MB, so the source is (8192 - 4096) * 512 =
  // 2097152 bytes too large, which gives the "2" looked for below.
  const u32 src = addDrive(512, 8192, "SUMSRC"), dst = addDrive(512, 4096, "SUMDST");
  Ref<Frame> f = Frame::create(String::create("Main"), 0);
  f->setSize(Dim(640, 480));
  f->show();
  CopySummaryDialog(f, nullptr, driveToDrive(src, dst));
  Ref<StdDialog> d = dialogRef(DialogSlot::kCopySummary);
  ASSERT_TRUE(d && d->isShown());
  gui.runUntilIdle();
  const std::vector<Line> shown = lines(gui);
  const std::vector<std::string> t = texts(gui);
  EXPECT_TRUE(has(t, T(23)));
  EXPECT_TRUE(has(t, T(62) + ": " + driveText(KivHW::drive(src), src)->str()));
  EXPECT_TRUE(has(t, T(24)));
  EXPECT_TRUE(has(t, T(62) + ": " + driveText(KivHW::drive(dst), dst)->str()));
  EXPECT_TRUE(has(t, T(102)));
  EXPECT_TRUE(has(t, T(104)));
  // T(102) and T(103) exclude each other: the first goes with one target, the second with several.
  EXPECT_FALSE(has(t, T(103)));
  // 8192 blocks into 4096: the two coloured lines, the second with the 2 MB
  // that do not fit.
  bool warned = false, shortBy = false;
  for (const Line& l : shown) {
    // Text and colour have to match on the same line, so a warning in the ordinary colour does not
    // count.
    warned |= l.text == T(105) && l.colour == 0x800000;
    shortBy |= l.text == T(107) + "2" + T(108) && l.colour == 0x800000;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(shortBy);
  EXPECT_EQ(d->button(1)->text()->str(), T(109));
  EXPECT_EQ(d->button(2)->text()->str(), T(110));
  EXPECT_FALSE(gui.snapshot("dialog-summary").empty());
  d->close();
}

TEST(CopySummary, StartCancelAndEscReachTheListener) {
  loadTexts();
  GuiHarness gui;
  const u32 src = addDrive(512, 2048, "ANSSRC"), dst = addDrive(512, 2048, "ANSDST");
  Ref<Frame> f = Frame::create(String::create("Main"), 0);
  f->setSize(Dim(640, 480));
  f->show();
  struct Case {
    const char* name;
    int answer;  // 0 Esc, else the button
    std::vector<std::string> calls;
  } cases[] = {{"start", 2, {"dialogStartCopy(1,1)"}}, {"cancel", 1, {}}, {"Esc", 0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case, so that the call recorded by "start" cannot show up under "cancel"
    // or "Esc".
    Ref<Orvane14::testing::FakeApp> app = Orvane14::testing::FakeApp::create();
    CopySummaryDialog(f, app, driveToDrive(src, dst));
    Ref<StdDialog> d = dialogRef(DialogSlot::kCopySummary);
    ASSERT_TRUE(d);
    gui.runUntilIdle();
    if (c.answer == 0)
      gui.key(HostKey::Escape);
    else
      gui.click(Ref<Comp>(d->button(static_cast<u32>(c.answer)).get()));
    EXPECT_EQ(app->calls, c.calls);
    EXPECT_FALSE(d->isShown());
  }
}

// What the summary shows, and leaves out, for the shapes of copies.
TEST(CopySummary, LinesFollowTheTargetsAndSizes) {
  loadTexts();
  GuiHarness gui;
  const u32 big = addDrive(512, 8192, "BIG"), small1 = addDrive(512, 4096, "SMALL1"),
            small2 = addDrive(512, 4096, "SMALL2");
  Ref<Frame> f = Frame::create(String::create("Main"), 0);
  struct Case {
    const char* name;
    CopySummary s;
    std::vector<std::string> present, absent;
  };
  // Two targets of 2 MB for 4 MB: the size warning changes from T(105) to T(106), as the overwrite
  // line does from T(102) to T(103).
  CopySummary several = driveToDrive(big, small1);
  several.count = 2;
  several.dstDrives = list({small1, small2});
  several.dstParts = list({kAllOnes32, kAllOnes32});
  // The sizes still do not fit, but an accepted resize plan takes away both the warning and the
  // line with the missing 2 MB.
  CopySummary planned = driveToDrive(big, small1);
  planned.resizePlanned = true;
  // The image goes into a file on partition 0 of the small drive, so neither the overwrite lines
  // nor the size warning may appear, although 4 MB would not fit the 2 MB drive.
  CopySummary image = driveToDrive(big, small1);
  image.dstType = 3;
  image.dstDrives = list({small1});
  image.dstPart = 0;
  image.dstParts = list({0});
  image.dstImageName = String::create("BACKUP.IMG");
  CopySummary area = driveToDrive(big, small1);
  // With srcArea set, the size comes from the area and not from the drive. Both ends belong to it,
  // 2147 - 100 + 1 blocks, so a source on the 4 MB drive fits the 2 MB target.
  area.srcArea = true;
  area.srcStart = 100;
  area.srcEnd = 2147;  // 2048 blocks: 1 MB, fits
  CopySummary reversed = area;
  reversed.srcStart = 5000;
  reversed.srcEnd = 10;  // nothing, rather than a wrapped-round size
  CopySummary gone = driveToDrive(missingDrive(), missingDrive());
  Case cases[] = {
      {"several targets", several, {T(63) + ": " + joinedDriveText(several.dstDrives)->str(), T(103), T(104), T(106)},
       {T(102), T(105)}},
      {"resize plan accepted", planned, {T(102), T(104)}, {T(105), T(107) + "2" + T(108)}},
      {"image target", image, {"Image: BACKUP.IMG"}, {T(102), T(103), T(104), T(105), T(106)}},
      {"source area", area, {T(34) + ": 100 " + T(35) + " 2147 (1 MB) ", T(102)}, {T(105)}},
      {"reversed area", reversed, {T(34) + ": 5000 " + T(35) + " 10 (0 MB) "}, {T(105)}},
      {"drives gone", gone, {T(62) + ": " + driveText(nullptr, missingDrive())->str(), T(102), T(104)}, {T(105)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopySummaryDialog(f, nullptr, c.s);
    Ref<StdDialog> d = dialogRef(DialogSlot::kCopySummary);
    gui.runUntilIdle();
    const std::vector<std::string> t = texts(gui);
    // These lines come from the program's own function, so the loop shows only that the dialog
    // leaves none of them out. The wording itself is held by the present and absent lists.
    for (const Ref<String>& line : copySummaryTargetLines(c.s)) EXPECT_TRUE(has(t, line->str())) << line->str();
    for (const std::string& p : c.present) EXPECT_TRUE(has(t, p)) << p;
    for (const std::string& a : c.absent) EXPECT_FALSE(has(t, a)) << a;
    // Closed before the next case because texts() reads from the whole harness: T(103) of "several
    // targets" must not be found under "image target".
    d->close();
  }
}

// Nine partition targets on several drives: two lists of five and four,
// the second starting in the column of the first.
TEST(CopySummary, LongPartitionListTakesTwoAlignedLines) {
  loadTexts();
  GuiHarness gui;
  const u32 a = addDrive(512, 2048, "LISTA"), b = addDrive(512, 2048, "LISTB");
  Ref<Frame> f = Frame::create(String::create("Main"), 0);
  CopySummary s = driveToDrive(a, a);
  s.srcType = 2;
  s.srcPart = 0;
  s.dstType = 2;
  s.dstPart = 0;
  s.dstDrives = TVector<u32>::create();
  s.dstParts = TVector<u32>::create();
  // Even entries lie on drive a and odd ones on b, so the first five are a, b, a, b, a and the
  // last four b, a, b, a.
  for (u32 i = 0; i < 9; ++i) {
    s.dstDrives->append(i % 2 ? b : a);
    s.dstParts->append(i);
  }
  // The lists hold nine entries in both rounds; count alone decides how many are shown, so 8 has
  // to give a single line.
  for (u32 n : {8u, 9u}) {
    SCOPED_TRACE(n);
    s.count = n;
    CopySummaryDialog(f, nullptr, s);
    Ref<StdDialog> d = dialogRef(DialogSlot::kCopySummary);
    gui.runUntilIdle();
    std::vector<std::string> listLines;
    // Picks out the target lines: the first holds partition 1 of drive a, the second has none such
    // and is found by its entries on drive b.
    for (const std::string& t : texts(gui))
      if (unpadded(t).find(indexText(a)->str() + ":1") != std::string::npos ||
          unpadded(t).find(indexText(b)->str() + ":") != std::string::npos)
        listLines.push_back(t);
    ASSERT_EQ(listLines.size(), n == 8 ? 1u : 2u);
    EXPECT_EQ(listLines[0].rfind(T(61) + ": ", 0), 0u);
    if (n == 9) {
      EXPECT_EQ(std::count(listLines[0].begin(), listLines[0].end(), '#'), 5);
      EXPECT_EQ(std::count(listLines[1].begin(), listLines[1].end(), '#'), 4);
      // The second line has fill characters where the first has its label. Their number must equal
      // the label's width in the normal font, one character for each unit of width, or the two
      // lists would not line up.
      const std::string first = unpadded(listLines[1]);
      const size_t fill = listLines[1].size() - first.size();
      EXPECT_EQ(fill, normalFontWidth(T(61) + ": "));
    }
    d->close();
  }
}
