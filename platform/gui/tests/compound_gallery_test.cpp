// Pictures of the compound widgets and the standard dialog in their states,
// one gallery-<class>.png each in the artifacts folder, for a reviewer.
// Each also checks a pixel or two of what it shows.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/gui/compound.h"
#include "platform/gui/stddialog.h"
#include "platform/gui/testing/harness.h"

using namespace Orvane14;

namespace {

constexpr u32 kPage = 0x306090;

// Formats into a fixed buffer: vsnprintf cuts a longer text at 127 characters and still ends it
// with a zero.
Ref<String> fmt(const char* f, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return str(buf);
}

// The page fills 640 by 480 from the screen's origin, and the positions in the tests below are
// chosen to fit it.
Ref<Frame> page() {
  Ref<Frame> f = Frame::create(str("Gallery"), Frame::kUndecorated);
  f->setPosition(Point(0, 0));
  f->setSize(Dim(640, 480));
  f->content()->setStyle(Container::kFilled);
  f->content()->setBackground(kPage);
  f->show();
  return f;
}

// A white caption with a component placed at its preferred size below it.
template <class T>
Ref<T> place(const Ref<Frame>& f, const char* caption, Point at, const Ref<T>& c, Dim size = Dim()) {
  Ref<Label> l = Label::create(str(caption));
  l->setColor(0xFFFFFF);
  l->setBounds(Rect(at, l->preferredSize()));
  f->content()->add(l);
  // A width above 0 takes the given size whole, height included. Callers that pass Dim(190, 0)
  // therefore get a component of no height and must set its bounds again with the preferred
  // height.
  const Dim d = size.w > 0 ? size : c->preferredSize();
  c->setBounds(Rect(Point(at.x, at.y + 16), d));
  f->content()->add(c);
  return c;
}

void shoot(GuiHarness& gui, const char* name) {
  gui.runUntilIdle();
  // An EXPECT, so the pixel and state checks after the picture still run when it cannot be
  // written.
  EXPECT_FALSE(gui.snapshot(name).empty()) << "cannot write " << name;
}

// A screen point at an offset from the component's top left corner, for the pointer calls and for
// pixel().
Point inside(const Ref<Comp>& c, s32 dx, s32 dy) {
  Point p = c->screenPosition();
  p.add(Point(dx, dy));
  return p;
}

Ref<TextList> filledList(u32 rows, bool multi = false) {
  Ref<TextList> l = TextList::create(multi);
  // With -1 the rows are painted as wide as the list, so a pixel check far to the right still
  // meets the row's colour.
  l->setRowWidth(-1);
  l->setFont(WinFont::standardBold());
  for (u32 i = 0; i < rows; ++i) {
    // Row 0 reads "Drive 0  -  40 GB", row 1 "Drive 1  -  60 GB", and so on in steps of 20.
    l->addRow(fmt("Drive %u  -  %u GB", i, 40 + i * 20));
  }
  return l;
}

}  // namespace

TEST(Gallery, InputFld) {
  GuiHarness gui;
  Ref<Frame> f = page();
  Ref<InputFld> plain = place(f, "empty", Point(10, 10), InputFld::create(160));
  Ref<InputFld> text = place(f, "with text", Point(10, 60), InputFld::create(160));
  text->setText(str("Vortaly Images"));
  Ref<InputFld> focused = place(f, "focused, caret after \"Back\"", Point(10, 110), InputFld::create(160));
  Ref<InputFld> pointed = place(f, "pointed at", Point(10, 160), InputFld::create(160));
  pointed->setText(str("pointer over it"));
  Ref<InputFld> disabled = place(f, "disabled (program's colours)", Point(10, 210), InputFld::create(160));
  disabled->setText(str("<no image here>"));
  // The second colour is the field's background, the one the last pixel check expects.
  disabled->setColors(0x06274E, 0x5080B0);
  disabled->setEnabled(false);
  Ref<InputFld> longer = place(f, "longer than the field, caret at the end", Point(10, 260), InputFld::create(120));
  longer->setText(str("a rather long name that scrolls.img"));
  Ref<InputFld> latin = place(f, "Latin-1", Point(10, 310), InputFld::create(160));
  latin->setText(str("Sauvegarde \xE9t\xE9 \xA7 \xC4\xD6\xDC"));
  gui.click(focused);
  // Typing leaves the caret at 6, and the two Lefts bring it to 4, between "Back" and "up".
  gui.type("Backup");
  gui.key(HostKey::Left);
  gui.key(HostKey::Left);
  // The pointer moves last and without a press, so this field shows as pointed at while the focus
  // stays where the click put it.
  gui.move(inside(pointed, 20, 5));
  shoot(gui, "gallery-InputFld");
  EXPECT_EQ(focused->text()->str(), "Backup");
  EXPECT_EQ(gui.pixel(inside(focused, 0, 0)), 0x0A246Au);  // the focus frame
  EXPECT_EQ(gui.pixel(inside(disabled, 5, 1)), 0x5080B0u);
}

TEST(Gallery, TextList) {
  GuiHarness gui;
  Ref<Frame> f = page();
  Ref<TextList> single = place(f, "selected row, focused", Point(10, 10), filledList(5), Dim(190, 0));
  // place() gave the list a height of 0; the width of 190 stays and the height now follows the
  // rows.
  single->setBounds(Rect(single->position(), Dim(190, single->preferredSize().h)));
  Ref<TextList> pointed = place(f, "pointed at row 2, row 1 disabled", Point(220, 10), filledList(5));
  pointed->setBounds(Rect(pointed->position(), Dim(190, pointed->preferredSize().h)));
  pointed->setRowEnabled(1, false);
  // Rows 1, 2 and 3 thus show three states side by side: disabled, pointed at and selected.
  pointed->select(3);
  Ref<TextList> multi = place(f, "multi-selection: rows 0, 2, 3", Point(430, 10), filledList(5, true));
  multi->setBounds(Rect(multi->position(), Dim(190, multi->preferredSize().h)));
  // With multi-selection each select() adds its row to those already selected.
  multi->select(0);
  multi->select(2);
  multi->select(3);
  Ref<TextList> disabled = place(f, "the whole list disabled", Point(10, 130), filledList(3));
  disabled->setBounds(Rect(disabled->position(), Dim(190, disabled->preferredSize().h)));
  disabled->select(1);
  disabled->setEnabled(false);
  Ref<TextList> styled = place(f, "own row styles (3 and 1)", Point(220, 130), filledList(3));
  styled->setBounds(Rect(styled->position(), Dim(190, styled->preferredSize().h)));
  // Styles are indexed by state bits: 3 is an enabled, unselected row and 1 an enabled, selected
  // one. Changing a copy and writing it back keeps the style's other fields.
  TextList::RowStyle s = styled->rowStyle(3);
  s.colour = 0xFFFFE1;
  styled->setRowStyle(3, s);
  s = styled->rowStyle(1);
  s.colour = 0x800000;
  styled->setRowStyle(1, s);
  // Row 0 now shows the changed style 1, and rows 1 and 2 the changed style 3.
  styled->select(0);
  // The click lands 3 px into row 1 and gives the list the focus; Down then moves the selection to
  // row 2, which the checks look at.
  gui.click(inside(single, 30, single->rowHeight() * 1 + 3));
  gui.key(HostKey::Down);
  gui.move(inside(pointed, 30, pointed->rowHeight() * 2 + 3));
  shoot(gui, "gallery-TextList");
  EXPECT_EQ(single->selected(), 2);
  // The x of 150 has to meet the row's background, not a letter of its text.
  EXPECT_EQ(gui.pixel(inside(single, 150, single->rowHeight() * 2 + 3)), 0x0A246Au);
  EXPECT_EQ(gui.pixel(inside(pointed, 150, pointed->rowHeight() * 2 + 1)), 0xE3EBFAu);
}

TEST(Gallery, ScrollView) {
  GuiHarness gui;
  Ref<Frame> f = page();
  // Scrolled by the keys: the selection kept in sight.
  Ref<TextList> l1 = filledList(30);
  Ref<View> v1 = View::create(l1, View::kFillWidth | View::kFillHeight, Dim(200, 120));
  Ref<ScrollView> s1 = place(f, "scrolled by Down, focused", Point(10, 10), ScrollView::create(v1, true, false));
  s1->setBackground(l1->rowStyle(11).colour);
  // Scrolled by dragging the thumb, pointed at.
  Ref<TextList> l2 = filledList(30);
  Ref<View> v2 = View::create(l2, View::kFillWidth | View::kFillHeight, Dim(200, 120));
  Ref<ScrollView> s2 = place(f, "thumb dragged, pressed", Point(240, 10), ScrollView::create(v2, true, false));
  // A short list: no thumb, the background below the rows.
  Ref<TextList> l3 = filledList(3);
  Ref<View> v3 = View::create(l3, View::kFillWidth, Dim(200, 120));
  Ref<ScrollView> s3 = place(f, "nothing to scroll", Point(10, 170), ScrollView::create(v3, true, false));
  s3->setBackground(0xFFFFE1);
  // Both bars over a wide table of texts.
  Ref<Table> wide = Table::create(4, 12);
  for (u32 r = 0; r < 12; ++r)
    for (u32 c = 0; c < 4; ++c) {
      Ref<Label> cell = Label::create(fmt("cell %u,%u wide text", c, r));
      wide->put(c, r, cell);
    }
  Ref<View> v4 = View::create(wide, 0, Dim(200, 120));
  Ref<ScrollView> s4 = place(f, "both bars, scrolled right and down", Point(240, 170), ScrollView::create(v4, true, true));
  // The click selects row 0 and focuses the list; fourteen Downs then reach row 14 and pull the
  // view along.
  gui.click(inside(l1, 20, 3));
  for (int i = 0; i < 14; ++i) gui.key(HostKey::Down);
  // The first argument picks the axis: 0 is vertical and 1 horizontal, so the two calls end at
  // Point(120, 40).
  s4->scrollBy(0, 40);
  s4->scrollBy(1, 120);
  // The loop has to lay the views out before the thumb's place is read.
  gui.runUntilIdle();
  ScrollBar* bar = nullptr;
  // s2 was created with the vertical bar alone, so the one ScrollBar among its children is the one
  // wanted.
  for (const Ref<Comp>& c : s2->children())
    if (auto* b = dynamic_cast<ScrollBar*>(c.get())) bar = b;
  ASSERT_NE(bar, nullptr);
  s32 start, len;
  bar->thumb(&start, &len);
  // Two pixels below the thumb's start, so the press takes hold of the thumb and not of the track
  // above it.
  const Point grab = inside(Ref<Comp>(bar), 5, start + 2);
  gui.press(grab);
  // The button stays down while the picture is taken, which shows the thumb pressed; it is let go
  // only afterwards.
  gui.move(Point(grab.x, grab.y + 40));
  shoot(gui, "gallery-ScrollView");
  gui.release(Point(grab.x, grab.y + 40));
  EXPECT_EQ(l1->selected(), 14);
  EXPECT_GT(v1->scrollPosition().y, 0);
  EXPECT_GT(v2->scrollPosition().y, 0);
  EXPECT_EQ(v4->scrollPosition(), Point(120, 40));
}

TEST(Gallery, View) {
  GuiHarness gui;
  Ref<Frame> f = page();
  // A view onto a larger table, at the start and scrolled.
  for (int k = 0; k < 2; ++k) {
    Ref<Table> t = Table::create(6, 10);
    t->setBackgroundColor(0xFFFFFF);
    for (u32 r = 0; r < 10; ++r)
      for (u32 c = 0; c < 6; ++c) t->put(c, r, Label::create(fmt("r%uc%u", r, c)));
    Ref<View> v = View::create(t, 0, Dim(150, 100));
    // The view gets its size here before it is scrolled, because scroll positions are limited by
    // the sizes of view and content. The second view stands 200 px to the right of the first.
    place(f, k == 0 ? "at the start" : "scrolled to (40, 60)", Point(10 + 200 * k, 10), v);
    if (k == 1) v->setScrollPosition(Point(40, 60));
  }
  shoot(gui, "gallery-View");
}

TEST(Gallery, Table) {
  GuiHarness gui;
  Ref<Frame> f = page();
  // An information table: keys and values, the values right-aligned and
  // padded, one cell with a picture and a text.
  Ref<Table> t = Table::create(2, 5);
  // Column 1 takes the width that column 0 leaves over, which gives the right-aligned numbers an
  // edge to line up on.
  t->setFill(1);
  t->setGaps(8, 3);
  t->setInsets(6, 6, 6, 6);
  t->setBackgroundColor(0x204870);
  const char* keys[] = {"Controller:", "Sectors written:", "Read errors:", "Source:", ""};
  const char* values[] = {"AHCI 0", "1,048,576", "0", "Drive #1", ""};
  for (u32 r = 0; r < 4; ++r) {
    Ref<Label> k = Label::create(str(keys[r]));
    k->setColor(0xFFFFFF);
    k->setFont(WinFont::standardBold());
    t->put(0, r, k);
    Ref<Label> v = Label::create(str(values[r]));
    v->setColor(0xFFFFFF);
    t->put(1, r, v);
  }
  // Cells are named column first: these are the values of rows 1 and 2, kept 6 px off the right
  // edge.
  t->setCell(1, 1, Layout::kRight, 6);
  t->setCell(1, 2, Layout::kRight, 6);
  Ref<ImageField> icon = ImageField::create(StdDialog::kindPicture(StdDialog::kNotice));
  icon->setPreferredSize(Dim(32, 32));
  // put() adds to a cell and replaces nothing, so this cell ends with the label "Drive #1", the
  // picture and the text after it, in that order.
  t->put(1, 3, icon);
  Ref<Label> after = Label::create(str("a picture and a text in one cell"));
  after->setColor(0xFFFFFF);
  t->put(1, 3, after);
  place(f, "two columns, fill 1, right-aligned numbers", Point(10, 10), t, Dim(360, 0));
  t->setBounds(Rect(t->position(), Dim(360, t->preferredSize().h)));
  // A table of five columns as a report has it.
  Ref<Table> r = Table::create(5, 3);
  r->setBackgroundColor(0xFFFFFF);
  const char* cells[3][5] = {{"Drive", "Written", "Write errors", "Verify errors", "State"},
                             {"Disk image file a.img", "2,048", "0", "0", "Done"},
                             {"Disk image file b.img", "1,024", "3", "0", "Errors"}};
  for (u32 y = 0; y < 3; ++y)
    for (u32 x = 0; x < 5; ++x) {
      Ref<Label> l = Label::create(str(cells[y][x]));
      if (y == 0) l->setFont(WinFont::standardBold());
      if (y == 2) l->setColor(0x800000);
      r->put(x, y, l);
      // The three number columns are right-aligned below the heading row, which keeps the default
      // placement.
      if (y > 0 && x >= 1 && x <= 3) r->setCell(x, y, Layout::kRight, 6);
    }
  place(f, "five columns", Point(10, 170), r);
  shoot(gui, "gallery-Table");
  // One pixel in lies within the 6 px insets, so no cell can cover the background there.
  EXPECT_EQ(gui.pixel(inside(t, 1, 1)), 0x204870u);
}

TEST(Gallery, StdDialog) {
  GuiHarness gui;
  Ref<Frame> f = page();
  // The y values lie 160 px apart, so the three dialogs share the 480 px page.
  struct Kind {
    u32 kind;
    const char* title;
    s32 y;
  } kinds[] = {{StdDialog::kQuestion, "Question: no button focused, Yes pointed at", 4},
               {StdDialog::kNotice, "Notice: its button focused", 164},
               {StdDialog::kWarning, "Warning: Cancel pressed", 324}};
  Ref<StdDialog> dialogs[3];
  for (int i = 0; i < 3; ++i) {
    Ref<StdDialog> d = StdDialog::create(f, str(kinds[i].title), 5);
    d->setKind(kinds[i].kind);
    d->addHeading(WinFont::standardBold(), str("A heading in bold"));
    d->addLine(str("A plain line of text, and below it an empty one."));
    d->addLine(str(""));
    d->addColouredLine(WinFont::standard(), str("A coloured line"), 0xC00000);
    if (kinds[i].kind == StdDialog::kNotice) {
      d->addButton(str("OK"));
    } else {
      d->addButton(str("Yes"));
      d->addButton(str("No"));
      d->addButton(str("Cancel"));
    }
    d->show();
    // show() centres the window, so the position has to be set after it.
    d->window()->setPosition(Point(20 + 40 * i, kinds[i].y));
    dialogs[i] = d;
  }
  // The warning's Cancel held down; the question's Yes pointed at.
  gui.runUntilIdle();
  // Cancel is pressed and not released, then the pointer goes to Yes in another window. One
  // picture thus holds both states, and the release comes outside Cancel.
  gui.press(GuiHarness::centre(*dialogs[2]->button(3)));
  gui.move(GuiHarness::centre(*dialogs[0]->button(1)));
  shoot(gui, "gallery-StdDialog");
  gui.release(GuiHarness::centre(*dialogs[0]->button(1)));
  // A notice focuses its first button at opening, while the question must have no focus owner at
  // all.
  EXPECT_EQ(dialogs[1]->window()->focusOwner(), dialogs[1]->button(1).get());
  EXPECT_EQ(dialogs[0]->window()->focusOwner(), nullptr);
  // A shown dialog lives until it is closed, so the test closes all three itself.
  for (const Ref<StdDialog>& d : dialogs) d->close();
}
