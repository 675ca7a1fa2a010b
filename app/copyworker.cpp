// The copy worker's object, the resolution of the source and the targets,
// the copy source, the set-up of the three copy modes (image creation,
// restore, clone) and the option sets the worker applies.
#include "app/copyworker.h"

#include <set>

#include "app/blockrange.h"
#include "app/copyworker_detail.h"
#include "app/drivepartition.h"
#include "app/entry.h"
#include "app/kivhw.h"
#include "app/texttable.h"
#include "engine/clone/multisparsatask.h"
#include "engine/fs/copysource.h"
#include "engine/io/blockviews.h"
#include "imaging/backupsettings.h"
#include "imaging/imagingcopytask.h"
#include "imaging/restoretask.h"
#include "platform/core/sys.h"

namespace Orvane14 {

using copyworker::out;

namespace {

// 0x80000 is 512 KiB, 0x100000 is 1 MiB and 0x200000 is 2 MiB. The larger image cache is for a run
// on Windows with exactly one target; other image runs take the smaller one.
constexpr u32 kCloneBufferBytes = 0x80000;
constexpr u32 kAlignmentBytes = 0x100000;
constexpr u32 kImageCacheShared = 0x80000;
constexpr u32 kImageCacheSingle = 0x200000;

// An option that was reset holds kOptionMissing, which is not zero and therefore reads as on.
// Where "not given" must differ from "on", ask isDefined first.
bool isSet(const Configuration& c, u32 id) { return c.optionGet(id) != 0; }

}  // namespace

Ref<CopyWorker> CopyWorker::create() { return Ref<CopyWorker>(new CopyWorker()); }

CopyWorker::~CopyWorker() = default;

// ---------------------------------------------------------------- resolution

bool CopyWorker::resolveSource() {
  // The cached copy source belongs to the previous source; dropping it makes createCopySources
  // build one for the source resolved now.
  copySource_ = nullptr;
  const Configuration& c = *configuration_;
  sourceKind_ = static_cast<s32>(c.optionGet(optSrcType));
  sourcePartition_ = c.isDefined(optSrcPartNr) ? static_cast<s32>(c.optionGet(optSrcPartNr)) : -1;
  // The first defined option decides: physical drive number, then letter, then drive number. The
  // first two are looked up to get an index into the drive database, while a drive number already
  // is that index.
  if (c.isDefined(optSrcPhysDriveNr)) {
    sourceDriveIndex_ = KivHW::findPhysDriveW32(static_cast<u32>(c.optionGet(optSrcPhysDriveNr)));
    out()->print("phys src drive = ").print(sourceDriveIndex_).endl();
    if (sourceDriveIndex_ == -1) return false;
  } else if (c.isDefined(optSrcLetter)) {
    Ref<String> s = c.getStr(optSrcLetter);
    char ch = s && s->length() ? static_cast<char>(std::toupper(static_cast<unsigned char>(s->str()[0]))) : 0;
    // Just the first character counts, in either case: "d:" gives 'D' and so letter number 3. A
    // letter names a volume with an entry of its own, so a partition number given beside it is
    // dropped.
    if (ch >= 'A' && ch <= 'Z') {
      sourceDriveIndex_ = KivHW::findLetterW32(static_cast<u32>(ch - 'A'));
      sourcePartition_ = -1;
    }
  } else if (c.isDefined(optSrcDriveNr)) {
    sourceDriveIndex_ = static_cast<s32>(c.optionGet(optSrcDriveNr));
  } else {
    return false;
  }
  // A negative index must not reach the unsigned cast; it becomes a null drive, and the method
  // answers false.
  sourceDrive_ = sourceDriveIndex_ < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(sourceDriveIndex_));
  return static_cast<bool>(sourceDrive_);
}

bool CopyWorker::resolveTargets() {
  const Configuration& c = *configuration_;
  targetKind_ = static_cast<s32>(c.optionGet(optDstType));
  // The flag goes down first and up again just before the successful return, so each early return
  // leaves the targets marked as unresolved.
  resolvedTargetsOk_ = false;
  if (c.isDefined(optDstPhysDriveNr)) {
    targetDrives_.clear();
    targetPartitions_.clear();
    Ref<NumList> list = c.getNumList(optDstPhysDriveNr);
    for (u32 i = 0; list && i < list->count(); ++i) {
      s32 d = KivHW::findPhysDriveW32(static_cast<u32>(list->get(i)));
      // One unknown drive fails the whole resolution; the two lists then hold just the targets
      // found before it.
      if (d == -1) return false;
      out()->print("phys dst drive = ").print(d).endl();
      // The drive and partition lists run in parallel and must grow together; -1 stands for the
      // whole drive.
      targetPartitions_.push_back(-1);
      targetDrives_.push_back(d);
    }
  } else if (c.isDefined(optDstLetter)) {
    targetDrives_.clear();
    targetPartitions_.clear();
    s32 index = -1;
    Ref<StrList> list = c.getStrList(optDstLetter);
    for (u32 i = 0; list && i < list->count(); ++i) {
      Ref<String> s = list->get(i);
      char ch = s && s->length() ? static_cast<char>(std::toupper(static_cast<unsigned char>(s->str()[0]))) : 0;
      if (ch >= 'A' && ch <= 'Z') {
        index = KivHW::findLetterW32(static_cast<u32>(ch - 'A'));
        if (index == -1) return false;
      }
      targetPartitions_.push_back(-1);
      targetDrives_.push_back(index);
    }
  } else if (c.isDefined(optDstDriveNr)) {
    targetDrives_.clear();
    targetPartitions_.clear();
    Ref<NumList> drives = c.getNumList(optDstDriveNr);
    Ref<NumList> parts = c.getNumList(optDstPartNr);
    for (u32 i = 0; drives && i < drives->count(); ++i) targetDrives_.push_back(static_cast<s32>(drives->get(i)));
    for (u32 i = 0; parts && i < parts->count(); ++i) targetPartitions_.push_back(static_cast<s32>(parts->get(i)));
    // A partition list shorter than the drive list leaves the rest whole.
    targetPartitions_.resize(targetDrives_.size(), -1);
  } else {
    // One entry of -1 keeps the lists parallel; setupCopy turns such an entry into a null drive.
    targetDrives_.assign(1, -1);
    targetPartitions_.assign(1, -1);
    return false;
  }
  if (targetDrives_.empty()) return false;
  checkVolumes();
  // Every target must be a drive of the database (and a partition of it
  // where one is named); whether two of them share sectors is for
  // checkPlaces.
  if (targetKind_ != static_cast<s32>(kKindImage)) {
    // Image places skip this loop even when one is null; setupImageCreation refuses a missing
    // place with a reason of its own.
    for (u32 i = 0; i < targets_.size(); ++i) {
      if (!targets_[i] || !targetDevice(i)) return false;
    }
  }
  resolvedTargetsOk_ = true;
  return true;
}

// ---------------------------------------------------------------- set-up

Ref<CopySource> CopyWorker::createCopySources() {
  // Callers share one object until resolveSource drops it. An image that could not be opened is
  // not cached, so the next call tries again.
  if (copySource_) return copySource_;
  if (!sourceDrive_) return nullptr;
  if (sourceKind_ == static_cast<s32>(kKindImage)) {
    Ref<String> folder = configuration_->getStr(optBaseDirectory);
    Ref<CopySourceImage> image;
    if (isHostedOnWindows()) {
      out()->print("gce basedir = ").print(folder ? folder : String::create()).endl();
      const s32 letter = sourceDrive_->w32GetWindowsDriveNr();
      // A partition place is read through the program's own drivers over the whole volume, a
      // folder through its Windows letter. A place that is neither leaves the image null and the
      // call fails.
      if (isPartitionPlace(sourceDrive_))
        image = CopySourceImage::create(Medium::createWhole(sourceDrive_), sourceImageName_, folder);
      else if (letter >= 0)
        image = CopySourceImage::create(static_cast<u32>(letter), sourceImageName_, folder);
    } else {
      image = CopySourceImage::create(Medium::create(sourceDrive_, sourceStart_, nullptr), sourceImageName_, folder);
    }
    if (!image) return nullptr;
    // The element number just tells whether an element was chosen; what the image receives is the
    // tag, cut to its low 32 bits. A tag of 0x100000005 becomes 5, and without a chosen element
    // the image gets -1.
    image->setElement(imageElement_ != -1 ? static_cast<s32>(static_cast<u32>(imageElementTag_)) : -1);
    copySource_ = image;
    return copySource_;
  }
  copySource_ = CopySourceDevice::create(Medium::create(sourceDrive_, sourceStart_, nullptr));
  return copySource_;
}

// Covers three cases: the set-up recorded an error, a task was built but not started, or a started
// task finished by refusing before it wrote anything. Without an error and without a task the
// answer is false.
bool CopyWorker::refusedAtSetup() {
  if (setupError_ != 0 || (task_ && !taskStarted_)) return true;
  Ref<TaskRefusal> refusal = refCast<TaskRefusal>(task_);
  return refusal && task_->isFinished() && refusal->refusedBeforeWriting();
}


// A reason recorded by the set-up wins over the task's own. The task's reason gets the name of the
// target it concerns in front, so with several targets the user can tell which one was refused.
Ref<String> CopyWorker::refusalReason() {
  if (refusalReason_) return refusalReason_;
  Ref<TaskRefusal> refusal = refCast<TaskRefusal>(task_);
  Ref<String> why = refusal ? refusal->refusalReason() : nullptr;
  if (!why) return nullptr;
  const u32 t = refusal->refusalTarget();
  // An index outside the target list means that no target can be named, so the reason goes out as
  // it is.
  if (t >= targets_.size()) return why;
  Ref<String> name = targetName(t);
  // A name that already ends in a colon gets just a space: "E:" gives "E: reason", while "Disk 2"
  // gives "Disk 2: reason".
  const bool letter = !name->view().empty() && name->view().back() == ':';
  return name->concat(letter ? " " : ": ")->concat(why->view());
}

// The first reason is kept and later ones are just printed, so the root cause is what the user
// reads. The call does not leave the set-up; the caller has to return after it.
void CopyWorker::refuse(const char* why) {
  out()->print("ERROR: ").print(why).endl();
  setupError_ = kWorkerErrorSetup;
  if (!refusalReason_) refusalReason_ = String::create(why);
}

// The stop test captures this worker, so the medium must not be read after the worker is gone.
Ref<Medium> CopyWorker::sourceMedium(const Ref<Drive>& source) {
  // The set-up reads the source through a view that stops at a close
  // request of the host while the set-up runs: its analysis of a slow
  // source then ends within a read instead of running to its end. A
  // running task is stopped by its abort instead, never by failing reads.
  auto stop = [this]() { return settingUp_.load(std::memory_order_acquire) && Sys::closeRequested(); };
  // Without an area the medium is the whole drive, with sourceStart_ as its offset. With an area
  // the offset is 0, because the block range already begins at the area's start; the area's blocks
  // are counted from the start of the chosen partition, or of the drive when none is chosen.
  if (!sourceArea_) return Medium::create(StoppableBlockDev::create(source, stop), sourceStart_, nullptr);
  Ref<BlockDev> base = source;
  if (sourceKind_ == static_cast<s32>(kKindPartition) && sourcePartition_ != -1)
    base = source->partition(static_cast<u32>(sourcePartition_));
  return Medium::create(BlockRange::create(StoppableBlockDev::create(base, stop), sourceAreaStart_, sourceAreaEnd_), 0,
                        nullptr);
}

// All or nothing: one missing target gives null instead of a shorter list. The media stand in the
// order of targets_, so an index means the same target in both.
Ref<TList<Ref<Medium>>> CopyWorker::targetMedia() {
  Ref<TList<Ref<Medium>>> media = TList<Ref<Medium>>::create();
  for (u32 i = 0; i < targets_.size(); ++i) {
    if (!targets_[i]) return nullptr;
    if (targetArea_) {
      // The same area bounds apply to each target, counted from the start of that target's own
      // device.
      Ref<BlockDev> base = targetDevice(i);
      media->append(Medium::create(BlockRange::create(base, targetAreaStart_, targetAreaEnd_), 0, nullptr));
    } else {
      media->append(Medium::create(targets_[i], targetStarts_[i], targets_[i]->deviceName()));
    }
  }
  return media;
}

// Translates the options into backup settings, chooses how the image places are reached and builds
// the task. On a refusal it returns with task_ still null, which stops setupCopy.
void CopyWorker::setupImageCreation(const Ref<Medium>& source) {
  const Configuration& c = *configuration_;
  Ref<BackupSettings> settings = BackupSettings::create();
  settings->setName(c.getStr(optDstImageName));
  // The isDefined tests leave the default of BackupSettings alone when an option was not given;
  // isSet by itself would read such an option as on.
  if (c.isDefined(optVerify)) settings->setVerify(isSet(c, optVerify));
  if (c.isDefined(optBrisola)) settings->setBrisola(isSet(c, optBrisola));
  // A raw image takes the free areas in any case, so optInterpartitions is asked only when the raw
  // image is off.
  if (isSet(c, optRawImage)) settings->setCopyFreeAreas(true);
  else if (c.isDefined(optInterpartitions)) settings->setCopyFreeAreas(isSet(c, optInterpartitions));
  settings->setCopySwapFiles(isSet(c, optBackupTempFiles));
  if (c.isDefined(optRawImage)) settings->setPhysical(isSet(c, optRawImage));
  if (c.isDefined(optSparsa2)) settings->setSkipUnused(isSet(c, optSparsa2));
  if (c.isDefined(optPellow)) settings->setPellow(isSet(c, optPellow));
  out()->print("srcVolumeOffset = ").print(sourceStart_).endl();
  out()->print("srcDev BlockCount = ").print(sourceDrive_->blockCount()).endl();
  out()->print("srcDev PartCount = ").print(sourceDrive_->partitionCount()).endl();
  // Hosted, a letter names a folder of the host, reached through the
  // Windows file system, or a partition, reached through the program's own
  // drivers as on the boot system; one image task writes through one kind.
  u32 onPartitions = 0;
  for (const Ref<Drive>& t : targets_) onPartitions += isPartitionPlace(t) ? 1 : 0;
  // The count must be zero or cover all places. With three places, 0 or 3 on partitions pass,
  // while 1 or 2 are refused.
  if (onPartitions != 0 && onPartitions != targets_.size()) {
    refuse("image places on partitions and in folders cannot be written in one run");
    return;
  }
  // From here on "hosted" means the route by letters. Places on partitions go by media even on
  // Windows, like those of the boot system.
  const bool hosted = isHostedOnWindows() && onPartitions == 0;
  Ref<TList<u32>> letters = TList<u32>::create();
  Ref<TList<Ref<Medium>>> media = TList<Ref<Medium>>::create();
  for (u32 i = 0; i < targets_.size(); ++i) {
    if (!targets_[i]) {
      refuse("an image place is missing");
      return;
    }
    if (onPartitions != 0) {
      media->append(Medium::createWhole(targets_[i]));
    } else if (hosted) {
      const s32 letter = targets_[i]->w32GetWindowsDriveNr();
      // The range is tested before the cast, since -1 would turn into a huge unsigned letter
      // number.
      if (letter < 0 || letter >= 26) {
        refuse("an image place has no letter");
        return;
      }
      letters->append(static_cast<u32>(letter));
    } else {
      media->append(Medium::create(targets_[i], targetStarts_[i], nullptr));
    }
  }
  // This asks for the platform and not for the route, so a single partition place on Windows gets
  // the larger cache too.
  settings->setCacheSize(isHostedOnWindows() && targets_.size() == 1 ? kImageCacheSingle : kImageCacheShared);
  Ref<String> folder = c.getStr(optBaseDirectory);
  if (folder) settings->setFolder(folder);
  if (isSet(c, optCompress)) {
    out()->print("Compression on").endl();
    settings->setCompression(1);
  } else {
    out()->print("Compression off").endl();
  }
  // Either info option is enough, but it has an effect only together with optSparsa2, the option
  // handed to setSkipUnused above.
  if ((isSet(c, optStoreDefragInfo) || isSet(c, optStoreResizeInfo)) && isSet(c, optSparsa2))
    settings->setDefragInfo(true);
  ImageRequest request;
  request.source = source;
  request.backup = settings;
  // The request carries letters or media, never both; a factory can tell the route by which of
  // them is filled.
  if (hosted) request.letters = letters;
  else request.targets = media;
  // A factory that has been set replaces the engine's own creation in full, so it must find
  // everything it needs in the request.
  task_ = imageFactory_ ? imageFactory_(request)
          : hosted      ? ImagingCopyTask::createImageW32(source, letters, settings)
                        : ImagingCopyTask::createImage(source, media, settings);
  if (!task_) refuse("the image task cannot be created");
}

void CopyWorker::setupRestore() {
  const Configuration& c = *configuration_;
  Ref<RestoreSettings> settings = RestoreSettings::create();
  settings->setName(c.getStr(optSrcImageName));
  settings->setVerify(isSet(c, optVerify));
  settings->setPellow(isSet(c, optPellow));
  settings->setAreaInfoList(resizePlan_);
  // The targets are checked before the image is opened, so when both are missing the user is told
  // about the target.
  Ref<TList<Ref<Medium>>> media = targetMedia();
  if (!media) {
    refuse("a target drive is missing");
    return;
  }
  // This is the cached source, so an element chosen after the source was first created does not
  // reach it.
  Ref<CopySource> source = createCopySources();
  if (!source) {
    refuse("the source image cannot be opened");
    return;
  }
  settings->setCacheSize(isHostedOnWindows() && targets_.size() == 1 ? kImageCacheSingle : kImageCacheShared);
  if (isSet(c, optDoDefrag)) settings->setDefragging(true);
  // The alignment is given in bytes; 0 means that none is asked for.
  settings->setSectorAlignment(isSet(c, optAlignment) ? kAlignmentBytes : 0);
  ImageRequest request;
  request.image = source;
  request.targets = media;
  request.restore = settings;
  task_ = imageFactory_ ? imageFactory_(request) : ImagingCopyTask::restoreImage(source, media, settings);
  if (!task_) refuse("the restore task cannot be created");
}

// Runs one copy from options to started task: read the options, clear the last result, check the
// places, build the task for the mode, then prepare the targets and start. Each early return
// leaves the task missing or unstarted. The source and the targets must have been resolved before.
void CopyWorker::setupCopy() {
  const Configuration& c = *configuration_;
  c.dump();
  sourceArea_ = c.optionGet(optSrcArea) != 0;
  targetArea_ = c.optionGet(optDstArea) != 0;
  sourceAreaStart_ = c.optionGet(optSrcAreaStart);
  sourceAreaEnd_ = c.optionGet(optSrcAreaEnd);
  targetAreaStart_ = c.optionGet(optDstAreaStart);
  targetAreaEnd_ = c.optionGet(optDstAreaEnd);
  out()->print("dstdrive size = ").print(static_cast<u32>(targetDrives_.size())).endl();
  Ref<Drive> source = sourceDrive_;
  targets_.clear();
  // A negative index becomes a null entry instead of being left out, so positions still match
  // targetPartitions_ and targetStarts_.
  for (s32 d : targetDrives_) targets_.push_back(d < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(d)));
  const bool verify = c.optionGet(optVerify) != 0;
  const bool rescue = c.optionGet(optBrisola) != 0;
  // The last run's result must go before the first possible refusal: refuse keeps a reason it
  // finds, so an old one would hide the new one.
  task_ = nullptr;
  taskStarted_ = false;
  taskError_ = 0;
  setupError_ = 0;
  refusalReason_ = nullptr;
  // Raises the flag that the source's stop test reads and lowers it again on every way out of the
  // method, exceptions included.
  struct SettingUp {
    std::atomic<bool>& flag;
    explicit SettingUp(std::atomic<bool>& f) : flag(f) { flag.store(true, std::memory_order_release); }
    ~SettingUp() { flag.store(false, std::memory_order_release); }
  } settingUp(settingUp_);
  // Only the used areas are copied unless the user asked for every sector.
  // A source that is not locked may change under the copy, so its bitmaps
  // cannot be trusted and every sector goes; a resize moves only used data.
  bool sparsa = c.optionGet(optSparsa) != 0;
  // The order of these two lines matters. An unlocked source on Windows switches to every sector,
  // and a resize then switches back to used areas; swapped, a resize of an unlocked source would
  // be set up to copy every sector.
  if (isHostedOnWindows() && !sourcesLocked_) sparsa = false;
  if (resizeFlag_) sparsa = true;
  const bool imaging = sourceKind_ == static_cast<s32>(kKindImage) || targetKind_ == static_cast<s32>(kKindImage);
  out()->print("Vortaly copy setup = ").print(" imaging = ").print(imaging).print(" sparsa = ").print(sparsa)
      .print(" resizeFilesystem = ").print(resizeFlag_).print(" resizeCopyAll = ").print(true).endl();
  if (!source || targets_.empty()) {
    refuse("the copy has no source or no target");
    return;
  }
  // Whoever drives the worker, the places are checked before anything is
  // built that could write.
  if (const PlaceRefusal why = checkPlaces(); why != PlaceRefusal::kNone) {
    refuse(catalogText(placeRefusalText(why))->str().c_str());
    return;
  }

  // An image target is tested first, so an image as the target decides the mode whatever the
  // source is.
  if (targetKind_ == static_cast<s32>(kKindImage)) {
    setupImageCreation(sourceMedium(source));
  } else if (sourceKind_ == static_cast<s32>(kKindImage)) {
    setupRestore();
  } else {
    const u32 threshold =
        c.optionGet(optErrorThresholdActive) != 0 ? static_cast<u32>(c.optionGet(optErrorThresholdValue)) : 0;
    Ref<TList<Ref<Medium>>> media = targetMedia();
    if (!media) {
      refuse("a target drive is missing");
      return;
    }
    const bool copyInterPartition = c.optionGet(optInterpartitions) != 0;
    Ref<Medium> medium = sourceMedium(source);
    out()->print("ResizeVector = ").print(resizePlan_ ? "held" : "none").endl();
    // Sectors of one size cannot be copied onto sectors of another: refused
    // here, before anything is wiped, rather than by the running task.
    for (const Ref<Drive>& t : targets_) {
      // No entry can be null here, since targetMedia has already failed for a missing target.
      if (t->blockSize() != source->blockSize()) {
        refuse("source and target have different sector sizes");
        return;
      }
    }
    const u32 alignment = c.optionGet(optAlignment) != 0 ? kAlignmentBytes : 0;
    const bool defrag = c.optionGet(optDoDefrag) != 0;
    // Both ways of creating the task draw on this request. A new field must also be added to the
    // argument list of MultiSparsaTask::create below, or just a factory would see it.
    CloneRequest request;
    request.source = medium;
    request.targets = media;
    request.bufferBytes = kCloneBufferBytes;
    request.rescue = rescue;
    request.verify = verify;
    request.overlapped = true;
    request.areas = resizePlan_;
    // The engine's switch has the opposite sense: used areas only is passed as false.
    request.copyEverySector = !sparsa;
    request.copyInterPartition = copyInterPartition;
    request.errorThreshold = threshold;
    request.alignmentBytes = alignment;
    request.defrag = defrag;
    task_ = cloneFactory_ ? cloneFactory_(request)
                          : MultiSparsaTask::create(request.source, request.targets, request.bufferBytes,
                                                    request.rescue, request.verify, request.overlapped, request.areas,
                                                    request.copyEverySector, request.copyInterPartition,
                                                    request.errorThreshold, request.alignmentBytes, request.defrag);
    if (!task_) refuse("the copy task cannot be created");
  }
  // The mode's set-up has already recorded its reason, so nothing is added here.
  if (!task_) return;
  applyDeviceTuning(source);
  // A task the engine or the imaging functions refused (bit 31) is never
  // started: nothing is wiped and nothing written.
  if (task_->errorCode() < 0) {
    // The code is negative as a signed number because its top bit is set; the cast prints it as
    // the unsigned value.
    out()->print("ERROR: the copy was refused, code = ").print(static_cast<u32>(task_->errorCode())).endl();
    if (Ref<MultiSparsaTaskImpl> clone = refCast<MultiSparsaTaskImpl>(task_)) refusalReason_ = clone->refusalReason();
    // An image task's reason is told through refusalReason, with its target.
    return;
  }
  // The wipe runs only after the targets have proved to take writes, and both come before the
  // start, so the wipe cannot hit blocks the task has written. If either answers false, the task
  // stays built but unstarted, which refusedAtSetup reports as a refusal.
  if (!targetsTakeWrites() || !wipeFirstBlocks()) return;
  task_->start();
  taskStarted_ = true;
}

// ---------------------------------------------------------------- plain fields

Ref<TVector<Ref<Drive>>> CopyWorker::targets() {
  // Builds a new vector on each call, so appending to it does not change the worker. Entries can
  // be null for targets that were not found.
  Ref<TVector<Ref<Drive>>> v = TVector<Ref<Drive>>::create();
  for (const Ref<Drive>& t : targets_) v->append(t);
  return v;
}
std::vector<s32> CopyWorker::targetPartitions() { return targetPartitions_; }
Ref<Drive> CopyWorker::sourceDrive() { return sourceDrive_; }
s32 CopyWorker::sourcePartition() { return sourcePartition_; }
void CopyWorker::setResizeFlag(bool on) { resizeFlag_ = on; }
// The flag and the plan do separate work: the flag makes setupCopy copy used areas only, while the
// plan is handed to the restore or clone task.
void CopyWorker::setResizePlan(bool resize, Ref<TList<AreaInfo>> plan) {
  resizeFlag_ = resize;
  resizePlan_ = std::move(plan);
}
std::vector<u64> CopyWorker::targetSizes() { return targetSizes_; }
u64 CopyWorker::sourceStart() { return sourceStart_; }
std::vector<u64> CopyWorker::targetStarts() { return targetStarts_; }
void CopyWorker::setImageElement(s32 element) { imageElement_ = element; }
void CopyWorker::setImageElementArea(u64 tagId) { imageElementTag_ = tagId; }
s32 CopyWorker::imageElement() { return imageElement_; }
std::vector<s32> CopyWorker::targetDrives() { return targetDrives_; }
bool CopyWorker::hasMultipleTargets() { return targets_.size() > 1; }
bool CopyWorker::hasTask() { return static_cast<bool>(task_); }
// Must come before resolving, setting up or applying option sets, since all of these read through
// this reference.
void CopyWorker::setConfiguration(Ref<Configuration> configuration) { configuration_ = std::move(configuration); }
bool CopyWorker::declines(Ref<Object>) { return false; }

// ---------------------------------------------------------------- option sets

void CopyWorker::resetOptions() {
  Configuration& c = *configuration_;
  // The numbers are the option ids of configuration.h: 37 and 38 are the source and target kinds,
  // and 1 is a drive.
  c.setNum(37, 1);
  c.setNum(38, 1);
  c.setNum(32, 0);
  c.setNum(16, 0);
  c.setNum(26, 0);
  c.setNum(33, 0);
  // The threshold value has no effect while option 33, just set to 0, stays off; setupCopy then
  // passes 0 to the clone.
  c.setNum(34, 128);
  c.setNum(0, 0);
  c.setNum(1, 0);
  c.setNum(2, 0);
  c.setNum(4, 1);
  c.setNum(5, 1);
  c.setNum(6, 1);
  c.setNum(30, 1);
  c.setNum(31, 1);
  c.setNum(50, 0);
  c.setNum(3, 0);
  // Turns on the six source switches from optSrcIrq to optSrcSingleSectorPio; ids 19 to 24 below
  // are the same six for the target. The cooldown that follows each group, 15 and 25, stays off.
  for (u32 id = 9; id <= 14; ++id) c.setNum(id, 1);
  c.setNum(15, 0);
  for (u32 id = 19; id <= 24; ++id) c.setNum(id, 1);
  c.setNum(25, 0);
  c.setNum(29, 256);
  c.setNum(52, 0);
  c.setNum(36, 1);
  c.setEnabled(36, false);
  c.setNum(36, 1);
  c.setEnabled(16, false);
  c.setEnabled(26, false);
  c.setNum(58, 0);
  c.setNum(59, 0);
}

// Derives defaults from the resolved drives, so call it after the source and the targets are
// resolved.
void CopyWorker::applyOptionDefaults() {
  Configuration& c = *configuration_;
  c.setEnabled(36, false);
  c.setNum(36, 1);
  c.setNum(51, 0);
  if (isHostedOnWindows()) {
    c.setNum(7, 1);
    c.setNum(8, 0);
  }
  c.setNum(0, 0);
  c.setNum(2, 0);
  c.setNum(4, 1);
  // Rule 5: the first target on another entry than the source, and no
  // entry used twice among several targets.
  bool other = !targetDrives_.empty() && targetDrives_[0] != sourceDriveIndex_;
  // The set drops duplicates, so a smaller size means that an entry is used twice. With source 0,
  // targets 1 and 2 give 1; targets 1 and 1 give 0; targets 0 and 1 give 0 because the first is
  // the source.
  std::set<s32> distinct(targetDrives_.begin(), targetDrives_.end());
  if (targetDrives_.size() > 1 && distinct.size() != targetDrives_.size()) other = false;
  c.setNum(5, other ? 1 : 0);
  c.setNum(30, 0);
  c.setNum(6, 1);
  // Position k holds the drive flag bit for option first + k, so the order must follow the option
  // ids and not the bit numbers. For the source, option 13 takes bit 9 and option 14 takes bit 8.
  static constexpr u32 kBits[7] = {0, 1, 2, 3, 9, 8, 24};
  auto rule9 = [&](u32 first, const Ref<Drive>& d) {
    for (u32 k = 0; k < 7; ++k) {
      const u32 bit = 1u << kBits[k];
      // What the drive supports decides whether the option can be changed; what is switched on now
      // decides its value. Without a drive all seven are disabled and 0.
      c.setEnabled(first + k, d && (d->supportedFlags() & bit) != 0);
      c.setNum(first + k, d && (d->flags() & bit) != 0 ? 1 : 0);
    }
  };
  rule9(9, sourceDrive_);
  c.setNum(16, 0);
  c.setNum(17, 0);
  u64 srcCount = sourceDrive_ ? sourceDrive_->blockCount() : 0;
  if (sourceKind_ == static_cast<s32>(kKindPartition) && sourcePartition_ != -1 && sourceDrive_) {
    // With a partition as the source, the area is counted within that partition, so its block
    // count replaces the drive's.
    Ref<DrivePartition> p = sourceDrive_->partition(static_cast<u32>(sourcePartition_));
    srcCount = p ? p->blockCount() : 0;
  }
  // The area end is the last block itself: 1000 blocks give 0 to 999. An empty source gives 0,
  // because 0 - 1 would wrap to the largest 64-bit number.
  c.setNum(18, sourceKind_ == static_cast<s32>(kKindImage) || srcCount == 0 ? 0 : srcCount - 1);
  // With several targets, the first one supplies the hardware defaults for all of them.
  rule9(19, targets_.empty() ? Ref<Drive>() : targets_[0]);
  c.setNum(26, 0);
  c.setNum(27, 0);
  const u64 largest = maxTargetSize();
  // The same rule as for the source: the last block, with 0 for an image or when no size is known.
  c.setNum(28, targetKind_ == static_cast<s32>(kKindImage) || largest == 0 ? 0 : largest - 1);
  // Option 32 is left open to change just for a copy from drive to drive; its value starts at 0 in
  // each case.
  if (!(sourceKind_ == static_cast<s32>(kKindDrive) && targetKind_ == static_cast<s32>(kKindDrive)))
    c.setEnabled(32, false);
  c.setNum(32, 0);
  c.setNum(29, 256);
  c.setEnabled(33, false);
  c.setNum(33, 0);
  c.setNum(34, 0);
  c.setNum(3, 1);
  c.setEnabled(3, false);
}

}  // namespace Orvane14
