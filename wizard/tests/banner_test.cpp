// The banner: its picture, and any mouse event on it (not only a click)
// opens the version information over its frame; other events do not.
#include <gtest/gtest.h>

#include <vector>

#include "wizard/banner.h"
#include "wizard/tests/mainwindow_fixture.h"

namespace Orvane14 {
namespace {

class RecordingOpener : public VersionInfoOpener {
 public:
  void openVersionInfo(const Ref<Frame>& parent) override { parents.push_back(parent); }
  std::vector<Ref<Frame>> parents;
};

struct OpenerInstalled {
  Ref<RecordingOpener> opener{new RecordingOpener()};
  OpenerInstalled() { setVersionInfoOpener(opener); }
  ~OpenerInstalled() { setVersionInfoOpener(nullptr); }
};

TEST(Banner, ShowsTheBannerPictureAndOpensTheVersionInformationOnAnyMouseEvent) {
  loadPanelResources();
  GuiHarness gui;
  OpenerInstalled installed;
  MainWindow window;
  Ref<Comp> banner = createBanner(window.frame);
  window.main->add(banner);
  window.show(gui);
  ASSERT_TRUE(Banner::picture);
  EXPECT_TRUE(Banner::component == banner);
  EXPECT_TRUE(Banner::picture->image() == Res::banner);
  ASSERT_TRUE(Res::banner);
  EXPECT_EQ(banner->size().h, s32(Res::banner->height()));

  // Moving onto the picture: it is entered and moved over, two events.
  gui.move(GuiHarness::centre(*Banner::picture));
  EXPECT_EQ(installed.opener->parents.size(), 2u);
  for (const Ref<Frame>& f : installed.opener->parents) EXPECT_TRUE(f == window.frame);

  const struct {
    const char* what;
    Ref<Event> event;
    bool opens;
  } events[] = {
      {"a press", MouseEv::create(MouseEv::kPress, Point(3, 3), Point(), 0, 0), true},
      {"a release", MouseEv::create(MouseEv::kRelease, Point(3, 3), Point(), 0, 0), true},
      {"the pointer leaving", MouseEv::create(MouseEv::kLeft, Point(3, 3), Point(), 0, 0), true},
      {"a key", KeyEv::create(KeyEv::kPressed, 41, 0), false},
      {"an action", ActionEv::create(str("banner")), false},
      {"a focus change", FocusEv::create(FocusEv::kGained), false},
  };
  for (const auto& e : events) {
    installed.opener->parents.clear();
    Banner::listener->handle(e.event);
    EXPECT_EQ(installed.opener->parents.size(), e.opens ? 1u : 0u) << e.what;
  }
}

TEST(Banner, ShowVersionInfoNeedsAnOpenerAndALiveFrame) {
  loadPanelResources();
  GuiHarness gui;
  Ref<Frame> frame = Frame::create(str("Vortaly"), 1);
  createBanner(frame);
  showVersionInfo();  // no opener yet: nothing to do, nothing breaks
  OpenerInstalled installed;
  showVersionInfo();  // the control box's key does this
  ASSERT_EQ(installed.opener->parents.size(), 1u);
  EXPECT_TRUE(installed.opener->parents[0] == frame);
  installed.opener->parents.clear();
  // The banner does not keep its frame alive.
  WeakRef<Frame> weak(frame);
  frame = nullptr;
  EXPECT_FALSE(weak.lock());
  showVersionInfo();
  EXPECT_TRUE(installed.opener->parents.empty());
}

}  // namespace
}  // namespace Orvane14
