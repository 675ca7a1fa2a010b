// The banner at the top of the main window. Any mouse event on it opens
// the version information, which the control box also opens for its key.
#pragma once

#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

namespace Orvane14 {

// Listens to the banner's mouse events; `frame` is the parent of the
// dialog it opens. It holds the frame weakly: the frame holds the banner.
class BannerListener : public virtual Object, public EventListener {
 public:
  static Ref<BannerListener> create(const Ref<Frame>& frame);
  void handle(const Ref<Event>& e) override;
  Ref<Frame> frame() const { return frame_.lock(); }

 private:
  explicit BannerListener(const Ref<Frame>& frame) : frame_(frame) {}
  WeakRef<Frame> frame_;
};

// Builds the banner (one picture in a row) and keeps it, its picture and
// its listener in the process-wide references below; answers the banner.
Ref<Comp> createBanner(const Ref<Frame>& frame);

// Opens the version information with the banner's frame as parent; does
// nothing before a banner was built or once its frame is gone.
void showVersionInfo();

namespace Banner {
extern Ref<Container> component;
extern Ref<ImageField> picture;
extern Ref<BannerListener> listener;
}  // namespace Banner

}  // namespace Orvane14
