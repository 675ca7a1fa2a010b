// The dispatcher of the message dialogs' answers, and the references that
// tell it which dialog answered.
//
// Every message dialog is built the same way: the router exists, the
// dialog's listener is kept, the dialog is created into its reference
// (replacing, not closing, the one before), given its kind, filled, given
// its buttons, and shown with the router as its listener. The router finds
// the reference that holds the answering dialog and calls the matching
// operation; an older dialog of the same kind, replaced since, is only
// closed.
#pragma once

#include "dialogs/appdialoglistener.h"
#include "platform/gui/stddialog.h"

namespace Orvane14 {

enum class DialogSlot : u32 {
  kCopySummary,
  kAbortCopy,
  kAbortAfterCopy,
  kExitConfirm,
  kCopyDone,
  kBrenvikInfo,
  kStatusTable,
  kCopyStatusReport,
  kStartupNotice,
  kVersionInfo,
  kInvalidArea,
  kNoSourceDrive,
  kNoTargetDrive,
  kNoSourcePartition,
  kNoTargetPartition,
  kSourceLockFailed,
  kTargetLockFailed,
  kSameDisk,
  kCopyError,
  kImageTargetProblem,
  kCopyProblems,
  kMbrHelperDone,
  kFormatConfirm,
  kNothingToFormat,
  kVerifyOff,
  kDriveTooLarge,
  kImageLocationNotice,
  kSectorSizeMismatch,
  kNoCopyType,
  kCount
};

class DialogEventRouter : public virtual Object, public EventListener {
 public:
  // The process's router, created on first use.
  static Ref<DialogEventRouter> instance();
  void handle(const Ref<Event>& e) override;

 private:
  DialogEventRouter() = default;
};

// The last dialog of a kind (null before the first).
Ref<StdDialog>& dialogRef(DialogSlot slot);
// The listener a dialog was given; the abort and the exit questions share
// one.
Ref<AppDialogListener>& dialogListenerRef(DialogSlot slot);

// The first steps of a message dialog: keeps `listener` (for the dialogs
// that take one: summary, both abort questions, exit, done, Brenvik),
// creates the dialog into the slot's reference and sets `kind` (none for
// StdDialog::kNoKind). Style 5 for messages, 1 for the copy report.
Ref<StdDialog> beginMessageDialog(DialogSlot slot, const Ref<Frame>& frame, const Ref<String>& title, u32 kind,
                                  const Ref<AppDialogListener>& listener = nullptr, u32 style = 5);
// The last steps: the router listens, the dialog shows.
void finishMessageDialog(const Ref<StdDialog>& d);

// The code of the held copy error dialog; bit 31 set when the task had
// already ended as it was opened.
u32& heldCopyErrorCode();

// Closes the abort questions still held, so that none outlives the copy's
// end.
void closeAbortConfirmations();

}  // namespace Orvane14
