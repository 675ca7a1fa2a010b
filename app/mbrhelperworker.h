// Boot repair of a copy's targets, one target after another, on a thread of
// its own (or the caller's): each target goes through the boot-repair steps
// with the confirmed options, and each target's answered record is kept
// for the caller. A target's block 0 that its drive holds back reaches the
// disk before the steps begin, each change of it when made, and a forced end
// of the program waits until the target's steps are done.
#pragma once

#include <string>
#include <vector>

#include "bootrepair/mbrhelper.h"
#include "platform/core/thread.h"

namespace Orvane14 {

class MbrHelperWorker : public Exec {
 public:
  // One drive-database index and one volume start (all ones: the whole
  // drive) per target, in the copy's target order; `reserved` is kept and
  // not used. Null when the two lists differ in length.
  static Ref<MbrHelperWorker> create(const MbrHelperOptions& options, const std::vector<u32>& targetDrives,
                                     const std::vector<u64>& volumeOffsets, Ref<Object> reserved, u32 targetType,
                                     Ref<CopySource> source);

  u32 run() override;

  // Per target, once run has returned: the record it was given (several
  // targets each get the geometry of their own drive unless the User one
  // was chosen, several partition targets their own type and size) and the record its
  // run answered, each requested step's flag replaced by that step's
  // result. A target missing from the drive database answers all zeros, as
  // a target that boot repair refuses does.
  const std::vector<MbrHelperOptions>& requests() const noexcept { return requests_; }
  const std::vector<MbrHelperOptions>& results() const noexcept { return results_; }
  // Per target: why a failed step could not do its work, when the steps
  // could tell; empty otherwise.
  const std::vector<std::string>& failures() const noexcept { return failures_; }
  // Per target, once run has returned: true when its steps did not all do
  // their work. A target that could not be reached or was refused counts,
  // so does a requested partition-table step that failed, the
  // hidden-sectors step that failed where the copy gave the target a FAT or
  // NTFS volume (elsewhere it has nothing to mend), and a boot-sector step
  // (hidden sectors, geometry, volume ID) asked for a target on which fewer
  // FAT and NTFS volumes are found after it than the copy gave it: a boot
  // sector the copy could not write is one the steps could not mend. The
  // boot-code, geometry and volume-ID steps answer false also where they
  // find nothing of theirs, so their answers do not count.
  const std::vector<bool>& failedTargets() const noexcept { return failed_; }
  bool anyFailed() const noexcept;

 private:
  MbrHelperWorker(const MbrHelperOptions& options, const std::vector<u32>& targetDrives,
                  const std::vector<u64>& volumeOffsets, Ref<Object> reserved, u32 targetType,
                  Ref<CopySource> source);

  MbrHelperOptions options_;
  const std::vector<u32> drives_;
  const std::vector<u64> offsets_;
  Ref<Object> reserved_;
  const u32 targetType_;
  Ref<CopySource> source_;
  std::vector<MbrHelperOptions> requests_;
  std::vector<MbrHelperOptions> results_;
  std::vector<std::string> failures_;
  std::vector<bool> failed_;
};

// The FAT and NTFS volumes on `drive`: of its partition at `start`, or of
// every partition of its table for all ones (extended containers and the
// entries for free space or a table-less drive left out).
s64 fatOrNtfsVolumes(const Ref<BlockDev>& drive, u64 start);
// How many FAT and NTFS volumes a copy from `source` gives one target (a
// whole drive when `wholeTarget`, else one volume): the source's own, as
// its table or its image's areas list them. -1 when the source cannot
// tell: none, or one that does not land in the target's volumes (a volume
// copied onto a whole drive).
s64 copiedFatOrNtfsVolumes(const Ref<CopySource>& source, bool wholeTarget);

}  // namespace Orvane14
