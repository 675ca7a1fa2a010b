// The copy worker's progress figures (percent, speed, elapsed and remaining
// time, the status text) and the operations it passes on to its task.
#include "app/copyworker.h"

#include "app/texttable.h"
#include "engine/clone/multisparsatask.h"
#include "imaging/tasks/restoretask.h"
#include "platform/core/sys.h"

namespace Orvane14 {

namespace {

u32 hostTick() { return Sys::info(Sys::kTick); }
u32 hostTicksPerSecond() { return Sys::info(Sys::kTicksPerSecond); }

// x * y / z without overflow of the product (z > 0).
u64 mulDiv(u64 x, u64 y, u64 z) {
  __extension__ using Wide = unsigned __int128;
  return static_cast<u64>(static_cast<Wide>(x) * y / z);
}

}  // namespace

u32 CopyWorker::nowTick() const { return clock_.tick ? clock_.tick() : hostTick(); }
u32 CopyWorker::ticksPerSecond() const {
  u32 t = clock_.ticksPerSecond ? clock_.ticksPerSecond() : hostTicksPerSecond();
  return t ? t : 1000;
}

// ---------------------------------------------------------------- progress

void CopyWorker::startTimer() {
  startTick_ = nowTick();
  phaseSeen_ = false;
  phaseStartMs_ = 0;
  paused_ = false;
  copyPhaseTotal_ = 0;
  shownSectorsDone_ = 0;
}

void CopyWorker::progressFigures() {
  u32 pct = 0;
  // The tick is 32 bits and wraps: the difference is taken modulo 2^32.
  // While paused the clock stands at the pause.
  const u32 ticks = static_cast<u32>((paused_ ? pausedAt_ : nowTick()) - static_cast<u32>(startTick_));
  // Milliseconds, so that a copy shorter than a second still has a speed.
  const u64 elapsedMs = u64{ticks} * 1000 / ticksPerSecond();
  const u64 elapsed = elapsedMs / 1000;
  u64 done = sectorsDone();
  const u32 state = status();
  u64 phaseMs = 0;
  if (state != static_cast<u32>(CopyTaskStatus::Initializing)) {
    if (!phaseSeen_) {
      phaseSeen_ = true;
      phaseStartMs_ = elapsedMs;
    }
    phaseMs = elapsedMs - phaseStartMs_;
  }
  const u64 phaseElapsed = phaseMs / 1000;
  u64 total = std::max(sectorsToCopy(), done);
  // Finishing, the task counts its own steps in place of the copy's: the
  // figures shown stay those of the copy that was made.
  const bool copyPhase = state == static_cast<u32>(CopyTaskStatus::Copying) ||
                         state == static_cast<u32>(CopyTaskStatus::RescuePass) ||
                         state == static_cast<u32>(CopyTaskStatus::Verifying);
  if (copyPhase) copyPhaseTotal_ = total;
  const bool finishing = state == static_cast<u32>(CopyTaskStatus::PostProcessing) ||
                         (state == static_cast<u32>(CopyTaskStatus::Idle) && isFinished());
  if (finishing && copyPassDone()) {
    u64 whole = copyPhaseTotal_;
    // A copy that ended between two polls was never seen copying: what it
    // wrote is its count.
    for (u32 t = 0; whole == 0 && t < targets_.size(); ++t) whole = std::max(whole, sectorsWritten(t));
    if (whole != 0) done = total = whole;
  }
  shownSectorsDone_ = done;
  if (total != 0) pct = static_cast<u32>(std::min<u64>(mulDiv(done, 100, total), 100));
  // The sectors moved so far: the copy pass's, and while verifying the
  // copy's whole count plus what the verify pass has read.
  auto moved = [&](bool verifying) {
    u64 sectors = 0;
    if (!hasMultipleTargets()) {
      sectors = verifying ? total + done : done;
    } else {
      for (const Ref<Drive>& t : targets_) {
        u64 count = t ? t->blockCount() : 0;
        sectors += std::min(count, done);
        if (verifying) sectors += std::min(count, total);
      }
    }
    return sectors;
  };
  // Kilobytes from the source's own sector size, not a fixed 512.
  const u64 blockBytes = sourceDrive_ && sourceDrive_->blockSize() ? sourceDrive_->blockSize() : 512;
  auto kbPerSecond = [&](u64 sectors, u64 ms) {
    return static_cast<u32>(std::min<u64>(mulDiv(mulDiv(sectors, blockBytes, 1024), 1000, ms), 0xFFFFFFFFu));
  };
  if (phaseMs != 0 && (state == 2 || state == 5)) {
    speed_ = kbPerSecond(moved(state == 5), phaseMs);
  } else if (state == static_cast<u32>(CopyTaskStatus::Idle) && done != 0 && isFinished() && copyPassDone()) {
    // A copy that ended between two polls, perhaps before the first: its
    // whole run counts, over the time of its passes when they were seen.
    speed_ = kbPerSecond(moved(verifyStarted()), std::max<u64>(phaseMs != 0 ? phaseMs : elapsedMs, 1));
  }
  elapsedSeconds_ = elapsed;
  if (done != 0 && phaseElapsed >= 10) {
    if (verifyEnabled()) {
      if (state == 2) remainingSeconds_ = static_cast<u32>(mulDiv(phaseElapsed, (total - done) + total, done));
      else if (state == 5) remainingSeconds_ = mulDiv(phaseElapsed, total - done, total + done);
    } else if (state != 8) {
      remainingSeconds_ = mulDiv(phaseElapsed, total - done, done);
    }
  }
  switch (state) {
    case 2: statusText_ = catalogText(76); break;
    case 4: statusText_ = catalogText(77); break;
    case 5: statusText_ = catalogText(78); break;
    case 7: statusText_ = catalogText(80); break;
    case 8: statusText_ = catalogText(591); break;
    case 3:
    case 6: statusText_ = String::create(); break;
    default: statusText_ = nullptr; break;
  }
  percent_ = pct;
}

Ref<String> CopyWorker::statusText() const { return statusText_ ? statusText_ : String::create(); }

// ---------------------------------------------------------------- forwarding

u32 CopyWorker::bufferBytes() { return task_ ? task_->chunkBytes() : 0; }
u64 CopyWorker::sectorsDone() { return task_ ? task_->sectorsDone() : 0; }
u32 CopyWorker::status() { return task_ ? static_cast<u32>(task_->status()) : 0; }
u64 CopyWorker::sectorsToCopy() { return task_ ? task_->sectorsToCopy() : 0; }
u64 CopyWorker::readErrors() { return task_ ? task_->readErrors() : 0; }
u64 CopyWorker::unreadableInImage() {
  if (Ref<ImageRestoreTask> restore = refCast<ImageRestoreTask>(task_)) return restore->unreadableInImage();
  // A sector image is restored by a clone of its data.
  Ref<MultiSparsaTaskImpl> clone = sourceKind_ == static_cast<s32>(kKindImage) ? refCast<MultiSparsaTaskImpl>(task_)
                                                                               : nullptr;
  return clone ? clone->knownUnreadable() : 0;
}
u64 CopyWorker::writeErrors(u32 t) { return task_ ? task_->writeErrors(t) : 0; }
u64 CopyWorker::totalWriteErrors() { return task_ ? task_->totalWriteErrors() : 0; }
u64 CopyWorker::verifyErrors(u32 t) { return task_ ? task_->verifyErrors(t) : 0; }
u64 CopyWorker::totalVerifyErrors() { return task_ ? task_->totalVerifyErrors() : 0; }
u64 CopyWorker::sectorsWritten(u32 t) { return task_ ? task_->sectorsWritten(t) : 0; }
bool CopyWorker::targetFailed(u32 t) { return task_ ? task_->targetFailed(t) : false; }
bool CopyWorker::verifyEnabled() { return task_ ? task_->verifyEnabled() : false; }
bool CopyWorker::isFinished() { return task_ ? task_->isFinished() : false; }
bool CopyWorker::copyPassDone() { return task_ ? task_->copyPassDone() : false; }
bool CopyWorker::verifyStarted() { return task_ ? task_->verifyStarted() : false; }
// A pause is left out of the elapsed time: the clock's start moves on by
// its length when the task goes on or is ended.
void CopyWorker::pause() {
  if (!task_) return;
  if (!paused_) {
    paused_ = true;
    pausedAt_ = static_cast<u32>(nowTick());
  }
  task_->pause();
}
void CopyWorker::leavePause() {
  if (!paused_) return;
  paused_ = false;
  startTick_ += static_cast<u32>(static_cast<u32>(nowTick()) - pausedAt_);
}
void CopyWorker::abort() {
  leavePause();
  if (task_) task_->abort();
}
void CopyWorker::resume() {
  leavePause();
  if (task_) task_->resume();
}
u32 CopyWorker::errorCode() {
  // The set-up's own refusal (a wipe that failed, a copy refused before it
  // began) wins over a task's code.
  if (setupError_ != 0 || !task_) return setupError_;
  // The first code a task reports stays: a task aborted after its error
  // answers 0 from then on, and the copy would read as clean.
  const u32 code = static_cast<u32>(task_->errorCode());
  if (taskError_ == 0) taskError_ = code;
  return taskError_;
}

std::vector<std::string> CopyWorker::verifyFindings() {
  Ref<VerifyFindings> findings = refCast<VerifyFindings>(task_);
  return findings ? findings->verifyFindings() : std::vector<std::string>{};
}

}  // namespace Orvane14
