#include "window/vortalyapp.h"

#include "app/buildinfo.h"
#include "app/entry.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "dialogs/messagedialogs.h"
#include "wizard/banner.h"
#include "platform/core/sys.h"
#include "platform/gui/input.h"
#include "platform/gui/layout.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

Ref<VortalyApp>& theApp() {
  static Ref<VortalyApp> app;
  return app;
}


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
    if (Ref<VortalyApp> a = app_.lock()) a->timerTick();
  }

 private:
  WeakRef<VortalyApp> app_;
};

}  // namespace

VortalyApp::VortalyApp() = default;
VortalyApp::~VortalyApp() = default;

Ref<VortalyApp> VortalyApp::instance() { return theApp(); }
void VortalyApp::setInstance(const Ref<VortalyApp>& app) { theApp() = app; }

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
  v->setMargins(10, 10, 10, 10);
  v->setGaps(10, 10);
  mainContainer_->setLayout(v);
  mainContainer_->setPreferredSize(Dim(640, 480));

  banner_ = createBanner(mainFrame_);
  statusPanel_ = StatusPanel::create();
  statusPanel_->setActiveRow(StatusPanel::kTypeRow);
  for (u32 i = 0; i < 4; ++i) statusPanel_->setNote(i, BuildInfo::line(i));
  controlBox_ = ControlBox::create(Ref<ControlBoxListener>(this));
  // Laid out top to bottom: banner, status panel, control box.
  if (banner_) mainContainer_->add(banner_);
  // The status panel's band runs the width of the window, as the control
  // box's does.
  const Dim panel = statusPanel_->container()->preferredSize();
  statusPanel_->container()->setPreferredSize(Dim(640 - 2 * 10, panel.h));
  mainContainer_->add(statusPanel_->container());
  mainContainer_->add(controlBox_->container());
  // The control box takes the height the panels above it leave.
  s32 free = 480 - 4 * 10;
  if (banner_) free -= banner_->preferredSize().h;
  free -= statusPanel_->container()->preferredSize().h;
  controlBox_->fitHeight(free);
  mainFrame_->keyListeners()->add(controlBox_->keyListener());
  // The display window's close box asks the same question as the close
  // button.
  closeRequestListener_ = EventListener::of([w = WeakRef<VortalyApp>(Ref<VortalyApp>(this))](const Ref<Event>& e) {
    if (!CloseRequestEv::cast(e)) return;
    if (Ref<VortalyApp> a = w.lock()) a->requestExit();
  });
  App::getApp()->closeRequestListeners()->add(closeRequestListener_);
  mainFrame_->show();

  StartupNoticeDialog(mainFrame_);
  resetWizard();
  if (isHostedOnWindows()) {
    Ref<Thd> t = Thd::create(Ref<Exec>(new PowerOffThread()), 8, 0x10000, str("PowerOffThread"));
    t->start();
  }
}

void VortalyApp::resetWizard() {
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

bool VortalyApp::exitBlocked() const {
  return preparing_ || repairing_;
}

void VortalyApp::leave() {
  // Nothing ends while the volumes are being locked or a repair writes
  // the target: its wait dialog is up and the exit waits for it.
  if (exitBlocked()) return;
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
  if (closingPanel_ && mainContainer_->indexOf(closingPanel_->component().get()) < 0) {
    mainContainer_->add(closingPanel_->component());
    mainContainer_->add(Spacer::create(Dim(0, 40)));
  }
}

void VortalyApp::requestExit() {
  if (exitBlocked()) return;
  if (controlBox_->currentPage() == ControlBox::kCopyScreen && copyTaskRunning()) {
    askAbortCopy();
    return;
  }
  ExitConfirmDialog(mainFrame_, Ref<AppDialogListener>(this));
}

bool VortalyApp::copyTaskRunning() {
  if (!copyWorker_ || !copyWorker_->hasTask()) return false;
  // A task refused at its set-up never runs: it has ended.
  if ((copyWorker_->errorCode() & 0x80000000u) != 0) return false;
  return !copyWorker_->isFinished();
}

void VortalyApp::wizardBack() {
  if (pageIndex_ == 0) return;
  --pageIndex_;
  controlBox_->showPage(pageIndex_);
}

void VortalyApp::wizardNext(bool) {
  // The page checks come with the pages of source, target and options;
  // until then next moves on by one page.
  if (pageIndex_ + 1 >= ControlBox::kPages) return;
  ++pageIndex_;
  controlBox_->showPage(pageIndex_);
}

void VortalyApp::restartWizard() {
  releaseVolumesOnce();
  KivHW::reset();
  resetWizard();
}

void startWindowedMode() {
  App::Guard gui;
  Ref<VortalyApp> app(new VortalyApp());
  VortalyApp::setInstance(app);
  app->start();
}

// ---- the close-request watcher ----

bool PowerOffThread::poll() {
  const bool requested = probe_ ? probe_() : hostCloseRequested();
  // The host's flag stays set once raised: one request, one click.
  if (!requested || answered_) return false;
  answered_ = true;
  clickClose();
  return true;
}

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
  while (!Thd::cancelled()) {
    Thd::sleep(200);
    poll();
  }
  return 0;
}

// ---- background calls ----

Ref<Thd> BackgroundCall::launch(const Ref<BackgroundCall>& call) {
  Ref<Thd> t = Thd::create(call, 8, 0x10000);
  if (!t->start()) {
    // No thread: the work runs here, so that its completion still comes.
    call->run();
  }
  return t;
}

u32 BackgroundCall::run() {
  work_();
  App::Guard gui;
  done_();
  return 0;
}

}  // namespace Orvane14
