#include "imaging/tasks/imagingcopytask.h"

#include <atomic>
#include <vector>

#include "engine/clone/multisparsatask.h"
#include "engine/countedarray.h"
#include "engine/enginelog.h"
#include "engine/fat/fatformat.h"
#include "engine/fs/mediumdevice.h"
#include "engine/io/blockviews.h"
#include "engine/io/cachedblockdev.h"
#include "imaging/places/fataccessor.h"
#include "imaging/places/loopback.h"
#include "imaging/places/vmdkhook.h"
#include "imaging/places/w32accessor.h"
#include "imaging/tasks/copysourceimage.h"
#include "imaging/tasks/imagecopytask.h"
#include "imaging/tasks/imagesize.h"
#include "imaging/tasks/imaginglog.h"
#include "imaging/tasks/partitionimagetask.h"
#include "imaging/tasks/restoretask.h"
#include "platform/text/stdio.h"
#include "platform/win32/w32filesys.h"

namespace Orvane14 {

namespace {

constexpr u32 kSlotAlignment = 0x1000;
constexpr u64 kSectorFileBytes = 0x7FFFFFFF;
constexpr char kDataStream[] = "data";

u32 roundDown(u32 v, u32 unit) noexcept { return v - v % unit; }

u32 clampedBytes(u64 v) noexcept { return v > kAllOnes32 ? kAllOnes32 : static_cast<u32>(v); }

Ref<String> normalisedName(const Ref<BackupSettings>& settings) {
  Ref<String> name = normalizeImageName(settings->getName() ? settings->getName() : String::create());
  settings->setName(name);
  return name;
}

// Whether the image is there, asked a second time when overwriting is
// allowed (this road deletes nothing, so the answer stands).
bool existsOnTarget(const Ref<String>& name, const Ref<ImageStore>& store, bool overwrite) {
  bool exists = imageExists(name, store);
  if (exists && overwrite) exists = imageExists(name, store);
  return exists;
}

// Room for the image of `blocks` sectors of `blockSize` bytes, in the
// 512-byte units that writers count their free space in.
bool roomFor(u64 freeUnits, u64 blocks, u32 blockSize) {
  const u64 units = blockSize / 512 == 0 ? blocks : blocks * (blockSize / 512);
  return freeUnits >= units;
}

// Every part of the image folder's path that is there already is a folder;
// the rest is made when the image is written. A file in the way makes the
// place unusable before anything is written.
bool folderUsable(const Ref<FileAccessorFactory>& f, const Ref<String>& folder) {
  if (!f || !folder) return true;
  Ref<String> at;
  std::string part;
  const std::string path = folder->str() + "/";
  for (char c : path) {
    if (c != '/' && c != '\\') {
      part += c;
      continue;
    }
    if (part.empty()) continue;
    at = at ? f->join(at, String::create(part)) : String::create(part);
    part.clear();
    if (f->list(at)) continue;
    return !f->exists(at);
  }
  return true;
}

// A writer that could not claim the image's directory.
Ref<CopyTask> cannotMake(bool taken, u32 target) {
  if (taken)
    return FailedCopyTask::create(ImageError::ImageExists, "an image of that name is already there or being made there",
                                  target);
  return FailedCopyTask::create(ImageError::SetupFailed, "the image cannot be made in its folder", target);
}

Ref<String> folderInTheWay(const Ref<String>& folder) {
  return String::create("the image folder \"" + folder->str() + "\" cannot be made: a file is in its way");
}

// An old image of the name being written, moved aside on a Windows drive
// while the new one is made: once the new one has ended, the old one is
// removed when the new one is complete, else the new one is removed and the
// old one moved back. Either way the place never lacks a whole image.
class ImageReplacement : public virtual Object {
 public:
  // Moves folder\name aside for the new image `fresh`; null when it
  // cannot be moved.
  static Ref<ImageReplacement> moveAside(const Ref<W32FileSys>& fs, u32 drive, const Ref<String>& folder,
                                         const Ref<String>& name, const Ref<String>& fresh) {
    Ref<ImageReplacement> r(new ImageReplacement(fs, drive, folder, name, fresh));
    return r->rename(r->name_, r->aside_) ? r : nullptr;
  }
  void settle() {
    if (settled_.exchange(true)) return;
    Ref<FileAccessorFactory> f = W32FileAccessorFactory::create(fs_, drive_);
    Ref<ImageFile> fresh = f ? ImageStore::create(f, folder_)->openImage(fresh_) : nullptr;
    const Ref<String> sep = String::create("\\");
    if (fresh && imageComplete(fresh)) {
      if (!f->unlink(folder_->concat(sep)->concat(aside_), true))
        elog(kLogWarning)->print("The replaced image could not be removed: ").print(aside_).endl();
      return;
    }
    fresh = nullptr;
    if (f) f->unlink(folder_->concat(sep)->concat(fresh_), true);
    if (!rename(aside_, name_)) elog(kLogError)->print("The old image stays as ").print(aside_).endl();
  }

 private:
  ImageReplacement(Ref<W32FileSys> fs, u32 drive, Ref<String> folder, Ref<String> name, Ref<String> fresh)
      : fs_(std::move(fs)), drive_(drive), folder_(std::move(folder)), name_(std::move(name)), fresh_(std::move(fresh)) {
    aside_ = name_->concat(".replaced");
  }
  bool rename(const Ref<String>& from, const Ref<String>& to) {
    Ref<String> dir = String::create(static_cast<char>('A' + drive_))->concat(":\\")->concat(folder_);
    const u32 h = fs_->open(dir, W32FileSys::kDirectory, true);
    if (h == 0) return false;
    const bool ok = fs_->rename(h, from, to);
    fs_->close(h);
    return ok;
  }
  Ref<W32FileSys> fs_;
  u32 drive_;
  Ref<String> folder_, name_, fresh_, aside_;
  std::atomic<bool> settled_{false};
};

using Replacements = std::vector<Ref<ImageReplacement>>;

// Puts the old images back when a set-up is refused after they were moved.
struct ReplacementGuard {
  Replacements list;
  ~ReplacementGuard() {
    for (const Ref<ImageReplacement>& r : list) r->settle();
  }
  Replacements release() { return std::move(list); }
};

// The image task of a drive whose old images were moved aside: everything
// is the task's, and the first answer that the task has ended settles the
// replacements.
class ReplacingTask : public CopyTask, public TaskRefusal {
 public:
  ReplacingTask(Ref<CopyTask> inner, Replacements replacements)
      : inner_(std::move(inner)), replacements_(std::move(replacements)) {}
  // A task dropped while its worker runs is left to end on its own: the
  // old image then stays aside, under its own name with ".replaced".
  ~ReplacingTask() override {
    if (!started_ || inner_->isFinished()) settle();
  }
  void start() override {
    started_ = true;
    inner_->start();
  }
  void pause() override { inner_->pause(); }
  void resume() override { inner_->resume(); }
  void abort() override {
    inner_->abort();
    if (inner_->isFinished()) settle();
  }
  void setThrottle(u32 pauseMs, u32 everyCycles) override { inner_->setThrottle(pauseMs, everyCycles); }
  s32 reservedValue() override { return inner_->reservedValue(); }
  u64 sectorsToCopy() override { return inner_->sectorsToCopy(); }
  u64 sectorsDone() override { return inner_->sectorsDone(); }
  CopyTaskStatus status() override { return inner_->status(); }
  bool isFinished() override {
    const bool finished = inner_->isFinished();
    if (finished) settle();
    return finished;
  }
  u64 readErrors() override { return inner_->readErrors(); }
  u64 writeErrors(u32 t) override { return inner_->writeErrors(t); }
  u64 totalWriteErrors() override { return inner_->totalWriteErrors(); }
  u64 verifyErrors(u32 t) override { return inner_->verifyErrors(t); }
  u64 totalVerifyErrors() override { return inner_->totalVerifyErrors(); }
  u64 verifyReadErrors(u32 t) override { return inner_->verifyReadErrors(t); }
  u64 totalVerifyReadErrors() override { return inner_->totalVerifyReadErrors(); }
  void reservedAction1() override { inner_->reservedAction1(); }
  bool verifyEnabled() override { return inner_->verifyEnabled(); }
  void reservedAction2() override { inner_->reservedAction2(); }
  u32 chunkBytes() override { return inner_->chunkBytes(); }
  u32 chunkBlocks() override { return inner_->chunkBlocks(); }
  bool verifyStarted() override { return inner_->verifyStarted(); }
  bool copyPassDone() override { return inner_->copyPassDone(); }
  s32 errorCode() override { return inner_->errorCode(); }
  u64 totalSectors() override { return inner_->totalSectors(); }
  u64 totalSectorsDone() override { return inner_->totalSectorsDone(); }
  u64 sectorsWritten(u32 t) override { return inner_->sectorsWritten(t); }
  u64 targetPosition(u32 t) override { return inner_->targetPosition(t); }
  bool targetFailed(u32 t) override { return inner_->targetFailed(t); }
  bool overlappedIo(bool query) override { return inner_->overlappedIo(query); }
  void setOverlappedIo(bool keep, s32 mode, bool off) override { inner_->setOverlappedIo(keep, mode, off); }
  bool reservedTest(bool flag) override { return inner_->reservedTest(flag); }
  bool refusedBeforeWriting() override {
    Ref<TaskRefusal> r = refCast<TaskRefusal>(inner_);
    return r && r->refusedBeforeWriting();
  }
  Ref<String> refusalReason() override {
    Ref<TaskRefusal> r = refCast<TaskRefusal>(inner_);
    return r ? r->refusalReason() : nullptr;
  }
  u32 refusalTarget() override {
    Ref<TaskRefusal> r = refCast<TaskRefusal>(inner_);
    return r ? r->refusalTarget() : kAllOnes32;
  }

 private:
  void settle() {
    for (const Ref<ImageReplacement>& r : replacements_) r->settle();
  }
  Ref<CopyTask> inner_;
  Replacements replacements_;
  std::atomic<bool> started_{false};
};

// Finishes a sector image when its copy has ended: the descriptor and the
// complete mark, then every loopback device sends what its file system
// holds back to the place, so that the image is whole on the medium
// without waiting for the task to be released.
class SectorImageFinish : public CompletionListener {
 public:
  SectorImageFinish(Ref<CompletionListener> hook, std::vector<Ref<LoopbackBlockDev>> loops,
                    CountedArray<Ref<ImageDirectoryWriter>> writers, Replacements replacements = {})
      : hook_(std::move(hook)), loops_(std::move(loops)), writers_(std::move(writers)),
        replacements_(std::move(replacements)) {}
  void copyFinished(Ref<CopyTask> task) override {
    if (hook_) hook_->copyFinished(task);
    for (u32 i = 0; i < loops_.size(); ++i) {
      if (!loops_[i]->flush()) elog(kLogError)->print("The image on target ").print(i).print(" could not be flushed").endl();
    }
    // An image the hook did not finish leaves its name free; its sector
    // files are not written any more once the loopback devices are flushed.
    for (u32 i = 0; i < writers_.count(); ++i) {
      if (writers_.at(i)) writers_.at(i)->discard();
    }
    for (const Ref<ImageReplacement>& r : replacements_) r->settle();
  }

 private:
  Ref<CompletionListener> hook_;
  std::vector<Ref<LoopbackBlockDev>> loops_;
  CountedArray<Ref<ImageDirectoryWriter>> writers_;
  Replacements replacements_;
};

}  // namespace

Ref<CopyTask> ImagingCopyTask::createImage(Ref<Medium> source, Ref<TList<Ref<Medium>>> targets,
                                           Ref<BackupSettings> settings) {
  openImagingLog();
  if (!source || !source->device() || !targets || targets->count() == 0 || !settings) {
    return FailedCopyTask::create(ImageError::SetupFailed);
  }
  Ref<String> name = normalisedName(settings);
  const u32 n = targets->count();
  const u32 cache = settings->getCacheSize();
  for (u32 i = 0; i < n; ++i) {
    Ref<Medium> t = targets->get(i);
    if (!t || !t->device()) return FailedCopyTask::create(ImageError::SetupFailed);
  }

  if (!settings->isPhysical()) {
    const u64 want = u64{cache} * (n + 1);
    elog(kLogInfo)->print("Creating PMem, size = ").hex().print(want).endl();
    Ref<PMem> block = createShrinkingPMem(clampedBytes(want));
    if (!block) return FailedCopyTask::create(ImageError::SetupFailed);
    u32 per = block->size() / (n + 1);
    if (per < kSlotAlignment) return FailedCopyTask::create(ImageError::SetupFailed);
    per = roundDown(per, kSlotAlignment);
    elog(kLogInfo)->print("Size of single buffer: ").hex().print(per).endl();
    source->device()->setDmaMemory(block);
    Ref<PMemSlice> sourceSlice = PMemSlice::create(block, 0, per);
    Ref<TList<Ref<ImageStore>>> stores = TList<Ref<ImageStore>>::create();
    for (u32 i = 0; i < n; ++i) {
      Ref<Medium> t = targets->get(i);
      t->device()->setDmaMemory(block);
      Ref<PMemSlice> slice = PMemSlice::create(block, per * (i + 1), per);
      Ref<CachedBlockDev> cached = CachedBlockDev::create(t->device(), true, slice, t->volumeOffset());
      Ref<FileAccessorFactory> factory = cached ? createFileAccessorFactoryForDevice(cached, true) : nullptr;
      if (!factory) {
        elog(kLogError)->print("No file system for images on target ").print(i).endl();
        return FailedCopyTask::create(ImageError::SetupFailed, "no file system for images is found there", i);
      }
      if (!folderUsable(factory, settings->getFolder()))
        return FailedCopyTask::create(ImageError::SetupFailed, folderInTheWay(settings->getFolder()), i);
      Ref<ImageStore> store = ImageStore::create(factory, settings->getFolder());
      if (existsOnTarget(name, store, settings->getOverwrite())) {
        elog(kLogError)->print("Image already exists").endl();
        return FailedCopyTask::create(ImageError::ImageExists, "an image of that name already exists there", i);
      }
      stores->append(store);
    }
    Ref<PartitionImageTask> task = PartitionImageTask::create(source, sourceSlice, stores, settings);
    if (!task) return FailedCopyTask::create(ImageError::SetupFailed);
    return task;
  }

  // A sector-by-sector image: the clone task writes the source through one
  // loopback device per target into the image's "data" files.
  settings->setCopyFreeAreas(true);
  Ref<BlockDev> sourceDevice = openMediumDevice(source, false);
  if (!sourceDevice) return FailedCopyTask::create(ImageError::SetupFailed);
  const u64 blocks = sourceDevice->blockCount();
  const u32 bs = sourceDevice->blockSize();
  const u64 want = u64{cache} * (n + 1) * 2;
  elog(kLogInfo)->print("Creating PMem, size = ").hex().print(want).endl();
  Ref<PMem> block = createShrinkingPMem(clampedBytes(want));
  if (!block) return FailedCopyTask::create(ImageError::SetupFailed);
  const u32 half = block->size() / 2;
  Ref<PMemSlice> sourceSlice = PMemSlice::create(block, 0, half);
  const u32 base = roundDown(half, kSlotAlignment) + kSlotAlignment;
  // Slices are cut from what was obtained; a block too small to give every
  // target a slot beside the source's half is refused.
  const u32 per = base < block->size() ? roundDown((block->size() - base) / n, kSlotAlignment) : 0;
  elog(kLogInfo)->print("Buffer base: ").hex().print(base).endl();
  elog(kLogInfo)->print("Buffer size: ").hex().print(per).endl();
  if (!sourceSlice || per < kSlotAlignment) return FailedCopyTask::create(ImageError::SetupFailed);

  Ref<TList<Ref<Medium>>> cloneTargets = TList<Ref<Medium>>::create();
  CountedArray<Ref<FileAccessorFactory>> places;
  CountedArray<Ref<String>> names;
  CountedArray<Ref<ImageDirectoryWriter>> writers;
  std::vector<Ref<LoopbackBlockDev>> loops;
  u32 offset = base;
  for (u32 i = 0; i < n; ++i, offset += per) {
    Ref<Medium> t = targets->get(i);
    t->device()->setDmaMemory(block);
    Ref<CachedBlockDev> cached = CachedBlockDev::create(t->device(), true, PMemSlice::create(block, offset, per),
                                                        t->volumeOffset());
    Ref<String> folder = settings->getFolder();
    Ref<String> dataPath = (folder ? folder : String::create())->concat("/")->concat(name)->concat("/")->concat(kDataStream);
    // The image's files and its sector files are reached through the one
    // volume object of the loopback device, never through two.
    Ref<LoopbackBlockDev> loop =
        cached ? createLoopbackBlockDev(cached, dataPath, kSectorFileBytes, true) : nullptr;
    if (!loop) return FailedCopyTask::create(ImageError::SetupFailed);
    Ref<FileAccessorFactory> factory = loop->createFileAccessorFactory();
    Ref<ImageStore> store = factory ? ImageStore::create(factory, folder) : nullptr;
    if (!store) return FailedCopyTask::create(ImageError::SetupFailed);
    if (existsOnTarget(name, store, settings->getOverwrite())) {
      elog(kLogError)->print("Image already exists").endl();
      return FailedCopyTask::create(ImageError::ImageExists);
    }
    bool taken = false;
    Ref<ImageDirectoryWriter> writer = store->createImageWriter(name, false, bs, &taken);
    if (!writer) return cannotMake(taken, i);
    writer->setAllOrNothing();
    if (!roomFor(writer->freeSpace(), blocks, bs)) {
      elog(kLogError)->print("Not enough free space on target(s)").endl();
      return FailedCopyTask::create(ImageError::NoSpace, "there is not enough free space for the image", i);
    }
    // The stream is recorded incomplete; it is marked complete when the
    // copy has finished.
    if (!addRawDataStream(writer, blocks, bs)) return FailedCopyTask::create(ImageError::SetupFailed);
    loop->setReportedBlockCount(blocks);
    places.append(factory);
    names.append(factory->join(writer->directoryPath(), String::create(kDataStream)));
    writers.append(writer);
    loops.push_back(loop);
    // The whole loopback device: the engine writes a medium with a volume
    // offset only where a partition starts.
    cloneTargets->append(Medium::createWhole(loop));
  }
  Ref<MultiSparsaTaskImpl> task = MultiSparsaTaskImpl::create(
      source, cloneTargets, cache, settings->getBrisola(), settings->getVerify(), settings->getPellow(), nullptr,
      true, settings->getCopyFreeAreas(), kAllOnes32, 0, false, sourceSlice);
  if (!task) return FailedCopyTask::create(ImageError::SetupFailed);
  for (const Ref<LoopbackBlockDev>& l : loops) l->setFailureListener(task);
  task->setCompletionStep(
      Ref<CompletionListener>(new SectorImageFinish(VmdkDescriptorHook::create(places, names, blocks, bs, writers), loops, writers)));
  return task;
}

Ref<CopyTask> ImagingCopyTask::createImageW32(Ref<Medium> source, Ref<TList<u32>> targetDrives,
                                              Ref<BackupSettings> settings) {
  openImagingLog();
  if (!source || !source->device() || !targetDrives || targetDrives->count() == 0 || !settings) {
    return FailedCopyTask::create(ImageError::SetupFailed);
  }
  Ref<String> name = normalisedName(settings);
  Ref<W32FileSys> fs = W32FileSys::create();
  if (!fs) return FailedCopyTask::create(ImageError::SetupFailed);
  Ref<TList<Ref<ImageStore>>> stores = TList<Ref<ImageStore>>::create();
  ReplacementGuard guard;
  for (u32 i = 0; i < targetDrives->count(); ++i) {
    const u32 drive = targetDrives->get(i);
    Ref<FileAccessorFactory> factory = W32FileAccessorFactory::create(fs, drive);
    if (!factory) return FailedCopyTask::create(ImageError::SetupFailed, "the image place cannot be reached", i);
    if (!folderUsable(factory, settings->getFolder()))
      return FailedCopyTask::create(ImageError::SetupFailed, folderInTheWay(settings->getFolder()), i);
    Ref<ImageStore> store = ImageStore::create(factory, settings->getFolder());
    bool exists = imageExists(name, store);
    if (exists && settings->getOverwrite()) {
      // The old image is moved aside, not deleted: it stays until the new
      // one is complete, and comes back when the new one fails.
      Ref<CharPrinter> out = StdIO::stdOutPrinter();
      out->print("overwrite existing image").endl();
      Ref<String> folder = settings->getFolder() ? settings->getFolder() : String::create();
      for (Ref<String> n : {name, name->concat(".img")}) {
        if (!exists) break;
        // The image's directory has one of the two names; the other does
        // not move.
        Ref<ImageReplacement> r = ImageReplacement::moveAside(fs, drive, folder, n, name);
        if (!r) continue;
        guard.list.push_back(r);
        exists = imageExists(name, store);
      }
      if (exists) out->print("failed to move the old image aside").endl();
      out->print("new exists = ").print(exists).endl();
    }
    if (exists) return FailedCopyTask::create(ImageError::ImageExists, "an image of that name already exists there", i);
    stores->append(store);
  }

  const u32 cache = settings->getCacheSize();
  if (!settings->isPhysical()) {
    elog(kLogInfo)->print("Creating PMem, size = ").hex().print(cache).endl();
    Ref<PMem> block = cache >= kSlotAlignment ? PMem::create(cache) : nullptr;
    if (!block) return FailedCopyTask::create(ImageError::SetupFailed);
    source->device()->setDmaMemory(block);
    Ref<PartitionImageTask> task = PartitionImageTask::create(source, block, stores, settings);
    if (!task) return FailedCopyTask::create(ImageError::SetupFailed);
    if (guard.list.empty()) return task;
    return Ref<CopyTask>(new ReplacingTask(task, guard.release()));
  }

  // A sector image holds every sector: sectors outside the partitions left
  // unwritten would be missing from its files, and a restore could not read
  // them back.
  settings->setCopyFreeAreas(true);
  Ref<BlockDev> sourceDevice = openMediumDevice(source, false);
  if (!sourceDevice) return FailedCopyTask::create(ImageError::SetupFailed);
  const u64 blocks = sourceDevice->blockCount();
  const u32 bs = sourceDevice->blockSize();
  Ref<TList<Ref<Medium>>> cloneTargets = TList<Ref<Medium>>::create();
  CountedArray<Ref<FileAccessorFactory>> places;
  CountedArray<Ref<String>> names;
  CountedArray<Ref<ImageDirectoryWriter>> writers;
  std::vector<Ref<LoopbackBlockDev>> loops;
  for (u32 i = 0; i < targetDrives->count(); ++i) {
    const u32 drive = targetDrives->get(i);
    Ref<ImageStore> store = stores->get(i);
    bool taken = false;
    Ref<ImageDirectoryWriter> writer = store->createImageWriter(name, false, bs, &taken);
    if (!writer) return cannotMake(taken, i);
    writer->setAllOrNothing();
    if (!roomFor(writer->freeSpace(), blocks, bs))
      return FailedCopyTask::create(ImageError::NoSpace, "there is not enough free space for the image", i);
    if (!addRawDataStream(writer, blocks, bs)) return FailedCopyTask::create(ImageError::SetupFailed);
    Ref<String> inPlace = store->factory()->join(writer->directoryPath(), String::create(kDataStream));
    Ref<String> dataPath = String::create(static_cast<char>('A' + drive))->concat(":\\")->concat(inPlace);
    Ref<LoopbackBlockDev> loop = createWin32LoopbackBlockDev(fs, dataPath, kSectorFileBytes, true, kAllOnes64);
    if (!loop) return FailedCopyTask::create(ImageError::SetupFailed);
    loop->setReportedBlockCount(blocks);
    places.append(store->factory());
    names.append(inPlace);
    writers.append(writer);
    loops.push_back(loop);
    // The whole loopback device: the engine writes a medium with a volume
    // offset only where a partition starts.
    cloneTargets->append(Medium::createWhole(loop));
  }
  Ref<MultiSparsaTaskImpl> task = MultiSparsaTaskImpl::create(
      source, cloneTargets, cache, settings->getBrisola(), settings->getVerify(), settings->getPellow(), nullptr,
      true, settings->getCopyFreeAreas(), kAllOnes32, 0, false, nullptr);
  if (!task) return FailedCopyTask::create(ImageError::SetupFailed);
  for (const Ref<LoopbackBlockDev>& l : loops) l->setFailureListener(task);
  task->setCompletionStep(Ref<CompletionListener>(new SectorImageFinish(
      VmdkDescriptorHook::create(places, names, blocks, bs, writers), loops, writers, guard.release())));
  return task;
}

Ref<CopyTask> ImagingCopyTask::restoreImage(Ref<CopySource> source, Ref<TList<Ref<Medium>>> targets,
                                            Ref<RestoreSettings> settings) {
  if (!source || source->kind() != kCopySourceImage) return nullptr;
  Ref<CopySourceImage> image = source->asImage();
  if (!image) return nullptr;
  // Without a name of its own the restore takes the image the source names.
  if (settings && image->imageName() && (!settings->getName() || settings->getName()->length() == 0))
    settings->setName(image->imageName());
  if (image->driveNumber() == kAllOnes32) {
    return restoreImageFromMedium(image->medium(), image->folder(), image->element(), std::move(targets),
                                  std::move(settings));
  }
  return restoreImageFromDrive(image->driveNumber(), image->folder(), image->element(), std::move(targets),
                               std::move(settings));
}

u64 ImagingCopyTask::estimateImageSize(Ref<Medium> medium, bool analyzeVolumes, bool includeGaps) {
  openImagingLog();
  return Orvane14::estimateImageSize(std::move(medium), analyzeVolumes, includeGaps);
}

bool ImagingCopyTask::format(Ref<Medium> medium) {
  openImagingLog();
  elog(kLogInfo)->print("--- Formatting target partition ---").endl();
  if (!medium || !medium->device()) return false;
  Ref<BlockDev> window = WindowBlockDev::create(medium->device(), true, medium->volumeOffset(), kAllOnes64);
  return window && formatFat32(window, String::create(), true, kAllOnes32);
}

Ref<TList<AreaInfo>> ImagingCopyTask::analyzeAreas(Ref<Medium> medium, Ref<String> imageName) {
  Ref<CopySourceImage> s = CopySourceImage::create(std::move(medium), std::move(imageName));
  if (!s) {
    elog(kLogWarning)->print("Couldn't analyze image").endl();
    return nullptr;
  }
  return s->analyzeAreas();
}

Ref<TList<AreaInfo>> ImagingCopyTask::analyzeAreasW32(u32 drive, Ref<String> imageName) {
  Ref<CopySourceImage> s = CopySourceImage::create(drive, std::move(imageName));
  if (!s) {
    elog(kLogWarning)->print("Couldn't analyze image").endl();
    return nullptr;
  }
  return s->analyzeAreas();
}

Ref<ImageDescriptorList> ImagingCopyTask::listImages(Ref<Medium> medium) {
  openImagingLog();
  if (!medium || !medium->device()) return ImageDescriptorList::create();
  Ref<BlockDev> window = WindowBlockDev::create(medium->device(), false, medium->volumeOffset(), kAllOnes64);
  return listImagesIn(createFileAccessorFactoryForDevice(window, false));
}

Ref<ImageDescriptorList> ImagingCopyTask::listImagesW32(u32 drive) {
  openImagingLog();
  Ref<W32FileSys> fs = W32FileSys::create();
  return listImagesIn(fs ? W32FileAccessorFactory::create(fs, drive) : nullptr);
}

Ref<ImageDescriptorList> ImagingCopyTask::listImagesIn(Ref<FileAccessorFactory> factory) {
  if (!factory) return ImageDescriptorList::create();
  Ref<ImageEnumeratorImpl> e = ImageEnumeratorImpl::create(factory);
  Ref<FileNameSet> root = e ? e->rootPath() : nullptr;
  Ref<ImageDescriptorList> list =
      root ? e->list(root->append(String::create(kDefaultImageFolder))) : nullptr;
  if (!list) return ImageDescriptorList::create();
  for (u32 i = 0; i < list->count();) {
    Ref<ImageDescriptor> d = list->get(i);
    if (!d || d->kind() == 3) {
      list->remove(i);
    } else {
      ++i;
    }
  }
  return list;
}

Ref<ImageEnumerator> ImagingCopyTask::enumerateImages(Ref<Medium> medium) {
  Ref<FileAccessorFactory> f = createFileAccessorFactory(std::move(medium));
  if (!f) return nullptr;
  return ImageEnumeratorImpl::create(f);
}

Ref<ImageEnumerator> ImagingCopyTask::enumerateImagesW32(u32 drive) {
  Ref<FileAccessorFactory> f = createFileAccessorFactoryW32(drive);
  if (!f) return nullptr;
  return ImageEnumeratorImpl::create(f);
}

Ref<FileAccessorFactory> ImagingCopyTask::createFileAccessorFactory(Ref<Medium> medium) {
  openImagingLog();
  if (!medium || !medium->device()) return nullptr;
  Ref<BlockDev> window = WindowBlockDev::create(medium->device(), false, medium->volumeOffset(), kAllOnes64);
  return createFileAccessorFactoryForDevice(window, false);
}

Ref<FileAccessorFactory> ImagingCopyTask::createFileAccessorFactoryW32(u32 drive) {
  openImagingLog();
  Ref<W32FileSys> fs = W32FileSys::create();
  if (!fs) return nullptr;
  return W32FileAccessorFactory::create(fs, drive);
}

bool ImagingCopyTask::canStoreImagesW32(u32 drive, u64* freeOut) {
  openImagingLog();
  Ref<W32FileSys> fs = W32FileSys::create();
  u64 total = 0;
  u64 free = 0;
  const bool ok = fs && fs->spaceQuery(String::create(static_cast<char>('A' + drive))->concat(":\\"), &total, &free);
  // Nothing is reported from a query that failed.
  if (freeOut) *freeOut = ok ? free >> 9 : 0;
  return ok;
}

}  // namespace Orvane14
