// Components: the tree every window is made of.
//
// A component has bounds in its parent's coordinates, a preferred size for
// the layouts, a look (`paint`) and listener lists. The window it belongs
// to delivers mouse events with positions relative to the component, keys
// to the focused component, and focus changes. Widgets are touched only on
// the GUI side: in event callbacks, or by a thread holding the GUI lock.
#pragma once

#include <vector>

#include "platform/core/object.h"
#include "platform/core/string.h"
#include "platform/gui/event.h"
#include "platform/gui/geometry.h"
#include "platform/gui/graphic.h"

namespace Orvane14 {

class Container;
class Window;
class Comp;

// An own component's look: one operation.
class Painter : public virtual Object {
 public:
  virtual void paint(Graphics& g) = 0;
};

// An own component's preferred size.
class SizeProvider : public virtual Object {
 public:
  virtual Dim preferredSize() = 0;
};

class Comp : public virtual Object {
 public:
  // A plain component: its painter and size provider give its look.
  static Ref<Comp> create();
  ~Comp() override;

  // ---- the tree ----
  Container* parent() const { return parent_; }
  // The window the component is shown in, null when it is in none.
  Window* window() const;

  // ---- geometry ----
  Rect bounds() const { return bounds_; }  // in the parent's coordinates
  virtual void setBounds(const Rect& r);
  Point position() const { return bounds_.pos(); }
  Dim size() const { return bounds_.size(); }
  void setPosition(Point p) { setBounds(Rect(p, size())); }
  void setSize(Dim d) { setBounds(Rect(position(), d)); }
  // The top-left corner in screen pixels.
  Point screenPosition() const;
  Rect screenBounds() const { return Rect(screenPosition(), size()); }
  // The size the layouts give it: a fixed size when one was set, else the
  // size provider's, else the component's own measure.
  Dim preferredSize();
  void setPreferredSize(Dim d) {  // (0, 0) clears it
    fixedSize_ = d;
    relayout();
  }
  // Space kept free around it by the layouts (outer margins).
  void setMargins(s32 l, s32 t, s32 r, s32 b) {
    margins_ = Rect(l, t, r, b);
    relayout();
  }
  Rect margins() const { return margins_; }  // l, t, r, b as widths

  // ---- state ----
  bool isVisible() const { return visible_; }
  virtual void setVisible(bool v);
  bool isEnabled() const { return enabled_; }
  // Posts an EnableEv on the action listeners when it changes.
  virtual void setEnabled(bool e);
  // Visible itself and up the tree, in a shown window.
  bool isShowing() const;
  // Tab and Shift+Tab stop at it (when it is showing and enabled).
  virtual bool acceptsFocus() const { return false; }
  void requestFocus();
  bool isFocused() const;
  bool isPointed() const { return pointed_; }  // the pointer is over it
  bool isPressed() const { return pressed_; }  // the main button went down on it and is still down

  // ---- painting ----
  // Paints the component and what it holds, when visible; `g` has its
  // origin at the component's top-left corner and is clipped to it.
  void paintAll(Graphics& g);
  // The component's own look (a container paints its children after it).
  virtual void paint(Graphics& g);
  // Asks the window to draw again; cheap, may be called often.
  void repaint();
  // Asks the window to lay out again (a preferred size changed).
  void relayout();
  void setPainter(Ref<Painter> p) {
    painter_ = std::move(p);
    repaint();
  }
  void setSizeProvider(Ref<SizeProvider> s) {
    sizeProvider_ = std::move(s);
    relayout();
  }

  // ---- input, from the window; positions relative to the component ----
  // Each default posts the event on the matching listener list; widgets
  // override them to react and then post.
  virtual void onMouse(const Ref<MouseEv>& e);
  virtual void onKey(const Ref<KeyEv>& e);
  virtual void onFocus(const Ref<FocusEv>& e);
  // The deepest visible component under a point in this component's
  // coordinates: this one, or null when the point is outside.
  virtual Comp* hit(Point local);

  // ---- listener lists ----
  Ref<EventNode> actionListeners() { return node(action_); }
  Ref<EventNode> mouseListeners() { return node(mouse_); }
  Ref<EventNode> focusListeners() { return node(focus_); }
  Ref<EventNode> keyListeners() { return node(key_); }

  // ---- for the window and tests ----
  virtual const char* className() const { return "Comp"; }
  // The text it shows, for finding it by text; null when it shows none.
  virtual Ref<String> text() const { return nullptr; }
  // Containers arrange their children; other components have nothing to do.
  virtual void layout() {}
  // Where the window draws the dotted focus mark while the component has
  // the focus, in its own coordinates; empty for a component that shows
  // its focus itself. By default a rectangle just inside its bounds.
  virtual Rect focusRect() const {
    const Dim d = size();
    const s32 in = (d.w >= 12 && d.h >= 12) ? 2 : 0;
    return Rect(in, in, d.w - 1 - in, d.h - 1 - in);
  }

  // Set by the window as the pointer and the main button move.
  void setPointed(bool p);
  void setPressed(bool p);

  // ---- alignment hint for the layouts ----
  // The component's own place across its layout's direction (the layout
  // codes 1, 2, 3, 7; 0 follows the layout's setting): a label in a column
  // can stand centred while its neighbours stand left.
  void setAlign(u32 h, u32 v) {
    alignH_ = h;
    alignV_ = v;
    relayout();
  }
  u32 alignH() const { return alignH_; }
  u32 alignV() const { return alignV_; }

 protected:
  Comp() = default;
  // The component's own measure when no size was fixed.
  virtual Dim measure();

 private:
  friend class Container;
  friend class Window;
  static Ref<EventNode> node(Ref<EventNode>& slot) {
    if (!slot) slot = EventNode::create();
    return slot;
  }
  Container* parent_ = nullptr;  // the parent clears it before it lets go
  Window* window_ = nullptr;     // set on a window's root container only
  Rect bounds_;
  Dim fixedSize_;
  Rect margins_{0, 0, 0, 0};
  bool visible_ = true, enabled_ = true, pointed_ = false, pressed_ = false;
  u32 alignH_ = 0, alignV_ = 0;
  Ref<Painter> painter_;
  Ref<SizeProvider> sizeProvider_;
  Ref<EventNode> action_, mouse_, focus_, key_;
};

// What the program reads and sets of a check button, whatever its face.
class CheckButtonInt : public virtual Object {
 public:
  virtual void setChecked(bool c) = 0;
  virtual bool isChecked() const = 0;
  virtual void setCheckEnabled(bool e) = 0;
  virtual bool isCheckEnabled() const = 0;
  virtual void setColors(u32 foreground, u32 background) = 0;
  virtual void setFont(const Ref<Font>& f) = 0;
};

class Layout;

// The one operation of an object that stands for a container (a face
// given to a check button, a view's content).
class ContainerInt : public virtual Object {
 public:
  virtual Ref<Container> container() = 0;
};

class Container : public Comp, public ContainerInt {
 public:
  // Style bits (the program's values): 0 transparent, kFilled paints the
  // background, kFramed draws a one-pixel frame in the foreground colour.
  static constexpr u32 kFilled = 1, kFramed = 2;
  static Ref<Container> create();
  static Ref<Container> create(u32 style);
  static Ref<Container> create(u32 style, u32 background);
  static Ref<Container> create(u32 style, u32 background, u32 foreground);
  static Ref<Container> create(u32 style, u32 background, u32 foreground, u32 fontSize);
  ~Container() override;

  Ref<Container> container() override { return Ref<Container>(this); }

  void add(const Ref<Comp>& c);
  bool insert(u32 index, const Ref<Comp>& c);  // at the count appends
  void remove(const Ref<Comp>& c);
  void removeAt(u32 index);
  void removeAll();
  u32 count() const { return static_cast<u32>(children_.size()); }
  Ref<Comp> at(u32 index) const { return index < children_.size() ? children_[index] : nullptr; }
  s32 indexOf(const Comp* c) const;

  void setLayout(Ref<Layout> l);
  Ref<Layout> getLayout() const { return layout_; }
  // Arranges the children by the layout (they keep their bounds without
  // one), then lets each lay out its own.
  void layout() override;

  u32 style() const { return style_; }
  void setStyle(u32 s) {
    style_ = s;
    repaint();
  }
  u32 background() const { return background_; }
  void setBackground(u32 c) {
    background_ = c;
    repaint();
  }
  u32 foreground() const { return foreground_; }
  void setForeground(u32 c) {
    foreground_ = c;
    repaint();
  }
  // 7 the normal text, 13 the headings; children that draw text take the
  // font of this size unless given one.
  u32 fontSize() const { return fontSize_; }
  void setFontSize(u32 s) {
    fontSize_ = s;
    relayout();
  }

  void paint(Graphics& g) override;
  Comp* hit(Point local) override;
  const char* className() const override { return "Container"; }

  // Children in order, for the window's focus walk and tests.
  const std::vector<Ref<Comp>>& children() const { return children_; }

 protected:
  Container(u32 style, u32 background, u32 foreground, u32 fontSize)
      : style_(style), background_(background), foreground_(foreground), fontSize_(fontSize) {}
  Dim measure() override;

 private:
  std::vector<Ref<Comp>> children_;
  Ref<Layout> layout_;
  u32 style_, background_, foreground_, fontSize_;
};

// Places a container's children. Hints, the program's values:
// alignment 1 left (top), 2 right (bottom), 3 centred, 7 grouped.
class Layout : public virtual Object {
 public:
  static constexpr u32 kLeft = 1, kRight = 2, kCentre = 3, kGrouped = 7;
  static constexpr u32 kTop = 1, kBottom = 2;
  virtual Dim preferredSize(Container& c) = 0;
  virtual void arrange(Container& c) = 0;

  void setGaps(s32 h, s32 v) {
    gapH_ = h;
    gapV_ = v;
  }
  void setMargins(s32 l, s32 t, s32 r, s32 b) { margins_ = Rect(l, t, r, b); }
  void setAlign(u32 h, u32 v) {
    alignH_ = h;
    alignV_ = v;
  }
  s32 gapH() const { return gapH_; }
  s32 gapV() const { return gapV_; }
  Rect margins() const { return margins_; }  // l, t, r, b as widths
  u32 alignH() const { return alignH_; }
  u32 alignV() const { return alignV_; }

 protected:
  s32 gapH_ = 0, gapV_ = 0;
  Rect margins_{0, 0, 0, 0};
  u32 alignH_ = kLeft, alignV_ = kTop;
};

}  // namespace Orvane14
