// The wizard frame of the main window: a header (page icon and title, help
// and close buttons), the page area with the current page, and the button
// row (back, start or abort, next) with the links between the two copy-type
// choosers. It decides nothing about the copy: buttons and keys go to the
// application through ControlBoxListener, whose page checks move the pages.
#pragma once

#include "app/configuration.h"
#include "imaging/places/imagedescriptor.h"
#include "engine/io/medium.h"
#include "platform/gui/comp.h"
#include "platform/gui/stddialog.h"
#include "platform/gui/widgets.h"
#include "wizard/copypairchooser.h"
#include "wizard/copyprogresspanel.h"
#include "wizard/copytypechooser.h"
#include "wizard/copytypeint.h"
#include "wizard/driveinfojob.h"
#include "wizard/driveselector.h"
#include "wizard/imageselector.h"
#include "wizard/optionspanel.h"
#include "wizard/pagelisteners.h"
#include "wizard/partselector.h"

namespace Orvane14 {

// How the control box reaches the application, in slot order.
class ControlBoxListener : public virtual Object {
 public:
  virtual void next() = 0;
  virtual void wizardBack() = 0;
  // The copy screen's start button while no copy runs.
  virtual void startRequested() = 0;
  virtual void askAbortCopy() = 0;
  virtual void unused() {}
  // The close button, Esc, and the host's close request.
  virtual void requestExit() = 0;
  // Whether the copy task of the current pass has started and not ended:
  // the animation may stand still while a paused task waits.
  virtual bool copyTaskRunning() = 0;
};

class ControlBox : public ContainerInt, public EventListener, public PageOwner, public EstimateListener {
 public:
  static constexpr u32 kPages = 5, kCopyScreen = 4, kNoPage = kAllOnes32;
  static Ref<ControlBox> create(const Ref<ControlBoxListener>& listener);
  ~ControlBox() override;

  // The whole control box, for the main window.
  Ref<Container> container() override { return top_; }

  virtual void setConfig(const Ref<Configuration>& config);
  virtual u32 currentPage() const { return page_; }
  virtual void showPage(u32 n);
  virtual void setProgressText(u32 row, const Ref<String>& text);
  virtual void setProgressNumber(u32 row, u64 value);
  virtual void clearProgressRow(u32 row);
  virtual void setProgressPercent(u32 percent);
  virtual void clearProgressPercent();
  virtual bool isCopyRunning();
  virtual void copyStarted();
  virtual void stopAnimation();
  virtual void startAnimation();
  virtual void copyStopped();
  virtual void setProgressMessage(const Ref<String>& text);
  // Drops the pages of source and target; they are built anew when shown.
  virtual void resetPages();
  // The show-volumes (drive pages) and show-partitions (partition pages)
  // switches, while the page of that type is the one in use.
  virtual bool sourceDriveSwitch();
  virtual void setSourceDriveSwitch(bool on);
  virtual bool targetDriveSwitch();
  virtual void setTargetDriveSwitch(bool on);
  virtual bool sourcePartitionSwitch();
  virtual void setSourcePartitionSwitch(bool on);
  virtual bool targetPartitionSwitch();
  virtual void setTargetPartitionSwitch(bool on);
  // The copy-type chooser becomes the one in use, with no types chosen.
  virtual void resetTypes();
  // The pages' choices into the configuration, and the options back.
  virtual void storeTypes();
  virtual void storeSource();
  virtual void storeTarget();
  virtual void storeOptions();
  virtual void loadOptions();
  // The image-size estimate of the source behind a modal wait dialog; the
  // target image page is shown when it is done.
  virtual void showDriveInfo(const Ref<BlockDev>& drive);
  virtual bool sourceImageComplete();
  virtual bool targetImageComplete();
  virtual bool checkImageTarget(const Ref<Medium>& source, u32* code);
  // The image chosen on the source page; none before the image pages exist.
  virtual Ref<ImageDescriptor> sourceImage();
  virtual bool targetRawImage();
  virtual bool targetSparsaImage();
  virtual void setTypes(u32 source, u32 target, bool severalTargets);
  virtual bool animationFlag();
  virtual void setAnimationFlag(bool on);
  virtual void selectSource(u32 index);
  // Drive-database index of the source page's drive; -1 for none.
  virtual u32 sourceDrive();
  virtual Ref<TVector<u32>> targetDrives();
  virtual Ref<String> targetBaseDirectory();
  virtual Ref<String> sourceBaseDirectory();
  virtual void showPairChooser();
  virtual void showTypeChooser();
  virtual void types(u32* source, u32* target);
  virtual Ref<String> sourceImageName();
  virtual void selectTarget(u32 index);
  virtual Ref<String> targetImageName();
  virtual u32 sourcePartition();
  virtual void selectSourcePartition(u32 index);
  virtual void selectTargetPartition(u32 index);
  virtual Ref<TVector<u32>> targetPartitions();
  virtual u64 optionValue(u32 id);
  virtual void setOptionValue(u32 id, u64 value);
  virtual void setOptionEnabled(u32 id, bool on);
  virtual bool isOptionEnabled(u32 id);
  // Whether a number field of the options page holds a number: an empty
  // field reads as 0, which is a bound of its own. True without the page.
  virtual bool optionNumberGiven(u32 id);
  // The help window at the topic of the page shown and its copy type (the
  // help button and F1).
  virtual void showHelp();
  // The topic file of a page for these copy types; the list of topics for
  // a page or type that has none of its own.
  static const char* helpTopic(u32 page, u32 source, u32 target);

  // ---- PageOwner: a page's selection changed ----
  void selectionChanged() override;
  // ---- EstimateListener: the source's estimates are done ----
  void estimatesReady() override;

  // The window the box's own dialogs belong to.
  void setMainFrame(const Ref<Frame>& frame) { frame_ = frame; }
  // The wait dialog of the running estimate (null when none was shown).
  Ref<StdDialog> estimateDialog() const { return estimateDialog_; }

  // Gives the box this height in its window: the page area takes what the
  // header and the button row leave.
  void fitHeight(s32 height);

  // Buttons and keys.
  void handle(const Ref<Event>& e) override;

  // For the application and tests.
  Ref<TextButton> backButton() const { return back_; }
  Ref<TextButton> startButton() const { return start_; }
  Ref<TextButton> nextButton() const { return next_; }
  Ref<ImageButton> helpButton() const { return help_; }
  Ref<ImageButton> closeButton() const { return close_; }
  Ref<Label> title() const { return title_; }
  Ref<Container> pageArea() const { return pageArea_; }
  Ref<Link> typeLink() const { return typeLink_; }
  Ref<Link> pairLink() const { return pairLink_; }
  Ref<CopyTypeInt> chooser() const { return chooser_; }
  Ref<CopyTypeChooser> typeChooser() const { return typeChooser_; }
  Ref<CopyPairChooser> pairChooser() const { return pairChooser_; }
  Ref<CopyProgressPanel> progress() const { return progress_; }
  Ref<DriveSelector> sourceDrives() const { return sourceDrives_; }
  Ref<DriveSelector> targetDrivesPage() const { return targetDrives_; }
  Ref<PartSelector> sourceParts() const { return sourceParts_; }
  Ref<PartSelector> targetParts() const { return targetParts_; }
  Ref<ImageSelector> sourceImages() const { return sourceImages_; }
  Ref<ImageSelector> targetImages() const { return targetImages_; }
  Ref<OptionsPanel> options() const { return options_; }
  // The box's key handler, for the window that holds it: keys reach the
  // focused component and the window, never the box's containers.
  Ref<EventListener> keyListener() const { return relay_; }

 private:
  explicit ControlBox(const Ref<ControlBoxListener>& listener);
  void buildLayout();
  void buildHeader();
  void buildPageArea();
  void buildButtonRow();
  Ref<Comp> pageObject(u32 n);
  void removeLinks();
  void createPages();
  void excludeSource();
  bool pageReady(u32 n);
  u32 sourceType() { return chooser_->getSrcType(); }
  u32 targetType() { return chooser_->getDstType(); }

  Ref<TextButton> back_, start_, next_;
  Ref<ImageButton> help_, close_;
  Ref<Label> title_;
  Ref<ImageField> titleIcon_;
  Ref<Container> top_, header_, pageArea_, buttonRow_;
  Ref<CopyPairChooser> pairChooser_;
  Ref<CopyTypeChooser> typeChooser_;
  Ref<CopyTypeInt> chooser_;
  Ref<DriveSelector> sourceDrives_, targetDrives_;
  Ref<PartSelector> sourceParts_, targetParts_;
  Ref<ImageSelector> sourceImages_, targetImages_;
  Ref<OptionsPanel> options_;
  // The pages hold their owner weakly, the estimate job its listener
  // strongly: both reach the box through this relay, which holds it weakly.
  Ref<PageOwner> ownerRelay_;
  Ref<EstimateListener> estimateRelay_;
  Ref<StdDialog> estimateDialog_;
  Ref<DriveInfoJob> estimateJob_;
  Ref<BlockDev> estimateDrive_;
  Ref<Frame> frame_;
  Ref<CopyProgressPanel> progress_;
  Ref<Link> typeLink_, pairLink_;
  Ref<EventListener> typeLinkListener_, pairLinkListener_, relay_;
  u32 page_ = kNoPage;
  WeakRef<ControlBoxListener> listener_;
  bool abortRequested_ = false;
  Ref<Configuration> config_;
};

}  // namespace Orvane14
