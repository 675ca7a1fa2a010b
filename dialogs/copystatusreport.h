// The report after a copy (headlines on copy, verification and boot
// repair, then aligned label and value rows) and its table of targets.
// Both read the application's CopyStatusData.
#pragma once

#include "dialogs/appdialoglistener.h"
#include "dialogs/copystatusdata.h"
#include "platform/gui/compound.h"
#include "platform/gui/stddialog.h"

namespace Orvane14 {

// The megabytes written, as the report's last row shows them: null when
// the block size is unknown (no target drive, a drive that is gone, a
// block size of 0), so that no made-up figure is shown.
Ref<String> megabytesWrittenText(const CopyStatusData& data);

// Shows the report (held in the report's dialog reference), first closing
// any abort question still held. Buttons: a new wizard pass (1), leave
// (2), the target table (3, the report stays open). Releasing the copy's
// volumes is the application's, before it leaves or starts over.
void CopyStatusReport(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener,
                      const Ref<CopyStatusData>& data);

// Shows the target table over `frame`: one row per target under a bold
// header row, and one button.
void StatusTableDialog(const Ref<Frame>& frame, const Ref<CopyStatusData>& data);
// The table alone (targetCount + 1 rows of 5 labels).
Ref<Table> statusTable(const CopyStatusData& data);

}  // namespace Orvane14
