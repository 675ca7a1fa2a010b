// The clone task: copies a drive to one or more drives, or a volume to a
// volume, on a worker thread of its own.
//
// The worker runs the task through Planning, Copying (with an optional
// RescuePass), Verifying and PostProcessing to Done. This file holds the
// object, its life cycle, the state machine, the counters and the
// settings-error sink; each pass is one protected hook that runs on the
// worker.
#pragma once

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "engine/clone/copylist.h"
#include "engine/clone/copytask.h"
#include "engine/io/medium.h"
#include "engine/fs/offsetprovider.h"
#include "platform/partman/partman.h"
#include "platform/core/containers.h"
#include "platform/core/thread.h"

namespace Orvane14 {

// One area of a source with the target sizes the application chose.
struct AreaInfo;
class FileSystem;

// The exported entry points of the clone task.
class MultiSparsaTask : public virtual Object {
 public:
  // A new task, not started, copying `source` to every medium of
  // `targets`. Opens "sparsa.log" as the engine log's output. Null when
  // the source or any target is missing or has no device, or when there is
  // no target. `copyEverySector` true copies every sector of the partitions
  // (false: only the areas the file systems use); `errorThreshold` 0 means
  // no limit; `alignmentBytes` 0 means no partition alignment.
  static Ref<CopyTask> create(Ref<Medium> source, Ref<TList<Ref<Medium>>> targets, u32 bufferBytes,
                              bool rescue, bool verify, bool overlappedIo,
                              Ref<TList<AreaInfo>> areas, bool copyEverySector, bool copyInterPartition,
                              u32 errorThreshold, u32 alignmentBytes, bool defrag);

  // The areas of the medium's drive or volume in medium order, with their
  // current, minimum and maximum sizes. Null for a medium without a device.
  static Ref<TList<AreaInfo>> analyzeAreas(Ref<Medium> medium);

 private:
  MultiSparsaTask() = default;
};

// The clone task's own states. There is no state 3.
enum class CloneState : s32 {
  Planning = 0,
  Copying = 1,
  RescuePass = 2,
  Verifying = 4,
  PostProcessing = 5,
  Done = 6,
};

class MultiSparsaTaskImpl : public virtual Object,
                            public CopyTask,
                            public Exec,
                            public SettingsErrorSink {
 public:
  static constexpr u32 kWorkerPriority = 12;
  static constexpr u32 kWorkerStack = 0x10000;
  // How long the worker sleeps at a time while paused before it looks for a
  // cancellation again.
  static constexpr u32 kPauseStepMs = 250;
  static constexpr u32 kTransferAlignment = 0x1000;

  // Also used by the imaging functions, which may hand in their own transfer
  // buffer. The arguments come in MultiSparsaTask::create's order, with the
  // same meaning. Null when the source or
  // any target is missing or has no device, or when there is no target.
  static Ref<MultiSparsaTaskImpl> create(Ref<Medium> source, Ref<TList<Ref<Medium>>> targets,
                                         u32 bufferBytes, bool rescue, bool verify, bool overlapped,
                                         Ref<TList<AreaInfo>> areas, bool copyEverySector,
                                         bool copyInterPartition, u32 errorThreshold,
                                         u32 alignmentBytes, bool defrag, Ref<PMem> dmaMemory);
  ~MultiSparsaTaskImpl() override;

  // Replaces the listener told when the worker ends; set it before start.
  virtual void setCompletionListener(Ref<CompletionListener> listener);
  // Replaces the step the worker runs at its very end, before the task
  // reports Done (the state, isFinished, the listener): what completes the
  // copy's result (an image's descriptor and complete mark) is in place by
  // the time anyone can see the task finished. Set it before start.
  virtual void setCompletionStep(Ref<CompletionListener> step);
  // True while that step runs on the worker.
  bool completing() const noexcept { return completing_.load(std::memory_order_acquire); }

  // Why the copy was refused at creation, before anything was written (the
  // error code is then negative): the first area that cannot be placed on
  // a target, and why. Null when it was not refused for its plan.
  Ref<String> refusalReason() const { return refusal_; }

  // Sectors the source is known to lack, such as those an image recorded
  // as unreadable on its own source: the copy brings them over as they are
  // stored and counts them with its read errors.
  void setKnownUnreadable(u64 sectors) noexcept { knownUnreadable_.store(sectors, std::memory_order_relaxed); }
  u64 knownUnreadable() const noexcept { return knownUnreadable_.load(std::memory_order_relaxed); }

  // ---- CopyTask ----
  // Starts a worker from Planning, unless one is running. A paused worker
  // is ended first (and waited for), so there is never more than one.
  void start() override;
  void pause() override;
  // Lets a paused, live worker go on; nothing otherwise.
  void resume() override;
  // Ends a paused (or finished) task: the worker is cancelled, woken and
  // waited for, so that when this returns nothing more is written and
  // isFinished is true. A running task must be paused first. Called on the
  // worker itself, it only cancels; the worker then ends at its next wait
  // point.
  void abort() override;
  void setThrottle(u32 pauseMs, u32 everyCycles) override;
  s32 reservedValue() override { return 0; }
  u64 sectorsToCopy() override { return sectorsToCopy_.load(std::memory_order_relaxed); }
  u64 sectorsDone() override { return sectorsDone_.load(std::memory_order_relaxed); }
  CopyTaskStatus status() override;
  // Only once the worker has ended its run, the completion step included:
  // the state reaches Done earlier, when no pass is left to run.
  bool isFinished() override { return finished_.load(std::memory_order_acquire); }
  // With the sectors the source is known to lack.
  u64 readErrors() override {
    return readErrors_.load(std::memory_order_relaxed) + knownUnreadable_.load(std::memory_order_relaxed);
  }
  u64 writeErrors(u32 target) override;
  u64 totalWriteErrors() override;
  u64 verifyErrors(u32 target) override;
  u64 totalVerifyErrors() override;
  u64 verifyReadErrors(u32 target) override;
  u64 totalVerifyReadErrors() override;
  void reservedAction1() override {}
  bool verifyEnabled() override { return verify_; }
  void reservedAction2() override {}
  u32 chunkBytes() override { return chunkBytes_.load(std::memory_order_relaxed); }
  u32 chunkBlocks() override;
  bool verifyStarted() override;
  bool copyPassDone() override { return copyPassDone_.load(std::memory_order_relaxed); }
  s32 errorCode() override { return errorCode_.load(std::memory_order_acquire); }
  u64 totalSectors() override;
  u64 totalSectorsDone() override;
  u64 sectorsWritten(u32 target) override;
  u64 targetPosition(u32 target) override;
  bool targetFailed(u32 target) override;
  bool overlappedIo(bool query) override;
  void setOverlappedIo(bool keep, s32 mode, bool off) override;
  bool reservedTest(bool flag) override { return !flag; }

  // ---- SettingsErrorSink ----
  bool onSettingsError(s32 code) override;

  // ---- Exec: the worker's body ----
  u32 run() override;

  CloneState state() const noexcept { return state_.load(std::memory_order_acquire); }
  u32 targetCount() const noexcept { return static_cast<u32>(counters_.size()); }

 protected:
  // One record per target. Written by the worker (and later by the
  // post-processing threads), read by the application at any time.
  struct TargetCounters {
    std::atomic<u64> writeErrors{0};
    std::atomic<u64> verifyCompareErrors{0};
    std::atomic<u64> verifyReadErrors{0};
    std::atomic<u64> position{0};  // the target sector at which the last write ended
    std::atomic<u64> sectorsWritten{0};
  };

  MultiSparsaTaskImpl(Ref<Medium> source, Ref<TList<Ref<Medium>>> targets, u32 bufferBytes,
                      bool rescue, bool verify, bool overlapped, Ref<TList<AreaInfo>> areas,
                      bool copyEverySector, bool copyInterPartition, u32 errorThreshold,
                      u32 alignmentBytes, bool defrag, Ref<PMem> dmaMemory);

  // ---- the passes, run on the worker in this order ----
  // Each answers true when it ran to its end and false when a wait point
  // reported the cancellation or the pass could not run at all (then with
  // the error code kCloneErrorPassCannotRun set); the worker moves the
  // state from the answers.
  // Planning: builds the copy list and target layouts. The state becomes
  // Copying afterwards whatever it answers.
  virtual bool planPass();  // engine/clone/planning.cpp
  // Copying: moves the copy list; sets postProcessNeeded before it answers
  // true. In rescue mode a short write leaves its blocks provisional: they
  // are counted when the rescue pass has tried them again.
  virtual bool copyPass();  // engine/clone/copypass.cpp
  // Whether the copy pass left ranges to retry (rescue mode only).
  virtual bool retryPending();
  // RescuePass: retries those ranges block by block and turns the copy
  // pass's provisional write errors into exact ones.
  virtual bool rescuePass();  // engine/clone/rescuepass.cpp
  // Verifying: compares the source with every target; the worker sets the
  // verifyStarted flag when it answers true.
  virtual bool verifyPass();  // engine/clone/verifypass.cpp
  // PostProcessing: commits the layouts and repairs and resizes the file
  // systems; runs only when postProcessNeeded and the worker is not
  // cancelled.
  virtual void postProcess();  // engine/clone/postprocess.cpp

  // ---- helpers of the passes ----
  // The wait point: true at once while running; while paused, waits on the
  // semaphore in kPauseStepMs steps; false as soon as the task is cancelled.
  bool waitWhilePaused();
  // Once per copy cycle: sleeps throttlePauseMs every throttleCycles cycles.
  void throttleStep();
  // The task was aborted (from any thread that works for it) or its worker
  // thread was cancelled.
  bool cancelled() const noexcept;
  // `errors` has reached the error threshold (never, when unlimited).
  bool reachedThreshold(u64 errors) const noexcept;
  // No target is left below the threshold.
  bool allTargetsFailed() const noexcept;
  void setState(CloneState s) noexcept { state_.store(s, std::memory_order_release); }

  // ---- planning (engine/clone/planning.cpp) ----
  // The source's partitions and what planning learnt of them on the way.
  struct PlanContext;
  // Source and targets count in sectors of one size, or no sector of the
  // one can be placed on the other. False, after the set-up error code and
  // an ERROR line, when some device differs; the worker then plans and
  // writes nothing.
  bool blockSizesMatch();
  // Adds the copy-list entries of one source area (a partition, or the
  // whole device) whose data goes to the target area of targetSizes[i]
  // sectors from targetStarts[i] on target i; a missing start is the
  // source position, a missing size 0. Used sectors that cannot be placed
  // there count as that target's write errors. False when cancelled.
  bool prepareArea(Ref<BlockDev> areaDevice, u64 sourceStart, const std::vector<u64>& targetStarts,
                   const std::vector<u64>& targetSizes);
  // The search for new target layouts when the application chose sizes.
  void planLayouts(PlanContext& ctx);
  // One attempt of that search: strategy k, step j. True when every
  // partition found a place on every target.
  bool layoutAttempt(PlanContext& ctx, u32 k, u32 j);
  // After a successful attempt: the partition types the placed volumes
  // need where they are not the source's (a FAT16 that becomes FAT32).
  // True when some type changed, so the attempt is to be built again.
  bool layoutTypes(PlanContext& ctx);
  // The copy-list entries of every partition; false when cancelled.
  bool planPartitions(PlanContext& ctx);
  // The boot area, gaps, trailing sectors and extended boot records.
  void planOutsidePartitions(PlanContext& ctx);
  // A source without a partition table; false when cancelled.
  bool planWholeDevice();
  // Adds a run outside the partitions; what lies past a target's end is not
  // sent there and counts as that target's write errors.
  // Space outside every partition (`unpartitioned`) holds no data: what of
  // it lies past a target's end is left out there with a WARNING instead.
  void addOutsideRun(u64 first, u64 last, const std::vector<s64>& shifts, bool unpartitioned);
  // Without a new layout a target keeps the source's table: every entry of
  // it must end inside the target, or the plan is refused.
  void checkKeptTable(PlanContext& ctx);
  // Planning at creation: the copy list is built before the task is handed
  // out, so that a plan that cannot place every used sector refuses the
  // copy before anything is written. The first run then copies that plan.
  void planAtSetup();
  // Records why planning could not place what it must place: logged as an
  // ERROR; at creation the first reason is kept and the copy refused.
  void refusePlan(Ref<String> reason);
  // Text of a source area for those reasons: "the NTFS volume at sector N".
  Ref<String> areaText(const Ref<FileSystem>& fs, u64 sourceStart);
  // The least size an area of `fs` may get on a target when it is to be
  // `size` sectors: `size`, unless that cuts off used sectors and the file
  // system has no provider that moves them, then the end of its used data.
  u64 unshrinkableFloor(const Ref<FileSystem>& fs, u64 size, u64 usedEnd);

  // ---- helpers of the copy, rescue and verify passes (engine/clone/passring.cpp) ----
  // The task's counters as the transfer ring moves them, the ring of the
  // copy and verify passes over the copy list, and each pass's own ring
  // (engine/clone/passring.h, copypass.cpp, verifypass.cpp).
  class Ledger;
  class PassRing;
  class CopyRing;
  class VerifyRing;
  // What a pass works with. The chunk (`chunk` bytes, a multiple of the
  // alignment, holding `chunkBlocks` whole blocks) is what the caller's
  // buffer request makes of the buffer: the unit of progress, of the
  // rescue list and of the error threshold. The transfer buffer is a ring
  // of `ring` slices, each with one part of `partBytes` (`sliceChunks`
  // chunks) per device that the pass moves through it at once; a transfer
  // moves up to a whole part, so that the media see requests of a few MiB
  // however small the chunk. Also what the pass needs of each target.
  struct PassLayout {
    u32 chunk = 0;
    u32 chunkBlocks = 0;
    u32 ring = 2;
    u32 sliceChunks = 1;
    u32 partBytes = 0;
    std::vector<u64> targetBlocks;
    std::vector<u8> usable;  // the target's blocks are the source's size
  };
  // Sizes and takes the transfer buffer of a pass (into transferMemory_)
  // for `devices` parts per slice, and probes the targets. The chunk
  // comes from the caller's request as `2 x devices` equal parts of at
  // most `cap` bytes; the ring is bounded by `budget` bytes. A creator's
  // buffer is used as given (when it gives every part a whole block) as
  // two slices of one chunk, and so is a smaller buffer of the pass's own
  // when the ring cannot be had. False, through passCannotRun, when the
  // pass cannot run.
  bool preparePass(const char* pass, u32 devices, u64 cap, u64 budget, PassLayout* layout);
  // Logs why `pass` cannot go on and sets kCloneErrorPassCannotRun; false.
  bool passCannotRun(const char* pass, const char* why);
  // The creator's buffer when there is one; otherwise allocateOwnMemory.
  Ref<PMem> allocateDmaMemory(u32 size, u32 minimum, u32 step, bool contiguous);
  // A new buffer of `size` bytes, shrinking by `step` while at least
  // `minimum`. Null when none can be had.
  Ref<PMem> allocateOwnMemory(u32 size, u32 minimum, u32 step, bool contiguous);
  // Blocks block..block+count-1 have just failed as one transfer through
  // the memory registered with `device` at `offset` (block k at `offset` +
  // k x block size; writes go to block + k + shift). Moves them again by
  // bisection: each half is tried as one transfer and only a half that
  // fails is split again, down to single blocks (block by block once
  // `depth` reaches 1). Answers the blocks that moved; a block that cannot
  // be read is zeroed in the transfer buffer, so that no stale bytes are
  // written in its place.
  u32 retryTransfer(Ref<BlockDev> device, u64 block, u32 count, s64 shift, u32 offset, u32 depth,
                    bool write);
  // The same, also marking in ok[k] whether block k moved (ok may be null).
  u32 retryBlocks(const Ref<BlockDev>& device, u64 block, u32 count, s64 shift, u32 offset,
                  u32 depth, bool write, u8* ok);
  // Tries the blocks as one transfer first and retries what did not move
  // as retryBlocks does; ok as there.
  u32 moveBlocks(const Ref<BlockDev>& device, u64 block, u32 count, s64 shift, u32 offset,
                 bool write, u8* ok);
  // Adds write errors to a target and logs the moment it reaches the limit.
  void addWriteErrors(u32 target, u64 count);
  // Rescue mode: source blocks first..last of `target` did not reach it in
  // the copy pass; they wait for the rescue pass before they count.
  void addProvisional(u32 target, u64 first, u64 last);
  // Marks mask[k] for the provisional blocks of `target` among `count`
  // source blocks from `first`, and forgets them.
  void takeProvisional(u32 target, u64 first, u32 count, u8* mask);
  // Counts every provisional block left as a write error: nothing will
  // write it any more.
  void settleProvisional();
  // Flushes every target written since its last flush. A flush that fails
  // is logged and counts the blocks written to the target since its last
  // good flush (at least one) as write errors: none of them is known to
  // be on the medium.
  void flushTargets(const char* after);

  // ---- post-processing (engine/clone/postprocess.cpp) ----
  class CloneProgressSink;
  // The fix-up and resize of one target, on a thread of its own; false when
  // a step failed (the failure is logged and counted on that target).
  virtual bool postProcessTarget(u32 target);
  // Resizes `fs` to `newSize` sectors; ext volumes through the external
  // tool, at `start` plus the medium's volume offset.
  bool resizeFileSystem(Ref<FileSystem> fs, Ref<Medium> medium, u64 start, u64 newSize, u32* done,
                        u32* total);

  // ---- fields ----
  Ref<BlockDev> sourceDevice_;                 // read-only view of the source
  std::vector<Ref<BlockDev>> targetDevices_;   // writable views, in target order
  Ref<Medium> source_;
  Ref<TList<Ref<Medium>>> targets_;
  std::atomic<u64> sectorsDone_{0};            // the progress of the pass that runs
  std::atomic<u64> readErrors_{0};
  std::atomic<u64> knownUnreadable_{0};
  std::vector<TargetCounters> counters_;       // sized once, at construction
  std::atomic<bool> running_{false};           // set by start/resume, cleared by pause and at the end
  Ref<Sem> pauseSem_;                          // posted by resume (and abort, to wake the worker)
  std::atomic<CloneState> state_{CloneState::Planning};
  const bool rescue_;
  std::atomic<bool> overlapped_;
  const bool verify_;
  std::atomic<bool> postProcessNeeded_{false};
  std::atomic<bool> verifyStarted_{false};
  std::atomic<bool> copyPassDone_{false};
  std::atomic<u32> throttlePauseMs_{0};
  std::atomic<u32> throttleCycles_{0};
  u32 throttleCounter_ = 0;                    // worker only
  std::atomic<u32> chunkBytes_{0};
  std::atomic<u64> sectorsToCopy_{0};
  std::atomic<s32> errorCode_{0};
  const u32 transferAlignment_ = kTransferAlignment;
  const u32 bufferBytes_;
  const u64 errorThreshold_;                   // all ones: unlimited
  Ref<PMem> dmaMemory_;                        // handed in by the creator, or null
  // ---- planning's results, read by the passes and post-processing ----
  CopyList copyList_;
  // One layout per target when an area list asked for new partition sizes;
  // null entries (or an empty vector) keep the source's table.
  std::vector<Ref<PartMan>> targetLayouts_;
  // The resizing or defragmenting providers planning created, by (target
  // index, start of the target area); post-processing repairs with them.
  std::map<std::pair<u32, u64>, Ref<OffsetProvider>> providers_;
  // ---- fields of the copy, rescue and verify passes ----
  // Rescue mode: ranges the copy pass could not move, with their shifts.
  CopyList retryList_;
  // Rescue mode, per target: source blocks (first -> last) whose writes
  // failed in the copy pass and that the rescue pass has not tried yet.
  std::vector<std::map<u64, u64>> provisional_;
  // Per target: written since its last flush, and sectorsWritten then.
  std::vector<u8> flushPending_;
  std::vector<u64> flushedWritten_;
  // The transfer buffer of the pass that runs (worker only).
  Ref<PMem> transferMemory_;
  // ---- fields of post-processing ----
  // Per target, the progress words its resize keeps current; the worker
  // shows them through sectorsDone/sectorsToCopy while it waits.
  struct ResizeProgress {
    u32 done = 0;
    u32 total = 0;
  };
  std::vector<ResizeProgress> resizeProgress_;
  // Per target, whether its new partition table could not be written.
  std::vector<u8> commitFailed_;
  // What the creator asked for, and planning's working copy of it, which
  // planning may change for the run it plans (a dynamic disk, a smaller
  // target) and sets afresh from the request at every run.
  const bool requestedDefrag_;
  const bool requestedUsedOnly_;
  const bool requestedCopyInterPartition_;
  bool defrag_;
  u64 overallSectors_ = 0;
  bool usedOnly_;
  bool copyInterPartition_;
  const u32 alignmentBytes_;
  Ref<TList<AreaInfo>> areas_;                 // null: copy the layout unchanged
  const u32 sourceBlockSize_;
  // ---- planning at creation (set before the task is handed out) ----
  bool planningAtSetup_ = false;  // waitWhilePaused does not wait meanwhile
  bool preplanned_ = false;       // the first run copies the plan made at creation
  bool refusedAtSetup_ = false;   // no run copies anything
  Ref<String> refusal_;
  std::atomic<bool> completing_{false};
  std::atomic<bool> finished_{false};  // the run has ended (isFinished)

 private:
  class WorkerBody;

  // Asks the worker to stop at its next wait point and wakes it; no wait.
  void cancelWorker();
  // The worker's end: clears the transfer-memory registrations, reports
  // Done, lets the target devices go and tells the listener.
  void finishRun();
  bool onWorker() const noexcept;

  // Guards thread_ and completionListener_ between the application's calls
  // and the worker's own (the settings-error sink, the listener's calls).
  // Never held while waiting for the worker.
  Ref<Mon> control_;
  Ref<Thd> thread_;                            // the worker, null when none
  Ref<CompletionListener> completionListener_;
  Ref<CompletionListener> completionStep_;
  std::atomic<bool> cancelRequested_{false};
};

}  // namespace Orvane14
