#include "wizard/driveinfojob.h"

#include "imaging/tasks/imagingcopytask.h"
#include "platform/gui/win.h"

namespace Orvane14 {

Ref<DriveInfoJob> DriveInfoJob::start(Ref<BlockDev> drive, Ref<EstimateListener> listener) {
  Ref<DriveInfoJob> job(new DriveInfoJob(std::move(drive), std::move(listener)));
  Ref<Thd> thread = Thd::create(job, 8, 0x10000, String::create("Drive Info Thread"));
  // A thread the host refuses leaves the job undone; the caller's wait
  // dialog then stays, which is better than estimates that were never made.
  if (thread) thread->start();
  return job;
}

DriveInfoJob::DriveInfoJob(Ref<BlockDev> drive, Ref<EstimateListener> listener)
    : listener_(std::move(listener)), drive_(std::move(drive)) {}

DriveInfoJob::~DriveInfoJob() = default;

bool DriveInfoJob::cachedResult(u64 key, u64* value) {
  if (!isDone() || !results_) return false;
  for (const CachedResult& r : *results_) {
    if (r.key != key) continue;
    if (value) *value = r.value;
    return r.answer;
  }
  return false;
}

u64 DriveInfoJob::usedEstimate() { return isDone() ? usedEstimate_ : 0; }
u64 DriveInfoJob::partitionsEstimate() { return isDone() ? partitionsEstimate_ : 0; }
u64 DriveInfoJob::wholeEstimate() { return isDone() ? wholeEstimate_ : 0; }
bool DriveInfoJob::isDone() { return done_.load(std::memory_order_acquire); }
u32 DriveInfoJob::blockSize() { return drive_ ? drive_->blockSize() : 0; }

u32 DriveInfoJob::run() {
  Ref<Medium> medium = drive_ ? Medium::create(drive_, kAllOnes64, nullptr) : nullptr;
  if (medium) {
    usedEstimate_ = ImagingCopyTask::estimateImageSize(medium, true, false);
    // The partitions alone, and the whole medium with what lies between
    // and around them: a raw image stores every sector, so the raw switch
    // must be compared with the larger of the two.
    partitionsEstimate_ = ImagingCopyTask::estimateImageSize(medium, false, false);
    wholeEstimate_ = ImagingCopyTask::estimateImageSize(medium, false, true);
  }
  results_ = TList<CachedResult>::create();
  done_.store(true, std::memory_order_release);
  if (listener_) {
    App::Guard guard;
    listener_->estimatesReady();
  }
  return 0;
}

}  // namespace Orvane14
