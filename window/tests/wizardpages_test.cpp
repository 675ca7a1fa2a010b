// The wizard through the whole window, driven by clicks and keys on the
// real pages: every refusal of Next with its notice, Back clearing the
// status rows, and whole copies from page 0 to the result table. No disk
// changes before the summary's start answer; the targets' volumes pass
// their checkers and hold the fixture's files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "app/kivhw.h"
#include "app/texttable.h"
#include "app/tests/app_testutil.h"
#include "dialogs/dialogrouter.h"
#include "dialogs/listselectdialog.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"
#include "window/tests/fitdialogs_testutil.h"
#include "window/tests/window_testutil.h"
#include "window/vortalyapp.h"
#include "wizard/driveselector.h"
#include "wizard/imageselector.h"
#include "wizard/optionspanel.h"
#include "wizard/partselector.h"
#include "wizard/scanwaitdialog.h"

using namespace Orvane14;
using apptest::run;
using apptest::shellQuote;

namespace {

using windowtest::chooseTypes;
using windowtest::shown;

bool stepUntil(GuiHarness& gui, const std::function<bool()>& done, int seconds = 60) {
  return windowtest::stepUntil(gui, done, {1000, 20, seconds});
}

// The drives of every test, by their database index on the boot road.
enum Disk : u32 { kSource, kBlank, kBlank2, kParts, kSector4k, kPlaces, kDisks };

// Disks made once per process: the source (FAT32, NTFS, FAT16 and a logical
// ext4), two blank disks of its size, a smaller disk of two empty
// partitions, a disk of 4 KiB sectors, and a disk of image places (a roomy
// FAT32 volume and a FAT12 one too small for any image).
class Fixture {
 public:
  static Fixture& get() {
    static Fixture f;
    return f;
  }
  std::string path(u32 d) const { return paths_[d]; }
  std::string sumsOf(u32 n) const { return paths_[kSource] + ".p" + std::to_string(n) + ".sha256"; }
  const testsupport::TempDir& dir() const { return dir_; }
  // `slowSource`: every read of the source waits that many milliseconds.
  std::string drives(u32 slowSource = 0) const {
    std::string list;
    for (u32 d = 0; d < kDisks; ++d) {
      list += (d ? "," : "") + paths_[d];
      if (d == kSector4k) list += "#sector=4096";
      if (d == kSource && slowSource) list += "#delay=" + std::to_string(slowSource);
    }
    return list;
  }
  // Hosted, the volumes; Q is a directory place.
  std::string volumes() const { return "C=0:1,D=0:2,E=0:3,F=0:5,G=3:1,H=3:2,P=5:1,R=5:2,Q=" + dir_.file("places"); }
  // The targets back to their first state (the blank ones are sparse).
  void renew(u32 d) {
    // The second blank disk is larger: a restore lays the partitions out
    // anew, on cylinder bounds, and needs the room.
    if (d == kBlank || d == kBlank2) {
      ASSERT_EQ(run("rm -f " + shellQuote(paths_[d]) + " && truncate -s " + (d == kBlank ? "64M " : "96M ") +
                    shellQuote(paths_[d])),
                0);
    }
    if (d == kParts) make(kParts, "-s 48M --no-fill -p raw:16M -p raw:16M");
    if (d == kPlaces) make(kPlaces, "-s 48M --no-fill -p fat32:40M -p fat12:1M");
  }
  // An image of the whole source under `name` at place P (drive 5,
  // partition 1), made by the command-line program.
  void makeImage(const std::string& name) {
    ASSERT_EQ(run(apptest::programCommand(VORTALY_PROGRAM, dir_.path(), drives(), volumes(),
                                          {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:" + name, "-TIMESTAMP:OFF"}) +
                  " >/dev/null 2>&1"),
              0);
  }

 private:
  Fixture() {
    for (u32 d = 0; d < kDisks; ++d) paths_[d] = dir_.file("disk" + std::to_string(d) + ".img");
    EXPECT_EQ(run("mkdir -p " + shellQuote(dir_.file("places"))), 0);
    make(kSource, "-s 64M -p fat32:34M -p ntfs:8M -p fat16:8M -l ext4:8M");
    renew(kBlank);
    renew(kBlank2);
    renew(kParts);
    EXPECT_EQ(run("truncate -s 64M " + shellQuote(paths_[kSector4k])), 0);
    renew(kPlaces);
  }
  void make(u32 d, const std::string& shape) {
    EXPECT_EQ(run("rm -f " + shellQuote(paths_[d]) + " && bash " +
                  shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " + shellQuote(paths_[d]) +
                  " " + shape + " >/dev/null 2>&1"),
              0)
        << shape;
  }
  testsupport::TempDir dir_;
  std::string paths_[kDisks];
};

struct Road {
  const char* name;
  const char* host;  // VORTALY_HOST, null for the hosted road
};

class WizardPages : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    Fixture& f = Fixture::get();
    setenv("VORTALY_DRIVES", f.drives().c_str(), 1);
    setenv("VORTALY_VOLUMES", f.volumes().c_str(), 1);
    if (GetParam().host)
      setenv("VORTALY_HOST", GetParam().host, 1);
    else
      unsetenv("VORTALY_HOST");
  }
  void TearDown() override {
    unsetenv("VORTALY_DRIVES");
    unsetenv("VORTALY_VOLUMES");
    unsetenv("VORTALY_HOST");
  }
  bool hosted() const { return GetParam().host == nullptr; }
  std::string shot(const std::string& name) const { return name + (hosted() ? "" : "-boot"); }

  // Every disk's checksum now.
  std::map<u32, std::string> sums() {
    std::map<u32, std::string> m;
    for (u32 d = 0; d < kDisks; ++d) m[d] = apptest::sha(Fixture::get().path(d));
    return m;
  }
  void expectUnchanged(const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(sums(), before_) << "a disk changed before the copy was started";
  }

  Ref<VortalyApp> start(GuiHarness& gui) {
    before_ = sums();
    Ref<VortalyApp> app = windowtest::startWindow(gui, false);
    return app;
  }

  // Next, then the waits it opens (the scan, the estimate) until they close
  // by themselves.
  // No disk changes on any page: checked as each page is left.
  void next(GuiHarness& gui, const Ref<VortalyApp>& app) {
    expectUnchanged("leaving page " + std::to_string(app->controlBox()->currentPage()));
    ASSERT_TRUE(app->controlBox()->nextButton()->isEnabled());
    gui.click(Ref<Comp>(app->controlBox()->nextButton()));
    EXPECT_TRUE(stepUntil(gui, [&] { return windowtest::pageWaitsClosed(app); }));
  }

  // A row of a list, by the keys: a click on the list's first row gives it
  // the focus, the arrows go on to the row.
  void chooseRow(GuiHarness& gui, const Ref<TextList>& list, u32 row) {
    ASSERT_LT(row, list->rowCount());
    ASSERT_TRUE(list->isRowEnabled(row)) << row;
    // The top of the list as it shows in its view (it may be scrolled).
    Rect s = list->screenBounds();
    if (list->parent()) s = s.intersect(list->parent()->screenBounds());
    gui.click(Point(s.l + 12, s.t + list->rowHeight() / 2));
    // With multi-selection the arrows move a cursor and Space takes the row;
    // without, they move the selection, from the cursor when none is made.
    const s32 want = static_cast<s32>(row);
    for (int i = 0; i < 100; ++i) {
      const bool multi = list->isMultiSelection();
      if (multi ? list->cursor() == want : list->selected() == want) break;
      const s32 at = multi || list->selected() < 0 ? list->cursor() : list->selected();
      gui.key(at < want ? HostKey::Down : HostKey::Up);
    }
    if (list->isMultiSelection() && !list->isSelected(row)) gui.key(HostKey::Space);
    std::string windows;
    for (const Ref<Window>& w : gui.app().windows())
      if (w->isShown()) windows += std::string(w->className()) + " ";
    ASSERT_EQ(list->selected(), static_cast<s32>(row)) << windows << " cursor " << list->cursor();
  }

  // A click on a row: with Plurex on it toggles the row.
  void clickRow(GuiHarness& gui, const Ref<TextList>& list, u32 row) {
    const Rect s = list->screenBounds(), r = list->rowRect(row);
    gui.click(Point(s.l + 12, s.t + r.t + r.height() / 2));
  }

  // Physical drive d's database index (on the boot road, d).
  u32 driveIndex(u32 d) const {
    return hosted() ? static_cast<u32>(KivHW::indexOf(KivHW::physicalDrive(d))) : d;
  }

  // The boot road lists drive r in row r.
  u32 driveRow(const Ref<DriveSelector>& page, u32 d) const {
    if (!hosted()) return d;
    for (u32 r = 0; r < page->list()->rowCount(); ++r)
      if (page->rowDrive(r) == driveIndex(d)) return r;
    return kAllOnes32;
  }
  void chooseDrive(GuiHarness& gui, const Ref<DriveSelector>& page, u32 d) { chooseRow(gui, page->list(), driveRow(page, d)); }

  // The row of partition p of drive d on the partition pages: hosted, the
  // volume that is that partition.
  u32 partRow(const Ref<PartSelector>& page, u32 d, u32 p, const char* letter) {
    if (!hosted()) return page->partitionToRow(driveIndex(d), p);
    for (u32 r = 0; r < page->list()->rowCount(); ++r) {
      PartSelector::Place at = page->rowToPartition(r);
      if (at.drive != kAllOnes32 && at.partition == kAllOnes32 && KivHW::drive(at.drive)->w32GetWindowsDriveNr() ==
                                                                     letter[0] - 'A')
        return r;
    }
    return kAllOnes32;
  }
  // The image place of partition p of drive d (hosted: its letter).
  u32 placeRow(const Ref<ImageSelector>& page, u32 d, u32 p, const char* letter) {
    Ref<TextList> list = page->placeList();
    if (hosted()) {
      const std::string prefix = std::string("        ") + letter + ":";
      for (u32 r = 0; r < list->rowCount(); ++r)
        if (list->rowText(r)->str().rfind(prefix, 0) == 0) return r;
      return kAllOnes32;
    }
    // The boot road: a row per drive, then one per partition of it.
    u32 row = 0;
    for (u32 q = 0; q < d; ++q) row += 1 + KivHW::drive(q)->partitionCount();
    return row + 1 + p;
  }

  // A field's text replaced by typing, as a user would: to its end, every
  // character rubbed out, the new text typed.
  void retype(GuiHarness& gui, const Ref<InputFld>& field, const std::string& text) {
    gui.click(Ref<Comp>(field));
    gui.key(HostKey::End);
    for (size_t i = field->text() ? field->text()->str().size() : 0; i > 0; --i) gui.key(HostKey::Backspace);
    gui.type(text);
  }

  // Page 3 to the copy screen's result table: start, the copy, no repair,
  // the report and its table. Screenshots along the way.
  void copyToTheTable(GuiHarness& gui, const Ref<VortalyApp>& app, const std::string& kind, bool abort = false) {
    Ref<ControlBox> box = app->controlBox();
    const windowtest::FitDialogs fit;
    next(gui, app);
    ASSERT_EQ(box->currentPage(), ControlBox::kCopyScreen);
    // A drive or partition target gets the fit check's resize offer over
    // the copy screen; these copies keep the source's table.
    fit.answerKeepingTheTable(gui);
    gui.snapshot(shot("e2e-" + kind + "-copyscreen"));
    expectUnchanged("the copy screen");
    ASSERT_TRUE(gui.click(Ref<Comp>(box->startButton())));
    ASSERT_TRUE(shown(DialogSlot::kCopySummary));
    gui.snapshot(shot("e2e-" + kind + "-summary"));
    expectUnchanged("the summary");
    gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopySummary)->button(2)));
    ASSERT_TRUE(stepUntil(gui, [&] { return app->copyTaskRunning() || app->copyWorker()->isFinished(); }));
    if (app->copyTaskRunning()) gui.snapshot(shot("e2e-" + kind + "-running"));
    if (abort) {
      // Mid-copy: once the first sectors went.
      ASSERT_TRUE(stepUntil(gui, [&] { return app->copyWorker()->sectorsDone() > 0; }));
      gui.snapshot(shot("e2e-" + kind + "-midcopy"));
      ASSERT_TRUE(gui.click(Ref<Comp>(box->startButton())));
      ASSERT_TRUE(shown(DialogSlot::kAbortCopy));
      gui.click(Ref<Comp>(dialogRef(DialogSlot::kAbortCopy)->button(2)));
    }
    ASSERT_TRUE(stepUntil(
        gui,
        [&] {
          if (shown(DialogSlot::kCopyProblems)) gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopyProblems)->button(2)));
          if (shown(DialogSlot::kCopyDone)) {
            gui.snapshot(shot("e2e-" + kind + "-done"));
            Ref<StdDialog> done = dialogRef(DialogSlot::kCopyDone);
            gui.click(Ref<Comp>(done->button(done->buttonCount())));  // no repair
          }
          if (shown(DialogSlot::kMbrHelperDone)) gui.click(Ref<Comp>(dialogRef(DialogSlot::kMbrHelperDone)->button(1)));
          return shown(DialogSlot::kCopyStatusReport);
        },
        180));
    gui.snapshot(shot("e2e-" + kind + "-report"));
    // An aborted copy is reported as one that stopped short.
    const u32 notComplete = app->configuration()->optionGet(optDstType) == 3 ? 140 : 139;
    EXPECT_EQ(static_cast<bool>(gui.findText(catalogText(notComplete)->str())), abort);
    gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopyStatusReport)->button(3)));
    EXPECT_TRUE(shown(DialogSlot::kStatusTable));
    gui.snapshot(shot("e2e-" + kind + "-table"));
    EXPECT_EQ(apptest::sha(Fixture::get().path(kSource)), before_[kSource]) << "the source changed";
  }

  // Volume n of the source found intact at `start` of disk d.
  bool volumeIntact(u32 d, u32 n, unsigned long start) {
    for (const apptest::Part& p : apptest::layoutOf(Fixture::get().path(kSource)))
      if (p.n == static_cast<int>(n))
        return run("bash " + shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") + " " +
                   shellQuote(Fixture::get().path(d)) + " " + std::to_string(start) + " " + std::to_string(p.size) +
                   " " + p.fs + " " + shellQuote(Fixture::get().sumsOf(n)) + " >/dev/null 2>&1") == 0;
    return false;
  }
  // Every volume of the source found intact where the table of disk d
  // puts the partition of its number.
  void expectRestored(u32 d) {
    std::string table;
    run("sfdisk -d " + shellQuote(Fixture::get().path(d)) + " 2>/dev/null | grep start= | sed 's/^[^ ]*img\\([0-9]*\\) *: *start= *\\([0-9]*\\), *size= *\\([0-9]*\\).*/\\1 \\2 \\3/'",
        &table);
    std::map<int, std::pair<unsigned long, unsigned long>> at;
    std::istringstream lines(table);
    for (int n; lines >> n;) lines >> at[n].first >> at[n].second;
    for (const apptest::Part& p : apptest::layoutOf(Fixture::get().path(kSource))) {
      ASSERT_TRUE(at.count(p.n)) << "partition " << p.n << " missing:\n" << table;
      EXPECT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") + " " +
                    shellQuote(Fixture::get().path(d)) + " " + std::to_string(at[p.n].first) + " " +
                    std::to_string(at[p.n].second) + " " + p.fs + " " + shellQuote(Fixture::get().sumsOf(p.n)) +
                    " >/dev/null 2>&1"),
                0)
          << "disk " << d << " partition " << p.n;
    }
  }
  void expectWholeCopy(u32 d) {
    for (const apptest::Part& p : apptest::layoutOf(Fixture::get().path(kSource)))
      EXPECT_TRUE(volumeIntact(d, static_cast<u32>(p.n), p.start)) << "disk " << d << " partition " << p.n;
  }

  std::map<u32, std::string> before_;
};

// ---- Next refuses ----

struct Refusal {
  const char* name;
  u32 src, dst;
  u32 page;  // the page whose Next refuses
  DialogSlot notice;
};

}  // namespace

TEST_P(WizardPages, NextRefusesEachBadChoiceWithItsNoticeAndKeepsPageAndChoice) {
  Fixture::get().renew(kPlaces);
  Fixture::get().makeImage("taken");
  const std::vector<Refusal> cases = {
      {"no-copy-type", 0, 0, 0, DialogSlot::kNoCopyType},
      {"no-source", 1, 1, 1, DialogSlot::kNoSourceDrive},
      {"no-source-partition", 2, 2, 1, DialogSlot::kNoSourcePartition},
      {"no-target", 1, 1, 2, DialogSlot::kNoTargetDrive},
      {"source-as-target", 1, 1, 2, DialogSlot::kNoTargetDrive},
      {"image-name-taken", 1, 3, 2, DialogSlot::kImageTargetProblem},
      {"image-place-too-small", 1, 3, 2, DialogSlot::kImageTargetProblem},
      {"area-reversed", 1, 1, 3, DialogSlot::kInvalidArea},
      {"area-out-of-range", 1, 1, 3, DialogSlot::kInvalidArea},
      {"area-empty", 1, 1, 3, DialogSlot::kInvalidArea},
      {"area-beyond-smallest-target", 1, 1, 3, DialogSlot::kInvalidArea},
      {"sector-size-mismatch", 1, 1, 3, DialogSlot::kSectorSizeMismatch},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    GuiHarness gui;
    Ref<VortalyApp> app = start(gui);
    Ref<ControlBox> box = app->controlBox();
    const std::string name = c.name;
    // A run starts with both area switches locked (nothing on the pages
    // unlocks them); the area cases unlock them in the configuration, as a
    // run that offers areas would.
    if (name.rfind("area-", 0) == 0) {
      app->configuration()->setEnabled(optSrcArea, true);
      app->configuration()->setEnabled(optDstArea, true);
    }
    if (c.src) chooseTypes(gui, app, c.src, c.dst);
    // What the refused page holds, to be found there again.
    std::function<bool()> choiceKept = [] { return true; };
    if (c.page >= 1) {
      next(gui, app);
      ASSERT_EQ(box->currentPage(), 1u);
      if (name == "no-source") choiceKept = [&] { return box->sourceDrives()->selectedDrive() == kAllOnes32; };
      if (name == "no-source-partition") choiceKept = [&] { return box->sourceParts()->selectedDrive() == kAllOnes32; };
    }
    if (c.page >= 2) {
      chooseDrive(gui, box->sourceDrives(), kSource);
      next(gui, app);
      ASSERT_EQ(box->currentPage(), 2u);
      ASSERT_EQ(app->pageIndex(), 2u);
      if (c.dst == 1) {
        Ref<DriveSelector> page = box->targetDrivesPage();
        // The source is offered, but its row cannot be taken.
        const u32 sourceRow = driveRow(page, kSource);
        ASSERT_NE(sourceRow, kAllOnes32);
        EXPECT_FALSE(page->list()->isRowEnabled(sourceRow));
        if (name == "source-as-target") {
          const Rect s = page->list()->screenBounds(), r = page->list()->rowRect(sourceRow);
          gui.click(Point(s.l + 12, s.t + r.t + r.height() / 2));
          EXPECT_EQ(page->list()->selected(), -1);
        }
        if (name == "area-beyond-smallest-target") {
          // Plurex: the blank disk by a click, the smaller one by the keys.
          gui.click(Ref<Comp>(page->plurexSwitch()));
          clickRow(gui, page->list(), driveRow(page, kBlank));
          gui.key(HostKey::Down);
          gui.key(HostKey::Down);
          ASSERT_EQ(page->list()->cursor(), static_cast<s32>(driveRow(page, kParts)));
          gui.key(HostKey::Space);
          ASSERT_EQ(page->selectedDrives(true)->count(), 2u);
        } else if (c.page >= 3) {
          chooseDrive(gui, page, name == "sector-size-mismatch" ? kSector4k : kBlank);
        }
        const u32 chosen = c.page < 3 ? 0u : name == "area-beyond-smallest-target" ? 2u : 1u;
        choiceKept = [page, chosen] { return page->selectedDrives(true)->count() == chosen; };
      } else {
        Ref<ImageSelector> page = box->targetImages();
        const bool small = name == "image-place-too-small";
        chooseRow(gui, page->placeList(), placeRow(page, kPlaces, small ? 1 : 0, small ? "R" : "P"));
        retype(gui, page->nameField(), small ? "roomy" : "taken");
        gui.runUntilIdle();
        choiceKept = [&, page, small] {
          return page->imageName() && page->imageName()->str() == (small ? "roomy" : "taken");
        };
      }
    }
    if (c.page >= 3) {
      next(gui, app);
      ASSERT_EQ(box->currentPage(), 3u);
      Ref<OptionsPanel> options = box->options();
      if (name.rfind("area-", 0) == 0) {
        const bool target = name == "area-beyond-smallest-target";
        gui.click(Ref<Comp>(options->check(target ? optDstArea : optSrcArea)));
        const u64 size = 64ull << 11;
        const std::string start = name == "area-reversed" ? "100" : "0";
        const std::string end = name == "area-reversed"          ? "50"
                                : name == "area-out-of-range"    ? std::to_string(size)
                                : target                         ? std::to_string(56ull << 11)
                                                                 : "";
        retype(gui, options->field(target ? optDstAreaStart : optSrcAreaStart), start);
        retype(gui, options->field(target ? optDstAreaEnd : optSrcAreaEnd), end);
      }
      choiceKept = [&, options] { return box->options() == options; };
    }
    const u32 page = box->currentPage();
    gui.click(Ref<Comp>(box->nextButton()));
    gui.runUntilIdle();
    ASSERT_TRUE(shown(c.notice)) << c.name;
    gui.snapshot(shot("notice-" + name));
    gui.click(Ref<Comp>(dialogRef(c.notice)->button(1)));
    std::string windows;
    for (const Ref<Window>& w : gui.app().windows())
      if (w->isShown()) windows += std::string(w->className()) + " ";
    EXPECT_FALSE(shown(c.notice)) << windows;
    EXPECT_EQ(box->currentPage(), page);
    EXPECT_EQ(app->pageIndex(), page);
    EXPECT_TRUE(choiceKept());
    expectUnchanged(c.name);
  }
}

// The status panel fills one row per page, and Back on each page clears the
// row of the page it goes back to.
TEST_P(WizardPages, TheStatusRowsFillPageByPageAndBackClearsEach) {
  GuiHarness gui;
  Ref<VortalyApp> app = start(gui);
  Ref<ControlBox> box = app->controlBox();
  Ref<StatusPanel> status = app->statusPanel();
  // A row is filled when its value is no longer the text it starts with.
  auto valueOf = [&](u32 r) {
    Ref<Label> l = status->valueText(r, 0);
    return l && l->text() ? l->text()->str() : std::string();
  };
  std::string empty[StatusPanel::kRows];
  for (u32 r = 0; r < StatusPanel::kRows; ++r) empty[r] = valueOf(r);
  auto filled = [&] {
    std::string s;
    for (u32 r = 0; r < StatusPanel::kRows; ++r) s += valueOf(r) != empty[r] ? '1' : '0';
    return s;
  };
  EXPECT_EQ(filled(), "0000");
  chooseTypes(gui, app, 1, 1);
  next(gui, app);
  EXPECT_EQ(filled(), "1000");
  EXPECT_EQ(status->activeRow(), StatusPanel::kSourceRow);
  chooseDrive(gui, box->sourceDrives(), kSource);
  next(gui, app);
  EXPECT_EQ(filled(), "1100");
  chooseDrive(gui, box->targetDrivesPage(), kBlank);
  next(gui, app);
  EXPECT_EQ(filled(), "1110");
  const windowtest::FitDialogs fit;
  next(gui, app);
  EXPECT_EQ(filled(), "1111");
  EXPECT_EQ(box->currentPage(), ControlBox::kCopyScreen);
  // The blank target is larger than the source: the resize offer, which
  // this pass leaves without resizing.
  EXPECT_TRUE(fit.offer());
  fit.answerKeepingTheTable(gui);
  gui.snapshot(shot("status-filled"));
  const char* afterBack[] = {"1110", "1100", "1000", "0000"};
  for (u32 i = 0; i < 4; ++i) {
    gui.click(Ref<Comp>(box->backButton()));
    EXPECT_EQ(box->currentPage(), 3u - i);
    EXPECT_EQ(app->pageIndex(), 3u - i);
    EXPECT_EQ(filled(), afterBack[i]) << "back to page " << 3 - i;
    EXPECT_EQ(status->activeRow(), 3u - i);
  }
  expectUnchanged("back on every page");
}

// The waits for the drive scan and for the image-size estimate are modal:
// neither Back nor Next moves the wizard while they are shown, and the
// page index stays with the page that comes when they end.
TEST_P(WizardPages, BackAndNextStayStillWhileTheScanAndTheEstimateWait) {
  setenv("VORTALY_DRIVES", Fixture::get().drives(30).c_str(), 1);
  GuiHarness gui;
  Ref<VortalyApp> app = start(gui);
  Ref<ControlBox> box = app->controlBox();
  chooseTypes(gui, app, 1, 3);
  gui.click(Ref<Comp>(box->nextButton()));
  Ref<StdDialog> scan = scanwait::dialog();
  ASSERT_TRUE(scan && scan->isShown()) << "the slow source's scan should still run";
  gui.snapshot(shot("scan-wait"));
  const u32 timers = scanwait::timersMade();
  gui.click(Ref<Comp>(box->nextButton()));
  gui.click(Ref<Comp>(box->nextButton()));
  EXPECT_EQ(box->currentPage(), 0u);
  EXPECT_EQ(app->pageIndex(), 0u);
  ASSERT_TRUE(stepUntil(gui, [&] { return !scan->isShown(); }));
  EXPECT_EQ(box->currentPage(), 1u);
  EXPECT_EQ(app->pageIndex(), 1u);
  EXPECT_LE(scanwait::timersMade(), timers + 1);

  chooseDrive(gui, box->sourceDrives(), kSource);
  gui.click(Ref<Comp>(box->nextButton()));
  Ref<StdDialog> estimate = box->estimateDialog();
  ASSERT_TRUE(estimate && estimate->isShown()) << "the slow source's estimate should still run";
  gui.snapshot(shot("estimate-wait"));
  EXPECT_EQ(app->pageIndex(), 2u);
  gui.click(Ref<Comp>(box->backButton()));
  gui.click(Ref<Comp>(box->nextButton()));
  EXPECT_EQ(box->currentPage(), 1u);
  EXPECT_EQ(app->pageIndex(), 2u);
  ASSERT_TRUE(stepUntil(gui, [&] { return !estimate->isShown(); }));
  EXPECT_EQ(box->currentPage(), 2u);
  EXPECT_EQ(app->pageIndex(), 2u);
  // And back from there, one page at a time.
  gui.click(Ref<Comp>(box->backButton()));
  EXPECT_EQ(box->currentPage(), 1u);
  EXPECT_EQ(app->pageIndex(), 1u);
  expectUnchanged("the waits");
}

// The control box between the pages and the configuration: a page shown
// again is not rebuilt, the image pages are reset on page 1, a target
// page with nothing chosen stores nothing, a drive target stores no
// partition, and the target page never offers the source.
TEST_P(WizardPages, TheControlBoxKeepsThePagesAndStoresOnlyAChoice) {
  GuiHarness gui;
  Ref<VortalyApp> app = start(gui);
  Ref<ControlBox> box = app->controlBox();
  Ref<Configuration> c = app->configuration();
  chooseTypes(gui, app, 1, 1);
  next(gui, app);
  Ref<DriveSelector> sourcePage = box->sourceDrives();
  Ref<ImageSelector> targetImages = box->targetImages();
  ASSERT_TRUE(sourcePage && targetImages);
  const Ref<String> title = box->title()->text();
  box->showPage(1);
  EXPECT_EQ(box->title()->text(), title);
  EXPECT_EQ(box->pageArea()->at(0), Ref<Comp>(sourcePage->container()));
  chooseDrive(gui, sourcePage, kSource);
  next(gui, app);
  Ref<NumList> untouched = NumList::create();
  untouched->append(7);
  c->setNumList(optDstDriveNr, untouched);
  box->storeTarget();
  ASSERT_TRUE(c->getNumList(optDstDriveNr));
  EXPECT_EQ(c->getNumList(optDstDriveNr)->count(), 1u);
  EXPECT_EQ(c->getNumList(optDstDriveNr)->get(0), 7u);
  EXPECT_EQ(box->targetDrivesPage()->excludedDrive(), driveIndex(kSource));
  chooseDrive(gui, box->targetDrivesPage(), kBlank);
  box->storeTarget();
  ASSERT_TRUE(c->getNumList(optDstDriveNr));
  EXPECT_EQ(c->getNumList(optDstDriveNr)->get(0), driveIndex(kBlank));
  EXPECT_EQ(c->optionGet(optDstPartNr), 0xFFFFFFFFull);
  // Back to page 1 and on again: the drive pages and their choice stay.
  gui.click(Ref<Comp>(box->backButton()));
  EXPECT_EQ(box->sourceDrives(), sourcePage);
  EXPECT_EQ(sourcePage->selectedDrive(), driveIndex(kSource));
  EXPECT_EQ(box->targetImages(), targetImages);
  expectUnchanged("the control box");
}

// ---- whole copies ----

TEST_P(WizardPages, DriveToDrive) {
  Fixture::get().renew(kBlank);
  GuiHarness gui;
  Ref<VortalyApp> app = start(gui);
  Ref<ControlBox> box = app->controlBox();
  chooseTypes(gui, app, 1, 1);
  gui.snapshot(shot("e2e-d2d-types"));
  next(gui, app);
  chooseDrive(gui, box->sourceDrives(), kSource);
  gui.snapshot(shot("page1-srcdrv"));
  next(gui, app);
  chooseDrive(gui, box->targetDrivesPage(), kBlank);
  gui.snapshot(shot("page2-dstdrv"));
  next(gui, app);
  ASSERT_EQ(box->currentPage(), 3u);
  gui.snapshot(shot("page3-options-d2d"));
  gui.click(Ref<Comp>(box->options()->dialogButton()));
  gui.snapshot(shot("options-dialog"));
  gui.key(HostKey::Escape);
  copyToTheTable(gui, app, "d2d");
  expectWholeCopy(kBlank);
}

TEST_P(WizardPages, DriveToTwoDrives) {
  Fixture::get().renew(kBlank);
  Fixture::get().renew(kBlank2);
  GuiHarness gui;
  Ref<VortalyApp> app = start(gui);
  Ref<ControlBox> box = app->controlBox();
  chooseTypes(gui, app, 1, 1);
  next(gui, app);
  chooseDrive(gui, box->sourceDrives(), kSource);
  next(gui, app);
  Ref<DriveSelector> page = box->targetDrivesPage();
  // Plurex by the keys: Space on the switch, then Space on each row.
  gui.click(Ref<Comp>(page->plurexSwitch()));
  ASSERT_TRUE(page->list()->isMultiSelection());
  clickRow(gui, page->list(), driveRow(page, kBlank));
  gui.key(HostKey::Down);
  ASSERT_EQ(page->list()->cursor(), static_cast<s32>(driveRow(page, kBlank2)));
  gui.key(HostKey::Space);
  ASSERT_EQ(page->selectedDrives(true)->count(), 2u);
  gui.snapshot(shot("page2-dstdrv-plurex"));
  next(gui, app);
  copyToTheTable(gui, app, "d2dd");
  expectWholeCopy(kBlank);
  expectWholeCopy(kBlank2);
}

TEST_P(WizardPages, PartitionToPartition) {
  Fixture::get().renew(kParts);
  GuiHarness gui;
  Ref<VortalyApp> app = start(gui);
  Ref<ControlBox> box = app->controlBox();
  chooseTypes(gui, app, 2, 2);
  next(gui, app);
  // The FAT16 volume, the source's third partition.
  chooseRow(gui, box->sourceParts()->list(), partRow(box->sourceParts(), kSource, 2, "E"));
  gui.snapshot(shot("page1-srcpart"));
  next(gui, app);
  chooseRow(gui, box->targetParts()->list(), partRow(box->targetParts(), kParts, 0, "G"));
  gui.snapshot(shot("page2-dstpart"));
  next(gui, app);
  copyToTheTable(gui, app, "p2p");
  const std::vector<apptest::Part> parts = apptest::layoutOf(Fixture::get().path(kParts));
  ASSERT_FALSE(parts.empty());
  EXPECT_TRUE(volumeIntact(kParts, 3, parts[0].start));
}

TEST_P(WizardPages, DriveToAnImageAndAnAbortThatStopsIt) {
  Fixture::get().renew(kPlaces);
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "aborted" : "whole");
    // The aborted copy reads slowly, so that it is still running when the
    // abort comes.
    setenv("VORTALY_DRIVES", Fixture::get().drives(abort ? 20 : 0).c_str(), 1);
    GuiHarness gui;
    Ref<VortalyApp> app = start(gui);
    Ref<ControlBox> box = app->controlBox();
    chooseTypes(gui, app, 1, 3);
    next(gui, app);
    chooseDrive(gui, box->sourceDrives(), kSource);
    next(gui, app);
    // The estimate's wait is modal and the index already names page 2.
    ASSERT_EQ(box->currentPage(), 2u);
    EXPECT_EQ(app->pageIndex(), 2u);
    Ref<ImageSelector> page = box->targetImages();
    chooseRow(gui, page->placeList(), placeRow(page, kPlaces, 0, "P"));
    retype(gui, page->nameField(), abort ? "stopped" : "whole");
    // Used areas only: the image of the whole partitions would not fit.
    gui.click(Ref<Comp>(page->sparsaButton()));
    ASSERT_TRUE(page->isSparsaChecked());
    gui.runUntilIdle();
    if (!abort) gui.snapshot(shot("page2-dstimage"));
    next(gui, app);
    ASSERT_EQ(box->currentPage(), 3u);
    if (!abort) gui.snapshot(shot("page3-options-d2i"));
    copyToTheTable(gui, app, abort ? "d2i-abort" : "d2i", abort);
    if (abort) {
      EXPECT_FALSE(app->statusData()->copyPassDone);
      before_ = sums();
    }
  }
  // The place's volume itself is sound.
  const std::vector<apptest::Part> parts = apptest::layoutOf(Fixture::get().path(kPlaces));
  ASSERT_FALSE(parts.empty());
  const std::string vol = Fixture::get().dir().file("place.vol");
  ASSERT_EQ(run("dd if=" + shellQuote(Fixture::get().path(kPlaces)) + " of=" + shellQuote(vol) + " bs=512 skip=" +
                std::to_string(parts[0].start) + " count=" + std::to_string(parts[0].size) + " status=none"),
            0);
  EXPECT_EQ(run("fsck.fat -n " + shellQuote(vol) + " >/dev/null 2>&1"), 0);
  run("rm -f " + shellQuote(vol));
}

TEST_P(WizardPages, ImageToDrive) {
  Fixture::get().renew(kPlaces);
  Fixture::get().renew(kBlank2);
  Fixture::get().makeImage("restore");
  GuiHarness gui;
  Ref<VortalyApp> app = start(gui);
  Ref<ControlBox> box = app->controlBox();
  chooseTypes(gui, app, 3, 1);
  next(gui, app);
  Ref<ImageSelector> page = box->sourceImages();
  chooseRow(gui, page->placeList(), placeRow(page, kPlaces, 0, "P"));
  ASSERT_TRUE(stepUntil(gui, [&] { return page->imageList()->rowCount() > 0; }, 10));
  u32 row = kAllOnes32;
  for (u32 r = 0; r < page->imageList()->rowCount(); ++r)
    if (page->imageList()->rowText(r)->str().find("restore") != std::string::npos) row = r;
  ASSERT_NE(row, kAllOnes32);
  chooseRow(gui, page->imageList(), row);
  gui.snapshot(shot("page1-srcimage"));
  next(gui, app);
  chooseDrive(gui, box->targetDrivesPage(), kBlank2);
  next(gui, app);
  copyToTheTable(gui, app, "i2d");
  expectRestored(kBlank2);
}

// An image of several data partitions restored to a partition: the list
// opens; a cancel keeps page 1, the partition chosen is the one restored.
TEST_P(WizardPages, ImageToPartitionAsksWhichPartition) {
  Fixture::get().renew(kPlaces);
  Fixture::get().renew(kParts);
  Fixture::get().makeImage("several");
  GuiHarness gui;
  Ref<VortalyApp> app = start(gui);
  Ref<ControlBox> box = app->controlBox();
  chooseTypes(gui, app, 3, 2);
  next(gui, app);
  Ref<ImageSelector> page = box->sourceImages();
  chooseRow(gui, page->placeList(), placeRow(page, kPlaces, 0, "P"));
  u32 row = kAllOnes32;
  for (u32 r = 0; r < page->imageList()->rowCount(); ++r)
    if (page->imageList()->rowText(r)->str().find("several") != std::string::npos) row = r;
  ASSERT_NE(row, kAllOnes32);
  chooseRow(gui, page->imageList(), row);
  for (bool cancel : {true, false}) {
    gui.click(Ref<Comp>(box->nextButton()));
    Ref<ListSelectDialog> list = ListSelectDialog::current();
    ASSERT_TRUE(list);
    ASSERT_TRUE(list->window()->isShown());
    if (cancel) {
      gui.snapshot(shot("list-select"));
      gui.key(HostKey::Escape);
      EXPECT_FALSE(list->window()->isShown());
      EXPECT_EQ(box->currentPage(), 1u);
      EXPECT_EQ(app->pageIndex(), 1u);
      EXPECT_EQ(app->copyWorker()->imageElement(), -1);
      continue;
    }
    // The third data partition, the FAT16 volume, by the keys.
    const Rect s = list->list()->screenBounds(), r0 = list->list()->rowRect(0);
    gui.click(Point(s.l + 12, s.t + r0.t + r0.height() / 2));
    gui.key(HostKey::Down);
    gui.key(HostKey::Down);
    gui.key(HostKey::Enter);
    gui.runUntilIdle();
  }
  ASSERT_EQ(box->currentPage(), 2u);
  EXPECT_EQ(app->copyWorker()->imageElement(), 2);
  chooseRow(gui, box->targetParts()->list(), partRow(box->targetParts(), kParts, 0, "G"));
  next(gui, app);
  copyToTheTable(gui, app, "i2p");
  const std::vector<apptest::Part> parts = apptest::layoutOf(Fixture::get().path(kParts));
  ASSERT_FALSE(parts.empty());
  EXPECT_TRUE(volumeIntact(kParts, 3, parts[0].start));
}

INSTANTIATE_TEST_SUITE_P(Roads, WizardPages,
                         ::testing::Values(Road{"hosted", nullptr}, Road{"boot", "boot"}),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });
