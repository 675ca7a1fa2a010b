// How the answers of the message dialogs reach the application: the
// dialogs stand below the application, so they call it through these two
// interfaces, which the application object implements.
#pragma once

#include <vector>

#include "platform/gui/win.h"

namespace Orvane14 {

// The operations a dialog's own listener is asked for, in slot order.
class AppDialogListener : public virtual Object {
 public:
  // The copy summary's start answer and the lock-failure retries.
  virtual void dialogStartCopy(bool checkReadLock, bool checkWriteLock) = 0;
  virtual void terminateCopy() = 0;
  virtual void resumeCopy() = 0;
  // The abort question after the copy pass: as terminateCopy and
  // resumeCopy.
  virtual void confirmAbortAfterCopy() = 0;
  virtual void declineAbortAfterCopy() = 0;
  virtual void openStatusReport() = 0;
  // The drive database is read again, then a new wizard pass starts.
  virtual void restartWizard() = 0;
  virtual void leave() = 0;
  virtual void finishCopy() = 0;
  // The target's medium is removed, then as finishCopy.
  virtual void removeMediaAndFinish() = 0;
  virtual void mbrOptions(bool showDialog, bool skipRepair) = 0;
};

// The application as the dialogs reach it: besides the listener's
// operations, the steps of the copy flow that a dialog's answer leads to.
class DialogApplication : public virtual AppDialogListener {
 public:
  virtual void startCopy() = 0;
  // The per-target table, a window of `parent`.
  virtual void showStatusTable(const Ref<Frame>& parent) = 0;
  // The running copy's error question: resume the task, or end it.
  virtual void stopCopy(bool resume) = 0;
  // The problems question: wipe the targets' disk structures or not.
  virtual void copyEnded(bool wipe) = 0;
  // The way on from a copy that has ended (problems, repair offer, report).
  virtual void postCopyStep() = 0;
  // The targets an image page asks to format (drive-database indices and
  // partition indices, parallel), kept before the format question opens.
  virtual void setFormatDrives(const std::vector<u32>& drives, const std::vector<u32>& partitions) = 0;
  // The format question's yes: formats the kept targets, with a status.
  virtual void startFormat() = 0;
};

// The one application the dialogs answer to; null until it registers.
void setDialogApplication(const Ref<DialogApplication>& app);
Ref<DialogApplication> dialogApplication();

}  // namespace Orvane14
