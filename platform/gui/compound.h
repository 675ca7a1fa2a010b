// Compound widgets: the one-line input field, the text list, the view and
// scroll view around a large component, and the table of cells.
//
// Keys are acted on when pressed (KeyEv type 0); releases pass through.
// Every widget draws nothing where its font or picture is null.
#pragma once

#include <vector>

#include "platform/core/containers.h"
#include "platform/gui/comp.h"

namespace Orvane14 {

// Decides what typing puts into an input field: the Latin-1 code of the
// typed character in, the code to insert out, 0 to refuse it. Codes are
// unsigned, so characters above 0x7F compare as the numbers they are.
class InputFilter : public virtual Object {
 public:
  virtual u8 accept(u8 ch) = 0;
};

// A one-line text field. Typing goes through its filter (none: every
// printable character), at most `maxLength` characters (0: no limit).
// Left, Right, Home and End move the caret; Backspace removes the
// character before it, Delete (82, or 105 on the keypad) the one after it,
// unless Ctrl and Alt are both held (that combination is the program's).
// Each change of the text, typed or set, posts ActionEv "changed" on the
// action listeners (listeners()).
class InputFld : public Comp {
 public:
  static Ref<InputFld> create(u32 width);

  void setFilter(Ref<InputFilter> f) { filter_ = std::move(f); }
  Ref<InputFilter> filter() const { return filter_; }
  void setMaxLength(u32 n);
  u32 maxLength() const { return maxLength_; }
  // Sets the text (not filtered; cut to the maximum length) with the caret
  // at its end.
  void setText(const Ref<String>& t);
  Ref<String> text() const override { return String::create(text_); }
  u32 caret() const { return caret_; }
  void setCaret(u32 pos);
  void setColors(u32 foreground, u32 background);
  void setFont(const Ref<Font>& f) {
    font_ = f;
    relayout();
  }
  Ref<EventNode> listeners() { return actionListeners(); }

  bool acceptsFocus() const override { return isEnabled() && isVisible(); }
  Rect focusRect() const override { return Rect(); }  // its frame and caret show it
  void paint(Graphics& g) override;
  void onKey(const Ref<KeyEv>& e) override;
  void onMouse(const Ref<MouseEv>& e) override;
  const char* className() const override { return "InputFld"; }

  static constexpr s32 kPadding = 3;

 protected:
  explicit InputFld(u32 width);
  Dim measure() override;

 private:
  void changed();
  void insertChar(u8 c);
  s32 caretX(u32 pos) const;  // from the text's left edge
  std::string text_;
  u32 caret_ = 0, maxLength_ = 0;
  s32 scroll_ = 0;  // pixels of text hidden at the left
  s32 width_;
  u32 foreground_ = 0, background_ = 0xFFFFFF;
  Ref<InputFilter> filter_;
  Ref<Font> font_;
};

// A list of text rows. Rows can be disabled (never selected then), the
// selection is one row or, with multi-selection, any set of rows.
//
// Row styles: a row is painted with style
//   enabled | unselected << 1 | pointed << 2 | listFocused << 3
// so 3 is a plain row of a list without the focus and 11 the same with it
// (what a scroll view behind the rows shows), 1 and 9 selected rows. A
// style's colour is the row's background; its text is black or white by
// the background's brightness, grey when disabled.
//
// Events on listeners(): ListFldEv 0 when the selection changes (row: the
// selected row, −1 for none), ListFldEv 1 when a row is activated (double
// click: two presses on one row within 500 ms; or Enter), and the list's
// FocusEv and MouseEv after it acted on them. KeyEv go to keyListeners(),
// MouseEv also to mouseListeners(). A click selects the row under it
// (toggles it with multi-selection); Up and Down move the selection (with
// multi-selection the cursor, which Space toggles), keeping the row in
// sight when the list lies in a View.
class TextList : public Container {
 public:
  struct RowStyle {
    u32 colour = 0xFFFFFF;
    Ref<Font> font;
  };
  static constexpr u32 kStyles = 16;
  static constexpr u32 kEnabled = 1, kUnselected = 2, kPointed = 4, kFocused = 8;

  static Ref<TextList> create();
  // `multi`: multi-selection from the start.
  static Ref<TextList> create(bool multi);

  u32 rowCount() const { return static_cast<u32>(rows_.size()); }
  // At the count appends; false past it.
  bool insertRow(u32 index, const Ref<String>& text);
  void addRow(const Ref<String>& text) { insertRow(rowCount(), text); }
  void removeRow(u32 index);
  void removeAllRows();
  Ref<String> rowText(u32 index) const;
  void setRowText(u32 index, const Ref<String>& text);

  // Selects a row (added to the selection with multi-selection); −1 selects
  // none. A disabled row or an index past the rows changes nothing.
  void select(s32 row);
  void deselect(u32 row);
  void deselectAll() { select(-1); }
  // The selected row, the first one with multi-selection; −1 for none.
  s32 selected() const;
  Ref<TVector<u32>> selectedRows() const;
  bool isSelected(u32 row) const { return row < rows_.size() && rows_[row].selected; }
  // A disabled row is deselected.
  void setRowEnabled(u32 row, bool enabled);
  bool isRowEnabled(u32 row) const { return row < rows_.size() && rows_[row].enabled; }
  void setMultiSelection(bool on);
  bool isMultiSelection() const { return multi_; }
  // The row at a point in the list's coordinates, −1 for none.
  s32 rowAt(Point p) const;
  // Selects (toggles, with multi-selection) the row at the point; answers
  // it, −1 when the point hits no enabled row.
  s32 selectAt(Point p);
  // The row the keys move (the selection, or the cursor of a
  // multi-selection), −1 before there is one.
  s32 cursor() const { return cursor_; }

  RowStyle rowStyle(u32 index) const { return styles_[index % kStyles]; }
  void setRowStyle(u32 index, const RowStyle& s);
  // Every style's font at once.
  void setFont(const Ref<Font>& f);
  // The style a row is painted with now.
  u32 styleOf(u32 row) const;

  // The width rows are painted with: > 0 that many pixels, −1 the list's
  // whole width (as wide as its view when it is stretched), 0 (at
  // creation) the widest text.
  void setRowWidth(s32 w);
  s32 rowWidth() const { return rowWidth_; }
  s32 rowHeight() const;
  Rect rowRect(u32 row) const;

  Ref<EventNode> listeners() { return actionListeners(); }

  bool acceptsFocus() const override { return isEnabled() && isVisible(); }
  void paint(Graphics& g) override;
  void onKey(const Ref<KeyEv>& e) override;
  void onMouse(const Ref<MouseEv>& e) override;
  void onFocus(const Ref<FocusEv>& e) override;
  Comp* hit(Point local) override { return Comp::hit(local); }
  const char* className() const override { return "TextList"; }
  // The selected row's text (the first selected), for finding the list.
  Ref<String> text() const override;

 protected:
  explicit TextList(bool multi);
  Dim measure() override;

 private:
  struct Row {
    std::string text;
    bool enabled = true, selected = false;
  };
  void postSelection();
  void moveCursor(s32 step);
  void keepVisible(s32 row);
  std::vector<Row> rows_;
  RowStyle styles_[kStyles];
  bool multi_;
  s32 rowWidth_ = 0, cursor_ = -1, pointedRow_ = -1;
  s32 lastPressRow_ = -1;
  u32 lastPressTime_ = 0;
  bool havePress_ = false;
};

// A window onto a component that may be larger: the content is laid out at
// its preferred size (stretched to the view where the flags say) and
// shifted by the scroll position. Flags: kFillWidth, kFillHeight make the
// content at least as wide / high as the view.
class View : public Container {
 public:
  static constexpr u32 kFillWidth = 1, kFillHeight = 2;
  // The view's size: the given one, else the content's preferred size but
  // no more than kDefaultMax.
  static constexpr Dim kDefaultMax{300, 120};
  static Ref<View> create(const Ref<ContainerInt>& content, u32 flags);
  static Ref<View> create(const Ref<ContainerInt>& content, u32 flags, Dim size);

  Ref<Container> content() const { return content_; }
  u32 flags() const { return flags_; }
  Point scrollPosition() const { return scroll_; }
  // Clamped to what the content leaves to show.
  void setScrollPosition(Point p);
  Dim contentSize() const { return content_ ? content_->size() : Dim(); }
  Point maxScroll() const;
  // Scrolls the least that brings `r` (content coordinates) into sight.
  void scrollToVisible(const Rect& r);

  void layout() override;
  const char* className() const override { return "View"; }

 protected:
  View(const Ref<ContainerInt>& content, u32 flags, Dim size);
  Dim measure() override;

 private:
  void place();
  Ref<Container> content_;
  u32 flags_;
  Dim size_;
  Point scroll_;
};

class ScrollView;

// One bar of a scroll view: an arrow at each end, the thumb between.
class ScrollBar : public Comp {
 public:
  static constexpr u32 kVertical = 0, kHorizontal = 1;
  ScrollBar(ScrollView* owner, u32 axis) : owner_(owner), axis_(axis) {}
  u32 axis() const { return axis_; }
  // The thumb's start and length along the bar; length 0 when there is
  // nothing to scroll.
  void thumb(s32* start, s32* length) const;
  void paint(Graphics& g) override;
  void onMouse(const Ref<MouseEv>& e) override;
  const char* className() const override { return "ScrollBar"; }

 private:
  friend class ScrollView;
  s32 along(Point p) const { return axis_ == kVertical ? p.y : p.x; }
  s32 length() const { return axis_ == kVertical ? size().h : size().w; }
  ScrollView* owner_;  // the owner outlives its bars
  u32 axis_;
  bool dragging_ = false;
  s32 dragFrom_ = 0, dragScroll_ = 0;
};

// A view with scroll bars: `vertical` and `horizontal` say which bars it
// has (a list scrolls down, so the first is the one lists ask for). A bar scrolls by its arrows (a row, 16 pixels), a click beside its
// thumb (a page) and by dragging the thumb. Its background (set with
// setBackground) shows where the content does not cover the view.
class ScrollView : public Container {
 public:
  static constexpr s32 kBar = 13;  // bar thickness
  static constexpr s32 kStep = 16;
  static Ref<ScrollView> create(const Ref<View>& view, bool vertical, bool horizontal);

  Ref<View> view() const { return view_; }
  bool hasVertical() const { return vertical_; }
  bool hasHorizontal() const { return horizontal_; }
  // Scrolls by whole steps along a bar (0 vertical, 1 horizontal).
  void scrollBy(u32 axis, s32 pixels);

  void layout() override;
  const char* className() const override { return "ScrollView"; }

 protected:
  ScrollView(const Ref<View>& view, bool vertical, bool horizontal);
  Dim measure() override;

 private:
  Ref<View> view_;
  Ref<ScrollBar> vbar_, hbar_;
  bool vertical_, horizontal_;
};

// A grid of cells; each cell holds components side by side (in the order
// put). Columns are as wide as their widest cell, rows as high as their
// highest. Defaults: gaps (4, 2), insets 2, no background.
class Table : public Container {
 public:
  static Ref<Table> create(u32 columns, u32 rows);

  u32 columns() const { return cols_; }
  u32 rows() const { return rows_; }
  // Appends a component to a cell; false outside the grid.
  bool put(u32 column, u32 row, const Ref<Comp>& c);
  void removeFromCell(u32 column, u32 row, u32 index);
  void clearCell(u32 column, u32 row);
  u32 cellCount(u32 column, u32 row) const;
  // The cell's component at an index (the first by default), null for none.
  Ref<Comp> cell(u32 column, u32 row, u32 index = 0) const;

  // 1: the last column takes the width the table has beyond what it needs;
  // 0 (the default) every column keeps its width.
  void setFill(u32 mode);
  void setGaps(s32 h, s32 v);
  // Inner margins, between the table's edge and its cells.
  void setInsets(s32 l, s32 t, s32 r, s32 b);
  // Paints the table's background (style kFilled).
  void setBackgroundColor(u32 c);
  // A cell's alignment (1 left, 2 right, 3 centred) and the pixels kept
  // free on each side of its content.
  void setCell(u32 column, u32 row, u32 align, u32 pad);

  void layout() override;
  const char* className() const override { return "Table"; }

 protected:
  Table(u32 columns, u32 rows);
  Dim measure() override;

 private:
  struct Cell {
    std::vector<Ref<Comp>> comps;
    u32 align = 1, pad = 0;
  };
  Cell* at(u32 c, u32 r) { return c < cols_ && r < rows_ ? &cells_[size_t(r) * cols_ + c] : nullptr; }
  const Cell* at(u32 c, u32 r) const { return c < cols_ && r < rows_ ? &cells_[size_t(r) * cols_ + c] : nullptr; }
  void prune();
  Dim cellSize(const Cell& cell) const;
  void sizes(std::vector<s32>& widths, std::vector<s32>& heights);
  u32 cols_, rows_;
  std::vector<Cell> cells_;
  u32 fill_ = 0;
  s32 gapH_ = 4, gapV_ = 2;
  Rect insets_{2, 2, 2, 2};
};

}  // namespace Orvane14
