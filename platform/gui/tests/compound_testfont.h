// A font for tests of the compound widgets that needs no font file: every
// character is 6 pixels wide and drawn as a filled box, lines 12 high.
#pragma once

#include "platform/gui/graphic.h"

namespace Orvane14::compoundtest {

class BoxFont : public Font {
 public:
  static Ref<Font> create() { return Ref<Font>(new BoxFont()); }
  u32 height() const override { return 12; }
  u32 ascent() const override { return 10; }
  u32 textWidth(std::string_view t) const override { return static_cast<u32>(t.size()) * 6; }
  void draw(Graphics& g, Point p, std::string_view t, u32 colour) const override {
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i] != ' ') g.fillRect(Rect(Point(p.x + s32(i) * 6, p.y + 2), Dim(5, 8)), colour);
  }
};

}  // namespace Orvane14::compoundtest
