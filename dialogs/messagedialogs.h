// The message and confirmation dialogs of the window. Each function builds
// its dialog from numbered texts, shows it and returns at once; the answer
// comes back through the DialogEventRouter (dialogs/dialogrouter.h).
#pragma once

#include <array>
#include <vector>

#include "dialogs/dialogrouter.h"
#include "platform/core/containers.h"

namespace Orvane14 {

// Lines that name the copy's targets, made the way the copy summary names
// them; the wipe and the repair questions show them under their heading.
using TargetLines = std::vector<Ref<String>>;

// ---- questions with a listener ----
void AbortCopyDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener, bool multipleTargets);
void AbortAfterCopyDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener);
void ExitConfirmDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener);
// The repair question after a copy to drives or partitions; closes the
// abort questions still held.
void CopyDoneDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener, const TargetLines& targets);
void BrenvikInfoDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener);

// ---- notices ----
void StartupNoticeDialog(const Ref<Frame>& frame);
void VersionInfoDialog(const Ref<Frame>& frame);
void InvalidAreaDialog(const Ref<Frame>& frame);
void NoSourceDriveDialog(const Ref<Frame>& frame);
void NoTargetDriveDialog(const Ref<Frame>& frame);
void NoSourcePartitionDialog(const Ref<Frame>& frame);
void NoTargetPartitionDialog(const Ref<Frame>& frame);
void SameDiskDialog(const Ref<Frame>& frame);
// The wipe question: read or write errors, or an incomplete copy pass.
void CopyProblemsDialog(const Ref<Frame>& frame, const TargetLines& targets);
void NothingToFormatDialog(const Ref<Frame>& frame);
void DriveTooLargeDialog(const Ref<Frame>& frame);
void SectorSizeMismatchDialog(const Ref<Frame>& frame);
void NoCopyTypeDialog(const Ref<Frame>& frame);

// ---- with arguments ----
// `letters`: one drive letter per volume that could not be locked.
void SourceLockFailedDialog(const Ref<Frame>& frame, const Ref<String>& letters, bool sparsaNote, u32 srcType,
                            u32 dstType);
void TargetLockFailedDialog(const Ref<Frame>& frame, const Ref<String>& letters);
// `code` with bit 31 set: the task reported it as it ended.
void CopyErrorDialog(const Ref<Frame>& frame, u32 code, u32 srcType, u32 dstType);
void ImageTargetProblemDialog(const Ref<Frame>& frame, u32 code);
void MbrHelperDoneDialog(const Ref<Frame>& frame, const std::array<u8, 4>& signature);
// Parallel lists: drive-database index and partition index per entry.
void FormatConfirmDialog(const Ref<Frame>& frame, Ref<TVector<u32>> drives, Ref<TVector<u32>> partitions);
void VerifyOffDialog(const Ref<Frame>& frame, u32 dstType);
void ImageLocationNoticeDialog(const Ref<Frame>& frame, bool severe, bool targetPage);

// The source cannot be made to fit the target: a notice that closes itself
// on any answer, outside the router.
class SizeProblemDialog : public virtual Object, public EventListener {
 public:
  static void create(const Ref<Frame>& frame);
  // The last one made (null before the first).
  static Ref<SizeProblemDialog> current();
  void handle(const Ref<Event>& e) override;
  Ref<StdDialog> dialog() const { return dialog_; }

 private:
  SizeProblemDialog() = default;
  Ref<StdDialog> dialog_;
};

}  // namespace Orvane14
