/*
 * Shows partitions as a row of bars with proportional widths and lets the user resize them by
 * mouse or keyboard. Two parallel lists share one index: items_ holds sizes, pixels_ the matching
 * widths. setItems() fills both, layout() turns sizes into widths, and resizeItem() edits widths,
 * which sizesFromPixels() turns back into sizes. In both lists newSize is the value being edited
 * and currentSize the one to return to. Input arrives at handle() through a weakly bound relay,
 * and tell() reports changes to the listener.
 */
#include "dialogs/partitionbar.h"

#include <algorithm>
#include <string>

#include "app/texttable.h"
#include "dialogs/dialogtext.h"
#include "platform/gui/input.h"

namespace Orvane14 {

namespace {

__extension__ typedef unsigned __int128 u128;

// a x b / c without overflow on the way; 0 for c = 0 (an empty bar has
// nothing to share), all ones when the quotient does not fit.
u64 scale(u64 a, u64 b, u64 c) {
  if (c == 0) return 0;
  // The quotient rounds down, so shares can add up to less than the whole: three shares of 1 in 3
  // over 100 give 33 each and leave 1 over.
  const u128 q = static_cast<u128>(a) * b / c;
  return q > kAllOnes64 ? kAllOnes64 : static_cast<u64>(q);
}

// Subtraction that stops at 0, so that rounding or raised widths cannot wrap a remainder round to
// a huge number.
u64 minus(u64 a, u64 b) { return a > b ? a - b : 0; }

// The bar's component: it draws and measures through the bar and hands it
// its input. It holds the bar weakly, since the bar holds it.
class BarComp : public Comp {
 public:
  explicit BarComp(const Ref<PartitionBar>& bar) : bar_(bar) {}
  bool acceptsFocus() const override { return isEnabled() && isVisible(); }
  void paint(Graphics& g) override {
    if (Ref<PartitionBar> b = bar_.lock()) b->paint(g);
  }
  const char* className() const override { return "PartitionBar"; }

 protected:
  Dim measure() override {
    Ref<PartitionBar> b = bar_.lock();
    return b ? b->preferredSize() : Dim();
  }

 private:
  WeakRef<PartitionBar> bar_;
};

// Passes the component's mouse and key events to the bar, which it does
// not keep alive.
class BarRelay : public EventListener {
 public:
  explicit BarRelay(const Ref<PartitionBar>& bar) : bar_(bar) {}
  void handle(const Ref<Event>& e) override {
    if (Ref<PartitionBar> b = bar_.lock()) b->handle(e);
  }

 private:
  WeakRef<PartitionBar> bar_;
};

}  // namespace

// One character as long as possible: 0 to 8 give 1 to 9, and 9 to 31 give A to W, since 9 + 56 is
// the code of 'A'. From 32 on it is decimal again, starting with 33.
Ref<String> itemNumberText(u32 index) {
  if (index <= 8) return String::create(std::to_string(index + 1));
  if (index <= 31) return String::create(std::string(1, static_cast<char>(index + 56)));
  return String::create(std::to_string(index + 1));
}

PartitionBar::PartitionBar(u32 width, u32 height) : width_(width), height_(height) {}

PartitionBar::~PartitionBar() = default;

// The component and the relay need a counted reference to the bar, so they are made after its
// constructor has run. Both hold it weakly, while the bar owns the component.
Ref<PartitionBar> PartitionBar::create(u32 width, u32 height) {
  Ref<PartitionBar> bar(new PartitionBar(width, height));
  Ref<Comp> c(new BarComp(bar));
  Ref<EventListener> relay(new BarRelay(bar));
  c->mouseListeners()->add(relay);
  c->keyListeners()->add(relay);
  c->actionListeners()->add(relay);
  c->setPreferredSize(Dim(static_cast<s32>(width), static_cast<s32>(height)));
  bar->component_ = c;
  return bar;
}

void PartitionBar::repaint() {
  if (component_) component_->repaint();
}

void PartitionBar::tell() {
  if (Ref<PartitionBarListener> l = listener_.lock()) l->changed();
}

// Edits go to new items, so the sizes in the caller's list stay as given. A null list counts as
// empty, and a null entry still gets an item of its own, which keeps the indexes in step.
void PartitionBar::setItems(const Ref<PartitionBarItems>& list) {
  givenItems_ = list ? list : PartitionBarItems::create();
  const u32 n = givenItems_->count();
  items_ = PartitionBarItems::create();
  pixels_ = PartitionBarItems::create();
  total_ = 0;
  for (u32 i = 0; i < n; ++i) {
    const Ref<PartitionBarItem>& g = givenItems_->at(i);
    Ref<PartitionBarItem> d = PartitionBarItem::create();
    if (g) {
      d->minSize = g->minSize;
      d->newSize = g->newSize;
      d->maxSize = g->maxSize;
      d->scaled = g->scaled;
      d->label = g->label;
      d->kind = g->kind;
      d->areaIndex = g->areaIndex;
      d->detail = g->detail;
    }
    d->currentSize = d->newSize;
    items_->append(d);
    pixels_->append(PartitionBarItem::create());
    // A sum that stops at all ones instead of wrapping. In 8 bits, 250 plus 10 would be min(255 -
    // 10, 250) + 10 = 255.
    total_ = std::min(kAllOnes64 - d->newSize, total_) + d->newSize;
  }
  // Beyond kMaxItems the lists are still filled, but input is ignored and paint() shows two lines
  // of text instead of bars.
  overfull_ = n > kMaxItems;
  layout();
  repaint();
}

Ref<PartitionBarItems> PartitionBar::items() { return items_; }

// Works in two passes. The first gives each item its share of the whole room and fixes data bars
// that come out too narrow at kMinWidth; the second shares what is left among the others, so the
// wider bars pay for the raised ones. A width of 102 with 3 items leaves 102 - 2 - 2 = 98 pixels
// to share.
void PartitionBar::layout() {
  const u32 n = count();
  if (n == 0) return;
  // One pixel of margin at each end and one between two bars. A bar whose
  // sizes are all 0 draws nothing: every width stays 0.
  const u64 room = u64{width_} > u64{n} + 1 ? u64{width_} - 2 - (n - 1) : 0;
  std::vector<bool> fixed(n, false);
  for (u32 i = 0; i < n; ++i) {
    Ref<PartitionBarItem>& p = pixels_->at(i);
    p->newSize = p->minSize = p->maxSize = p->currentSize = 0;
    // Copied here as well as in place(), because the return for a total of 0 skips place().
    p->kind = items_->at(i)->kind;
  }
  if (total_ == 0) return;
  // Pixels and size units not yet claimed by fixed bars; both must shrink together or the second
  // pass would share by the wrong ratio.
  u64 rest = room, remaining = total_;
  // The four widths of item i over `avail` pixels for `sum` size units.
  auto place = [&](u32 i, u64 avail, u64 sum) {
    const Ref<PartitionBarItem>& d = items_->at(i);
    Ref<PartitionBarItem>& p = pixels_->at(i);
    p->newSize = scale(d->newSize, avail, sum);
    p->minSize = d->newSize > 0 ? scale(d->minSize, avail, sum) : 0;
    p->maxSize = d->newSize > 0 ? scale(d->maxSize, avail, sum) : 0;
    // Limits below kMinWidth are lifted to it, so that resizeItem() cannot shrink a data bar to a
    // sliver.
    if (p->minSize <= kMinWidth) p->minSize = kMinWidth;
    if (p->maxSize <= kMinWidth) p->maxSize = kMinWidth;
    p->currentSize = scale(d->currentSize, avail, sum);
    p->kind = d->kind;
    p->scaled = d->scaled;
    p->label = d->label;
    p->areaIndex = d->areaIndex;
    p->detail = d->detail;
  };
  // The order matters: maxSize is compared with the minSize just raised, so the limits cannot
  // cross.
  auto raise = [&](Ref<PartitionBarItem>& p) {
    p->newSize = kMinWidth;
    p->minSize = std::max(p->minSize, kMinWidth);
    p->maxSize = std::max(p->maxSize, p->minSize);
  };
  for (u32 i = 0; i < n; ++i) {
    place(i, room, total_);
    Ref<PartitionBarItem>& p = pixels_->at(i);
    // Only data bars have to stay visible; free space may shrink to nothing.
    if (p->kind != PartitionBarItem::kData) continue;
    // Say kMinWidth were 8, with 100 pixels for sizes 2, 49 and 49: the first comes to 2 pixels
    // and is raised to 8, and the others share 92 pixels over 98 units, 46 each.
    if (p->newSize <= kMinWidth) {
      raise(p);
      fixed[i] = true;
      rest = minus(rest, kMinWidth);
      remaining = minus(remaining, items_->at(i)->newSize);
    }
    // Lifts the original width along with a raised bar, so that a bar still at its original size
    // has equal newSize and currentSize, which sizesFromPixels() reads as untouched.
    p->currentSize = std::max(p->currentSize, p->minSize);
  }
  for (u32 i = 0; i < n; ++i) {
    if (fixed[i]) continue;
    place(i, rest, remaining);
    Ref<PartitionBarItem>& p = pixels_->at(i);
    if (p->kind == PartitionBarItem::kData) {
      // A share can fall below the minimum once the fixed bars have taken their room; the bar is
      // then raised without sharing out anew.
      if (p->newSize < kMinWidth) raise(p);
      p->currentSize = std::max(p->currentSize, p->minSize);
    }
  }
}

// The way back from widths to sizes. Untouched bars regain their exact original size, free of
// rounding, and the rest of total_ is shared by width. With a total of 1000 and an untouched 400,
// bars of 30 and 20 pixels get 360 and 240 before their limits apply.
void PartitionBar::sizesFromPixels() {
  const u32 n = count();
  u64 remaining = total_, pixelSum = 0;
  bool changed = false;
  std::vector<bool> fixed(n, false);
  for (u32 i = 0; i < n; ++i) {
    const Ref<PartitionBarItem>& p = pixels_->at(i);
    Ref<PartitionBarItem>& d = items_->at(i);
    // If every bar is back at its original width, this loop alone has restored all sizes and
    // nothing is left to share.
    if (p->newSize != p->currentSize) changed = true;
    if (p->newSize == p->currentSize) {
      d->newSize = d->currentSize;
      fixed[i] = true;
      remaining = minus(remaining, d->newSize);
    } else if (p->newSize == kMinWidth && d->kind == PartitionBarItem::kData) {
      // Only a data bar stands for its minimum at the narrowest width; a
      // free bar that happens to be that wide is still free space.
      d->newSize = d->minSize;
      fixed[i] = true;
      remaining = minus(remaining, d->newSize);
    } else {
      pixelSum += p->newSize;
    }
  }
  // No width left to share by: the sizes stay as they are.
  if (!changed || pixelSum == 0) return;
  for (u32 i = 0; i < n; ++i) {
    if (fixed[i]) continue;
    Ref<PartitionBarItem>& d = items_->at(i);
    d->newSize = scale(pixels_->at(i)->newSize, remaining, pixelSum);
    // The minimum is applied last, so it wins should the two limits disagree.
    d->newSize = std::min(d->newSize, d->maxSize);
    d->newSize = std::max(d->newSize, d->minSize);
  }
}

// Must step exactly as paint() does: start at 1, one pixel between bars, no gap for an empty item.
// Widths 10, 0 and 5 put item 0 at x 1 to 10 and item 2 at 12 to 16; x = 11 hits nothing and gives
// -1. Only x counts.
s32 PartitionBar::itemAt(Point p) {
  const u32 n = pixels_ ? pixels_->count() : 0;
  s64 start = 1;
  for (u32 i = 0; i < n; ++i) {
    const s64 w = static_cast<s64>(pixels_->at(i)->newSize);
    if (p.x >= start && p.x < start + w) return static_cast<s32>(i);
    if (w > 0) start += w + 1;
  }
  return -1;
}

// Takes any index unchecked, with -1 for no selection, and does not tell the listener; handle()
// does that itself.
void PartitionBar::setSelected(s32 index) {
  selectedIndex_ = index;
  repaint();
}

s32 PartitionBar::selected() { return selectedIndex_; }

void PartitionBar::setListener(const Ref<PartitionBarListener>& l) { listener_ = l; }

bool PartitionBar::isOverfull() { return overfull_; }

// Starts from the stored sizes and lays out afresh, so rounding from earlier drags does not
// linger.
void PartitionBar::reset() {
  for (u32 i = 0; i < count(); ++i) items_->at(i)->newSize = items_->at(i)->currentSize;
  layout();
  repaint();
  tell();
}

// Hands the free space to the data partitions: first in proportion to their original sizes, then
// the leftover in list order up to each maximum, and what still remains to the last free bar. It
// starts from currentSize, so repeated calls give the same result.
void PartitionBar::spread() {
  const u32 n = count();
  u64 freeSize = 0, growable = 0, dataSize = 0;
  for (u32 i = 0; i < n; ++i) {
    const Ref<PartitionBarItem>& d = items_->at(i);
    if (d->kind != PartitionBarItem::kData) {
      freeSize += d->currentSize;
      continue;
    }
    // A partition already at its maximum is kept out of this sum, or it would water down the
    // shares of those that can grow.
    if (d->currentSize < d->maxSize) growable += d->currentSize;
    dataSize += d->currentSize;
  }
  if (dataSize != 0) {
    u64 newTotal = 0;
    for (u32 i = 0; i < n; ++i) {
      Ref<PartitionBarItem>& d = items_->at(i);
      if (d->kind != PartitionBarItem::kData) {
        d->newSize = 0;
        continue;
      }
      if (d->currentSize >= d->maxSize || growable == 0) {
        // A growable partition of size 0 has no share of its own; it gets
        // room in the walk below.
        d->newSize = d->currentSize;
      } else {
        // Shares are in thousandths, rounded down. For 100 and 200 with 300 free and high maximums
        // they are 333 and 666, giving 199 and 399; the walk below adds the missing 2 to the
        // first, making 201.
        const u64 share = scale(d->currentSize, 1000, growable);
        d->newSize = scale(share, growable + freeSize, 1000);
        d->newSize = std::max(d->newSize, d->currentSize);
        d->newSize = std::min(d->newSize, d->maxSize);
      }
      newTotal += d->newSize;
    }
    u64 rest = minus(total_, newTotal);
    for (u32 i = 0; i < n && rest > 0; ++i) {
      Ref<PartitionBarItem>& d = items_->at(i);
      if (d->kind != PartitionBarItem::kData || d->newSize >= d->maxSize) continue;
      const u64 give = std::min(d->maxSize - d->newSize, rest);
      d->newSize += give;
      rest -= give;
    }
    // Searches from the end, so the remainder gathers in one free bar; without a free bar it stays
    // unassigned.
    for (u32 i = n; i-- > 0 && rest > 0;) {
      if (items_->at(i)->kind == PartitionBarItem::kFree) {
        items_->at(i)->newSize += rest;
        rest = 0;
      }
    }
  }
  layout();
  repaint();
  tell();
}

// Trades width with free bars alone, so other data bars keep theirs and the sum of widths is
// unchanged. The last item is refused, as is -1, the result of a press beside the bars.
void PartitionBar::resizeItem(s32 index, s64 dx) {
  const u32 n = count();
  if (overfull_ || index < 0 || static_cast<u32>(index) + 1 >= n || dx == 0) return;
  const u32 at = static_cast<u32>(index);
  Ref<PartitionBarItem>& p = pixels_->at(at);
  // A free bar can be dragged too; leaving it out here keeps it from trading with itself.
  auto isFree = [&](u32 i) { return i != at && pixels_->at(i)->kind == PartitionBarItem::kFree; };
  if (dx < 0) {
    u64 d = static_cast<u64>(-dx);
    // Shrinking stops at the minimum: from 50 with a minimum of 40, a move of -15 becomes -10.
    // Adding d on the right avoids an unsigned subtraction that could wrap.
    if (p->newSize < p->minSize + d) d = minus(p->newSize, p->minSize);
    if (d == 0) return;
    // The room given up goes to the last free bar; without one there is
    // nowhere for it to go.
    for (u32 i = n; i-- > 0;) {
      if (!isFree(i)) continue;
      p->newSize -= d;
      pixels_->at(i)->newSize += d;
      break;
    }
  } else {
    u64 g = static_cast<u64>(dx);
    // Growth is cut to the item's own maximum, then to the free width: from 50 with a maximum of
    // 80 and 20 free, a move of 40 becomes 30, then 20.
    if (p->newSize + g > p->maxSize) g = minus(p->maxSize, p->newSize);
    u64 freeWidth = 0;
    for (u32 i = 0; i < n; ++i)
      if (isFree(i)) freeWidth += pixels_->at(i)->newSize;
    g = std::min(g, freeWidth);
    if (g == 0) return;
    p->newSize += g;
    u64 missing = g;
    auto take = [&](u32 i) {
      const u64 t = std::min(missing, pixels_->at(i)->newSize);
      pixels_->at(i)->newSize -= t;
      missing -= t;
    };
    // Free bars to the right give way first, nearest first, then those on the left from the start
    // of the row. As g is at most the free width, nothing is missing at the end.
    for (u32 i = at + 1; i < n && missing > 0; ++i)
      if (isFree(i)) take(i);
    for (u32 i = 0; i < at && missing > 0; ++i)
      if (isFree(i)) take(i);
  }
  // The widths lead here: layout() is not run, so the bars stay exactly where the drag put them.
  sizesFromPixels();
  repaint();
  tell();
}

void PartitionBar::handle(const Ref<Event>& e) {
  if (overfull_) return;
  if (Ref<MouseEv> m = MouseEv::cast(e)) {
    if (m->button() != 0) return;
    if (m->type() == MouseEv::kPress) {
      const s32 i = itemAt(m->pos());
      // A press beside the bars stores -1, which clears the selection and turns the drags that
      // follow into no-ops in resizeItem().
      setSelected(i);
      lastX_ = m->pos().x;
      dragIndex_ = i;
      tell();
      if (component_) component_->requestFocus();
    } else if (m->type() == MouseEv::kDrag) {
      const s64 dx = std::clamp<s64>(s64{m->pos().x} - lastX_, -1024, 1024);
      // Moves on even when the resize is refused or locked, so the next step counts from the
      // mouse's last place and not from the bar's edge.
      lastX_ = m->pos().x;
      if (!dragLocked_) resizeItem(dragIndex_, dx);
    }
    return;
  }
  Ref<KeyEv> k = KeyEv::cast(e);
  // Each keystroke comes as a press and a release: the bar acts on the
  // press alone, or every step would be taken twice.
  if (!k || k->type() != KeyEv::kPressed) return;
  switch (k->code()) {
    case key::kLeft:
      k->markUsed();
      if (dragIndex_ > 0) --dragIndex_;
      setSelected(dragIndex_);
      tell();
      break;
    case key::kRight:
      k->markUsed();
      // Compared as signed numbers so that -1, no selection, moves to the first item; unsigned it
      // would be a huge value.
      if (static_cast<s64>(dragIndex_) + 1 < static_cast<s64>(count())) ++dragIndex_;
      setSelected(dragIndex_);
      tell();
      break;
    case key::kPlus:
      k->markUsed();
      // One pixel per press. resizeItem() tells the listener itself, so no tell() follows as it
      // does for the arrow keys.
      resizeItem(selectedIndex_, 1);
      break;
    case key::kMinus:
      k->markUsed();
      resizeItem(selectedIndex_, -1);
      break;
    default:
      break;
  }
}

void PartitionBar::paint(Graphics& g) {
  const s32 w = static_cast<s32>(width_), h = static_cast<s32>(height_);
  const Ref<Font> font = normalFont();
  const s32 fh = font ? static_cast<s32>(font->height()) : 12;
  if (overfull_) {
    g.drawRect(Rect(0, 0, w - 1, h - 1), 0);
    const Ref<String> a = catalogText(562), b = catalogText(563);
    const s32 y = (h - 2 * fh) / 2;
    if (font) {
      g.drawText(font, Point((w - static_cast<s32>(font->textWidth(a))) / 2, y), a->view(), 0);
      g.drawText(font, Point((w - static_cast<s32>(font->textWidth(b))) / 2, y + fh), b->view(), 0);
    }
    return;
  }
  if (!pixels_) return;
  s32 x = 1;
  const u32 n = pixels_->count();
  for (u32 i = 0; i < n; ++i) {
    const Ref<PartitionBarItem>& p = pixels_->at(i);
    const Ref<PartitionBarItem>& d = items_->at(i);
    const s32 width = static_cast<s32>(std::min<u64>(p->newSize, 0x7fffffff));
    const bool sel = static_cast<s32>(i) == selectedIndex_;
    // Three layers, painted in this order: stripes over the full width, the reference colour up to
    // currentSize, the fill colour up to minSize. A bar whose minimum equals its maximum cannot
    // change size and is marked by black instead of green.
    u32 fill = 0x8000, reference = 0xff00, stripe = 0xff00;
    if (d->kind == PartitionBarItem::kFree) {
      fill = reference = stripe = 0xffffff;
    } else if (d->minSize == d->maxSize) {
      fill = reference = 0;
      stripe = 0xffffff;
    }
    // Up to 4 pixels there is no room for a frame with layers inside, so the bar is a plain block,
    // black when selected.
    if (width >= 1 && width <= 4) {
      g.fillRect(Rect(x, 1, x + width - 1, h - 2), sel ? 0 : 0xC0C0C0);
    } else if (width >= 5) {
      g.drawRect(Rect(x, 1, x + width - 1, h - 2), 0);
      for (s32 y = 2; y <= h - 3; ++y) g.drawLine(Point(x + 1, y), Point(x + width - 2, y), (y & 1) ? 0xffffff : stripe);
      if (p->currentSize > 3) {
        // Right edges are inclusive, hence the - 2, and are cut at the frame when the bar is now
        // narrower than before: at x = 1, width 20 and currentSize 30, min(29, 19) gives 19.
        const s32 r = static_cast<s32>(std::min<u64>(x + p->currentSize - 2, static_cast<u64>(x + width - 2)));
        g.fillRect(Rect(x + 1, 2, r, h - 3), reference);
      }
      if (p->minSize > 3) {
        const s32 r = static_cast<s32>(std::min<u64>(x + p->minSize - 2, static_cast<u64>(x + width - 2)));
        g.fillRect(Rect(x + 1, 2, r, h - 3), fill);
      }
      if (sel) g.drawRect(Rect(x + 1, 2, x + width - 2, h - 3), 0);
    }
    // An empty item takes no gap either, which itemAt() relies on. The number comes from the place
    // in the list, so a free bar uses one up without showing it.
    if (width > 0) {
      if (d->kind != PartitionBarItem::kFree && font)
        g.drawText(font, Point(x + 3, (h - fh) / 2), itemNumberText(i)->view(), fill == 0xffffff ? 0 : 0xffffff);
      x += width + 1;
      if (i + 1 < n) g.drawLine(Point(x - 1, 1), Point(x - 1, h - 2), 0xffffff);
    }
  }
}

}  // namespace Orvane14
