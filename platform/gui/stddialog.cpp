#include "platform/gui/stddialog.h"

#include <algorithm>

#include "platform/gui/layout.h"

namespace Orvane14 {

namespace {

constexpr u32 kFace = 0xD4D0C8;
constexpr s32 kMargin = 12, kPicture = 32;

// A text button at least kButtonWidth wide, whatever its text.
class DialogButton : public TextButton {
 public:
  static Ref<TextButton> create(const Ref<String>& text) {
    return Ref<TextButton>(new DialogButton(text ? text : String::create()));
  }

 protected:
  explicit DialogButton(Ref<String> text) : TextButton(std::move(text)) {}
  Dim measure() override {
    const Dim d = TextButton::measure();
    return Dim(std::max(d.w, StdDialog::kButtonWidth), d.h);
  }
};

// Shown dialogs keep themselves here until they are closed, so that a
// program which drops its reference (or replaces it with a newer dialog)
// still gets the answer of the window on the screen.
std::vector<Ref<StdDialog>>& shownDialogs() {
  static std::vector<Ref<StdDialog>> shown;
  return shown;
}

}  // namespace

// The window's close box and Esc answer 0.
class StdDialogCloser : public CloseHandler {
 public:
  explicit StdDialogCloser(const Ref<StdDialog>& d) : dialog_(d) {}
  void closed() override {
    if (Ref<StdDialog> d = dialog_.lock()) d->answer(0);
  }

 private:
  WeakRef<StdDialog> dialog_;
};

class StdDialogButtonListener : public EventListener {
 public:
  StdDialogButtonListener(const Ref<StdDialog>& d, u32 code) : dialog_(d), code_(code) {}
  void handle(const Ref<Event>& e) override {
    Ref<ButtonEv> b = ButtonEv::cast(e);
    if (!b || b->type() != ButtonEv::kClicked) return;
    if (Ref<StdDialog> d = dialog_.lock()) d->answer(code_);
  }

 private:
  WeakRef<StdDialog> dialog_;
  u32 code_;
};

// ---- DialogEv ----

Ref<DialogEv> DialogEv::create(u32 code, const Ref<StdDialog>& dialog) { return Ref<DialogEv>(new DialogEv(code, dialog)); }
DialogEv::DialogEv(u32 code, const Ref<StdDialog>& dialog) : code_(code), dialog_(dialog) {}
DialogEv::~DialogEv() = default;
Ref<StdDialog> DialogEv::dialog() const { return dialog_; }

// ---- StdDialog ----

Ref<StdDialog> StdDialog::create(const Ref<Frame>& parent, const Ref<String>& title, u32 style) {
  return create(parent, title, style, false);
}

Ref<StdDialog> StdDialog::create(const Ref<Frame>& parent, const Ref<String>& title, u32 style, bool modal) {
  Ref<StdDialog> d(new StdDialog(parent, title, style, modal));
  d->window_->setCloseHandler(Ref<CloseHandler>(new StdDialogCloser(d)));
  return d;
}

Ref<TextButton> StdDialog::createButton(const Ref<String>& text) { return DialogButton::create(text); }

StdDialog::StdDialog(const Ref<Frame>& parent, const Ref<String>& title, u32 style, bool modal)
    : parent_(parent),
      window_(Dialog::create(parent, title ? title : String::create(), style)),
      listeners_(EventNode::create()),
      picture_(ImageField::create(nullptr)),
      body_(Container::create()),
      buttonRow_(Container::create()) {
  window_->setModal(modal);
  const Ref<Container> content = window_->content();
  content->setStyle(Container::kFilled);
  content->setBackground(kFace);
  Ref<VLayout> column = VLayout::create();
  column->setMargins(kMargin, kMargin, kMargin, kMargin);
  column->setGaps(0, kMargin);
  content->setLayout(column);

  // Top: the kind's picture beside the body; below: the buttons, centred.
  Ref<Container> top = Container::create();
  Ref<HLayout> row = HLayout::create();
  row->setGaps(kMargin, 0);
  top->setLayout(row);
  picture_->setPreferredSize(Dim(kPicture, kPicture));
  picture_->setVisible(false);
  top->add(picture_);
  Ref<VLayout> lines = VLayout::create();
  lines->setGaps(0, 2);
  body_->setLayout(lines);
  top->add(body_);
  top->setAlign(Layout::kLeft, 0);
  content->add(top);

  Ref<HLayout> buttons = HLayout::create();
  buttons->setGaps(8, 0);
  buttonRow_->setLayout(buttons);
  buttonRow_->setAlign(Layout::kCentre, 0);
  buttonRow_->setVisible(false);
  content->add(buttonRow_);
}

StdDialog::~StdDialog() {
  // Nothing of the window may call back into a dialog that is gone.
  if (window_) window_->setCloseHandler(nullptr);
}

void StdDialog::addBody(const Ref<Comp>& c) {
  if (c) body_->add(c);
}

void StdDialog::addWidget(const Ref<Comp>& c) { addBody(c); }

void StdDialog::addColouredLine(const Ref<Font>& font, const Ref<String>& text, u32 colour) {
  Ref<Label> l = Label::create(text ? text : String::create());
  l->setFont(font ? font : WinFont::standard());
  l->setColor(colour);
  addBody(l);
}

void StdDialog::addHeading(const Ref<Font>& font, const Ref<String>& text) {
  addColouredLine(font ? font : WinFont::standardBold(), text, 0x000000);
}

void StdDialog::addLine(const Ref<String>& text) { addColouredLine(WinFont::standard(), text, 0x000000); }

Ref<Image> StdDialog::kindPicture(u32 kind) {
  static Ref<Image> pictures[3];
  static const char* const names[3] = {"dlg.question.gif", "dlg.notice.gif", "dlg.warning.gif"};
  if (kind > kWarning) return nullptr;
  if (!pictures[kind]) {
    // Like the program's own pictures: the first frame of the GIF.
    Ref<GifDecoder> d = GifFilterFactory::create()->decoder(String::create(names[kind]), RemoteBitmapFactory::create());
    if (d) pictures[kind] = d->nextFrame();
  }
  return pictures[kind];
}

void StdDialog::setKind(u32 kind) {
  kind_ = kind;
  if (kind > kWarning) {
    picture_->setImage(nullptr);
    picture_->setVisible(false);
    return;
  }
  // The place stays even when the picture cannot be had, so the dialog
  // looks the same with and without it.
  picture_->setImage(kindPicture(kind));
  picture_->setVisible(true);
}

u32 StdDialog::addButton(const Ref<String>& text) {
  Ref<TextButton> b = createButton(text);
  const u32 code = static_cast<u32>(buttons_.size()) + 1;
  b->actionListeners()->add(Ref<EventListener>(new StdDialogButtonListener(Ref<StdDialog>(this), code)));
  buttons_.push_back(b);
  buttonRow_->add(b);
  buttonRow_->setVisible(true);
  return code;
}

Ref<TextButton> StdDialog::button(u32 code) const {
  return code >= 1 && code <= buttons_.size() ? buttons_[code - 1] : nullptr;
}

void StdDialog::show() {
  std::vector<Ref<StdDialog>>& shown = shownDialogs();
  if (std::find(shown.begin(), shown.end(), Ref<StdDialog>(this)) == shown.end()) shown.push_back(Ref<StdDialog>(this));
  window_->pack();
  window_->show();
  // Only a notice may be taken with Enter alone.
  if (kind_ == kNotice && !buttons_.empty()) buttons_[0]->requestFocus();
  else window_->setFocus(nullptr);
}

void StdDialog::close() {
  Ref<StdDialog> self(this);  // the list may hold the last reference
  window_->hide();
  std::vector<Ref<StdDialog>>& shown = shownDialogs();
  shown.erase(std::remove(shown.begin(), shown.end(), self), shown.end());
}

bool StdDialog::isShown() const { return window_->isShown(); }

void StdDialog::answer(u32 code) {
  Ref<StdDialog> self(this);
  listeners_->post(DialogEv::create(code, self));
}

}  // namespace Orvane14
