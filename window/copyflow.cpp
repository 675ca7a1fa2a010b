// The windowed copy: from the summary through the locks, the running task
// and its pauses to the end of the copy, the repair offer and the report.
#include "app/entry.h"
#include "app/kivhw.h"
#include "app/drivepartition.h"
#include "app/mbrhelperworker.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "dialogs/formatstatusdialog.h"
#include "dialogs/geometry.h"
#include "dialogs/mbroptionsdialog.h"
#include "dialogs/messagedialogs.h"
#include "platform/core/sys.h"
#include "platform/text/stdio.h"
#include "window/vortalyapp.h"
#include "wizard/imageselector.h"

namespace Orvane14 {

namespace {

// Top bit of an error code, marking one that belongs to a copy that is over. copyHasEnded takes it
// as the end of the task, timerTick asks no running-error question for it, and endCopy adds it to
// the code it shows.
constexpr u32 kAfterEnd = 0x80000000u;

void line(const char* text, bool value) { StdIO::stdOutPrinter()->print(text).print(value).endl(); }

// Ticks are kept as unsigned 32-bit values, so a difference of two readings stays right across a
// wrap of the value: 0x00000010 - 0xFFFFFFF0 is 0x20.
u32 now() { return Sys::info(Sys::kTick); }

// The drive list's index of a drive the worker holds, -1 for none. Hosted,
// the locks put a shadow copy of the source in the source's place; the
// copy carries the device name of the drive or volume it stands for.
s32 listIndexOf(const Ref<Drive>& d) {
  if (!d) return -1;
  const s32 i = KivHW::indexOf(d);
  Ref<String> name = d->deviceName();
  // A direct hit wins. The search by name needs a name, so a drive without one keeps its -1 here
  // instead of matching another nameless drive.
  if (i >= 0 || !name || name->length() == 0) return i;
  for (u32 n = 0, count = KivHW::driveCount(); n < count; ++n) {
    Ref<Drive> listed = KivHW::drive(n);
    Ref<String> listedName = listed ? listed->deviceName() : nullptr;
    if (listedName && listedName->view() == name->view()) return static_cast<s32>(n);
  }
  return -1;
}

}  // namespace

// Without a configuration an option counts as unset, and option() below answers 0 for it. option()
// also cuts the value to 32 bits, which is why the area bounds, being sector numbers, are read
// straight from optionGet where they are needed.
bool VortalyApp::isSet(u32 id) const { return configuration_ && configuration_->optionGet(id) != 0; }
u32 VortalyApp::option(u32 id) const {
  return configuration_ ? static_cast<u32>(configuration_->optionGet(id)) : 0;
}

// Collects what the summary dialog and targetLines show, from the options and the copy worker.
// Without a worker only the two types are filled in and the rest keeps its defaults, so a caller
// must be ready for empty target lists.
CopySummary VortalyApp::copySummary() {
  CopySummary s;
  s.srcType = option(optSrcType);
  s.dstType = option(optDstType);
  if (!copyWorker_) return s;
  auto indexOf = [](const Ref<Drive>& d) {
    // The summary's indexes are unsigned, so "not found" changes from -1 to kAllOnes32.
    const s32 i = listIndexOf(d);
    return i < 0 ? kAllOnes32 : static_cast<u32>(i);
  };
  s.srcDrive = indexOf(copyWorker_->sourceDrive());
  s.srcPart = static_cast<u32>(copyWorker_->sourcePartition());
  s.srcArea = isSet(optSrcArea);
  s.srcStart = configuration_->optionGet(optSrcAreaStart);
  s.srcEnd = configuration_->optionGet(optSrcAreaEnd);
  s.dstArea = isSet(optDstArea);
  s.dstStart = configuration_->optionGet(optDstAreaStart);
  s.dstEnd = configuration_->optionGet(optDstAreaEnd);
  Ref<TVector<Ref<Drive>>> targets = copyWorker_->targets();
  s.count = targets ? targets->count() : 0;
  s.dstDrives = TVector<u32>::create();
  s.dstParts = TVector<u32>::create();
  const std::vector<s32> drives = copyWorker_->targetDrives();
  const std::vector<s32> parts = copyWorker_->targetPartitions();
  // Both lists grow in step, so one index means the same target in each. A target without a
  // partition number gets kAllOnes32: drives {1, 2} with parts {0} give dstParts {0, kAllOnes32}.
  for (size_t i = 0; i < drives.size(); ++i) {
    s.dstDrives->append(static_cast<u32>(drives[i]));
    s.dstParts->append(i < parts.size() ? static_cast<u32>(parts[i]) : kAllOnes32);
  }
  if (s.dstDrives->count() > 0) {
    s.dstDrive = s.dstDrives->at(0);
    s.dstPart = s.dstParts->at(0);
  }
  s.srcImageName = configuration_->getStr(optSrcImageName);
  s.dstImageName = configuration_->getStr(optDstImageName);
  s.srcImage = controlBox_->sourceImage();
  s.resizePlanned = resizePlanned_;
  return s;
}

TargetLines VortalyApp::targetLines() { return copySummaryTargetLines(copySummary()); }

void VortalyApp::showCopySummary() {
  // The flag is set from endCopy until openStatusReport. A summary opened in between could start a
  // new copy while the end steps still use the targets of the last one.
  if (copyEnded_) return;
  // A start with the resize offer still open copies without a plan, as the
  // summary then says: the offer's answer could no longer apply.
  dropFitOffer();
  CopySummaryDialog(mainFrame_, Ref<AppDialogListener>(this), copySummary());
}

// Entry to a copy once the summary is accepted. It clears what the last copy left: with
// volumesReleased_ still true, releaseVolumesOnce would skip this copy's release, and an old
// shownRunningError_ would swallow the first question about the same code. With locks to check,
// startCopy is reached only by way of appletW32PrepareCopyFinished.
void VortalyApp::dialogStartCopy(bool checkReadLock, bool checkWriteLock) {
  line("dialogStartCopy checkReadLock = ", checkReadLock);
  line("dialogStartCopy checkWriteLock = ", checkWriteLock);
  disksWiped_ = false;
  volumesReleased_ = false;
  shownRunningError_ = 0;
  if (isHostedOnWindows() && (checkReadLock || checkWriteLock)) {
    // Type 3 is an image file, and that side asks for no lock check: with an image source, true
    // and true become false and true.
    w32PrepareCopy(checkReadLock && option(optSrcType) != 3, checkWriteLock && option(optDstType) != 3);
  } else {
    startCopy();
  }
}

void VortalyApp::w32PrepareCopy(bool checkReadLock, bool checkWriteLock) {
  StdIO::stdOutPrinter()->print("VortalyApp::w32PrepareCopy").print(" : ").endl();
  line("w32PrepareCopy checkReadLock = ", checkReadLock);
  line("w32PrepareCopy checkWriteLock = ", checkWriteLock);
  if (option(optSrcType) == 3) checkReadLock = false;
  if (option(optDstType) == 3) checkWriteLock = false;
  // Modal: while the locks are taken nothing else of the window answers.
  prepareWaitDialog_ = StdDialog::create(mainFrame_, catalogText(494), 1, true);
  prepareWaitDialog_->setKind(StdDialog::kNotice);
  prepareWaitDialog_->addLine(catalogText(495));
  prepareWaitDialog_->addLine(catalogText(496));
  prepareWaitDialog_->show();
  line("w32PrepareCopy2 checkReadLock = ", checkReadLock);
  line("w32PrepareCopy2 checkWriteLock = ", checkWriteLock);
  // Looked at only for a hosted copy of a whole drive (source type 1) while the option is still 0.
  // One logical drive with its own letter and a FAT32 file system is enough to set it, so the
  // search stops at the first. It runs before the locks are taken, so that the option has its
  // final value by then.
  if (isHostedOnWindows() && option(optVolumesUsable) == 0 && option(optSrcType) == 1) {
    Ref<Drive> src = copyWorker_->sourceDrive();
    if (src && src->hasLetteredVolume()) {
      for (u32 i = 0; i < KivHW::logicalCount(); ++i) {
        Ref<Drive> v = KivHW::logicalDrive(i);
        Ref<String> fs = v ? v->fileSystem() : nullptr;
        if (v && v->hasOwnLetter() && fs && fs->view() == "FAT32") {
          configuration_->setNum(optVolumesUsable, 1);
          break;
        }
      }
    }
  }
  // lockVolumes takes no arguments, so the checks must be set before the background call starts.
  // preparing_ also goes up first: set afterwards, it could overwrite the false that an early
  // finish had written.
  copyWorker_->setLockChecks(checkReadLock, checkWriteLock);
  preparing_ = true;
  BackgroundCall::start(Ref<VortalyApp>(this), &VortalyApp::appletW32PrepareCopy,
                        &VortalyApp::appletW32PrepareCopyFinished);
}

void VortalyApp::appletW32PrepareCopy() {
  StdIO::stdOutPrinter()->print("VortalyApp::appletW32PrepareCopy").print(" : ").endl();
  StdIO::stdOutPrinter()->print(".\\kiv").print(" : ").print(1020u).endl();
  // The outcome stays in the worker. appletW32PrepareCopyFinished asks for it with locksOk and the
  // two failure texts.
  copyWorker_->lockVolumes();
}

void VortalyApp::appletW32PrepareCopyFinished() {
  StdIO::stdOutPrinter()->print("VortalyApp::appletW32PrepareCopyFinished").print(" : ").endl();
  StdIO::stdOutPrinter()->print(".\\kiv").print(" : ").print(1027u).endl();
  preparing_ = false;
  if (prepareWaitDialog_) prepareWaitDialog_->close();
  if (copyWorker_->locksOk()) {
    startCopy();
    return;
  }
  Ref<String> writeFailures = copyWorker_->writeLockFailures();
  Ref<String> readFailures = copyWorker_->readLockFailures();
  // Target failures come first: when both texts are filled, only the target dialog is shown.
  // Neither branch calls startCopy, so a new attempt has to come through dialogStartCopy again.
  if (writeFailures && !writeFailures->view().empty()) {
    TargetLockFailedDialog(mainFrame_, writeFailures);
  } else if (readFailures && !readFailures->view().empty()) {
    SourceLockFailedDialog(mainFrame_, readFailures, isSet(optSparsa) && option(optDstType) != 3, option(optSrcType),
                           option(optDstType));
  }
  // The locks were given back by the worker when a check failed: nothing
  // has started and the copy screen stays as it was.
}

void VortalyApp::startCopy() {
  // A copy read from a shadow copy is not verified. This call only switches the option off and
  // tells the user, and starts nothing; with optVerify at 0 the next call gets past this test.
  if (copyWorker_->usesShadowCopy() && isSet(optVerify)) {
    VerifyOffDialog(mainFrame_, option(optDstType));
    configuration_->setNum(optVerify, 0);
    return;
  }
  controlBox_->setProgressPercent(0);
  controlBox_->setAnimationFlag(isSet(optAnimation));
  showMemoryInfo();
  copyWorker_->startTimer();
  // Base of the elapsed seconds that fillStatusData reports. leavePause moves it forward by the
  // length of each pause, so it is not the true start time once the copy has been held.
  copyStartTick_ = now();
  controlBox_->copyStarted();
  controlBox_->setProgressMessage(str(""));
  tickForwarder_->start();
  // The worker's own checks run here, before anything is written; a copy
  // they refuse leaves a refused task that the next tick ends.
  copyWorker_->setupCopy();
}

Ref<String> VortalyApp::bufferText() {
  // The shift divides by 1024: 8388608 bytes give 8192, which is then grouped and followed by "
  // KB".
  return groupThousands(copyWorker_->bufferBytes() >> 10)->concat(std::string_view(" KB"));
}

void VortalyApp::showMemoryInfo() {
  // These rows are filled by progressTick and would still show the figures of an earlier copy. Row
  // 1 is rewritten below, and row 0 stays until the first tick.
  for (u32 row = 2; row <= 7; ++row) controlBox_->clearProgressRow(row);
  controlBox_->clearProgressPercent();
  controlBox_->setProgressText(1, bufferText());
}

// Brings the progress rows, the percentage and the message up to date from the worker. timerTick
// calls it before looking for errors or the end, and endCopy calls it again so that the last
// figures stand on the screen when the ticks stop.
void VortalyApp::progressTick() {
  copyWorker_->progressFigures();
  const u64 elapsed = copyWorker_->elapsedSeconds();
  controlBox_->setProgressNumber(0, copyWorker_->shownSectorsDone());
  controlBox_->setProgressText(1, bufferText());
  controlBox_->setProgressNumber(2, copyWorker_->readErrors());
  controlBox_->setProgressNumber(3, copyWorker_->totalWriteErrors());
  controlBox_->setProgressNumber(7, copyWorker_->totalVerifyErrors());
  controlBox_->setProgressPercent(copyWorker_->percent());
  controlBox_->setProgressText(6, formatSpeed(static_cast<u32>(copyWorker_->speed())));
  controlBox_->setProgressText(4, formatDuration(elapsed));
  // kAllOnes64 means that there is no estimate; row 5 then keeps the text it had.
  if (copyWorker_->remainingSeconds() != kAllOnes64)
    controlBox_->setProgressText(5, formatDuration(copyWorker_->remainingSeconds()));
  controlBox_->setProgressMessage(copyWorker_->statusText());
  // While the task finishes on the targets there is nothing to abort.
  controlBox_->startButton()->setEnabled(copyWorker_->status() !=
                                         static_cast<u32>(CopyTaskStatus::PostProcessing));
}

bool VortalyApp::copyHasEnded() {
  // Having no task counts as ended, so a tick that finds none takes the end path instead of
  // waiting for a finish that cannot come.
  if (!copyWorker_->hasTask()) return true;
  // A task the set-up refused never runs, so it never finishes either.
  if ((copyWorker_->errorCode() & kAfterEnd) != 0) return true;
  return copyWorker_->isFinished();
}

void VortalyApp::timerTick() {
  progressTick();
  statusData_->srcType = option(optSrcType);
  statusData_->dstType = option(optDstType);
  const u32 err = copyWorker_->errorCode();
  const bool ended = copyHasEnded();
  // A task that reports an error while it runs asks once per new code; a
  // finished task takes the end path whatever its code.
  if (!ended && err != 0 && (err & kAfterEnd) == 0 && err != shownRunningError_) {
    // Remembering the code keeps the same error from asking again at each tick. After code 5 was
    // answered, a task still reporting 5 runs on, while a change to 7 asks anew.
    shownRunningError_ = err;
    tickForwarder_->stop();
    // The time is noted as the ticks stop, since leavePause needs it to take the open question out
    // of the elapsed time. Until leavePause restarts the forwarder, no tick can raise a second
    // dialog over this one.
    pauseTick_ = now();
    CopyErrorDialog(mainFrame_, err, option(optSrcType), option(optDstType));
    return;
  }
  if (!ended) return;
  endCopy();
}

void VortalyApp::endCopy() {
  progressTick();
  // Until the report, the end's questions, the wipe and the boot repair
  // act on this copy's targets: no second copy may start under them.
  copyEnded_ = true;
  controlBox_->startButton()->setEnabled(false);
  controlBox_->copyStopped();
  // copyHasEnded stays true from here on, so a forwarder left running would enter endCopy again at
  // its next tick and repeat the questions.
  tickForwarder_->stop();
  controlBox_->setProgressMessage(catalogText(74));
  // Must come before postCopyStep, which chooses its way by the sectors written and the error
  // counts gathered here.
  fillStatusData();
  // Block 0 of the targets reaches the disks now: whoever leaves at any
  // later question keeps a whole copy.
  releaseVolumesOnce();
  // The dialog gets the code with the top bit set: 5 is passed as 0x80000005, and the code of a
  // refused task, which carries the bit already, is unchanged.
  const u32 code = copyWorker_->errorCode();
  if (code == 0)
    postCopyStep();
  else
    CopyErrorDialog(mainFrame_, code | kAfterEnd, option(optSrcType), option(optDstType));
}

void VortalyApp::releaseVolumesOnce() {
  // Called by endCopy and again by openStatusReport; the flag makes the second call do nothing.
  // dialogStartCopy lowers it for the next copy. Outside the hosted case the flag is never raised,
  // and no release takes place.
  if (volumesReleased_ || !copyWorker_ || !isHostedOnWindows()) return;
  volumesReleased_ = true;
  copyWorker_->releaseVolumes();
}

// Takes a snapshot of the ended copy for the report and the status table, so that both can be
// drawn from statusData_ alone. Each field is written anew, with texts set to null and lists
// emptied first, because the same object serves one copy after another.
void VortalyApp::fillStatusData() {
  CopyStatusData& d = *statusData_;
  Ref<TVector<Ref<Drive>>> targets = copyWorker_->targets();
  const u32 n = targets ? targets->count() : 0;
  const u32 ticksPerSecond = Sys::info(Sys::kTicksPerSecond);
  // Whole seconds, rounded down: 2500 ticks at 1000 a second give 2. A tick rate of zero gives 0
  // instead of a division by zero.
  d.elapsedSeconds = ticksPerSecond ? (now() - copyStartTick_) / ticksPerSecond : 0;
  d.targetCount = n;
  d.multipleTargets = copyWorker_->hasMultipleTargets();
  d.verifyEnabled = copyWorker_->verifyEnabled();
  d.verifyStarted = copyWorker_->verifyStarted();
  d.copyPassDone = copyWorker_->copyPassDone();
  // Starting values for a copy that reaches the report without a repair; postCopyStep, mbrOptions
  // and statusReport write their own over them.
  d.repairSkipped = true;
  d.repairCustom = true;
  d.diskIdentityKept = !diskIdentityChange_;
  d.readErrors = copyWorker_->readErrors();
  d.writeErrors = copyWorker_->totalWriteErrors();
  d.verifyErrors = copyWorker_->totalVerifyErrors();
  d.sectorsWritten = 0;
  // assign both sizes and zeroes the lists, so a previous copy with more targets leaves no entries
  // behind.
  d.targetWriteErrors.assign(n, 0);
  d.targetVerifyErrors.assign(n, 0);
  d.targetSectorsWritten.assign(n, 0);
  d.targetFailed.assign(n, false);
  for (u32 i = 0; i < n; ++i) {
    d.targetWriteErrors[i] = copyWorker_->writeErrors(i);
    d.targetVerifyErrors[i] = copyWorker_->verifyErrors(i);
    d.targetSectorsWritten[i] = copyWorker_->sectorsWritten(i);
    d.targetFailed[i] = copyWorker_->targetFailed(i);
    // The sum over all targets decides in postCopyStep whether anything can need a wipe or a
    // repair: one target with a single written sector is enough.
    d.sectorsWritten += d.targetSectorsWritten[i];
  }
  const u32 src = option(optSrcType), dst = option(optDstType);
  d.sourceImageName = src == 3 ? imageBaseName(configuration_->getStr(optSrcImageName)) : nullptr;
  d.targetImageName = dst == 3 ? imageBaseName(configuration_->getStr(optDstImageName)) : nullptr;
  Ref<Drive> source = copyWorker_->sourceDrive();
  const s32 srcIndex = listIndexOf(source);
  const u32 srcIdx = srcIndex < 0 ? 0u : static_cast<u32>(srcIndex);
  // Partition -1 says that the source is open as a volume of its own and not as a numbered
  // partition of a drive. Hosted, its text then names the physical drive beneath it, and the
  // volume itself goes into sourcePartText.
  const bool volumeSource = copyWorker_->sourcePartition() == -1;
  d.sourceText = nullptr;
  if (source) {
    if (isHostedOnWindows() && (src == 2 || src == 3) && volumeSource) {
      Ref<Drive> phys = source->physicalDrive();
      d.sourceText = phys ? driveText(phys, static_cast<u32>(std::max<s32>(KivHW::indexOf(phys), 0)))
                          : driveKindText(source->infoNumber3(), false);
    } else {
      d.sourceText = driveText(source, srcIdx);
    }
  }
  d.source = source;
  d.targetDrives.clear();
  for (s32 t : copyWorker_->targetDrives()) d.targetDrives.push_back(static_cast<u32>(t));
  d.sourcePartText = nullptr;
  if (src != 1 && source) {
    if (isHostedOnWindows() && volumeSource)
      d.sourcePartText = volumeText(source);
    else
      d.sourcePartText = imageText(source, static_cast<u32>(copyWorker_->sourcePartition()));
  }
  d.targetParts.clear();
  // For a whole-drive target (type 1) the list stays empty, so a reader must not index it by
  // target without checking its size.
  if (dst != 1)
    for (s32 p : copyWorker_->targetPartitions()) d.targetParts.push_back(static_cast<u32>(p));
  d.sourceAreaText = nullptr;
  d.targetAreaText = nullptr;
  // Both ends belong to the area, hence the + 1: sectors 2048 to 4095 are 2048 sectors, which at
  // 512 bytes each make 1048576 bytes.
  auto areaText = [](u64 start, u64 end, u32 blockSize) {
    std::string t = std::to_string(start);
    t.push_back(' ');
    t.append(catalogText(473)->view());
    t.push_back(' ');
    t.append(std::to_string(end));
    t.append(" (");
    t.append(formatMegabytes(end - start + 1, blockSize)->view());
    t.append(" MB) ");
    return str(t);
  };
  if (isSet(optSrcArea) && source)
    d.sourceAreaText =
        areaText(configuration_->optionGet(optSrcAreaStart), configuration_->optionGet(optSrcAreaEnd), source->blockSize());
  if (isSet(optDstArea) && n > 0 && targets->at(0))
    d.targetAreaText = areaText(configuration_->optionGet(optDstAreaStart), configuration_->optionGet(optDstAreaEnd),
                                targets->at(0)->blockSize());
}

void VortalyApp::askAbortCopy() {
  // The last steps on the targets (file-system sizes, boot sectors) run to
  // their end: no question would be true that claims to hold them.
  if (copyWorker_->status() == static_cast<u32>(CopyTaskStatus::PostProcessing)) return;
  // The task is held before the question opens, and it stays held, with the ticks stopped, until
  // resumeCopy or terminateCopy is called.
  copyWorker_->pause();
  tickForwarder_->stop();
  controlBox_->stopAnimation();
  pauseTick_ = now();
  const u32 state = copyWorker_->status();
  // States 0 to 4, 7 and 8 get the question about aborting a copy; 5, 6 and those above 8 get the
  // one for a copy pass already behind.
  if (state > 4 && state != 7 && state != 8)
    AbortAfterCopyDialog(mainFrame_, Ref<AppDialogListener>(this));
  else
    AbortCopyDialog(mainFrame_, Ref<AppDialogListener>(this), copyWorker_->hasMultipleTargets());
}

void VortalyApp::leavePause() {
  // Shifts the start by the time spent waiting. With a start at 1000, a pause at 5000 and an
  // answer at 8000 the start becomes 4000, so the elapsed time goes on from 4000 ticks. pauseTick_
  // must have been set by whoever stopped the ticks.
  copyStartTick_ += now() - pauseTick_;
  controlBox_->startAnimation();
  tickForwarder_->start();
}

void VortalyApp::resumeCopy() {
  leavePause();
  copyWorker_->resume();
}

void VortalyApp::terminateCopy() {
  // The ticks have to run again for an abort too: it is timerTick that notices the end of the task
  // and calls endCopy.
  leavePause();
  copyWorker_->abort();
}

void VortalyApp::stopCopy(bool resume) {
  if (resume)
    resumeCopy();
  else
    terminateCopy();
}

// First decision after a copy that ended with code 0: the report at once, the question about
// problems, the information dialog, or the normal end. Only one of them opens, and the later steps
// are reached from its answer.
void VortalyApp::postCopyStep() {
  // A copy that wrote nothing has nothing to wipe and nothing to repair.
  if (statusData_->sectorsWritten == 0) {
    statusData_->repairSkipped = true;
    statusData_->repairCustom = false;
    openStatusReport();
    return;
  }
  // Verify errors do not count here and only reach the report: a finished pass with 3 verify
  // errors and no others goes on as a copy without problems. An image target clears the flag
  // below.
  bool problems = statusData_->readErrors != 0 || statusData_->writeErrors != 0 || !copyWorker_->copyPassDone();
  if (option(optDstType) == 3) problems = false;
  if (problems)
    CopyProblemsDialog(mainFrame_, targetLines());
  else if (isSet(optBrenvik))
    BrenvikInfoDialog(mainFrame_, Ref<AppDialogListener>(this));
  else
    copyFinished();
}

// Takes the decision whether to wipe the targets; it does not touch the flag copyEnded_, which
// stays set until the report opens.
void VortalyApp::copyEnded(bool wipe) {
  if (wipe) {
    // Must be set before mbrOptions, which would otherwise, hosted and with a whole-drive target,
    // go on to write a new disk signature to the disk that was just wiped.
    disksWiped_ = true;
    copyWorker_->wipeDiskStructures();
    mbrOptions(false, true);
  } else if (isSet(optBrenvik)) {
    BrenvikInfoDialog(mainFrame_, Ref<AppDialogListener>(this));
  } else {
    copyFinished();
  }
}

void VortalyApp::copyFinished() {
  if (option(optDstType) == 3)
    openStatusReport();
  else
    CopyDoneDialog(mainFrame_, Ref<AppDialogListener>(this), targetLines());
}

void VortalyApp::removeMediaAndFinish() {
  copyWorker_->removeMedia();
  copyFinished();
}

// Works out the repair settings for this pair of source and target types. The return value holds
// the settings themselves, and the mask goes along for the options dialog; a caller with no dialog
// may pass null for it.
MbrHelperOptions VortalyApp::recommendedRepair(MbrHelperOptions* maskOut) {
  MbrHelperOptions opts, mask;
  u32 cylinders = 0, heads = 0, sectors = 0;
  Ref<TVector<Ref<Drive>>> targets = copyWorker_->targets();
  if (targets && targets->count() > 0 && targets->at(0)) {
    Ref<Drive> first = targets->at(0);
    std::vector<u8> id(first->blockSize() ? first->blockSize() : 512, 0);
    // Block kAllOnes64 is no sector but a request for the drive's identify data. Its ATA words 1,
    // 3 and 6 hold cylinders, heads and sectors per track: bytes FF 3F at 2 and 3 give 0x3FFF, or
    // 16383 cylinders. Byte 12 is the last one used, hence the minimum of 13.
    if (id.size() >= 13 && first->read(kAllOnes64, 1, id.data()) == 1) {
      cylinders = static_cast<u32>(id[2] | (id[3] << 8));
      heads = id[6];
      sectors = id[12];
    }
  }
  // One missing figure discards all three, so that a read value is never mixed with a default one.
  if (cylinders == 0 || heads == 0 || sectors == 0) {
    cylinders = 1;
    heads = 255;
    sectors = 63;
  }
  opts.chsCylinders[0] = static_cast<u16>(cylinders);
  opts.chsHeads[0] = static_cast<u8>(heads);
  opts.chsSectors[0] = static_cast<u8>(sectors);
  // Needs the geometry in slot 0, so it must follow the three assignments above.
  translateGeometry(opts);
  opts.chsMode = 0;
  const u32 src = option(optSrcType), dst = option(optDstType);
  auto set = [](u8& o, u8& m, u8 ov, u8 mv) {
    o = ov;
    m = mv;
  };
  // Between whole drives the partition entries stay as copied and the disk identity changes;
  // between partitions the entry is adjusted and the identity of the disk, which others share, is
  // left alone.
  if (src == 1 && dst == 1) {
    set(opts.adjustPartitionType, mask.adjustPartitionType, 0, 0);
    set(opts.resizePartition, mask.resizePartition, 0, 0);
    set(opts.adjustMBRCHS, mask.adjustMBRCHS, 0, 1);
    set(opts.changeMBRWinIDAndBCD, mask.changeMBRWinIDAndBCD, 1, 1);
    set(opts.adjustBSOffset, mask.adjustBSOffset, 1, 1);
    set(opts.adjustBSCHS, mask.adjustBSCHS, 0, 1);
    set(opts.patchLBA, mask.patchLBA, 1, 1);
    set(opts.changeTargetVolumeID, mask.changeTargetVolumeID, 1, 1);
  } else if (src == 2 && dst == 2) {
    set(opts.adjustPartitionType, mask.adjustPartitionType, 1, 1);
    set(opts.resizePartition, mask.resizePartition, 1, 1);
    set(opts.adjustMBRCHS, mask.adjustMBRCHS, 0, 0);
    set(opts.changeMBRWinIDAndBCD, mask.changeMBRWinIDAndBCD, 0, 0);
    set(opts.adjustBSOffset, mask.adjustBSOffset, 1, 1);
    set(opts.adjustBSCHS, mask.adjustBSCHS, 0, 1);
    set(opts.patchLBA, mask.patchLBA, 1, 1);
    set(opts.changeTargetVolumeID, mask.changeTargetVolumeID, 1, 1);
  } else {
    // Mixed pairs follow the target: an image onto a partition gives part 1 and drive 0, so type
    // and size are adjusted but not the disk identity. An image onto a drive gives the reverse.
    const u8 part = dst == 2 ? 1 : 0, drive = dst == 1 ? 1 : 0;
    set(opts.adjustPartitionType, mask.adjustPartitionType, part, part);
    set(opts.resizePartition, mask.resizePartition, part, part);
    set(opts.adjustMBRCHS, mask.adjustMBRCHS, 0, drive);
    set(opts.changeMBRWinIDAndBCD, mask.changeMBRWinIDAndBCD, drive, drive);
    set(opts.adjustBSOffset, mask.adjustBSOffset, 1, 1);
    set(opts.adjustBSCHS, mask.adjustBSCHS, 0, 1);
    set(opts.patchLBA, mask.patchLBA, 1, 1);
    // A new volume identity only where the target is a copy of its own.
    set(opts.changeTargetVolumeID, mask.changeTargetVolumeID, 1, 1);
  }
  if (dst == 1 && isHostedOnWindows()) {
    opts.changeMBRWinIDAndBCD = 1;
    mask.changeMBRWinIDAndBCD = 0;
  }
  // Replaces the type and resize values from the table above by what the targets really ask for,
  // so it has to run after it.
  if (dst == 2) recommendPartitionSettings(&opts, &mask);
  if (maskOut) *maskOut = mask;
  return opts;
}

void VortalyApp::recommendPartitionSettings(MbrHelperOptions* opts, MbrHelperOptions* mask) {
  // What each target's own file system asks for: a type it does not yet
  // carry, or a size below the partition's.
  bool adjustType = false, resize = false;
  u32 type = kAllOnes32;
  u64 newSize = 0;
  Ref<TVector<Ref<Drive>>> targets = copyWorker_->targets();
  const std::vector<u64> starts = copyWorker_->targetStarts();
  const std::vector<s32> parts = copyWorker_->targetPartitions();
  Ref<CopySource> sources = copyWorker_->createCopySources();
  const u32 n = targets ? targets->count() : 0;
  for (u32 i = 0; i < n && i < starts.size(); ++i) {
    Ref<Drive> drive = targets->at(i);
    if (!drive) continue;
    // Cleared for each target, so that one for which no recommendation comes back does not inherit
    // the values of the target before it.
    type = kAllOnes32;
    newSize = 0;
    MbrHelper::getRecommendedSettings(sources, Medium::create(drive, starts[i], String::create()), &type, &newSize);
    const s32 index = i < parts.size() ? parts[i] : -1;
    Ref<DrivePartition> partition = index >= 0 ? drive->partition(static_cast<u32>(index)) : nullptr;
    // The size in use is that of the partition, or of the whole drive for a target without a
    // partition index. A recommended 900000 sectors in a partition of 1000000 asks for a resize;
    // an equal or larger figure does not.
    const u64 size = partition ? partition->blockCount() : drive->blockCount();
    // A volume without a partition index (hosted) has no entry of its own
    // to adjust: it counts as matching.
    if (type != kAllOnes32 && partition) {
      const u32 current = partition->entry().type();
      if (type != current && current != 0x30 && current != 0x31 && current != 0x32) adjustType = true;
    }
    if (newSize != 0 && newSize < size) resize = true;
  }
  opts->adjustPartitionType = mask->adjustPartitionType = adjustType ? 1 : 0;
  opts->resizePartition = mask->resizePartition = resize ? 1 : 0;
  opts->partitionType = type == kAllOnes32 ? 0 : type;
  opts->newSize = newSize;
}

// Leads from the end of the copy to the repair. An image target goes straight to the report,
// skipRepair wins over showDialog, and otherwise the recommended settings either run at once or
// are first offered in the dialog.
void VortalyApp::mbrOptions(bool showDialog, bool skipRepair) {
  statusData_->repairCustom = showDialog;
  statusData_->repairSkipped = skipRepair;
  if (option(optDstType) == 3) {
    openStatusReport();
    return;
  }
  if (skipRepair) {
    // Even a skipped repair gives a hosted whole-drive target a new disk signature, since two
    // disks with the same one cannot both be online in Windows. The true passed on below asks for
    // the notice about it afterwards.
    if (isHostedOnWindows() && option(optDstType) == 1 && !disksWiped_) {
      MbrHelperOptions o;
      o.changeMBRWinIDAndBCD = 1;
      o.chsMode = 2;
      o.chsCylinders[0] = 1;
      o.chsHeads[0] = 255;
      o.chsSectors[0] = 63;
      dialogExecuteMbrHelper(o, true);
    } else {
      openStatusReport();
    }
    return;
  }
  MbrHelperOptions mask;
  MbrHelperOptions opts = recommendedRepair(&mask);
  if (!showDialog) {
    dialogExecuteMbrHelper(opts, false);
    return;
  }
  Ref<TVector<Ref<Drive>>> targets = copyWorker_->targets();
  Ref<Drive> first = targets && targets->count() > 0 ? targets->at(0) : nullptr;
  const std::vector<s32> parts = copyWorker_->targetPartitions();
  // An empty list or a negative number means no partition, which the dialog knows as kWholeDrive;
  // the source is translated the same way below.
  const u32 firstPart = parts.empty() || parts[0] < 0 ? MbrOptionsDialog::kWholeDrive : static_cast<u32>(parts[0]);
  const s32 sourcePart = copyWorker_->sourcePartition();
  MbrOptionsDialog::create(mainFrame_, opts, mask, Ref<MbrDialogListener>(this), copyWorker_->sourceDrive(),
                           sourcePart < 0 ? MbrOptionsDialog::kWholeDrive : static_cast<u32>(sourcePart), first,
                           firstPart, opts.partitionType, opts.newSize);
}

void VortalyApp::dialogExecuteMbrHelper(MbrHelperOptions opts, bool winAlert) {
  winAlert_ = winAlert;
  line("dialogExecuteMbrHelper winAlert = ", winAlert);
  oldDiskSignature_ = {0, 0, 0, 0};
  Ref<TVector<Ref<Drive>>> targets = copyWorker_->targets();
  if (winAlert && option(optDstType) == 1 && targets && targets->count() > 0 && targets->at(0)) {
    Ref<Drive> first = targets->at(0);
    std::vector<u8> block(first->blockSize() ? first->blockSize() : 512, 0);
    // The disk signature sits in bytes 440 to 443 of the master boot record, hence the minimum of
    // 444. It is read before the worker starts, because the repair may replace it; if the read
    // fails, the four bytes stay zero.
    if (block.size() >= 444 && first->read(0, 1, block.data()) == 1)
      for (u32 i = 0; i < 4; ++i) oldDiskSignature_[i] = block[440 + i];
  }
  // Set from the option here, so whatever a caller put into adjustDriver has no effect.
  opts.adjustDriver = isSet(optReserved59) ? 1 : 0;
  diskIdentityChange_ = opts.changeMBRWinIDAndBCD != 0;
  statusData_->diskIdentityKept = !diskIdentityChange_;
  mbrWaitDialog_ = MbrHelperWaitDialog::show(mainFrame_);
  repairing_ = true;
  StdIO::stdOutPrinter()->print("create MbrHelperWorker, tick = ").print(now()).endl();
  std::vector<u32> drives;
  for (s32 t : copyWorker_->targetDrives()) drives.push_back(static_cast<u32>(t));
  mbrWorker_ = MbrHelperWorker::create(opts, drives, copyWorker_->targetStarts(), nullptr, option(optDstType),
                                       copyWorker_->createCopySources());
  // Without a worker the finish is called directly, so that the wait dialog still closes and the
  // report still opens. mbrHelperFinished therefore has to cope with a null mbrWorker_.
  if (!mbrWorker_) {
    mbrHelperFinished();
    return;
  }
  BackgroundCall::start(mbrWorker_, &MbrHelperWorker::run, Ref<VortalyApp>(this), &VortalyApp::mbrHelperFinished);
}

void VortalyApp::mbrHelperFinished() {
  // Taken before any dialog is touched, and held until the function returns.
  App::Guard gui;
  StdIO::stdOutPrinter()->print("void VortalyApp::mbrHelperFinished() tick = ").print(now()).endl();
  repairing_ = false;
  if (mbrWaitDialog_) mbrWaitDialog_->close();
  // The report names the targets whose repair failed.
  statusData_->repairFailed = mbrWorker_ ? mbrWorker_->failedTargets() : std::vector<bool>{};
  // The notice tells of a new disk signature: only where every target got
  // one. Otherwise the report says which targets' repair failed.
  if (winAlert_ && mbrWorker_ && !mbrWorker_->anyFailed())
    MbrHelperDoneDialog(mainFrame_, oldDiskSignature_);
  else
    openStatusReport();
}

void VortalyApp::statusReport() {
  // For a way to the report that ran no repair: both fields are set so that the report claims
  // neither a repair nor a new disk identity.
  statusData_->repairSkipped = true;
  statusData_->diskIdentityKept = true;
  openStatusReport();
}

void VortalyApp::openStatusReport() {
  releaseVolumesOnce();
  // The end steps are done: the copy screen may start another copy.
  copyEnded_ = false;
  controlBox_->startButton()->setEnabled(true);
  CopyStatusReport(mainFrame_, Ref<AppDialogListener>(this), statusData_);
}

void VortalyApp::showStatusTable(const Ref<Frame>& parent) { StatusTableDialog(parent, statusData_); }

// Only stores the choice; startFormat passes both lists on, so this has to be called first.
void VortalyApp::setFormatDrives(const std::vector<u32>& drives, const std::vector<u32>& partitions) {
  formatDrives_ = drives;
  formatPartitions_ = partitions;
}

void VortalyApp::startFormat() {
  // Once the formatted drives were read again, the image pages list their
  // places anew: a place that held no file system can now take an image.
  WeakRef<VortalyApp> self{Ref<VortalyApp>(this)};
  Ref<EventListener> formatted = EventListener::of([self](const Ref<Event>&) {
    Ref<VortalyApp> app = self.lock();
    if (!app || !app->controlBox_) return;
    for (const Ref<ImageSelector>& page : {app->controlBox_->sourceImages(), app->controlBox_->targetImages()})
      if (page) page->placesChanged();
  });
  formatJob_ = startFormatWithStatus(mainFrame_, formatDrives_, formatPartitions_, nullptr, formatted);
}

}  // namespace Orvane14
