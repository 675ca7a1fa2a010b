// The compound widgets without a window: typing into a field, the rules of
// a list's selection, a view that follows the selection, table placement.
#include "platform/gui/compound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/input.h"
#include "platform/gui/tests/compound_testfont.h"

using namespace Orvane14;

namespace {

// The character comes before the modifiers here, the other way round from KeyEv::create; a press
// with modifiers alone passes 0 as its character.
Ref<KeyEv> press(u32 code, u8 ch = 0, u32 mods = 0) { return KeyEv::create(KeyEv::kPressed, code, mods, ch); }

// Types a script: printable characters as themselves, and
// '<' Left, '>' Right, '^' Home, '$' End, '#' Backspace, '~' Delete.
void type(InputFld& f, std::string_view script) {
  // The events go straight to onKey(), so neither a window nor the focus plays a part.
  for (char c : script) {
    switch (c) {
      case '<': f.onKey(press(key::kLeft)); break;
      case '>': f.onKey(press(key::kRight)); break;
      case '^': f.onKey(press(key::kHome)); break;
      case '$': f.onKey(press(key::kEnd)); break;
      case '#': f.onKey(press(key::kBackspace)); break;
      case '~': f.onKey(press(key::kDelete)); break;
      default: {
        const u8 ch = static_cast<u8>(c);
        // Space has a key code of its own; other characters share kOther and differ only in ch.
        // The release below carries the same ch, so a field that typed on releases would show each
        // character twice.
        f.onKey(press(ch == ' ' ? key::kSpace : key::kOther, ch));
        f.onKey(KeyEv::create(KeyEv::kReleased, key::kOther, 0, ch));  // releases type nothing
      }
    }
  }
}

// Letters, digits and the few signs a file name may hold; 0x80 and above
// pass too.
class NameFilter : public InputFilter {
 public:
  // A filter answers the character to insert, or 0 to refuse it.
  u8 accept(u8 c) override {
    // The gaps between the ranges do the refusing: space (0x20), the double quote (0x22), * + ,
    // (0x2A to 0x2C), dot and slash (0x2E, 0x2F), : to ? (0x3A to 0x3F), the square brackets and
    // backslash, the vertical bar (0x7C) and 0x7F.
    if (c == 0x21 || (c >= 0x23 && c <= 0x29) || c == 0x2D || (c >= 0x30 && c <= 0x39) || (c >= 0x40 && c <= 0x5A) ||
        (c >= 0x5E && c <= 0x7B) || c == 0x7D || c == 0x7E || c >= 0x80)
      return c;
    return 0;
  }
};

// Hexadecimal digits, given in upper case.
class HexFilter : public InputFilter {
 public:
  u8 accept(u8 c) override {
    if (c >= '0' && c <= '9') return c;
    // Shows that a filter may answer another character than it was given: 'f' becomes 'F'.
    if (c >= 'a' && c <= 'f') return static_cast<u8>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'F') return c;
    return 0;
  }
};

}  // namespace

TEST(InputFld, TypingGoesThroughTheFilterWithinTheLimit) {
  // A maxLength of 0 sets no limit, and a null filter lets every character through. The caret is
  // counted in characters from the start of the text.
  struct Case {
    const char* name;
    Ref<InputFilter> filter;
    u32 maxLength;
    std::string script, want;
    u32 caret;
  };
  // Three cases traced: "0xaF9g" loses x and g and raises the a, which leaves "0AF9". "abc#de"
  // with limit 3 goes abc, ab, abd, and e no longer fits. In "ab>>>x<<<<y" the Rights stop at the
  // end and the Lefts at 0, so y lands in front and the caret is at 1.
  const Case cases[] = {
      {"no filter takes every printable", nullptr, 0, "a b.c/", "a b.c/", 6},
      {"name filter refuses space, dot, slash", Ref<InputFilter>(new NameFilter()), 0, "a b.c/(1)", "abc(1)", 6},
      {"Latin-1 above 0x7F passes", Ref<InputFilter>(new NameFilter()), 0, "caf\xE9\xFF", "caf\xE9\xFF", 5},
      {"the filter may change the character", Ref<InputFilter>(new HexFilter()), 0, "0xaF9g", "0AF9", 4},
      {"maximum length", nullptr, 3, "abcdef", "abc", 3},
      {"insert at the caret", nullptr, 0, "ac<b", "abc", 2},
      {"Home and End", nullptr, 0, "bc^a$d", "abcd", 4},
      {"Backspace before the caret", nullptr, 0, "abc<#", "ac", 1},
      {"Delete after the caret", nullptr, 0, "abc^~", "bc", 0},
      {"Backspace at the start, Delete at the end", nullptr, 0, "ab$~^#", "ab", 0},
      {"the limit counts after editing", nullptr, 3, "abc#de", "abd", 3},
      {"caret stays inside", nullptr, 0, "ab>>>x<<<<y", "yabx", 1},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share the same two checks.
    SCOPED_TRACE(c.name);
    Ref<InputFld> f = InputFld::create(120);
    f->setFilter(c.filter);
    f->setMaxLength(c.maxLength);
    type(*f, c.script);
    EXPECT_EQ(f->text()->str(), c.want);
    EXPECT_EQ(f->caret(), c.caret);
  }
}

TEST(InputFld, DeleteWithCtrlAltIsLeftToTheProgram) {
  Ref<InputFld> f = InputFld::create(100);
  f->setText(str("abc"));
  f->setCaret(0);
  // Both Delete keys have to follow the rule, the main one and the keypad's.
  for (u32 code : {key::kDelete, key::kKeypadDelete}) {
    // Ctrl from the left side and Alt from the right: the two need not come from the same side.
    Ref<KeyEv> e = press(code, 0, mod::kCtrlLeft | mod::kAltRight);
    f->onKey(e);
    // An unused event goes on to the window, which is how the program gets to see this key
    // combination.
    EXPECT_FALSE(e->isUsed());
    EXPECT_EQ(f->text()->str(), "abc");
  }
  // Ctrl alone does not hold the key back: with the caret at 0, Delete removes the a.
  f->onKey(press(key::kKeypadDelete, 0, mod::kCtrlLeft));
  EXPECT_EQ(f->text()->str(), "bc");
}

TEST(InputFld, ChangesPostChangedAndDisabledFieldsTakeNothing) {
  Ref<InputFld> f = InputFld::create(100);
  std::vector<std::string> got;
  // Each entry joins the command with the field's text at that moment, so the list also proves
  // that the text has already changed when the event arrives. The field is captured by reference,
  // so its own listener holds no Ref to it.
  f->listeners()->add(EventListener::of([&](const Ref<Event>& e) {
    if (Ref<ActionEv> a = ActionEv::cast(e)) got.push_back(a->cmd()->str() + ":" + f->text()->str());
  }));
  type(*f, "ab<>");  // moving the caret changes no text
  f->setText(str("ab"));  // the same text: no event
  f->setText(str("xyz"));
  // A limit below the present length cuts the text, "xyz" to "xy", and that counts as a change
  // too.
  f->setMaxLength(2);
  EXPECT_EQ(got, (std::vector<std::string>{"changed:a", "changed:ab", "changed:xyz", "changed:xy"}));
  f->setEnabled(false);
  // Neither the character nor the Backspace may get through while the field is disabled.
  type(*f, "q#");
  EXPECT_EQ(f->text()->str(), "xy");
  EXPECT_FALSE(f->acceptsFocus());
  // Enter, Esc and Tab are the window's.
  f->setEnabled(true);
  for (u32 code : {key::kEnter, key::kEscape, key::kTab}) {
    // Tab carries its character as a real keystroke does, so this also shows that a field does not
    // type it.
    Ref<KeyEv> e = press(code, code == key::kTab ? '\t' : 0);
    f->onKey(e);
    EXPECT_FALSE(e->isUsed());
  }
}

TEST(InputFld, PaintsWithoutAFontAndAClickPlacesTheCaret) {
  Ref<InputFld> f = InputFld::create(80);
  f->setFont(nullptr);
  f->setText(str("hello"));
  // The preferred size is asked for while the font is still null, which has to work as well.
  f->setBounds(Rect(Point(), f->preferredSize()));
  Ref<Framebuffer> fb = Framebuffer::create(100, 40);
  Graphics g(*fb);
  f->paintAll(g);  // no font: a frame, no text, no crash
  f->setFont(compoundtest::BoxFont::create());
  // Mouse positions are relative to the field and text begins after kPadding, so this click falls
  // 13 px into the text.
  f->onMouse(MouseEv::create(MouseEv::kPress, Point(InputFld::kPadding + 13, 5), Point(), 0, 0));
  EXPECT_EQ(f->caret(), 2u);  // 13 px lies nearest the boundary at 12
}

// ---- TextList ----

namespace {
// The list gets its preferred size as bounds, so row i covers the pixels from i * rowHeight() up
// to the next row and the tests can work out their clicks.
Ref<TextList> listOf(u32 n, bool multi = false) {
  Ref<TextList> l = TextList::create(multi);
  l->setFont(compoundtest::BoxFont::create());
  for (u32 i = 0; i < n; ++i) l->addRow(str("row " + std::to_string(i)));
  l->setBounds(Rect(Point(), l->preferredSize()));
  return l;
}
// Copies the rows into a std::vector so that EXPECT_EQ can compare them with a literal.
std::vector<u32> rows(const Ref<TVector<u32>>& v) { return std::vector<u32>(v->begin(), v->end()); }
}  // namespace

TEST(TextList, SelectionRules) {
  Ref<TextList> l = listOf(5);
  std::vector<s32> events;
  l->listeners()->add(EventListener::of([&](const Ref<Event>& e) {
    // Only selection events are kept; row -1 in one means that nothing is selected any more.
    if (Ref<ListFldEv> ev = ListFldEv::cast(e); ev && ev->type() == ListFldEv::kSelection) events.push_back(ev->row());
  }));
  EXPECT_EQ(l->selected(), -1);
  l->select(2);
  EXPECT_EQ(l->selected(), 2);
  l->select(3);  // single selection: the new row replaces the old
  EXPECT_EQ(rows(l->selectedRows()), std::vector<u32>{3});
  l->select(9);  // past the rows: nothing
  l->select(-1);
  EXPECT_EQ(l->selected(), -1);
  l->setRowEnabled(1, false);
  l->select(1);  // disabled rows cannot be selected
  EXPECT_EQ(l->selected(), -1);
  l->select(4);
  l->setRowEnabled(4, false);  // disabling a selected row deselects it
  EXPECT_EQ(l->selected(), -1);
  // The five events are select(2), select(3), select(-1), select(4) and the disabling of row 4.
  // The refused calls for rows 9 and 1 changed nothing and so posted nothing.
  EXPECT_EQ(events, (std::vector<s32>{2, 3, -1, 4, -1}));

  // Rows inserted or removed before the selection carry it along.
  l->setRowEnabled(4, true);
  l->select(3);
  // The new row goes in above the selected row 3, which becomes row 4 and stays selected.
  l->insertRow(0, str("new"));
  EXPECT_EQ(l->selected(), 4);
  EXPECT_EQ(l->rowText(0)->str(), "new");
  // There are six rows by now, so position 9 lies past the end and the call is refused.
  EXPECT_FALSE(l->insertRow(9, str("past")));
  l->removeRow(0);
  EXPECT_EQ(l->selected(), 3);
  // Removing the selected row clears the selection; it does not pass to the row that moves up.
  l->removeRow(3);
  EXPECT_EQ(l->selected(), -1);
  EXPECT_EQ(l->rowCount(), 4u);
}

TEST(TextList, MultiSelection) {
  Ref<TextList> l = listOf(5, true);
  l->select(0);
  l->select(3);
  l->select(1);
  // The rows come in ascending order, not in the order they were selected, and selected() answers
  // the lowest.
  EXPECT_EQ(rows(l->selectedRows()), (std::vector<u32>{0, 1, 3}));
  EXPECT_EQ(l->selected(), 0);
  l->deselect(1);
  EXPECT_EQ(rows(l->selectedRows()), (std::vector<u32>{0, 3}));
  // A click toggles with multi-selection.
  const s32 h = l->rowHeight();
  // The answer is the row that was hit, even though this click deselects it.
  EXPECT_EQ(l->selectAt(Point(2, 3 * h + 1)), 3);
  EXPECT_EQ(rows(l->selectedRows()), std::vector<u32>{0});
  EXPECT_EQ(l->selectAt(Point(2, 4 * h)), 4);
  EXPECT_EQ(rows(l->selectedRows()), (std::vector<u32>{0, 4}));
  // Turning multi-selection off keeps one row: the cursor's.
  l->setMultiSelection(false);
  EXPECT_EQ(rows(l->selectedRows()), std::vector<u32>{4});
  l->select(-1);
  EXPECT_EQ(l->selectedRows()->count(), 0u);
}

TEST(TextList, SelectAtPoint) {
  Ref<TextList> l = listOf(3);
  l->setRowEnabled(1, false);
  const s32 h = l->rowHeight();
  // The cases share one list and build on each other: a point that hits no selectable row answers
  // -1 and leaves the earlier selection as it was.
  struct Case {
    Point p;
    s32 answer, selected;
  } cases[] = {
      {{1, 0}, 0, 0}, {{1, h - 1}, 0, 0}, {{1, h}, -1, 0},  // row 1 is disabled
      {{1, 2 * h + 3}, 2, 2}, {{1, 3 * h}, -1, 2},          // below the rows
      {{-1, 2}, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.y);
    EXPECT_EQ(l->selectAt(c.p), c.answer);
    EXPECT_EQ(l->selected(), c.selected);
  }
}

TEST(TextList, ArrowsSkipDisabledRowsAndDoubleClickActivates) {
  // Disabling rows 0 and 2 puts one gap at the top and one in the middle, so the arrows have both
  // to skip.
  Ref<TextList> l = listOf(5);
  l->setRowEnabled(0, false);
  l->setRowEnabled(2, false);
  std::vector<std::string> got;
  l->listeners()->add(EventListener::of([&](const Ref<Event>& e) {
    if (Ref<ListFldEv> ev = ListFldEv::cast(e))
      got.push_back(std::to_string(ev->type()) + "/" + std::to_string(ev->row()));
  }));
  struct Step {
    u32 code;
    s32 selected;
  } steps[] = {{key::kDown, 1}, {key::kDown, 3}, {key::kDown, 4}, {key::kDown, 4}, {key::kUp, 3}, {key::kUp, 1}, {key::kUp, 1}};
  for (const Step& s : steps) {
    Ref<KeyEv> e = press(s.code);
    l->onKey(e);
    // The key counts as used even where the selection cannot move.
    EXPECT_TRUE(e->isUsed());
    EXPECT_EQ(l->selected(), s.selected);
    l->onKey(KeyEv::create(KeyEv::kReleased, s.code, 0));  // a release moves nothing
  }
  // Drops the events of the arrow keys; the final check covers Enter and the clicks alone.
  got.clear();
  l->onKey(press(key::kEnter));
  const s32 h = l->rowHeight();
  // The last argument is the event's time in milliseconds, on which the double click depends.
  auto click = [&](s32 y, u32 t) { l->onMouse(MouseEv::create(MouseEv::kPress, Point(3, y), Point(), 0, t)); };
  // The first click selects row 3 and the second, 499 ms later, activates it. The third comes 101
  // ms after that but activates nothing, because the second click closed its pair; it begins a new
  // one, for which the fourth is too late.
  click(3 * h + 2, 1000);
  click(3 * h + 5, 1499);  // the same row within 500 ms
  click(3 * h + 5, 1600);
  click(3 * h + 5, 2100);  // 500 ms later: no
  click(4 * h + 1, 2200);  // another row: no
  // Entries read type/row, with 0 for a selection and 1 for an activation. Enter gives the 1/1, as
  // row 1 was still selected then.
  EXPECT_EQ(got, (std::vector<std::string>{"1/1", "0/3", "1/3", "0/4"}));
}

TEST(TextList, MultiSelectionCursorMovesAndSpaceToggles) {
  Ref<TextList> l = listOf(4, true);
  // The first Down puts the cursor on row 0 and the second on row 1. With multi-selection the
  // arrows move the cursor and select nothing.
  l->onKey(press(key::kDown));
  l->onKey(press(key::kDown));
  EXPECT_EQ(l->cursor(), 1);
  EXPECT_EQ(l->selected(), -1);
  // Space toggles the row under the cursor: row 1 goes on here, then row 2 goes on and off again
  // below.
  l->onKey(press(key::kSpace, ' '));
  l->onKey(press(key::kDown));
  l->onKey(press(key::kSpace, ' '));
  EXPECT_EQ(rows(l->selectedRows()), (std::vector<u32>{1, 2}));
  l->onKey(press(key::kSpace, ' '));
  EXPECT_EQ(rows(l->selectedRows()), std::vector<u32>{1});
}

TEST(TextList, RowStylesFollowTheRowState) {
  Ref<TextList> l = listOf(3);
  l->setRowEnabled(2, false);
  l->select(1);
  EXPECT_EQ(l->styleOf(0), TextList::kEnabled | TextList::kUnselected);  // 3
  EXPECT_EQ(l->styleOf(1), TextList::kEnabled);                          // 1
  EXPECT_EQ(l->styleOf(2), TextList::kUnselected);                       // 2
  l->onMouse(MouseEv::create(MouseEv::kMove, Point(2, 1), Point(), 0, 0));
  // The pointer adds 4 to the enabled and unselected bits: 1 + 2 + 4 = 7. When it leaves, the row
  // is back at 3.
  EXPECT_EQ(l->styleOf(0), 7u);
  l->onMouse(MouseEv::create(MouseEv::kLeft, Point(2, 1), Point(), 0, 0));
  EXPECT_EQ(l->styleOf(0), 3u);
  // Read, change, write back.
  TextList::RowStyle s = l->rowStyle(3);
  s.colour = 0x123456;
  l->setRowStyle(3, s);
  EXPECT_EQ(l->rowStyle(3).colour, 0x123456u);
  // Changing style 3 must not reach style 11, which keeps its white.
  EXPECT_EQ(l->rowStyle(11).colour, 0xFFFFFFu);
  // Rows painted as wide as the list with -1; without fonts nothing breaks.
  l->setRowWidth(-1);
  // The right and bottom edges of a Rect belong to it, so 0 to 199 is a width of 200.
  l->setBounds(Rect(0, 0, 199, 59));
  EXPECT_EQ(l->rowRect(0).width(), 200);
  l->setFont(nullptr);
  Ref<Framebuffer> fb = Framebuffer::create(200, 60);
  Graphics g(*fb);
  l->paintAll(g);
  // The row's background is painted without a font too.
  EXPECT_EQ(fb->pixel(150, l->rowHeight() + 2), 0x5A6E96u);  // row 1, selected, list unfocused
}

// ---- View and ScrollView ----

TEST(ScrollView, ArrowsKeepTheSelectionInSight) {
  Ref<TextList> l = listOf(20);
  Ref<View> v = View::create(l, View::kFillWidth, Dim(100, 48));
  Ref<ScrollView> sv = ScrollView::create(v, true, false);
  const Dim pref = sv->preferredSize();
  // Around the view come a 1 px border on each side, which makes the 2, and the width of the one
  // bar.
  EXPECT_EQ(pref, Dim(100 + 2 + ScrollView::kBar, 48 + 2));
  sv->setBounds(Rect(Point(), pref));
  // No loop runs in this test, so the layout has to be asked for.
  sv->layout();
  EXPECT_EQ(v->size(), Dim(100, 48));
  const s32 h = l->rowHeight();
  l->select(0);
  // The keys go to the list, not to the scroll view: the view has to follow the selection by
  // itself.
  for (int i = 0; i < 10; ++i) l->onKey(press(key::kDown));
  EXPECT_EQ(l->selected(), 10);
  // Row 10 ends at 11 * h, and the view scrolls just far enough to show that edge, not a whole
  // page.
  EXPECT_EQ(v->scrollPosition().y, 11 * h - 48);  // row 10's bottom at the view's bottom
  // Scrolling moves the content itself, to a negative position inside the view.
  EXPECT_EQ(l->position().y, -(11 * h - 48));
  for (int i = 0; i < 10; ++i) l->onKey(press(key::kUp));
  EXPECT_EQ(v->scrollPosition().y, 0);
  // Scrolling stops at the ends.
  v->setScrollPosition(Point(0, 100000));
  // Twenty rows less the 48 px in sight is the furthest the view can go.
  EXPECT_EQ(v->scrollPosition().y, 20 * h - 48);
  EXPECT_EQ(v->scrollPosition().x, 0);  // the content fills the width
}

TEST(ScrollView, BarArrowsPagesAndThumbDrag) {
  Ref<Container> big = Container::create();
  // The content is 1000 px high in a view of 100, so scroll positions run from 0 to 900.
  big->setPreferredSize(Dim(80, 1000));
  Ref<View> v = View::create(big, 0, Dim(80, 100));
  Ref<ScrollView> sv = ScrollView::create(v, true, false);
  sv->setBounds(Rect(Point(), sv->preferredSize()));
  sv->layout();
  Ref<Comp> bar;
  for (const Ref<Comp>& c : sv->children())
    if (std::string(c->className()) == "ScrollBar") bar = c;
  ASSERT_TRUE(bar);
  // Positions are in the bar's own coordinates; x is 5 throughout, so only y decides which part is
  // hit.
  auto mouse = [&](u32 type, s32 y) { bar->onMouse(MouseEv::create(type, Point(5, y), Point(), 0, 0)); };
  mouse(MouseEv::kPress, bar->size().h - 2);  // the lower arrow
  mouse(MouseEv::kRelease, bar->size().h - 2);
  EXPECT_EQ(v->scrollPosition().y, ScrollView::kStep);
  // The upper arrow steps back at the press itself; no release is needed for it.
  mouse(MouseEv::kPress, 2);
  EXPECT_EQ(v->scrollPosition().y, 0);
  // Just above the lower arrow, at the end of the track; a page is the view's height, 100.
  mouse(MouseEv::kPress, bar->size().h - ScrollView::kBar - 2);  // below the thumb: a page
  EXPECT_EQ(v->scrollPosition().y, 100);
  // Back to the top, so that the thumb starts at the beginning of its track.
  v->setScrollPosition(Point());
  s32 start, len;
  static_cast<ScrollBar*>(bar.get())->thumb(&start, &len);
  EXPECT_EQ(len, 8);  // a tenth of the 74 px track would be 7: the thumb keeps 8
  mouse(MouseEv::kPress, start + 1);
  // The way the thumb can travel: the bar without its two arrows and without the thumb, 74 - 8 =
  // 66 px.
  const s32 room = bar->size().h - 2 * ScrollView::kBar - len;
  mouse(MouseEv::kDrag, start + 1 + room);  // to the end of the track
  EXPECT_EQ(v->scrollPosition().y, 900);
  // A drag is measured from where the press took hold, not from the last drag. Half the way, 33 of
  // 66 px, gives 450.
  mouse(MouseEv::kDrag, start + 1 + room / 2);
  EXPECT_EQ(v->scrollPosition().y, 900 * (room / 2) / room);
  mouse(MouseEv::kRelease, 0);
}

// ---- Table ----

namespace {
Ref<Comp> box(s32 w, s32 h) {
  Ref<Comp> c = Comp::create();
  c->setPreferredSize(Dim(w, h));
  return c;
}
}  // namespace

TEST(Table, CellsColumnsAndSettings) {
  Ref<Table> t = Table::create(2, 3);
  t->setGaps(5, 3);
  // The order is left, top, right, bottom, as the preferred size below shows: 1 and 3 go into the
  // width, 2 and 4 into the height.
  t->setInsets(1, 2, 3, 4);
  Ref<Comp> a = box(10, 10), b = box(30, 6), c = box(8, 20), d1 = box(4, 4), d2 = box(6, 4);
  EXPECT_TRUE(t->put(0, 0, a));
  EXPECT_TRUE(t->put(0, 1, b));
  EXPECT_TRUE(t->put(1, 0, c));
  EXPECT_TRUE(t->put(1, 2, d1));
  // A second component in the same cell stands to the right of the first, 2 px apart, which makes
  // this cell 4 + 2 + 6 = 12 wide.
  EXPECT_TRUE(t->put(1, 2, d2));
  EXPECT_FALSE(t->put(2, 0, box(1, 1)));  // outside the grid
  EXPECT_EQ(t->cellCount(1, 2), 2u);
  EXPECT_EQ(t->cell(1, 2, 1), d2);
  EXPECT_EQ(t->cell(1, 1), nullptr);
  // Columns 30 and 12 (4 + 2 + 6), rows 20, 6, 4.
  EXPECT_EQ(t->preferredSize(), Dim(1 + 30 + 5 + 12 + 3, 2 + 20 + 3 + 6 + 3 + 4 + 4));
  t->setCell(0, 0, Layout::kRight, 2);
  t->setBounds(Rect(Point(), t->preferredSize()));
  t->layout();
  // Right-aligned in a column of 30 with padding 2, a starts at x = 19. Its row is 20 high because
  // of c, so a, 10 high, sits 5 px down.
  EXPECT_EQ(a->bounds(), Rect(Point(1 + 30 - 2 - 10, 2 + 5), Dim(10, 10)));  // right, padded, centred down
  EXPECT_EQ(b->bounds(), Rect(Point(1, 2 + 23), Dim(30, 6)));
  // Column 1 starts after the left inset, column 0 and the gap: 1 + 30 + 5 = 36.
  EXPECT_EQ(c->bounds(), Rect(Point(36, 2), Dim(8, 20)));
  // The y of 34 is the top inset 2, row 20, gap 3, row 6 and gap 3.
  EXPECT_EQ(d1->bounds(), Rect(Point(36, 34), Dim(4, 4)));
  EXPECT_EQ(d2->bounds(), Rect(Point(42, 34), Dim(6, 4)));
  // Fill 1: the last column takes the rest.
  t->setFill(1);
  t->setCell(1, 0, Layout::kRight, 0);
  t->setBounds(Rect(Point(), Dim(100, 50)));
  t->layout();
  // The right edge belongs to the Rect, so the last pixel inside a right inset of 3 is 96.
  EXPECT_EQ(c->bounds().r, 100 - 3 - 1);
  // Removing from a cell, and a component moved elsewhere leaves its cell.
  t->removeFromCell(1, 2, 0);
  EXPECT_EQ(t->cellCount(1, 2), 1u);
  EXPECT_EQ(d1->parent(), nullptr);
  // A component sits in one cell at a time: putting d2 into another one empties its old cell.
  t->put(1, 1, d2);
  EXPECT_EQ(t->cellCount(1, 2), 0u);
  EXPECT_EQ(t->cell(1, 1), d2);
  Ref<Container> other = Container::create();
  // The same holds across containers: adding b elsewhere takes it out of the table.
  other->add(b);
  EXPECT_EQ(t->cellCount(0, 1), 0u);
  t->clearCell(0, 0);
  EXPECT_EQ(t->count(), 2u);  // c and d2
}

// ---- through the loop, as the user meets them ----

#include "platform/gui/testing/harness.h"

namespace {
// An undecorated frame at the origin, so positions in its content are screen positions too and the
// tests can click at the numbers they placed things with.
Ref<Frame> shownMain() {
  Ref<Frame> f = Frame::create(str("Main"), Frame::kUndecorated);
  f->setPosition(Point(0, 0));
  f->setSize(Dim(640, 480));
  f->show();
  return f;
}
}  // namespace

TEST(CompoundLoop, TypingReachesTheFocusedFieldThroughItsFilter) {
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<InputFld> name = InputFld::create(120), other = InputFld::create(120);
  name->setFilter(Ref<InputFilter>(new NameFilter()));
  name->setMaxLength(8);
  name->setBounds(Rect(Point(10, 10), name->preferredSize()));
  other->setBounds(Rect(Point(10, 40), other->preferredSize()));
  f->content()->add(name);
  f->content()->add(other);
  // Collects the presses that reach the frame, that is, those the focused field left unused.
  std::vector<u32> frameKeys;
  f->keyListeners()->add(EventListener::of([&](const Ref<Event>& e) {
    if (Ref<KeyEv> k = KeyEv::cast(e); k->type() == KeyEv::kPressed) frameKeys.push_back(k->code());
  }));
  gui.click(name);
  EXPECT_TRUE(name->isFocused());
  // The filter drops the space and the dot, and the limit of 8 drops the final 1.
  gui.type("my image.v1");
  EXPECT_EQ(name->text()->str(), "myimagev");
  // Backspace leaves "myimage"; Home and Delete then take the m.
  gui.type("\b");
  gui.key(HostKey::Home);
  gui.key(HostKey::Delete);
  EXPECT_EQ(name->text()->str(), "yimage");
  HostMods ctrlAlt;
  ctrlAlt.ctrlLeft = ctrlAlt.altLeft = true;
  gui.key(HostKey::Delete, ctrlAlt);  // the closing panel's keys pass the field
  EXPECT_EQ(name->text()->str(), "yimage");
  gui.key(HostKey::Enter);
  // The typed characters, Backspace, Home and the plain Delete are missing here because the field
  // used them. Only Delete with Ctrl and Alt and then Enter passed through.
  EXPECT_EQ(frameKeys, (std::vector<u32>{key::kDelete, key::kEnter}));
  gui.key(HostKey::Tab);
  EXPECT_TRUE(other->isFocused());
  // This field has no filter, so it takes the space that the first one refused.
  gui.type("\xC4 b");
  EXPECT_EQ(other->text()->str(), "\xC4 b");
}

TEST(CompoundLoop, ListInAScrollViewByMouseAndKeys) {
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<TextList> l = listOf(20);
  Ref<View> v = View::create(l, View::kFillWidth, Dim(150, 70));
  Ref<ScrollView> sv = ScrollView::create(v, true, false);
  sv->setBounds(Rect(Point(20, 20), sv->preferredSize()));
  f->content()->add(sv);
  std::vector<std::string> got;
  l->listeners()->add(EventListener::of([&](const Ref<Event>& e) {
    if (Ref<ListFldEv> ev = ListFldEv::cast(e)) got.push_back(std::to_string(ev->type()) + "/" + std::to_string(ev->row()));
    if (Ref<FocusEv> fe = FocusEv::cast(e)) got.push_back(fe->type() == FocusEv::kGained ? "focus" : "blur");
  }));
  gui.runUntilIdle();
  const s32 h = l->rowHeight();
  // The list starts at 21, the scroll view's 20 plus its 1 px border, so this is 3 px into row 1.
  const Point row1 = Point(30, 21 + h + 3);
  gui.click(row1);
  EXPECT_TRUE(l->isFocused());
  for (int i = 0; i < 6; ++i) gui.key(HostKey::Down);
  EXPECT_EQ(l->selected(), 7);
  // Six Downs from row 1 reach row 7, whose bottom at 8 * h now lies on the lower edge of the 70
  // px view.
  EXPECT_EQ(v->scrollPosition().y, 8 * h - 70);
  gui.click(Point(30, 21 + 7 * h - v->scrollPosition().y + 2));  // row 7 where it is now shown
  // The clicks are 100 ms apart on the test clock, well within the double click's 500 ms, so the
  // second one activates row 7.
  gui.advance(100);
  gui.click(Point(30, 21 + 7 * h - v->scrollPosition().y + 2));
  // The focus event comes ahead of the selection made by the same click.
  EXPECT_EQ(got.front(), "focus");
  EXPECT_EQ(got.back(), "1/7");
  // The bar's lower arrow.
  const s32 before = v->scrollPosition().y;
  // Past the border and the 150 px view, 5 px into the bar, and 3 px above its lower end.
  gui.click(Point(20 + 1 + 150 + 5, 20 + 1 + 70 - 3));
  EXPECT_EQ(v->scrollPosition().y, before + ScrollView::kStep);
}
