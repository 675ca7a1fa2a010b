#include "engine/clone/multisparsatask.h"

#include "engine/fs/arealist.h"
#include "engine/fs/mediumdevice.h"

#include "engine/enginelog.h"
#include "platform/log/filelog.h"

namespace Orvane14 {

namespace {

constexpr u32 kSparsaLogLimit = 921600;

// The task whose worker runs on this thread, so that a task can tell its
// own worker's calls (the settings-error sink, the completion listener)
// from the application's.
thread_local const MultiSparsaTaskImpl* tlsWorkerOf = nullptr;

// A task needs a source and at least one target, each with a device.
bool mediaUsable(const Ref<Medium>& source, const Ref<TList<Ref<Medium>>>& targets) {
  if (!source || !source->device() || !targets || targets->count() == 0) return false;
  for (const Ref<Medium>& t : *targets) {
    if (!t || !t->device()) return false;
  }
  return true;
}

}  // namespace

// The thread's body. It holds the task only while the worker runs: the
// platform thread keeps its body for its whole life, and the task keeps its
// thread, so a body holding the task for good would keep both alive forever.
class MultiSparsaTaskImpl::WorkerBody : public Exec {
 public:
  explicit WorkerBody(Ref<MultiSparsaTaskImpl> task) : task_(std::move(task)) {}
  u32 run() override {
    Ref<MultiSparsaTaskImpl> task = std::move(task_);
    return task ? task->run() : 0;
  }

 private:
  Ref<MultiSparsaTaskImpl> task_;
};

// ---- MultiSparsaTask ----

Ref<CopyTask> MultiSparsaTask::create(Ref<Medium> source, Ref<TList<Ref<Medium>>> targets,
                                      u32 bufferBytes, bool rescue, bool verify, bool overlappedIo,
                                      Ref<TList<AreaInfo>> areas, bool copyEverySector,
                                      bool copyInterPartition, u32 errorThreshold,
                                      u32 alignmentBytes, bool defrag) {
  EngineLog::instance()->setOutput(0, FileLog::out(String::create("sparsa.log"), true, kSparsaLogLimit));
  elog(kLogInfo)->print("MultiSparsaTask last changed on $Date: 2010-12-15 18:37:00 +0100 (Mi, 15 Dez 2010) $").endl();
  if (!mediaUsable(source, targets)) {
    elog(kLogError)->print("MultiSparsaTask::create: a source and at least one target, each with a device, are needed").endl();
    return nullptr;
  }
  Ref<BlockDev> src = source->device();
  Ref<BlockDev> dst = targets->get(0)->device();
  elog(kLogInfo)->print("Block size of source: ").hex().print(src->blockSize()).endl();
  elog(kLogInfo)->print("Block size of target 0: ").hex().print(dst->blockSize()).endl();
  elog(kLogInfo)->print("Block count of source: ").hex().print(src->blockCount()).endl();
  elog(kLogInfo)->print("Block count of target 0: ").hex().print(dst->blockCount()).endl();
  return MultiSparsaTaskImpl::create(std::move(source), std::move(targets), bufferBytes, rescue,
                                     verify, overlappedIo, std::move(areas), copyEverySector,
                                     copyInterPartition, errorThreshold, alignmentBytes, defrag,
                                     nullptr);
}

// ---- construction ----

Ref<MultiSparsaTaskImpl> MultiSparsaTaskImpl::create(
    Ref<Medium> source, Ref<TList<Ref<Medium>>> targets, u32 bufferBytes, bool rescue, bool verify,
    bool overlapped, Ref<TList<AreaInfo>> areas, bool copyEverySector, bool copyInterPartition,
    u32 errorThreshold, u32 alignmentBytes, bool defrag, Ref<PMem> dmaMemory) {
  if (!mediaUsable(source, targets)) return nullptr;
  Ref<MultiSparsaTaskImpl> task(new MultiSparsaTaskImpl(
      std::move(source), std::move(targets), bufferBytes, rescue, verify, overlapped,
      std::move(areas), copyEverySector, copyInterPartition, errorThreshold, alignmentBytes, defrag,
      std::move(dmaMemory)));
  // A medium that cannot be opened (a target volume offset that names no
  // partition, which openMediumDevice has logged) gives no task: there is
  // no range that writing it could be held to.
  if (!task->sourceDevice_) return nullptr;
  for (const Ref<BlockDev>& d : task->targetDevices_) {
    if (!d) return nullptr;
  }
  task->planAtSetup();
  return task;
}

MultiSparsaTaskImpl::MultiSparsaTaskImpl(Ref<Medium> source, Ref<TList<Ref<Medium>>> targets,
                                         u32 bufferBytes, bool rescue, bool verify,
                                         bool overlapped, Ref<TList<AreaInfo>> areas,
                                         bool copyEverySector, bool copyInterPartition,
                                         u32 errorThreshold, u32 alignmentBytes, bool defrag,
                                         Ref<PMem> dmaMemory)
    : source_(std::move(source)),
      targets_(std::move(targets)),
      counters_(targets_->count()),
      pauseSem_(Sem::create(0)),
      rescue_(rescue),
      overlapped_(overlapped),
      verify_(verify),
      bufferBytes_(bufferBytes),
      errorThreshold_(errorThreshold == 0 ? kAllOnes64 : errorThreshold),
      dmaMemory_(std::move(dmaMemory)),
      requestedDefrag_(defrag),
      requestedUsedOnly_(!copyEverySector),
      requestedCopyInterPartition_(copyInterPartition),
      defrag_(defrag),
      usedOnly_(!copyEverySector),
      copyInterPartition_(copyInterPartition),
      alignmentBytes_(alignmentBytes),
      areas_(std::move(areas)),
      sourceBlockSize_(source_->device()->blockSize()),
      control_(Mon::create()) {
  sectorsToCopy_.store(source_->device()->blockCount(), std::memory_order_relaxed);
  // Planning works with target sizes raised to what each area needs.
  if (areas_) AreaInfoList::fitTargetSizes(areas_);
  provisional_.resize(counters_.size());
  flushPending_.assign(counters_.size(), 0);
  flushedWritten_.assign(counters_.size(), 0);
  sourceDevice_ = openMediumDevice(source_, false);
  targetDevices_.reserve(targets_->count());
  for (const Ref<Medium>& t : *targets_) targetDevices_.push_back(openMediumDevice(t, true));
}

// Only the last reference goes here, and a live worker holds one, so no
// worker is left to stop.
MultiSparsaTaskImpl::~MultiSparsaTaskImpl() = default;

void MultiSparsaTaskImpl::setCompletionListener(Ref<CompletionListener> listener) {
  Mon::Guard g(control_);
  completionListener_ = std::move(listener);
}

void MultiSparsaTaskImpl::setCompletionStep(Ref<CompletionListener> step) {
  Mon::Guard g(control_);
  completionStep_ = std::move(step);
}

// ---- life cycle ----

bool MultiSparsaTaskImpl::onWorker() const noexcept { return tlsWorkerOf == this; }

bool MultiSparsaTaskImpl::cancelled() const noexcept {
  return cancelRequested_.load(std::memory_order_acquire) || Thd::cancelled();
}

void MultiSparsaTaskImpl::cancelWorker() {
  Mon::Guard g(control_);
  cancelRequested_.store(true, std::memory_order_release);
  if (thread_) thread_->cancel();
  pauseSem_->post();
}

void MultiSparsaTaskImpl::start() {
  for (;;) {
    Ref<Thd> previous;
    {
      Mon::Guard g(control_);
      if (running_.load(std::memory_order_acquire)) return;
      if (thread_ && !thread_->hasEnded()) {
        // A paused worker is ended before a new one starts; two workers
        // would share the devices and counters. The worker cannot wait for
        // itself, so from there a restart is refused.
        if (onWorker()) return;
        previous = thread_;
      } else {
        thread_ = nullptr;
        cancelRequested_.store(false, std::memory_order_release);
        finished_.store(false, std::memory_order_release);
        setState(CloneState::Planning);
        Ref<Thd> t = Thd::create(Ref<Exec>(new WorkerBody(Ref<MultiSparsaTaskImpl>(this))),
                                 kWorkerPriority, kWorkerStack,
                                 String::create("MultiSparsaTaskImpl::start"));
        // Running is set before the worker can reach its end, which clears it.
        running_.store(true, std::memory_order_release);
        if (!t || !t->start()) {
          running_.store(false, std::memory_order_release);
          setState(CloneState::Done);
          finished_.store(true, std::memory_order_release);
          elog(kLogError)->print("MultiSparsaTaskImpl::start: the worker thread could not be started").endl();
          return;
        }
        thread_ = std::move(t);
        return;
      }
    }
    cancelWorker();
    previous->wait(Thd::kNoLimit);
  }
}

void MultiSparsaTaskImpl::pause() { running_.store(false, std::memory_order_release); }

void MultiSparsaTaskImpl::resume() {
  Mon::Guard g(control_);
  // Only a worker that is still in its passes is waiting to be let go; a
  // worker that is ending, or was cancelled, must not be marked running (a
  // later start would take the task for running and refuse).
  if (running_.load(std::memory_order_acquire) || !thread_ || thread_->hasEnded() ||
      state() == CloneState::Done || cancelRequested_.load(std::memory_order_acquire)) {
    return;
  }
  running_.store(true, std::memory_order_release);
  pauseSem_->post();
}

void MultiSparsaTaskImpl::abort() {
  Ref<Thd> t;
  {
    Mon::Guard g(control_);
    if (running_.load(std::memory_order_acquire) || !thread_) return;
    t = thread_;
  }
  cancelWorker();
  if (onWorker()) return;  // the worker ends at its next wait point and reports Done itself
  // A paused worker wakes at once (cancelWorker posted the semaphore) and
  // leaves its pass; once it has ended nothing more reaches the targets.
  t->wait(Thd::kNoLimit);
  Mon::Guard g(control_);
  if (thread_ == t) {
    thread_ = nullptr;
    setState(CloneState::Done);
    finished_.store(true, std::memory_order_release);
  }
}

void MultiSparsaTaskImpl::setThrottle(u32 pauseMs, u32 everyCycles) {
  throttlePauseMs_.store(pauseMs, std::memory_order_relaxed);
  throttleCycles_.store(everyCycles, std::memory_order_relaxed);
}

bool MultiSparsaTaskImpl::waitWhilePaused() {
  // Planning at creation runs on the creator's thread before any start.
  if (planningAtSetup_) return !cancelled();
  while (!cancelled()) {
    if (running_.load(std::memory_order_acquire)) return true;
    pauseSem_->wait(kPauseStepMs);
  }
  return false;
}

void MultiSparsaTaskImpl::throttleStep() {
  u32 cycles = throttleCycles_.load(std::memory_order_relaxed);
  u32 pauseMs = throttlePauseMs_.load(std::memory_order_relaxed);
  if (cycles == 0 || pauseMs == 0) return;
  if (++throttleCounter_ >= cycles) {
    throttleCounter_ = 0;
    Thd::sleep(pauseMs);
  }
}

bool MultiSparsaTaskImpl::onSettingsError(s32 code) {
  // Paused before the code shows: an application that sees the code finds
  // the task paused, so that its abort is not refused as one of a running
  // task.
  if (code != 0) pause();
  errorCode_.store(code, std::memory_order_release);
  if (code < 0) {
    elog(kLogError)->print("Settings fatal error ").hex().print(code).endl();
    // As abort, without waiting: this may be the worker itself or a thread
    // that the worker waits for.
    cancelWorker();
    return false;
  }
  if (code == 0) return true;
  elog(kLogWarning)->print("Settings recoverable error ").hex().print(code).endl();
  return waitWhilePaused();
}

// ---- the worker ----

u32 MultiSparsaTaskImpl::run() {
  tlsWorkerOf = this;
  auto afterPasses = [this] {
    return postProcessNeeded_.load(std::memory_order_relaxed) ? CloneState::PostProcessing
                                                               : CloneState::Done;
  };

  if (state() == CloneState::Planning && !cancelled()) {
    elog(kLogInfo)->print("Initializing...").endl();
    sectorsDone_.store(0, std::memory_order_relaxed);
    verifyStarted_.store(false, std::memory_order_relaxed);
    copyPassDone_.store(false, std::memory_order_relaxed);
    postProcessNeeded_.store(false, std::memory_order_relaxed);
    // Devices of different block sizes, and a plan that cannot place every
    // used sector, were refused at creation: the state stays Planning, so
    // no pass runs and nothing is written, and the worker goes on to its
    // end. The first run copies the plan made then; a later one plans anew.
    if (refusedAtSetup_) {
      elog(kLogError)->print("The copy was refused before it began; nothing is copied").endl();
    } else if (preplanned_) {
      preplanned_ = false;
      setState(CloneState::Copying);
    } else if (blockSizesMatch()) {
      planPass();
      // Planning never fails as a whole; a cancelled plan leaves an empty or
      // partial copy list that the copy pass never reaches.
      setState(CloneState::Copying);
    }
  }

  if (state() == CloneState::Copying && !cancelled()) {
    elog(kLogInfo)->print("Copying...").endl();
    if (copyPass()) {
      CloneState next;
      if (allTargetsFailed()) {
        next = CloneState::Done;
      } else if (rescue_ && retryPending()) {
        next = CloneState::RescuePass;
      } else if (verify_) {
        next = CloneState::Verifying;
      } else {
        next = afterPasses();
      }
      copyPassDone_.store(true, std::memory_order_relaxed);
      setState(next);
      if (next == CloneState::RescuePass && rescuePass()) {
        setState(verify_ ? CloneState::Verifying : afterPasses());
      }
    }
    // Blocks left provisional by a copy pass that no rescue pass served
    // (it was cancelled or could not run) stay unwritten.
    settleProvisional();
  }

  if (state() == CloneState::Verifying && !cancelled()) {
    elog(kLogInfo)->print("Verifying...").endl();
    if (verifyPass()) {
      verifyStarted_.store(true, std::memory_order_relaxed);
      setState(afterPasses());
    }
  }

  elog(kLogInfo)->print("Read errors: ").hex().print(readErrors()).endl();
  elog(kLogInfo)->print("Write errors: ").hex().print(totalWriteErrors()).endl();
  elog(kLogInfo)->print("Verify errors: ").hex().print(totalVerifyErrors()).endl();
  elog(kLogInfo)->print("Verify read errors: ").hex().print(totalVerifyReadErrors()).endl();

  // Post-processing follows a copy pass that reached its end, even when every
  // target failed (it then only commits the layouts). An aborted task stops
  // here instead: once it reports Done nothing more may reach a target.
  const bool postProcessing = postProcessNeeded_.load(std::memory_order_relaxed) && !cancelled();
  if (postProcessing) {
    setState(CloneState::PostProcessing);
    postProcess();
  }
  // Whatever was written since the last flush, by post-processing or by a
  // pass that ended early, is on the media before Done is reported.
  flushTargets(postProcessing ? "post-processing" : "the last pass");

  finishRun();
  tlsWorkerOf = nullptr;
  return 0;
}

void MultiSparsaTaskImpl::finishRun() {
  running_.store(false, std::memory_order_release);
  if (sourceDevice_) sourceDevice_->setDmaMemory(nullptr);
  for (const Ref<BlockDev>& d : targetDevices_) {
    if (d) d->setDmaMemory(nullptr);
  }
  // The target devices go before Done is reported: letting a device go may
  // still flush it. The counters stay readable.
  targetDevices_.clear();
  targets_ = nullptr;
  Ref<CompletionListener> step, listener;
  {
    Mon::Guard g(control_);
    step = completionStep_;
    listener = completionListener_;
  }
  if (step) {
    completing_.store(true, std::memory_order_release);
    step->copyFinished(Ref<CopyTask>(this));
    completing_.store(false, std::memory_order_release);
  }
  setState(CloneState::Done);
  finished_.store(true, std::memory_order_release);
  if (listener) listener->copyFinished(Ref<CopyTask>(this));
}

// ---- progress and counters ----

CopyTaskStatus MultiSparsaTaskImpl::status() {
  switch (state()) {
    case CloneState::Planning: return CopyTaskStatus::Initializing;
    case CloneState::Copying: return CopyTaskStatus::Copying;
    case CloneState::RescuePass: return CopyTaskStatus::RescuePass;
    case CloneState::Verifying: return CopyTaskStatus::Verifying;
    case CloneState::PostProcessing: return CopyTaskStatus::PostProcessing;
    default: return CopyTaskStatus::Idle;
  }
}

u64 MultiSparsaTaskImpl::writeErrors(u32 target) {
  return target < counters_.size() ? counters_[target].writeErrors.load(std::memory_order_relaxed) : 0;
}

u64 MultiSparsaTaskImpl::verifyReadErrors(u32 target) {
  return target < counters_.size() ? counters_[target].verifyReadErrors.load(std::memory_order_relaxed)
                                   : 0;
}

u64 MultiSparsaTaskImpl::verifyErrors(u32 target) {
  if (target >= counters_.size()) return 0;
  const TargetCounters& c = counters_[target];
  return c.verifyCompareErrors.load(std::memory_order_relaxed) +
         c.verifyReadErrors.load(std::memory_order_relaxed);
}

u64 MultiSparsaTaskImpl::totalWriteErrors() {
  u64 sum = 0;
  for (u32 i = 0; i < targetCount(); ++i) sum += writeErrors(i);
  return sum;
}

u64 MultiSparsaTaskImpl::totalVerifyErrors() {
  u64 sum = 0;
  for (u32 i = 0; i < targetCount(); ++i) sum += verifyErrors(i);
  return sum;
}

u64 MultiSparsaTaskImpl::totalVerifyReadErrors() {
  u64 sum = 0;
  for (u32 i = 0; i < targetCount(); ++i) sum += verifyReadErrors(i);
  return sum;
}

u32 MultiSparsaTaskImpl::chunkBlocks() {
  return sourceBlockSize_ ? chunkBytes() / sourceBlockSize_ : 0;
}

bool MultiSparsaTaskImpl::verifyStarted() {
  return verify_ && verifyStarted_.load(std::memory_order_relaxed);
}

u64 MultiSparsaTaskImpl::totalSectors() {
  elog(kLogWarning)->print("MultiSparsaTaskImpl::totalSectors not implemented").endl();
  return 0;
}

u64 MultiSparsaTaskImpl::totalSectorsDone() {
  elog(kLogWarning)->print("MultiSparsaTaskImpl::totalSectorsDone not implemented").endl();
  return 0;
}

u64 MultiSparsaTaskImpl::sectorsWritten(u32 target) {
  u64 n = target < counters_.size() ? counters_[target].sectorsWritten.load(std::memory_order_relaxed)
                                    : 0;
  elog(kLogInfo)->print("sectorsWritten: ").hex().print(n).endl();
  return n;
}

u64 MultiSparsaTaskImpl::targetPosition(u32 target) {
  return target < counters_.size() ? counters_[target].position.load(std::memory_order_relaxed) : 0;
}

bool MultiSparsaTaskImpl::reachedThreshold(u64 errors) const noexcept {
  return errorThreshold_ != kAllOnes64 && errors >= errorThreshold_;
}

bool MultiSparsaTaskImpl::targetFailed(u32 target) {
  if (target >= counters_.size()) return false;
  const TargetCounters& c = counters_[target];
  return reachedThreshold(c.writeErrors.load(std::memory_order_relaxed)) ||
         reachedThreshold(c.verifyReadErrors.load(std::memory_order_relaxed));
}

bool MultiSparsaTaskImpl::allTargetsFailed() const noexcept {
  for (const TargetCounters& c : counters_) {
    if (!reachedThreshold(c.writeErrors.load(std::memory_order_relaxed))) return false;
  }
  return true;
}

bool MultiSparsaTaskImpl::overlappedIo(bool query) {
  return !query && overlapped_.load(std::memory_order_relaxed);
}

void MultiSparsaTaskImpl::setOverlappedIo(bool keep, s32 mode, bool off) {
  if (!keep) overlapped_.store(mode == 1 && !off, std::memory_order_relaxed);
}

}  // namespace Orvane14
