// The running copy as the application sees it.
//
// Every task the engine hands out (the clone task and the image tasks)
// answers the same 33 operations; the application starts, pauses, resumes,
// aborts and slows it down, and polls it about once a second for progress,
// status and error counts. The engine never calls the application back; the
// getters may be called from any thread while the task runs.
#pragma once

#include <string>
#include <vector>

#include "platform/core/object.h"
#include "platform/core/string.h"
#include "platform/core/types.h"

namespace Orvane14 {

// The coarse phase reported by CopyTask::status.
enum class CopyTaskStatus : s32 {
  Idle = 0,  // not started, finished, or any state without a phase of its own
  Copying = 2,
  RescuePass = 4,
  Verifying = 5,
  Initializing = 7,
  PostProcessing = 8,
};

// Operations in slot order; every implementation answers all of them.
class CopyTask : public virtual Object {
 public:
  virtual void start() = 0;                                     // 0  start or restart the worker
  virtual void pause() = 0;                                     // 1  stop at the next wait point
  virtual void resume() = 0;                                    // 2  let a paused worker go on
  virtual void abort() = 0;                                     // 3  end a paused task
  // Sleep pauseMs once every everyCycles copy cycles; either 0 switches it off.
  virtual void setThrottle(u32 pauseMs, u32 everyCycles) = 0;   // 4
  virtual s32 reservedValue() = 0;                              // 5  always 0
  virtual u64 sectorsToCopy() = 0;                              // 6  the total of the progress
  virtual u64 sectorsDone() = 0;                                // 7  progress in source sectors
  virtual CopyTaskStatus status() = 0;                          // 8
  virtual bool isFinished() = 0;                                // 9
  virtual u64 readErrors() = 0;                                 // 10 failed source reads of this pass
  // Per-target operations answer 0 (false) for an index out of range.
  virtual u64 writeErrors(u32 target) = 0;                      // 11
  virtual u64 totalWriteErrors() = 0;                           // 12
  virtual u64 verifyErrors(u32 target) = 0;                     // 13 compare + verify read errors
  virtual u64 totalVerifyErrors() = 0;                          // 14
  virtual u64 verifyReadErrors(u32 target) = 0;                 // 15
  virtual u64 totalVerifyReadErrors() = 0;                      // 16
  virtual void reservedAction1() = 0;                           // 17 does nothing
  virtual bool verifyEnabled() = 0;                             // 18 a verify pass was requested
  virtual void reservedAction2() = 0;                           // 19 does nothing
  virtual u32 chunkBytes() = 0;                                 // 20 bytes per transfer
  virtual u32 chunkBlocks() = 0;                                // 21 chunkBytes / source block size
  virtual bool verifyStarted() = 0;                             // 22 verify requested and reached
  virtual bool copyPassDone() = 0;                              // 23
  virtual s32 errorCode() = 0;                                  // 24 last reported code, 0 = none
  virtual u64 totalSectors() = 0;                               // 25
  virtual u64 totalSectorsDone() = 0;                           // 26
  virtual u64 sectorsWritten(u32 target) = 0;                   // 27
  virtual u64 targetPosition(u32 target) = 0;                   // 28 where the last write ended
  virtual bool targetFailed(u32 target) = 0;                    // 29 reached the error threshold
  // True when `query` is false and overlapped transfers are on.
  virtual bool overlappedIo(bool query) = 0;                    // 30
  // Unless `keep`: overlapped transfers on exactly when mode == 1 and not `off`.
  virtual void setOverlappedIo(bool keep, s32 mode, bool off) = 0;  // 31
  virtual bool reservedTest(bool flag) = 0;                     // 32 answers !flag
};

// A task that can refuse a copy after it was started, before it writes
// anything (its worker plans first), and say why. The application asks it
// once the task has finished.
class TaskRefusal : public virtual Object {
 public:
  // The task ended without writing to any target because none could take
  // the copy.
  virtual bool refusedBeforeWriting() = 0;
  // Why, in words for the user; null when not known.
  virtual Ref<String> refusalReason() = 0;
  // The target the reason is about; all ones when it is about none.
  virtual u32 refusalTarget() = 0;
};

// A task whose verify can tell where the targets differ from their source:
// which volume and, where its file system tells, which file. The
// application asks it once the task has finished.
class VerifyFindings : public virtual Object {
 public:
  // One line for each difference named; empty when there was none.
  virtual std::vector<std::string> verifyFindings() = 0;
};

// Told once, on the task's worker, when the worker ends.
class CompletionListener : public virtual Object {
 public:
  virtual void copyFinished(Ref<CopyTask> task) = 0;
};

// Where file-system code reached from a task reports a problem with the
// chosen settings: a negative code is fatal (the task ends, answer false), 0
// is no problem (true), a positive code pauses the task until the
// application resumes it (true) or aborts it (false).
class SettingsErrorSink : public virtual Object {
 public:
  virtual bool onSettingsError(s32 code) = 0;
};

}  // namespace Orvane14
