// The copy worker: one copy from the options of the run to a running copy
// task and back. It resolves the source and the targets in the drive
// database, matches volumes with the partitions that hold them, takes and
// gives back the volume locks, builds the copy task of the chosen mode,
// forwards the task's counters and controls, and cleans up the targets.
//
// Both front ends drive it in one order: setConfiguration, resolveSource,
// resolveTargets, setLockChecks, lockVolumes, setupCopy, startTimer, the
// progress polls, releaseVolumes.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "app/configuration.h"
#include "app/copyplaces.h"
#include "app/drive.h"
#include "engine/clone/copytask.h"
#include "engine/io/medium.h"
#include "platform/core/containers.h"

namespace Orvane14 {

struct AreaInfo;
class BackupSettings;
class CopySource;
class RestoreSettings;

// Refusals of the set-up that leave the worker without a task; errorCode
// answers them.
inline constexpr u32 kWorkerErrorSetup = 0x80001004u;

// What the set-up hands the engine's clone task; a test puts a recorder in
// place of the engine through CopyWorker::setCloneFactory.
struct CloneRequest {
  Ref<Medium> source;
  Ref<TList<Ref<Medium>>> targets;
  u32 bufferBytes = 0;
  bool rescue = false, verify = false, overlapped = false;
  Ref<TList<AreaInfo>> areas;
  bool copyEverySector = false, copyInterPartition = false;
  u32 errorThreshold = 0, alignmentBytes = 0;
  bool defrag = false;
};
using CloneFactory = Ref<CopyTask> (*)(const CloneRequest& request);

// What the set-up hands the imaging functions: an image creation (the
// source medium, the targets as letters when hosted or as media on the
// boot system, and the backup settings) or a restore (the image source,
// the target media and the restore settings). A test puts a recorder in
// place of them through CopyWorker::setImageFactory.
struct ImageRequest {
  Ref<Medium> source;
  Ref<TList<u32>> letters;
  Ref<TList<Ref<Medium>>> targets;
  Ref<BackupSettings> backup;
  Ref<CopySource> image;
  Ref<RestoreSettings> restore;
};
using ImageFactory = Ref<CopyTask> (*)(const ImageRequest& request);

// A function that answers the millisecond tick and the ticks per second
// (the host's by default); progress tests replace it.
struct WorkerClock {
  u32 (*tick)() = nullptr;
  u32 (*ticksPerSecond)() = nullptr;
};

class CopyWorker : public virtual Object {
 public:
  static Ref<CopyWorker> create();
  ~CopyWorker() override;

  // The virtual operations in their table order: the number after each is
  // its slot, the destructor's being 0; a new operation goes last.
  virtual bool resolveSource();                                  // 1
  virtual bool resolveTargets();                                 // 2
  virtual bool locksOk();                                        // 3
  virtual u32 bufferBytes();                                     // 4
  virtual u64 sectorsDone();                                     // 5
  virtual u32 status();                                          // 6
  virtual u64 sectorsToCopy();                                   // 7
  virtual u64 readErrors();                                      // 8
  virtual u64 writeErrors(u32 target);                           // 9
  virtual u64 totalWriteErrors();                                // 10
  virtual u64 verifyErrors(u32 target);                          // 11
  virtual u64 totalVerifyErrors();                               // 12
  virtual u64 sectorsWritten(u32 target);                        // 13
  virtual bool targetFailed(u32 target);                         // 14
  virtual bool verifyEnabled();                                  // 15
  virtual bool isFinished();                                     // 16
  virtual bool copyPassDone();                                   // 17
  virtual bool verifyStarted();                                  // 18
  virtual void pause();                                          // 19
  virtual void abort();                                          // 20
  virtual void resume();                                         // 21
  virtual u32 errorCode();                                       // 22
  virtual Ref<TVector<Ref<Drive>>> targets();                    // 23
  virtual std::vector<s32> targetPartitions();                   // 24
  virtual Ref<Drive> sourceDrive();                              // 25
  virtual s32 sourcePartition();                                 // 26
  virtual void setResizeFlag(bool on);                           // 27
  virtual void setResizePlan(bool resize, Ref<TList<AreaInfo>> plan);  // 28
  virtual std::vector<u64> targetSizes();                        // 29
  virtual u64 sourceStart();                                     // 30
  virtual std::vector<u64> targetStarts();                       // 31
  // The copy source: the image of an image source (null when it cannot
  // be opened), else the drive or volume; built once per resolveSource.
  virtual Ref<CopySource> createCopySources();                   // 32
  virtual void setImageElement(s32 element);                     // 33
  virtual void setImageElementArea(u64 tagId);                   // 34
  virtual s32 imageElement();                                    // 35
  virtual u64 minTargetSize();                                   // 36
  virtual u64 maxTargetSize();                                   // 37
  virtual std::vector<s32> targetDrives();                       // 38
  virtual bool hasMultipleTargets();                             // 39
  virtual bool usesShadowCopy();                                 // 40
  virtual Ref<String> writeLockFailures();                       // 41
  virtual Ref<String> readLockFailures();                        // 42
  virtual void setupCopy();                                      // 43
  virtual bool hasTask();                                        // 44
  virtual void setConfiguration(Ref<Configuration> configuration);  // 45
  virtual void applyOptionDefaults();                            // 46
  // False when a held block 0 did not reach a target (the drive is
  // logged); the copy is then not whole.
  virtual bool releaseVolumes();                                 // 47
  virtual void lockVolumes();                                    // 48
  virtual void applyDeviceTuning(Ref<Drive> source);             // 49
  // False, with the code set, when a wipe did not reach a target.
  virtual bool wipeFirstBlocks();                                // 50
  virtual bool sourceImageExists();                              // 51
  virtual bool targetImageNameFree();                            // 52
  virtual bool declines(Ref<Object> other);                      // 53
  virtual void removeMedia();                                    // 54
  virtual void wipeDiskStructures();                             // 55
  virtual void resetOptions();                                   // 56
  virtual void setLockChecks(bool checkRead, bool checkWrite);   // 57
  virtual void startTimer();                                     // 58
  virtual void progressFigures();                                // 59
  virtual void checkVolumes();                                   // 60

  u32 percent() const noexcept { return percent_; }
  u64 remainingSeconds() const noexcept { return remainingSeconds_; }
  u64 elapsedSeconds() const noexcept { return elapsedSeconds_; }
  u64 speed() const noexcept { return speed_; }
  // Sectors done as the figures show them: the copy's, also while the
  // task finishes with steps of its own.
  u64 shownSectorsDone() const noexcept { return shownSectorsDone_; }
  Ref<String> statusText() const;

  // Mount points of target drives and volumes that kept them from being
  // locked (the letters are in writeLockFailures; a drive without a letter
  // is only here).
  const std::vector<std::string>& mountedTargets() const noexcept { return mountedTargets_; }
  // Names of target drives that another holder kept from being locked.
  const std::vector<std::string>& lockedElsewhere() const noexcept { return lockedElsewhere_; }

  // The set-up refused the copy before anything was written: no task, a
  // task that was never started, or an image task whose worker found, while
  // it planned, that no target could take the copy (asked once it ended).
  bool refusedAtSetup();
  // Why the set-up refused the copy, in words for the console, naming the
  // target as the user did; null when it was not refused or the reason is
  // not known.
  Ref<String> refusalReason();
  // Where the verify found the targets differ, one line each (volume and
  // file where the task can tell them); empty when it found nothing.
  std::vector<std::string> verifyFindings();
  // Target i as the user named it: "drive 1 (target.img)" or "F:".
  Ref<String> targetName(u32 i);
  // Sectors a restored image holds as zeros because its source could not
  // read them when it was made.
  u64 unreadableInImage();

  // The checks of the source and the targets on the host (copyplaces.h),
  // as resolved: setupCopy runs them before anything is written and
  // refuses the copy with their reason; a caller may run them earlier to
  // refuse in its own words. The source is taken as resolved, not as the
  // shadow copy the locks may have put in its place, which names no
  // sectors of the host.
  PlaceRefusal checkPlaces();

  // Boot repair after the copy, only on targets that the copy finished
  // cleanly; the others are left as the copy left them. Nothing is done
  // after an `interrupted` copy.
  // - A volume that a clone may have placed at another start than the
  //   source's learns its start on the target drive (the hidden sectors of
  //   its FAT or NTFS boot sector and of the boot sector's copy): every
  //   volume of a drive copy, whose layout may change; the target volume of
  //   a volume copy; a volume copied onto a whole drive, which lies at its
  //   block 0. A restore does this for the volumes it restores in its own
  //   post-processing. A drive copied into a partition keeps its table
  //   inside the volume, where nothing boots it: left alone.
  // - A whole drive whose block 0 holds a table (a drive copy or a drive
  //   restore) gets a new disk signature, and the boot files of its
  //   volumes follow it.
  // Block 0 of a target reaches the disk before its repair starts, and a
  // forced end of the program waits while a target's boot structures
  // change. A target whose copy did not end cleanly (write or verify
  // errors) gets no repair. False when a step that ran failed on a target,
  // or a target got no repair for its copy's errors; the names of those
  // targets go into `failed`, with the reason where one is known.
  bool repairBootRecords(bool interrupted, std::vector<std::string>* failed);
  // A target the copy finished cleanly: its pass done without an error
  // code, and the target without a write error or a failure; with verify
  // asked for, the verify pass ran to its end and compared every block of
  // the target equal.
  bool targetCopiedCleanly(u32 target);
  // A volume copied onto a whole drive lies at the drive's block 0, outside
  // any partition table: the FAT or NTFS boot sector of each target copied
  // cleanly learns that start. The names of targets whose boot sector could
  // not be written go into `failed`; false when there is one.
  bool placeVolumesAtDriveStart(std::vector<std::string>* failed);

  // Test seams: the clock, and a task put in place of the engine's.
  void setClock(WorkerClock clock) noexcept { clock_ = clock; }
  void setTask(Ref<CopyTask> task) {
    task_ = std::move(task);
    taskError_ = 0;
  }
  void setCloneFactory(CloneFactory factory) noexcept { cloneFactory_ = factory; }
  void setImageFactory(ImageFactory factory) noexcept { imageFactory_ = factory; }

 protected:
  CopyWorker() = default;

 private:
  u64 targetSize(u32 i);
  Ref<BlockDev> targetDevice(u32 i);
  bool failWipe(u32 target);
  // Whether every target takes a write where the copy begins on it,
  // proved without changing it.
  bool targetsTakeWrites();
  bool failWrites(u32 target);
  void lockTargetVolume(const Ref<Drive>& volume);
  bool lockTargetDrive(const Ref<Drive>& drive);
  std::vector<Ref<Drive>> dependentVolumes(const Ref<Drive>& physical, s32 kind, s32 letter);
  void refuse(const char* why);
  void setupImageCreation(const Ref<Medium>& sourceMedium);
  void setupRestore();
  Ref<TList<Ref<Medium>>> targetMedia();
  Ref<Medium> sourceMedium(const Ref<Drive>& source);
  u32 nowTick() const;
  u32 ticksPerSecond() const;

  u64 startTick_ = 0;
  bool phaseSeen_ = false;
  u64 phaseStartMs_ = 0;  // milliseconds after startTimer when a pass was first seen
  bool usesShadowCopy_ = false;
  bool checkReadLock_ = false;
  bool checkWriteLock_ = false;
  Ref<String> writeLockFailures_ = String::create();
  Ref<String> readLockFailures_ = String::create();
  Ref<TList<AreaInfo>> resizePlan_;
  bool sourcesLocked_ = false;
  bool targetsLocked_ = false;
  bool resizeFlag_ = false;
  bool locksOk_ = false;
  s32 sourceKind_ = 1;
  s32 sourceDriveIndex_ = -1;
  s32 sourcePartition_ = -1;
  s32 sourceLetter_ = -1;
  Ref<String> sourceImageName_;
  Ref<Drive> sourceDrive_;
  u64 sourceStart_ = 0;
  bool sourceArea_ = false;
  u64 sourceAreaStart_ = 0, sourceAreaEnd_ = 0;
  s32 imageElement_ = -1;
  u64 imageElementTag_ = 0;
  s32 targetKind_ = 1;
  std::vector<s32> targetDrives_;
  std::vector<s32> targetPartitions_;
  std::vector<s32> targetLetters_;
  Ref<String> targetImageName_;
  std::vector<Ref<Drive>> targets_;
  std::vector<u64> targetStarts_;
  bool targetArea_ = false;
  u64 targetAreaStart_ = 0, targetAreaEnd_ = 0;
  Ref<CopyTask> task_;
  Ref<Configuration> configuration_;
  std::vector<u64> targetSizes_;
  Ref<String> statusText_;
  Ref<String> refusalReason_;
  u32 percent_ = 0;
  u64 remainingSeconds_ = ~0ull;
  u64 elapsedSeconds_ = 0;
  u64 speed_ = 0;
  void leavePause();
  u64 copyPhaseTotal_ = 0;
  u64 shownSectorsDone_ = 0;
  bool paused_ = false;
  u32 pausedAt_ = 0;
  Ref<CopySource> copySource_;

  // setupCopy runs: a close request stops the source's reads.
  std::atomic<bool> settingUp_{false};
  u32 setupError_ = 0;
  bool taskStarted_ = false;
  u32 taskError_ = 0;
  bool resolvedTargetsOk_ = false;
  std::vector<std::string> mountedTargets_;
  std::vector<std::string> lockedElsewhere_;
  std::vector<Ref<Drive>> lockedTargetDrives_;
  WorkerClock clock_;
  CloneFactory cloneFactory_ = nullptr;
  ImageFactory imageFactory_ = nullptr;
};

// A drive or volume as the user names it: a drive by its number and path
// ("drive 1 (target.img)"), a volume by its letter ("F:"); else its device
// name.
Ref<String> nameForUser(const Ref<Drive>& drive);

// Free helpers of the volume checks.
bool hasProtectivePartition(const Ref<Drive>& drive);
bool findVolumePartition(s32 volumeIndex, s32 partitionIndex, s32& driveIndex, s32& partition);
bool volumeHasLocation(s32 driveIndex);

}  // namespace Orvane14
