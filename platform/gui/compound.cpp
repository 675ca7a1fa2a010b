/*
 * Provides the larger widgets: a one-line text field, a list of text rows, a scrolling view with
 * its bars, and a grid of cells. Field and list follow one pattern: input changes their state, a
 * repaint is requested, changes are posted on the action listeners, and painting reads the state
 * back. Scrolling has a single source of truth, the view's scroll position; bars compute their
 * thumb from it and send movements through their owner, and a list scrolls the nearest view around
 * it to show its cursor. The grid keeps its cells beside the inherited child list, so it checks a
 * component's parent before counting or placing it.
 */
#include "platform/gui/compound.h"

#include <algorithm>

#include "platform/gui/input.h"

namespace Orvane14 {

namespace {

constexpr u32 kFocusColour = 0x0A246A;
constexpr u32 kFrameColour = 0x808080;
constexpr u32 kFaceColour = 0xD4D0C8;
constexpr u32 kDarkColour = 0x404040;

s32 fontHeight(const Ref<Font>& f) { return f ? static_cast<s32>(f->height()) : 0; }
s32 textWidth(const Ref<Font>& f, std::string_view t) { return f ? static_cast<s32>(f->textWidth(t)) : 0; }

// Black or white text, whichever reads on the background.
u32 textOn(u32 background) {
  const u32 r = (background >> 16) & 0xFF, g = (background >> 8) & 0xFF, b = background & 0xFF;
  // The weights add up to 1000, so the result is a brightness from 0 to 255. The focus colour
  // 0x0A246A gives 36 and takes white text.
  return (r * 299 + g * 587 + b * 114) / 1000 >= 128 ? 0x000000 : 0xFFFFFF;
}

// A one-pixel dotted outline, the look of a focused row or control.
void dottedRect(Graphics& g, const Rect& r, u32 colour) {
  for (s32 x = r.l; x <= r.r; ++x) {
    if (((x - r.l) & 1) == 0) {
      g.setPixel(x, r.t, colour);
      g.setPixel(x, r.b, colour);
    }
  }
  for (s32 y = r.t; y <= r.b; ++y) {
    if (((y - r.t) & 1) == 0) {
      g.setPixel(r.l, y, colour);
      g.setPixel(r.r, y, colour);
    }
  }
}

bool isPress(const Ref<KeyEv>& e) { return e && e->type() == KeyEv::kPressed; }

}  // namespace

// ---- InputFld ----

Ref<InputFld> InputFld::create(u32 width) { return Ref<InputFld>(new InputFld(width)); }

// The width is capped before the cast so that a huge unsigned value cannot turn negative.
InputFld::InputFld(u32 width)
    : width_(static_cast<s32>(std::min<u32>(width, 0x7FFF))), font_(WinFont::standard()) {}

Dim InputFld::measure() { return Dim(width_, std::max(fontHeight(font_), 12) + 2 * kPadding); }

// A limit of 0 means no limit. Text cut by a new limit counts as a change and is posted, and the
// caret is pulled back to the new end.
void InputFld::setMaxLength(u32 n) {
  maxLength_ = n;
  if (n && text_.size() > n) {
    text_.resize(n);
    caret_ = std::min<u32>(caret_, n);
    changed();
  }
}

// The caret goes to the end even when the text stays the same, but an unchanged text posts
// nothing. A listener that writes the same text back therefore starts no further round of events.
void InputFld::setText(const Ref<String>& t) {
  std::string s = t ? t->str() : std::string();
  if (maxLength_ && s.size() > maxLength_) s.resize(maxLength_);
  caret_ = static_cast<u32>(s.size());
  if (s == text_) {
    repaint();
    return;
  }
  text_ = std::move(s);
  changed();
}

void InputFld::setCaret(u32 pos) {
  caret_ = std::min<u32>(pos, static_cast<u32>(text_.size()));
  repaint();
}

void InputFld::setColors(u32 foreground, u32 background) {
  foreground_ = foreground;
  background_ = background;
  repaint();
}

// Measures the text before the position, one byte to a character, so the result includes neither
// the padding nor the scroll offset.
s32 InputFld::caretX(u32 pos) const { return textWidth(font_, std::string_view(text_).substr(0, pos)); }

void InputFld::changed() {
  repaint();
  actionListeners()->post(ActionEv::create(String::create("changed")));
}

// The filter may replace the character or refuse it by returning 0. The length limit is checked
// afterwards, and a full field ignores the character without posting a change.
void InputFld::insertChar(u8 c) {
  if (filter_) c = filter_->accept(c);
  if (c == 0) return;
  if (maxLength_ && text_.size() >= maxLength_) return;
  text_.insert(text_.begin() + caret_, static_cast<char>(c));
  ++caret_;
  changed();
}

// Edits first and posts the key afterwards, so key listeners see the field as it is after the
// keystroke. Keys handled here are marked used but still reach those listeners; a disabled field
// passes them on without editing.
void InputFld::onKey(const Ref<KeyEv>& e) {
  if (isPress(e) && isEnabled()) {
    const u32 len = static_cast<u32>(text_.size());
    const u32 code = e->code();
    const bool ctrlAlt = (e->modifiers() & mod::kCtrl) && (e->modifiers() & mod::kAlt);
    switch (code) {
      case key::kLeft:
        if (caret_ > 0) --caret_;
        e->markUsed();
        break;
      case key::kRight:
        if (caret_ < len) ++caret_;
        e->markUsed();
        break;
      case key::kHome:
        caret_ = 0;
        e->markUsed();
        break;
      case key::kEnd:
        caret_ = len;
        e->markUsed();
        break;
      case key::kBackspace:
        if (caret_ > 0) {
          // The caret steps back before the erase: in "abc" with the caret at 2 it moves to 1 and
          // removes the 'b'.
          text_.erase(--caret_, 1);
          changed();
        }
        // Marked used even at the start of the text, where there is nothing to erase.
        e->markUsed();
        break;
      case key::kDelete:
      case key::kKeypadDelete:
        if (ctrlAlt) break;  // the program's own combination
        if (caret_ < len) {
          text_.erase(caret_, 1);
          changed();
        }
        e->markUsed();
        break;
      case key::kEscape:
      case key::kEnter:
      case key::kTab:
      case key::kUp:
      case key::kDown:
      case key::kF1:
      case key::kF2:
      case key::kPageUp:
      case key::kPageDown:
        break;  // for the window and the program
      default: {
        const u8 ch = e->character();
        // Control codes and 0x7F are no text, while bytes above 0x7F are accepted. With Ctrl or
        // Alt held the key is left unmarked for others to act on.
        if (ch >= 0x20 && ch != 0x7F && !(e->modifiers() & (mod::kCtrl | mod::kAlt))) {
          insertChar(ch);
          e->markUsed();
        }
        break;
      }
    }
    repaint();
  }
  Comp::onKey(e);
}

void InputFld::onMouse(const Ref<MouseEv>& e) {
  if (e && e->type() == MouseEv::kPress && e->button() == 0 && isEnabled()) {
    requestFocus();
    // The caret goes to the character boundary nearest the click.
    const s32 x = e->pos().x - kPadding + scroll_;
    u32 best = 0;
    s32 bestDist = 0x7FFFFFFF;
    // The loop includes the position after the last character. With boundaries at 0, 6 and 12, a
    // click at 10 is nearest to 12, so the caret goes to 2; on a tie the left one stays.
    for (u32 i = 0; i <= text_.size(); ++i) {
      const s32 d = std::abs(caretX(i) - x);
      if (d < bestDist) {
        bestDist = d;
        best = i;
      }
    }
    caret_ = best;
    repaint();
  }
  Comp::onMouse(e);
}

// Also settles the scroll offset, because the caret and the visible width are both known here; a
// caret move elsewhere needs nothing more than a repaint.
void InputFld::paint(Graphics& g) {
  const Rect own(Point(), size());
  g.fillRect(own, background_);
  const bool focused = isFocused();
  g.drawRect(own, focused ? kFocusColour : isPointed() && isEnabled() ? kDarkColour : kFrameColour);
  if (focused) g.drawRect(own.inset(1), kFocusColour);
  const Rect inner = own.inset(kPadding);
  if (inner.isEmpty()) return;
  // Keep the caret in sight.
  const s32 cx = caretX(caret_);
  // With 100 visible pixels and the caret at 130 the offset becomes 31, which puts the caret in
  // the last visible column, 99.
  if (cx - scroll_ > inner.width() - 1) scroll_ = cx - inner.width() + 1;
  if (cx < scroll_) scroll_ = cx;
  if (scroll_ < 0) scroll_ = 0;
  // The sub-graphics clips the text to the padded area, so scrolled text cannot run over the
  // frame.
  Graphics tg = g.sub(inner);
  const s32 top = (inner.height() - fontHeight(font_)) / 2;
  tg.drawText(font_, Point(-scroll_, top), text_, foreground_);
  if (focused && isEnabled()) {
    const s32 x = cx - scroll_;
    tg.drawLine(Point(x, 0), Point(x, inner.height() - 1), foreground_);
  }
}

// ---- TextList ----

Ref<TextList> TextList::create() { return create(false); }
Ref<TextList> TextList::create(bool multi) { return Ref<TextList>(new TextList(multi)); }

TextList::TextList(bool multi) : Container(0, 0xFFFFFF, 0, 7), multi_(multi) {
  const Ref<Font> f = WinFont::standard();
  for (u32 i = 0; i < kStyles; ++i) {
    // The index is the same set of bits that styleOf() builds. Selection is stored inverted: a
    // clear kUnselected bit means selected, so index 0 is a selected row.
    const bool selected = !(i & kUnselected), pointed = i & kPointed, focused = i & kFocused;
    RowStyle& s = styles_[i];
    if (selected) s.colour = focused ? kFocusColour : 0x5A6E96;
    else s.colour = (pointed && (i & kEnabled)) ? 0xE3EBFA : 0xFFFFFF;
    s.font = f;
  }
}

bool TextList::insertRow(u32 index, const Ref<String>& text) {
  if (index > rows_.size()) return false;
  Row r;
  r.text = text ? text->str() : std::string();
  rows_.insert(rows_.begin() + index, std::move(r));
  // The cursor and the last pressed row follow their rows: with the cursor on row 2, an insertion
  // at 1 moves it to 3. The pointed row is forgotten until the mouse next moves, as a different
  // row may now lie under the pointer.
  if (cursor_ >= static_cast<s32>(index)) ++cursor_;
  if (lastPressRow_ >= static_cast<s32>(index)) ++lastPressRow_;
  pointedRow_ = -1;
  relayout();
  repaint();
  return true;
}

void TextList::removeRow(u32 index) {
  if (index >= rows_.size()) return;
  // Read before the erase; the event itself waits until the indices are corrected, so listeners
  // find a consistent list.
  const bool wasSelected = rows_[index].selected;
  rows_.erase(rows_.begin() + index);
  const s32 i = static_cast<s32>(index);
  if (cursor_ == i) cursor_ = -1;
  else if (cursor_ > i) --cursor_;
  // Forgetting the press keeps a click on the row that moves up into this index from counting as
  // the second half of a double press.
  if (lastPressRow_ == i) havePress_ = false;
  else if (lastPressRow_ > i) --lastPressRow_;
  pointedRow_ = -1;
  relayout();
  repaint();
  if (wasSelected) postSelection();
}

void TextList::removeAllRows() {
  const bool any = selected() >= 0;
  rows_.clear();
  cursor_ = pointedRow_ = -1;
  havePress_ = false;
  relayout();
  repaint();
  if (any) postSelection();
}

Ref<String> TextList::rowText(u32 index) const {
  return index < rows_.size() ? String::create(rows_[index].text) : nullptr;
}

void TextList::setRowText(u32 index, const Ref<String>& text) {
  if (index >= rows_.size()) return;
  rows_[index].text = text ? text->str() : std::string();
  relayout();
  repaint();
}

// Selects a row; -1 clears the whole selection in both modes. Single mode drops the other rows in
// the same pass, multi mode adds to them. Disabled and out-of-range rows are refused. The event is
// posted last and just once, when something changed, so listeners see the final selection, cursor
// and scroll position.
void TextList::select(s32 row) {
  if (row >= static_cast<s32>(rows_.size()) || row < -1) return;
  if (row >= 0 && !rows_[size_t(row)].enabled) return;
  bool changed = false;
  if (row < 0 || !multi_) {
    for (size_t i = 0; i < rows_.size(); ++i) {
      const bool want = static_cast<s32>(i) == row;
      if (rows_[i].selected != want) {
        rows_[i].selected = want;
        changed = true;
      }
    }
  } else if (!rows_[size_t(row)].selected) {
    rows_[size_t(row)].selected = true;
    changed = true;
  }
  // Clearing the selection leaves the cursor where it is, so the arrow keys go on from there.
  if (row >= 0) cursor_ = row;
  repaint();
  if (row >= 0) keepVisible(row);
  if (changed) postSelection();
}

void TextList::deselect(u32 row) {
  if (row >= rows_.size() || !rows_[row].selected) return;
  rows_[row].selected = false;
  repaint();
  postSelection();
}

s32 TextList::selected() const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].selected) return static_cast<s32>(i);
  return -1;
}

Ref<TVector<u32>> TextList::selectedRows() const {
  Ref<TVector<u32>> v = TVector<u32>::create();
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].selected) v->append(static_cast<u32>(i));
  return v;
}

void TextList::setRowEnabled(u32 row, bool enabled) {
  if (row >= rows_.size()) return;
  rows_[row].enabled = enabled;
  repaint();
  // A disabled row does not stay selected; deselect() posts the event if it was.
  if (!enabled) deselect(row);
}

void TextList::setMultiSelection(bool on) {
  if (on == multi_) return;
  multi_ = on;
  if (on) return;
  // One row at most stays: the cursor's when it is selected, else the first.
  s32 keep = (cursor_ >= 0 && isSelected(static_cast<u32>(cursor_))) ? cursor_ : selected();
  bool changed = false;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].selected && static_cast<s32>(i) != keep) {
      rows_[i].selected = false;
      changed = true;
    }
  repaint();
  if (changed) postSelection();
}

// Takes the tallest font of all the styles, so a row keeps its height when it is pointed at or
// selected. This one height for all rows is what lets rowAt() and paint() find rows by division.
s32 TextList::rowHeight() const {
  s32 h = 0;
  for (const RowStyle& s : styles_) h = std::max(h, fontHeight(s.font));
  return std::max(h, 12) + 2;
}

s32 TextList::rowAt(Point p) const {
  // Negative positions are refused first, because integer division would round a small negative y
  // to row 0. With rows of 14 pixels, y 30 falls on row 2.
  if (p.x < 0 || p.y < 0 || p.x >= size().w) return -1;
  const s32 r = p.y / rowHeight();
  return r < static_cast<s32>(rows_.size()) ? r : -1;
}

// Toggles the row in multi mode and selects it in single mode. It returns the row even when the
// press deselected it, so that onMouse() can still pair two presses; -1 means no row or a disabled
// one.
s32 TextList::selectAt(Point p) {
  const s32 r = rowAt(p);
  if (r < 0 || !rows_[size_t(r)].enabled) return -1;
  if (multi_ && rows_[size_t(r)].selected) {
    cursor_ = r;
    deselect(static_cast<u32>(r));
  } else {
    select(r);
  }
  return r;
}

void TextList::setRowStyle(u32 index, const RowStyle& s) {
  if (index >= kStyles) return;
  styles_[index] = s;
  relayout();
  repaint();
}

void TextList::setFont(const Ref<Font>& f) {
  for (RowStyle& s : styles_) s.font = f;
  relayout();
  repaint();
}

// Builds the index into the styles from the row's and the list's state. Disabling the list makes
// all its rows look disabled, whatever their own flags say.
u32 TextList::styleOf(u32 row) const {
  if (row >= rows_.size()) return kUnselected;
  u32 s = 0;
  if (rows_[row].enabled && isEnabled()) s |= kEnabled;
  if (!rows_[row].selected) s |= kUnselected;
  if (static_cast<s32>(row) == pointedRow_) s |= kPointed;
  if (isFocused()) s |= kFocused;
  return s;
}

void TextList::setRowWidth(s32 w) {
  // Three cases, told apart in rowRect(): a positive width is fixed, 0 fits the rows to their text
  // within the list, and -1 (any negative value) spans the list.
  rowWidth_ = w < -1 ? -1 : w;
  relayout();
  repaint();
}

Dim TextList::measure() {
  s32 w = 0;
  for (const Row& r : rows_) w = std::max(w, textWidth(styles_[kEnabled | kUnselected].font, r.text));
  // Four pixels on either side of the text; paint() starts the text at 4.
  w += 8;
  if (rowWidth_ > 0) w = rowWidth_;
  return Dim(std::max(w, 16), rowHeight() * static_cast<s32>(rows_.size()));
}

Rect TextList::rowRect(u32 row) const {
  const s32 h = rowHeight();
  s32 w = size().w;
  if (rowWidth_ > 0) w = rowWidth_;
  else if (rowWidth_ == 0) w = std::min(w, const_cast<TextList*>(this)->measure().w);
  return Rect(Point(0, static_cast<s32>(row) * h), Dim(w, h));
}

void TextList::paint(Graphics& g) {
  if (rows_.empty()) return;
  const s32 h = rowHeight();
  const Rect clip = g.localClip();
  // Draws just the rows the clip touches: with rows of 14 pixels, a clip from 20 to 60 covers rows
  // 1 to 4.
  const s32 first = std::max(0, clip.t / h);
  const s32 last = std::min(static_cast<s32>(rows_.size()) - 1, clip.b / h);
  for (s32 i = first; i <= last; ++i) {
    const u32 row = static_cast<u32>(i);
    const RowStyle& st = styles_[styleOf(row)];
    const Rect rr = rowRect(row);
    g.fillRect(rr, st.colour);
    u32 fg = textOn(st.colour);
    // The grey depends on the text colour chosen above: a lighter one where the text would be
    // white, a darker one where it would be black.
    if (!(styleOf(row) & kEnabled)) fg = fg ? 0xA0A0A0 : 0x808080;
    const s32 top = rr.t + (h - fontHeight(st.font)) / 2;
    Graphics rg = g.sub(rr);
    rg.drawText(st.font, Point(4, top - rr.t), rows_[row].text, fg);
  }
  if (isFocused() && cursor_ >= 0 && cursor_ < static_cast<s32>(rows_.size())) {
    const u32 row = static_cast<u32>(cursor_);
    dottedRect(g, rowRect(row), textOn(styles_[styleOf(row)].colour));
  }
}

// Carries the first selected row, or -1 for none. In multi mode a listener has to call
// selectedRows() to learn the rest.
void TextList::postSelection() { actionListeners()->post(ListFldEv::create(ListFldEv::kSelection, selected())); }

void TextList::moveCursor(s32 step) {
  const s32 n = static_cast<s32>(rows_.size());
  s32 r = cursor_;
  // Without a cursor the walk starts just outside the list, so Down reaches row 0 first and Up the
  // last row.
  if (r < 0 || r >= n) r = step > 0 ? -1 : n;
  for (s32 i = r + step; i >= 0 && i < n; i += step) {
    // Disabled rows are passed over. If no enabled row follows in that direction, cursor and
    // selection stay as they are.
    if (!rows_[size_t(i)].enabled) continue;
    if (multi_) {
      // In multi mode the arrows move the cursor alone; Space then toggles the row it stands on.
      cursor_ = i;
      repaint();
      keepVisible(i);
    } else {
      select(i);
    }
    return;
  }
}

void TextList::keepVisible(s32 row) {
  // The nearest view around the list, with the row in its content's
  // coordinates.
  Rect r = rowRect(static_cast<u32>(row));
  // Each step adds a component's position, turning the rectangle into its parent's coordinates.
  // The walk ends before the content's own position is added, since that position already holds
  // the scroll offset.
  for (const Comp* c = this; c->parent(); c = c->parent()) {
    if (View* v = dynamic_cast<View*>(c->parent())) {
      v->scrollToVisible(r);
      return;
    }
    r = r.moved(c->position().x, c->position().y);
  }
}

void TextList::onKey(const Ref<KeyEv>& e) {
  if (isPress(e) && isEnabled()) {
    switch (e->code()) {
      case key::kUp:
        moveCursor(-1);
        // Marked used even when the cursor cannot move further, so the arrows stay with the list
        // at its ends.
        e->markUsed();
        break;
      case key::kDown:
        moveCursor(1);
        e->markUsed();
        break;
      case key::kSpace:
        if (multi_ && cursor_ >= 0 && cursor_ < static_cast<s32>(rows_.size())) {
          if (rows_[size_t(cursor_)].selected) deselect(static_cast<u32>(cursor_));
          else select(cursor_);
          e->markUsed();
        }
        break;
      case key::kEnter:
        // Left unmarked: the page around the list may act on Enter too.
        if (selected() >= 0) actionListeners()->post(ListFldEv::create(ListFldEv::kActivated, selected()));
        break;
      default:
        break;
    }
  }
  Comp::onKey(e);
}

void TextList::onMouse(const Ref<MouseEv>& e) {
  if (!e) return;
  switch (e->type()) {
    case MouseEv::kPress:
      if (e->button() == 0 && isEnabled()) {
        requestFocus();
        const s32 r = selectAt(e->pos());
        // A second press on the same row less than 500 after the first activates it. Presses at
        // 1000 and 1400 make a pair; the flag is then cleared, so a third at 1600 starts a new
        // pair instead of activating again.
        if (r >= 0 && havePress_ && r == lastPressRow_ && e->timestamp() - lastPressTime_ < 500) {
          havePress_ = false;
          actionListeners()->post(ListFldEv::create(ListFldEv::kActivated, r));
        } else {
          // A press on a disabled row or below the rows gives -1 and breaks a pair in progress.
          havePress_ = r >= 0;
          lastPressRow_ = r;
          lastPressTime_ = e->timestamp();
        }
      }
      break;
    case MouseEv::kMove:
    case MouseEv::kEntered:
    case MouseEv::kDrag: {
      const s32 r = rowAt(e->pos());
      if (r != pointedRow_) {
        pointedRow_ = r;
        repaint();
      }
      break;
    }
    case MouseEv::kLeft:
      if (pointedRow_ != -1) {
        pointedRow_ = -1;
        repaint();
      }
      break;
    default:
      break;
  }
  Comp::onMouse(e);
  // Action listeners receive the raw mouse event too, after the list's own selection or activation
  // events and after the mouse listeners.
  actionListeners()->post(e);
}

void TextList::onFocus(const Ref<FocusEv>& e) {
  Comp::onFocus(e);
  actionListeners()->post(e);
}

Ref<String> TextList::text() const {
  const s32 s = selected();
  return s >= 0 ? String::create(rows_[size_t(s)].text) : nullptr;
}

// ---- View ----

Ref<View> View::create(const Ref<ContainerInt>& content, u32 flags) { return create(content, flags, Dim()); }
Ref<View> View::create(const Ref<ContainerInt>& content, u32 flags, Dim size) {
  return Ref<View>(new View(content, flags, size));
}

View::View(const Ref<ContainerInt>& content, u32 flags, Dim size)
    : Container(0, 0xFFFFFF, 0, 7), content_(content ? content->container() : nullptr), flags_(flags), size_(size) {
  if (content_) add(content_);
}

Dim View::measure() {
  const Dim c = content_ ? content_->preferredSize() : Dim();
  // Each side is decided separately: a given size wins, otherwise the content's preferred size up
  // to the default maximum.
  const s32 w = size_.w > 0 ? size_.w : std::min(c.w, kDefaultMax.w);
  const s32 h = size_.h > 0 ? size_.h : std::min(c.h, kDefaultMax.h);
  return Dim(w, h);
}

// Content 300 high in a view 100 high can scroll by 200; content that fits gives 0, which pins it
// to the top left.
Point View::maxScroll() const {
  const Dim c = contentSize(), v = size();
  return Point(std::max(0, c.w - v.w), std::max(0, c.h - v.h));
}

// Turns the scroll position into the content's place: scrolled down by 40, the content sits at y
// -40. Clamping here covers both new scroll positions and size changes that shrink the range.
void View::place() {
  if (!content_) return;
  const Point m = maxScroll();
  scroll_.x = std::clamp(scroll_.x, 0, m.x);
  scroll_.y = std::clamp(scroll_.y, 0, m.y);
  content_->setBounds(Rect(Point(-scroll_.x, -scroll_.y), content_->size()));
}

void View::layout() {
  if (!content_) return;
  const Dim pref = content_->preferredSize();
  const s32 w = (flags_ & kFillWidth) ? std::max(pref.w, size().w) : pref.w;
  const s32 h = (flags_ & kFillHeight) ? std::max(pref.h, size().h) : pref.h;
  // The size has to be set before place(), which keeps it and changes just the position. The
  // content arranges its children last, when its bounds are final.
  content_->setBounds(Rect(content_->position(), Dim(w, h)));
  place();
  content_->layout();
}

void View::setScrollPosition(Point p) {
  const Point old = scroll_;
  scroll_ = p;
  place();
  // Compared after clamping, so an attempt to scroll past the end causes no repaint.
  if (!(scroll_ == old)) repaint();
}

// Moves as little as needed. In a view 100 high at scroll 0, a row from 120 to 133 gives 34 and
// ends on the last visible line. The right and bottom edges are handled before the left and top,
// so a rectangle larger than the view shows its beginning.
void View::scrollToVisible(const Rect& r) {
  Point s = scroll_;
  const Dim v = size();
  if (r.r >= s.x + v.w) s.x = r.r - v.w + 1;
  if (r.l < s.x) s.x = r.l;
  if (r.b >= s.y + v.h) s.y = r.b - v.h + 1;
  if (r.t < s.y) s.y = r.t;
  setScrollPosition(s);
}

// ---- ScrollBar ----

void ScrollBar::thumb(s32* start, s32* len) const {
  *start = ScrollView::kBar;
  *len = 0;
  const Ref<View> v = owner_->view();
  if (!v) return;
  // The track is what remains between the two arrow boxes.
  const s32 track = length() - 2 * ScrollView::kBar;
  const s32 content = axis_ == kVertical ? v->contentSize().h : v->contentSize().w;
  const s32 shown = axis_ == kVertical ? v->size().h : v->size().w;
  const s32 max = axis_ == kVertical ? v->maxScroll().y : v->maxScroll().x;
  // A length of 0 tells paint() and onMouse() that there is no thumb, as when the content fits the
  // view.
  if (track <= 0 || max <= 0 || content <= 0) return;
  *len = std::clamp(static_cast<s32>(s64(track) * shown / content), std::min(8, track), track);
  // The thumb travels over the track less its own length. With a track of 100, 100 of 400 pixels
  // shown and scroll 150 of 300, it is 25 long and starts 37 into the track. The 64-bit products
  // keep long content from overflowing.
  const s32 pos = axis_ == kVertical ? v->scrollPosition().y : v->scrollPosition().x;
  *start = ScrollView::kBar + static_cast<s32>(s64(track - *len) * pos / max);
}

void ScrollBar::paint(Graphics& g) {
  const Dim d = size();
  const s32 b = ScrollView::kBar, len = length();
  g.fillRect(Rect(Point(), d), 0xECE9E4);
  // The arrows: a face with a small triangle pointing outwards.
  for (int end = 0; end < 2; ++end) {
    const s32 at = end == 0 ? 0 : len - b;
    const Rect box = axis_ == kVertical ? Rect(Point(0, at), Dim(d.w, b)) : Rect(Point(at, 0), Dim(b, d.h));
    g.fillRect(box, kFaceColour);
    g.drawRect(box, kFrameColour);
    const s32 cx = box.l + box.width() / 2, cy = box.t + box.height() / 2;
    // Four lines, 1, 3, 5 and 7 pixels long, form the triangle from the tip to its base.
    for (s32 i = 0; i < 4; ++i) {
      const s32 o = end == 0 ? i - 2 : 1 - i;  // the tip lies outwards
      if (axis_ == kVertical) g.drawLine(Point(cx - i, cy + o), Point(cx + i, cy + o), kDarkColour);
      else g.drawLine(Point(cx + o, cy - i), Point(cx + o, cy + i), kDarkColour);
    }
  }
  s32 start, tl;
  thumb(&start, &tl);
  if (tl <= 0) return;
  const Rect t = axis_ == kVertical ? Rect(Point(0, start), Dim(d.w, tl)) : Rect(Point(start, 0), Dim(tl, d.h));
  g.fillRect(t, isPressed() ? 0xB8B4AC : kFaceColour);
  g.drawRect(t, kFrameColour);
}

void ScrollBar::onMouse(const Ref<MouseEv>& e) {
  if (!e) return;
  const Ref<View> v = owner_->view();
  if (v) {
    const s32 a = along(e->pos()), len = length(), b = ScrollView::kBar;
    const s32 shown = axis_ == kVertical ? v->size().h : v->size().w;
    const s32 pos = axis_ == kVertical ? v->scrollPosition().y : v->scrollPosition().x;
    s32 start, tl;
    thumb(&start, &tl);
    // The arrows scroll by a fixed step, the thumb starts a drag, and the track on either side of
    // it moves by one visible page towards the press.
    if (e->type() == MouseEv::kPress && e->button() == 0) {
      if (a < b) owner_->scrollBy(axis_, -ScrollView::kStep);
      else if (a >= len - b) owner_->scrollBy(axis_, ScrollView::kStep);
      else if (tl > 0 && a >= start && a < start + tl) {
        dragging_ = true;
        dragFrom_ = a;
        dragScroll_ = pos;
      } else if (tl > 0) {
        owner_->scrollBy(axis_, a < start ? -shown : shown);
      }
    } else if (e->type() == MouseEv::kDrag && dragging_) {
      const s32 room = len - 2 * b - tl;
      const s32 max = axis_ == kVertical ? v->maxScroll().y : v->maxScroll().x;
      if (room > 0) {
        // The target is worked out from where the drag began, so rounding does not add up over
        // many small moves. With 75 pixels of room and a range of 300, dragging by 10 scrolls by
        // 40; scrollBy() then gets the difference from the current position.
        const s32 target = dragScroll_ + static_cast<s32>(s64(a - dragFrom_) * max / room);
        owner_->scrollBy(axis_, target - pos);
      }
    } else if (e->type() == MouseEv::kRelease) {
      dragging_ = false;
    }
  }
  Comp::onMouse(e);
}

// ---- ScrollView ----

Ref<ScrollView> ScrollView::create(const Ref<View>& view, bool vertical, bool horizontal) {
  return Ref<ScrollView>(new ScrollView(view, vertical, horizontal));
}

ScrollView::ScrollView(const Ref<View>& view, bool vertical, bool horizontal)
    : Container(kFilled | kFramed, 0xFFFFFF, kFrameColour, 7), view_(view), vertical_(vertical), horizontal_(horizontal) {
  if (view_) add(view_);
  if (vertical_) {
    vbar_ = Ref<ScrollBar>(new ScrollBar(this, ScrollBar::kVertical));
    add(vbar_);
  }
  if (horizontal_) {
    hbar_ = Ref<ScrollBar>(new ScrollBar(this, ScrollBar::kHorizontal));
    add(hbar_);
  }
}

Dim ScrollView::measure() {
  const Dim v = view_ ? view_->preferredSize() : Dim();
  // The 2 is the frame, one pixel on each side.
  return Dim(v.w + 2 + (vertical_ ? kBar : 0), v.h + 2 + (horizontal_ ? kBar : 0));
}

void ScrollView::layout() {
  const Dim d = size();
  // Clamped at 0 so a view smaller than its frame and bars gets no negative size. With both bars
  // present each stops where the other begins, which leaves the corner between them free.
  const s32 iw = std::max(0, d.w - 2 - (vertical_ ? kBar : 0));
  const s32 ih = std::max(0, d.h - 2 - (horizontal_ ? kBar : 0));
  if (view_) view_->setBounds(Rect(Point(1, 1), Dim(iw, ih)));
  if (vbar_) vbar_->setBounds(Rect(Point(1 + iw, 1), Dim(kBar, ih)));
  if (hbar_) hbar_->setBounds(Rect(Point(1, 1 + ih), Dim(iw, kBar)));
  if (view_) view_->layout();
}

// Callers may overshoot freely, as the view clamps the sum; positive pixels move towards the end
// of the content.
void ScrollView::scrollBy(u32 axis, s32 pixels) {
  if (!view_) return;
  Point p = view_->scrollPosition();
  if (axis == ScrollBar::kVertical) p.y += pixels;
  else p.x += pixels;
  view_->setScrollPosition(p);
  repaint();
}

// ---- Table ----

Ref<Table> Table::create(u32 columns, u32 rows) { return Ref<Table>(new Table(columns, rows)); }

// The counts are capped before the cells are allocated from them, which bounds the grid at 256 ×
// 4096 = 1,048,576 cells.
Table::Table(u32 columns, u32 rows)
    : Container(0, 0xFFFFFF, 0, 7), cols_(std::min<u32>(columns, 256)), rows_(std::min<u32>(rows, 4096)),
      cells_(size_t(cols_) * rows_) {}

bool Table::put(u32 column, u32 row, const Ref<Comp>& c) {
  Cell* cell = at(column, row);
  if (!cell || !c || c.get() == static_cast<Comp*>(this)) return false;
  // A component is in one cell at a time.
  for (Cell& other : cells_)
    other.comps.erase(std::remove(other.comps.begin(), other.comps.end(), c), other.comps.end());
  // A component already in this table changes cells without leaving the child list; one from
  // elsewhere is taken from its old parent by add().
  if (c->parent() != this) add(c);
  prune();
  cell->comps.push_back(c);
  relayout();
  return true;
}

// Drops components that left the table by way of the container's own methods, which know nothing
// of the cells. Until then a cell's reference keeps such a component alive, so the other methods
// check the parent as well.
void Table::prune() {
  for (Cell& cell : cells_)
    cell.comps.erase(std::remove_if(cell.comps.begin(), cell.comps.end(),
                                    [&](const Ref<Comp>& c) { return c->parent() != this; }),
                     cell.comps.end());
}

void Table::removeFromCell(u32 column, u32 row, u32 index) {
  // Pruning first makes the index count the same components as cellCount() and cell() do.
  prune();
  Cell* cell = at(column, row);
  if (!cell || index >= cell->comps.size()) return;
  // Holds the component while its cell lets go of it, so that remove() still gets a live
  // reference.
  Ref<Comp> c = cell->comps[index];
  cell->comps.erase(cell->comps.begin() + index);
  remove(c);
}

void Table::clearCell(u32 column, u32 row) {
  while (cellCount(column, row) > 0) removeFromCell(column, row, 0);
}

u32 Table::cellCount(u32 column, u32 row) const {
  const Cell* cell = at(column, row);
  if (!cell) return 0;
  u32 n = 0;
  for (const Ref<Comp>& c : cell->comps)
    if (c->parent() == this) ++n;
  return n;
}

Ref<Comp> Table::cell(u32 column, u32 row, u32 index) const {
  const Cell* cell = at(column, row);
  if (!cell) return nullptr;
  // The index counts down only on components still in the table: for index 1 in a cell of a
  // departed one, A and B, the first is skipped, A lowers it to 0 and B is returned.
  for (const Ref<Comp>& c : cell->comps)
    if (c->parent() == this && index-- == 0) return c;
  return nullptr;
}

void Table::setFill(u32 mode) {
  fill_ = mode;
  relayout();
}

void Table::setGaps(s32 h, s32 v) {
  gapH_ = std::max(0, h);
  gapV_ = std::max(0, v);
  relayout();
}

void Table::setInsets(s32 l, s32 t, s32 r, s32 b) {
  insets_ = Rect(std::max(0, l), std::max(0, t), std::max(0, r), std::max(0, b));
  relayout();
}

void Table::setBackgroundColor(u32 c) {
  // Without the filled bit the container would not paint its background, and the colour would have
  // no effect.
  setStyle(style() | kFilled);
  setBackground(c);
}

void Table::setCell(u32 column, u32 row, u32 align, u32 pad) {
  Cell* cell = at(column, row);
  if (!cell) return;
  cell->align = align;
  cell->pad = std::min<u32>(pad, 1000);
  relayout();
}

namespace {
constexpr s32 kInCellGap = 2;  // between the components of one cell
}

// Measures the visible components side by side. Widths of 30 and 40 without margins, with a
// padding of 5, give 30 + 2 + 40 + 10 = 82. A cell with nothing visible takes no padding, so it
// does not widen its column.
Dim Table::cellSize(const Cell& cell) const {
  s32 w = 0, h = 0, n = 0;
  for (const Ref<Comp>& c : cell.comps) {
    if (c->parent() != this || !c->isVisible()) continue;
    const Dim p = c->preferredSize();
    const Rect m = c->margins();
    w += p.w + m.l + m.r + (n++ ? kInCellGap : 0);
    h = std::max(h, p.h + m.t + m.b);
  }
  if (n) w += 2 * static_cast<s32>(cell.pad);
  return Dim(w, h);
}

// The widest cell sets its column's width and the tallest its row's height; measure() and layout()
// share these figures so that they agree.
void Table::sizes(std::vector<s32>& widths, std::vector<s32>& heights) {
  widths.assign(cols_, 0);
  heights.assign(rows_, 0);
  for (u32 r = 0; r < rows_; ++r)
    for (u32 c = 0; c < cols_; ++c) {
      const Dim d = cellSize(*at(c, r));
      widths[c] = std::max(widths[c], d.w);
      heights[r] = std::max(heights[r], d.h);
    }
}

Dim Table::measure() {
  std::vector<s32> widths, heights;
  sizes(widths, heights);
  s32 w = insets_.l + insets_.r, h = insets_.t + insets_.b;
  // Gaps lie between columns only: three of 20 with a gap of 4 take 68, plus the insets.
  for (size_t i = 0; i < widths.size(); ++i) w += widths[i] + (i ? gapH_ : 0);
  for (size_t i = 0; i < heights.size(); ++i) h += heights[i] + (i ? gapV_ : 0);
  return Dim(w, h);
}

void Table::layout() {
  prune();
  std::vector<s32> widths, heights;
  sizes(widths, heights);
  if (fill_ == 1 && !widths.empty()) {
    // All the spare width goes to the last column; a table narrower than its measure is not
    // squeezed.
    const s32 extra = size().w - measure().w;
    if (extra > 0) widths.back() += extra;
  }
  s32 y = insets_.t;
  for (u32 r = 0; r < rows_; ++r) {
    s32 x = insets_.l;
    for (u32 c = 0; c < cols_; ++c) {
      const Cell& cell = *at(c, r);
      const Dim need = cellSize(cell);
      const s32 pad = static_cast<s32>(cell.pad);
      // Padding is taken off both figures. In a column of 100 with padding 5 and a need of 82,
      // room is 90 and content 72, so centring starts 5 + 9 = 14 from the column's left edge.
      const s32 room = widths[c] - 2 * pad, content = need.w - (need.w ? 2 * pad : 0);
      s32 cx = x + pad;
      if (cell.align == Layout::kRight) cx += room - content;
      else if (cell.align == Layout::kCentre) cx += (room - content) / 2;
      for (const Ref<Comp>& comp : cell.comps) {
        if (comp->parent() != this || !comp->isVisible()) continue;
        const Dim p = comp->preferredSize();
        const Rect m = comp->margins();
        // Centres the component with its margins in the row: in a row of 30, a height of 12 with a
        // top margin of 2 starts at y + 10.
        const s32 cy = y + m.t + (heights[r] - p.h - m.t - m.b) / 2;
        comp->setBounds(Rect(Point(cx + m.l, cy), p));
        cx += m.l + p.w + m.r + kInCellGap;
      }
      x += widths[c] + gapH_;
    }
    y += heights[r] + gapV_;
  }
  // Runs after all the bounds are set. It goes over the child list rather than the cells, so a
  // child that is in no cell keeps its bounds but still arranges its contents.
  for (const Ref<Comp>& c : children())
    if (c->isVisible()) c->layout();
}

}  // namespace Orvane14
