// Positions, sizes and rectangles of the window toolkit, in pixels of the
// 640×480 screen. Rectangles are inclusive of both corners, the way the
// program writes them (left, top, right, bottom).
#pragma once

#include <algorithm>

#include "platform/core/types.h"

namespace Orvane14 {

struct Point {
  s32 x = 0, y = 0;
  constexpr Point() = default;
  constexpr Point(s32 px, s32 py) : x(px), y(py) {}
  // In place, as the program uses it to make a position relative.
  constexpr Point& sub(const Point& o) {
    x -= o.x;
    y -= o.y;
    return *this;
  }
  constexpr Point& add(const Point& o) {
    x += o.x;
    y += o.y;
    return *this;
  }
  constexpr bool operator==(const Point&) const = default;
};

struct Dim {
  s32 w = 0, h = 0;
  constexpr Dim() = default;
  constexpr Dim(s32 pw, s32 ph) : w(pw), h(ph) {}
  constexpr bool operator==(const Dim&) const = default;
};

struct Rect {
  s32 l = 0, t = 0, r = -1, b = -1;  // empty by default
  constexpr Rect() = default;
  constexpr Rect(s32 left, s32 top, s32 right, s32 bottom) : l(left), t(top), r(right), b(bottom) {}
  constexpr Rect(const Point& p, const Dim& d) : l(p.x), t(p.y), r(p.x + d.w - 1), b(p.y + d.h - 1) {}

  constexpr s32 width() const { return r >= l ? r - l + 1 : 0; }
  constexpr s32 height() const { return b >= t ? b - t + 1 : 0; }
  constexpr bool isEmpty() const { return r < l || b < t; }
  constexpr Point pos() const { return {l, t}; }
  constexpr Dim size() const { return {width(), height()}; }
  constexpr bool contains(const Point& p) const { return p.x >= l && p.x <= r && p.y >= t && p.y <= b; }
  constexpr Rect intersect(const Rect& o) const {
    return {std::max(l, o.l), std::max(t, o.t), std::min(r, o.r), std::min(b, o.b)};
  }
  // The smallest rectangle holding both; an empty one adds nothing.
  constexpr Rect unite(const Rect& o) const {
    if (isEmpty()) return o;
    if (o.isEmpty()) return *this;
    return {std::min(l, o.l), std::min(t, o.t), std::max(r, o.r), std::max(b, o.b)};
  }
  constexpr Rect moved(s32 dx, s32 dy) const { return {l + dx, t + dy, r + dx, b + dy}; }
  constexpr Rect inset(s32 d) const { return {l + d, t + d, r - d, b - d}; }
  constexpr bool operator==(const Rect&) const = default;
};

}  // namespace Orvane14
