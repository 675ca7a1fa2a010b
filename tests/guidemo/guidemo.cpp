// A short run of the toolkit on a real display, driven from outside by
// tests/gui/xvfb_demo.sh: a notice, then a question with two buttons, then
// a frame with a field that refuses digits. It prints on standard output
// each dialog's code and the field's text at the end ("notice 1",
// "question 2", "text abc"), and on standard error, once each stage is
// drawn, where its controls are on the screen, in framebuffer pixels
// ("at notice ok 290 250 340 270"), so the script knows where to click.
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "platform/gui/compound.h"
#include "platform/gui/layout.h"
#include "platform/gui/stddialog.h"
#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

using namespace Orvane14;

namespace {

class NoDigits : public InputFilter {
 public:
  u8 accept(u8 c) override { return c >= '0' && c <= '9' ? 0 : c; }
};

struct Demo {
  Ref<Frame> frame;
  Ref<InputFld> field;
  Ref<TextButton> done;
  Ref<StdDialog> notice, question;
  std::vector<Ref<WinTimer>> timers;
};
Demo* demo = nullptr;

void say(const char* stage, long code) {
  std::printf("%s %ld\n", stage, code);
  std::fflush(stdout);
}

struct Place {
  const char* name;
  Ref<Comp> comp;
};

// Tells the script where a stage's controls are, once the loop has laid
// them out and drawn them: the loop lays a window out when it draws it, so
// a tick that finds every control with a size comes after a drawing, and
// the next one after the drawing of that layout.
void announce(const char* stage, std::vector<Place> places) {
  auto t = WinTimer::create(100);
  auto readyTicks = std::make_shared<int>(0);
  t->listeners()->add(EventListener::of([t = t.get(), stage, places, readyTicks](const Ref<Event>&) {
    for (const Place& p : places)
      if (!p.comp || p.comp->screenBounds().isEmpty()) return;
    if (++*readyTicks < 2) return;
    t->stop();
    for (const Place& p : places) {
      const Rect r = p.comp->screenBounds();
      std::fprintf(stderr, "at %s %s %d %d %d %d\n", stage, p.name, r.l, r.t, r.r, r.b);
    }
    std::fflush(stderr);
  }));
  demo->timers.push_back(t);
  t->start();
}

// Answers come as DialogEv; the dialog is closed and the next stage starts.
void showField() {
  demo->field->requestFocus();
  announce("field", {{"input", demo->field}, {"done", demo->done}});
}

void showQuestion() {
  auto q = StdDialog::create(demo->frame, str("Question"), 1, true);
  q->setKind(0);
  q->addLine(str("Go on to the field?"));
  q->addButton(str("Yes"));
  q->addButton(str("Go on"));
  q->listeners()->add(EventListener::of([](const Ref<Event>& e) {
    auto d = DialogEv::cast(e);
    if (!d) return;
    say("question", long(d->code()));
    demo->question->close();
    showField();
  }));
  demo->question = q;
  q->show();
  announce("question", {{"yes", q->button(1)}, {"goon", q->button(2)}});
}

void showNotice() {
  auto n = StdDialog::create(demo->frame, str("Notice"), 1, true);
  n->setKind(1);
  n->addLine(str("This is a notice."));
  n->addButton(str("OK"));
  n->listeners()->add(EventListener::of([](const Ref<Event>& e) {
    auto d = DialogEv::cast(e);
    if (!d) return;
    say("notice", long(d->code()));
    demo->notice->close();
    showQuestion();
  }));
  demo->notice = n;
  n->show();
  announce("notice", {{"ok", n->button(1)}});
}

int entry() {
  static Demo d;
  demo = &d;
  d.frame = Frame::create(str("Toolkit demo"), 0);
  auto body = Container::create(Container::kFilled, 0xD4D0C8);
  auto column = VLayout::create();
  column->setGaps(8, 8);
  column->setMargins(12, 12, 12, 12);
  body->setLayout(column);
  auto label = Label::create(str("Letters only:"));
  d.field = InputFld::create(200);
  d.field->setFilter(Ref<InputFilter>(new NoDigits()));
  d.field->setMaxLength(20);
  d.done = TextButton::create(str("Done"));
  d.done->actionListeners()->add(EventListener::of([](const Ref<Event>& e) {
    auto b = ButtonEv::cast(e);
    if (!b || b->type() != ButtonEv::kClicked) return;
    std::printf("text %s\n", demo->field->text()->c_str());
    std::fflush(stdout);
    App::getApp()->quit(0);
  }));
  body->add(label);
  body->add(d.field);
  body->add(d.done);
  d.frame->content()->setLayout(VLayout::create());
  d.frame->content()->add(body);
  d.frame->pack();
  d.frame->show();
  showNotice();
  return 0;
}

}  // namespace

int main() { return App::main(entry); }
