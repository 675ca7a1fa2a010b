/*
 * Builds the options page of one copy, keeps its controls consistent with each other and answers
 * option values by id. create wires the listener, builds the widgets and then places those that
 * suit the copy types; the layout step relies on the widgets and groups made before it. User
 * clicks arrive in handle, which refreshes the number fields, the area lock and the defragment
 * switch in that order. Outside code goes through setValue, getValue, isEnabled and setEnabled,
 * which look for a control on this side first and otherwise pass the id to the dialog. A picture
 * switch keeps its state twice, in the button and in its icon, so code that changes one must bring
 * the other along.
 */
#include "wizard/optionspanel.h"

#include "app/resources.h"
#include "app/texttable.h"
#include "dialogs/numberinputfilter.h"
#include "platform/gui/layout.h"
#include "platform/text/strconv.h"
#include "wizard/iconcheckbutton.h"
#include "wizard/weaklistener.h"

namespace Orvane14 {

namespace {

// The three lines of a switch state must have consecutive numbers, because buildPage passes just
// the first one and counts up from it.
enum : u32 {
  txtGeneralHeading = 84,
  txtSourceHeading = 23,
  txtTargetHeading = 24,
  txtVerify = 39,
  txtInterpartitions = 474,
  txtBrenvik = 59,
  txtReserved59 = 679,
  txtAlignment = 587,
  txtStoreResizeInfo = 588,
  txtStoreDefragInfo = 589,
  txtArea = 50,
  txtAreaStart = 51,
  txtAreaEnd = 52,
  txtImageNoArea = 676,
  txtThresholdActive = 476,
  txtThresholdUnit = 477,
  txtMoreOptions = 475,
  // The switches' three lines: on, then off (also shown disabled).
  txtSparsaOn1 = 53,
  txtSparsaOn2 = 54,
  txtSparsaOn3 = 55,
  txtSparsaOff1 = 56,
  txtSparsaOff2 = 57,
  txtSparsaOff3 = 58,
  txtDefragOn1 = 581,
  txtDefragOn2 = 582,
  txtDefragOn3 = 583,
  txtDefragOff1 = 584,
  txtDefragOff2 = 585,
  txtDefragOff3 = 586,
  txtCompressOn1 = 575,
  txtCompressOn2 = 576,
  txtCompressOn3 = 577,
  txtCompressOff1 = 578,
  txtCompressOff2 = 579,
  txtCompressOff3 = 580,
};

constexpr u32 kWhite = 0xFFFFFF;
constexpr s32 kSourceFieldWidth = 100, kTargetFieldWidth = 80, kThresholdFieldWidth = 80;
constexpr s32 kAreaLabelWidth = 70;

Ref<Container> column(s32 gap) {
  Ref<Container> c = Container::create(0);
  Ref<VLayout> l = VLayout::create();
  l->setGaps(gap, gap);
  l->setAlign(Layout::kLeft, Layout::kTop);
  c->setLayout(l);
  return c;
}

// Children are centred vertically, which suits a label beside a field; a row of groups with
// unequal heights has to override the alignment, as buildPage does.
Ref<Container> row(s32 gap) {
  Ref<Container> c = Container::create(0);
  Ref<HLayout> l = HLayout::create();
  l->setGaps(gap, gap);
  l->setAlign(Layout::kLeft, Layout::kCentre);
  c->setLayout(l);
  return c;
}

Ref<Label> whiteLabel(u32 text, const Ref<Font>& font) {
  Ref<Label> l = Label::create(catalogText(text));
  l->setFont(font);
  l->setColor(kWhite);
  return l;
}

Ref<TextCheckButton> makeCheck(u32 text, bool flag) {
  Ref<TextCheckButton> b = TextCheckButton::create(catalogText(text), flag, kWhite, kNoColor);
  b->setFont(Res::fontN7);
  return b;
}

IconCheckButton::Lines lines(u32 a, u32 b, u32 c) {
  IconCheckButton::Lines v = TVector<Ref<String>>::create();
  v->append(catalogText(a));
  v->append(catalogText(b));
  v->append(catalogText(c));
  return v;
}

// The filter works in base 10, matching the base in which fieldNumber reads the text and setValue
// writes it; the three must change together.
Ref<InputFld> makeField(s32 width, u32 maxLength) {
  Ref<InputFld> f = InputFld::create(static_cast<u32>(width));
  f->setFilter(NumberInputFilter::create(10));
  f->setMaxLength(maxLength);
  f->setFont(Res::fontN7);
  return f;
}

// The text of a field as a 64-bit decimal number; false for an empty text
// or one that is not such a number.
bool fieldNumber(const Ref<InputFld>& f, u64* value) { return f && StrConv::num(f->text(), value, 10); }

}  // namespace

// The relay needs a counted reference to the finished object, so it is made here and not in the
// constructor. It must exist before buildPage, which registers it with the checks and switches.
Ref<OptionsPanel> OptionsPanel::create(const Ref<Configuration>& config, u32 srcType, u32 dstType) {
  Ref<OptionsPanel> p(new OptionsPanel(config, srcType, dstType));
  p->relay_ = WeakListener::create(p);
  p->buildPage();
  p->layoutForTypes(srcType, dstType);
  return p;
}

// action_ is created once and kept, because handle recognises a click on the dialog button by
// comparing the event with this very object.
OptionsPanel::OptionsPanel(const Ref<Configuration>& config, u32 srcType, u32 dstType)
    : config_(config), srcType_(srcType), dstType_(dstType), action_(ActionEv::create(str("options"))) {}

OptionsPanel::~OptionsPanel() = default;

Ref<Container> OptionsPanel::buildPage() {
  dialog_ = OptionsDialog::create();

  verify_ = makeCheck(txtVerify, true);
  interpartitions_ = makeCheck(txtInterpartitions, true);
  brenvik_ = makeCheck(txtBrenvik, false);
  reserved59_ = makeCheck(txtReserved59, false);
  alignment_ = makeCheck(txtAlignment, false);
  resizeInfo_ = makeCheck(txtStoreResizeInfo, false);
  defragInfo_ = makeCheck(txtStoreDefragInfo, false);
  srcArea_ = makeCheck(txtArea, true);
  dstArea_ = makeCheck(txtArea, true);
  thresholdActive_ = makeCheck(txtThresholdActive, false);
  // The flag checks a button; an area starts unchosen, as its fields start
  // unusable.
  srcArea_->setChecked(false);
  dstArea_->setChecked(false);

  // Makes the icon with its pictures and texts, then the button that wraps it, both unchecked. The
  // disabled state has its own picture but reuses the off texts. With on1 = 53 and off1 = 56 the
  // on state shows texts 53, 54 and 55, the off and disabled states 56, 57 and 58.
  auto makeSwitch = [](const Ref<Image>& on, const Ref<Image>& off, const Ref<Image>& disabled, u32 on1, u32 off1) {
    Switch s;
    s.icon = IconCheckButton::create(false, off, lines(off1, off1 + 1, off1 + 2), on, lines(on1, on1 + 1, on1 + 2),
                                     disabled, lines(off1, off1 + 1, off1 + 2), true);
    s.button = CheckButton::create(s.icon, false);
    return s;
  };
  // These checks stop the build if someone renumbers the texts so that counting up from the first
  // line would fetch a wrong one.
  static_assert(txtSparsaOn2 == txtSparsaOn1 + 1 && txtSparsaOn3 == txtSparsaOn1 + 2);
  static_assert(txtSparsaOff2 == txtSparsaOff1 + 1 && txtSparsaOff3 == txtSparsaOff1 + 2);
  static_assert(txtDefragOn3 == txtDefragOn1 + 2 && txtDefragOff3 == txtDefragOff1 + 2);
  static_assert(txtCompressOn3 == txtCompressOn1 + 2 && txtCompressOff3 == txtCompressOff1 + 2);
  sparsa_ = makeSwitch(Res::sparsaOn, Res::sparsaOff, Res::sparsaDisabled, txtSparsaOn1, txtSparsaOff1);
  // The picture arrays are ordered on, off, disabled, the same order as the parameters of
  // makeSwitch.
  defrag_ = makeSwitch(Res::defrag32[0], Res::defrag32[1], Res::defrag32[2], txtDefragOn1, txtDefragOff1);
  compress_ = makeSwitch(Res::zipCramp32[0], Res::zipCramp32[1], Res::zipCramp32[2], txtCompressOn1, txtCompressOff1);

  srcStart_ = makeField(kSourceFieldWidth, kAreaDigits);
  srcEnd_ = makeField(kSourceFieldWidth, kAreaDigits);
  dstStart_ = makeField(kTargetFieldWidth, kAreaDigits);
  dstEnd_ = makeField(kTargetFieldWidth, kAreaDigits);
  threshold_ = makeField(kThresholdFieldWidth, kThresholdDigits);
  // Matches the unchecked area and threshold checks; refreshFields is not run during construction,
  // so the fields need their first state and colours here.
  for (const Ref<InputFld>& f : {srcStart_, srcEnd_, dstStart_, dstEnd_, threshold_}) setUsable(f, false);

  // The general group: the checks every copy has, then the ones of its
  // type (placed by layoutForTypes).
  general_ = column(4);
  general_->add(whiteLabel(txtGeneralHeading, Res::fontB7));
  general_->add(verify_);
  general_->add(interpartitions_);
  general_->add(brenvik_);
  general_->add(Spacer::create(Dim(220, 1)));
  generalExtras_ = column(4);
  general_->add(generalExtras_);

  // Start above end. Both labels get the same fixed width, so that the two fields line up whatever
  // the length of the translated texts.
  auto areaRows = [](const Ref<InputFld>& start, const Ref<InputFld>& end) {
    Ref<Container> rows = column(3);
    for (const auto& [text, f] : {std::pair{txtAreaStart, start}, std::pair{txtAreaEnd, end}}) {
      Ref<Container> r = row(4);
      Ref<Label> l = whiteLabel(text, Res::fontN7);
      l->setPreferredSize(Dim(kAreaLabelWidth, l->preferredSize().h));
      r->add(l);
      r->add(f);
      rows->add(r);
    }
    return rows;
  };
  sourceArea_ = column(4);
  sourceArea_->add(whiteLabel(txtSourceHeading, Res::fontB7));
  sourceRows_ = areaRows(srcStart_, srcEnd_);
  // Stands in for the area controls when an image takes part. Source and target each get their own
  // label, since both notes are on the page at once.
  imageAreaNote_ = whiteLabel(txtImageNoArea, Res::fontN7);

  targetArea_ = column(4);
  targetArea_->add(whiteLabel(txtTargetHeading, Res::fontB7));
  targetRows_ = areaRows(dstStart_, dstEnd_);
  imageAreaNoteTarget_ = whiteLabel(txtImageNoArea, Res::fontN7);
  targetExtras_ = column(4);

  Ref<Container> thresholdRow = row(0);
  thresholdRow->add(thresholdActive_);
  thresholdRow->add(Spacer::create(Dim(15, 5)));
  thresholdRow->add(threshold_);
  thresholdRow->add(Spacer::create(Dim(5, 5)));
  thresholdRow->add(whiteLabel(txtThresholdUnit, Res::fontN7));

  dialogButton_ = TextButton::create(catalogText(txtMoreOptions));
  dialogButton_->setFont(Res::fontN7);

  // The three groups side by side, the threshold and the dialog button
  // below them: the page area is wide and low.
  sourceArea_->add(Spacer::create(Dim(180, 1)));
  // row centres its children vertically; the groups differ in height, so they are aligned at the
  // top to bring their headings level.
  Ref<Container> groups = row(12);
  groups->getLayout()->setAlign(Layout::kLeft, Layout::kTop);
  groups->add(general_);
  groups->add(sourceArea_);
  groups->add(targetArea_);
  Ref<Container> bottom = row(0);
  bottom->add(thresholdRow);
  bottom->add(Spacer::create(Dim(10, 10)));
  bottom->add(dialogButton_);

  page_ = column(6);
  page_->getLayout()->setMargins(8, 4, 8, 4);
  page_->add(groups);
  page_->add(bottom);

  // The page hears every check and switch; the button posts the page's
  // own action event.
  for (const Ref<TextCheckButton>& c : {verify_, interpartitions_, brenvik_, reserved59_, alignment_, resizeInfo_,
                                        defragInfo_, srcArea_, dstArea_, thresholdActive_})
    c->actionListeners()->add(relay_);
  for (Switch* s : {&sparsa_, &defrag_, &compress_}) s->button->actionListeners()->add(relay_);
  // The lambda captures the relay weakly and the action by value, not the page itself. The
  // button's listener therefore does not keep the relay alive, and a click that comes after the
  // relay is gone does nothing.
  WeakRef<EventListener> self(relay_);
  const Ref<ActionEv> action = action_;
  buttonRelay_ = EventListener::of([self, action](const Ref<Event>& e) {
    const Ref<ButtonEv> b = ButtonEv::cast(e);
    // Other button events, and events of other kinds, are dropped here, so the dialog opens on a
    // completed click alone.
    if (!b || b->type() != ButtonEv::kClicked) return;
    if (Ref<EventListener> l = self.lock()) l->handle(action);
  });
  dialogButton_->actionListeners()->add(buttonRelay_);
  return page_;
}

// Empties the variable parts and fills them again, so what stays is the fixed head of each group:
// two children in the source group, one in the target group. Those counts depend on what buildPage
// adds; another fixed child there needs a new limit here. Enabled states are set as well as
// positions, because the value operations also reach controls that are not placed.
void OptionsPanel::layoutForTypes(u32 s, u32 d) {
  srcType_ = s;
  dstType_ = d;
  generalExtras_->removeAll();
  targetExtras_->removeAll();
  // All but the heading (and the source group's spacer, which keeps the
  // group's width).
  while (sourceArea_->count() > 2) sourceArea_->removeAt(2);
  while (targetArea_->count() > 1) targetArea_->removeAt(1);

  // One image on either side removes the area controls on both. For a partition copied to an image
  // (s = 2, d = 3) both groups show the note, and the general group gains the resize, defragment
  // information and compress controls.
  const bool imaging = s == kKindImage || d == kKindImage;
  if (imaging) {
    sourceArea_->add(imageAreaNote_);
    targetArea_->add(imageAreaNoteTarget_);
  } else {
    sourceArea_->add(srcArea_);
    sourceArea_->add(sourceRows_);
    targetArea_->add(dstArea_);
    targetArea_->add(targetRows_);
  }
  // The clearing loop above also takes this container out, so it is put back in both cases, last,
  // to stand below the area controls or the note.
  targetArea_->add(targetExtras_);

  // The icon has an enabled state of its own that selects the disabled picture, so both halves are
  // set together.
  auto setSwitchEnabled = [](Switch& sw, bool e) {
    sw.icon->setCheckEnabled(e);
    sw.button->setEnabled(e);
  };
  if (s == kKindImage) {
    resizeInfo_->setEnabled(true);
    defragInfo_->setEnabled(true);
    setSwitchEnabled(compress_, true);
    generalExtras_->add(defrag_.button);
    targetExtras_->add(alignment_);
    // Disabling the check, not just its fields, is what lasts: refreshFields treats a disabled
    // check as not chosen and would otherwise make the fields usable again.
    srcArea_->setEnabled(false);
    setUsable(srcStart_, false);
    setUsable(srcEnd_, false);
    if (d == kKindImage) {
      dstArea_->setEnabled(false);
      setUsable(dstStart_, false);
      setUsable(dstEnd_, false);
    }
  } else if (d == kKindImage) {
    generalExtras_->add(resizeInfo_);
    generalExtras_->add(defragInfo_);
    generalExtras_->add(compress_.button);
    // Read once, while the page is laid out; a later change of the raw image option does not reach
    // these controls by itself. Without a configuration the image counts as not raw, and the three
    // controls stay enabled.
    const bool raw = config_ && config_->optionGet(optRawImage) != 0;
    resizeInfo_->setEnabled(!raw);
    defragInfo_->setEnabled(!raw);
    setSwitchEnabled(compress_, !raw);
    dstArea_->setEnabled(false);
    setUsable(dstStart_, false);
    setUsable(dstEnd_, false);
  } else {
    resizeInfo_->setEnabled(true);
    defragInfo_->setEnabled(true);
    setSwitchEnabled(compress_, true);
    targetExtras_->add(alignment_);
    generalExtras_->add(sparsa_.button);
    generalExtras_->add(defrag_.button);
  }
}

// Unlocking only enables the controls again; it does not bring back the checks that locking
// changed. After a lock and an unlock, Sparsa, defragment and alignment are still off and the
// interpartitions check is still on. The compress switch is left out, as layoutForTypes places it
// for image targets, where handle does not use the lock.
void OptionsPanel::setLocked(bool lock) {
  if (lock) {
    for (Switch* s : {&sparsa_, &defrag_}) {
      s->button->setChecked(false);
      // The icon is cleared along with the button because getValue reads the Sparsa state from the
      // icon, and handle asks for it right after locking.
      s->icon->setChecked(false);
      s->button->setEnabled(false);
      s->icon->setCheckEnabled(false);
    }
    interpartitions_->setChecked(true);
    interpartitions_->setEnabled(false);
    alignment_->setChecked(false);
    alignment_->setEnabled(false);
  } else {
    for (Switch* s : {&sparsa_, &defrag_}) {
      s->button->setEnabled(true);
      s->icon->setCheckEnabled(true);
    }
    interpartitions_->setEnabled(true);
    alignment_->setEnabled(true);
  }
}

// Example for a drive to drive copy: the user checks the source area. refreshFields makes the two
// source fields usable and answers true, setLocked turns Sparsa and defragment off, Sparsa then
// reads 0, and defragment stays disabled.
void OptionsPanel::handle(const Ref<Event>& e) {
  if (e == action_) {
    openDialog();
    return;
  }
  if (!CheckButtonEv::cast(e)) return;
  // The pictures take the state the user just gave their buttons first:
  // the Sparsa switch is read from its picture below.
  syncIcons();
  const bool areaChosen = refreshFields();
  // With an image on either side the area controls are not on the page, so the lock, which would
  // also enable switches again, is not touched.
  if (srcType_ != kKindImage && dstType_ != kKindImage) setLocked(areaChosen);
  // Defragmenting is offered only while Sparsa is on. This has to follow setLocked, whose
  // unlocking branch enables the defragment switch regardless of Sparsa.
  if (getValue(optSparsa) == 0) {
    setEnabled(optDoDefrag, false);
    setValue(optDoDefrag, 0);
  } else {
    setEnabled(optDoDefrag, true);
  }
  syncIcons();
}

// The dialog needs a frame as its owner, which is found through the window the page currently
// stands in; a page not yet added to one, or in another kind of window, opens nothing.
void OptionsPanel::openDialog() {
  Window* w = page_ ? page_->window() : nullptr;
  Frame* f = dynamic_cast<Frame*>(w);
  if (!f) return;  // the page is not shown in the main window
  dialog_->open(Ref<Frame>(f));
}

void OptionsPanel::setUsable(const Ref<InputFld>& f, bool usable) {
  f->setEnabled(usable);
  if (usable)
    f->setColors(kUsableText, kUsableBackground);
  else
    f->setColors(kUnusableText, kUnusableBackground);
}

// Both conditions count: a check that is ticked but disabled leaves its fields unusable and does
// not count as a chosen area. The text in a field is kept when it becomes unusable. The threshold
// check has no part in the result.
bool OptionsPanel::refreshFields() {
  auto on = [](const Ref<TextCheckButton>& c) { return c->isChecked() && c->isEnabled(); };
  setUsable(threshold_, on(thresholdActive_));
  const bool src = on(srcArea_), dst = on(dstArea_);
  setUsable(srcStart_, src);
  setUsable(srcEnd_, src);
  setUsable(dstStart_, dst);
  setUsable(dstEnd_, dst);
  return src || dst;
}

// The button is the source and the icon the copy, since the user's click changes the button.
void OptionsPanel::syncIcons() {
  for (Switch* s : {&sparsa_, &defrag_, &compress_}) s->icon->setChecked(s->button->isChecked());
}

Ref<TextCheckButton> OptionsPanel::check(u32 id) const {
  switch (id) {
    case optVerify: return verify_;
    case optInterpartitions: return interpartitions_;
    case optBrenvik: return brenvik_;
    case optReserved59: return reserved59_;
    case optAlignment: return alignment_;
    case optStoreResizeInfo: return resizeInfo_;
    case optStoreDefragInfo: return defragInfo_;
    case optSrcArea: return srcArea_;
    case optDstArea: return dstArea_;
    case optErrorThresholdActive: return thresholdActive_;
    default: return nullptr;
  }
}

Ref<InputFld> OptionsPanel::field(u32 id) const {
  switch (id) {
    case optSrcAreaStart: return srcStart_;
    case optSrcAreaEnd: return srcEnd_;
    case optDstAreaStart: return dstStart_;
    case optDstAreaEnd: return dstEnd_;
    case optErrorThresholdValue: return threshold_;
    default: return nullptr;
  }
}

OptionsPanel::Switch* OptionsPanel::switchOf(u32 id) {
  // Reuses the const lookup, so the list of ids stands in one place; the cast is sound because
  // this overload is called on an object that is not const.
  return const_cast<Switch*>(static_cast<const OptionsPanel*>(this)->switchOf(id));
}

const OptionsPanel::Switch* OptionsPanel::switchOf(u32 id) const {
  switch (id) {
    case optSparsa: return &sparsa_;
    case optDoDefrag: return &defrag_;
    case optCompress: return &compress_;
    default: return nullptr;
  }
}

Ref<CheckButton> OptionsPanel::switchButton(u32 id) const {
  const Switch* s = switchOf(id);
  return s ? s->button : nullptr;
}

Ref<IconCheckButton> OptionsPanel::switchIcon(u32 id) const {
  const Switch* s = switchOf(id);
  return s ? s->icon : nullptr;
}

Ref<Comp> OptionsPanel::controlOf(u32 id) const {
  if (Ref<TextCheckButton> c = check(id)) return c;
  if (Ref<InputFld> f = field(id)) return f;
  if (const Switch* s = switchOf(id)) return s->button;
  return nullptr;
}

// A control exists from buildPage on, even when the copy types leave it out, so its existence says
// nothing. The walk up the parents finds the page only for a control that is really in one of its
// groups. For a switch it starts at the wrapping button.
bool OptionsPanel::isPlaced(u32 id) const {
  const Ref<Comp> c = controlOf(id);
  if (!c) return false;
  for (const Comp* p = c.get(); p; p = p->parent())
    if (p == page_.get()) return true;
  return false;
}

void OptionsPanel::setValue(u32 id, u64 value) {
  // The area and threshold checks decide whether their fields are usable, so the fields follow at
  // once. The area lock is not applied here; within this class that happens in handle, or by
  // calling setLocked.
  if (Ref<TextCheckButton> c = check(id)) {
    c->setChecked(value != 0);
    if (id == optSrcArea || id == optDstArea || id == optErrorThresholdActive) refreshFields();
    return;
  }
  if (Switch* s = switchOf(id)) {
    s->button->setChecked(value != 0);
    if (id == optSparsa) s->icon->setChecked(value != 0);
    // The picture follows at once, so that the page never shows a state
    // other than the one it holds.
    syncIcons();
    return;
  }
  if (Ref<InputFld> f = field(id)) {
    // Keeps the text within the nine digits the field allows: 5000000000 is stored as 999999999.
    // Area bounds need no limit, as the largest 64-bit number has exactly 20 digits.
    if (id == optErrorThresholdValue && value > kThresholdMax) value = kThresholdMax;
    f->setText(StrConv::str(value, 10));
    return;
  }
  dialog_->setValue(id, static_cast<u32>(value));
}

u64 OptionsPanel::getValue(u32 id) {
  // Must come before the general lookup: check() knows this id too and would answer 1 for a ticked
  // check with an empty field.
  if (id == optErrorThresholdActive) {
    u64 n = 0;
    return thresholdActive_->isChecked() && fieldNumber(threshold_, &n) ? 1 : 0;
  }
  if (Ref<TextCheckButton> c = check(id)) return c->isChecked() ? 1 : 0;
  // Sparsa is read from the icon, the other two switches from the button. Code that changes the
  // Sparsa button directly must therefore call syncIcons before asking for the value.
  if (id == optSparsa) return sparsa_.icon->isChecked() ? 1 : 0;
  if (const Switch* s = switchOf(id)) return s->button->isChecked() ? 1 : 0;
  if (Ref<InputFld> f = field(id)) {
    u64 n = 0;
    return fieldNumber(f, &n) ? n : 0;
  }
  return dialog_->getValue(id);
}

// An id without a number field passes, so a caller can ask about any option; only a field whose
// text cannot be read fails.
bool OptionsPanel::holdsNumber(u32 id) {
  const Ref<InputFld> f = field(id);
  u64 n = 0;
  return !f || fieldNumber(f, &n);
}

// Being known to check() is not enough: an id is answered from the page only when it is listed
// here, and the others go to the dialog. The listed ids must have a control, since the lookup
// results are used without a null test.
bool OptionsPanel::isEnabled(u32 id) {
  switch (id) {
    case optVerify:
    case optInterpartitions:
    case optSrcArea:
    case optDstArea:
    case optBrenvik:
    case optErrorThresholdActive:
    case optAlignment: return check(id)->isEnabled();
    case optSparsa: return sparsa_.icon->isCheckEnabled();
    case optCompress:
    case optDoDefrag: return switchOf(id)->button->isEnabled();
    default: return dialog_->isEnabled(id);
  }
}

void OptionsPanel::setEnabled(u32 id, bool enabled) {
  switch (id) {
    case optVerify:
    case optInterpartitions:
    case optSrcArea:
    case optDstArea:
    case optBrenvik:
    case optErrorThresholdActive:
    case optAlignment:
      check(id)->setEnabled(enabled);
      // A disabled check no longer counts as chosen, so its fields have to be brought into line
      // immediately.
      if (id == optSrcArea || id == optDstArea || id == optErrorThresholdActive) refreshFields();
      return;
    case optSparsa:
    case optDoDefrag:
      switchOf(id)->icon->setCheckEnabled(enabled);
      switchOf(id)->button->setEnabled(enabled);
      return;
    case optCompress: compress_.button->setEnabled(enabled); return;
    default: dialog_->setEnabled(id, enabled); return;
  }
}

}  // namespace Orvane14
