// The copy of a command-line run: find the drives, resolve and check the
// source and targets, lock, copy with a progress line, release, and end
// with an exit status that tells the truth about the copy.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/commandline.h"
#include "app/console.h"
#include "app/copyworker.h"
#include "app/drivepartition.h"
#include "app/hostrange.h"
#include "app/kivhw.h"
#include "app/mbrhelperworker.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "engine/fs/copysource.h"
#include "engine/fs/filesystem.h"
#include "engine/partition/disk.h"
#include "engine/partition/parttypes.h"
#include "platform/blockdev/device_registry.h"
#include "platform/blockdev/partition_table.h"
#include "platform/core/sys.h"
#include "platform/core/thread.h"
#include "platform/sysint/rtc.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

enum : u32 {
  txtCopying = 597,
  txtLooking = 598,
  txtNoSource = 599,
  txtNoTarget = 600,
  txtNoSourceImage = 601,
  txtImageNameTaken = 602,
  txtLocking = 603,
  txtLocked = 604,
  txtReadLockFailed = 605,
  txtWriteLockFailed = 606,
  txtShadowNoVerify = 607,
  txtReleasing = 608,
  txtReadErrors = 609,
  txtWriteErrors = 610,
  txtVerifyErrors = 611,
  txtDuration = 612,
  txtSpeed = 613,
  txtPassDone = 614,
  txtPassNotDone = 615,
  txtVerifyDone = 616,
  txtVerifyNotReached = 617,
  txtSectorsWritten = 618,
  txtErrorCode = 619,
  txtTargetHoldsSource = 326,
  txtTargetsOverlap = 327,
  txtMountedTargets = 680,
  txtCommitFailed = 681,
  txtTargetFailed = 682,
  txtInterrupted = 683,
  txtRefused = 684,
  txtNoTask = 685,
  txtDrivesInUse = 686,
  txtRepairFailed = 688,
  txtImageUnread = 676,
  txtImageUnreadEnd = 677,
};

// How often the copy is looked at while it runs; the progress line
// changes at most once a second.
constexpr u32 kPollMs = 100;
constexpr u32 kLineMs = 1000;

Ref<CharPrinter> con() { return consolePrinter(); }
Ref<CharPrinter> diag() { return StdIO::stdOutPrinter(); }

std::string letterList(const Ref<String>& letters) {
  std::string s;
  for (char c : letters->view()) {
    if (!s.empty()) s += ", ";
    s += c;
    s += ':';
  }
  return s;
}

// The progress line: on a terminal one line rewritten in place, elsewhere
// a plain line whenever percent or state change.
class ProgressLine {
 public:
  ProgressLine() : terminal_(::isatty(STDOUT_FILENO) == 1) {}

  void show(CopyWorker& w) {
    std::string status = w.statusText()->str();
    std::string line = catalogText(txtCopying)->str() + " = " + std::to_string(w.percent()) + " % " + status;
    if (terminal_) {
      line += "  " + formatSpeed(static_cast<u32>(w.speed()))->str();
      if (w.remainingSeconds() != ~0ull) line += "  " + formatDuration(w.remainingSeconds())->str();
      std::string padded = line;
      if (padded.size() < shownLength_) padded.append(shownLength_ - padded.size(), ' ');
      shownLength_ = line.size();
      con()->print("\r").print(padded).flush();
      open_ = true;
    } else if (w.percent() != lastPercent_ || status != lastStatus_) {
      con()->print(line).endl();
    }
    lastPercent_ = w.percent();
    lastStatus_ = status;
  }

  // The last state stays standing; the next output starts on a new line.
  void end() {
    if (open_) con()->endl();
    open_ = false;
  }

 private:
  bool terminal_;
  bool open_ = false;
  size_t shownLength_ = 0;
  u32 lastPercent_ = ~0u;
  std::string lastStatus_ = "\x01";
};

// "backup" or "backup.img" becomes "backup-YYYYMMDDhhmmss.img" from the
// real-time clock.
std::string stampedImageName(std::string name) {
  if (name.size() >= 5) {
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".img") name.resize(name.size() - 4);
  }
  Ref<RTC> clock = RTC::create();
  u32 y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (clock) {
    clock->date(&y, &mo, &d);
    clock->time(&h, &mi, &sec);
  }
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "-%u%02u%02u%02u%02u%02u.img", y, mo, d, h, mi, sec);
  return name + stamp;
}

// Where an image place keeps its images on the host: a volume with
// sectors is its own range; a directory is itself, on the medium its file
// system lives on.
struct PlaceRanges {
  bool known = false;
  HostRange self;
  bool mediumKnown = false;
  HostRange medium;
};

PlaceRanges placeRanges(const Ref<Drive>& place) {
  PlaceRanges p;
  if (hostRangeOf(place, &p.self)) {
    p.known = p.mediumKnown = true;
    p.medium = p.self;
    return p;
  }
  const s32 letter = place ? place->w32GetWindowsDriveNr() : -1;
  if (letter < 0) return p;
  std::shared_ptr<const DeviceRegistry> registry = DeviceRegistry::current();
  const RegistryVolume* v = registry ? registry->volume(static_cast<u32>(letter)) : nullptr;
  if (!v || v->hasSectors()) return p;
  p.known = hostRangesOfDirectory(v->root, &p.self, &p.medium, &p.mediumKnown);
  return p;
}

u32 signalStatus() { return kExitSignalBase + Sys::closeSignal(); }

// Block 0 of a drive holds a partition table, not a file system's boot
// sector: a volume copied onto a whole drive leaves its boot sector there,
// which a new disk signature would corrupt.
bool holdsPartitionTable(const Ref<Drive>& drive) {
  const u32 size = drive ? drive->blockSize() : 0;
  if (size < MbrLayout::kTableBytes) return false;
  std::vector<u8> block(size, 0);
  if (drive->read(0, 1, block.data()) != 1 || !MbrLayout::hasSignature(block.data())) return false;
  return probeFileSystem(drive)->fileSystemType() == -1;
}

// A FAT or NTFS volume of the target that the hidden-sectors step is to
// mend: the volume at `start` of `drive`, or, for the whole drive
// (all ones), any volume of its table.
bool holdsFatOrNtfs(const Ref<Drive>& drive, u64 start) {
  Ref<Disk> disk = drive ? Disk::create(drive, String::create()) : nullptr;
  if (!disk) return false;
  auto fatOrNtfs = [](const Ref<Partition>& p) {
    Ref<FileSystem> fs = p && !p->isExtended() ? probeFileSystem(p) : nullptr;
    const s32 type = fs ? fs->fileSystemType() : -1;
    return type >= kFsFat12 && type <= kFsNtfs;
  };
  if (start != kAllOnes64) return fatOrNtfs(findPartitionByStart(disk, start));
  for (u32 i = 0; i < disk->partitionCount(); ++i) {
    if (fatOrNtfs(disk->partition(i))) return true;
  }
  return false;
}

// Boot repair after the copy, only on targets that the copy finished
// cleanly; the others are left as the copy left them.
// - A volume that a clone may have placed at another start than the
//   source's learns its start on the target drive (the hidden sectors of
//   its FAT or NTFS boot sector and of the boot sector's copy): every
//   volume of a drive copy, whose layout may change; the target volume of
//   a volume copy; a volume copied onto a whole drive, which lies at its
//   block 0. A restore does this for the volumes it restores in its own
//   post-processing. A drive copied into a partition keeps its table
//   inside the volume, where nothing boots it: left alone.
// - A whole drive whose block 0 holds a table (a drive copy or a drive
//   restore) gets a new disk signature.
// False when a step that ran failed on a target (the line names it).
bool repairBootRecords(CopyWorker& worker, const Configuration& config, bool interrupted) {
  if (interrupted || !worker.hasTask() || worker.errorCode() != 0 || !worker.copyPassDone()) return true;
  const u32 sourceKind = static_cast<u32>(config.optionGet(optSrcType));
  const u32 targetKind = static_cast<u32>(config.optionGet(optDstType));
  if (targetKind == kKindImage) return true;
  bool ok = true;
  std::vector<std::string> failedNames;
  if (!worker.placeVolumesAtDriveStart(&failedNames)) {
    for (const std::string& name : failedNames) {
      printCommandLineError(catalogText(txtRepairFailed)->concat(name));
    }
    ok = false;
  }
  const bool moveVolumes = sourceKind != kKindImage && sourceKind == targetKind;  // D2D, P2P
  const bool newSignature = targetKind == kKindDrive && sourceKind != kKindPartition;  // D2D, I2D
  if (!moveVolumes && !newSignature) return ok;

  Ref<TVector<Ref<Drive>>> targets = worker.targets();
  const std::vector<s32> indices = worker.targetDrives();
  const std::vector<u64> starts = worker.targetStarts();
  std::vector<u32> drives;
  std::vector<u64> offsets;
  std::vector<Ref<Drive>> chosen;
  for (u32 i = 0; i < targets->count() && i < indices.size() && i < starts.size(); ++i) {
    Ref<Drive> t = targets->at(i);
    if (!t || indices[i] < 0 || !worker.targetCopiedCleanly(i)) continue;
    if (targetKind == kKindDrive && !holdsPartitionTable(t)) {
      diag()->print("boot repair skipped on ").print(t->deviceName()).print(": block 0 holds no partition table").endl();
      continue;
    }
    drives.push_back(static_cast<u32>(indices[i]));
    offsets.push_back(targetKind == kKindDrive ? kAllOnes64 : starts[i]);
    chosen.push_back(t);
  }
  if (drives.empty()) return ok;
  MbrHelperOptions record;
  record.changeMBRWinIDAndBCD = newSignature ? 1 : 0;
  record.adjustBSOffset = moveVolumes ? 1 : 0;
  record.chsMode = chsModeLba;
  record.chsCylinders[0] = 1;
  record.chsHeads[0] = 255;
  record.chsSectors[0] = 63;
  // The hidden-sectors step answers false also for a target without FAT or
  // NTFS, which it had nothing to mend on; told before the step, which
  // could leave a boot sector that no longer reads as one.
  std::vector<bool> mendable(chosen.size(), false);
  for (u32 i = 0; i < chosen.size() && record.adjustBSOffset; ++i) mendable[i] = holdsFatOrNtfs(chosen[i], offsets[i]);
  Ref<MbrHelperWorker> repair =
      MbrHelperWorker::create(record, drives, offsets, nullptr, targetKind, worker.createCopySources());
  if (!repair) return false;
  repair->run();
  for (u32 i = 0; i < repair->results().size() && i < chosen.size(); ++i) {
    const MbrHelperOptions& r = repair->results()[i];
    const bool signatureFailed = record.changeMBRWinIDAndBCD && !r.changeMBRWinIDAndBCD;
    const bool startFailed = record.adjustBSOffset && !r.adjustBSOffset && mendable[i];
    if (!signatureFailed && !startFailed) continue;
    printCommandLineError(catalogText(txtRepairFailed)->concat(chosen[i]->deviceName()->view()));
    ok = false;
  }
  return ok;
}

}  // namespace

void CommandLineApp::execute() {
  Sys::closeRequested();  // from here on an interrupt is a request, not an end
  con()->print(catalogText(txtLooking)).endl();
  KivHW::start();
  KivHW::requestRescan();
  while (!KivHW::isReady()) Thd::sleep(kPollMs);
  diag()->print("drive count = ").print(KivHW::driveCount()).endl();
  setOptionNames(config_);
  // The options as read stand in the diagnostics also when the copy is
  // refused before its set-up.
  config_->dump();

  Ref<CopyWorker> worker = CopyWorker::create();
  worker->setConfiguration(config_);
  auto refuse = [&](u32 text, bool withUsage) {
    printCommandLineError(catalogText(text));
    if (withUsage) usage();
    terminate(kExitRefused);
  };
  if (!worker->resolveSource()) refuse(txtNoSource, true);
  const bool sourceImage = config_->optionGet(optSrcType) == kKindImage;
  const bool targetImage = config_->optionGet(optDstType) == kKindImage;
  if (!worker->resolveTargets()) {
    // Targets that all exist but share sectors get their own line.
    Ref<TVector<Ref<Drive>>> t = worker->targets();
    bool allThere = t->count() > 1;
    for (u32 i = 0; i < t->count(); ++i) allThere = allThere && t->at(i);
    refuse(allThere ? txtTargetsOverlap : txtNoTarget, !allThere);
  }

  // No target may be the source, lie in it or hold it, and no image place
  // may lie in the source of an image or in a target of a restore: checked
  // on the host objects the bytes live in, so two names of one medium meet.
  {
    Ref<Drive> src = worker->sourceDrive();
    Ref<BlockDev> srcDev = src;
    if (src && config_->optionGet(optSrcType) == kKindPartition && worker->sourcePartition() >= 0)
      srcDev = src->partition(static_cast<u32>(worker->sourcePartition()));
    HostRange s;
    bool sourceKnown = false;
    if (sourceImage) {
      PlaceRanges place = placeRanges(src);
      sourceKnown = place.mediumKnown;
      s = place.medium;
    } else {
      sourceKnown = hostRangeOf(srcDev, &s);
    }
    Ref<TVector<Ref<Drive>>> targets = worker->targets();
    std::vector<s32> parts = worker->targetPartitions();
    std::vector<HostRange> ranges;
    for (u32 i = 0; i < targets->count(); ++i) {
      Ref<Drive> t = targets->at(i);
      Ref<BlockDev> dev = t;
      if (config_->optionGet(optDstType) == kKindPartition && i < parts.size() && parts[i] >= 0)
        dev = t->partition(static_cast<u32>(parts[i]));
      if (!dev || dev.get() == srcDev.get()) refuse(txtTargetHoldsSource, false);
      HostRange r, medium;
      bool known = false, mediumKnown = false;
      if (targetImage) {
        // Two names of one image place would write one image twice.
        PlaceRanges place = placeRanges(t);
        known = place.known;
        r = place.self;
        mediumKnown = place.mediumKnown;
        medium = place.medium;
      } else {
        known = mediumKnown = hostRangeOf(dev, &r);
        medium = r;
      }
      if (sourceKnown && mediumKnown && medium.overlaps(s)) refuse(txtTargetHoldsSource, false);
      if (known) {
        for (const HostRange& o : ranges) {
          if (o.overlaps(r)) refuse(txtTargetsOverlap, false);
        }
        ranges.push_back(r);
      }
    }
  }

  if (sourceImage && !worker->sourceImageExists()) {
    Ref<String> name = config_->getStr(optSrcImageName);
    if (name && name->length()) {
      config_->setStr(optSrcImageName, name->concat(".img"));
      if (!worker->resolveSource() || !worker->resolveTargets() || !worker->sourceImageExists())
        refuse(txtNoSourceImage, false);
    } else {
      refuse(txtNoSourceImage, false);
    }
  }
  if (targetImage) {
    Ref<String> name = config_->getStr(optDstImageName);
    if (name && name->length() && config_->optionGet(optTimestamp) != 0) {
      config_->setStr(optDstImageName, String::create(stampedImageName(name->str())));
    }
    if (!worker->targetImageNameFree()) refuse(txtImageNameTaken, false);
  }

  const bool checkRead = !sourceImage, checkWrite = !targetImage;
  diag()->print("checkReadLock = ").print(checkRead).endl();
  diag()->print("checkWriteLock = ").print(checkWrite).endl();
  worker->setLockChecks(checkRead, checkWrite);
  if (Sys::closeRequested()) {
    con()->print(catalogText(txtInterrupted)).endl();
    terminate(signalStatus());
  }

  con()->print(catalogText(txtLocking)).endl();
  worker->lockVolumes();
  bool lockFailed = false;
  if (worker->readLockFailures()->length()) {
    printCommandLineError(catalogText(txtReadLockFailed));
    con()->print(letterList(worker->readLockFailures())).endl();
    lockFailed = true;
  }
  if (worker->writeLockFailures()->length()) {
    printCommandLineError(catalogText(txtWriteLockFailed));
    con()->print(letterList(worker->writeLockFailures())).endl();
    lockFailed = true;
  }
  if (!worker->mountedTargets().empty()) {
    printCommandLineError(catalogText(txtMountedTargets));
    for (const std::string& m : worker->mountedTargets()) con()->print(m).endl();
    lockFailed = true;
  }
  if (!worker->lockedElsewhere().empty()) {
    printCommandLineError(catalogText(txtDrivesInUse));
    for (const std::string& m : worker->lockedElsewhere()) con()->print(m).endl();
    lockFailed = true;
  }
  if (lockFailed || !worker->locksOk()) {
    worker->releaseVolumes();
    terminate(kExitRefused);
  }

  con()->print(catalogText(txtLocked)).endl();
  if (worker->usesShadowCopy() && config_->optionGet(optVerify) != 0) {
    con()->print(catalogText(txtShadowNoVerify)).endl();
    config_->setNum(optVerify, 0);
  }
  if (Sys::closeRequested()) {
    worker->releaseVolumes();
    con()->print(catalogText(txtInterrupted)).endl();
    terminate(signalStatus());
  }

  worker->setupCopy();
  worker->startTimer();
  if (worker->refusedAtSetup()) {
    // Refused before the copy began: nothing was written.
    worker->releaseVolumes();
    printCommandLineError(catalogText(txtRefused));
    if (Ref<String> why = worker->refusalReason()) con()->print(why).endl();
    con()->print(catalogText(txtErrorCode)).print(worker->errorCode()).endl();
    terminate(kExitRefused);
  }

  ProgressLine progress;
  bool interrupted = false;
  if (worker->hasTask()) {
    u32 sinceLine = kLineMs;
    for (;;) {
      const bool finished = worker->isFinished();
      if (finished || sinceLine >= kLineMs) {
        worker->progressFigures();
        progress.show(*worker);
        sinceLine = 0;
      }
      if (finished) break;
      Thd::sleep(kPollMs);
      sinceLine += kPollMs;
      if (!interrupted && (Sys::closeRequested() || worker->errorCode() != 0)) {
        interrupted = Sys::closeRequested();
        worker->pause();
        worker->abort();
      }
    }
  }
  progress.end();
  if (interrupted) con()->print(catalogText(txtInterrupted)).endl();

  bool repairFailed = false;
  if (!targetImage) {
    con()->endl();
    repairFailed = !repairBootRecords(*worker, *config_, interrupted);
  }

  con()->print(catalogText(txtReleasing)).endl();
  const bool released = worker->releaseVolumes();

  const bool verify = config_->optionGet(optVerify) != 0;
  if (const u64 n = worker->unreadableInImage())
    con()->print(catalogText(txtImageUnread)).print(n).print(catalogText(txtImageUnreadEnd)).endl();
  con()->print(catalogText(txtReadErrors)).print(worker->readErrors()).endl();
  con()->print(catalogText(txtWriteErrors)).print(worker->totalWriteErrors()).endl();
  if (verify) con()->print(catalogText(txtVerifyErrors)).print(worker->totalVerifyErrors()).endl();
  con()->print(catalogText(txtDuration)).print(formatDuration(worker->elapsedSeconds())).endl();
  con()->print(catalogText(txtSpeed)).print(formatSpeed(static_cast<u32>(worker->speed()))).endl();
  con()->print(catalogText(worker->copyPassDone() ? txtPassDone : txtPassNotDone)).endl();
  if (verify) con()->print(catalogText(worker->verifyStarted() ? txtVerifyDone : txtVerifyNotReached)).endl();
  con()->print(catalogText(txtSectorsWritten)).print(worker->sectorsWritten(0)).endl();
  if (worker->errorCode() != 0) con()->print(catalogText(txtErrorCode)).print(worker->errorCode()).endl();

  bool failed = !worker->hasTask() || worker->errorCode() != 0 || !worker->copyPassDone() ||
                worker->readErrors() != 0 || worker->totalWriteErrors() != 0 ||
                (verify && (worker->totalVerifyErrors() != 0 || !worker->verifyStarted()));
  if (!worker->hasTask()) printCommandLineError(catalogText(txtNoTask));
  const u32 targetCount = static_cast<u32>(worker->targetDrives().size());
  for (u32 i = 0; i < targetCount; ++i) {
    if (worker->targetFailed(i)) {
      Ref<Drive> t = worker->targets()->count() > i ? worker->targets()->at(i) : Ref<Drive>();
      printCommandLineError(catalogText(txtTargetFailed)->concat(t ? t->deviceName()->view() : "?"));
      failed = true;
    }
  }
  if (!released) {
    printCommandLineError(catalogText(txtCommitFailed));
    failed = true;
  }
  if (repairFailed) failed = true;
  worker = nullptr;
  KivHW::stopVolumeAdmin();
  if (interrupted) terminate(signalStatus());
  terminate(failed ? kExitCopyFailed : kExitSuccess);
  Proc::exit(kExitCopyFailed);  // not reached
}

}  // namespace Orvane14
