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
  txtVerifyNotDone = 689,
  txtSectorsWritten = 618,
  txtErrorCode = 619,
  txtMountedTargets = 680,
  txtCommitFailed = 681,
  txtTargetFailed = 682,
  txtInterrupted = 683,
  txtRefused = 684,
  txtNoTask = 685,
  txtDrivesInUse = 686,
  txtRepairFailed = 688,
  txtImageUnread = 693,  // 676 and 677 are the window's
  txtImageUnreadEnd = 694,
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

u32 signalStatus() { return kExitSignalBase + Sys::closeSignal(); }

}  // namespace

void CommandLineApp::execute() {
  Sys::closeRequested();  // from here on an interrupt is a request, not an end
  con()->print(catalogText(txtLooking)).endl();
  KivHW::start();
  KivHW::requestRescan();
  while (!KivHW::isReady()) {
    if (Sys::closeRequested()) {
      con()->print(catalogText(txtInterrupted)).endl();
      terminate(signalStatus());
    }
    Thd::sleep(kPollMs);
  }
  diag()->print("drive count = ").print(KivHW::driveCount()).endl();
  // A listed drive that cannot be used keeps its number; the user learns
  // which and why before a copy from or onto it is refused.
  if (std::shared_ptr<const DeviceRegistry> registry = DeviceRegistry::current()) {
    for (const RegistryDrive& d : registry->drives()) {
      if (d.usable) continue;
      con()->print("drive " + std::to_string(d.number) + " (" + d.path + ") cannot be used: " + d.problem).endl();
    }
  }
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
  if (!worker->resolveTargets()) refuse(txtNoTarget, true);

  // The worker's checks of the places, met here already so that the
  // refusal comes in its own words before anything is locked.
  if (const PlaceRefusal why = worker->checkPlaces(); why != PlaceRefusal::kNone) refuse(placeRefusalText(why), false);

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
  // A verify asked for that cannot run leaves the copy unverified: the
  // results say so and the status is not 0.
  const bool verifyAsked = config_->optionGet(optVerify) != 0;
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
  // Refused before the copy began, by the set-up or by the task's own
  // planning: nothing was written.
  auto endRefused = [&]() {
    worker->releaseVolumes();
    if (Sys::closeRequested()) {
      // A set-up given up for a close request reads as refused: it is the
      // signal's end.
      con()->print(catalogText(txtInterrupted)).endl();
      terminate(signalStatus());
    }
    printCommandLineError(catalogText(txtRefused));
    if (Ref<String> why = worker->refusalReason()) con()->print(why).endl();
    con()->print(catalogText(txtErrorCode)).print(worker->errorCode()).endl();
    terminate(kExitRefused);
  };
  if (worker->refusedAtSetup()) endRefused();

  ProgressLine progress;
  bool interrupted = false, aborted = false, verifySeen = false;
  if (worker->hasTask()) {
    u32 sinceLine = kLineMs;
    for (;;) {
      const bool finished = worker->isFinished();
      verifySeen = verifySeen || worker->status() == static_cast<u32>(CopyTaskStatus::Verifying);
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
        aborted = true;
        worker->pause();
        worker->abort();
      }
    }
  }
  progress.end();
  if (interrupted) con()->print(catalogText(txtInterrupted)).endl();
  if (!interrupted && worker->refusedAtSetup()) endRefused();

  bool repairFailed = false;
  if (!targetImage) {
    con()->endl();
    std::vector<std::string> failedNames;
    repairFailed = !worker->repairBootRecords(interrupted, &failedNames);
    for (const std::string& name : failedNames) printCommandLineError(catalogText(txtRepairFailed)->concat(name));
  }

  con()->print(catalogText(txtReleasing)).endl();
  const bool released = worker->releaseVolumes();

  const bool verify = verifyAsked;
  // Reached and not given up: a verify cut short is not complete.
  const bool verifyDone = worker->verifyStarted() && !aborted;
  if (const u64 n = worker->unreadableInImage())
    con()->print(catalogText(txtImageUnread)).print(n).print(catalogText(txtImageUnreadEnd)).endl();
  con()->print(catalogText(txtReadErrors)).print(worker->readErrors()).endl();
  con()->print(catalogText(txtWriteErrors)).print(worker->totalWriteErrors()).endl();
  if (verify) {
    con()->print(catalogText(txtVerifyErrors)).print(worker->totalVerifyErrors()).endl();
    for (const std::string& line : worker->verifyFindings()) con()->print(String::create(line)).endl();
  }
  con()->print(catalogText(txtDuration)).print(formatDuration(worker->elapsedSeconds())).endl();
  con()->print(catalogText(txtSpeed)).print(formatSpeed(static_cast<u32>(worker->speed()))).endl();
  con()->print(catalogText(worker->copyPassDone() ? txtPassDone : txtPassNotDone)).endl();
  if (verify) {
    const bool reached = verifySeen || worker->verifyStarted();
    const u32 text = verifyDone ? txtVerifyDone : reached ? txtVerifyNotDone : txtVerifyNotReached;
    con()->print(catalogText(text)).endl();
  }
  con()->print(catalogText(txtSectorsWritten)).print(worker->sectorsWritten(0)).endl();
  if (worker->errorCode() != 0) con()->print(catalogText(txtErrorCode)).print(worker->errorCode()).endl();

  bool failed = !worker->hasTask() || worker->errorCode() != 0 || !worker->copyPassDone() ||
                worker->readErrors() != 0 || worker->totalWriteErrors() != 0 ||
                (verify && (worker->totalVerifyErrors() != 0 || !verifyDone));
  if (!worker->hasTask()) printCommandLineError(catalogText(txtNoTask));
  const u32 targetCount = static_cast<u32>(worker->targetDrives().size());
  for (u32 i = 0; i < targetCount; ++i) {
    if (worker->targetFailed(i)) {
      printCommandLineError(catalogText(txtTargetFailed)->concat(worker->targetName(i)->view()));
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
