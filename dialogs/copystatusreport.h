// The report after a copy (headlines on copy, verification and boot
// repair, then aligned label and value rows) and its table of targets.
// Both read the application's CopyStatusData.
#pragma once

#include "dialogs/copystatusdata.h"
#include "platform/gui/compound.h"
#include "platform/gui/stddialog.h"

namespace Orvane14 {

// The megabytes written, as the report's last row shows them: null when
// the block size is unknown (no target drive, a drive that is gone, a
// block size of 0), so that no made-up figure is shown.
Ref<String> megabytesWrittenText(const CopyStatusData& data);

// The report, built but not shown: buttons new pass (1), leave (2) and the
// target table (3).
Ref<StdDialog> buildCopyStatusReport(const Ref<Frame>& frame, const CopyStatusData& data);

// The target table, built but not shown: one row per target under a bold
// header row, and one button.
Ref<StdDialog> buildStatusTable(const Ref<Frame>& frame, const CopyStatusData& data);
// The table alone (targetCount + 1 rows of 5 labels).
Ref<Table> statusTable(const CopyStatusData& data);

}  // namespace Orvane14
