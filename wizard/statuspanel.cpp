/*
 * Shows the copy type, source, target and options in one table and pulses the heading of the
 * active row. The constructor builds every cell and starts the timer; from then on the setters
 * either refill a row's value cell through setValue or change its first icon and text in place.
 * Both ways share icons_ and texts_, which must point at the widgets now in the cell. Timer ticks
 * reach handle through relay_, and handle recolours the heading that setActiveRow picked.
 */
#include "wizard/statuspanel.h"

#include <cstdlib>

#include "app/resources.h"
#include "app/texttable.h"
#include "platform/gui/layout.h"
#include "wizard/weaklistener.h"

namespace Orvane14 {

namespace {

constexpr u32 kWhite = 0xFFFFFF;
constexpr u32 kGround = 0x306090;
constexpr u32 kNoteColour = 0x06274E;
constexpr u32 kPulseMs = 100;
// The phase counts modulo 256, so steps of 4 make one pulse 64 ticks long, plus the held ticks: 69
// ticks of 100 ms, about 6.9 seconds.
constexpr u32 kPulseStep = 4;
constexpr u32 kHoldTicks = 5;
constexpr u32 kValueColumn = 1;
enum : u32 {
  txtTypeHeading = 3,
  txtOptionsHeading = 10,
  txtNothingChosen = 21,
  txtPanelHeading = 22,
  txtSourceHeading = 23,
  txtTargetHeading = 24,
  txtDriveToDrive = 26,
  txtDriveToPartition = 27,
  txtDriveToImage = 28,
  txtPartitionToDrive = 29,
  txtPartitionToPartition = 30,
  txtPartitionToImage = 31,
  txtImageToDrive = 32,
  txtImageToPartition = 33,
};
// Indexed by the row constants, so the order must stay type, source, target, options.
constexpr u32 kHeadingTexts[StatusPanel::kRows] = {txtTypeHeading, txtSourceHeading, txtTargetHeading,
                                                   txtOptionsHeading};

u32 lineOf(u32 row) { return row + 1; }

Ref<Label> label(const Ref<String>& text, const Ref<Font>& font, u32 colour) {
  Ref<Label> l = Label::create(text);
  l->setFont(font);
  l->setColor(colour);
  return l;
}

Ref<ImageField> icon(const Ref<Image>& image) {
  Ref<ImageField> f = ImageField::create(image);
  f->setPreferredSize(Dim(16, 16));
  return f;
}

Ref<String> orEmpty(const Ref<String>& s) { return s ? s : String::create(); }

// The copy-type text of a pair of kinds; 0 for a pair that has none.
u32 copyTypeText(u32 source, u32 target) {
  // With a drive or partition as source, a target other than 1 or 2 counts as an image: (1, 3)
  // gives 28. Any other source counts as an image, and there only targets 1 and 2 have a text, so
  // (3, 3) falls through to 0.
  if (source == 1) return target == 1 ? txtDriveToDrive : target == 2 ? txtDriveToPartition : txtDriveToImage;
  if (source == 2)
    return target == 1 ? txtPartitionToDrive : target == 2 ? txtPartitionToPartition : txtPartitionToImage;
  if (target == 1) return txtImageToDrive;
  if (target == 2) return txtImageToPartition;
  return 0;
}

}  // namespace

Ref<StatusPanel> StatusPanel::create() { return Ref<StatusPanel>(new StatusPanel()); }

StatusPanel::StatusPanel() {
  // Holds a reference while the constructor runs: the temporary Ref to this made for the relay
  // could otherwise take the count back to zero and delete the half-built panel. unlockRef at the
  // end gives it up again.
  lockRef();
  timer_ = WinTimer::create(kPulseMs);
  relay_ = WeakListener::create(Ref<EventListener>(this));
  timer_->listeners()->add(relay_);
  timer_->start();
  pulseRow_ = 0;
  phase_ = 0;
  hold_ = 0;

  box_ = Container::create(1, kGround, kWhite, 12);
  box_->setLayout(HLayout::create());
  // Four columns (heading, value, a 10-pixel gap, note) and five lines: the panel heading plus
  // kRows. A further row needs a further line here.
  table_ = Table::create(4, 5);
  table_->setGaps(4, 3);
  table_->put(0, 0, label(catalogText(txtPanelHeading), Res::fontB7, kWhite));
  for (u32 row = 0; row < kRows; ++row) {
    const u32 line = lineOf(row);
    headings_[row] = label(catalogText(kHeadingTexts[row]), Res::fontB7, kWhite);
    table_->put(0, line, headings_[row]);
    icons_[row] = icon(nullptr);
    texts_[row] = label(catalogText(txtNothingChosen), Res::fontN7, kWhite);
    // Icon and text go into the same cell, icon first. setValue keeps this order, and valueIcon
    // and valueText count on it.
    table_->put(kValueColumn, line, icons_[row]);
    table_->put(kValueColumn, line, texts_[row]);
    table_->put(2, line, Filler::create(0, Dim(10, 1)));
    notes_[row] = label(String::create(), Res::fontB7, kNoteColour);
    table_->put(3, line, notes_[row]);
  }
  box_->add(table_);
  unlockRef();
}

StatusPanel::~StatusPanel() {
  // timer() hands out references, so the timer may outlive the panel; it is stopped and loses the
  // relay here so that no tick is sent on to a destroyed panel.
  timer_->stop();
  timer_->listeners()->remove(relay_);
}

void StatusPanel::wizardStep(u32) {}

void StatusPanel::setCopyType(u32 source, u32 target) {
  // Writes into the label made by the constructor. That label stays valid because setValue is
  // called for the source and target rows only.
  if (const u32 text = copyTypeText(source, target)) texts_[kTypeRow]->setText(catalogText(text));
}

void StatusPanel::clearCopyType() { texts_[kTypeRow]->setText(catalogText(txtNothingChosen)); }

void StatusPanel::setValue(u32 row, std::initializer_list<Pair> pairs) {
  const u32 line = lineOf(row);
  // The old widgets leave the cell first, so the cached pointers are dropped with them and taken
  // anew from the first pair. An empty list would leave both null.
  table_->clearCell(kValueColumn, line);
  icons_[row] = nullptr;
  texts_[row] = nullptr;
  for (const Pair& p : pairs) {
    // A pair without a picture still gets its 16 by 16 field, so the cell holds two widgets per
    // pair and the position arithmetic of the readers stays right.
    Ref<ImageField> i = icon(p.icon);
    Ref<Label> t = label(orEmpty(p.text), Res::fontN7, kWhite);
    t->setMode(Label::kModeCentre);
    table_->put(kValueColumn, line, i);
    table_->put(kValueColumn, line, t);
    if (!icons_[row]) {
      icons_[row] = i;
      texts_[row] = t;
    }
  }
}

void StatusPanel::setPlace(u32 row, const Ref<String>& drive, const Ref<String>& partition, const Ref<String>& image) {
  // A null partition becomes an empty text before the blank is appended, so concat is not called
  // on null.
  const Ref<String> part = orEmpty(partition)->concat(" ");
  // The drive pair is left out when there is no drive, giving two pairs instead of three; an empty
  // drive text still counts as given.
  if (drive)
    setValue(row, {{Res::image16, image}, {Res::partition16, part}, {Res::harddisk16, drive}});
  else
    setValue(row, {{Res::image16, image}, {Res::partition16, part}});
}

void StatusPanel::setSourceImagePart(const Ref<String>& drive, const Ref<String>& partition, const Ref<String>& image) {
  setPlace(kSourceRow, drive, partition, image);
}
void StatusPanel::setSourcePartition(const Ref<String>& drive, const Ref<String>& partition) {
  setValue(kSourceRow, {{Res::partition16, partition}, {Res::harddisk16, drive}});
}
void StatusPanel::setSourceDrive(const Ref<String>& drive) { setValue(kSourceRow, {{Res::harddisk16, drive}}); }
void StatusPanel::clearSource() { setValue(kSourceRow, {{nullptr, catalogText(txtNothingChosen)}}); }
void StatusPanel::setSourceImage(const Ref<String>& image) { setValue(kSourceRow, {{Res::image16, image}}); }

void StatusPanel::setTargetImagePart(const Ref<String>& drive, const Ref<String>& partition, const Ref<String>& image) {
  setPlace(kTargetRow, drive, partition, image);
}
void StatusPanel::setTargetPartition(const Ref<String>& drive, const Ref<String>& partition) {
  setValue(kTargetRow, {{Res::partition16, partition}, {Res::harddisk16, drive}});
}
void StatusPanel::setTargetDrive(const Ref<String>& drive) { setValue(kTargetRow, {{Res::harddisk16, drive}}); }
void StatusPanel::clearTarget() { setValue(kTargetRow, {{nullptr, catalogText(txtNothingChosen)}}); }
void StatusPanel::setTargetImage(const Ref<String>& image) { setValue(kTargetRow, {{Res::image16, image}}); }

void StatusPanel::clearOptions() {
  icons_[kOptionsRow]->setImage(nullptr);
  texts_[kOptionsRow]->setText(catalogText(txtNothingChosen));
  texts_[kOptionsRow]->setMode(Label::kModeCentre);
}

void StatusPanel::setOptionsText(const Ref<String>& text) {
  icons_[kOptionsRow]->setImage(Res::optIcon);
  texts_[kOptionsRow]->setText(orEmpty(text));
  texts_[kOptionsRow]->setMode(Label::kModeCentre);
}

void StatusPanel::setActiveRow(u32 row) {
  // Rows out of range are all stored as kNoRow, which handle takes as no pulse.
  pulseRow_ = row < kRows ? row : kNoRow;
  // The row that pulsed until now may have stopped at any grey, so it has to be set back to white
  // here.
  for (const Ref<Label>& h : headings_) h->setColor(kWhite);
}

void StatusPanel::setNote(u32 index, const Ref<String>& text) {
  if (index >= kRows) return;
  notes_[index]->setText(orEmpty(text));
}

u32 StatusPanel::valuePairs(u32 row) const {
  return row < kRows ? table_->cellCount(kValueColumn, lineOf(row)) / 2 : 0;
}

Ref<ImageField> StatusPanel::valueIcon(u32 row, u32 pair) const {
  if (row >= kRows) return nullptr;
  return refCast<ImageField>(table_->cell(kValueColumn, lineOf(row), 2 * pair));
}

Ref<Label> StatusPanel::valueText(u32 row, u32 pair) const {
  if (row >= kRows) return nullptr;
  return refCast<Label>(table_->cell(kValueColumn, lineOf(row), 2 * pair + 1));
}

void StatusPanel::handle(const Ref<Event>& e) {
  // Without an active row neither the phase nor the hold moves on, so a later pulse resumes where
  // the last one stopped.
  if (!WinTimerEv::cast(e) || pulseRow_ >= kRows) return;
  if (hold_ > 0) {
    --hold_;
    return;
  }
  // The counter may overflow freely: 2^32 is a multiple of 256, so the pulse has no jump there.
  phase_ += kPulseStep;
  // From -128 to 127: the heading runs up to white and back to grey.
  const s32 d = static_cast<s32>(phase_ % 256) - 128;
  // At phase 256 d is -128 and the heading has its darkest grey, 127; the next five ticks only
  // count hold_ down and leave it so.
  if (d == 127 || d == -128) hold_ = kHoldTicks;
  // Phase 4 gives d = -124 and grey 131, phase 128 gives d = 0 and white 255, phase 192 gives d =
  // 64 and grey 191. The value stays within 127 to 255, so the cast loses nothing.
  const u8 g = static_cast<u8>(255 - std::abs(d));
  headings_[pulseRow_]->setColor(Color::rgb(g, g, g));
}

}  // namespace Orvane14
