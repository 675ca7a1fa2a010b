#include "wizard/banner.h"

#include "app/resources.h"
#include "dialogs/messagedialogs.h"
#include "platform/gui/layout.h"

namespace Orvane14 {

namespace Banner {
Ref<Container> component;
Ref<ImageField> picture;
Ref<BannerListener> listener;
}  // namespace Banner

Ref<BannerListener> BannerListener::create(const Ref<Frame>& frame) {
  return Ref<BannerListener>(new BannerListener(frame));
}

void BannerListener::handle(const Ref<Event>& e) {
  // A press only: the pointer entering, moving and leaving and the
  // release are mouse events too, and each would open the information
  // again (three times for one click, once more for every move).
  Ref<MouseEv> m = MouseEv::cast(e);
  if (m && m->type() == MouseEv::kPress) showVersionInfo();
}

Ref<Comp> createBanner(const Ref<Frame>& frame) {
  Ref<Container> c = Container::create();
  c->setLayout(HLayout::create());
  Ref<ImageField> picture = ImageField::create(Res::banner);
  picture->setMargins(0, 0, 0, 0);
  picture->setAlign(0, 0);
  c->add(picture);
  Ref<BannerListener> listener = BannerListener::create(frame);
  // A click on the picture reaches its own listeners only: the banner's
  // listener hears the picture's mouse events and the component's.
  c->mouseListeners()->add(listener);
  picture->mouseListeners()->add(listener);
  Banner::component = c;
  Banner::picture = picture;
  Banner::listener = listener;
  return c;
}

void showVersionInfo() {
  if (!Banner::listener) return;
  if (Ref<Frame> frame = Banner::listener->frame()) VersionInfoDialog(frame);
}

}  // namespace Orvane14
