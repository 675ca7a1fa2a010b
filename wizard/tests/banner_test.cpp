// The banner: its picture, and any mouse event on it (not only a click)
// opens the version information over its frame; other events do not.
#include <gtest/gtest.h>

#include <vector>

#include "dialogs/dialogrouter.h"
#include "wizard/banner.h"
#include "wizard/tests/mainwindow_fixture.h"

namespace Orvane14 {
namespace {

// The version dialogs shown over `frame`.
size_t versionDialogs(GuiHarness& gui, const Ref<Frame>& frame) {
  size_t n = 0;
  for (const Ref<Window>& w : gui.app().windows())
    if (std::string(w->className()) == "Dialog" && w->parentWindow() == frame.get()) ++n;
  return n;
}

void closeDialogs(GuiHarness& gui) {
  for (const Ref<Window>& w : gui.app().windows())
    if (std::string(w->className()) == "Dialog") w->hide();
  gui.runUntilIdle();
}

TEST(Banner, ShowsTheBannerPictureAndOpensTheVersionInformationOnAPress) {
  loadPanelResources();
  GuiHarness gui;
  MainWindow window;
  Ref<Comp> banner = createBanner(window.frame);
  window.main->add(banner);
  window.show(gui);
  ASSERT_TRUE(Banner::picture);
  EXPECT_TRUE(Banner::component == banner);
  ASSERT_TRUE(Res::banner);
  EXPECT_TRUE(Banner::picture->image() == Res::banner);
  EXPECT_EQ(banner->size().h, s32(Res::banner->height()));
  EXPECT_EQ(versionDialogs(gui, window.frame), 0u);

  // Moving onto the picture opens nothing; a click opens the version
  // information once, over the frame.
  gui.move(GuiHarness::centre(*Banner::picture));
  EXPECT_EQ(versionDialogs(gui, window.frame), 0u);
  gui.click(GuiHarness::centre(*Banner::picture));
  EXPECT_EQ(versionDialogs(gui, window.frame), 1u);
  Ref<StdDialog> shown = dialogRef(DialogSlot::kVersionInfo);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->isShown());
  EXPECT_TRUE(shown->frame() == window.frame);
  closeDialogs(gui);

  const struct {
    const char* what;
    Ref<Event> event;
    bool opens;
  } events[] = {
      {"a press", MouseEv::create(MouseEv::kPress, Point(3, 3), Point(), 0, 0), true},
      {"a release", MouseEv::create(MouseEv::kRelease, Point(3, 3), Point(), 0, 0), false},
      {"a move", MouseEv::create(MouseEv::kMove, Point(3, 3), Point(), 0, 0), false},
      {"the pointer leaving", MouseEv::create(MouseEv::kLeft, Point(3, 3), Point(), 0, 0), false},
      {"a key", KeyEv::create(KeyEv::kPressed, 41, 0), false},
      {"an action", ActionEv::create(str("banner")), false},
      {"a focus change", FocusEv::create(FocusEv::kGained), false},
  };
  for (const auto& e : events) {
    Banner::listener->handle(e.event);
    gui.runUntilIdle();
    EXPECT_EQ(versionDialogs(gui, window.frame), e.opens ? 1u : 0u) << e.what;
    closeDialogs(gui);
  }
}

TEST(Banner, ShowVersionInfoOpensOverTheBannersFrameWhileItLives) {
  loadPanelResources();
  GuiHarness gui;
  MainWindow window;
  window.main->add(createBanner(window.frame));
  window.show(gui);
  showVersionInfo();  // the control box's key does this
  gui.runUntilIdle();
  EXPECT_EQ(versionDialogs(gui, window.frame), 1u);
  closeDialogs(gui);

  // The banner does not keep its frame alive: without it, nothing opens.
  Ref<Frame> other = Frame::create(str("Vortaly"), 1);
  createBanner(other);
  WeakRef<Frame> weak(other);
  other = nullptr;
  EXPECT_FALSE(weak.lock());
  showVersionInfo();
  gui.runUntilIdle();
  EXPECT_TRUE(gui.app().windows().size() == 1u);
}

}  // namespace
}  // namespace Orvane14
