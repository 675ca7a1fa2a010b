/*
 * Builds a check button per option in the constructor and keeps it in an array indexed by option
 * id, so that values can be read and written before a window exists. The first open() makes the
 * window around those buttons, and closing merely hides it, so their states survive. Window and
 * key events pass through a relay that holds the dialog weakly, then reach handle() or onClose(),
 * which lead to close().
 */
#include "dialogs/optionsdialog.h"

#include "app/entry.h"
#include "app/resources.h"
#include "app/texttable.h"
#include "platform/gui/input.h"
#include "platform/gui/layout.h"

namespace Orvane14 {

namespace {

// Numbers for catalogText(), separate from the option ids: txtPellow is text 37 but labels button
// 0.
enum : u32 {
  txtOptionsTitle = 475,
  txtGeneralHeading = 84,
  txtSourceHeading = 23,
  txtTargetHeading = 24,
  txtPellow = 37,
  txtBrisola = 38,
  txtCachedMem = 40,
  txtSharedMem = 41,
  txtAnimation = 42,
  txtVss = 497,
  txtVolumesUsable = 498,
  txtBackupTempFiles = 590,
  // The seven device-tuning texts, in option order (43 to 49).
  txtTuningIrq = 43,
  txtTuningDma = 44,
  txtTuningReadAhead = 45,
  txtTuningWriteCache = 46,
  txtTuningMultiSector = 47,
  txtTuningSingleSector = 48,
  txtTuningCooldown = 49,
};

// The checks stand on the dialog's own ground: a grey one behind each
// would read as a selection.
constexpr u32 kBackground = 0xFFFFE1, kText = 0x000000, kCheckGround = kNoColor;
constexpr u32 kWindowStyle = 7;
constexpr s32 kMargin = 10, kGroupGap = 20, kLineGap = 5;

// Passes the window's and the buttons' events on to a dialog object it
// does not keep alive: the dialog holds its window.
class DialogRelay : public EventListener, public CloseHandler {
 public:
  explicit DialogRelay(const Ref<OptionsDialog>& owner) : owner_(owner) {}
  void handle(const Ref<Event>& e) override {
    // The lock keeps the dialog alive for the length of the call; an event that comes after its
    // end is dropped.
    if (Ref<OptionsDialog> d = owner_.lock()) d->handle(e);
  }
  void closed() override {
    if (Ref<OptionsDialog> d = owner_.lock()) d->onClose();
  }

 private:
  WeakRef<OptionsDialog> owner_;
};

}  // namespace

// The relay needs a counted reference to the finished dialog, so it is made here and not in the
// constructor. One relay object fills both roles, listener and close handler.
Ref<OptionsDialog> OptionsDialog::create() {
  Ref<OptionsDialog> d(new OptionsDialog());
  Ref<DialogRelay> relay(new DialogRelay(d));
  d->relay_ = relay;
  d->closeRelay_ = relay;
  return d;
}

OptionsDialog::OptionsDialog() { buildControls(); }

OptionsDialog::~OptionsDialog() {
  // A window left open would outlive the page it belongs to.
  if (window_) window_->hide();
}

// Returns a column that holds only its heading; buttons added later stack below it in the order of
// the calls.
Ref<Container> OptionsDialog::group(u32 headingText) {
  Ref<Container> g = Container::create(0);
  Ref<VLayout> column = VLayout::create();
  column->setGaps(kLineGap, kLineGap);
  column->setAlign(Layout::kLeft, Layout::kTop);
  g->setLayout(column);
  Ref<Label> heading = Label::create(catalogText(headingText));
  heading->setFont(Res::fontB7);
  heading->setColor(kText);
  g->add(heading);
  return g;
}

// The id indexes buttons_ without a check, so it must be below kIdLimit. Ids that are never passed
// here, such as 2 and 3, keep a null entry, which the accessors have to allow for.
void OptionsDialog::addButton(const Ref<Container>& g, u32 id, u32 text, bool flag, bool shown) {
  Ref<TextCheckButton> b = TextCheckButton::create(catalogText(text), flag, kText, kCheckGround);
  b->setFont(Res::fontN7);
  buttons_[id] = b;
  if (shown) g->add(b);
}

void OptionsDialog::buildControls() {
  // The host decides only what is shown: on Windows the texts 497 and 498 appear and the tuning
  // groups stay out of the row, elsewhere it is the other way round.
  const bool windows = isHostedOnWindows();
  generalGroup_ = group(txtGeneralHeading);
  addButton(generalGroup_, 0, txtPellow, true, true);
  addButton(generalGroup_, 1, txtBrisola, true, true);
  addButton(generalGroup_, 4, txtCachedMem, true, true);
  addButton(generalGroup_, 5, txtSharedMem, true, true);
  addButton(generalGroup_, 6, txtAnimation, true, true);
  addButton(generalGroup_, 7, txtVss, true, windows);
  addButton(generalGroup_, 8, txtVolumesUsable, false, windows);
  addButton(generalGroup_, 36, txtBackupTempFiles, false, true);
  // The copy modes are chosen by the user or loaded from the options, never
  // taken for granted.
  buttons_[0]->setChecked(false);
  buttons_[1]->setChecked(false);

  static constexpr u32 kTuningTexts[kTuningCount] = {txtTuningIrq,         txtTuningDma,          txtTuningReadAhead,
                                                     txtTuningWriteCache,  txtTuningMultiSector,  txtTuningSingleSector,
                                                     txtTuningCooldown};
  sourceTuning_ = group(txtSourceHeading);
  targetTuning_ = group(txtTargetHeading);
  // Ids and texts advance together: k = 2 puts text 45 on button 11 for the source and on button
  // 21 for the target.
  for (u32 k = 0; k < kTuningCount; ++k) {
    const bool flag = k + 1 != kTuningCount;  // the cool-down starts off
    addButton(sourceTuning_, kSourceTuningFirst + k, kTuningTexts[k], flag, true);
    addButton(targetTuning_, kTargetTuningFirst + k, kTuningTexts[k], flag, true);
  }

  groups_ = Container::create(0);
  Ref<HLayout> row = HLayout::create();
  row->setGaps(kGroupGap, kGroupGap);
  row->setAlign(Layout::kLeft, Layout::kTop);
  groups_->setLayout(row);
  groups_->add(generalGroup_);
  if (!windows) {
    groups_->add(sourceTuning_);
    groups_->add(targetTuning_);
  }
}

// Asks the row itself, so the answer follows what buildControls() really added and needs no flag
// of its own.
bool OptionsDialog::showsTuning() const { return groups_->indexOf(sourceTuning_.get()) >= 0; }

void OptionsDialog::open(const Ref<Frame>& frame) {
  // The frame of the first call stays the window's owner; a later call shows the same window and
  // ignores its argument.
  if (!window_) {
    window_ = Dialog::create(frame, catalogText(txtOptionsTitle), kWindowStyle);
    Ref<Container> pane = Container::create(Container::kFilled, kBackground);
    Ref<HLayout> l = HLayout::create();
    l->setMargins(kMargin, kMargin, kMargin, kMargin);
    pane->setLayout(l);
    pane->add(groups_);
    window_->content()->setLayout(HLayout::create());
    window_->content()->add(pane);
    window_->listeners()->add(relay_);
    window_->keyListeners()->add(relay_);
    window_->setCloseHandler(closeRelay_);
    window_->pack();
  }
  window_->show();
}

void OptionsDialog::close() {
  // Closing before the first open() does nothing, as there is no window yet.
  if (window_) window_->hide();
}

void OptionsDialog::onClose() { close(); }

void OptionsDialog::handle(const Ref<Event>& e) {
  if (Ref<KeyEv> k = KeyEv::cast(e)) {
    // Only the press of Esc closes; its release and the other keys end at the return below.
    if (k->type() == KeyEv::kPressed && k->code() == key::kEscape) {
      k->markUsed();
      close();
    }
    return;
  }
  // Check-button events need nothing: the buttons hold the values. The
  // window's activation comes here too and must not close it.
}

void OptionsDialog::setValue(u32 id, u32 value) {
  // button() returns null both for ids from kIdLimit up and for unused ids in between, so a write
  // to either is dropped.
  if (Ref<TextCheckButton> b = button(id)) b->setChecked(value != 0);
}

// A caller cannot tell an unchecked button from an id without a button: both read as 0.
u32 OptionsDialog::getValue(u32 id) {
  const Ref<TextCheckButton> b = button(id);
  return b && b->isChecked() ? 1 : 0;
}

bool OptionsDialog::isEnabled(u32 id) {
  const Ref<TextCheckButton> b = button(id);
  return b && b->isEnabled();
}

void OptionsDialog::setEnabled(u32 id, bool enabled) {
  if (Ref<TextCheckButton> b = button(id)) b->setEnabled(enabled);
}

}  // namespace Orvane14
