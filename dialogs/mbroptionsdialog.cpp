/*
 * Offers the boot-repair steps and geometry in one reused window and hands the user's answer to
 * the application's listener. create fills the window with a fresh panel and makes it the current
 * one of the shared button listener, which passes clicks and close requests to the panel's
 * onEvent. Mode changes take another path, through a weak relay to onModeEvent and refreshFields.
 * On execute, buildRecord turns the widgets back into an options record, and a refused record
 * leaves the panel open. An answer closes the panel before the listener is called, so the listener
 * may open a new one.
 */
#include "dialogs/mbroptionsdialog.h"

#include <algorithm>
#include <string>

#include "app/drivepartition.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "dialogs/dialogtext.h"
#include "dialogs/numberinputfilter.h"
#include "engine/partition/parttypes.h"
#include "platform/gui/layout.h"
#include "platform/gui/stddialog.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

constexpr u32 kGround = 0xFFFFE1;
constexpr u32 kGrey = 0xC0C0C0;
// A refused geometry value's field.
constexpr u32 kRefused = 0xFFB0B0;

// The one button listener: it hands the buttons' events to the panel
// shown now, and answers the application it was last given.
class ButtonListener : public EventListener, public CloseHandler {
 public:
  void handle(const Ref<Event>& e) override {
    // The local reference keeps the panel alive through onEvent, since closePanel clears the panel
    // member on the way.
    if (Ref<MbrOptionsDialog> d = panel) d->onEvent(e);
  }
  // Esc and the close box answer as the cancel button does.
  void closed() override;
  Ref<MbrDialogListener> listener;
  Ref<MbrOptionsDialog> panel;
};

// Process-wide state: window, content and button listener are made once and reused by later calls;
// only the panel inside them changes.
Ref<Dialog> theWindow;
Ref<Container> theContent;
Ref<ButtonListener> theButtons;

// The panel listens to its own mode buttons, which it holds: the relay
// between them holds it weakly.
class ModeRelay : public EventListener {
 public:
  explicit ModeRelay(const Ref<MbrOptionsDialog>& d) : dialog_(d) {}
  void handle(const Ref<Event>& e) override {
    if (Ref<MbrOptionsDialog> d = dialog_.lock()) d->onModeEvent(e);
  }

 private:
  WeakRef<MbrOptionsDialog> dialog_;
};

void ButtonListener::closed() {
  Ref<MbrOptionsDialog> d = panel;
  // Code 1 is the key that onEvent accepts as Esc, so closing the window ends in statusReport just
  // as a cancel does.
  if (d) d->onEvent(KeyEv::create(KeyEv::kPressed, 1, 0));
}

// Two upper-case digits of the low byte: 12 gives "0C". Higher bits are dropped, as typeName drops
// them with its cast.
Ref<String> hexByte(u32 v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.push_back(digits[(v >> 4) & 15]);
  s.push_back(digits[v & 15]);
  return String::create(s);
}

Ref<String> typeName(u32 type) {
  const char* n = partitionTypeName(static_cast<u8>(type));
  return String::create(n ? n : "");
}

// The decimal value of a field's text; 0 when it is no decimal number.
u64 fieldValue(const Ref<InputFld>& f) {
  const Ref<String> t = f ? f->text() : nullptr;
  // At most nine digits keep the sum far below the range of u64. A longer text counts as 0, like
  // an empty one.
  if (!t || t->length() == 0 || t->length() > 9) return 0;
  u64 v = 0;
  for (char c : t->view()) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<u64>(c - '0');
  }
  return v;
}

Ref<Label> heading(u32 text) {
  Ref<Label> l = Label::create(catalogText(text));
  l->setFont(boldFont());
  l->setColor(0);
  return l;
}

}  // namespace

MbrOptionsDialog::~MbrOptionsDialog() = default;

Ref<MbrOptionsDialog> MbrOptionsDialog::current() { return theButtons ? theButtons->panel : nullptr; }

Ref<Dialog> MbrOptionsDialog::window() { return theWindow; }

Ref<MbrOptionsDialog> MbrOptionsDialog::create(const Ref<Frame>& frame, const MbrHelperOptions& initial,
                                               const MbrHelperOptions& enableMask,
                                               const Ref<MbrDialogListener>& listener, const Ref<Drive>& sourceDrive,
                                               u32 sourcePartition, const Ref<Drive>& targetDrive,
                                               u32 targetPartition, u32 recommendedType, u64 recommendedSize) {
  bool made = false;
  if (!theWindow) {
    theWindow = Dialog::create(frame, catalogText(244), 3);
    // The repair waits for this answer; the wizard behind it takes none.
    theWindow->setModal(true);
    theContent = theWindow->content();
    theContent->setStyle(Container::kFilled);
    theContent->setBackground(kGround);
    theContent->setLayout(VLayout::create());
    made = true;
  } else {
    theContent->removeAll();
    theWindow->setTitle(catalogText(244));
  }
  if (!theButtons) theButtons = Ref<ButtonListener>(new ButtonListener());
  // The answer goes to the application of this call.
  theButtons->listener = listener;
  theWindow->setCloseHandler(theButtons);

  Ref<MbrOptionsDialog> d(new MbrOptionsDialog());
  d->initial_ = initial;
  d->enableMask_ = enableMask;
  d->sourceDrive_ = sourceDrive;
  d->sourcePartition_ = sourcePartition;
  d->targetDrive_ = targetDrive;
  d->targetPartition_ = targetPartition;
  d->build(targetDrive, targetPartition, recommendedType, recommendedSize);
  // From here on clicks and close requests reach the new panel. The reference to an earlier one is
  // dropped, and onEvent turns away what still arrives for it.
  theButtons->panel = d;
  theContent->add(d->main_);
  // A window still on the screen keeps its place and size; a new or hidden one is placed and
  // measured again.
  if (made || !theWindow->isShown()) {
    theWindow->setPosition(Point(200, 140));
    theWindow->setSize(Dim(320, 240));
    // At least 320 by 240, and as large as the panel and the window's
    // decoration ask.
    const Dim want = d->main_->preferredSize();
    // Read after the window got its 320 by 240, so that the differences are the decoration. With a
    // content area of 310 by 215 they are 10 and 25; a panel asking for 330 by 200 then makes the
    // window 340 by 240, since 200 + 25 stays under the minimum height.
    const Rect area = theWindow->contentArea();
    const s32 extraW = 320 - area.width(), extraH = 240 - area.height();
    theWindow->setSize(Dim(std::max(320, want.w + extraW), std::max(240, want.h + extraH)));
  }
  theWindow->show();
  theWindow->relayout();
  d->execute_->requestFocus();
  return d;
}

void MbrOptionsDialog::build(const Ref<Drive>& targetDrive, u32 targetPartition, u32 recommendedType,
                             u64 recommendedSize) {
  main_ = Container::create(Container::kFilled, kGround);
  Ref<VLayout> column = VLayout::create();
  column->setGaps(2, 2);
  column->setMargins(8, 6, 8, 6);
  main_->setLayout(column);

  // The index i must mean the same step in these three arrays, in buildRecord and in the order the
  // boxes are added below. A new or moved step has to change in all of them together.
  const u8 initialSteps[8] = {initial_.adjustPartitionType, initial_.resizePartition, initial_.adjustMBRCHS,
                              initial_.changeMBRWinIDAndBCD, initial_.adjustBSOffset, initial_.adjustBSCHS,
                              initial_.patchLBA,            initial_.changeTargetVolumeID};
  const u8 maskSteps[8] = {enableMask_.adjustPartitionType, enableMask_.resizePartition, enableMask_.adjustMBRCHS,
                           enableMask_.changeMBRWinIDAndBCD, enableMask_.adjustBSOffset, enableMask_.adjustBSCHS,
                           enableMask_.patchLBA,            enableMask_.changeTargetVolumeID};
  const Ref<String> stepTexts[8] = {catalogText(250), catalogText(251), catalogText(252), catalogText(253),
                                    catalogText(254), catalogText(255), catalogText(256), catalogText(257)};
  for (u32 i = 0; i < 8; ++i) {
    steps_[i] = TextCheckButton::create(stepTexts[i], initialSteps[i] != 0, 0, kNoColor);
    steps_[i]->setFont(normalFont());
    // A step outside the mask is greyed but keeps its initial tick. buildRecord reads the tick
    // whether or not the box is enabled.
    if (maskSteps[i] == 0) {
      steps_[i]->setEnabled(false);
      steps_[i]->setColor(kGrey);
    }
  }

  // Null for a whole drive or no drive. Both detail lines then stay empty and are hidden, and the
  // resize step is disabled.
  Ref<DrivePartition> part = targetDrive && targetPartition != kWholeDrive ? targetDrive->partition(targetPartition)
                                                                            : nullptr;
  typeLine_ = Label::create();
  sizeLine_ = Label::create();
  for (const Ref<Label>& l : {typeLine_, sizeLine_}) {
    l->setFont(normalFont());
    l->setColor(0);
    l->setMargins(18, 0, 0, 0);
  }
  // For present type 7 and recommended type 12 the line reads "<258>: 0x07 (name), <259>: 0x0C
  // (name)".
  if (enableMask_.adjustPartitionType && part) {
    const u32 type = part->entry().type();
    typeLine_->setText(catalogText(258)
                           ->concat(": 0x")
                           ->concat(hexByte(type))
                           ->concat(" (")
                           ->concat(typeName(type))
                           ->concat("), ")
                           ->concat(catalogText(259))
                           ->concat(": 0x")
                           ->concat(hexByte(recommendedType))
                           ->concat(" (")
                           ->concat(typeName(recommendedType))
                           ->concat(")"));
  }
  // Resizing needs a partition as well as the mask, so this decides over what the loop above set
  // for step 1. The recommended size is given as a count of 512-byte blocks, whatever block size
  // the partition has.
  if (enableMask_.resizePartition && part) {
    steps_[1]->setEnabled(true);
    steps_[1]->setColor(0);
    sizeLine_->setText(catalogText(258)
                           ->concat(": ")
                           ->concat(sizeCellText(part->blockCount(), part->blockSize()))
                           ->concat(", ")
                           ->concat(catalogText(259))
                           ->concat(": ")
                           ->concat(sizeCellText(recommendedSize, 512)));
  } else {
    steps_[1]->setEnabled(false);
    steps_[1]->setColor(kGrey);
  }
  // An empty line takes no room.
  typeLine_->setVisible(typeLine_->getText()->length() > 0);
  sizeLine_->setVisible(sizeLine_->getText()->length() > 0);
  StdIO::stdOutPrinter()
      ->print(enableMask_.changeMBRWinIDAndBCD ? "mbrResetDiskSignature enabled" : "mbrResetDiskSignature disabled")
      .endl();

  Ref<EventListener> relay(new ModeRelay(Ref<MbrOptionsDialog>(this)));
  group_ = RadioGroup::create();
  modeRow_ = Container::create();
  Ref<HLayout> modeLine = HLayout::create();
  modeLine->setGaps(10, 0);
  modeRow_->setLayout(modeLine);
  // The position in the group is used directly as the index into the geometry arrays of initial_
  // and as chsMode, so this order must match the chsMode constants.
  const char* modeNames[4] = {"Normal", "Large", "LBA", "User"};
  for (u32 i = 0; i < 4; ++i) {
    modes_[i] = TextRadioButton::create(str(modeNames[i]), 0);
    modes_[i]->setFont(normalFont());
    modes_[i]->actionListeners()->add(relay);
    group_->ins(modes_[i]);
    modeRow_->add(modes_[i]);
  }

  Ref<Container> geometryRow = Container::create();
  Ref<HLayout> geometryLine = HLayout::create();
  geometryLine->setGaps(4, 0);
  geometryLine->setAlign(Layout::kLeft, Layout::kCentre);
  geometryRow->setLayout(geometryLine);
  const char* names[3] = {"C", "H", "S"};
  // Five and three digits are enough for 65535, 255 and 63 but also let 99999 or 999 through;
  // buildRecord checks the real limits.
  const u32 widths[3] = {50, 25, 25}, lengths[3] = {5, 3, 3};
  // The fields open on the LBA geometry, read-only, and change when a mode button reports an
  // event.
  const u32 values[3] = {initial_.chsCylinders[chsModeLba], initial_.chsHeads[chsModeLba],
                         initial_.chsSectors[chsModeLba]};
  for (u32 i = 0; i < 3; ++i) {
    Ref<Label> name = Label::create(str(names[i]));
    name->setFont(normalFont());
    name->setColor(0);
    geometryRow->add(name);
    fields_[i] = InputFld::create(widths[i]);
    fields_[i]->setMaxLength(lengths[i]);
    fields_[i]->setFilter(NumberInputFilter::create(10));
    fields_[i]->setFont(normalFont());
    fields_[i]->setColors(0, 0xFFFFFF);
    fields_[i]->setText(String::create(std::to_string(values[i])));
    fields_[i]->setEnabled(false);
    geometryRow->add(fields_[i]);
  }

  headings_[0] = heading(247);
  headings_[1] = heading(248);
  headings_[2] = heading(249);

  execute_ = StdDialog::createButton(catalogText(245));
  cancel_ = StdDialog::createButton(catalogText(246));
  // Only these two buttons answer; the panel itself listens to nothing,
  // so a pointer moving over it or a change of focus starts nothing.
  execute_->actionListeners()->add(theButtons);
  cancel_->actionListeners()->add(theButtons);
  Ref<Container> buttons = Container::create();
  Ref<HLayout> buttonLine = HLayout::create();
  buttonLine->setGaps(8, 0);
  buttons->setLayout(buttonLine);
  buttons->add(execute_);
  buttons->add(cancel_);
  buttons->setAlign(Layout::kCentre, 0);

  // The order of these calls is the order on the screen: steps 0 to 3 with their detail lines,
  // then the geometry, then steps 4 to 7.
  main_->add(headings_[0]);
  main_->add(steps_[0]);
  main_->add(typeLine_);
  main_->add(steps_[1]);
  main_->add(sizeLine_);
  main_->add(steps_[2]);
  main_->add(steps_[3]);
  main_->add(Spacer::create(Dim(1, 3)));
  main_->add(headings_[1]);
  main_->add(modeRow_);
  main_->add(geometryRow);
  main_->add(Spacer::create(Dim(1, 3)));
  main_->add(headings_[2]);
  for (u32 i = 4; i < 8; ++i) main_->add(steps_[i]);
  main_->add(Spacer::create(Dim(1, 4)));
  main_->add(buttons);
  // Mode events are ignored up to this point, because refreshFields needs the group and all three
  // fields to exist.
  ready_ = true;
}

void MbrOptionsDialog::refreshFields() {
  const s32 mode = group_->selectedAt();
  if (mode < 0) return;
  if (mode == static_cast<s32>(chsModeUser)) {
    // User keeps the numbers of the mode shown before as a starting point and only opens the
    // fields for typing.
    for (const Ref<InputFld>& f : fields_) f->setEnabled(true);
    return;
  }
  const u32 values[3] = {initial_.chsCylinders[mode], initial_.chsHeads[mode], initial_.chsSectors[mode]};
  for (u32 i = 0; i < 3; ++i) {
    fields_[i]->setEnabled(false);
    // Leaving User replaces what was typed with the proposed values, so the mark of a refused
    // value has to go too.
    fields_[i]->setColors(0, 0xFFFFFF);
    fields_[i]->setText(String::create(std::to_string(values[i])));
  }
}

void MbrOptionsDialog::handle(const Ref<Event>& e) { onModeEvent(e); }

void MbrOptionsDialog::onModeEvent(const Ref<Event>& e) {
  if (!ready_) return;
  if (RadioButtonEv::cast(e)) refreshFields();
}

void MbrOptionsDialog::closePanel() {
  // Clearing the panel member below may drop the last other reference to this object while the
  // method still runs.
  Ref<MbrOptionsDialog> self(this);
  if (theWindow) theWindow->hide();
  if (theContent) theContent->remove(main_);
  // Clears the entry only if it is this panel's own; a newer panel must stay reachable for its
  // buttons.
  if (theButtons && theButtons->panel.get() == this) theButtons->panel = nullptr;
}

// Checks the three fields first and writes to `out` only when all of them pass. A C field of 70000
// is above 65535, so it is marked and the result is false with `out` untouched. An empty or
// non-decimal field counts as 0, which passes as not set.
bool MbrOptionsDialog::buildRecord(MbrHelperOptions* out) {
  const u64 limits[3] = {kMaxCylinders, kMaxHeads, kMaxSectors};
  u64 values[3];
  bool ok = true;
  for (u32 i = 0; i < 3; ++i) {
    values[i] = fieldValue(fields_[i]);
    const bool refused = values[i] > limits[i];
    fields_[i]->setColors(0, refused ? kRefused : 0xFFFFFF);
    // Every refused field is coloured, but the focus goes to the first one only.
    if (refused && ok) {
      fields_[i]->requestFocus();
      ok = false;
    }
  }
  // A null `out` makes this a pure check, which still colours the fields.
  if (!ok || !out) return ok;
  MbrHelperOptions r;
  r.adjustPartitionType = steps_[0]->isChecked() ? 1 : 0;
  r.resizePartition = steps_[1]->isChecked() ? 1 : 0;
  r.adjustMBRCHS = steps_[2]->isChecked() ? 1 : 0;
  r.changeMBRWinIDAndBCD = steps_[3]->isChecked() ? 1 : 0;
  r.adjustBSOffset = steps_[4]->isChecked() ? 1 : 0;
  r.adjustBSCHS = steps_[5]->isChecked() ? 1 : 0;
  r.patchLBA = steps_[6]->isChecked() ? 1 : 0;
  r.changeTargetVolumeID = steps_[7]->isChecked() ? 1 : 0;
  // The panel only displays the recommended type and size; the values that go on are those of the
  // initial record.
  r.partitionType = initial_.partitionType;
  r.newSize = initial_.newSize;
  const s32 mode = group_->selectedAt();
  // With no mode selected the record says Normal.
  r.chsMode = mode < 0 ? chsModeNormal : static_cast<u32>(mode);
  for (u32 i = 0; i < 3; ++i) {
    r.chsCylinders[i] = initial_.chsCylinders[i];
    r.chsHeads[i] = initial_.chsHeads[i];
    r.chsSectors[i] = initial_.chsSectors[i];
  }
  // The User slot takes the field values in whatever mode is chosen, so under another mode it
  // repeats that mode's numbers. The narrowing casts lose nothing, as the limits were checked
  // above.
  r.chsCylinders[chsModeUser] = static_cast<u16>(values[0]);
  r.chsHeads[chsModeUser] = static_cast<u8>(values[1]);
  r.chsSectors[chsModeUser] = static_cast<u8>(values[2]);
  r.adjustDriver = 0;
  *out = r;
  return true;
}

void MbrOptionsDialog::onEvent(const Ref<Event>& e) {
  // A panel that a newer one replaced answers nothing.
  if (!ready_ || !theButtons || theButtons->panel.get() != this) return;
  Ref<MbrOptionsDialog> self(this);
  // Taken before the callback, during which a new create may put another listener in its place.
  const Ref<MbrDialogListener> listener = theButtons ? theButtons->listener : nullptr;
  if (Ref<KeyEv> k = KeyEv::cast(e)) {
    // Only Esc (from the window's close request) answers by key; the
    // buttons take Enter and Space themselves.
    if (k->type() != KeyEv::kPressed || k->code() != 1) return;
    closePanel();
    if (listener) listener->statusReport();
    return;
  }
  Ref<ButtonEv> b = ButtonEv::cast(e);
  if (!b || b->type() != ButtonEv::kClicked) return;
  const Ref<Comp> source = b->button();
  if (source.get() == cancel_.get()) {
    closePanel();
    if (listener) listener->statusReport();
    return;
  }
  if (source.get() != execute_.get()) return;
  MbrHelperOptions record;
  // A refused record returns before closePanel, so the panel stays up and the marked field can be
  // corrected.
  if (!buildRecord(&record)) return;
  closePanel();
  if (listener) listener->dialogExecuteMbrHelper(record, false);
}

}  // namespace Orvane14
