// The "Drive Info Thread": works out, away from the GUI thread, how large
// an image of a source drive or partition will be, three ways: its used
// areas, its partitions, and the whole medium. Reading the file systems can
// take long, so the control box shows a wait dialog meanwhile and the job
// tells it once, under the GUI lock, when the three estimates are there.
#pragma once

#include <atomic>

#include "platform/blockdev/blockdev.h"
#include "platform/core/containers.h"
#include "platform/core/thread.h"
#include "wizard/pagelisteners.h"

namespace Orvane14 {

class DriveInfoJob : public Exec {
 public:
  struct CachedResult {
    u64 key = 0;
    bool answer = false;
    u64 value = 0;
  };

  // Makes the job (all estimates 0, not done) and starts its thread; the
  // thread holds the job until its run ends. The listener may be null.
  static Ref<DriveInfoJob> start(Ref<BlockDev> drive, Ref<EstimateListener> listener);
  ~DriveInfoJob() override;

  // The entry of that key in the results, its value into *value; false
  // when there is none (nothing adds entries).
  virtual bool cachedResult(u64 key, u64* value);
  // In blocks of the drive. Readers wait for isDone (or the notification).
  virtual u64 usedEstimate();
  virtual u64 partitionsEstimate();
  virtual u64 wholeEstimate();
  virtual bool isDone();
  // The drive's block size, 0 without a drive.
  virtual u32 blockSize();

  // The thread's body.
  u32 run() override;

 private:
  DriveInfoJob(Ref<BlockDev> drive, Ref<EstimateListener> listener);
  // Written by the run before done_ is set; read only once it is.
  u64 usedEstimate_ = 0;
  u64 partitionsEstimate_ = 0;
  u64 wholeEstimate_ = 0;
  std::atomic<bool> done_{false};
  Ref<TList<CachedResult>> results_;
  Ref<EstimateListener> listener_;
  Ref<BlockDev> drive_;
};

}  // namespace Orvane14
