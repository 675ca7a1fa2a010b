// The one application object of the windowed mode: the main window with
// its banner, status panel and control box, the current wizard pass (its
// configuration and copy worker), the close-request watcher and the
// background calls whose completions run under the GUI lock.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "app/configuration.h"
#include "app/copyworker.h"
#include "app/formatjob.h"
#include "platform/core/thread.h"
#include "platform/gui/stddialog.h"
#include "platform/gui/win.h"
#include "app/mbrhelperworker.h"
#include "bootrepair/mbrhelper.h"
#include "dialogs/appdialoglistener.h"
#include "dialogs/copystatusdata.h"
#include "dialogs/copystatusreport.h"
#include "dialogs/copysummarydialog.h"
#include "dialogs/listselectdialog.h"
#include "dialogs/mbrdialoglistener.h"
#include "dialogs/mbrhelperwaitdialog.h"
#include "dialogs/messagedialogs.h"
#include "dialogs/resizeproblemdialog.h"
#include "wizard/closingpanel.h"
#include "wizard/statuspanel.h"
#include "wizard/tickforwarder.h"
#include "wizard/controlbox.h"
#include "wizard/pagelisteners.h"

namespace Orvane14 {

class VortalyApp : public virtual Object,
                   public ControlBoxListener,
                   public TickTarget,
                   public DialogApplication,
                   public MbrDialogListener,
                   public ImageElementListener,
                   public ResizePlanListener {
 public:
  VortalyApp();
  ~VortalyApp() override;

  // The process-wide application; null before the entry created it.
  static Ref<VortalyApp> instance();
  static void setInstance(const Ref<VortalyApp>& app);
  Ref<Frame> mainFrame() const { return mainFrame_; }

  // Builds and shows the main window under the GUI lock and returns.
  virtual void start();
  // A new wizard pass: new configuration and worker, page 0.
  void resetWizard();

  // ---- ControlBoxListener ----
  void next() override { wizardNext(true); }
  void wizardBack() override;
  void startRequested() override { startCopyRequest(); }
  void askAbortCopy() override;
  void requestExit() override;
  bool copyTaskRunning() override;

  // ---- the wizard's moves and the checks of the pages they leave ----
  bool checkTypesPage(bool rescan);
  bool checkSourcePage();
  bool checkTargetPage();
  bool checkOptionsPage();
  // The options text of the status panel.
  void copyModeText();

  // ---- ImageElementListener: the data partition of a restore ----
  void imageElementChosen(const ImageElementChoice& choice) override;

  // ---- ResizePlanListener: the resize offer's answer ----
  // The plan goes to the worker; a cancelled offer goes one page back. Only
  // the answer of the offer still awaited counts.
  void setResizePlan(bool use, Ref<TList<AreaInfo>> plan, bool cancel) override;
  bool resizePlanned() const { return resizePlanned_; }
  // The resize offer whose answer is awaited, null when none.
  Ref<ResizeProblemDialog> fitOffer() const { return fitOffer_; }

  // ---- TickTarget ----
  void timerTick() override;

  // ---- AppDialogListener ----
  void dialogStartCopy(bool checkReadLock, bool checkWriteLock) override;
  void terminateCopy() override;
  void resumeCopy() override;
  void confirmAbortAfterCopy() override { terminateCopy(); }
  void declineAbortAfterCopy() override { resumeCopy(); }
  void openStatusReport() override;
  void restartWizard() override;
  void leave() override;
  void finishCopy() override { copyFinished(); }
  void removeMediaAndFinish() override;
  void mbrOptions(bool showDialog, bool skipRepair) override;

  // ---- the copy flow ----
  virtual void startCopyRequest() { showCopySummary(); }
  virtual void showCopySummary();
  void startCopy() override;
  void postCopyStep() override;
  virtual void copyFinished();
  virtual void showMemoryInfo();
  virtual void progressTick();
  virtual void wizardNext(bool rescan);
  void stopCopy(bool resume) override;
  void copyEnded(bool wipe) override;
  void showStatusTable(const Ref<Frame>& parent) override;
  // The image page's format request, kept for the question's yes.
  void setFormatDrives(const std::vector<u32>& drives, const std::vector<u32>& partitions) override;
  void startFormat() override;
  void w32PrepareCopy(bool checkReadLock, bool checkWriteLock);
  void appletW32PrepareCopy();
  void appletW32PrepareCopyFinished();
  void dialogExecuteMbrHelper(MbrHelperOptions opts, bool winAlert) override;
  virtual void mbrHelperFinished();
  // The options dialog was cancelled: no repair, then the report.
  void statusReport() override;
  Ref<CopyStatusData> statusData() const { return statusData_; }
  Ref<MbrHelperWorker> mbrWorker() const { return mbrWorker_; }
  // The running or last format job.
  Ref<FormatJob> formatJob() const { return formatJob_; }

  // ---- for tests and the pages ----
  Ref<ControlBox> controlBox() const { return controlBox_; }
  Ref<StatusPanel> statusPanel() const { return statusPanel_; }
  Ref<Comp> banner() const { return banner_; }
  Ref<Container> mainContainer() const { return mainContainer_; }
  Ref<CopyWorker> copyWorker() const { return copyWorker_; }
  Ref<Configuration> configuration() const { return configuration_; }
  Ref<TickForwarder> tickForwarder() const { return tickForwarder_; }
  u32 pageIndex() const { return pageIndex_; }
  // Whether leaving the program is refused right now (locks or a repair
  // are under way behind their wait dialogs).
  bool exitBlocked() const;

  // Where the close request of the host clicks: over the control box's
  // close button.
  static constexpr s32 kCloseClickX = 610, kCloseClickY = 210;

 private:
  bool isSet(u32 id) const;
  u32 option(u32 id) const;
  CopySummary copySummary();
  TargetLines targetLines();
  Ref<String> bufferText();
  bool copyHasEnded();
  void endCopy();
  void fillStatusData();
  void releaseVolumesOnce();
  void leavePause();
  MbrHelperOptions recommendedRepair(MbrHelperOptions* mask);
  void recommendPartitionSettings(MbrHelperOptions* opts, MbrHelperOptions* mask);
  // The medium a copy to an image reads, for the estimate and the target
  // check: the source drive, or its partition for a partition source.
  Ref<BlockDev> sourceDevice();
  Ref<Medium> sourceMedium();
  void wizardLines(u32 number);
  void setSourceEntry(u32 src, const Ref<Drive>& drive);
  void setTargetEntry(u32 dst);
  // Closes the resize offer left open: its answer would no longer apply.
  void dropFitOffer();

  Ref<CopyWorker> copyWorker_;
  Ref<Frame> mainFrame_;
  Ref<Container> mainContainer_;
  Ref<Comp> banner_;
  Ref<StatusPanel> statusPanel_;
  Ref<ControlBox> controlBox_;
  Ref<TickForwarder> tickForwarder_;
  Ref<ClosingPanel> closingPanel_;
  Ref<StdDialog> prepareWaitDialog_;
  Ref<MbrHelperWaitDialog> mbrWaitDialog_;
  Ref<MbrHelperWorker> mbrWorker_;
  Ref<CopyStatusData> statusData_;
  bool preparing_ = false, repairing_ = false;
  bool volumesReleased_ = false;
  u32 shownRunningError_ = 0;
  u32 pageIndex_ = 0;
  bool disksWiped_ = false;
  bool resizePlanned_ = false;
  // From a copy's end until its report: the end's questions, the wipe and
  // the boot repair act on that copy's targets, which a second copy must
  // not write meanwhile.
  bool copyEnded_ = false;
  Ref<ResizeProblemDialog> fitOffer_;
  bool winAlert_ = false;
  std::array<u8, 4> oldDiskSignature_{};
  u32 copyStartTick_ = 0;
  u32 pauseTick_ = 0;
  Ref<Configuration> configuration_;
  bool diskIdentityChange_ = false;
  Ref<EventListener> closeRequestListener_;
  // The scan wait and the list of image partitions answer through these;
  // they hold the application weakly.
  Ref<WizardPageListener> scanRelay_;
  Ref<ImageElementListener> elementRelay_;
  // The targets of the format request and its job.
  std::vector<u32> formatDrives_, formatPartitions_;
  Ref<FormatJob> formatJob_;
  Ref<ResizePlanListener> resizeRelay_;
};

// Watches for the host's close request and turns each one into one click
// of the main window at the close button.
class PowerOffThread : public Exec {
 public:
  // `closeRequested` answers whether the host asked to close; the flag is
  // sticky, so a request counts once, when it first appears.
  using Probe = bool (*)();
  explicit PowerOffThread(Probe closeRequested = nullptr) : probe_(closeRequested) {}
  u32 run() override;
  // One pass of the loop without the sleep: clicks once for a new request.
  // True when it clicked.
  bool poll();
  static void clickClose();

 private:
  Probe probe_;
  bool answered_ = false;
};

// Runs a work operation on a thread of its own, then the completion under
// the GUI lock. Both forms: one object for work and completion, or two.
class BackgroundCall : public Exec {
 public:
  template <class W, class R, class C>
  static Ref<Thd> start(const Ref<W>& work, R (W::*workOp)(), const Ref<C>& done, void (C::*doneOp)()) {
    Ref<BackgroundCall> call(new BackgroundCall(
        [work, workOp] { ((*work).*workOp)(); }, [done, doneOp] { ((*done).*doneOp)(); }));
    return launch(call);
  }
  template <class W>
  static Ref<Thd> start(const Ref<W>& target, void (W::*workOp)(), void (W::*doneOp)()) {
    return start<W, void, W>(target, workOp, target, doneOp);
  }
  u32 run() override;

 private:
  BackgroundCall(std::function<void()> work, std::function<void()> done)
      : work_(std::move(work)), done_(std::move(done)) {}
  static Ref<Thd> launch(const Ref<BackgroundCall>& call);
  std::function<void()> work_, done_;
};

}  // namespace Orvane14
