/*
 * Builds one page of a drive list, its switches, a speed test button and an information table, and
 * translates between list rows and drive database indices. Hosted on Windows, a map filled beside
 * the list gives each row's index; otherwise the row number is the index. A refill drops the
 * selection and then works out again which rows may be chosen. List events reach the page through
 * a weak relay, and those that are not dealt with earlier refresh the table and the speed button
 * before the owner is told.
 */
#include "wizard/driveselector.h"

#include "app/entry.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "dialogs/infotable.h"
#include "dialogs/speedtest.h"
#include "platform/text/stdio.h"
#include "wizard/weaklistener.h"

namespace Orvane14 {

namespace {

// For printing only: an index of 0xFFFFFFFF appears as -1 in the diagnostic lines.
s32 signedIndex(u32 v) { return static_cast<s32>(v); }

bool isUnset(const Ref<String>& s) { return !s || s->isEmpty() || s->equalsIgnoreCase("n/a"); }

// A volume's row under its physical drive: its letter, its name, its file
// system and its size, and a mark for a volume that spans several extents
// or lies on a dynamic disk.
Ref<String> volumeRowText(const Ref<Drive>& v) {
  // For drive number 2 with the name Data and the file system NTFS, the row is eight spaces, then
  // "C:  'Data' - NTFS - " and the size. The indent sets volumes off from the physical drive above
  // them.
  std::string t(8, ' ');
  const s32 nr = v->w32GetWindowsDriveNr();
  // Numbers outside 0 to 25 have no letter, so the row shows a question mark instead of a
  // character past Z.
  t += (nr >= 0 && nr < 26) ? static_cast<char>('A' + nr) : '?';
  t += ":  ";
  const Ref<String> name = v->name();
  if (isUnset(name)) t += "[" + catalogText(344)->str() + "] - ";
  else t += "'" + name->str() + "' - ";
  const Ref<String> fs = v->fileSystem();
  if (!isUnset(fs)) t += fs->str() + " - ";
  t += sizeCellText(v->blockCount(), v->blockSize())->str();
  const Ref<Drive> phys = v->physicalDrive();
  if (v->extentCount() > 1 || (phys && phys->isDynamic())) t += " - DYN";
  return String::create(std::move(t));
}

}  // namespace

// Construction has two steps because construct makes a Ref to the page itself, which needs an
// object that a Ref already holds. It also calls virtual methods, which would not reach an
// override from inside the constructor.
Ref<DriveSelector> DriveSelector::create(const Ref<PageOwner>& owner, bool mode) {
  Ref<DriveSelector> s(new DriveSelector(owner, mode));
  s->construct();
  return s;
}

DriveSelector::DriveSelector(const Ref<PageOwner>& owner, bool mode)
    : mode_(mode), hosted_(isHostedOnWindows()), owner_(owner) {}

DriveSelector::~DriveSelector() = default;

void DriveSelector::construct() {
  top_ = buildPage(mode_);
  // The list and the switches hold their listeners: a relay that holds the
  // page weakly keeps them from holding the page alive.
  relay_ = WeakListener::create(Ref<EventListener>(this));
  list_->listeners()->add(relay_);
  if (showVolumes_) showVolumes_->actionListeners()->add(relay_);
  if (plurex_) plurex_->actionListeners()->add(relay_);
  speedButton_->actionListeners()->add(relay_);
  // Comes after the widgets exist: filling reads the show-volumes switch and updates the table and
  // the speed button.
  fillDriveList();
  updateRowStates();
}

// The list and the switches go into the parts, and the shared builder adds the rest. A switch that
// does not apply stays null, so its users test for null first.
Ref<Container> DriveSelector::buildPage(bool mode) {
  selector::PageParts parts;
  parts.list = TextList::create(false);
  if (hosted_) parts.listSwitch = selector::createSwitch(catalogText(343));
  if (mode) parts.plurex = selector::createSwitch(str("Plurex"));
  Ref<Container> top = selector::buildPage(parts);
  list_ = parts.list;
  view_ = parts.view;
  scrollView_ = parts.scrollView;
  showVolumes_ = parts.listSwitch;
  plurex_ = parts.plurex;
  speedButton_ = parts.speedButton;
  infoTable_ = parts.infoTable;
  return top;
}

Ref<InfoTable> DriveSelector::infoTable() const { return infoTable_; }

// With volumes shown, the hosted map might hold 0, 2, 3, 1: row 3 then stands for drive 1.
// Otherwise the bound on the drive count makes the "no drives" line give kNone.
u32 DriveSelector::rowDrive(u32 row) const {
  if (hosted_) return row < rowDrive_.size() ? rowDrive_[row] : kNone;
  return row < KivHW::driveCount() ? row : kNone;
}

u32 DriveSelector::selectedDrive() {
  const s32 row = list_->selected();
  if (row < 0 || KivHW::driveCount() == 0) return kNone;
  const u32 drive = rowDrive(static_cast<u32>(row));
  if (hosted_)
    StdIO::stdOutPrinter()->print("listIndex = ").print(row).print(", drive = ").print(signedIndex(drive)).endl();
  return drive;
}

// Selects by database index. An index that no row stands for, such as a volume while volumes are
// hidden, clears the selection, and each way out brings the speed button up to date.
void DriveSelector::selectDrive(u32 drive) {
  if (drive == kNone) {
    list_->select(-1);
    updateSpeedButton();
    return;
  }
  if (!hosted_) {
    list_->select(drive < list_->rowCount() ? static_cast<s32>(drive) : -1);
    updateSpeedButton();
    return;
  }
  for (u32 r = 0; r < rowDrive_.size(); ++r)
    if (rowDrive_[r] == drive) {
      list_->select(static_cast<s32>(r));
      updateSpeedButton();
      return;
    }
  list_->select(-1);
  updateSpeedButton();
}

Ref<TVector<u32>> DriveSelector::selectedDrives(bool sorted) {
  Ref<TVector<u32>> rows = list_->selectedRows();
  if (sorted) rows = sortIndices(rows);
  Ref<TVector<u32>> out = TVector<u32>::create();
  for (u32 row : *rows) {
    const u32 d = rowDrive(row);
    // A row that stands for no drive is dropped, so the result can be shorter than the list's
    // selection.
    if (d != kNone) out->append(d);
  }
  return out;
}

// Passing kNone lifts the exclusion, as no drive row has that index.
void DriveSelector::setExcluded(u32 drive) {
  excluded_ = drive;
  updateRowStates();
}

void DriveSelector::clearDriveList() {
  while (list_->rowCount() > 0) list_->removeRow(0);
}

// Adds to the list only. In hosted mode a matching entry must go into rowDrive_ for each line, or
// later rows would stand for the wrong drives.
void DriveSelector::addLine(const Ref<String>& text) { list_->addRow(text); }

void DriveSelector::fillDriveList() {
  clearDriveList();
  const u32 count = KivHW::driveCount();
  const u64 largest = KivHW::maxDriveSize();
  bool any = false;
  if (!hosted_) {
    for (u32 i = 0; i < count; ++i) addLine(driveRowText(KivHW::drive(i), i, count, largest));
    any = count > 0;
  } else {
    // Emptied together with the list, so that entry r belongs to row r again.
    rowDrive_.clear();
    const bool volumes = showVolumes();
    const u32 physical = KivHW::physicalCount();
    for (u32 p = 0; p < physical; ++p) {
      Ref<Drive> drive = KivHW::physicalDrive(p);
      if (!drive) continue;
      addLine(driveRowText(drive, p, count, largest));
      rowDrive_.push_back(static_cast<u32>(KivHW::indexOf(drive)));
      any = true;
      if (!volumes) continue;
      const u32 logical = KivHW::logicalCount();
      for (u32 l = 0; l < logical; ++l) {
        Ref<Drive> v = KivHW::logicalDrive(l);
        if (!v || !v->sharesDisk(drive)) continue;
        addLine(volumeRowText(v));
        // The new row is the last one, hence the count less one. updateRowStates reaches the same
        // result later, because the row's drive is logical.
        list_->setRowEnabled(list_->rowCount() - 1, false);
        rowDrive_.push_back(static_cast<u32>(KivHW::indexOf(v)));
      }
    }
  }
  if (any) {
    // Nothing is selected after a fill, so the table starts with the first drive.
    showDriveInfo(hosted_ ? KivHW::physicalDrive(0) : KivHW::drive(0));
  } else {
    addLine(catalogText(89));
    // The message line takes a map entry as well, which keeps map and list the same length.
    if (hosted_) rowDrive_.push_back(kNone);
  }
  list_->select(-1);
  updateRowStates();
}

// Relies on the states set by updateRowStates. With no drives the message line is disabled, so the
// answer is false.
bool DriveSelector::hasSelectableRow() {
  for (u32 r = 0; r < list_->rowCount(); ++r)
    if (list_->isRowEnabled(r)) return true;
  return false;
}

void DriveSelector::showDriveInfo(const Ref<Drive>& drive) { selector::fillInfoTable(infoTable_, drive); }

void DriveSelector::updateRowStates() {
  Ref<Drive> excluded = excluded_ != kNone ? KivHW::drive(excluded_) : nullptr;
  for (u32 r = 0; r < list_->rowCount(); ++r) {
    const u32 d = rowDrive(r);
    // The line that says there are no drives stands for none: it can never
    // be chosen.
    bool enabled = d != kNone;
    if (enabled && hosted_) {
      Ref<Drive> drive = KivHW::drive(d);
      // Hosted, the whole disk is ruled out and not just one index: if the excluded entry is a
      // volume, the physical drive it lies on is turned off too.
      if (!drive || drive->isLogical()) enabled = false;
      else if (excluded_ != kNone && (d == excluded_ || (excluded && excluded->sharesDisk(drive)))) enabled = false;
    } else if (enabled) {
      // With nothing excluded, excluded_ is kNone and differs from the index of every real row, so
      // all of them stay on.
      enabled = d != excluded_;
    }
    list_->setRowEnabled(r, enabled);
  }
  // A row turned off lost its selection.
  updateSpeedButton();
}

void DriveSelector::setShowVolumes(bool on) {
  if (showVolumes_) showVolumes_->setChecked(on);
}

bool DriveSelector::showVolumes() const { return showVolumes_ && showVolumes_->isChecked(); }

void DriveSelector::notifyOwner() {
  if (Ref<PageOwner> owner = owner_.lock()) owner->selectionChanged();
}

bool DriveSelector::plurexOn() const { return mode_ && plurex_ && plurex_->isChecked(); }

void DriveSelector::updateSpeedButton() {
  if (!speedButton_) return;
  // The selected row's drive, without the diagnostic line that
  // selectedDrive writes: this runs at every event.
  const s32 row = list_->selected();
  // With Plurex on, the whole selection decides; otherwise the single row does. The test for a
  // negative row comes before the cast, which would turn -1 into a huge row number.
  const bool on = plurexOn() ? static_cast<bool>(selector::measurableDrives(selectedDrives(true)))
                             : row >= 0 && selector::measurableDrive(rowDrive(static_cast<u32>(row)));
  speedButton_->setEnabled(on);
}

void DriveSelector::startSpeedTestOfSelection() {
  selector::startSpeedTestOf(selector::frameOf(top_), selectedDrives(true), plurexOn(), selectedDrive(), false);
}

// The order of the tests matters: the show-volumes switch, the speed button and focus changes
// return early, while everything else falls through to the refresh and the owner's notification at
// the end.
void DriveSelector::handle(const Ref<Event>& e) {
  Ref<CheckButtonEv> check = CheckButtonEv::cast(e);
  if (check && showVolumes_ && check->button() == Ref<CheckButtonInt>(showVolumes_)) {
    // The drive is remembered by index because rows move: with two volumes under drive 0, drive 1
    // goes from row 1 to row 3. It must be read before the refill, which clears the selection.
    const u32 drive = selectedDrive();
    const u32 excluded = excluded_;
    StdIO::stdOutPrinter()->print("_drive = ").print(signedIndex(drive)).endl();
    StdIO::stdOutPrinter()->print("_forbidden = ").print(signedIndex(excluded)).endl();
    fillDriveList();
    updateRowStates();
    selectDrive(drive);
    setExcluded(excluded);
    StdIO::stdOutPrinter()->print("drive = ").print(signedIndex(selectedDrive())).endl();
    StdIO::stdOutPrinter()->print("forbidden = ").print(signedIndex(excluded_)).endl();
    return;
  }
  if (Ref<ButtonEv> button = ButtonEv::cast(e); button && button->button().get() == speedButton_.get()) {
    if (button->type() == ButtonEv::kClicked) startSpeedTestOfSelection();
    return;
  }
  if (Ref<FocusEv> focus = FocusEv::cast(e)) {
    selector::followListFocus(scrollView_, list_, focus->type() == FocusEv::kGained);
    return;
  }
  // Does not return, since the same event may have changed the selection that is read below.
  if (Ref<MouseEv> mouse = MouseEv::cast(e); mouse && mouse->type() == 0) list_->requestFocus();
  if (check && plurex_ && check->button() == Ref<CheckButtonInt>(plurex_)) {
    if (check->id() == CheckButtonEv::kChecked) {
      list_->setMultiSelection(true);
    } else {
      list_->setMultiSelection(false);
      // Back in single selection, the rows picked for Plurex are dropped and the user chooses
      // afresh.
      list_->select(-1);
    }
  }
  // Left unsorted, so the table follows the last entry in the list's own order. For rows 3 and
  // then 1 it shows row 1's drive, where sorting would give row 3's. With no selection the table
  // keeps what it had.
  Ref<TVector<u32>> drives = selectedDrives(false);
  if (drives->count() > 0) {
    if (Ref<Drive> d = KivHW::drive(drives->at(drives->count() - 1))) showDriveInfo(d);
  }
  updateSpeedButton();
  notifyOwner();
}

}  // namespace Orvane14
