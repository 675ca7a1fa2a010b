/*
 * Builds the wizard's frame once and then swaps five pages through a single page area, keeping
 * title, icon and button row in step with the page shown. The chooser in use supplies the source
 * and target types (1 drive, 2 partition, 3 image), and these decide which selector stands behind
 * pages 1 and 2 and which one the getters ask. Widget, page and estimate events come in through
 * small relays that hold the box weakly. Clicks and keys go on to the listener, which can move the
 * wizard with showPage and save the choices with the store methods. The types must be stored
 * before source or target, since those read the stored types back.
 */
#include "wizard/controlbox.h"

#include "wizard/banner.h"
#include "wizard/driveinfojob.h"
#include "wizard/driveselector.h"
#include "wizard/imageselector.h"
#include "wizard/optionspanel.h"
#include "wizard/partselector.h"

#include "app/entry.h"
#include "app/resources.h"
#include "app/texttable.h"
#include "dialogs/helpviewer.h"
#include "platform/gui/input.h"
#include "platform/gui/layout.h"
#include "platform/gui/stddialog.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

constexpr u32 kBoxBackground = 0x306090, kWhite = 0xFFFFFF;
// The box spans the main window's inner width, so that the close button
// stands at the right end of the header.
constexpr s32 kBoxWidth = 620, kHeaderHeight = 34;

// Trace output: diagnostic(28) prints ".\kiv.controlbox : 28". The numbers are literals chosen at
// the call, so moving code does not change them.
void diagnostic(u32 line) { StdIO::stdOutPrinter()->print(".\\kiv.controlbox").print(" : ").print(line).endl(); }

// Gives eight pictures in pairs, released before pressed: the normal pair at 0 and 1, then the
// pointed pair three times at 2 to 7. An even index is thus a released picture and an odd one a
// pressed picture.
Ref<TVector<Ref<Image>>> buttonPictures(const Ref<Image>& normal, const Ref<Image>& pressed, const Ref<Image>& pointed,
                                        const Ref<Image>& pointedPressed) {
  Ref<TVector<Ref<Image>>> v = TVector<Ref<Image>>::create();
  v->append(normal);
  v->append(pressed);
  for (int i = 0; i < 3; ++i) {
    v->append(pointed);
    v->append(pointedPressed);
  }
  return v;
}

// Switches page 0 between the two choosers.
class ControlBoxLinkListener : public EventListener {
 public:
  ControlBoxLinkListener(ControlBox* box, bool toPairs) : box_(Ref<ControlBox>(box)), toPairs_(toPairs) {}
  void handle(const Ref<Event>&) override {
    // The lock yields a strong reference for the length of the call, so the box cannot go away
    // while it swaps its choosers. Once the box is gone the click does nothing.
    Ref<ControlBox> box = box_.lock();
    if (!box) return;
    diagnostic(28);
    if (toPairs_)
      box->showPairChooser();
    else
      box->showTypeChooser();
  }

 private:
  // Weak because the box owns this listener through its link listener members; a strong reference
  // would close a cycle and neither would be freed.
  WeakRef<ControlBox> box_;
  bool toPairs_;
};

// Hands the box's widget events on without holding the box, so that the
// widgets it owns keep no reference back to it.
class BoxRelay : public EventListener {
 public:
  explicit BoxRelay(ControlBox* box) : box_(Ref<ControlBox>(box)) {}
  void handle(const Ref<Event>& e) override {
    if (Ref<ControlBox> box = box_.lock()) box->handle(e);
  }

 private:
  WeakRef<ControlBox> box_;
};

// What the pages and the estimate job call, without holding the box: the
// box holds them.
class BoxPageRelay : public PageOwner, public EstimateListener {
 public:
  explicit BoxPageRelay(ControlBox* box) : box_(Ref<ControlBox>(box)) {}
  void selectionChanged() override {
    if (Ref<ControlBox> box = box_.lock()) box->selectionChanged();
  }
  void estimatesReady() override {
    if (Ref<ControlBox> box = box_.lock()) box->estimatesReady();
  }

 private:
  WeakRef<ControlBox> box_;
};

// The option ids that travel between the configuration and the options
// page, in the order they travel.
constexpr u32 kOptionIds[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                              21, 22, 23, 24, 25, 26, 27, 28, 30, 32, 33, 34, 36, 52, 51, 53, 55, 56, 59};

Ref<TVector<u32>> emptyIndices() { return TVector<u32>::create(); }

// A null vector gives an empty list, so the result can be handed on without a check.
Ref<NumList> numList(const Ref<TVector<u32>>& v) {
  Ref<NumList> l = NumList::create();
  if (v)
    for (u32 i = 0; i < v->count(); ++i) l->append((*v)[i]);
  return l;
}

// Both links carry the same kind of action; what tells them apart is the toPairs_ flag of the
// listener attached to each. The space after \xBB also ends the hex escape, which would otherwise
// take in a following hex digit.
Ref<Link> chooserLink(u32 text) {
  Ref<Link> l = Link::create(str("\xBB ")->concat(catalogText(text)));
  l->setFont(Res::fontB7);
  l->setColor(kWhite);
  l->setHighlightColor(0xC0C0C0);
  l->setAction(ActionEv::create(str("")));
  return l;
}

}  // namespace

// The box is held by a Ref before buildLayout runs, because the relays make temporary Refs from
// the bare pointer. Doing that inside the constructor would need the lockRef and unlockRef pair
// that ClosingPanel uses.
Ref<ControlBox> ControlBox::create(const Ref<ControlBoxListener>& listener) {
  Ref<ControlBox> box(new ControlBox(listener));
  box->buildLayout();
  // buildLayout leaves page_ at 0, and showPage returns at once for the page already shown.
  // Setting kNoPage makes the first call run in full, which sets the title, the buttons and the
  // link.
  box->page_ = kNoPage;
  box->showPage(0);
  return box;
}

ControlBox::ControlBox(const Ref<ControlBoxListener>& listener) : listener_(listener) {}

// Nothing is unhooked here: a relay or link listener that outlives the box finds its weak
// reference empty and ignores the event.
ControlBox::~ControlBox() = default;

// Must run once, before any page call, since the other methods use the chooser, the progress panel
// and the containers without testing for null.
void ControlBox::buildLayout() {
  relay_ = Ref<EventListener>(new BoxRelay(this));
  // One object serves as page owner and as estimate listener; the two members are two views of it.
  Ref<BoxPageRelay> pages(new BoxPageRelay(this));
  ownerRelay_ = pages;
  estimateRelay_ = pages;
  top_ = Container::create(1, kBoxBackground, kWhite, 12);
  Ref<VLayout> v = VLayout::create();
  v->setMargins(6, 2, 6, 6);
  v->setGaps(4, 4);
  top_->setLayout(v);
  buildHeader();
  buildPageArea();
  buildButtonRow();
  top_->add(header_);
  typeLink_ = chooserLink(645);
  pairLink_ = chooserLink(646);
  // The link shown beside a chooser leads to the other one, so typeLink_ gets the listener that
  // opens the pair chooser and pairLink_ the one that opens the type chooser.
  typeLinkListener_ = Ref<EventListener>(new ControlBoxLinkListener(this, true));
  pairLinkListener_ = Ref<EventListener>(new ControlBoxLinkListener(this, false));
  typeLink_->actionListeners()->add(typeLinkListener_);
  pairLink_->actionListeners()->add(pairLinkListener_);
  top_->add(pageArea_);
  top_->add(buttonRow_);
  typeChooser_ = CopyTypeChooser::create();
  pairChooser_ = CopyPairChooser::create();
  chooser_ = typeChooser_;
  // A placeholder for types 1 and 1, made while no configuration has been set. storeTypes and the
  // entry to page 3 replace it with a panel for the chosen types.
  options_ = OptionsPanel::create(config_, 1, 1);
  progress_ = CopyProgressPanel::create();
  // Gives showPage a first child to take out, as it removes index 0 before putting in the new
  // page.
  pageArea_->add(typeChooser_->container());
  page_ = 0;
  top_->keyListeners()->add(relay_);
}

void ControlBox::buildHeader() {
  header_ = Container::create(0);
  Ref<HLayout> h = HLayout::create();
  h->setGaps(4, 0);
  h->setAlign(Layout::kLeft, Layout::kCentre);
  header_->setLayout(h);
  titleIcon_ = ImageField::create(Res::harddisk32);
  title_ = Label::create(catalogText(3));
  title_->setFont(Res::fontB13);
  title_->setColor(kWhite);
  help_ = ImageButton::create(buttonPictures(Res::btHelp, Res::btHelpP, Res::btHelpM, Res::btHelpMp), 7);
  close_ = ImageButton::create(buttonPictures(Res::btClose, Res::btCloseP, Res::btCloseM, Res::btCloseMp), 7);
  help_->actionListeners()->add(relay_);
  close_->actionListeners()->add(relay_);
  header_->add(titleIcon_);
  header_->add(title_);
  header_->add(Filler::create(0, Dim(40, 4)));
  header_->add(help_);
  header_->add(close_);
  // The title takes what the icon and the buttons leave, which puts the
  // buttons at the header's right end.
  const s32 inner = kBoxWidth - 12;
  // Five children leave four gaps of 4, and the filler takes 40. With an icon 32 wide and two
  // buttons of 30 that is 32 + 40 + 60 + 16 = 148, so the title gets 608 - 148 = 460. The title's
  // width is kept at 1 or more.
  const s32 fixed = titleIcon_->preferredSize().w + 40 + help_->preferredSize().w + close_->preferredSize().w + 4 * 4;
  title_->setPreferredSize(Dim(inner - fixed > 0 ? inner - fixed : 1, title_->preferredSize().h));
  header_->setPreferredSize(Dim(inner, kHeaderHeight));
}

void ControlBox::buildPageArea() {
  pageArea_ = Container::create(0);
  Ref<VLayout> v = VLayout::create();
  pageArea_->setLayout(v);
}

void ControlBox::buildButtonRow() {
  buttonRow_ = Container::create(0, kWhite);
  Ref<HLayout> h = HLayout::create();
  h->setGaps(8, 0);
  buttonRow_->setLayout(h);
  back_ = TextButton::create(catalogText(1));
  start_ = TextButton::create(catalogText(4));
  next_ = TextButton::create(catalogText(2));
  // All three buttons share the relay, and handle tells them apart by object. The back button is
  // wired here but not added: showPage puts it, or a link, in the row's first place.
  for (const Ref<TextButton>& b : {back_, start_, next_}) b->actionListeners()->add(relay_);
  buttonRow_->add(start_);
  buttonRow_->add(next_);
  back_->setVisible(false);
  start_->setVisible(false);
}

// Works backwards from the window height: margins, the two gaps between the three rows, the header
// and the button row come off, and the page area gets the rest. A height too small for these
// leaves the page area 1 high instead of zero or negative.
void ControlBox::fitHeight(s32 height) {
  const Rect m = top_->getLayout()->margins();
  const s32 gaps = 2 * top_->getLayout()->gapV();
  const s32 page = height - (m.t + m.b) - gaps - kHeaderHeight - buttonRow_->preferredSize().h;
  top_->setPreferredSize(Dim(kBoxWidth, height));
  pageArea_->setPreferredSize(Dim(kBoxWidth - (m.l + m.r), page > 0 ? page : 1));
}

void ControlBox::setConfig(const Ref<Configuration>& config) { config_ = config; }

// Finds the component for a page under the types now chosen. The result is null when a selector
// has not been built or the type is not 1 to 3, and showPage then inserts nothing.
Ref<Comp> ControlBox::pageObject(u32 n) {
  if (n == 0) return chooser_ == typeChooser_ ? typeChooser_->container() : pairChooser_->container();
  if (n == kCopyScreen) return progress_->container();
  if (n == 3) return options_ ? options_->container() : nullptr;
  const u32 type = n == 1 ? sourceType() : targetType();
  if (type == 1) {
    Ref<DriveSelector> p = n == 1 ? sourceDrives_ : targetDrives_;
    return p ? p->container() : nullptr;
  }
  if (type == 2) {
    Ref<PartSelector> p = n == 1 ? sourceParts_ : targetParts_;
    return p ? p->container() : nullptr;
  }
  if (type == 3) {
    Ref<ImageSelector> p = n == 1 ? sourceImages_ : targetImages_;
    return p ? p->container() : nullptr;
  }
  return nullptr;
}

// Meant for pages 1 and 2; any n other than 1 is judged as the target. Drive and partition pages
// need a row that can be selected, an image page must be complete, and a page not yet built counts
// as not ready.
bool ControlBox::pageReady(u32 n) {
  const u32 type = n == 1 ? sourceType() : targetType();
  if (type == 1) {
    Ref<DriveSelector> p = n == 1 ? sourceDrives_ : targetDrives_;
    return p && p->hasSelectableRow();
  }
  if (type == 2) {
    Ref<PartSelector> p = n == 1 ? sourceParts_ : targetParts_;
    return p && p->hasSelectableRow();
  }
  if (type == 3) {
    Ref<ImageSelector> p = n == 1 ? sourceImages_ : targetImages_;
    return p && p->isComplete();
  }
  return false;
}

// Builds the selectors for all three types on both sides, so a later change of type finds its
// page. Drive and partition pages survive a return to page 1 until resetPages drops them, while
// image pages are reset on each entry.
void ControlBox::createPages() {
  if (!sourceDrives_) sourceDrives_ = DriveSelector::create(ownerRelay_, false);
  if (!sourceParts_) sourceParts_ = PartSelector::create(ownerRelay_, false);
  if (!targetDrives_) targetDrives_ = DriveSelector::create(ownerRelay_, true);
  if (!targetParts_) targetParts_ = PartSelector::create(ownerRelay_, true);
  if (sourceImages_)
    sourceImages_->reset();
  else
    sourceImages_ = ImageSelector::create(ownerRelay_, false, nullptr);
  if (targetImages_)
    targetImages_->reset();
  else
    targetImages_ = ImageSelector::create(ownerRelay_, true, nullptr);
}

// The target page offers no place that is the source of the copy.
void ControlBox::excludeSource() {
  const u32 source = sourceType(), target = targetType();
  // All ones stands for none. A whole drive as source leaves the partition at that value, so
  // source drive 0 with a partition target gives setExcluded(0, 0xFFFFFFFF).
  u32 drive = kAllOnes32, partition = kAllOnes32;
  if (source == 1 && sourceDrives_) {
    drive = sourceDrives_->selectedDrive();
  } else if (source == 2 && sourceParts_) {
    drive = sourceParts_->selectedDrive();
    partition = sourceParts_->selectedPartition();
  } else if (source == 3 && sourceImages_) {
    drive = sourceImages_->selectedDrive();
    partition = sourceImages_->selectedPartition();
  }
  if (target == 1 && targetDrives_) {
    // The partition is dropped on purpose of the type: a target drive contains all its partitions,
    // so a source on drive 1, partition 3 rules out drive 1 as a whole.
    targetDrives_->setExcluded(drive);
  } else if (target == 2 && targetParts_) {
    targetParts_->setExcluded(drive, partition);
  } else if (target == 3 && targetImages_) {
    // Hosted, a place is a volume of its own; an image source reads no place
    // that its target could write over.
    if (isHostedOnWindows() || source == 3)
      targetImages_->setExcluded(kAllOnes32, kAllOnes32);
    else
      targetImages_->setExcluded(drive, partition);
  }
}

void ControlBox::removeLinks() {
  buttonRow_->remove(typeLink_);
  buttonRow_->remove(pairLink_);
}

void ControlBox::showPage(u32 n) {
  // Asking for the page already shown changes nothing, so it neither rebuilds the options nor
  // resets the progress panel.
  if (n >= kPages || n == page_) return;
  // Removed by position and not through pageObject, because the types may have changed or
  // resetPages may have dropped the selector since the page was put in.
  pageArea_->removeAt(0);
  page_ = n;
  // Text table numbers by page. Those of pages 1 and 2 fit a drive and are replaced for the other
  // types: page 2 with target type 3 takes 375 and the image icon.
  static const u32 kTitles[kPages] = {3, 6, 8, 10, 11};
  Ref<Image> icon = Res::harddisk32;
  u32 titleText = kTitles[n];
  u32 source = chooser_->getSrcType(), target = chooser_->getDstType();
  if (n == 1 || n == 2) {
    const u32 type = n == 1 ? source : target;
    if (type == 2) {
      icon = Res::partition32;
      titleText = n == 1 ? 7 : 9;
    } else if (type == 3) {
      icon = Res::image32;
      titleText = n == 1 ? 374 : 375;
    }
  } else if (n == 3) {
    icon = Res::optIconBig;
  } else if (n == kCopyScreen) {
    icon = Res::cycle32;
  }
  title_->setText(catalogText(titleText));
  titleIcon_->setImage(icon);
  back_->setVisible(n != 0);
  next_->setVisible(n != kCopyScreen);
  // The selectors must exist before pageReady and pageObject ask for them below.
  if (n == 1) createPages();
  // Done before pageReady, so that the next button is judged with the exclusion in force.
  if (n == 2) excludeSource();
  if (n == 3) {
    // A new panel is made on each entry and filled from the configuration, so values typed earlier
    // survive only if storeOptions has saved them.
    options_ = OptionsPanel::create(config_, source, target);
    loadOptions();
  }
  next_->setEnabled(n == 1 || n == 2 ? pageReady(n) : true);
  start_->setVisible(n == kCopyScreen);
  if (n == kCopyScreen) start_->setText(catalogText(4));

  // The row's first place holds a link on page 0 and the back button elsewhere. Both links and the
  // button come out first, so that the insert below cannot leave two of them in the row.
  removeLinks();
  buttonRow_->remove(back_);
  if (n == 0) {
    buttonRow_->insert(0, chooser_ == typeChooser_ ? typeLink_ : pairLink_);
  } else {
    buttonRow_->insert(0, back_);
  }
  if (n == kCopyScreen) {
    progress_->reset();
    // Entering the copy screen is what arms the start button again after an abort was asked for;
    // see handle.
    abortRequested_ = false;
  }
  if (Ref<Comp> p = pageObject(n)) pageArea_->insert(0, p);
  top_->relayout();
}

void ControlBox::setProgressText(u32 row, const Ref<String>& text) { progress_->setRowText(row, text); }
void ControlBox::setProgressNumber(u32 row, u64 value) { progress_->setRowNumber(row, value); }
void ControlBox::clearProgressRow(u32 row) { progress_->clearRow(row); }
void ControlBox::setProgressPercent(u32 percent) { progress_->setPercent(percent); }
void ControlBox::clearProgressPercent() { progress_->clearPercent(); }
void ControlBox::setProgressMessage(const Ref<String>& text) { progress_->setMessage(text); }

bool ControlBox::isCopyRunning() {
  // The task decides, not the animation: a copy paused behind a question
  // shows a still animation but must not be started a second time.
  Ref<ControlBoxListener> l = listener_.lock();
  // With the application gone there is no task to ask, and the animation is the only sign left.
  return l ? l->copyTaskRunning() : progress_->isRunning();
}

// Locks the way back and turns the start button into the abort button; copyStopped undoes both.
// Off the copy screen the call is ignored.
void ControlBox::copyStarted() {
  if (page_ != kCopyScreen) return;
  progress_->startAnimation();
  back_->setEnabled(false);
  start_->setText(catalogText(5));
}

// Touches the animation alone. The back button stays locked and the start button keeps its abort
// text, as a copy that waits behind a question needs.
void ControlBox::stopAnimation() {
  if (page_ == kCopyScreen) progress_->stopAnimation();
}

void ControlBox::startAnimation() {
  if (page_ == kCopyScreen) progress_->startAnimation();
}

void ControlBox::copyStopped() {
  if (page_ != kCopyScreen) return;
  progress_->stopAnimation();
  back_->setEnabled(true);
  start_->setText(catalogText(4));
}

// From here until page 1 is entered again the getters report no choice and pageReady is false for
// pages 1 and 2, as createPages runs only there.
void ControlBox::resetPages() {
  sourceDrives_ = targetDrives_ = nullptr;
  sourceParts_ = targetParts_ = nullptr;
  sourceImages_ = targetImages_ = nullptr;
}

// These four pairs share one rule: if another type is chosen or the page is not built, the getter
// gives false and the setter does nothing, so a false answer does not prove that a switch is off.
bool ControlBox::sourceDriveSwitch() { return sourceType() == 1 && sourceDrives_ && sourceDrives_->showVolumes(); }
void ControlBox::setSourceDriveSwitch(bool on) {
  if (sourceType() == 1 && sourceDrives_) sourceDrives_->setShowVolumes(on);
}
bool ControlBox::targetDriveSwitch() { return targetType() == 1 && targetDrives_ && targetDrives_->showVolumes(); }
void ControlBox::setTargetDriveSwitch(bool on) {
  if (targetType() == 1 && targetDrives_) targetDrives_->setShowVolumes(on);
}
bool ControlBox::sourcePartitionSwitch() {
  return sourceType() == 2 && sourceParts_ && sourceParts_->showPartitions();
}
void ControlBox::setSourcePartitionSwitch(bool on) {
  if (sourceType() == 2 && sourceParts_) sourceParts_->setShowPartitions(on);
}
bool ControlBox::targetPartitionSwitch() {
  return targetType() == 2 && targetParts_ && targetParts_->showPartitions();
}
void ControlBox::setTargetPartitionSwitch(bool on) {
  if (targetType() == 2 && targetParts_) targetParts_->setShowPartitions(on);
}

void ControlBox::storeTypes() {
  if (!config_) return;
  const u32 source = sourceType(), target = targetType();
  config_->setNum(optSrcType, source);
  config_->setNum(optDstType, target);
  // The panel depends on both types, so the old one no longer fits. optionValue and the other
  // option calls use this one until page 3 makes its own; the configuration's values are not
  // loaded into it here.
  options_ = OptionsPanel::create(config_, source, target);
}

// Needs storeTypes first, since the type is read from the configuration and not from the chooser.
// No selection is stored as all ones.
void ControlBox::storeSource() {
  if (!config_) return;
  config_->setNum(optSrcDriveNr, sourceDrive());
  config_->setNum(optSrcPartNr, sourcePartition());
  config_->setStr(optSrcImageName, sourceImageName());
  // Source and target share this one entry. The test keeps a side that is not an image from
  // overwriting it with the null its getter returns.
  if (config_->optionGet(optSrcType) == 3) config_->setStr(optBaseDirectory, sourceBaseDirectory());
}

void ControlBox::storeTarget() {
  if (!config_) return;
  Ref<TVector<u32>> drives = targetDrives();
  // Without a selected drive the whole target part of the configuration stays as it was.
  if (!drives || drives->count() == 0) return;
  config_->setNumList(optDstDriveNr, numList(drives));
  if (config_->optionGet(optDstType) == 1)
    config_->setNum(optDstPartNr, 0x00000000FFFFFFFFull);
  else
    config_->setNumList(optDstPartNr, numList(targetPartitions()));
  config_->setStr(optDstImageName, targetImageName());
  if (config_->optionGet(optDstType) == 3) config_->setStr(optBaseDirectory, targetBaseDirectory());
}

void ControlBox::storeOptions() {
  if (!config_ || !options_) return;
  // Value and enabled state travel together for each listed id; an id missing from kOptionIds is
  // neither saved here nor restored by loadOptions.
  for (u32 id : kOptionIds) {
    config_->setNum(id, options_->getValue(id));
    config_->setEnabled(id, options_->isEnabled(id));
  }
}

void ControlBox::loadOptions() {
  if (!config_ || !options_) return;
  for (u32 id : kOptionIds) {
    options_->setValue(id, config_->optionGet(id));
    options_->setEnabled(id, config_->isEnabled(id));
  }
}

void ControlBox::showDriveInfo(const Ref<BlockDev>& drive) {
  // Modal: while the estimate runs, neither back nor next can move the
  // wizard away from the page the estimate will show.
  estimateDialog_ = StdDialog::create(frame_, catalogText(463), 1, true);
  estimateDialog_->setKind(StdDialog::kNotice);
  estimateDialog_->addLine(catalogText(464));
  estimateDialog_->addLine(catalogText(465));
  estimateDialog_->show();
  // The dialog and the drive are in place before the job starts, because estimatesReady uses both.
  estimateDrive_ = drive;
  estimateJob_ = DriveInfoJob::start(drive, estimateRelay_);
}

// Hands the job and its drive to the target image page before showing it, so that the page has
// them when showPage asks whether it is ready.
void ControlBox::estimatesReady() {
  diagnostic(1495);
  if (targetImages_) targetImages_->setEstimateJob(estimateJob_);
  if (estimateDialog_) estimateDialog_->close();
  if (targetImages_) targetImages_->setEstimateSource(estimateDrive_);
  showPage(2);
}

void ControlBox::selectionChanged() {
  if (page_ != 1 && page_ != 2) return;
  const u32 type = page_ == 1 ? sourceType() : targetType();
  // A missing selector leaves the next button as it is, where pageReady alone would disable it.
  // This matters while createPages runs: page_ is already 1, but a selector calling back during
  // its own creation is not yet stored in its member. showPage sets the button afterwards.
  const bool exists = type == 1   ? static_cast<bool>(page_ == 1 ? sourceDrives_ : targetDrives_)
                      : type == 2 ? static_cast<bool>(page_ == 1 ? sourceParts_ : targetParts_)
                      : type == 3 ? static_cast<bool>(page_ == 1 ? sourceImages_ : targetImages_)
                                  : false;
  if (exists) next_->setEnabled(pageReady(page_));
}

bool ControlBox::sourceImageComplete() { return sourceImages_ && sourceImages_->isComplete(); }
bool ControlBox::targetImageComplete() { return targetImages_ && targetImages_->isComplete(); }

// Without a target image page the check fails with code 0; the caller may pass null for code in
// that case.
bool ControlBox::checkImageTarget(const Ref<Medium>& source, u32* code) {
  if (!targetImages_) {
    if (code) *code = 0;
    return false;
  }
  return targetImages_->targetCheck(source, code);
}

Ref<ImageDescriptor> ControlBox::sourceImage() { return sourceImages_ ? sourceImages_->selectedImage() : nullptr; }
bool ControlBox::targetRawImage() { return targetImages_ && targetImages_->isRawChecked(); }
bool ControlBox::targetSparsaImage() { return targetImages_ && targetImages_->isSparsaChecked(); }

// The index goes to the selector of the chosen type, with 0 as the second number for partitions
// and images. selectSourcePartition does the reverse, so calling them with 2 and 3 sends
// selectRow(2, 0) and then selectRow(0, 3), not one joint choice.
void ControlBox::selectSource(u32 index) {
  switch (sourceType()) {
    case 1:
      if (sourceDrives_) sourceDrives_->selectDrive(index);
      break;
    case 2:
      if (sourceParts_) sourceParts_->selectRow(index, 0);
      break;
    case 3:
      if (sourceImages_) sourceImages_->selectRow(index, 0);
      break;
  }
}

void ControlBox::selectTarget(u32 index) {
  switch (targetType()) {
    case 1:
      if (targetDrives_) targetDrives_->selectDrive(index);
      break;
    case 2:
      if (targetParts_) targetParts_->selectRow(index, 0);
      break;
    case 3:
      if (targetImages_) targetImages_->selectRow(index, 0);
      break;
  }
}

u32 ControlBox::sourceDrive() {
  switch (sourceType()) {
    case 1:
      return sourceDrives_ ? sourceDrives_->selectedDrive() : kAllOnes32;
    case 2:
      return sourceParts_ ? sourceParts_->selectedDrive() : kAllOnes32;
    case 3:
      return sourceImages_ ? sourceImages_->selectedDrive() : kAllOnes32;
  }
  return kAllOnes32;
}

// Gives an empty list, not null, when there is no page or no fitting type.
Ref<TVector<u32>> ControlBox::targetDrives() {
  Ref<TVector<u32>> v;
  switch (targetType()) {
    case 1:
      if (targetDrives_) v = targetDrives_->selectedDrives(true);
      break;
    case 2:
      if (targetParts_) v = targetParts_->selectedDrives(true);
      break;
    case 3:
      if (targetImages_) v = targetImages_->selectedDrives();
      break;
  }
  return v ? v : emptyIndices();
}

// Null means that the target is not an image or its page is not built, unlike the image names
// below, which fall back to an empty string.
Ref<String> ControlBox::targetBaseDirectory() {
  return targetType() == 3 && targetImages_ ? targetImages_->baseDirectory() : nullptr;
}

Ref<String> ControlBox::sourceBaseDirectory() {
  diagnostic(1426);
  if (sourceType() != 3) return nullptr;
  diagnostic(1430);
  if (!sourceImages_) return nullptr;
  diagnostic(1433);
  return sourceImages_->baseDirectory();
}

Ref<String> ControlBox::sourceImageName() {
  Ref<String> name = sourceType() == 3 && sourceImages_ ? sourceImages_->imageName() : nullptr;
  return name ? name : str("");
}

Ref<String> ControlBox::targetImageName() {
  Ref<String> name = targetType() == 3 && targetImages_ ? targetImages_->imageName() : nullptr;
  return name ? name : str("");
}

u32 ControlBox::sourcePartition() {
  switch (sourceType()) {
    case 2:
      return sourceParts_ ? sourceParts_->selectedPartition() : kAllOnes32;
    case 3:
      return sourceImages_ ? sourceImages_->selectedPartition() : kAllOnes32;
  }
  return kAllOnes32;
}

void ControlBox::selectSourcePartition(u32 index) {
  if (sourceType() == 2 && sourceParts_) sourceParts_->selectRow(0, index);
  if (sourceType() == 3 && sourceImages_) sourceImages_->selectRow(0, index);
}

void ControlBox::selectTargetPartition(u32 index) {
  if (targetType() == 2 && targetParts_) targetParts_->selectRow(0, index);
  if (targetType() == 3 && targetImages_) targetImages_->selectRow(0, index);
}

Ref<TVector<u32>> ControlBox::targetPartitions() {
  Ref<TVector<u32>> v;
  if (targetType() == 2 && targetParts_) v = targetParts_->selectedPartitions(true);
  if (targetType() == 3 && targetImages_) v = targetImages_->selectedPartitions();
  return v ? v : emptyIndices();
}

// A result of 0 can also mean that there is no panel or that a number field is empty;
// optionNumberGiven tells the empty field apart.
u64 ControlBox::optionValue(u32 id) { return options_ ? options_->getValue(id) : 0; }
void ControlBox::setOptionValue(u32 id, u64 value) {
  if (options_) options_->setValue(id, value);
}
void ControlBox::setOptionEnabled(u32 id, bool on) {
  if (options_) options_->setEnabled(id, on);
}
bool ControlBox::isOptionEnabled(u32 id) { return options_ && options_->isEnabled(id); }
bool ControlBox::optionNumberGiven(u32 id) { return !options_ || options_->holdsNumber(id); }

void ControlBox::resetTypes() {
  // The visible swap is wanted only on page 0. On another page showTypeChooser would put the
  // chooser and its link into that page, so there just the pointer changes.
  if (page_ == 0 && chooser_ != typeChooser_) {
    showTypeChooser();
  }
  chooser_ = typeChooser_;
  typeChooser_->reset();
}

// Sets the chooser in use and leaves the other one alone. The progress pictures are set along with
// it so that the copy screen matches the types.
void ControlBox::setTypes(u32 source, u32 target, bool severalTargets) {
  chooser_->setSrcType(source);
  chooser_->setDstType(target);
  progress_->setPictures(source, target, severalTargets);
}

void ControlBox::types(u32* source, u32* target) {
  if (source) *source = chooser_->getSrcType();
  if (target) *target = chooser_->getDstType();
}

bool ControlBox::animationFlag() { return progress_->animationFlag(); }
void ControlBox::setAnimationFlag(bool on) { progress_->setAnimationFlag(on); }

// For page 0 only, as it puts a chooser into the page area whatever page is there. The index tests
// make a repeated call harmless: nothing is inserted twice. From the change of chooser_ on, the
// source and target types are those of the pair chooser.
void ControlBox::showPairChooser() {
  diagnostic(1795);
  buttonRow_->remove(typeLink_);
  if (buttonRow_->indexOf(pairLink_.get()) < 0) buttonRow_->insert(0, pairLink_);
  pageArea_->remove(typeChooser_->container());
  if (pageArea_->indexOf(pairChooser_->container().get()) < 0) pageArea_->insert(0, pairChooser_->container());
  chooser_ = pairChooser_;
  top_->relayout();
}

// The mirror image of showPairChooser, with the same condition on the page; changes to one belong
// in the other.
void ControlBox::showTypeChooser() {
  diagnostic(1820);
  buttonRow_->remove(pairLink_);
  if (buttonRow_->indexOf(typeLink_.get()) < 0) buttonRow_->insert(0, typeLink_);
  pageArea_->remove(pairChooser_->container());
  if (pageArea_->indexOf(typeChooser_->container().get()) < 0) pageArea_->insert(0, typeChooser_->container());
  chooser_ = typeChooser_;
  top_->relayout();
}

const char* ControlBox::helpTopic(u32 page, u32 source, u32 target) {
  static const char* const kKinds[2][3] = {{"vortaly.srcdrv.hlp", "vortaly.srcpart.hlp", "vortaly.srcimage.hlp"},
                                           {"vortaly.dstdrv.hlp", "vortaly.dstpart.hlp", "vortaly.dstimage.hlp"}};
  switch (page) {
    case 0: return "vortaly.copytype.hlp";
    case 1:
    case 2: {
      const u32 kind = page == 1 ? source : target;
      // Types count from 1 and the table from 0: page 2 with target 3 reads kKinds[1][2],
      // "vortaly.dstimage.hlp". Type 0, nothing chosen yet, falls through to the list of topics.
      if (kind >= 1 && kind <= 3) return kKinds[page - 1][kind - 1];
      break;
    }
    case 3: return "vortaly.options.hlp";
    case kCopyScreen: return "vortaly.copyscreen.hlp";
    default: break;
  }
  return "vortaly.topics.hlp";
}

void ControlBox::showHelp() {
  u32 source = 0, target = 0;
  if (chooser_) types(&source, &target);
  HelpViewer::showTopic(str(helpTopic(page_, source, target)));
}

void ControlBox::handle(const Ref<Event>& e) {
  // The strong reference keeps the application object alive through the call it receives. Without
  // a listener all events are dropped, even those for the help window.
  Ref<ControlBoxListener> l = listener_.lock();
  if (!l) return;
  if (Ref<ButtonEv> b = ButtonEv::cast(e)) {
    if (b->type() != ButtonEv::kClicked) return;
    // Buttons are told apart by identity, not by text, since the start button's text changes
    // between start and abort.
    Comp* src = b->button().get();
    if (src == back_.get()) {
      l->wizardBack();
    } else if (src == next_.get()) {
      l->next();
    } else if (src == start_.get()) {
      // One button, three cases. A running copy makes the click a request to abort; once that was
      // asked, a click after the copy has ended does nothing, so a late second click cannot start
      // a new copy; otherwise it starts one. askAbortCopy returns no answer, so the flag is set
      // whatever the user decides.
      if (isCopyRunning()) {
        l->askAbortCopy();
        abortRequested_ = true;
      } else if (!abortRequested_) {
        l->startRequested();
      }
    } else if (src == help_.get()) {
      showHelp();
    } else if (src == close_.get()) {
      l->requestExit();
    }
    return;
  }
  if (Ref<KeyEv> k = KeyEv::cast(e)) {
    // Acting on the release as well would run each command twice for one keystroke.
    if (k->type() != KeyEv::kPressed) return;
    // Handled keys are marked as used before their action runs; other keys pass through unmarked.
    if (k->code() == key::kEscape) {
      k->markUsed();
      l->requestExit();
    } else if (k->code() == key::kF1) {
      k->markUsed();
      showHelp();
    } else if (k->code() == key::kF2) {
      k->markUsed();
      showVersionInfo();
    }
  }
}

}  // namespace Orvane14
