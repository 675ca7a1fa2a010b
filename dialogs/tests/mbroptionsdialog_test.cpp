// The boot-repair options: what the dialog shows of the proposed record,
// that nothing but its execute button starts the repair, the geometry
// limits of the User fields, and the record it hands on.
#include "dialogs/mbroptionsdialog.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/drivepartition.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/sizetext.h"
#include "app/tests/app_testutil.h"
#include "dialogs/geometry.h"
#include "dialogs/tests/dialogtesting.h"
#include "engine/partition/parttypes.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using namespace Orvane14::testing;

namespace {

// Opens the boot-repair options with a proposed record and a mask of the steps the user may
// switch, works the panel through the harness, and compares the calls and the record that arrive
// at this listener. Executing hands over the edited record; cancel, Esc and the close box end in a
// status report. The window is shared by all openings and holds one current panel, so its place
// and visibility carry over from one opening to the next. Tests that end without an answer
// therefore hide it themselves. Comparing the whole list of calls also proves that nothing was
// called twice.
class RepairRecorder : public MbrDialogListener {
 public:
  void statusReport() override { calls.push_back("statusReport"); }
  void dialogExecuteMbrHelper(MbrHelperOptions opts, bool winAlert) override {
    calls.push_back(std::string("execute(") + (winAlert ? "1" : "0") + ")");
    record = opts;
  }
  std::vector<std::string> calls;
  MbrHelperOptions record{};
};

// The drive-to-drive proposal: signature, hidden sectors, LBA patch and
// volume ID on; the table's CHS values and the boot sector's geometry may
// be switched on; type and size are not the user's.
void driveToDrive(MbrHelperOptions* opts, MbrHelperOptions* mask) {
  *opts = MbrHelperOptions{};
  *mask = MbrHelperOptions{};
  // A member set in opts is a step proposed as on; the same member in mask lets the user switch
  // it. Set in both, the step starts checked and can be unchecked.
  opts->changeMBRWinIDAndBCD = mask->changeMBRWinIDAndBCD = 1;
  opts->adjustBSOffset = mask->adjustBSOffset = 1;
  opts->patchLBA = mask->patchLBA = 1;
  opts->changeTargetVolumeID = mask->changeTargetVolumeID = 1;
  // Set in the mask alone, these two start unchecked but can be switched on. Partition type and
  // resizing are in neither, so they stay off and disabled.
  mask->adjustMBRCHS = mask->adjustBSCHS = 1;
  opts->partitionType = 0x0c;
  opts->newSize = 4242;
  opts->chsCylinders[0] = 1024;
  opts->chsHeads[0] = 16;
  opts->chsSectors[0] = 63;
  // Just the first geometry is filled in by hand; this derives others from it. 1024 / 16 / 63
  // becomes 128 / 128 / 63 for Large, the same number of sectors, and 64 / 255 / 63 for LBA,
  // slightly fewer.
  translateGeometry(*opts);
}

// Opens the dialog with the drive-to-drive proposal. By default there is no target drive, so the
// type 0x07 and the size of 2048 blocks passed at the end have no partition to be compared with
// and are not shown.
Ref<MbrOptionsDialog> open(const Ref<Frame>& f, const Ref<RepairRecorder>& r, const Ref<Drive>& target = nullptr,
                           u32 part = MbrOptionsDialog::kWholeDrive) {
  MbrHelperOptions opts, mask;
  driveToDrive(&opts, &mask);
  return MbrOptionsDialog::create(f, opts, mask, r, nullptr, kAllOnes32, target, part, 0x07, 2048);
}

// Replaces a field's text by keys, as a user would. The click gives it the focus, End puts the
// caret behind the text, and eight Backspaces clear it, enough for the numbers of up to five
// digits used here. An empty text just clears the field. The field must be enabled, so the User
// mode has to be chosen first.
void setField(GuiHarness& gui, const Ref<InputFld>& f, const std::string& text) {
  gui.click(Ref<Comp>(f));
  gui.key(HostKey::End);
  for (int i = 0; i < 8; ++i) gui.key(HostKey::Backspace);
  gui.type(text);
}

}  // namespace

TEST(MbrOptionsDialog, ShowsTheProposalAndOnlyTheMaskedStepsCanChange) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<RepairRecorder> r(new RepairRecorder());
  Ref<MbrOptionsDialog> d = open(f, r);
  gui.runUntilIdle();
  ASSERT_TRUE(MbrOptionsDialog::window()->isShown());
  EXPECT_EQ(MbrOptionsDialog::window()->title()->str(), "T244");
  EXPECT_EQ(MbrOptionsDialog::window()->position(), Point(200, 140));
  EXPECT_GE(MbrOptionsDialog::window()->size().w, 320);
  EXPECT_GE(MbrOptionsDialog::window()->size().h, 240);
  // In the order of the buttons: type, resize, table CHS, signature, hidden sectors, boot sector
  // CHS, LBA patch, volume ID. Steps 2 and 5 are the two that are in the mask alone, hence
  // unchecked but enabled.
  const bool checked[8] = {false, false, false, true, true, false, true, true};
  const bool enabled[8] = {false, false, true, true, true, true, true, true};
  for (u32 i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // The eight labels are consecutive catalogue texts, 250 to 257.
    EXPECT_EQ(d->stepButton(i)->getText()->str(), NumberTexts::create()->text(250 + i)->str());
    EXPECT_EQ(d->stepButton(i)->isChecked(), checked[i]);
    EXPECT_EQ(d->stepButton(i)->isEnabled(), enabled[i]);
    // A step that cannot be switched is also drawn grey instead of black.
    EXPECT_EQ(d->stepButton(i)->foreground(), enabled[i] ? 0u : 0xC0C0C0u);
  }
  // A whole drive has no partition to describe.
  EXPECT_EQ(d->typeLine()->getText()->str(), "");
  EXPECT_EQ(d->sizeLine()->getText()->str(), "");
  // The fields start with the LBA geometry, disabled; no mode is chosen.
  for (u32 i = 0; i < 3; ++i) EXPECT_FALSE(d->geometryField(i)->isEnabled());
  EXPECT_EQ(d->geometryField(0)->text()->str(), "64");
  EXPECT_EQ(d->geometryField(1)->text()->str(), "255");
  EXPECT_EQ(d->geometryField(2)->text()->str(), "63");
  for (u32 i = 0; i < 4; ++i) EXPECT_FALSE(d->modeButton(i)->isSelected());
  // The window outlives this test's frame and panel, so it must not stay open for the next test.
  MbrOptionsDialog::window()->hide();
}

TEST(MbrOptionsDialog, PointerFocusAndOtherKeysStartNothing) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<RepairRecorder> r(new RepairRecorder());
  Ref<MbrOptionsDialog> d = open(f, r);
  gui.runUntilIdle();
  const Rect area = MbrOptionsDialog::window()->bounds();
  // The pointer over the whole dialog, a press and release on its
  // background, every focus stop and the keys that are no answer.
  for (s32 y = area.t; y <= area.b; y += 7)
    for (s32 x = area.l; x <= area.r; x += 23) gui.move(Point(x, y));
  // Four pixels in from the lower right corner there is only background.
  gui.click(Point(area.r - 4, area.b - 4));
  for (int i = 0; i < 25; ++i) gui.key(HostKey::Tab);
  for (int i = 0; i < 5; ++i) gui.key(HostKey::Tab, HostMods{true});
  gui.key(HostKey::Other, {}, 'a');
  gui.key(HostKey::Left);
  gui.key(HostKey::F1);
  gui.click(Ref<Comp>(d->stepButton(2)));  // a step toggled
  gui.key(HostKey::Space);                  // and back, by key
  EXPECT_TRUE(r->calls.empty());
  EXPECT_TRUE(MbrOptionsDialog::window()->isShown());
  // Esc is the cancel answer.
  gui.key(HostKey::Escape);
  // One entry exactly: all the input before added nothing, and Esc reported once.
  EXPECT_EQ(r->calls, std::vector<std::string>{"statusReport"});
  EXPECT_FALSE(MbrOptionsDialog::window()->isShown());
  // After an answer there is no current dialog, although the window itself still exists and can be
  // asked whether it is shown.
  EXPECT_EQ(MbrOptionsDialog::current(), nullptr);
}

TEST(MbrOptionsDialog, TheAnswersByClickKeyAndCloseBox) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  struct Case {
    const char* name;
    std::function<void(const Ref<MbrOptionsDialog>&)> answer;
    const char* call;
  } cases[] = {
      {"execute clicked", [&](auto d) { gui.click(Ref<Comp>(d->executeButton())); }, "execute(0)"},
      {"Enter on execute", [&](auto) { gui.key(HostKey::Enter); }, "execute(0)"},
      {"Space on execute", [&](auto) { gui.key(HostKey::Space); }, "execute(0)"},
      {"cancel clicked", [&](auto d) { gui.click(Ref<Comp>(d->cancelButton())); }, "statusReport"},
      {"Enter on cancel", [&](auto) { gui.key(HostKey::Tab); gui.key(HostKey::Enter); }, "statusReport"},
      {"the close box",
       [&](auto) {
         // This area is already in screen coordinates, so its middle can be clicked without adding
         // the window's position.
         const Rect box = MbrOptionsDialog::window()->closeBoxArea();
         gui.click(Point((box.l + box.r) / 2, (box.t + box.b) / 2));
       },
       "statusReport"},
  };
  // One harness and frame serve all cases. Each answer hides the window, and the next case opens
  // it again with its own recorder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<RepairRecorder> r(new RepairRecorder());
    Ref<MbrOptionsDialog> d = open(f, r);
    gui.runUntilIdle();
    // The execute button has the focus at opening.
    EXPECT_TRUE(d->executeButton()->isFocused());
    c.answer(d);
    EXPECT_EQ(r->calls, std::vector<std::string>{c.call});
    EXPECT_FALSE(MbrOptionsDialog::window()->isShown());
  }
}

TEST(MbrOptionsDialog, TheRecordWithoutAModeKeepsTheGeometriesAsGiven) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<RepairRecorder> r(new RepairRecorder());
  Ref<MbrOptionsDialog> d = open(f, r);
  gui.runUntilIdle();
  gui.click(Ref<Comp>(d->stepButton(2)));  // table CHS on
  gui.click(Ref<Comp>(d->stepButton(6)));  // LBA patch off
  gui.click(Ref<Comp>(d->stepButton(0)));  // disabled: stays off
  gui.click(Ref<Comp>(d->executeButton()));
  ASSERT_EQ(r->calls, std::vector<std::string>{"execute(0)"});
  // A second copy of the proposal gives the expected geometries, so the test does not repeat the
  // derived numbers.
  MbrHelperOptions want, mask;
  driveToDrive(&want, &mask);
  const MbrHelperOptions& got = r->record;
  // The steps come back as the buttons stood: the disabled one off despite its click, table CHS
  // switched on, the LBA patch switched off, and the untouched ones as proposed.
  EXPECT_EQ(u64{got.adjustPartitionType}, 0u);
  EXPECT_EQ(u64{got.resizePartition}, 0u);
  EXPECT_EQ(u64{got.adjustMBRCHS}, 1u);
  EXPECT_EQ(u64{got.changeMBRWinIDAndBCD}, 1u);
  EXPECT_EQ(u64{got.adjustBSOffset}, 1u);
  EXPECT_EQ(u64{got.adjustBSCHS}, 0u);
  EXPECT_EQ(u64{got.patchLBA}, 0u);
  EXPECT_EQ(u64{got.changeTargetVolumeID}, 1u);
  // Type and size pass through unchanged even though their steps are off.
  EXPECT_EQ(u64{got.partitionType}, 0x0cu);
  EXPECT_EQ(u64{got.newSize}, 4242u);
  // With no mode button pressed the mode stays at the proposal's 0.
  EXPECT_EQ(u64{got.chsMode}, 0u);
  // All four geometries return as they went in. The numbers shown in the disabled fields are not
  // written into any of them.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(u32{got.chsCylinders[i]}, u32{want.chsCylinders[i]}) << i;
    EXPECT_EQ(u32{got.chsHeads[i]}, u32{want.chsHeads[i]}) << i;
    EXPECT_EQ(u32{got.chsSectors[i]}, u32{want.chsSectors[i]}) << i;
  }
  EXPECT_EQ(u64{got.adjustDriver}, 0u);
}

// The highest values taken are 65535 cylinders, 255 heads and 63 sectors. Each refused case goes
// over just one of them, so a single bad field is enough to hold back the repair.
TEST(MbrOptionsDialog, UserGeometryAboveTheLimitsIsRefusedInTheDialog) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  struct Case {
    const char* c;
    const char* h;
    const char* s;
    bool accepted;
    // The numbers expected in the record, read for accepted cases only. Leading zeros do not
    // change the base: 00017 is 17, not an octal 15.
    u32 cylinders, heads, sectors;
  } cases[] = {
      {"65535", "255", "63", true, 65535, 255, 63},
      {"65536", "255", "63", false, 0, 0, 0},
      {"99999", "16", "63", false, 0, 0, 0},
      {"1024", "256", "63", false, 0, 0, 0},
      {"1024", "999", "63", false, 0, 0, 0},
      {"1024", "16", "64", false, 0, 0, 0},
      {"0", "0", "0", true, 0, 0, 0},  // 0: not set
      {"", "", "", true, 0, 0, 0},     // no number counts as 0
      {"00017", "002", "009", true, 17, 2, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.c) + "/" + c.h + "/" + c.s);
    Ref<RepairRecorder> r(new RepairRecorder());
    Ref<MbrOptionsDialog> d = open(f, r);
    gui.runUntilIdle();
    // Button 3 is the User mode. It has to come first, because the fields take no typing until it
    // enables them.
    gui.click(Ref<Comp>(d->modeButton(3)));
    for (u32 i = 0; i < 3; ++i) EXPECT_TRUE(d->geometryField(i)->isEnabled());
    setField(gui, d->geometryField(0), c.c);
    setField(gui, d->geometryField(1), c.h);
    setField(gui, d->geometryField(2), c.s);
    gui.click(Ref<Comp>(d->executeButton()));
    if (!c.accepted) {
      EXPECT_TRUE(r->calls.empty());
      // A refusal leaves the dialog open with its fields still editable, and the listener hears
      // nothing.
      EXPECT_TRUE(MbrOptionsDialog::window()->isShown());
      // Mended and taken on a second try.
      setField(gui, d->geometryField(0), "100");
      setField(gui, d->geometryField(1), "16");
      setField(gui, d->geometryField(2), "63");
      gui.click(Ref<Comp>(d->executeButton()));
      ASSERT_EQ(r->calls, std::vector<std::string>{"execute(0)"});
      EXPECT_EQ(u32{r->record.chsCylinders[3]}, 100u);
      // The checks below are for values taken at the first try.
      continue;
    }
    ASSERT_EQ(r->calls, std::vector<std::string>{"execute(0)"});
    // The mode is the number of the chosen button and also the place of its geometry: User values
    // land in slot 3.
    EXPECT_EQ(u32{r->record.chsMode}, 3u);
    EXPECT_EQ(u32{r->record.chsCylinders[3]}, c.cylinders);
    EXPECT_EQ(u32{r->record.chsHeads[3]}, c.heads);
    EXPECT_EQ(u32{r->record.chsSectors[3]}, c.sectors);
  }
}

TEST(MbrOptionsDialog, TheFieldsFollowTheModeAndANewPanelReplacesTheOld) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<RepairRecorder> r(new RepairRecorder());
  Ref<MbrOptionsDialog> d = open(f, r);
  gui.runUntilIdle();
  gui.click(Ref<Comp>(d->modeButton(1)));  // Large: 128 / 128 / 63
  EXPECT_EQ(d->geometryField(0)->text()->str(), "128");
  EXPECT_EQ(d->geometryField(1)->text()->str(), "128");
  // Choosing a fixed mode rewrites the fields but leaves them locked; they display its geometry
  // and are not for input.
  EXPECT_FALSE(d->geometryField(0)->isEnabled());
  gui.click(Ref<Comp>(d->modeButton(0)));  // Normal
  EXPECT_EQ(d->geometryField(0)->text()->str(), "1024");
  EXPECT_EQ(d->geometryField(1)->text()->str(), "16");

  // Moved while shown, opened again: the same window, where it was, with
  // the new panel only.
  MbrOptionsDialog::window()->setPosition(Point(150, 100));
  Ref<Dialog> w = MbrOptionsDialog::window();
  Ref<RepairRecorder> r2(new RepairRecorder());
  Ref<MbrOptionsDialog> d2 = open(f, r2);
  gui.runUntilIdle();
  EXPECT_EQ(MbrOptionsDialog::window().get(), w.get());
  // An opening over a shown window leaves it where the user moved it.
  EXPECT_EQ(w->position(), Point(150, 100));
  // The new panel takes the old one's place in the window instead of being added beside it.
  EXPECT_EQ(w->content()->count(), 1u);
  EXPECT_EQ(w->content()->at(0).get(), d2->panel().get());
  EXPECT_EQ(MbrOptionsDialog::current().get(), d2.get());
  // The old panel's buttons answer nothing any more; the new one answers
  // its own application.
  d->onEvent(ButtonEv::create(ButtonEv::kClicked, d->executeButton().get()));
  gui.click(Ref<Comp>(d2->cancelButton()));
  // The replaced panel's listener gets no call at all, not even a status report.
  EXPECT_TRUE(r->calls.empty());
  EXPECT_EQ(r2->calls, std::vector<std::string>{"statusReport"});
  // Hidden, it opens again at its place.
  open(f, r2);
  gui.runUntilIdle();
  // The cancel above had hidden the window. Opened from hidden, it goes back to 200, 140 and
  // forgets the place it was moved to.
  EXPECT_EQ(w->position(), Point(200, 140));
  w->hide();
}

TEST(MbrOptionsDialog, APartitionTargetShowsItsTypeAndSize) {
  testsupport::TempDir dir;
  const std::string disk = dir.file("t.img");
  // Makes a 16 MB disk image with one 8 MB FAT16 partition. The paths are quoted because they pass
  // through a shell.
  ASSERT_EQ(apptest::run("bash " + apptest::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") +
                         " -o " + apptest::shellQuote(disk) + " -s 16M -p fat16:8M --no-fill >/dev/null 2>&1"),
            0);
  // The variables must be set before the rescan, which finds the drives, and the wait must end
  // before drive 0 is asked for.
  setenv("VORTALY_DRIVES", disk.c_str(), 1);
  setenv("VORTALY_VOLUMES", "", 1);
  KivHW::requestRescan();
  KivHW::waitReady();
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<Drive> drive = KivHW::drive(0);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(drive->partition(0));
  MbrHelperOptions opts, mask;
  // The reverse of the drive-to-drive proposal: here type and resizing are proposed and may be
  // switched.
  opts.adjustPartitionType = mask.adjustPartitionType = 1;
  opts.resizePartition = mask.resizePartition = 1;
  Ref<RepairRecorder> r(new RepairRecorder());
  Ref<MbrOptionsDialog> d =
      MbrOptionsDialog::create(f, opts, mask, r, nullptr, kAllOnes32, drive, 0, 0x0e, 8192);
  gui.runUntilIdle();
  // First the type the partition has on the disk, 0x06, then the one to be set, 0x0E, each with
  // its name.
  EXPECT_EQ(d->typeLine()->getText()->str(), "T258: 0x06 (" + std::string(partitionTypeName(6)) + "), T259: 0x0E (" +
                                                 std::string(partitionTypeName(0x0e)) + ")");
  const Ref<DrivePartition> p = drive->partition(0);
  // The present size is counted in the partition's own blocks, the new one in blocks of 512 bytes:
  // 8192 of them are 4 MB, half of what was made.
  EXPECT_EQ(d->sizeLine()->getText()->str(), "T258: " + sizeCellText(p->blockCount(), p->blockSize())->str() +
                                                 ", T259: " + sizeCellText(8192, 512)->str());
  EXPECT_TRUE(d->stepButton(1)->isEnabled());
  // A partition index the drive does not have: no lines, no resizing.
  Ref<MbrOptionsDialog> d2 = MbrOptionsDialog::create(f, opts, mask, r, nullptr, kAllOnes32, drive, 7, 0x0e, 8192);
  gui.runUntilIdle();
  EXPECT_EQ(d2->typeLine()->getText()->str(), "");
  EXPECT_EQ(d2->sizeLine()->getText()->str(), "");
  // The mask allows resizing, but without an existing partition the step is disabled all the same.
  EXPECT_FALSE(d2->stepButton(1)->isEnabled());
  MbrOptionsDialog::window()->hide();
  // Without the variables a new scan forgets the temporary disk, so later tests do not find it.
  // This runs before the directory goes away at the end of the scope.
  unsetenv("VORTALY_DRIVES");
  unsetenv("VORTALY_VOLUMES");
  KivHW::requestRescan();
  KivHW::waitReady();
}

TEST(MbrOptionsDialog, Screenshot) {
  GuiHarness gui;
  // The catalogue is global. It is kept here and put back at the end, so that this test leaves
  // later ones the texts they would have had.
  const Ref<TextTable> old = textCatalog;
  ASSERT_TRUE(loadResources());
  Ref<Frame> f = shownMain();
  Ref<RepairRecorder> r(new RepairRecorder());
  Ref<MbrOptionsDialog> d = open(f, r);
  gui.runUntilIdle();
  // Choosing a mode makes the picture show a selected button, which the dialog does not have at
  // opening.
  gui.click(Ref<Comp>(d->modeButton(2)));
  EXPECT_FALSE(gui.snapshot("mbr-options").empty());
  MbrOptionsDialog::window()->hide();
  textCatalog = old;
}
