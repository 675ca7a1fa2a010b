// The result of the last copy, as the result dialogs and the steps after a
// copy read it. The application keeps one record for its whole life and
// overwrites it at the end of every copy; the per-target lists hold one
// entry per target, in target order.
#pragma once

#include <vector>

#include "app/drive.h"
#include "platform/core/string.h"

namespace Orvane14 {

class CopyStatusData : public virtual Object {
 public:
  static Ref<CopyStatusData> create() { return Ref<CopyStatusData>(new CopyStatusData()); }

  bool copyPassDone = false;
  bool verifyEnabled = false;
  bool verifyStarted = false;
  u64 readErrors = 0;
  u64 writeErrors = 0;   // summed over the targets
  u64 verifyErrors = 0;  // summed over the targets
  u32 elapsedSeconds = 0;  // without pauses
  u64 sectorsWritten = 0;  // summed over the targets
  u32 srcType = 0, dstType = 0;  // 1 drive, 2 partition, 3 image
  Ref<String> sourceText;
  Ref<String> sourcePartText;  // null for a drive source
  Ref<String> sourceAreaText, targetAreaText;  // null without an area
  Ref<String> sourceImageName, targetImageName;  // null unless an image
  bool multipleTargets = false;
  u32 targetCount = 0;
  std::vector<u32> targetDrives;  // drive-database indices
  std::vector<u32> targetParts;   // partition indices; all ones for a whole drive or a volume
  bool repairSkipped = false;
  bool repairCustom = false;
  bool diskIdentityKept = false;
  std::vector<u64> targetWriteErrors;
  std::vector<u64> targetVerifyErrors;
  std::vector<u64> targetSectorsWritten;
  std::vector<bool> targetFailed;  // the target reached the error limit
  std::vector<bool> repairFailed;  // the target's boot repair did not do its work
  Ref<Drive> source;

 private:
  CopyStatusData() = default;
};

}  // namespace Orvane14
