#include "wizard/closingpanel.h"

#include "app/resources.h"
#include "app/texttable.h"
#include "platform/core/sys.h"
#include "platform/gui/input.h"
#include "platform/gui/layout.h"
#include "wizard/weaklistener.h"

namespace Orvane14 {

namespace {

constexpr u32 kWhite = 0xFFFFFF;

// The page's component: it takes the keys. Nothing else on the page does,
// so the focus goes to it as soon as it is in a shown window, and Tab
// finds it again.
class ClosingComp : public Container {
 public:
  static Ref<ClosingComp> create() { return Ref<ClosingComp>(new ClosingComp()); }
  bool acceptsFocus() const override { return true; }
  Rect focusRect() const override { return Rect(); }  // no focus mark on a page of text
  void layout() override {
    Container::layout();
    if (!focusTaken_ && isShowing()) {
      focusTaken_ = true;
      requestFocus();
    }
  }
  const char* className() const override { return "ClosingPanel"; }

 private:
  ClosingComp() : Container(0, 0xFFFFFF, 0, 7) {}
  bool focusTaken_ = false;
};

Ref<Label> line(const Ref<String>& text, const Ref<Font>& font) {
  Ref<Label> l = Label::create(text);
  l->setColor(kWhite);
  l->setFont(font);
  return l;
}

}  // namespace

Ref<ClosingPanel> ClosingPanel::create() {
  return create([](u32 code) { Sys::command(code); });
}

Ref<ClosingPanel> ClosingPanel::create(Command send) { return Ref<ClosingPanel>(new ClosingPanel(std::move(send))); }

ClosingPanel::ClosingPanel(Command send) : send_(std::move(send)) {
  lockRef();
  Ref<ClosingComp> c = ClosingComp::create();
  Ref<VLayout> column = VLayout::create();
  column->setAlign(Layout::kLeft, Layout::kTop);
  column->setGaps(4, 4);
  column->setMargins(3, 5, 3, 5);
  c->setLayout(column);
  c->add(line(catalogText(95), Res::fontB13));
  c->add(line(String::create(), Res::fontB7));
  c->add(line(catalogText(96), Res::fontB7));
  c->add(Spacer::create(Dim(1, 2)));
  c->add(line(catalogText(97), Res::fontB7));
  c->add(Spacer::create(Dim(1, 2)));
  component_ = c;
  relay_ = WeakListener::create(Ref<EventListener>(this));
  component_->keyListeners()->add(relay_);
  component_->requestFocus();  // in effect once the component is in a window
  unlockRef();
}

ClosingPanel::~ClosingPanel() { component_->keyListeners()->remove(relay_); }

Ref<Comp> ClosingPanel::component() { return component_; }

bool ClosingPanel::isCloseKey(u32 type, u32 modifiers, u32 code) {
  // A keystroke is a press and a release: acting on both would send the
  // command twice, and a release alone (the keys let go after another
  // window had them) is no request.
  if (type != KeyEv::kPressed) return false;
  if ((modifiers & mod::kCtrl) == 0 || (modifiers & mod::kAlt) == 0) return false;
  return code == key::kDelete || code == key::kKeypadDelete;
}

void ClosingPanel::handle(const Ref<Event>& e) {
  Ref<KeyEv> k = KeyEv::cast(e);
  if (!k || !isCloseKey(k->type(), k->modifiers(), k->code())) return;
  k->markUsed();
  if (send_) send_(Sys::kCloseKey);
}

}  // namespace Orvane14
