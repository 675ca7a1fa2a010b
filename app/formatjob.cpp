#include "app/formatjob.h"

#include "app/drivepartition.h"
#include "app/entry.h"
#include "app/kivhw.h"
#include "imaging/tasks/imagingcopytask.h"

namespace Orvane14 {

FormatJob::FormatJob(const std::vector<u32>& drives, const std::vector<u32>& partitions, FormatFunction format)
    : succeeded_(drives.size(), 1),
      lockFailed_(drives.size(), 0),
      drives_(drives),
      partitions_(partitions),
      format_(format ? format : ImagingCopyTask::format) {}

Ref<FormatJob> FormatJob::start(const std::vector<u32>& drives, const std::vector<u32>& partitions,
                                FormatFunction format) {
  if (drives.size() != partitions.size()) return nullptr;
  Ref<FormatJob> job(new FormatJob(drives, partitions, format));
  job->thread_ = Thd::create(job);
  if (!job->thread_ || !job->thread_->start()) return nullptr;
  return job;
}

u32 FormatJob::run() {
  const bool hosted = isHostedOnWindows();
  for (u32 i = 0; i < drives_.size(); ++i) {
    Ref<Drive> drive = KivHW::drive(drives_[i]);
    if (!drive) {
      succeeded_[i] = 0;
      continue;
    }
    // Hosted, only a volume can be held against the system's own writers;
    // a physical drive is never formatted behind the volumes on it.
    const bool volume = drive->isLogical();
    if (hosted && !(volume && drive->lock() && drive->isLocked())) {
      lockFailed_[i] = 1;
      succeeded_[i] = 0;
      continue;
    }
    Ref<BlockDev> device = drive;
    if (partitions_[i] != kWholeDrive) device = drive->partition(partitions_[i]);
    if (!device || !format_(Medium::create(device, kAllOnes64, nullptr))) succeeded_[i] = 0;
    if (hosted) {
      // The boot sector held back during the format reaches the medium
      // here; a volume whose boot sector never arrived is not formatted.
      if (!drive->commitFirstBlock()) {
        succeeded_[i] = 0;
        // Else the drive would go on serving a boot sector that is not on
        // the medium, and the pages would offer a file system there.
        drive->dropFirstBlock();
      }
      if (volume) drive->unlock();
      drive->requestDismount();
    }
  }
  // Last write of the job: whoever sees it sees every answer above.
  done_.store(true, std::memory_order_release);
  return 0;
}

}  // namespace Orvane14
