// The copy-task face of every image task: the worker thread, pause,
// resume, abort and throttling, the counters the program polls and one
// counter record per target with its failure code. A subclass supplies the
// worker body (its Exec run) and moves the state and counters as it works;
// the write plan and the verifier move them too, from the worker.
//
// The program reads the counters from its own threads while the worker
// writes them, so every counter is an atomic word read and written relaxed:
// a reader sees a whole value, never the halves of two.
#pragma once

#include <atomic>
#include <memory>

#include "engine/clone/copytask.h"
#include "platform/core/memory.h"
#include "platform/core/thread.h"

namespace Orvane14 {

// Failure codes of the image tasks, read through CopyTask::errorCode.
namespace ImageError {
// A write to the target failed; the task has paused itself and writes the
// rest again when it is resumed.
inline constexpr s32 TargetWaiting = 0x00001000;
inline constexpr s32 NoSpace = static_cast<s32>(0x80001001u);
inline constexpr s32 ImageExists = static_cast<s32>(0x80001002u);
inline constexpr s32 ImageNotFound = static_cast<s32>(0x80001003u);
// The transfer buffer is too small, or an image writer or stream of the
// target cannot be created.
inline constexpr s32 SetupFailed = static_cast<s32>(0x80001004u);
}  // namespace ImageError

enum class ImageTaskState : s32 {
  Preparing = 0,       // analysis and planning
  Copying = 1,
  Rescue = 2,          // a second pass over blocks that could not be read
  Verifying = 3,
  PostProcessing = 4,  // of the targets, after a restore
  Done = 5,
};

// One per target, in target order.
struct ImageTargetCounters {
  std::atomic<u64> writeErrors{0};
  std::atomic<u64> verifyErrors{0};  // compare errors plus verify read errors
  std::atomic<u64> verifyReadErrors{0};
  std::atomic<s32> failureCode{0};   // 0 = none, else an ImageError code
  std::atomic<u64> sectorsWritten{0};
  std::atomic<u64> targetPosition{0};
};

class ImageCopyTaskBase : public CopyTask, public Exec, public TaskRefusal {
 public:
  ~ImageCopyTaskBase() override;

  // Starts the worker "ImageCopyTaskBase::start". Refused while a worker
  // of an earlier start has not ended: two workers would share the
  // devices, the targets and the counters.
  void start() override;
  void pause() override;
  void resume() override;
  // Ends a paused task: the worker is cancelled, woken and waited for. A
  // running task is marked cancelled (errorCode then answers 0) and its
  // worker stops at its next pause point; it keeps what the worker uses
  // until the worker has ended.
  void abort() override;
  void setThrottle(u32 pauseMs, u32 everyCycles) override;
  s32 reservedValue() override { return 0; }
  u64 sectorsToCopy() override { return sectorsToCopy_.load(std::memory_order_relaxed); }
  u64 sectorsDone() override { return sectorsDone_.load(std::memory_order_relaxed); }
  CopyTaskStatus status() override;
  bool isFinished() override;
  u64 readErrors() override { return readErrors_.load(std::memory_order_relaxed); }
  u64 writeErrors(u32 target) override;
  u64 totalWriteErrors() override;
  u64 verifyErrors(u32 target) override;
  u64 totalVerifyErrors() override;
  u64 verifyReadErrors(u32 target) override;
  u64 totalVerifyReadErrors() override;
  void reservedAction1() override {}
  bool verifyEnabled() override { return false; }
  void reservedAction2() override {}
  u32 chunkBytes() override { return 0; }
  u32 chunkBlocks() override { return chunkBlocks_.load(std::memory_order_relaxed); }
  bool verifyStarted() override;
  bool copyPassDone() override { return copyPassDone_.load(std::memory_order_relaxed); }
  // 0 once cancelled; else the first failure code in target order.
  s32 errorCode() override;
  u64 totalSectors() override;
  u64 totalSectorsDone() override;
  u64 sectorsWritten(u32 target) override;
  u64 targetPosition(u32 target) override;
  // Reached the error threshold with write or verify read errors.
  bool targetFailed(u32 target) override;
  bool overlappedIo(bool) override { return false; }
  void setOverlappedIo(bool, s32, bool) override {}
  bool reservedTest(bool) override { return false; }

  // The worker body; the base's does nothing.
  u32 run() override { return 0; }

  // ---- TaskRefusal ----
  // Once finished: every target failed before the first write (its set-up
  // or the worker's planning refused it) and nothing was written.
  bool refusedBeforeWriting() override;
  Ref<String> refusalReason() override;
  u32 refusalTarget() override;

  // Called by the copy and verify loops once per cycle (each loop also
  // counts the cycle with countCycle): sleeps when the throttle is due and
  // waits while the task is paused. True means stop: the worker has been
  // cancelled.
  bool pausePoint();

  // ---- moved by the worker and by the plans and passes it runs ----
  ImageTaskState state() const noexcept { return static_cast<ImageTaskState>(state_.load(std::memory_order_acquire)); }
  void setState(ImageTaskState s) noexcept { state_.store(static_cast<s32>(s), std::memory_order_release); }
  void setSectorsToCopy(u64 v) noexcept { sectorsToCopy_.store(v, std::memory_order_relaxed); }
  void setSectorsDone(u64 v) noexcept { sectorsDone_.store(v, std::memory_order_relaxed); }
  void setReadErrors(u64 v) noexcept { readErrors_.store(v, std::memory_order_relaxed); }
  void setChunkBlocks(u32 v) noexcept { chunkBlocks_.store(v, std::memory_order_relaxed); }
  void setVerifyRunning(bool v) noexcept { verifyRunning_.store(v, std::memory_order_relaxed); }
  void setCopyPassDone(bool v) noexcept { copyPassDone_.store(v, std::memory_order_relaxed); }
  void countCycle() noexcept { throttleCounter_.fetch_add(1, std::memory_order_relaxed); }
  u32 targetCount() const noexcept { return targetCount_; }
  // The record of target i; i must be below targetCount().
  ImageTargetCounters& target(u32 i) noexcept { return targets_[i]; }
  // Abort has been asked.
  bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Target i is refused with `code` (bit 31 set) before anything is written
  // to it, for `why`; the first reason given stays the task's.
  void refuseTarget(u32 i, s32 code, const Ref<String>& why);
  // Called by the worker before it reports Done: when every target was
  // refused and nothing was written, the task counts as refused.
  void settleRefusal();
  // Records why the task refuses, about `target` (all ones: none), unless
  // a reason is recorded already.
  void noteRefusal(const Ref<String>& why, u32 target);
  u32 errorThreshold() const noexcept { return errorThreshold_; }

 protected:
  // `errorThreshold` 0 is taken as no limit (all ones).
  ImageCopyTaskBase(u32 targetCount, u32 errorThreshold);

  // Called by abort once no worker runs any more (it was paused and has
  // ended, or there never was one): a subclass lets go of its devices and
  // targets here. An abort of a running task does not call it; the worker
  // lets go of them itself at its end.
  virtual void releaseAfterAbort() {}

 private:
  bool onWorker() const;

  std::atomic<s32> state_{0};
  std::atomic<bool> running_{false};
  Ref<Sem> sem_ = Sem::create(0);
  Ref<Thd> thread_;
  std::atomic<u32> throttlePauseMs_{0};
  std::atomic<u32> throttleCycles_{kAllOnes32};
  std::atomic<u32> throttleCounter_{0};
  std::atomic<u32> chunkBlocks_{1};
  std::atomic<u64> sectorsToCopy_{0};
  std::atomic<u64> sectorsDone_{0};
  std::atomic<u64> readErrors_{0};
  std::atomic<bool> verifyRunning_{false};
  std::atomic<bool> cancelled_{false};
  u32 errorThreshold_;
  std::atomic<bool> copyPassDone_{false};
  u32 targetCount_;
  std::unique_ptr<ImageTargetCounters[]> targets_;
  std::atomic<bool> refused_{false};
  // The first refusal's words and target, written before refused_ is set
  // or the state reaches Done.
  Ref<Mon> refusalLock_ = Mon::create();
  Ref<String> refusalReason_;
  u32 refusalTarget_ = kAllOnes32;
  // Guards thread_ between the program's calls (start, resume and abort
  // may come from different threads of the program).
  Ref<Mon> control_ = Mon::create();
};

// What the imaging functions hand out in place of a task that could not be
// set up: one target, its code, nothing to do. It reports itself finished
// at once and answers its code through errorCode, also after abort.
class FailedCopyTask : public ImageCopyTaskBase {
 public:
  // `why` in words for the user, about target `target` (all ones: none).
  static Ref<FailedCopyTask> create(s32 code, const char* why = nullptr, u32 target = kAllOnes32);
  static Ref<FailedCopyTask> create(s32 code, const Ref<String>& why, u32 target = kAllOnes32);
  s32 errorCode() override { return code_; }

 private:
  FailedCopyTask(s32 code, const Ref<String>& why, u32 target);
  s32 code_;
};

// The image name as the image directory is named: every ASCII character
// that is not a letter, a digit or one of ".$%-_@~`!(){}^#&" becomes '_',
// and ".img" is appended unless the name already ends in it.
Ref<String> normalizeImageName(const Ref<String>& name);

// A physically contiguous transfer buffer of at most `bytes`: the size is
// halved until memory can be had; null when no size could.
Ref<PMem> createShrinkingPMem(u32 bytes);

}  // namespace Orvane14
