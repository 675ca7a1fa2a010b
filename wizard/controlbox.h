// The wizard frame of the main window: a header (page icon and title, help
// and close buttons), the page area with the current page, and the button
// row (back, start or abort, next) with the links between the two copy-type
// choosers. It decides nothing about the copy: buttons and keys go to the
// application through ControlBoxListener, whose page checks move the pages.
#pragma once

#include "app/configuration.h"
#include "imaging/places/imagedescriptor.h"
#include "platform/gui/comp.h"
#include "platform/gui/widgets.h"
#include "wizard/copypairchooser.h"
#include "wizard/copyprogresspanel.h"
#include "wizard/copytypechooser.h"
#include "wizard/copytypeint.h"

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

class ControlBox : public ContainerInt, public EventListener {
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
  // The copy-type chooser becomes the one in use, with no types chosen.
  virtual void resetTypes();
  virtual void setTypes(u32 source, u32 target, bool severalTargets);
  virtual void types(u32* source, u32* target);
  // The image chosen on the source page; none before the image pages exist.
  virtual Ref<ImageDescriptor> sourceImage() { return nullptr; }
  virtual bool animationFlag();
  virtual void setAnimationFlag(bool on);
  virtual void showPairChooser();
  virtual void showTypeChooser();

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

  Ref<TextButton> back_, start_, next_;
  Ref<ImageButton> help_, close_;
  Ref<Label> title_;
  Ref<ImageField> titleIcon_;
  Ref<Container> top_, header_, pageArea_, buttonRow_;
  Ref<CopyPairChooser> pairChooser_;
  Ref<CopyTypeChooser> typeChooser_;
  Ref<CopyTypeInt> chooser_;
  // Pages 1 to 3 are built by later work; until then each is a plain page.
  Ref<Container> standInPages_[3];
  Ref<CopyProgressPanel> progress_;
  Ref<Link> typeLink_, pairLink_;
  Ref<EventListener> typeLinkListener_, pairLinkListener_, relay_;
  u32 page_ = kNoPage;
  WeakRef<ControlBoxListener> listener_;
  bool abortRequested_ = false;
  Ref<Configuration> config_;
};

}  // namespace Orvane14
