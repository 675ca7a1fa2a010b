/*
 * Turns the drive database into list rows and translates between those rows and the places they
 * stand for. fillDriveList builds the rows and the mapping tables in one pass, and the selection
 * methods decode rows through rowToPartition, so a row added without its table entry would shift
 * the places after it. Widget events reach handle through one shared relay; a changed selection
 * refreshes the information table and the speed button before the owner is told. Page layout,
 * table contents and the speed test come from the shared selector functions.
 */
#include "wizard/partselector.h"

#include <algorithm>

#include "app/drivepartition.h"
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

// Entries of the partition list that stand for no table entry: free space,
// the whole disk, a volume without a table.
constexpr u8 kFreeSpace = 0x30, kWholeDisk = 0x31, kSuperFloppy = 0x32;

// A name or file system reading "n/a" in any letter case counts as missing, like a null or empty
// one.
bool isUnset(const Ref<String>& s) { return !s || s->isEmpty() || s->equalsIgnoreCase("n/a"); }

// Without the font the width is 0, so measuring labels does not depend on the resources being
// loaded.
u32 widthOf(const std::string& s) { return Res::fontB7 ? Res::fontB7->textWidth(s) : 0; }

Ref<String> noNameLabel() { return String::create("[" + catalogText(344)->str() + "]"); }

Ref<String> quoted(const Ref<String>& s) { return String::create("'" + s->str() + "'"); }

}  // namespace

Ref<PartSelector> PartSelector::create(const Ref<PageOwner>& owner, bool mode) {
  Ref<PartSelector> s(new PartSelector(owner, mode));
  // Runs once s holds a reference, because construct() itself makes a Ref to the object for the
  // relay.
  s->construct();
  return s;
}

PartSelector::PartSelector(const Ref<PageOwner>& owner, bool mode)
    : mode_(mode), hosted_(isHostedOnWindows()), owner_(owner) {}

PartSelector::~PartSelector() = default;

void PartSelector::construct() {
  // The page comes first: it sets the widget members that the listener calls and fillDriveList
  // below work on.
  top_ = buildPage(mode_);
  // One relay serves every widget, so handle has to tell the senders apart by event type and
  // button.
  relay_ = WeakListener::create(Ref<EventListener>(this));
  list_->listeners()->add(relay_);
  if (showPartitions_) showPartitions_->actionListeners()->add(relay_);
  if (plurex_) plurex_->actionListeners()->add(relay_);
  speedButton_->actionListeners()->add(relay_);
  fillDriveList();
}

Ref<Container> PartSelector::buildPage(bool mode) {
  selector::PageParts parts;
  parts.list = TextList::create();
  // The two switches are optional: this one exists only hosted, the Plurex one only on the target
  // page. Their members stay null otherwise, which is why later uses test them first.
  if (hosted_) parts.listSwitch = selector::createSwitch(catalogText(342));
  if (mode) parts.plurex = selector::createSwitch(str("Plurex"));
  Ref<Container> top = selector::buildPage(parts);
  list_ = parts.list;
  view_ = parts.view;
  scrollView_ = parts.scrollView;
  showPartitions_ = parts.listSwitch;
  plurex_ = parts.plurex;
  speedButton_ = parts.speedButton;
  infoTable_ = parts.infoTable;
  return top;
}

Ref<InfoTable> PartSelector::infoTable() const { return infoTable_; }

// False only hosted with the switch off; code that runs when this is false may therefore rely on
// rowPlace_ being in use.
bool PartSelector::partitionMode() const { return !hosted_ || showPartitions(); }

// Hosted, the place is looked up directly. On the boot road it is computed: if drive 0 has two
// partitions and sits at row 0, drive 1 sits at row 3, so row 4 gives s = 3 and place (1, 0).
// Drive rows and rows past the end give an empty place.
PartSelector::Place PartSelector::rowToPartition(u32 row) const {
  if (hosted_) return row < rowPlace_.size() ? rowPlace_[row] : Place{};
  for (u32 d = 0; d < driveRows_.size(); ++d) {
    const u32 s = driveRows_[d];
    if (row > s && row <= s + partitionCounts_[d]) return Place{d, row - s - 1};
  }
  return Place{};
}

u32 PartSelector::partitionToRow(u32 drive, u32 partition) const {
  // Needed hosted, where drive rows are stored as empty places: a search for (kNone, kNone) would
  // otherwise find the first of them.
  if (drive == kNone) return kNone;
  if (hosted_) {
    const Place want{drive, partition};
    // The first match wins, which matters for a volume listed under more than one drive.
    for (u32 r = 0; r < rowPlace_.size(); ++r)
      if (rowPlace_[r] == want) return r;
    return kNone;
  }
  if (drive >= driveRows_.size() || partition == kNone || partition >= partitionCounts_[drive]) return kNone;
  // The extra 1 steps over the drive's own row: drive 1 at row 3 with partition 0 gives row 4.
  return driveRows_[drive] + 1 + partition;
}

void PartSelector::selectRow(u32 drive, u32 partition) {
  const u32 row = partitionToRow(drive, partition);
  // The list takes -1 for no selection, so kNone is translated instead of being cast.
  list_->select(row == kNone ? -1 : static_cast<s32>(row));
  updateSpeedButton();
}

Ref<TVector<u32>> PartSelector::selectedRows(bool sorted) {
  Ref<TVector<u32>> rows = list_->selectedRows();
  return sorted ? sortIndices(rows) : rows;
}

u32 PartSelector::selectedPartition() {
  const s32 row = list_->selected();
  // With an empty database the list holds only the message row, which stands for no partition.
  if (row < 0 || KivHW::driveCount() == 0) return kNone;
  return rowToPartition(static_cast<u32>(row)).partition;
}

u32 PartSelector::selectedDrive() {
  const s32 row = list_->selected();
  if (row < 0 || KivHW::driveCount() == 0) return kNone;
  return rowToPartition(static_cast<u32>(row)).drive;
}

Ref<TVector<u32>> PartSelector::selectedPartitions(bool sorted) {
  Ref<TVector<u32>> out = TVector<u32>::create();
  const Ref<TVector<u32>> rows = selectedRows(sorted);
  for (u32 row : *rows) {
    const Place p = rowToPartition(row);
    // The test is on the drive, not the partition: a volume has partition kNone but must still add
    // an entry. selectedDrives skips by the same test, so for the same argument entry i of both
    // results comes from the same row.
    if (p.drive != kNone) out->append(p.partition);
  }
  return out;
}

Ref<TVector<u32>> PartSelector::selectedDrives(bool sorted) {
  Ref<TVector<u32>> out = TVector<u32>::create();
  const Ref<TVector<u32>> rows = selectedRows(sorted);
  for (u32 row : *rows) {
    const Place p = rowToPartition(row);
    if (p.drive != kNone) out->append(p.drive);
  }
  return out;
}

void PartSelector::setExcluded(u32 drive, u32 partition) {
  const Place want{drive, partition};
  // An unchanged exclusion needs no pass over the rows.
  if (want == excluded_) return;
  excluded_ = want;
  updateRowStates();
  updateSpeedButton();
}

// Removes the rows only; fillDriveList empties the mapping tables straight afterwards.
void PartSelector::clearDriveList() {
  while (list_->rowCount() > 0) list_->removeRow(0);
}

void PartSelector::fillDriveList() {
  clearDriveList();
  rowPlace_.clear();
  driveRows_.clear();
  partitionCounts_.clear();
  const u32 count = KivHW::driveCount();
  const u64 largest = KivHW::maxDriveSize();
  const u64 largestPartition = KivHW::maxPartitionSize();
  const bool partitions = partitionMode();

  // The drives the list is made of: every drive of the database on the
  // boot road, the physical drives hosted.
  std::vector<Ref<Drive>> drives;
  if (hosted_) {
    for (u32 p = 0; p < KivHW::physicalCount(); ++p)
      if (Ref<Drive> d = KivHW::physicalDrive(p)) drives.push_back(d);
  } else {
    // A null drive is kept here, so that a position in this vector stays equal to the database
    // index that rowToPartition returns on the boot road.
    for (u32 i = 0; i < count; ++i) drives.push_back(KivHW::drive(i));
  }

  // Labels are padded to the widest, so that the columns after them line up.
  u32 labelWidth = widthOf(noNameLabel()->str());
  if (partitions) {
    for (const Ref<Drive>& d : drives) {
      if (!d) continue;
      for (u32 p = 0; p < d->partitionCount(); ++p) {
        Ref<DrivePartition> part = d->partition(p);
        Ref<String> label = part ? part->label() : nullptr;
        if (label && !label->isEmpty()) labelWidth = std::max(labelWidth, widthOf(quoted(label)->str()));
      }
    }
  } else {
    // Measures all volumes, not drive by drive, so the column lines up across the whole list.
    for (u32 l = 0; l < KivHW::logicalCount(); ++l) {
      Ref<Drive> v = KivHW::logicalDrive(l);
      Ref<String> name = v ? v->name() : nullptr;
      if (!isUnset(name)) labelWidth = std::max(labelWidth, widthOf(quoted(name)->str()));
    }
  }

  const std::string prefix = std::string(8, ' ') + catalogText(60)->str() + " ";
  // Padded to the width of the real prefix, so that entries without a partition of their own still
  // start their text in the same column.
  const Ref<String> blankPrefix = padText(String::create(std::string(8, ' ')), Res::fontB7, widthOf(prefix), false);
  Ref<Drive> firstDrive;
  for (u32 d = 0; d < drives.size(); ++d) {
    const Ref<Drive>& drive = drives[d];
    if (partitions) {
      const u32 n = drive ? drive->partitionCount() : 0;
      // Taken before the drive row is added, so it is that row's index; the partitions follow from
      // the next one.
      driveRows_.push_back(list_->rowCount());
      partitionCounts_.push_back(n);
      list_->addRow(catalogText(62)->concat(" ")->concat(driveRowText(drive, d, count, largest)));
      // Stays off for good: updateRowStates passes over drive rows in the partition modes.
      list_->setRowEnabled(list_->rowCount() - 1, false);
      if (hosted_) rowPlace_.push_back(Place{});
      for (u32 p = 0; p < n; ++p) {
        Ref<DrivePartition> part = drive->partition(p);
        Ref<String> label = part ? part->label() : nullptr;
        label = (label && !label->isEmpty()) ? quoted(label) : noNameLabel();
        label = padText(label, Res::fontB7, labelWidth, false);
        Ref<String> text = partitionRowText(part, p, n, largestPartition, label);
        const u8 type = part ? part->type() : 0;
        const bool pseudo = type == kFreeSpace || type == kWholeDisk || type == kSuperFloppy;
        list_->addRow((pseudo ? blankPrefix : String::create(prefix))->concat(text));
        if (!firstDrive) firstDrive = drive;
        // Hosted, the position among the physical drives need not be the database index, so the
        // index is asked for.
        if (hosted_) rowPlace_.push_back(Place{static_cast<u32>(KivHW::indexOf(drive)), p});
      }
    } else {
      list_->addRow(driveRowText(drive, d, count, largest));
      list_->setRowEnabled(list_->rowCount() - 1, false);
      // No test of hosted_ is needed, since volumes are listed only hosted.
      rowPlace_.push_back(Place{});
      for (u32 l = 0; l < KivHW::logicalCount(); ++l) {
        Ref<Drive> v = KivHW::logicalDrive(l);
        // A volume that shares several of the listed drives gets a row under each of them, all
        // with the same place.
        if (!v || !v->sharesDisk(drive)) continue;
        std::string t(8, ' ');
        const s32 nr = v->w32GetWindowsDriveNr();
        // Drive number 0 gives A and 2 gives C; a number outside 0 to 25 has no letter and shows a
        // question mark.
        t += (nr >= 0 && nr < 26) ? static_cast<char>('A' + nr) : '?';
        t += ":  ";
        const Ref<String> name = v->name();
        t += padText(isUnset(name) ? noNameLabel() : quoted(name), Res::fontB7, labelWidth, false)->str();
        t += " - ";
        const Ref<String> fs = v->fileSystem();
        if (!isUnset(fs)) t += fs->str() + " - ";
        t += sizeCellText(v->blockCount(), v->blockSize())->str();
        const Ref<Drive> phys = v->physicalDrive();
        // Marked when the volume has more than one extent or its physical drive is dynamic.
        if (v->extentCount() > 1 || (phys && phys->isDynamic())) t += " - DYN";
        StdIO::stdOutPrinter()->print(".\\kiv.partselector").print(" : ").print(u32{333}).print(t).endl();
        StdIO::stdOutPrinter()->print("ps bc = ").print(v->blockCount()).endl();
        StdIO::stdOutPrinter()->print("ps bs = ").print(v->blockSize()).endl();
        // Moves the text out of t, so the printing above has to come first.
        list_->addRow(String::create(std::move(t)));
        rowPlace_.push_back(Place{static_cast<u32>(KivHW::indexOf(v)), kNone});
      }
    }
  }
  if (drives.empty()) {
    list_->addRow(catalogText(89));
    // The line stands for no place: it can never be chosen.
    list_->setRowEnabled(list_->rowCount() - 1, false);
    if (hosted_) rowPlace_.push_back(Place{});
  } else if (firstDrive) {
    // Until something is chosen, the table shows the first drive that has a partition row; in
    // volume mode firstDrive stays null and the table is left as it was.
    showDriveInfo(firstDrive);
  }
  // The new rows know nothing of the exclusion, so it is applied again after each rebuild.
  updateRowStates();
  list_->select(-1);
  updateSpeedButton();
}

bool PartSelector::hasSelectableRow() {
  // Hosted, the answer is yes without looking at the rows.
  if (hosted_) return true;
  for (u32 r = 0; r < list_->rowCount(); ++r)
    if (rowToPartition(r).drive != kNone && list_->isRowEnabled(r)) return true;
  return false;
}

void PartSelector::showDriveInfo(const Ref<Drive>& drive) { selector::fillInfoTable(infoTable_, drive); }

void PartSelector::updateRowStates() {
  const Ref<Drive> excludedDrive = excluded_.drive != kNone ? KivHW::drive(excluded_.drive) : nullptr;
  if (!partitionMode()) {
    for (u32 r = 0; r < list_->rowCount(); ++r) {
      const Place p = rowToPartition(r);
      // Drive rows have an empty place and so are switched off here as well.
      bool enabled = p.drive != kNone && !(p == excluded_);
      // Excluding a whole physical drive also rules out each volume that lies on it, although the
      // volume has a database index of its own.
      if (enabled && excludedDrive && excluded_.partition == kNone && !excludedDrive->isLogical()) {
        Ref<Drive> v = KivHW::drive(p.drive);
        if (v && v->isLogical() && v->sharesDisk(excludedDrive)) enabled = false;
      }
      list_->setRowEnabled(r, enabled);
    }
    return;
  }
  Ref<DrivePartition> excludedPart;
  if (excludedDrive && excluded_.partition != kNone) excludedPart = excludedDrive->partition(excluded_.partition);
  for (u32 r = 0; r < list_->rowCount(); ++r) {
    const Place p = rowToPartition(r);
    if (p.drive == kNone) continue;  // drive rows keep their state
    bool enabled = true;
    // With the whole of drive 0 excluded, all its partitions go off; with (0, 1) excluded, only
    // partition 1 does by this test. An empty exclusion matches nothing, because p.drive is not
    // kNone here.
    if (p.drive == excluded_.drive && (excluded_.partition == kNone || p.partition == excluded_.partition)) {
      enabled = false;
    } else if (excludedPart) {
      Ref<Drive> d = KivHW::drive(p.drive);
      // Catches entries with another index or drive that cover some of the excluded partition's
      // space.
      if (d && excludedPart->overlaps(d->partition(p.partition))) enabled = false;
    }
    list_->setRowEnabled(r, enabled);
  }
}

void PartSelector::setShowPartitions(bool on) {
  if (showPartitions_) showPartitions_->setChecked(on);
}

bool PartSelector::showPartitions() const { return showPartitions_ && showPartitions_->isChecked(); }

void PartSelector::notifyOwner() {
  // The owner is held weakly, so the page does not keep it alive and stays silent once it is gone.
  if (Ref<PageOwner> owner = owner_.lock()) owner->selectionChanged();
}

bool PartSelector::plurexOn() const { return mode_ && plurex_ && plurex_->isChecked(); }

// The speed test reads whole drives: on the boot road the drive of the
// chosen partition, hosted the chosen volume.
void PartSelector::updateSpeedButton() {
  if (!speedButton_) return;
  // With Plurex on, one drive that cannot be measured turns the button off, since measurableDrives
  // then returns null; an empty selection does the same.
  speedButton_->setEnabled(plurexOn() ? static_cast<bool>(selector::measurableDrives(selectedDrives(true)))
                                      : static_cast<bool>(selector::measurableDrive(selectedDrive())));
}

void PartSelector::startSpeedTestOfSelection() {
  selector::startSpeedTestOf(selector::frameOf(top_), selectedDrives(true), plurexOn(), selectedDrive(), false);
}

// The show-partitions switch, the speed button and focus changes are dealt with and end here. What
// remains, including mouse events and the Plurex switch, goes on to refresh the table and notify
// the owner.
void PartSelector::handle(const Ref<Event>& e) {
  Ref<CheckButtonEv> check = CheckButtonEv::cast(e);
  if (check && showPartitions_ && check->button() == Ref<CheckButtonInt>(showPartitions_)) {
    fillDriveList();
    updateRowStates();
    updateSpeedButton();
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
  if (Ref<MouseEv> mouse = MouseEv::cast(e); mouse && mouse->type() == 0) list_->requestFocus();
  if (check && plurex_ && check->button() == Ref<CheckButtonInt>(plurex_)) {
    if (check->id() == CheckButtonEv::kChecked) {
      list_->setMultiSelection(true);
    } else {
      list_->setMultiSelection(false);
      // Several rows may still be chosen from before, so single selection starts with none.
      list_->select(-1);
    }
  }
  // Unsorted, so that the last entry follows the list's own order and not the row order; its drive
  // is the one shown.
  Ref<TVector<u32>> drives = selectedDrives(false);
  if (drives->count() > 0) {
    Ref<Drive> d = KivHW::drive(drives->at(drives->count() - 1));
    if (hosted_ && d && d->isLogical()) {
      // The table describes a device, so a volume is replaced by its physical drive when it has
      // one.
      if (Ref<Drive> phys = d->physicalDrive()) d = phys;
    }
    if (d) showDriveInfo(d);
  }
  updateSpeedButton();
  notifyOwner();
}

}  // namespace Orvane14
