// The notice shown while the hardware scan has not yet built the drive
// database. A one-second timer asks the database whether it is ready; when
// it is, the notice closes and the wizard goes on through its listener.
//
// It is modal for the main frame: no page button takes input while the
// scan runs, so the wizard cannot move under the check that waits. There is
// one timer and one notice for the process; a call while one waits only
// takes the new listener, so the wizard goes on once.
#pragma once

#include "platform/gui/stddialog.h"
#include "wizard/pagelisteners.h"

namespace Orvane14 {

void ScanWaitDialog(const Ref<Frame>& frame, const Ref<WizardPageListener>& listener);

namespace scanwait {
// For tests: the notice (null before the first call), the timer, and how
// many timers were ever made.
Ref<StdDialog> dialog();
Ref<WinTimer> timer();
u32 timersMade();
}  // namespace scanwait

}  // namespace Orvane14
