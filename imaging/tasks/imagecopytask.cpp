#include "imaging/tasks/imagecopytask.h"

#include <cstring>

#include "engine/enginelog.h"

namespace Orvane14 {

namespace {
constexpr u32 kWorkerPriority = 8;
constexpr u32 kWorkerStack = 0x10000;

// The task whose worker the calling thread is, if any.
thread_local const ImageCopyTaskBase* tlsWorkerOf = nullptr;

// The thread's body: marks the thread as the task's worker, then runs the
// subclass's worker.
class WorkerBody : public Exec {
 public:
  explicit WorkerBody(Ref<ImageCopyTaskBase> task) : task_(std::move(task)) {}
  u32 run() override {
    tlsWorkerOf = task_.get();
    u32 r = task_->run();
    tlsWorkerOf = nullptr;
    return r;
  }

 private:
  Ref<ImageCopyTaskBase> task_;
};
}  // namespace

ImageCopyTaskBase::ImageCopyTaskBase(u32 targetCount, u32 errorThreshold)
    : errorThreshold_(errorThreshold == 0 ? kAllOnes32 : errorThreshold),
      targetCount_(targetCount),
      targets_(new ImageTargetCounters[targetCount]) {}

ImageCopyTaskBase::~ImageCopyTaskBase() = default;

// A worker that calls into its own task (a completion listener) must not
// wait for itself.
bool ImageCopyTaskBase::onWorker() const { return tlsWorkerOf == this; }

void ImageCopyTaskBase::start() {
  Mon::Guard g(control_);
  if (thread_ && thread_->isStarted() && !thread_->hasEnded()) return;
  Ref<Thd> t = Thd::create(Ref<Exec>(new WorkerBody(Ref<ImageCopyTaskBase>(this))), kWorkerPriority, kWorkerStack,
                           String::create("ImageCopyTaskBase::start"));
  thread_ = t;
  running_.store(true, std::memory_order_release);
  if (!t || !t->start()) {
    running_.store(false, std::memory_order_release);
    elog(kLogError)->print("ImageCopyTaskBase::start: the worker thread could not be started").endl();
  }
}

void ImageCopyTaskBase::pause() {
  Mon::Guard g(control_);
  if (running_.load(std::memory_order_acquire) && thread_) running_.store(false, std::memory_order_release);
}

void ImageCopyTaskBase::resume() {
  Mon::Guard g(control_);
  if (running_.load(std::memory_order_acquire) || !thread_) return;
  running_.store(true, std::memory_order_release);
  sem_->post();
}

void ImageCopyTaskBase::abort() {
  Ref<Thd> t;
  bool workerAlive = false;
  {
    Mon::Guard g(control_);
    if (thread_ && thread_->isStarted() && !thread_->hasEnded()) workerAlive = true;
    if (!running_.load(std::memory_order_acquire) && thread_) t = thread_;
    cancelled_.store(true, std::memory_order_release);
  }
  if (t) {
    t->cancel();
    sem_->post();
    if (workerAlive && onWorker()) return;  // it ends at its next pause point
    t->wait(Thd::kNoLimit);
    Mon::Guard g(control_);
    if (thread_ == t) thread_ = nullptr;
    workerAlive = false;
  }
  // A running worker still uses its devices and targets; it lets go of them
  // at its own end.
  if (!workerAlive) releaseAfterAbort();
}

void ImageCopyTaskBase::setThrottle(u32 pauseMs, u32 everyCycles) {
  throttlePauseMs_.store(pauseMs, std::memory_order_relaxed);
  throttleCycles_.store(everyCycles, std::memory_order_relaxed);
}

bool ImageCopyTaskBase::pausePoint() {
  // An abort of a running task is not waited for, but the worker stops at
  // its next pause point all the same: a task the program has given up on
  // must not go on writing, nor wait for a resume that will never come.
  if (Thd::cancelled() || isCancelled()) return true;
  u32 sleep = 0;
  if (throttleCounter_.load(std::memory_order_relaxed) >= throttleCycles_.load(std::memory_order_relaxed)) {
    sleep = throttlePauseMs_.load(std::memory_order_relaxed);
    throttleCounter_.store(0, std::memory_order_relaxed);
  }
  Thd::sleep(sleep);  // also 0: gives the processor away once per cycle
  // A post left over from a resume that came before the pause it answered
  // would let one wait through; the flag is tested again after every wake.
  while (!running_.load(std::memory_order_acquire)) {
    if (Thd::cancelled() || isCancelled()) return true;
    sem_->wait();
  }
  return Thd::cancelled() || isCancelled();
}

CopyTaskStatus ImageCopyTaskBase::status() {
  switch (state()) {
    case ImageTaskState::Preparing: return CopyTaskStatus::Initializing;
    case ImageTaskState::Copying: return CopyTaskStatus::Copying;
    case ImageTaskState::Rescue: return CopyTaskStatus::RescuePass;
    case ImageTaskState::Verifying: return CopyTaskStatus::Verifying;
    case ImageTaskState::PostProcessing: return CopyTaskStatus::PostProcessing;
    default: return CopyTaskStatus::Idle;
  }
}

bool ImageCopyTaskBase::isFinished() { return state_.load(std::memory_order_acquire) > 4; }

#define VORTALY_TARGET_COUNTER(getter, total, field)                                   \
  u64 ImageCopyTaskBase::getter(u32 i) {                                               \
    return i < targetCount_ ? targets_[i].field.load(std::memory_order_relaxed) : 0;   \
  }                                                                                    \
  u64 ImageCopyTaskBase::total() {                                                     \
    u64 sum = 0;                                                                       \
    for (u32 i = 0; i < targetCount_; ++i) sum += targets_[i].field.load(std::memory_order_relaxed); \
    return sum;                                                                        \
  }
VORTALY_TARGET_COUNTER(writeErrors, totalWriteErrors, writeErrors)
VORTALY_TARGET_COUNTER(verifyErrors, totalVerifyErrors, verifyErrors)
VORTALY_TARGET_COUNTER(verifyReadErrors, totalVerifyReadErrors, verifyReadErrors)
#undef VORTALY_TARGET_COUNTER

bool ImageCopyTaskBase::verifyStarted() { return verifyRunning_.load(std::memory_order_relaxed) && verifyEnabled(); }

s32 ImageCopyTaskBase::errorCode() {
  if (isCancelled()) return 0;
  for (u32 i = 0; i < targetCount_; ++i) {
    s32 code = targets_[i].failureCode.load(std::memory_order_relaxed);
    if (code != 0) return code;
  }
  return 0;
}

u64 ImageCopyTaskBase::totalSectors() {
  elog(kLogWarning)->print("ImageCopyTaskBase::totalSectors not implemented").endl();
  return 0;
}

u64 ImageCopyTaskBase::totalSectorsDone() {
  elog(kLogWarning)->print("ImageCopyTaskBase::totalSectorsDone not implemented").endl();
  return 0;
}

u64 ImageCopyTaskBase::sectorsWritten(u32 i) {
  return i < targetCount_ ? targets_[i].sectorsWritten.load(std::memory_order_relaxed) : 0;
}

u64 ImageCopyTaskBase::targetPosition(u32 i) {
  return i < targetCount_ ? targets_[i].targetPosition.load(std::memory_order_relaxed) : 0;
}

bool ImageCopyTaskBase::targetFailed(u32 i) {
  if (i >= targetCount_) return false;
  const u64 limit = errorThreshold_;
  return targets_[i].writeErrors.load(std::memory_order_relaxed) >= limit ||
         targets_[i].verifyReadErrors.load(std::memory_order_relaxed) >= limit;
}

bool ImageCopyTaskBase::refusedBeforeWriting() { return isFinished() && refused_.load(std::memory_order_acquire); }

Ref<String> ImageCopyTaskBase::refusalReason() {
  Mon::Guard g(refusalLock_);
  return refusalReason_;
}

u32 ImageCopyTaskBase::refusalTarget() {
  Mon::Guard g(refusalLock_);
  return refusalTarget_;
}

void ImageCopyTaskBase::refuseTarget(u32 i, s32 code, const Ref<String>& why) {
  if (i < targetCount_) targets_[i].failureCode.store(code, std::memory_order_relaxed);
  noteRefusal(why, i);
}

void ImageCopyTaskBase::noteRefusal(const Ref<String>& why, u32 target) {
  Mon::Guard g(refusalLock_);
  if (!refusalReason_ && why) {
    refusalReason_ = why;
    refusalTarget_ = target;
  }
}

void ImageCopyTaskBase::settleRefusal() {
  // Also after an abort: a program that saw the targets' codes may abort
  // the task before its worker has ended; nothing was written all the same.
  if (copyPassDone()) return;
  for (u32 i = 0; i < targetCount_; ++i) {
    if (targets_[i].failureCode.load(std::memory_order_relaxed) >= 0) return;
    if (targets_[i].sectorsWritten.load(std::memory_order_relaxed) != 0) return;
  }
  refused_.store(true, std::memory_order_release);
}

FailedCopyTask::FailedCopyTask(s32 code, const Ref<String>& why, u32 target)
    : ImageCopyTaskBase(1, kAllOnes32), code_(code) {
  // Nothing will ever run: the task is finished from the start, so that a
  // program polling isFinished sees the end and reads the code. Its copy
  // pass never ran.
  this->target(0).failureCode.store(code, std::memory_order_relaxed);
  noteRefusal(why, target);
  settleRefusal();
  setState(ImageTaskState::Done);
}

Ref<FailedCopyTask> FailedCopyTask::create(s32 code, const char* why, u32 target) {
  return create(code, why ? String::create(why) : Ref<String>(), target);
}

Ref<FailedCopyTask> FailedCopyTask::create(s32 code, const Ref<String>& why, u32 target) {
  return Ref<FailedCopyTask>(new FailedCopyTask(code, why, target));
}

Ref<String> normalizeImageName(const Ref<String>& name) {
  static constexpr char kKept[] = ".$%-_@~`!(){}^#&";
  std::string out;
  if (name) {
    out.reserve(name->length() + 4);
    for (char ch : name->view()) {
      const u8 c = static_cast<u8>(ch);
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (c >= 1 && c <= 127 && !alnum && std::strchr(kKept, ch) == nullptr) ch = '_';
      out.push_back(ch);
    }
  }
  if (out.size() < 4 || out.compare(out.size() - 4, 4, ".img") != 0) out += ".img";
  return String::create(std::move(out));
}

Ref<PMem> createShrinkingPMem(u32 bytes) {
  for (;;) {
    Ref<PMem> m = PMem::create(bytes);
    if (m || bytes == 0) return m;
    bytes >>= 1;
  }
}

}  // namespace Orvane14
