// The report after a copy and its target table: headlines, counts per
// target, which rows show, and the megabytes written whatever the target's
// block size.
#include "dialogs/copystatusreport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/sizetext.h"
#include "dialogs/dialogrouter.h"
#include "dialogs/tests/copydialogs_testutil.h"

using namespace Orvane14;
using namespace copydialogs;

namespace {

// A clean copy of `n` drive targets of 2048 written blocks each.
Ref<CopyStatusData> clean(const std::vector<u32>& targets) {
  // The cases below start from this record and change only the fields they test, so the totals and
  // the per-target lists have to agree here already.
  Ref<CopyStatusData> s = CopyStatusData::create();
  s->copyPassDone = true;
  s->srcType = 1;
  s->dstType = 1;
  s->sourceText = String::create("SOURCE-TEXT");
  s->targetCount = static_cast<u32>(targets.size());
  s->multipleTargets = targets.size() > 1;
  s->targetDrives = targets;
  // kAllOnes32 stands in every slot because these targets are drives; the partition test
  // overwrites the slots with real partition indexes.
  s->targetParts.assign(targets.size(), kAllOnes32);
  s->targetWriteErrors.assign(targets.size(), 0);
  s->targetVerifyErrors.assign(targets.size(), 0);
  s->targetSectorsWritten.assign(targets.size(), 2048);
  s->targetFailed.assign(targets.size(), false);
  // The total over all targets, from which the report's megabytes are expected: 3 targets give
  // 6144 blocks, which at 512 bytes are 3 MB.
  s->sectorsWritten = 2048 * targets.size();
  s->elapsedSeconds = 75;
  s->repairSkipped = true;
  return s;
}

// The report's row of a label: its value, "" when the row is not shown.
std::string row(const std::vector<std::string>& shown, u32 labelText) {
  // The label is matched together with its colon and only at the start of a text, after the
  // padding fill is removed, so the remainder is the bare value. The first match wins, and a row
  // shown with an empty value cannot be told from an absent one.
  const std::string label = T(labelText) + ":";
  for (const std::string& t : shown) {
    const std::string u = unpadded(t);
    if (u.rfind(label, 0) == 0) return u.substr(label.size());
  }
  return "";
}

// One target's line of the table: its cell texts by column, and the colour of the last label found
// in it.
struct TableRow {
  std::vector<std::string> cells;
  u32 colour;
};

std::vector<TableRow> tableRows(const Ref<Table>& t) {
  std::vector<TableRow> out;
  // Row 0 is the header and is skipped, so entry i of the result belongs to target i.
  for (u32 r = 1; r < t->rows(); ++r) {
    TableRow row{{}, 0};
    for (u32 c = 0; c < t->columns(); ++c) {
      Ref<Comp> cell = t->cell(c, r);
      row.cells.push_back(cell && cell->text() ? cell->text()->str() : "");
      // The cast gives null for an empty cell as well as for one that is not a label; both leave
      // the colour as it was.
      if (auto* l = dynamic_cast<Label*>(cell.get())) row.colour = l->color();
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace

TEST(CopyStatusReport, ShowsTheCountsOfEveryTarget) {
  loadTexts();
  GuiHarness gui;
  // With 512-byte blocks the 2048 blocks of a clean target make exactly 1 MB.
  const u32 t1 = addDrive(512, 4096, "REP1"), t2 = addDrive(512, 4096, "REP2"), t3 = addDrive(512, 4096, "REP3");
  const u32 noSize = addDrive(0, 0, "NOSIZE"), big = addDrive(4096, 1024, "BIG4K");
  const u32 huge = addDrive(0x200000, 2, "HUGE2M");
  Ref<Frame> f = Frame::create(String::create("Main"), 0);
  f->setSize(Dim(640, 480));
  f->show();

  // One record and what both views must show for it; states and red hold one entry per target, in
  // target order.
  struct Case {
    const char* name;
    Ref<CopyStatusData> data;
    u32 headline;             // 0: the several-targets count line
    u32 verifyHeadline;
    bool verifyRow;
    std::string megabytes;    // "" for no row
    std::vector<std::string> states;
    std::vector<bool> red;
  };
  std::vector<Case> cases;
  cases.push_back({"ok", clean({t1}), 128, 149, false, "1 MB", {T(488)}, {false}});
  {
    Ref<CopyStatusData> s = clean({t1});
    s->readErrors = 3;
    s->writeErrors = 2;
    // The total feeds the report's row and the list feeds the table, so a case has to set both.
    s->targetWriteErrors = {2};
    cases.push_back({"errors", s, 135, 149, false, "1 MB", {T(487)}, {true}});
  }
  {
    Ref<CopyStatusData> s = clean({t1, t2});
    // An unfinished pass changes the state of the good target too: it shows T(489) in red,
    // although it has no errors of its own.
    s->copyPassDone = false;
    s->writeErrors = 9;
    s->targetWriteErrors = {0, 9};
    s->targetFailed = {false, true};
    s->targetSectorsWritten = {2048, 10};
    // 2048 + 10 blocks of 512 bytes are slightly more than 1 MB; the row is expected to show whole
    // megabytes only.
    s->sectorsWritten = 2058;
    cases.push_back({"failed target", s, 139, 151, false, "1 MB", {T(489), T(486)}, {true, true}});
  }
  {
    Ref<CopyStatusData> s = clean({t1});
    // Enabled but never started: the verify row still appears, with its count, under a headline
    // different from that of a verify that ran.
    s->verifyEnabled = true;
    cases.push_back({"verify due, not run", s, 128, 145, true, "1 MB", {T(488)}, {false}});
  }
  {
    Ref<CopyStatusData> s = clean({t1});
    s->verifyEnabled = true;
    s->verifyStarted = true;
    s->verifyErrors = 4;
    s->targetVerifyErrors = {4};
    cases.push_back({"verify on, errors", s, 135, 141, true, "1 MB", {T(487)}, {true}});
  }
  cases.push_back({"several targets", clean({t1, t2, t3}), 0, 151, false, "3 MB", {T(488), T(488), T(488)},
                   {false, false, false}});
  {
    // The drive exists but reports a block size of 0, so blocks cannot be turned into bytes and
    // the megabytes row has to be left out.
    Ref<CopyStatusData> s = clean({noSize});
    cases.push_back({"block size 0", s, 128, 149, false, "", {T(488)}, {false}});
  }
  {
    Ref<CopyStatusData> s = clean({missingDrive()});
    cases.push_back({"drive gone", s, 128, 149, false, "", {T(488)}, {false}});
  }
  {
    // With no targets the lists are empty and the table consists of its header alone.
    Ref<CopyStatusData> s = clean({});
    cases.push_back({"no target", s, 128, 149, false, "", {}, {}});
  }
  {
    // 4096-byte blocks: 256 to the megabyte.
    Ref<CopyStatusData> s = clean({big});
    // 512 blocks of 4096 bytes are 2 MB. The per-target count stays at 2048, which shows that the
    // megabytes come from the total.
    s->sectorsWritten = 512;
    cases.push_back({"4 KiB blocks", s, 128, 149, false, "2 MB", {T(488)}, {false}});
  }
  {
    // Blocks larger than a megabyte: no megabyte holds a whole block.
    Ref<CopyStatusData> s = clean({huge});
    // 3 blocks of 2 MiB are 6 MB. Dividing by a whole number of blocks per megabyte would fail
    // here, since that number is 0.
    s->sectorsWritten = 3;
    cases.push_back({"2 MiB blocks", s, 128, 149, false, "6 MB", {T(488)}, {false}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyStatusReport(f, nullptr, c.data);
    Ref<StdDialog> d = dialogRef(DialogSlot::kCopyStatusReport);
    ASSERT_TRUE(d && d->isShown());
    // Pending GUI work has to finish before the labels are collected.
    gui.runUntilIdle();
    const std::vector<std::string> shown = texts(gui);
    const std::string first =
        c.headline ? T(c.headline) : T(131) + std::to_string(c.data->targetCount) + T(132);
    EXPECT_TRUE(has(shown, first)) << first;
    EXPECT_TRUE(has(shown, T(c.verifyHeadline)));
    // The records keep repairSkipped set, which gives T(157) for one target and T(158) for
    // several.
    EXPECT_TRUE(has(shown, T(157 + (c.data->multipleTargets ? 1 : 0))));
    EXPECT_EQ(row(shown, 62), "SOURCE-TEXT");
    EXPECT_EQ(row(shown, 20), groupThousands(c.data->sectorsWritten)->str());
    EXPECT_EQ(row(shown, 14), groupThousands(c.data->readErrors)->str());
    EXPECT_EQ(row(shown, 15), groupThousands(c.data->writeErrors)->str());
    // An empty expectation means the row must be absent; a verify without errors still has to show
    // its count.
    EXPECT_EQ(row(shown, 19), c.verifyRow ? groupThousands(c.data->verifyErrors)->str() : "");
    EXPECT_EQ(row(shown, 16), formatDuration(75)->str());
    EXPECT_EQ(row(shown, 492), c.megabytes);
    EXPECT_EQ(d->button(3)->text()->str(), T(480));
    if (c.data->multipleTargets) {
      Ref<TVector<u32>> drives = TVector<u32>::create();
      for (u32 i : c.data->targetDrives) drives->append(i);
      EXPECT_EQ(row(shown, 63), joinedDriveText(drives)->str());
    }
    // Closed before the next case opens its report, because the texts are gathered from all shown
    // windows and would otherwise mix.
    d->close();

    Ref<Table> table = statusTable(*c.data);
    // Fatal on a mismatch, since the loop below uses the row number to index the case's states and
    // colours.
    ASSERT_EQ(table->rows(), c.data->targetCount + 1);
    const std::vector<TableRow> rows = tableRows(table);
    for (u32 i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].cells[1], groupThousands(c.data->targetSectorsWritten[i])->str());
      EXPECT_EQ(rows[i].cells[2], groupThousands(c.data->targetWriteErrors[i])->str());
      EXPECT_EQ(rows[i].cells[3], groupThousands(c.data->targetVerifyErrors[i])->str());
      EXPECT_EQ(rows[i].cells[4], c.states[i]);
      EXPECT_EQ(rows[i].colour, c.red[i] ? 0x800000u : 0u);
    }
  }
}

// A record whose per-target lists are shorter than its target count (a
// copy that ended before they were filled) shows zeros, never reads past
// them.
TEST(CopyStatusReport, ShortTargetListsShowZeros) {
  loadTexts();
  Ref<CopyStatusData> s = clean({addDrive(512, 2048, "SHORT")});
  // The count goes to 2 while the lists keep one entry, so the second target has nothing recorded.
  s->targetCount = 2;
  s->multipleTargets = true;
  const std::vector<TableRow> rows = tableRows(statusTable(*s));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].cells[1], "0");
  // Missing entries count as no errors and no failure, hence the same state as a target copied
  // without errors.
  EXPECT_EQ(rows[1].cells[4], T(488));
}

TEST(CopyStatusReport, ReportAndTargetTableSnapshots) {
  loadTexts();
  GuiHarness gui;
  const u32 a = addDrive(512, 8192, "SNAP1"), b = addDrive(512, 8192, "SNAP2");
  Ref<Frame> f = Frame::create(String::create("Main"), 0);
  f->setSize(Dim(640, 480));
  f->show();
  Ref<CopyStatusData> s = clean({a, b});
  s->verifyEnabled = true;
  s->verifyStarted = true;
  s->writeErrors = 1;
  s->targetWriteErrors = {0, 1};
  CopyStatusReport(f, nullptr, s);
  Ref<StdDialog> report = dialogRef(DialogSlot::kCopyStatusReport);
  gui.runUntilIdle();
  EXPECT_FALSE(gui.snapshot("dialog-report").empty());
  // The table opens over the report's own frame while the report is still shown, so it is closed
  // first below.
  StatusTableDialog(report->frame(), s);
  Ref<StdDialog> table = dialogRef(DialogSlot::kStatusTable);
  ASSERT_TRUE(table && table->isShown());
  gui.runUntilIdle();
  EXPECT_TRUE(has(texts(gui), T(481)));
  EXPECT_FALSE(gui.snapshot("dialog-target-table").empty());
  table->close();
  report->close();
}

// Rows 3 to 5 follow the targets: an image target names its file and gets
// no repair headline; twelve partitions on several drives split their
// list over rows 3 and 4, six and six.
TEST(CopyStatusReport, TargetRowsFollowTheTargets) {
  loadTexts();
  GuiHarness gui;
  const u32 a = addDrive(512, 4096, "ROWSA"), b = addDrive(512, 4096, "ROWSB");
  Ref<Frame> f = Frame::create(String::create("Main"), 0);

  Ref<CopyStatusData> image = clean({a});
  image->dstType = 3;
  image->targetImageName = String::create("BACKUP");
  CopyStatusReport(f, nullptr, image);
  gui.runUntilIdle();
  std::vector<std::string> shown = texts(gui);
  EXPECT_EQ(row(shown, 491), "BACKUP");
  EXPECT_TRUE(has(shown, T(129)));
  // The range covers T(157), which the same record would show with a drive as its target.
  for (u32 repair = 153; repair <= 158; ++repair) EXPECT_FALSE(has(shown, T(repair))) << repair;
  dialogRef(DialogSlot::kCopyStatusReport)->close();

  std::vector<u32> drives;
  // Even entries are on the first drive and odd ones on the second, so the last, entry 11, is on
  // the second drive.
  for (u32 i = 0; i < 12; ++i) drives.push_back(i % 2 ? b : a);
  Ref<CopyStatusData> parts = clean(drives);
  parts->dstType = 2;
  for (u32 i = 0; i < 12; ++i) parts->targetParts[i] = i;
  CopyStatusReport(f, nullptr, parts);
  gui.runUntilIdle();
  shown = texts(gui);
  const std::string first = row(shown, 61);
  // Each listed partition contributes one '#', so counting them counts the entries in the row.
  EXPECT_EQ(std::count(first.begin(), first.end(), '#'), 6);
  // Row 4 has an empty label: the line after row 3 holds the other six.
  size_t at = 0;
  while (at < shown.size() && unpadded(shown[at]).rfind(T(61) + ":", 0) != 0) ++at;
  // Also stops the test when row 3 was not found, as the search then ends at the size of the list.
  ASSERT_LT(at + 1, shown.size());
  const std::string second = unpadded(shown[at + 1]);
  EXPECT_EQ(std::count(second.begin(), second.end(), '#'), 6);
  // Partitions are shown counting from 1: index 11 on the second drive reads as 12, and it has to
  // land in the second half.
  EXPECT_NE(second.find(indexText(b)->str() + ":12"), std::string::npos);
  dialogRef(DialogSlot::kCopyStatusReport)->close();
}
