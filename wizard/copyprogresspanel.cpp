/*
 * Shows the state of a running copy and animates a picture while it lasts. The constructor builds
 * all widgets, and the setters then write straight into them, so nothing is computed or cached
 * here. Callers address a value by its row number; where that row stands on the screen is settled
 * once, while the two tables are filled. Timer ticks come back through a listener to handle(),
 * which advances the animation as long as running_ is set.
 */
#include "wizard/copyprogresspanel.h"

#include <string>

#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "platform/gui/layout.h"
#include "wizard/weaklistener.h"

namespace Orvane14 {

namespace {

constexpr u32 kWhite = 0xFFFFFF;
constexpr u32 kValueGround = 0x306090;
constexpr u32 kAnimationMs = 100;
constexpr s32 kValueWidth = 84;  // room for "9,999,999,999" and a time
constexpr s32 kBarWidth = 420;

// The rows' keys, row 0 to 7 (the application fills the rows in this
// sense); row i has the text txtSectorsDone + i.
enum : u32 {
  txtSectorsDone = 12,
  txtBufferSize = 13,
  txtReadErrors = 14,
  txtWriteErrors = 15,
  txtElapsed = 16,
  txtRemaining = 17,
  txtSpeed = 18,
  txtVerifyErrors = 19,
};
// fillKeys() adds the row number to the first text number, so the eight must stay consecutive: 19
// - 12 + 1 = 8. A new row needs a text, a new kRows and a place in one of the lists below.
static_assert(txtVerifyErrors - txtSectorsDone + 1 == CopyProgressPanel::kRows);

// The rows of each table, top to bottom.
constexpr u32 kRowsA[4] = {0, 2, 3, 7};
// Together the two lists must name each row from 0 to 7 once. A row left out would have no cell in
// values_, and the row setters would then work on null.
constexpr u32 kRowsB[4] = {4, 5, 6, 1};

// The image kind has a single picture, so several makes no difference to it.
Ref<Image> kindPicture(u32 kind, bool several) {
  switch (kind) {
    case 1:
      return several ? Res::harddiskMult64x51 : Res::harddisk64x51;
    case 2:
      return several ? Res::partitionMult64x51 : Res::partition64x51;
    default:
      return Res::image64x51;
  }
}

Ref<Table> keyValueTable() {
  Ref<Table> t = Table::create(2, 4);
  t->setGaps(4, 3);
  return t;
}

}  // namespace

Ref<CopyProgressPanel> CopyProgressPanel::create() { return Ref<CopyProgressPanel>(new CopyProgressPanel()); }

CopyProgressPanel::CopyProgressPanel() {
  // The constructor runs before create() has a Ref to the panel, so the temporary Ref made for
  // relay_ would be the last one when it goes. The lock keeps the object alive over that moment.
  lockRef();
  build();
  running_ = false;
  timer_ = WinTimer::create(kAnimationMs);
  frame_ = 0;
  relay_ = WeakListener::create(Ref<EventListener>(this));
  // The timer is connected but not started; startAnimation() does that.
  timer_->listeners()->add(relay_);
  unlockRef();
}

CopyProgressPanel::~CopyProgressPanel() {
  // timer() hands the timer out, so it may outlive the panel. It is stopped and the listener taken
  // out, so that it keeps no tie to this panel.
  timer_->stop();
  timer_->listeners()->remove(relay_);
}

void CopyProgressPanel::setPictures(u32 sourceKind, u32 targetKind, bool severalTargets) {
  sourcePicture_->setImage(kindPicture(sourceKind, false));
  targetPicture_->setImage(kindPicture(targetKind, severalTargets));
}

void CopyProgressPanel::setRowText(u32 row, const Ref<String>& text) {
  if (row >= kRows) return;
  // A null text empties the cell, as clearRow() does.
  values_[row]->setText(text ? text : String::create());
}

void CopyProgressPanel::setRowNumber(u32 row, u64 value) {
  if (row >= kRows) return;
  values_[row]->setText(groupThousands(value));
}

void CopyProgressPanel::clearRow(u32 row) {
  if (row >= kRows) return;
  values_[row]->setText(String::create());
}

void CopyProgressPanel::setPercent(u32 p) {
  // p is used as given, with no cap: 45 writes "45%" and sets the bar to 45.
  percent_->setText(String::create(std::to_string(p) + "%"));
  bar_->setValue(p);
}

void CopyProgressPanel::clearPercent() {
  // The label becomes empty, which differs from setPercent(0) with its "0%".
  percent_->setText(String::create());
  bar_->setValue(0);
}

void CopyProgressPanel::setMessage(const Ref<String>& text) { message_->setText(text ? text : String::create()); }

void CopyProgressPanel::clearMessage() { message_->setText(String::create()); }

void CopyProgressPanel::startAnimation() {
  // Set before the timer starts, because handle() drops ticks while running_ is false. frame_ is
  // kept, so a restarted animation goes on where it stopped.
  running_ = true;
  timer_->start();
}

void CopyProgressPanel::stopAnimation() {
  // A tick that still arrives after this is ignored in handle().
  running_ = false;
  timer_->stop();
}

// Leaves running_, the timer, frame_, the animation flag and the two kind pictures as they are; a
// running animation is not stopped by this.
void CopyProgressPanel::reset() {
  for (u32 row = 0; row < kRows; ++row) clearRow(row);
  clearPercent();
  clearMessage();
  animation_->setImage(nullptr);
}

void CopyProgressPanel::fillKeys(const Ref<Table>& table, const u32 (&rows)[4]) {
  for (u32 line = 0; line < 4; ++line) {
    Ref<Label> key = Label::create(catalogText(txtSectorsDone + rows[line])->concat(":"));
    key->setFont(Res::fontB7);
    key->setColor(kWhite);
    table->put(0, line, key);
  }
}

void CopyProgressPanel::fillValues(const Ref<Table>& table, const u32 (&rows)[4]) {
  for (u32 line = 0; line < 4; ++line) {
    Ref<TextCell> cell = TextCell::create();
    cell->setColors(kWhite, kValueGround);
    cell->setFont(Res::fontN7);
    cell->setPreferredSize(Dim(kValueWidth, 14));
    values_[rows[line]] = cell;
    table->put(1, line, cell);
  }
}

void CopyProgressPanel::fillKeysA(const Ref<Table>& table) { fillKeys(table, kRowsA); }
void CopyProgressPanel::fillValuesA(const Ref<Table>& table) { fillValues(table, kRowsA); }
void CopyProgressPanel::fillKeysB(const Ref<Table>& table) { fillKeys(table, kRowsB); }
void CopyProgressPanel::fillValuesB(const Ref<Table>& table) { fillValues(table, kRowsB); }

Ref<Container> CopyProgressPanel::buildUpper() {
  Ref<Table> a = keyValueTable();
  fillKeysA(a);
  fillValuesA(a);
  Ref<Table> b = keyValueTable();
  fillKeysB(b);
  fillValuesB(b);

  Ref<Container> pictures = Container::create();
  Ref<HLayout> row = HLayout::create();
  row->setGaps(4, 0);
  row->setAlign(Layout::kCentre, Layout::kCentre);
  pictures->setLayout(row);
  sourcePicture_ = ImageField::create(Res::harddisk64x51);
  // A still first frame fills the gap until the animation starts. The count is checked because an
  // empty set has no frame 0.
  Ref<Image> first = (Res::runFrames && Res::runFrames->count() > 0) ? Res::runFrames->at(0) : nullptr;
  animation_ = ImageField::create(first);
  targetPicture_ = ImageField::create(Res::harddisk64x51);
  pictures->add(sourcePicture_);
  pictures->add(animation_);
  pictures->add(targetPicture_);

  percent_ = Label::create();
  percent_->setFont(Res::fontB13);
  percent_->setColor(kWhite);
  percent_->setMode(Label::kModeCentre);
  percent_->setPreferredSize(Dim(80, 19));

  Ref<Container> middle = Container::create();
  Ref<VLayout> column = VLayout::create();
  column->setGaps(0, 4);
  column->setAlign(Layout::kCentre, Layout::kTop);
  middle->setLayout(column);
  middle->add(pictures);
  middle->add(percent_);
  percent_->setAlign(Layout::kCentre, 0);

  Ref<Container> upper = Container::create();
  Ref<HLayout> across = HLayout::create();
  across->setGaps(8, 0);
  across->setAlign(Layout::kGrouped, Layout::kTop);
  upper->setLayout(across);
  upper->add(a);
  upper->add(middle);
  upper->add(b);
  return upper;
}

Ref<Container> CopyProgressPanel::buildLower() {
  bar_ = ProgressBar::create(20, Dim(3, 8), Dim(4, 4), 1, 0, 100);
  // As wide as the tables and the pictures above it: the blocks stretch.
  bar_->setPreferredSize(Dim(kBarWidth, 16));
  message_ = Label::create();
  message_->setFont(Res::fontB7);
  message_->setColor(kWhite);

  Ref<Container> lower = Container::create();
  Ref<VLayout> column = VLayout::create();
  column->setGaps(0, 6);
  column->setAlign(Layout::kCentre, Layout::kTop);
  lower->setLayout(column);
  lower->add(bar_);
  lower->add(message_);
  return lower;
}

// buildUpper() and buildLower() also create the widgets that the setters write to, so no setter
// may run before this.
void CopyProgressPanel::build() {
  root_ = Container::create();
  Ref<VLayout> column = VLayout::create();
  column->setGaps(0, 8);
  column->setAlign(Layout::kCentre, Layout::kTop);
  root_->setLayout(column);
  root_->add(Spacer::create(Dim(16, 16)));
  root_->add(buildUpper());
  root_->add(buildLower());
}

void CopyProgressPanel::handle(const Ref<Event>& e) {
  if (!WinTimerEv::cast(e) || !running_) return;
  // The run picture is outside input: it may hold one frame, or none when
  // it could not be read. The counter never indexes past what it holds.
  const u32 count = Res::runFrames ? Res::runFrames->count() : 0;
  if (count == 0) {
    frame_ = 0;
    return;
  }
  // The frames are looked up anew on each tick, so frame_ is checked against the present count
  // before it is used.
  if (frame_ >= count) frame_ = 0;
  animation_->setImage(Res::runFrames->at(frame_));
  // frame_ is the frame to show next, one ahead of the picture: with three frames the ticks show
  // 0, 1, 2, 0, and nextFrame() gives 1 after the first.
  frame_ = frame_ + 1;
  if (frame_ >= count) frame_ = 0;
}

}  // namespace Orvane14
