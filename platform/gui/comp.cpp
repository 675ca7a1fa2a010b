/*
 * Keeps the component tree and carries requests up and down it. Links to the parent lead up to the
 * root, where the window is found, so a repaint, a relayout or a focus request made anywhere
 * climbs first and does nothing in a tree without a window. Layout, painting and hit tests run the
 * other way: a container handles itself, then passes its children coordinates relative to each
 * child. Input handlers end by posting on listener lists, which come into being when first asked
 * for.
 */
#include "platform/gui/comp.h"

#include <algorithm>

#include "platform/gui/win.h"

namespace Orvane14 {

Ref<Comp> Comp::create() { return Ref<Comp>(new Comp()); }

Comp::~Comp() = default;

Window* Comp::window() const {
  const Comp* c = this;
  while (c->parent_) c = c->parent_;
  return c->window_;
}

// Asks for a repaint but not for a layout: layouts place children through this very method, so a
// relayout here would request a new pass from inside the current one.
void Comp::setBounds(const Rect& r) {
  if (r == bounds_) return;
  repaint();  // the old place
  bounds_ = r;
  repaint();
}

// Adds up the offsets to the root: a component at (5, 6) in a container at (10, 20) under a root
// at (100, 50) gives (115, 76).
Point Comp::screenPosition() const {
  Point p = bounds_.pos();
  for (const Comp* c = parent_; c; c = c->parent_) p.add(c->bounds_.pos());
  return p;
}

Dim Comp::preferredSize() {
  if (fixedSize_.w > 0 || fixedSize_.h > 0) {
    // One fixed side keeps the measured other.
    const Dim m = (fixedSize_.w > 0 && fixedSize_.h > 0) ? Dim() : measure();
    // A fixed 80×0 on a component measuring 50×14 gives 80×14; the size provider is not asked in
    // this case.
    return Dim(fixedSize_.w > 0 ? fixedSize_.w : m.w, fixedSize_.h > 0 ? fixedSize_.h : m.h);
  }
  if (sizeProvider_) return sizeProvider_->preferredSize();
  return measure();
}

Dim Comp::measure() { return Dim(); }

void Comp::setVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  relayout();
}

void Comp::setEnabled(bool e) {
  if (e == enabled_) return;
  enabled_ = e;
  repaint();
  actionListeners()->post(EnableEv::create(e));
}

bool Comp::isShowing() const {
  const Comp* c = this;
  for (; c; c = c->parent_) {
    if (!c->visible_) return false;
    // Stops while c is still the root, since its window is needed after the loop.
    if (!c->parent_) break;
  }
  return c && c->window_ && c->window_->isVisible();
}

void Comp::requestFocus() {
  if (Window* w = window()) w->setFocus(this);
}

bool Comp::isFocused() const {
  Window* w = window();
  return w && w->focusOwner() == this;
}

void Comp::paintAll(Graphics& g) {
  if (!visible_) return;
  if (g.clip().isEmpty()) return;
  paint(g);
}

void Comp::paint(Graphics& g) {
  if (painter_) painter_->paint(g);
}

void Comp::repaint() {
  if (Window* w = window()) w->repaint();
}

void Comp::relayout() {
  if (Window* w = window()) w->relayout();
}

void Comp::onMouse(const Ref<MouseEv>& e) {
  if (mouse_) mouse_->post(e);
}

void Comp::onKey(const Ref<KeyEv>& e) {
  if (key_) key_->post(e);
}

void Comp::onFocus(const Ref<FocusEv>& e) {
  repaint();
  if (focus_) focus_->post(e);
}

Comp* Comp::hit(Point local) {
  if (!visible_) return nullptr;
  return Rect(Point(), size()).contains(local) ? this : nullptr;
}

void Comp::setPointed(bool p) {
  if (p == pointed_) return;
  pointed_ = p;
  repaint();
}

void Comp::setPressed(bool p) {
  if (p == pressed_) return;
  pressed_ = p;
  repaint();
}

// ---- Container ----

Ref<Container> Container::create() { return create(0, 0xFFFFFF, 0, 7); }
Ref<Container> Container::create(u32 style) { return create(style, 0xFFFFFF, 0, 7); }
Ref<Container> Container::create(u32 style, u32 background) { return create(style, background, 0, 7); }
Ref<Container> Container::create(u32 style, u32 background, u32 foreground) {
  return create(style, background, foreground, 7);
}
Ref<Container> Container::create(u32 style, u32 background, u32 foreground, u32 fontSize) {
  return Ref<Container>(new Container(style, background, foreground, fontSize));
}

// Children may outlive the container through other references, so their raw parent pointers must
// be cleared.
Container::~Container() {
  for (const Ref<Comp>& c : children_) c->parent_ = nullptr;
}

void Container::add(const Ref<Comp>& c) { insert(count(), c); }

bool Container::insert(u32 index, const Ref<Comp>& c) {
  if (!c || index > children_.size() || c.get() == static_cast<Comp*>(this)) return false;
  // A component is in one place at a time; leaving this very container
  // shortens it, so the index is taken again.
  if (c->parent_) c->parent_->remove(c);
  // Moving A in [A, B, C] to index 3 leaves [B, C] after the removal; the index becomes 2 and A
  // lands at the end.
  index = std::min<u32>(index, count());
  children_.insert(children_.begin() + index, c);
  c->parent_ = this;
  relayout();
  return true;
}

void Container::remove(const Ref<Comp>& c) {
  const s32 i = indexOf(c.get());
  if (i >= 0) removeAt(static_cast<u32>(i));
}

void Container::removeAt(u32 index) {
  if (index >= children_.size()) return;
  // This reference keeps the child alive after the erase, for the focus check below.
  Ref<Comp> c = children_[index];
  children_.erase(children_.begin() + index);
  c->parent_ = nullptr;
  // The window lets go of the focus when it leaves with what was removed.
  if (Window* w = window()) {
    // Climbing from the focus owner finds the child whether it holds the focus itself or one of
    // its descendants does.
    for (Comp* f = w->focusOwner(); f; f = f->parent_)
      if (f == c.get()) {
        w->setFocus(nullptr);
        break;
      }
  }
  relayout();
}

void Container::removeAll() {
  while (!children_.empty()) removeAt(count() - 1);
}

s32 Container::indexOf(const Comp* c) const {
  for (size_t i = 0; i < children_.size(); ++i)
    if (children_[i].get() == c) return static_cast<s32>(i);
  return -1;
}

void Container::setLayout(Ref<Layout> l) {
  layout_ = std::move(l);
  relayout();
}

void Container::layout() {
  // The children need their own bounds before they can arrange what is inside them.
  if (layout_) layout_->arrange(*this);
  for (const Ref<Comp>& c : children_)
    if (c->isVisible()) c->layout();
}

Dim Container::measure() {
  if (layout_) return layout_->preferredSize(*this);
  Rect all;
  for (const Ref<Comp>& c : children_)
    if (c->isVisible()) all = all.unite(c->bounds());
  // Right and bottom edges are inclusive, hence the + 1: a child at x 10 and 40 wide ends at 49
  // and needs a width of 50.
  return Dim(all.isEmpty() ? 0 : all.r + 1, all.isEmpty() ? 0 : all.b + 1);
}

void Container::paint(Graphics& g) {
  const Rect own(Point(), size());
  if (style_ & kFilled) g.fillRect(own, background_);
  if (style_ & kFramed) g.drawRect(own, foreground_);
  Comp::paint(g);
  for (const Ref<Comp>& c : children_) {
    if (!c->isVisible()) continue;
    Graphics cg = g.sub(c->bounds());
    c->paintAll(cg);
  }
}

Comp* Container::hit(Point local) {
  if (!isVisible() || !Rect(Point(), size()).contains(local)) return nullptr;
  // The last child is drawn on top, so it is asked first.
  for (size_t i = children_.size(); i-- > 0;) {
    Comp* c = children_[i].get();
    Point p = local;
    p.sub(c->position());
    if (Comp* h = c->hit(p)) return h;
  }
  return this;
}

}  // namespace Orvane14
