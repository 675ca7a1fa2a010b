// Temporary: the copy summary, the status report with its target table and
// the record they read are being written in dialogs/; until they land,
// these plain dialogs with the same names and routes keep the copy flow
// whole. Removed when the real ones arrive.
#pragma once

#include <vector>

#include "app/drive.h"
#include "app/texttable.h"
#include "dialogs/dialogrouter.h"

namespace Orvane14 {

class CopyStatusData : public virtual Object {
 public:
  static Ref<CopyStatusData> create() { return Ref<CopyStatusData>(new CopyStatusData()); }
  bool copyPassDone = false;
  bool verifyEnabled = false;
  bool verifyStarted = false;
  u64 readErrors = 0;
  u64 writeErrors = 0;
  u64 verifyErrors = 0;
  u32 elapsedSeconds = 0;
  u64 sectorsWritten = 0;
  u32 srcType = 0, dstType = 0;
  Ref<String> sourceText;
  Ref<String> sourcePartText;
  Ref<String> sourceAreaText, targetAreaText;
  Ref<String> sourceImageName, targetImageName;
  bool multipleTargets = false;
  u32 targetCount = 0;
  std::vector<u32> targetDrives;
  std::vector<u32> targetParts;
  bool repairSkipped = false;
  bool repairCustom = false;
  bool diskIdentityKept = false;
  std::vector<u64> targetWriteErrors;
  std::vector<u64> targetVerifyErrors;
  std::vector<u64> targetSectorsWritten;
  std::vector<bool> targetFailed;
  Ref<Drive> source;

 private:
  CopyStatusData() = default;
};

// Buttons: 1 back to the copy screen, 2 start.
inline void CopySummaryDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener,
                              const std::vector<Ref<String>>& lines) {
  Ref<StdDialog> d = beginMessageDialog(DialogSlot::kCopySummary, frame, catalogText(101), StdDialog::kQuestion,
                                        listener, 5);
  for (const Ref<String>& l : lines) d->addLine(l);
  d->addButton(catalogText(109));
  d->addButton(catalogText(110));
  finishMessageDialog(d);
}

// Buttons: 1 a new wizard pass, 2 leave, 3 the target table.
inline void CopyStatusReport(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener,
                             const Ref<CopyStatusData>& data) {
  Ref<StdDialog> d = beginMessageDialog(DialogSlot::kCopyStatusReport, frame, catalogText(127), StdDialog::kNoKind,
                                        listener, 1);
  d->addLine(str(data && data->copyPassDone ? "copy pass done" : "copy pass not done"));
  d->addButton(catalogText(159));
  d->addButton(catalogText(160));
  d->addButton(catalogText(480));
  finishMessageDialog(d);
}

inline void StatusTableDialog(const Ref<Frame>& parent, const Ref<CopyStatusData>&) {
  Ref<StdDialog> d = beginMessageDialog(DialogSlot::kStatusTable, parent, catalogText(480), StdDialog::kNoKind,
                                        nullptr, 1);
  d->addButton(catalogText(490));
  finishMessageDialog(d);
}

}  // namespace Orvane14
