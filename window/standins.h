// Temporary: the message dialogs, the tick forwarder, the banner and the
// status panel are being written in the folders below; until they land,
// these small stand-ins with the same names keep the window whole. Removed
// when the real ones arrive.
#pragma once

#include "app/resources.h"
#include "app/texttable.h"
#include "platform/gui/layout.h"
#include "platform/gui/stddialog.h"
#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

namespace Orvane14 {

// Carries the decisions taken in dialogs back to whoever opened them. In this header only
// ExitConfirmDialog calls it, and only leave().
class AppDialogListener : public virtual Object {
 public:
  virtual void dialogStartCopy(bool checkReadLock, bool checkWriteLock) = 0;
  virtual void terminateCopy() = 0;
  virtual void resumeCopy() = 0;
  virtual void confirmAbortAfterCopy() = 0;
  virtual void declineAbortAfterCopy() = 0;
  virtual void openStatusReport() = 0;
  virtual void restartWizard() = 0;
  virtual void leave() = 0;
  virtual void finishCopy() = 0;
  virtual void removeMediaAndFinish() = 0;
  virtual void mbrOptions(bool showDialog, bool skipRepair) = 0;
};

namespace standin {
// A static local of an inline function is one object for the whole program, so files that include
// this header share the slot. It starts null and is returned by reference so that it can be
// assigned.
inline Ref<StdDialog>& exitDialog() {
  static Ref<StdDialog> d;
  return d;
}
inline Ref<StdDialog>& startupDialog() {
  static Ref<StdDialog> d;
  return d;
}
inline Ref<AppDialogListener>& exitListener() {
  static Ref<AppDialogListener> l;
  return l;
}
}  // namespace standin

// A function despite its type-like name: each call builds a new dialog and replaces the one in the
// startup slot.
inline void StartupNoticeDialog(const Ref<Frame>& frame) {
  Ref<StdDialog> d = StdDialog::create(frame, catalogText(186), 5);
  d->setKind(StdDialog::kNotice);
  d->addLine(str("start-up notice"));
  d->addButton(catalogText(196));
  // With a single button there is no code to tell apart, so any dialog event closes the notice;
  // other events fail the cast.
  d->listeners()->add(EventListener::of([](const Ref<Event>& e) {
    if (Ref<DialogEv> a = DialogEv::cast(e)) a->dialog()->close();
  }));
  standin::startupDialog() = d;
  d->show();
}

inline void ExitConfirmDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener) {
  Ref<StdDialog> d = StdDialog::create(frame, catalogText(123), 5);
  d->setKind(StdDialog::kQuestion);
  d->addLine(str("exit question"));
  d->addButton(str("yes"));
  d->addButton(str("no"));
  // The handler reads the listener from this shared slot, so a second call also redirects the
  // answer of an older dialog that is still open.
  standin::exitListener() = listener;
  d->listeners()->add(EventListener::of([](const Ref<Event>& e) {
    Ref<DialogEv> a = DialogEv::cast(e);
    if (!a) return;
    a->dialog()->close();
    // Code 1 is the first button, yes; any other code only closes the dialog. The slot is tested
    // because the caller may have passed a null listener.
    if (a->code() == 1 && standin::exitListener()) standin::exitListener()->leave();
  }));
  standin::exitDialog() = d;
  d->show();
}

class TickTarget : public virtual Object {
 public:
  virtual void timerTick() = 0;
};

// Turns timer events into timerTick() calls. The target is held weakly, so it can own its
// forwarder without a reference cycle.
class TickForwarder : public virtual Object, public EventListener {
 public:
  static Ref<TickForwarder> create(u32 period, const Ref<TickTarget>& target) {
    Ref<TickForwarder> t(new TickForwarder(period, target));
    // The forwarder owns the timer, which holds this listener, so a strong capture would keep all
    // of them alive. It is added here because the WeakRef needs an existing Ref. No tick comes
    // before start().
    t->timer_->listeners()->add(EventListener::of([w = WeakRef<TickForwarder>(t)](const Ref<Event>& e) {
      if (Ref<TickForwarder> f = w.lock()) f->handle(e);
    }));
    return t;
  }
  virtual void start() { timer_->start(); }
  virtual void stop() { timer_->stop(); }
  // Ticks after the target's end are dropped, but this does not stop the timer.
  void handle(const Ref<Event>&) override {
    if (Ref<TickTarget> t = target_.lock()) t->timerTick();
  }
  Ref<WinTimer> timer() const { return timer_; }

 private:
  TickForwarder(u32 period, const Ref<TickTarget>& target) : timer_(WinTimer::create(period)), target_(target) {}
  Ref<WinTimer> timer_;
  WeakRef<TickTarget> target_;
};

inline Ref<Comp> createBanner(const Ref<Frame>&) {
  Ref<Container> c = Container::create(0);
  c->setLayout(HLayout::create());
  c->add(ImageField::create(Res::banner));
  c->setPreferredSize(Dim(620, 60));
  return c;
}

// Shows an empty box of fixed size: the clear and set calls do nothing, so texts, notes and the
// active row passed in are dropped.
class StatusPanel : public virtual Object, public ContainerInt {
 public:
  static constexpr u32 kTypeRow = 0, kSourceRow = 1, kTargetRow = 2, kOptionsRow = 3;
  static Ref<StatusPanel> create() { return Ref<StatusPanel>(new StatusPanel()); }
  Ref<Container> container() override { return box_; }
  virtual void clearCopyType() {}
  virtual void clearSource() {}
  virtual void clearTarget() {}
  virtual void clearOptions() {}
  virtual void setOptionsText(const Ref<String>&) {}
  virtual void setActiveRow(u32) {}
  virtual void setNote(u32, const Ref<String>&) {}

 private:
  StatusPanel() : box_(Container::create(1, 0x306090, 0xFFFFFF, 12)) {
    box_->setLayout(VLayout::create());
    box_->setPreferredSize(Dim(620, 100));
  }
  Ref<Container> box_;
};

class ClosingPanel : public virtual Object, public EventListener {
 public:
  static Ref<ClosingPanel> create() {
    Ref<ClosingPanel> p(new ClosingPanel());
    // Added once p holds the panel, as this makes a second Ref from the raw pointer. Key events
    // then end in the empty handle().
    p->component_->keyListeners()->add(Ref<EventListener>(p.get()));
    return p;
  }
  virtual Ref<Comp> component() { return component_; }
  void handle(const Ref<Event>&) override {}

 private:
  ClosingPanel() : component_(Container::create(1, 0x06274E)) {
    component_->setLayout(VLayout::create());
    component_->add(Label::create(str("closing page")));
  }
  Ref<Container> component_;
};

}  // namespace Orvane14
