/*
 * Routes the answers of the message dialogs to the application or to the listener kept for the
 * dialog's slot. A caller begins a dialog with beginMessageDialog, fills it and ends with
 * finishMessageDialog; its button event then reaches DialogEventRouter::handle, which looks up the
 * slot, lets route act on the code and closes the dialog. The slot arrays, the application
 * reference and the held error code are shared by the whole process and are used here without a
 * lock.
 */
#include "dialogs/dialogrouter.h"

#include <array>

namespace Orvane14 {

namespace {

constexpr u32 kSlots = static_cast<u32>(DialogSlot::kCount);
// Tested by route for the copy error dialog. A held code of 0x80000005 leads to postCopyStep, a
// plain 5 to stopCopy; the lower bits play no part in the choice.
constexpr u32 kAfterEnd = 0x80000000u;

Ref<DialogEventRouter> routerRef;
Ref<DialogApplication> applicationRef;
std::array<Ref<StdDialog>, kSlots> dialogRefs;
std::array<Ref<AppDialogListener>, kSlots> listenerRefs;
u32 copyErrorCode = 0;

u32 index(DialogSlot slot) { return static_cast<u32>(slot); }

// The slot whose reference holds `d`; kCount for none.
DialogSlot slotOf(const Ref<StdDialog>& d) {
  // A null dialog would otherwise compare equal to the first slot that has held none yet and be
  // taken for that slot's answer.
  if (!d) return DialogSlot::kCount;
  for (u32 i = 0; i < kSlots; ++i)
    if (dialogRefs[i] == d) return static_cast<DialogSlot>(i);
  return DialogSlot::kCount;
}

// Acts on one answer; `slot` is the answering dialog's. Answers that the
// table gives no action do nothing; a missing application or listener
// does nothing either.
void route(DialogSlot slot, u32 code, const Ref<StdDialog>& d) {
  // Local references keep both objects alive during the call, even when the operation replaces the
  // shared ones, for instance by opening another dialog.
  const Ref<DialogApplication> app = applicationRef;
  const Ref<AppDialogListener> own = dialogListenerRef(slot);
  switch (slot) {
    case DialogSlot::kCopySummary:
      if (code == 2 && own) own->dialogStartCopy(true, true);
      break;
    case DialogSlot::kAbortCopy:
      if (!app) break;
      // Code 2 alone stops the copy. Any other code resumes it, so an unexpected answer leaves the
      // copy going.
      if (code == 2)
        app->terminateCopy();
      else
        app->resumeCopy();
      break;
    case DialogSlot::kAbortAfterCopy:
      if (!own) break;
      if (code == 2)
        own->confirmAbortAfterCopy();
      else
        own->declineAbortAfterCopy();
      break;
    case DialogSlot::kExitConfirm:
      if (code == 1 && app) app->leave();
      break;
    case DialogSlot::kCopyDone:
      if (!own) break;
      if (code == 1)
        own->mbrOptions(false, false);
      else if (code == 2)
        own->mbrOptions(true, false);
      else
        own->mbrOptions(false, true);
      break;
    case DialogSlot::kBrenvikInfo:
      if (!own) break;
      if (code == 1)
        own->removeMediaAndFinish();
      else
        own->finishCopy();
      break;
    case DialogSlot::kCopyStatusReport:
      if (!app) break;
      // Code 3 needs the report's own frame as the parent of the table, which is why handle leaves
      // the report open for this code.
      if (code == 1)
        app->restartWizard();
      else if (code == 2)
        app->leave();
      else if (code == 3)
        app->showStatusTable(d->frame());
      break;
    case DialogSlot::kSourceLockFailed:
      if (!app) break;
      if (code == 1)
        app->dialogStartCopy(true, false);
      else if (code == 2)
        app->dialogStartCopy(false, false);
      break;
    case DialogSlot::kTargetLockFailed:
      // Other codes start nothing here; handle still closes the dialog.
      if (code == 1 && app) app->dialogStartCopy(true, true);
      break;
    case DialogSlot::kVerifyOff:
      // The code is not looked at: this dialog only informs, and each answer to it starts the
      // copy.
      if (app) app->startCopy();
      break;
    case DialogSlot::kCopyError:
      if (!app) break;
      // After the end there is no task left to resume or stop: every
      // answer goes on to the end steps, so the question cannot come back
      // with the next tick and a task that never ran still ends.
      if (copyErrorCode & kAfterEnd)
        app->postCopyStep();
      else
        app->stopCopy(code == 1);
      break;
    case DialogSlot::kCopyProblems:
      if (app) app->copyEnded(code == 1);
      break;
    case DialogSlot::kMbrHelperDone:
      if (app) app->openStatusReport();
      break;
    case DialogSlot::kFormatConfirm:
      if (code == 1 && app) app->startFormat();
      break;
    // Slots without a case are plain notices. Their answer ends with the close in handle.
    default:
      break;
  }
}

}  // namespace

void setDialogApplication(const Ref<DialogApplication>& app) { applicationRef = app; }
Ref<DialogApplication> dialogApplication() { return applicationRef; }

Ref<DialogEventRouter> DialogEventRouter::instance() {
  if (!routerRef) routerRef = Ref<DialogEventRouter>(new DialogEventRouter());
  return routerRef;
}

// The slot is looked up before route runs, because the operation may put a new dialog into the
// same slot. The local reference d still names the dialog that answered, so the close at the end
// hits that one and not its successor.
void DialogEventRouter::handle(const Ref<Event>& e) {
  const Ref<DialogEv> ev = DialogEv::cast(e);
  if (!ev) return;
  const Ref<StdDialog> d = ev->dialog();
  if (!d) return;
  const u32 code = ev->code();
  const DialogSlot slot = slotOf(d);
  if (slot != DialogSlot::kCount) route(slot, code, d);
  if (slot == DialogSlot::kCopyStatusReport && code == 3) return;  // the table opens over it
  d->close();
}

// Hands out the stored reference itself, so callers can assign to it. kCount is no valid slot
// here: at() throws std::out_of_range for it.
Ref<StdDialog>& dialogRef(DialogSlot slot) { return dialogRefs.at(index(slot)); }

// Because of the shared entry, giving a listener to the exit question also replaces the one of the
// abort question, and the other way round.
Ref<AppDialogListener>& dialogListenerRef(DialogSlot slot) {
  if (slot == DialogSlot::kExitConfirm) slot = DialogSlot::kAbortCopy;
  return listenerRefs.at(index(slot));
}

u32& heldCopyErrorCode() { return copyErrorCode; }

Ref<StdDialog> beginMessageDialog(DialogSlot slot, const Ref<Frame>& frame, const Ref<String>& title, u32 kind,
                                  const Ref<AppDialogListener>& listener, u32 style) {
  DialogEventRouter::instance();
  switch (slot) {
    case DialogSlot::kCopySummary:
    case DialogSlot::kAbortCopy:
    case DialogSlot::kAbortAfterCopy:
    case DialogSlot::kExitConfirm:
    case DialogSlot::kCopyDone:
    case DialogSlot::kBrenvikInfo:
      // Only the slots listed above keep the listener. For the others the argument is dropped.
      dialogListenerRef(slot) = listener;
      break;
    default:
      break;
  }
  Ref<StdDialog> d = StdDialog::create(frame, title, style);
  dialogRef(slot) = d;
  if (kind != StdDialog::kNoKind) d->setKind(kind);
  return d;
}

// The router is added before the dialog shows, so no answer can come before someone listens. Call
// it last, once text and buttons are in place.
void finishMessageDialog(const Ref<StdDialog>& d) {
  d->listeners()->add(DialogEventRouter::instance());
  d->show();
}

// Closes the dialogs directly, without going through route. The references stay set afterwards,
// and the exit question is not touched.
void closeAbortConfirmations() {
  for (DialogSlot s : {DialogSlot::kAbortCopy, DialogSlot::kAbortAfterCopy})
    if (const Ref<StdDialog>& d = dialogRef(s)) d->close();
}

}  // namespace Orvane14
