// Shows one page-0 view alone in a 640×480 frame, as the control box's
// page area would, on a dark ground for its white labels.
#pragma once

#include "app/resources.h"
#include "platform/gui/layout.h"
#include "platform/gui/testing/harness.h"

namespace Orvane14 {

inline Ref<Frame> showAlone(const Ref<Container>& page) {
  Ref<Frame> f = Frame::create(str("Page 0"), Frame::kUndecorated);
  f->setPosition(Point(0, 0));
  f->setSize(Dim(640, 480));
  Ref<Container> c = f->content();
  c->setStyle(Container::kFilled);
  c->setBackground(0x102048);
  Ref<VLayout> l = VLayout::create();
  l->setAlign(Layout::kCentre, Layout::kCentre);
  c->setLayout(l);
  c->add(page);
  f->show();
  return f;
}

// A point relative to a component, on the screen.
inline Point onScreen(const Comp& c, Point p) {
  Point s = c.screenPosition();
  s.add(p);
  return s;
}

// A component's centre relative to an ancestor.
inline Point centreWithin(const Comp& c, const Comp& ancestor) {
  Point p = GuiHarness::centre(c);
  p.sub(ancestor.screenPosition());
  return p;
}

}  // namespace Orvane14
