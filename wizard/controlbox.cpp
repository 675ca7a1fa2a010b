#include "wizard/controlbox.h"

#include "wizard/banner.h"

#include "app/resources.h"
#include "app/texttable.h"
#include "platform/gui/input.h"
#include "platform/gui/layout.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

constexpr u32 kBoxBackground = 0x306090, kWhite = 0xFFFFFF;
// The box spans the main window's inner width, so that the close button
// stands at the right end of the header.
constexpr s32 kBoxWidth = 620, kHeaderHeight = 34;

void diagnostic(u32 line) { StdIO::stdOutPrinter()->print(".\\kiv.controlbox").print(" : ").print(line).endl(); }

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
    Ref<ControlBox> box = box_.lock();
    if (!box) return;
    diagnostic(28);
    if (toPairs_)
      box->showPairChooser();
    else
      box->showTypeChooser();
  }

 private:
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

Ref<Link> chooserLink(u32 text) {
  Ref<Link> l = Link::create(str("\xBB ")->concat(catalogText(text)));
  l->setFont(Res::fontB7);
  l->setColor(kWhite);
  l->setHighlightColor(0xC0C0C0);
  l->setAction(ActionEv::create(str("")));
  return l;
}

}  // namespace

Ref<ControlBox> ControlBox::create(const Ref<ControlBoxListener>& listener) {
  Ref<ControlBox> box(new ControlBox(listener));
  box->buildLayout();
  box->page_ = kNoPage;
  box->showPage(0);
  return box;
}

ControlBox::ControlBox(const Ref<ControlBoxListener>& listener) : listener_(listener) {}

ControlBox::~ControlBox() = default;

void ControlBox::buildLayout() {
  relay_ = Ref<EventListener>(new BoxRelay(this));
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
  typeLinkListener_ = Ref<EventListener>(new ControlBoxLinkListener(this, true));
  pairLinkListener_ = Ref<EventListener>(new ControlBoxLinkListener(this, false));
  typeLink_->actionListeners()->add(typeLinkListener_);
  pairLink_->actionListeners()->add(pairLinkListener_);
  top_->add(pageArea_);
  top_->add(buttonRow_);
  typeChooser_ = CopyTypeChooser::create();
  pairChooser_ = CopyPairChooser::create();
  chooser_ = typeChooser_;
  for (Ref<Container>& p : standInPages_) {
    p = Container::create(0);
    p->setLayout(VLayout::create());
  }
  progress_ = CopyProgressPanel::create();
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
  for (const Ref<TextButton>& b : {back_, start_, next_}) b->actionListeners()->add(relay_);
  buttonRow_->add(start_);
  buttonRow_->add(next_);
  back_->setVisible(false);
  start_->setVisible(false);
}

void ControlBox::fitHeight(s32 height) {
  const Rect m = top_->getLayout()->margins();
  const s32 gaps = 2 * top_->getLayout()->gapV();
  const s32 page = height - (m.t + m.b) - gaps - kHeaderHeight - buttonRow_->preferredSize().h;
  top_->setPreferredSize(Dim(kBoxWidth, height));
  pageArea_->setPreferredSize(Dim(kBoxWidth - (m.l + m.r), page > 0 ? page : 1));
}

void ControlBox::setConfig(const Ref<Configuration>& config) { config_ = config; }

Ref<Comp> ControlBox::pageObject(u32 n) {
  if (n == 0) return chooser_ == typeChooser_ ? typeChooser_->container() : pairChooser_->container();
  if (n == kCopyScreen) return progress_->container();
  return standInPages_[n - 1];
}

void ControlBox::removeLinks() {
  buttonRow_->remove(typeLink_);
  buttonRow_->remove(pairLink_);
}

void ControlBox::showPage(u32 n) {
  if (n >= kPages || n == page_) return;
  pageArea_->removeAt(0);
  page_ = n;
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
  next_->setEnabled(true);
  start_->setVisible(n == kCopyScreen);
  if (n == kCopyScreen) start_->setText(catalogText(4));

  removeLinks();
  buttonRow_->remove(back_);
  if (n == 0) {
    buttonRow_->insert(0, chooser_ == typeChooser_ ? typeLink_ : pairLink_);
  } else {
    buttonRow_->insert(0, back_);
  }
  if (n == kCopyScreen) {
    progress_->reset();
    abortRequested_ = false;
  }
  pageArea_->insert(0, pageObject(n));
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
  return l ? l->copyTaskRunning() : progress_->isRunning();
}

void ControlBox::copyStarted() {
  if (page_ != kCopyScreen) return;
  progress_->startAnimation();
  back_->setEnabled(false);
  start_->setText(catalogText(5));
}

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

void ControlBox::resetPages() {
  for (Ref<Container>& p : standInPages_) p->removeAll();
}

void ControlBox::resetTypes() {
  if (page_ == 0 && chooser_ != typeChooser_) {
    showTypeChooser();
  }
  chooser_ = typeChooser_;
  typeChooser_->reset();
}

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

void ControlBox::showPairChooser() {
  diagnostic(1795);
  buttonRow_->remove(typeLink_);
  if (buttonRow_->indexOf(pairLink_.get()) < 0) buttonRow_->insert(0, pairLink_);
  pageArea_->remove(typeChooser_->container());
  if (pageArea_->indexOf(pairChooser_->container().get()) < 0) pageArea_->insert(0, pairChooser_->container());
  chooser_ = pairChooser_;
  top_->relayout();
}

void ControlBox::showTypeChooser() {
  diagnostic(1820);
  buttonRow_->remove(pairLink_);
  if (buttonRow_->indexOf(typeLink_.get()) < 0) buttonRow_->insert(0, typeLink_);
  pageArea_->remove(pairChooser_->container());
  if (pageArea_->indexOf(typeChooser_->container().get()) < 0) pageArea_->insert(0, typeChooser_->container());
  chooser_ = typeChooser_;
  top_->relayout();
}

void ControlBox::handle(const Ref<Event>& e) {
  Ref<ControlBoxListener> l = listener_.lock();
  if (!l) return;
  if (Ref<ButtonEv> b = ButtonEv::cast(e)) {
    if (b->type() != ButtonEv::kClicked) return;
    Comp* src = b->button().get();
    if (src == back_.get()) {
      l->wizardBack();
    } else if (src == next_.get()) {
      l->next();
    } else if (src == start_.get()) {
      if (isCopyRunning()) {
        l->askAbortCopy();
        abortRequested_ = true;
      } else if (!abortRequested_) {
        l->startRequested();
      }
    } else if (src == close_.get()) {
      l->requestExit();
    }
    // The help viewer comes with later work; the help button does nothing.
    return;
  }
  if (Ref<KeyEv> k = KeyEv::cast(e)) {
    if (k->type() != KeyEv::kPressed) return;
    if (k->code() == key::kEscape) {
      k->markUsed();
      l->requestExit();
    } else if (k->code() == key::kF2) {
      k->markUsed();
      showVersionInfo();
    }
  }
}

}  // namespace Orvane14
