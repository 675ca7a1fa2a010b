/*
 * Drives a disk-copy wizard in one window: copy types, source, targets, options, then the copy
 * screen. A forward move runs the check of the current page, which stores the page's input in the
 * shared configuration, has the copy worker resolve it, updates the status panel and tells whether
 * the page index may advance. Dialogs that answer later come back through relay objects that hold
 * the application weakly. start() has to run first, because it builds the window and, through
 * resetWizard(), the configuration and worker that the checks use. Beside this, a watcher thread
 * turns the host's close request into a mouse click.
 */
#include "window/vortalyapp.h"

#include "app/buildinfo.h"
#include "app/entry.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "dialogs/messagedialogs.h"
#include "app/copyplaces.h"
#include "app/drivepartition.h"
#include "engine/fs/areainfo.h"
#include "engine/fs/copysource.h"
#include "wizard/banner.h"
#include "wizard/partselector.h"
#include "wizard/scanwaitdialog.h"
#include "window/fitcheck.h"
#include "platform/core/sys.h"
#include "platform/gui/input.h"
#include "platform/gui/layout.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {
// Both values go into the layout and into the height that start() leaves to the control box, so a
// change here moves both together.
constexpr s32 kTopMargin = 10, kBottomMargin = 4;
}  // namespace


namespace {

// The static is built on first use and holds a strong reference, so the application lives at least
// until setInstance() replaces it.
Ref<VortalyApp>& theApp() {
  static Ref<VortalyApp> app;
  return app;
}


// Returns null for a null language and for a code outside the table, and start() then loads no
// map. Two codes may share a map: "en" and "pl" both give /emb/us.klayout.
Ref<String> keyboardMapOf(const Ref<String>& lang) {
  static const struct {
    const char* code;
    const char* map;
  } kMaps[] = {{"de", "/emb/de.klayout"}, {"en", "/emb/us.klayout"}, {"pl", "/emb/us.klayout"},
               {"pt", "/emb/pt.klayout"}, {"it", "/emb/it.klayout"}, {"fr", "/emb/fr.klayout"}};
  if (!lang) return nullptr;
  for (const auto& m : kMaps)
    if (lang->view() == m.code) return str(m.map);
  return nullptr;
}

bool hostCloseRequested() { return Sys::command(Sys::kCloseRequest) != 0; }

// The tick reaches the application without holding it: the application
// holds the tick.
class AppTickRelay : public TickTarget {
 public:
  explicit AppTickRelay(const Ref<VortalyApp>& app) : app_(app) {}
  void timerTick() override {
    // The locked reference keeps the application alive during the call; a tick that comes after
    // its end finds nothing to lock and is dropped.
    if (Ref<VortalyApp> a = app_.lock()) a->timerTick();
  }

 private:
  WeakRef<VortalyApp> app_;
};

// The scan wait's way back: on, without a new scan.
class ScanWaitRelay : public WizardPageListener {
 public:
  explicit ScanWaitRelay(const Ref<VortalyApp>& app) : app_(app) {}
  void next() override {
    // With true, checkTypesPage() would ask for another scan and could open the wait again instead
    // of moving on.
    if (Ref<VortalyApp> a = app_.lock()) a->wizardNext(false);
  }

 private:
  WeakRef<VortalyApp> app_;
};

class ImageElementRelay : public ImageElementListener {
 public:
  explicit ImageElementRelay(const Ref<VortalyApp>& app) : app_(app) {}
  void imageElementChosen(const ImageElementChoice& choice) override {
    if (Ref<VortalyApp> a = app_.lock()) a->imageElementChosen(choice);
  }

 private:
  WeakRef<VortalyApp> app_;
};

// The resize offer outlives its answer in a process-wide reference: it
// holds the application weakly.
class ResizePlanRelay : public ResizePlanListener {
 public:
  explicit ResizePlanRelay(const Ref<VortalyApp>& app) : app_(app) {}
  void setResizePlan(bool use, Ref<TList<AreaInfo>> plan, bool cancel) override {
    if (Ref<VortalyApp> a = app_.lock()) a->setResizePlan(use, std::move(plan), cancel);
  }

 private:
  WeakRef<VortalyApp> app_;
};

// Keeps order and length. An entry of -1 becomes 0xFFFFFFFF, the unsigned form of "no partition
// number".
Ref<TVector<u32>> indexVector(const std::vector<s32>& v) {
  Ref<TVector<u32>> out = TVector<u32>::create();
  for (s32 i : v) out->append(static_cast<u32>(i));
  return out;
}

u32 driveIndex(const Ref<Drive>& d) { return static_cast<u32>(KivHW::indexOf(d)); }

// A text of the status panel's source and target rows: the drive's own, or
// of the physical drive a hosted volume lies on.
Ref<String> volumeDriveText(const Ref<Drive>& volume) {
  Ref<Drive> phys = volume->physicalDrive();
  return phys ? driveText(phys, driveIndex(phys)) : driveText(volume, driveIndex(volume));
}

// The label counterpart of volumeDriveText(): a volume without a physical drive is described by
// its kind, not by its place in the drive list.
Ref<String> volumeLabelText(const Ref<Drive>& volume) {
  Ref<Drive> phys = volume->physicalDrive();
  return phys ? driveLabelText(phys, driveIndex(phys)) : driveKindText(volume->infoNumber3(), false);
}

}  // namespace

VortalyApp::VortalyApp() = default;
VortalyApp::~VortalyApp() = default;

Ref<VortalyApp> VortalyApp::instance() { return theApp(); }
void VortalyApp::setInstance(const Ref<VortalyApp>& app) { theApp() = app; }

// Call it on an object already held by a Ref, as startWindowedMode() does, since it hands out
// references to this. The panels are made before their heights are measured, and the wizard is
// reset last, when they all exist.
void VortalyApp::start() {
  App::Guard gui;
  // The build lines are read once per process, however often a window is
  // built (tests build several).
  if (BuildInfo::lineCount() == 0) BuildInfo::init();
  if (Ref<String> map = keyboardMapOf(languageCode())) Keyboard::loadMap(map);
  loadResources();
  KivHW::start();
  pageIndex_ = 0;
  statusData_ = CopyStatusData::create();
  setDialogApplication(Ref<DialogApplication>(this));
  tickForwarder_ = TickForwarder::create(1000, Ref<TickTarget>(new AppTickRelay(Ref<VortalyApp>(this))));

  mainFrame_ = Frame::create(str("Vortaly"), 1 | Frame::kUndecorated);
  mainFrame_->setPosition(Point(0, 0));
  mainFrame_->setSize(Dim(640, 480));
  mainFrame_->setIcon(Res::frameIcon);
  mainContainer_ = Container::create(1, 0x06274E);
  mainFrame_->content()->setLayout(VLayout::create());
  mainFrame_->content()->add(mainContainer_);
  Ref<VLayout> v = VLayout::create();
  v->setAlign(1, 4);
  // A narrow bottom margin leaves the wizard's pages the room they need;
  // the top keeps the control box's close button where the host's close
  // request clicks.
  v->setMargins(10, kTopMargin, 10, kBottomMargin);
  v->setGaps(10, 10);
  mainContainer_->setLayout(v);
  mainContainer_->setPreferredSize(Dim(640, 480));

  banner_ = createBanner(mainFrame_);
  statusPanel_ = StatusPanel::create();
  statusPanel_->setActiveRow(StatusPanel::kTypeRow);
  for (u32 i = 0; i < 4; ++i) statusPanel_->setNote(i, BuildInfo::line(i));
  controlBox_ = ControlBox::create(Ref<ControlBoxListener>(this));
  controlBox_->setMainFrame(mainFrame_);
  scanRelay_ = Ref<WizardPageListener>(new ScanWaitRelay(Ref<VortalyApp>(this)));
  elementRelay_ = Ref<ImageElementListener>(new ImageElementRelay(Ref<VortalyApp>(this)));
  resizeRelay_ = Ref<ResizePlanListener>(new ResizePlanRelay(Ref<VortalyApp>(this)));
  // Laid out top to bottom: banner, status panel, control box.
  if (banner_) mainContainer_->add(banner_);
  // The status panel's band runs the width of the window, as the control
  // box's does.
  const Dim panel = statusPanel_->container()->preferredSize();
  // The width is 640 less the left and right margins of 10, so 620; the height stays the one the
  // panel asked for.
  statusPanel_->container()->setPreferredSize(Dim(640 - 2 * 10, panel.h));
  mainContainer_->add(statusPanel_->container());
  mainContainer_->add(controlBox_->container());
  // The control box takes the height the panels above it leave.
  s32 free = 480 - kTopMargin - kBottomMargin - 2 * 10;
  // free starts at 480 - 10 - 4 - 20 = 446, the 20 being the two gaps between three stacked
  // panels. Without a banner its height is simply not taken off.
  if (banner_) free -= banner_->preferredSize().h;
  free -= statusPanel_->container()->preferredSize().h;
  controlBox_->fitHeight(free);
  mainFrame_->keyListeners()->add(controlBox_->keyListener());
  // The display window's close box asks the same question as the close
  // button.
  closeRequestListener_ = EventListener::of([w = WeakRef<VortalyApp>(Ref<VortalyApp>(this))](const Ref<Event>& e) {
    // Events of another kind that reach this listener are ignored.
    if (!CloseRequestEv::cast(e)) return;
    if (Ref<VortalyApp> a = w.lock()) a->requestExit();
  });
  App::getApp()->closeRequestListeners()->add(closeRequestListener_);
  mainFrame_->show();

  StartupNoticeDialog(mainFrame_);
  resetWizard();
  // The watcher polls a flag of the host, so it runs only when hosted. It starts last, when the
  // frame that clickClose() posts to is in place.
  if (isHostedOnWindows()) {
    Ref<Thd> t = Thd::create(Ref<Exec>(new PowerOffThread()), 8, 0x10000, str("PowerOffThread"));
    t->start();
  }
}

// Starts over with a new configuration and a new worker. Both are connected before resetOptions(),
// resetPages() and resetTypes() run, so that the resets work on the new objects and not on those
// of the previous round.
void VortalyApp::resetWizard() {
  dropFitOffer();
  resizePlanned_ = false;
  pageIndex_ = 0;
  diskIdentityChange_ = false;
  configuration_ = Configuration::create(kOptionCount);
  setOptionNames(configuration_);
  controlBox_->setConfig(configuration_);
  copyWorker_ = CopyWorker::create();
  copyWorker_->setConfiguration(configuration_);
  copyWorker_->resetOptions();
  controlBox_->resetPages();
  pageIndex_ = 0;
  controlBox_->showPage(0);
  statusPanel_->clearSource();
  statusPanel_->clearTarget();
  statusPanel_->clearOptions();
  statusPanel_->clearCopyType();
  statusPanel_->setActiveRow(StatusPanel::kTypeRow);
  controlBox_->resetTypes();
}

// requestExit() asks this before it opens its question, and leave() asks again, because a job may
// have begun while the question was open.
bool VortalyApp::exitBlocked() const {
  return preparing_ || repairing_;
}

void VortalyApp::leave() {
  // Nothing ends while the volumes are being locked or a repair writes
  // the target: its wait dialog is up and the exit waits for it.
  if (exitBlocked()) return;
  // The volumes are given back before the volume administration is stopped.
  releaseVolumesOnce();
  KivHW::stopVolumeAdmin();
  if (isHostedOnWindows()) {
    Sys::command(Sys::kEndProcess, 0);
    return;
  }
  // The boot road: the closing page takes the place of the wizard.
  mainContainer_->remove(controlBox_->container());
  mainContainer_->remove(statusPanel_->container());
  if (!closingPanel_) closingPanel_ = ClosingPanel::create();
  // The index test lets leave() run twice without adding the panel and its spacer a second time.
  if (closingPanel_ && mainContainer_->indexOf(closingPanel_->component().get()) < 0) {
    mainContainer_->add(closingPanel_->component());
    mainContainer_->add(Spacer::create(Dim(0, 40)));
  }
}

// During a running copy the user is asked about aborting that copy instead of about leaving; while
// exitBlocked() holds, the request is dropped without a question.
void VortalyApp::requestExit() {
  if (exitBlocked()) return;
  if (controlBox_->currentPage() == ControlBox::kCopyScreen && copyTaskRunning()) {
    askAbortCopy();
    return;
  }
  ExitConfirmDialog(mainFrame_, Ref<AppDialogListener>(this));
}

// Counts as running from the moment the worker has a task until it reports the end. An error code
// with the top bit set, such as 0x80000001, ends it early; 0x00000001 does not.
bool VortalyApp::copyTaskRunning() {
  if (!copyWorker_ || !copyWorker_->hasTask()) return false;
  // A task refused at its set-up never runs: it has ended.
  if ((copyWorker_->errorCode() & 0x80000000u) != 0) return false;
  return !copyWorker_->isFinished();
}

// ---- the wizard's moves ----

void VortalyApp::wizardNext(bool rescan) {
  // An open resize offer belongs to the step being left. Once it is dropped, setResizePlan()
  // ignores an answer that still arrives.
  dropFitOffer();
  bool pass = true;
  switch (pageIndex_) {
    case 0:
      pass = checkTypesPage(rescan);
      break;
    case 1:
      pass = checkSourcePage();
      break;
    case 2:
      pass = checkTargetPage();
      break;
    case 3:
      pass = checkOptionsPage();
      break;
  }
  // False means either that the page was refused or that its check has moved the index itself, as
  // checkSourcePage() does for an image target.
  if (!pass) return;
  // A step past the last page wraps to page 0. Pages without a case above have no check and always
  // pass.
  pageIndex_ = pageIndex_ + 1 >= ControlBox::kPages ? 0 : pageIndex_ + 1;
  controlBox_->showPage(pageIndex_);
}

// On page 0 it stays there and shows the page again. The page returned to becomes the active
// status row, and what that row said is erased, since the choice is open again.
void VortalyApp::wizardBack() {
  dropFitOffer();
  const u32 src = option(optSrcType), dst = option(optDstType);
  if (pageIndex_ > 0) --pageIndex_;
  controlBox_->showPage(pageIndex_);
  switch (pageIndex_) {
    case 3:
      statusPanel_->setActiveRow(StatusPanel::kOptionsRow);
      statusPanel_->clearOptions();
      break;
    case 2:
      statusPanel_->setActiveRow(StatusPanel::kTargetRow);
      statusPanel_->clearTarget();
      break;
    case 1:
      // With equal source and target types, the switch position of the target page is carried back
      // to the source page, the reverse of what checkSourcePage() does on the way forward.
      if (isHostedOnWindows() && src == dst) {
        if (src == 1)
          controlBox_->setSourceDriveSwitch(controlBox_->targetDriveSwitch());
        else
          controlBox_->setSourcePartitionSwitch(controlBox_->targetPartitionSwitch());
      }
      statusPanel_->setActiveRow(StatusPanel::kSourceRow);
      statusPanel_->clearSource();
      // -1 means no element chosen, so checkSourcePage() will look into the image and ask again.
      copyWorker_->setImageElement(-1);
      break;
    case 0:
      statusPanel_->setActiveRow(StatusPanel::kTypeRow);
      statusPanel_->clearCopyType();
      break;
  }
}

// Writes a progress mark to standard output. The number tells the calling places apart: 98 and
// 102, for instance, stand before and after the options are stored.
void VortalyApp::wizardLines(u32 number) {
  Ref<CharPrinter> out = StdIO::stdOutPrinter();
  out->print(".\\kiv.wizard").print(" : ").print(number).endl();
  out->print("config->optionGet(optSrcType) = ").print(option(optSrcType)).endl();
  out->print("config->optionGet(optDstType) = ").print(option(optDstType)).endl();
}

// ---- page 0: the copy types ----

bool VortalyApp::checkTypesPage(bool rescan) {
  controlBox_->storeTypes();
  const u32 src = option(optSrcType), dst = option(optDstType);
  // A type of 0 is no choice. In the rest of the wizard 1 is a whole drive, 2 a partition and 3 an
  // image.
  if (src == 0 || dst == 0) {
    NoCopyTypeDialog(mainFrame_);
    return false;
  }
  // The pages are reset together with the rescan because they show choices made from the previous
  // drive list.
  if (rescan) {
    KivHW::requestRescan();
    controlBox_->resetPages();
  }
  // The page is refused for now; when the wait is over, scanRelay_ calls wizardNext(false) and
  // this check runs again.
  if (!KivHW::isReady()) {
    ScanWaitDialog(mainFrame_, scanRelay_);
    return false;
  }
  statusPanel_->setCopyType(src, dst);
  statusPanel_->setActiveRow(StatusPanel::kSourceRow);
  wizardLines(432);
  return true;
}

// ---- page 1: the source ----

Ref<BlockDev> VortalyApp::sourceDevice() {
  // Gives the partition for a partition copy with a partition number, otherwise the whole drive,
  // also when the number finds no partition. All ones stands for no number, as with a hosted
  // volume that is a drive of its own.
  Ref<Drive> drive = copyWorker_->sourceDrive();
  if (!drive) return nullptr;
  const u32 part = option(optSrcPartNr);
  if (option(optSrcType) == 2 && part != kAllOnes32)
    if (Ref<DrivePartition> p = drive->partition(part)) return p;
  return drive;
}

Ref<Medium> VortalyApp::sourceMedium() {
  Ref<Drive> drive = copyWorker_->sourceDrive();
  if (!drive) return nullptr;
  const u32 part = option(optSrcPartNr);
  // The medium lies on the drive but begins at the partition's start block; without a partition it
  // covers the whole drive.
  if (option(optSrcType) == 2 && part != kAllOnes32)
    if (Ref<DrivePartition> p = drive->partition(part)) return Medium::create(drive, p->startBlock(), drive->name());
  return Medium::createWhole(drive);
}

void VortalyApp::setSourceEntry(u32 src, const Ref<Drive>& drive) {
  const bool hosted = isHostedOnWindows();
  const u32 part = option(optSrcPartNr);
  const u32 index = driveIndex(drive);
  // The hosted cases without a partition number must come before the general ones for types 2 and
  // 3, which look up drive->partition(part) and need a real number.
  if (src == 1) {
    statusPanel_->setSourceDrive(driveText(drive, index));
  } else if (src == 2 && hosted && part == kAllOnes32) {
    statusPanel_->setSourcePartition(volumeDriveText(drive), partitionText(drive));
  } else if (src == 3 && hosted && part == kAllOnes32) {
    statusPanel_->setSourceImagePart(volumeLabelText(drive), partitionShortText(drive),
                                     imageBaseName(configuration_->getStr(optSrcImageName)));
  } else if (src == 2) {
    statusPanel_->setSourcePartition(driveText(drive, index), imageText(drive->partition(part), part));
  } else if (src == 3) {
    statusPanel_->setSourceImagePart(driveLabelText(drive, index), driveShortText(drive->partition(part), part),
                                     imageBaseName(configuration_->getStr(optSrcImageName)));
  }
}

bool VortalyApp::checkSourcePage() {
  wizardLines(442);
  controlBox_->storeSource();
  const u32 src = option(optSrcType), dst = option(optDstType);
  // Nothing is selected on the page. Image sources share the partition message, because an image
  // is picked from a place on a partition.
  if (controlBox_->sourceDrive() == kAllOnes32) {
    if (src == 1)
      NoSourceDriveDialog(mainFrame_);
    else
      NoSourcePartitionDialog(mainFrame_);
    return false;
  }
  if (!copyWorker_->resolveSource()) return false;
  Ref<Drive> drive = copyWorker_->sourceDrive();
  if (!drive) return false;
  if (src == 3) {
    Ref<ImageDescriptor> image = controlBox_->sourceImage();
    if (!controlBox_->sourceImageComplete() || !image || image->kind() == 3) return false;
  } else if (drive->blockCount() > 0xFFFFFFFFull) {
    // 0xFFFFFFFF blocks still pass and 0x100000000 is the first count refused; with 512-byte
    // blocks the limit is just under 2 TiB. Image sources skip this test, as the drive there
    // merely holds the image.
    DriveTooLargeDialog(mainFrame_);
    return false;
  }
  // An image going to a partition may hold several partitions, of which one has to be picked.
  // After the pick the element is no longer -1, so the second pass through this check skips the
  // block.
  if (src == 3 && dst == 2 && copyWorker_->imageElement() == -1) {
    Ref<ImageDescriptor> image = controlBox_->sourceImage();
    Ref<String> folder = controlBox_->sourceBaseDirectory();
    Ref<CopySourceImage> source;
    if (isHostedOnWindows()) {
      // A volume that is a partition of a listed drive is read by the
      // engine's own file systems, as the copy itself will read it.
      if (isPartitionPlace(drive))
        source = CopySourceImage::create(Medium::createWhole(drive), image->name(), folder);
      else if (drive->w32GetWindowsDriveNr() >= 0)
        source = CopySourceImage::create(static_cast<u32>(drive->w32GetWindowsDriveNr()), image->name(), folder);
    } else {
      const u32 part = option(optSrcPartNr);
      // The offset stays all ones when there is no partition number or the number finds no
      // partition.
      u64 offset = kAllOnes64;
      if (part != kAllOnes32)
        // The absolute start: a logical partition's table entry counts from
        // its own extended boot record.
        if (Ref<DrivePartition> p = drive->partition(part)) offset = p->startBlock();
      source = CopySourceImage::create(Medium::create(drive, offset, drive->name()), image->name(), folder);
    }
    // source stays null for a hosted drive that is neither a listed partition nor has a Windows
    // drive number; the count is then 0 and no question is asked.
    Ref<TList<AreaInfo>> areas = source ? source->analyzeAreas() : nullptr;
    u32 dataAreas = 0;
    if (areas)
      for (const AreaInfo& a : *areas)
        if (a.areaType == kAreaPartition) ++dataAreas;
    if (dataAreas > 1) {
      // The answer goes through elementRelay_ to imageElementChosen(), which stores it and calls
      // wizardNext() again. Until then the wizard stays on this page.
      ListSelectDialog::create(mainFrame_, areas, elementRelay_);
      return false;
    }
    copyWorker_->setImageElement(-1);
  }
  // Reached after the refusals above, so the status row shows a source that has been accepted.
  setSourceEntry(src, drive);
  statusPanel_->setActiveRow(StatusPanel::kTargetRow);
  if (isHostedOnWindows() && src == dst) {
    if (src == 1)
      controlBox_->setTargetDriveSwitch(controlBox_->sourceDriveSwitch());
    else
      controlBox_->setTargetPartitionSwitch(controlBox_->sourcePartitionSwitch());
  }
  if (dst == 3) {
    // The target page needs the image sizes of the source: it is shown when
    // the estimate is done, behind a modal wait that keeps both buttons
    // still, so the index moves on now.
    controlBox_->showDriveInfo(sourceDevice());
    // The index goes from 1 to 2 here, and the false below keeps wizardNext() from raising it once
    // more and passing over the target page.
    ++pageIndex_;
    return false;
  }
  return true;
}

// An index of -1 leaves everything as it was, still on the source page. Otherwise the element and
// its area are stored before the move, because the check reads them. The true asks for no rescan
// here, since only the types page looks at it.
void VortalyApp::imageElementChosen(const ImageElementChoice& choice) {
  if (choice.index == -1) return;
  copyWorker_->setImageElement(choice.index);
  copyWorker_->setImageElementArea(choice.area.tagId);
  wizardNext(true);
}

// ---- page 2: the targets ----

void VortalyApp::setTargetEntry(u32 dst) {
  const bool hosted = isHostedOnWindows();
  Ref<TVector<Ref<Drive>>> targets = copyWorker_->targets();
  // Needs at least one resolved target; checkTargetPage() has made sure of that before it calls.
  Ref<Drive> first = (*targets)[0];
  const std::vector<s32> driveList = copyWorker_->targetDrives(), partList = copyWorker_->targetPartitions();
  Ref<TVector<u32>> drives = indexVector(driveList), parts = indexVector(partList);
  // Without a list of target drives, the index is looked up from the first resolved drive.
  const u32 index = driveList.empty() ? driveIndex(first) : static_cast<u32>(driveList[0]);
  const u32 p = partList.empty() ? kAllOnes32 : static_cast<u32>(partList[0]);
  const bool several = copyWorker_->hasMultipleTargets();
  Ref<String> image = imageBaseName(configuration_->getStr(optDstImageName));
  // Writes the same two texts to the row with or without the image name, so the cases below need
  // not repeat that choice.
  auto place = [&](const Ref<String>& driveText, const Ref<String>& partText) {
    if (dst == 3)
      statusPanel_->setTargetImagePart(driveText, partText, image);
    else
      statusPanel_->setTargetPartition(driveText, partText);
  };
  if (dst == 1) {
    statusPanel_->setTargetDrive(several ? targetListText(drives) : driveText(first, index));
  } else if (several) {
    // Several targets may lie on one drive: drive numbers 0, 0, 1 make two distinct drives. With a
    // single drive its text is shown beside the list of partitions, otherwise the number of drives
    // takes its place.
    const u32 distinct = countDistinct(drives);
    if (distinct == 1) {
      place(driveText(first, index), targetListText2(parts));
    } else {
      Ref<String> count = str(std::to_string(distinct) + " ")->concat(catalogText(63));
      place(count, hosted && p == kAllOnes32 ? letterListText(drives) : partitionListText2(drives, parts));
    }
  } else if (hosted && p == kAllOnes32) {
    if (dst == 2)
      place(volumeDriveText(first), partitionText(first));
    else
      place(volumeLabelText(first), partitionShortText(first));
  } else if (dst == 2) {
    place(driveText(first, index), imageText(first->partition(p), p));
  } else {
    place(driveLabelText(first, index), driveShortText(first->partition(p), p));
  }
}

bool VortalyApp::checkTargetPage() {
  wizardLines(860);
  controlBox_->storeTarget();
  const u32 src = option(optSrcType), dst = option(optDstType);
  auto noTarget = [&] {
    if (dst == 1)
      NoTargetDriveDialog(mainFrame_);
    else
      NoTargetPartitionDialog(mainFrame_);
    return false;
  };
  Ref<TVector<u32>> chosen = controlBox_->targetDrives();
  if (!chosen || chosen->count() == 0) return noTarget();
  // The page holds numbers; this turns them into drives. The list is tested again afterwards
  // because a choice may resolve to nothing.
  if (!copyWorker_->resolveTargets()) return false;
  Ref<TVector<Ref<Drive>>> targets = copyWorker_->targets();
  if (!targets || targets->count() == 0) return noTarget();
  if (dst == 3) {
    if (!controlBox_->targetImageComplete()) return false;
    u32 code = 0;
    if (!controlBox_->checkImageTarget(sourceMedium(), &code)) {
      ImageTargetProblemDialog(mainFrame_, code);
      // Too little room (0x1001) is refused as well: the image would fill
      // the place and the copy fail part way.
      if (code != 0x1000) return false;
    }
  }
  Ref<Drive> first = (*targets)[0];
  if (src != 3 && first && first->blockCount() > 0xFFFFFFFFull) {
    DriveTooLargeDialog(mainFrame_);
    return false;
  }
  if (isHostedOnWindows() && dst != 3) {
    const std::vector<s32> parts = copyWorker_->targetPartitions();
    // Two numbered partitions may lie on the same disk and still be copied one onto the other. If
    // either side has no partition number, sharing a disk is refused below.
    const bool twoPartitions = src == 2 && dst == 2 && copyWorker_->sourcePartition() != -1 && !parts.empty() &&
                               parts[0] != -1;
    Ref<Drive> source = copyWorker_->sourceDrive();
    if (!twoPartitions && source && first && source->sharesDisk(first)) {
      SameDiskDialog(mainFrame_);
      return false;
    }
  }
  setTargetEntry(dst);
  statusPanel_->setActiveRow(StatusPanel::kOptionsRow);
  Configuration& c = *configuration_;
  auto set = [&](u32 id, u64 value) { c.setNum(id, value); };
  if (dst == 3) {
    // Images that are not raw start with both info options on and compression off, and the user
    // may change all three.
    auto commonImage = [&] {
      set(optRawImage, 0);
      set(optStoreDefragInfo, 1);
      set(optStoreResizeInfo, 1);
      c.setEnabled(optStoreDefragInfo, true);
      c.setEnabled(optStoreResizeInfo, true);
      set(optCompress, 0);
      c.setEnabled(optCompress, true);
    };
    if (controlBox_->targetSparsaImage()) {
      set(optSparsa2, 1);
      commonImage();
    } else if (controlBox_->targetRawImage()) {
      set(optSparsa2, 0);
      set(optRawImage, 1);
      set(optStoreDefragInfo, 0);
      set(optStoreResizeInfo, 0);
      // The raw options are set to 0 as well as disabled: disabling alone would leave the 1 from
      // an earlier pass through this page in force.
      c.setEnabled(optStoreDefragInfo, false);
      c.setEnabled(optStoreResizeInfo, false);
      set(optCompress, 0);
      c.setEnabled(optCompress, false);
    } else {
      set(optSparsa2, 0);
      commonImage();
    }
  }
  Ref<CopySource> source = copyWorker_->createCopySources();
  if (src == 3 && controlBox_->sourceImage()) {
    // For an image the source itself decides whether defragmenting is offered; with no source
    // object it is disabled.
    c.setEnabled(optDoDefrag, source && source->canDefrag());
    set(optDoDefrag, 0);
  } else if (src != 3) {
    c.setEnabled(optDoDefrag, true);
    set(optDoDefrag, 0);
  }
  // The defaults go into the configuration before loadOptions() brings it to the options page; the
  // other way round the page would show old values.
  copyWorker_->applyOptionDefaults();
  controlBox_->loadOptions();
  wizardLines(1503);
  return true;
}

// ---- page 3: the options ----

bool VortalyApp::checkOptionsPage() {
  wizardLines(98);
  controlBox_->storeOptions();
  wizardLines(102);
  const u32 src = option(optSrcType), dst = option(optDstType);
  // An area is a pair of sector numbers within its medium; a bound left
  // empty is no number, and reading it as 0 would copy sector 0 alone.
  auto areaFits = [&](u32 startId, u32 endId, u64 size) {
    // Size 0 must be refused here, because size - 1 below would wrap to the largest 64-bit number
    // and let any bounds through.
    if (!controlBox_->optionNumberGiven(startId) || !controlBox_->optionNumberGiven(endId) || size == 0) return false;
    const u64 start = configuration_->optionGet(startId), end = configuration_->optionGet(endId);
    // Both bounds are included: with 100 sectors, 0 to 99 passes and 0 to 100 fails.
    return start <= end && start <= size - 1 && end <= size - 1;
  };
  if (option(optSrcArea) != 0) {
    Ref<Drive> drive = copyWorker_->sourceDrive();
    u64 size = drive ? drive->blockCount() : 0;
    const s32 part = copyWorker_->sourcePartition();
    if (drive && src != 1 && part != -1) {
      Ref<DrivePartition> p = drive->partition(static_cast<u32>(part));
      // A partition that is not found counts as size 0, which areaFits() refuses.
      size = p ? p->blockCount() : 0;
    }
    if (!areaFits(optSrcAreaStart, optSrcAreaEnd, size)) {
      InvalidAreaDialog(mainFrame_);
      return false;
    }
  }
  Ref<TVector<Ref<Drive>>> targets = copyWorker_->targets();
  const std::vector<s32> parts = copyWorker_->targetPartitions();
  if (option(optDstArea) != 0) {
    // The same area is written on every target, so it must lie within the
    // smallest of them.
    u64 smallest = kAllOnes64;
    for (u32 i = 0; targets && i < targets->count(); ++i) {
      Ref<Drive> t = (*targets)[i];
      if (!t) continue;
      u64 size = t->blockCount();
      // A target without a partition number, or beyond the end of the partition list, is measured
      // as a whole drive.
      if (i < parts.size() && parts[i] != -1) {
        Ref<DrivePartition> p = t->partition(static_cast<u32>(parts[i]));
        size = p ? p->blockCount() : 0;
      }
      // Targets of 1000 and 800 sectors leave 800, so 799 is the last end sector accepted.
      if (size < smallest) smallest = size;
    }
    // No target was measured. Left at all ones, the limit would accept nearly any area; 0 makes
    // areaFits() refuse it.
    if (smallest == kAllOnes64) smallest = 0;
    if (!areaFits(optDstAreaStart, optDstAreaEnd, smallest)) {
      InvalidAreaDialog(mainFrame_);
      return false;
    }
  }
  // Sectors of one size never go onto sectors of another, whatever the
  // options: a raw copy would put every sector in the wrong place.
  if ((src == 1 || src == 2) && (dst == 1 || dst == 2)) {
    Ref<Drive> source = copyWorker_->sourceDrive();
    for (u32 i = 0; source && targets && i < targets->count(); ++i) {
      Ref<Drive> t = (*targets)[i];
      // For example, a source with 512-byte blocks is refused for a target with 4096-byte blocks,
      // even if the other targets match.
      if (t && t->blockSize() != source->blockSize()) {
        SectorSizeMismatchDialog(mainFrame_);
        return false;
      }
    }
  }
  copyModeText();
  statusPanel_->setActiveRow(StatusPanel::kRows);
  controlBox_->setTypes(src, dst, targets && targets->count() > 1);
  wizardLines(326);
  // The source against the smallest target; its offer or notice opens over
  // the copy screen, which the wizard shows next.
  resizePlanned_ = false;
  dropFitOffer();
  const FitOutcome fit = checkFit(mainFrame_, copyWorker_, configuration_, resizeRelay_);
  // Only the two offers expect an answer. Keeping the dialog lets dropFitOffer() close it and lets
  // setResizePlan() know that an answer is still wanted.
  if (fit == FitOutcome::kOfferGrow || fit == FitOutcome::kOfferShrink) fitOffer_ = ResizeProblemDialog::current();
  return true;
}

// The field is cleared before the dialog closes, so an answer caused by the closing itself finds
// no offer and is ignored.
void VortalyApp::dropFitOffer() {
  Ref<ResizeProblemDialog> offer = fitOffer_;
  fitOffer_ = nullptr;
  if (offer && offer->dialog() && offer->dialog()->isShown()) offer->dialog()->close();
}

void VortalyApp::setResizePlan(bool use, Ref<TList<AreaInfo>> plan, bool cancel) {
  // The offer is not modal: the wizard may have moved on, or the copy been
  // started, before an answer comes; that answer is no longer asked for.
  if (!fitOffer_) return;
  // Cleared before wizardBack(), whose own dropFitOffer() then has nothing to close.
  fitOffer_ = nullptr;
  if (cancel) {
    copyWorker_->setResizePlan(false, nullptr);
    resizePlanned_ = false;
    wizardBack();
    return;
  }
  // plan is tested here because the next line moves it away. Agreeing without a plan does not
  // count as a planned resize.
  if (use && plan) resizePlanned_ = true;
  copyWorker_->setResizePlan(use, std::move(plan));
}

// Catalog text 81 stands for an option that is set, 82 for one that is 0. An image target shows
// optSparsa2, drives and partitions show optSparsa, and restoring an image shows neither.
void VortalyApp::copyModeText() {
  auto onOff = [&](u32 id) { return catalogText(option(id) != 0 ? 81 : 82); };
  Ref<String> text = str("Pellow=")->concat(onOff(optPellow))->concat("  |  ")->concat("Brisola=")
                         ->concat(onOff(optBrisola))->concat("  |  ")->concat(catalogText(39))->concat("=")
                         ->concat(onOff(optVerify));
  const u32 src = option(optSrcType), dst = option(optDstType);
  if (dst == 3)
    text = text->concat("  |  ")->concat("Sparsa")->concat("=")->concat(onOff(optSparsa2));
  else if (src != 3)
    text = text->concat("  |  ")->concat("Sparsa")->concat("=")->concat(onOff(optSparsa));
  statusPanel_->setOptionsText(text);
}

// The volumes are released first, while the drive list and the worker of the finished round are
// still there; the two calls after it replace them.
void VortalyApp::restartWizard() {
  releaseVolumesOnce();
  KivHW::reset();
  resetWizard();
}

void startWindowedMode() {
  App::Guard gui;
  Ref<VortalyApp> app(new VortalyApp());
  // Set before start(), because the watcher thread started there finds the application through
  // instance(). This reference also keeps it alive after the local one ends.
  VortalyApp::setInstance(app);
  app->start();
}

// ---- the close-request watcher ----

bool PowerOffThread::poll() {
  // A probe, when set, takes the place of the question to the host.
  const bool requested = probe_ ? probe_() : hostCloseRequested();
  // The host's flag stays set once raised: one request, one click.
  if (!requested || answered_) return false;
  // Returns true once, for the poll that made the click; later polls return false however long the
  // flag stays up.
  answered_ = true;
  clickClose();
  return true;
}

// Runs on the watcher thread, hence the guard. The request takes the road of a real click: move,
// press and release are posted in that order at a fixed point, so the close button has to stay
// under that point.
void PowerOffThread::clickClose() {
  App::Guard gui;
  Ref<VortalyApp> app = VortalyApp::instance();
  Ref<Frame> frame = app ? app->mainFrame() : nullptr;
  if (!frame) return;
  const Point at(VortalyApp::kCloseClickX, VortalyApp::kCloseClickY);
  for (u32 type : {MouseEv::kMove, MouseEv::kPress, MouseEv::kRelease})
    frame->post(0, MouseEv::create(type, at, Point(0, 0), 0, Sys::info(Sys::kTick)));
}

u32 PowerOffThread::run() {
  // The pause comes first, so a cancellation is noticed after at most one pause and one poll.
  while (!Thd::cancelled()) {
    Thd::sleep(200);
    poll();
  }
  return 0;
}

// ---- background calls ----

Ref<Thd> BackgroundCall::launch(const Ref<BackgroundCall>& call) {
  Ref<Thd> t = Thd::create(call, 8, 0x10000);
  // When the start fails, work and completion are both over before launch() returns, so callers
  // must be ready for done_ to run inside this call.
  if (!t->start()) {
    // No thread: the work runs here, so that its completion still comes.
    call->run();
  }
  return t;
}

// The work runs without the guard, so a long job on its own thread does not hold up the window.
// The guard is taken just for the completion, which may then touch the user interface.
u32 BackgroundCall::run() {
  work_();
  App::Guard gui;
  done_();
  return 0;
}

}  // namespace Orvane14
