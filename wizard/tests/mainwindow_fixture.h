// A main window as the application builds it (a 640-by-480 frame with the
// dark blue main container in a column), for the panels' tests to show
// their panels in and to take screenshots of.
#pragma once

#include <gtest/gtest.h>

#include "app/resources.h"
#include "platform/gui/layout.h"
#include "platform/gui/testing/harness.h"

namespace Orvane14 {

struct MainWindow {
  Ref<Frame> frame;
  Ref<Container> main;

  MainWindow() {
    frame = Frame::create(str("Vortaly"), 1);
    frame->setPosition(Point(0, 0));
    frame->setSize(Dim(640, 480));
    main = Container::create(1, 0x06274E);
    frame->content()->setLayout(HLayout::create());
    frame->content()->setStyle(Container::kFilled);
    frame->content()->setBackground(0x06274E);
    frame->content()->add(main);
    Ref<VLayout> column = VLayout::create();
    column->setAlign(Layout::kLeft, Layout::kTop);
    column->setMargins(10, 10, 10, 10);
    column->setGaps(10, 10);
    main->setLayout(column);
  }
  void show(GuiHarness& gui) {
    frame->show();
    gui.runUntilIdle();
  }
};

// Every panel draws with the program's pictures, fonts and texts.
inline void loadPanelResources() { ASSERT_TRUE(loadResources()); }

}  // namespace Orvane14
