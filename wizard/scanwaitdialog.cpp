#include "wizard/scanwaitdialog.h"

#include "app/kivhw.h"
#include "app/texttable.h"

namespace Orvane14 {

namespace {

constexpr u32 kPollMs = 1000;

// What the wait keeps for the process: one notice, one timer and its
// listener, and the wizard's listener of the call that waits.
struct ScanWait {
  Ref<StdDialog> dialog;
  Ref<WinTimer> timer;
  Ref<EventListener> timerListener;
  Ref<WizardPageListener> listener;
  u32 timersMade = 0;
};

ScanWait& scanWait() {
  // Never destroyed: the timer belongs to the toolkit's loop, which may be
  // gone before the process's static objects are.
  static ScanWait* w = new ScanWait();
  return *w;
}

void poll(const Ref<Event>& e) {
  ScanWait& w = scanWait();
  if (!WinTimerEv::cast(e) || !KivHW::isReady()) return;
  KivHW::driveCount();
  w.timer->stop();
  // The notice goes before the wizard goes on, so that whatever the next
  // check shows is not closed with it.
  if (w.dialog) w.dialog->close();
  Ref<WizardPageListener> listener = std::move(w.listener);
  w.listener = nullptr;
  if (listener) listener->next();
}

}  // namespace

void ScanWaitDialog(const Ref<Frame>& frame, const Ref<WizardPageListener>& listener) {
  ScanWait& w = scanWait();
  if (!w.timerListener) w.timerListener = EventListener::of(poll);
  w.listener = listener;
  // A call while the notice shows only takes the new listener: a second
  // notice or a second timer would go on into the wizard twice.
  if (w.dialog && w.dialog->isShown() && w.timer && w.timer->isRunning()) return;
  if (w.dialog) w.dialog->close();
  w.dialog = StdDialog::create(frame, catalogText(98), 1, true);
  w.dialog->setKind(StdDialog::kNotice);
  w.dialog->addLine(catalogText(99));
  w.dialog->addLine(catalogText(100));
  w.dialog->listeners()->add(w.timerListener);
  w.dialog->show();
  if (!w.timer) {
    w.timer = WinTimer::create(kPollMs);
    w.timer->listeners()->add(w.timerListener);
    ++w.timersMade;
  }
  w.timer->start();
}

namespace scanwait {
Ref<StdDialog> dialog() { return scanWait().dialog; }
Ref<WinTimer> timer() { return scanWait().timer; }
u32 timersMade() { return scanWait().timersMade; }
}  // namespace scanwait

}  // namespace Orvane14
