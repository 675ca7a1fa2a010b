// Pictures of every widget in its states, one gallery-<class>.png each, for
// a reviewer to look at: written to $VORTALY_ARTIFACTS, else
// build/test-artifacts/gui of the source tree. Each sample stands in a
// window of its own, so that it can hold the keyboard focus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/layout.h"
#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

namespace Orvane14 {
namespace {

// A variable that is set but empty counts as not set, so the pictures then go to the source tree.
std::filesystem::path artifactsDir() {
  const char* env = std::getenv("VORTALY_ARTIFACTS");
  if (env && *env) return env;
  return std::filesystem::path(VORTALY_SOURCE_DIR) / "build" / "test-artifacts" / "gui";
}

using State = std::function<void(Comp&)>;

void pointed(Comp& c) { c.setPointed(true); }
// Both flags, as when the mouse button goes down over the widget. The ImageButton gallery also
// sets the pressed flag alone, with a lambda of its own.
void pressed(Comp& c) {
  c.setPointed(true);
  c.setPressed(true);
}
// Works only for a widget that already stands in a window, which is why add() applies the state
// last.
void focused(Comp& c) { c.requestFocus(); }
void disabled(Comp& c) { c.setEnabled(false); }

// Gathers samples with add() and paints them all in save(). The test copies each finished gallery
// into a vector, so samples added to the original after that would not be in the picture.
class Gallery {
 public:
  Gallery(std::string cls, u32 background, u32 captionColour)
      : cls_(std::move(cls)), background_(background), caption_(captionColour) {}

  // A sample with its caption; `box` gives it more room than it asks for,
  // `outline` draws its bounds (for widgets that draw nothing themselves).
  void add(const char* caption, const Ref<Comp>& c, const State& state = {}, Dim box = Dim(), bool outline = false) {
    // The order matters: the sample joins a window, gets its size, is laid out, and only then
    // takes its state. The frame is never shown; it is there to give the sample a window that can
    // hold the focus.
    Ref<Frame> f = Frame::create(str(cls_), 0);
    f->content()->add(c);
    // An empty box stands for the preferred size, so a sample cannot be asked to be 0 by 0.
    const Dim size = box == Dim() ? c->preferredSize() : box;
    c->setBounds(Rect(Point(), size));
    c->layout();
    // Calling an empty std::function throws, so the samples without a state must be skipped here.
    if (state) state(*c);
    rows_.push_back({caption, c, f, outline});
  }

  // Stacks the samples under each other and writes the picture.
  bool save() {
    // The first pass only measures, since the framebuffer needs its size before anything is
    // painted. A sample 400 wide makes the picture 130 + 400 + 16 = 546 wide; narrow ones leave it
    // at 320.
    const s32 left = 8, column = 130, gap = 8;
    s32 w = 320, h = gap;
    for (const Row& r : rows_) {
      w = std::max(w, column + r.comp->size().w + 2 * left);
      // The row height here must match rowH in the painting loop, or the last samples would run
      // off the picture. A sample lower than 14, such as the spacer of 164 by 1, still gets a row
      // of 14.
      h += std::max(r.comp->size().h, s32(14)) + gap;
    }
    Ref<Framebuffer> fb = Framebuffer::create(w, h);
    Graphics g(*fb);
    g.fillRect(fb->bounds(), background_);
    s32 y = gap;
    for (const Row& r : rows_) {
      const s32 rowH = std::max(r.comp->size().h, s32(14));
      Ref<Label> cap = Label::create(str(r.caption));
      cap->setColor(caption_);
      cap->setBounds(Rect(Point(), cap->preferredSize()));
      // Centres the caption on its row. The part of the picture handed to paintAll starts at the
      // caption's own corner, so the label paints from (0, 0) wherever the row stands.
      Graphics cg = g.sub(Rect(Point(left, y + (rowH - cap->size().h) / 2), cap->size()));
      cap->paintAll(cg);
      const Rect at(Point(column, y), r.comp->size());
      // Grown by one pixel on each side, so that the outline lies around the sample and not on it.
      if (r.outline) g.drawRect(at.inset(-1), 0xFF00FF);
      Graphics sg = g.sub(at);
      r.comp->paintAll(sg);
      y += rowH + gap;
    }
    std::error_code ec;
    // With an error_code a failure does not throw, and a directory that already exists is no
    // error. What save() returns comes from savePng alone.
    std::filesystem::create_directories(artifactsDir(), ec);
    return fb->savePng((artifactsDir() / ("gallery-" + cls_ + ".png")).string());
  }

 private:
  struct Row {
    std::string caption;
    Ref<Comp> comp;
    // Not read again, but it keeps the sample's window alive until the picture is painted, and
    // with it the focus.
    Ref<Frame> frame;
    bool outline;
  };
  std::string cls_;
  u32 background_, caption_;
  std::vector<Row> rows_;
};

constexpr u32 kGrey = 0xD4D0C8, kBlue = 0x306090, kPale = 0xFFFFE1;

// A round picture in a colour, with a ring for the pointer and a dark rim
// for a press: the picture buttons' eight states made visible.
Ref<Image> picture(u32 state, s32 size = 24) {
  // The last four repeat the first four: bit 2 of the state shows as the white cross, not as
  // another colour.
  static const u32 colours[8] = {0x3070C0, 0x204880, 0x50A0F0, 0x3060A0, 0x3070C0, 0x204880, 0x50A0F0, 0x3060A0};
  Ref<Image> im = Image::create(u32(size), u32(size));
  // Distances are measured in half pixels from the centre, so an even size needs no fractions. For
  // size 24, r2 is 23 * 23 = 529. In the row y = 12, x = 0 gives 529 + 1 and falls outside.
  const s32 r2 = (size - 1) * (size - 1);
  for (s32 y = 0; y < size; ++y)
    for (s32 x = 0; x < size; ++x) {
      const s32 dx = 2 * x + 1 - size, dy = 2 * y + 1 - size, d2 = dx * dx + dy * dy;
      if (d2 > r2) continue;
      u32 c = colours[state & 7];
      // A rim about one pixel wide: in the same row x = 1 gives 442, above 529 - 96 = 433, while x
      // = 2 gives 362 and belongs to the face. The dark rim of bit 0 wins over the yellow ring of
      // bit 1 when both are set.
      if (d2 > r2 - 4 * size) c = (state & 1) ? 0x101820 : (state & 2) ? 0xFFD040 : 0x183050;
      // Comes after the rim, so the cross runs over it to the edge of the disc.
      if ((state & 4) && (x == size / 2 || y == size / 2)) c = 0xFFFFFF;
      // The colours carry no alpha, so it is set to opaque here. Pixels outside the disc are never
      // written.
      im->setPixel(u32(x), u32(y), 0xFF000000u | c);
    }
  return im;
}

// The picture at index i is drawn for state i, so the gallery shows which index a button chose.
// With n = 0 the result is an empty list, not null.
Ref<TVector<Ref<Image>>> pictures(u32 n) {
  Ref<TVector<Ref<Image>>> v = TVector<Ref<Image>>::create();
  for (u32 i = 0; i < n; ++i) v->append(picture(i));
  return v;
}

Ref<TVector<Ref<String>>> lines(std::initializer_list<const char*> l) {
  Ref<TVector<Ref<String>>> v = TVector<Ref<String>>::create();
  for (const char* s : l) v->append(str(s));
  return v;
}

// Each block makes one gallery and copies it into all once it is complete; the files are written
// at the end. A state stays on a widget, so each sample is a widget of its own.
TEST(WidgetsGallery, EveryWidgetInItsStates) {
  std::vector<Gallery> all;

  {
    Gallery g("Label", kGrey, 0x000000);
    g.add("plain", Label::create(str("Source drive")));
    Ref<Label> bold = Label::create(str("Copy type"));
    bold->setFont(WinFont::standardBold());
    g.add("bold", bold);
    Ref<Label> white = Label::create(str("white on blue"));
    white->setColor(0xFFFFFF);
    // White text would be hard to see on the grey of this gallery, so the label stands in a filled
    // container that lays it out at its own size.
    Ref<Container> blue = Container::create(Container::kFilled, kBlue);
    blue->setLayout(HLayout::create());
    blue->add(white);
    g.add("coloured", blue);
    // The box of 160 is wider than the text, and its outline shows the edges, so the three modes
    // can be told apart.
    for (const u32 mode : {0u, 1u, 2u}) {
      Ref<Label> l = Label::create(str("mode " + std::to_string(mode)));
      g.add(mode == 0 ? "mode 0 left" : mode == 1 ? "mode 1 centred" : "mode 2 right", l,
            [mode](Comp& c) { static_cast<Label&>(c).setMode(mode); }, Dim(160, 14), true);
    }
    g.add("disabled", Label::create(str("Source drive")), disabled);
    all.push_back(g);
  }
  {
    Gallery g("MultiTextLabel", kPale, 0x000000);
    // One list of texts serves all samples here. The lines differ in length, so that the alignment
    // shows between them as well as within the box.
    const auto text = lines({"A short line", "and a much longer second line", "third"});
    for (const u32 code : {1u, 2u, 3u, 7u})
      g.add(code == 1 ? "1 left" : code == 2 ? "2 right" : code == 3 ? "3 centred" : "7 grouped",
            MultiTextLabel::create(text, code), {}, Dim(260, 40), true);
    g.add("disabled", MultiTextLabel::create(text, 1), disabled);
    all.push_back(g);
  }
  {
    Gallery g("Link", kBlue, 0xFFFFFF);
    auto make = [] {
      // The space after \xbb has to stay: a hex escape takes in as many hex digits as follow it,
      // and the C of "Choose" is one.
      Ref<Link> l = Link::create(str("\xbb Choose a pair"));
      l->setFont(WinFont::standardBold());
      l->setColor(0xFFFFFF);
      l->setHighlightColor(0xC0C0C0);
      return l;
    };
    g.add("plain", make());
    g.add("pointed at", make(), pointed);
    g.add("pressed", make(), pressed);
    g.add("focused", make(), focused);
    g.add("disabled", make(), disabled);
    all.push_back(g);
  }
  {
    Gallery g("ImageField", kGrey, 0x000000);
    g.add("picture", ImageField::create(picture(0, 32)));
    // With no picture to take a size from, the sample is given a box, and the outline marks the
    // place it holds.
    g.add("no picture", ImageField::create(nullptr), {}, Dim(32, 32), true);
    g.add("disabled", ImageField::create(picture(0, 32)), disabled);
    all.push_back(g);
  }
  {
    Gallery g("ImageButton", kGrey, 0x000000);
    g.add("plain", ImageButton::create(pictures(8), 7));
    g.add("pressed", ImageButton::create(pictures(8), 7), [](Comp& c) { c.setPressed(true); });
    g.add("pointed at", ImageButton::create(pictures(8), 7), pointed);
    g.add("pointed, pressed", ImageButton::create(pictures(8), 7), pressed);
    g.add("focused", ImageButton::create(pictures(8), 7), focused);
    // Focused and pointed at with only two pictures in the list, fewer than the eight that the
    // other samples have for their states.
    g.add("2 pictures, focused", ImageButton::create(pictures(2), 7), [](Comp& c) {
      c.requestFocus();
      c.setPointed(true);
    });
    g.add("no pictures", ImageButton::create(pictures(0), 7), {}, Dim(24, 24), true);
    g.add("disabled", ImageButton::create(pictures(8), 7), disabled);
    all.push_back(g);
  }
  {
    Gallery g("Button", kBlue, 0xFFFFFF);
    // The button's face is whatever is added to its content, here a picture and a text, so each
    // call builds a fresh face as well.
    auto make = [] {
      Ref<Button> b = Button::create(CompTheme::standard(), true);
      b->content()->add(ImageField::create(picture(0, 16)));
      b->content()->add(Label::create(str("Browse")));
      return b;
    };
    g.add("plain", make());
    g.add("pointed at", make(), pointed);
    g.add("pressed", make(), pressed);
    g.add("focused", make(), focused);
    g.add("disabled", make(), disabled);
    all.push_back(g);
  }
  {
    Gallery g("TextButton", kGrey, 0x000000);
    g.add("plain", TextButton::create(str("Next >")));
    g.add("pointed at", TextButton::create(str("Next >")), pointed);
    g.add("pressed", TextButton::create(str("Next >")), pressed);
    g.add("focused", TextButton::create(str("Next >")), focused);
    g.add("focused, pointed", TextButton::create(str("Next >")), [](Comp& c) {
      c.requestFocus();
      c.setPointed(true);
    });
    g.add("disabled", TextButton::create(str("Next >")), disabled);
    g.add("long text", TextButton::create(str("Start the copy now")));
    all.push_back(g);
  }
  {
    Gallery g("TextCheckButton", kPale, 0x000000);
    g.add("unchecked", TextCheckButton::create(str("Verify the copy"), false));
    g.add("checked", TextCheckButton::create(str("Verify the copy"), true));
    g.add("pointed at", TextCheckButton::create(str("Verify the copy"), true), pointed);
    g.add("pressed", TextCheckButton::create(str("Verify the copy"), false), pressed);
    g.add("focused", TextCheckButton::create(str("Verify the copy"), true), focused);
    g.add("disabled", TextCheckButton::create(str("Verify the copy"), false), disabled);
    g.add("disabled, checked", TextCheckButton::create(str("Verify the copy"), true), disabled);
    g.add("colours", TextCheckButton::create(str("Shared memory"), true, 0x000000, 0x808080));
    // White text and a blue of its own, on the pale ground of this gallery.
    Ref<TextCheckButton> white = TextCheckButton::create(str("Raw image"), true, 0xFFFFFF, kBlue);
    g.add("white on blue, focused", white, focused);
    all.push_back(g);
  }
  {
    Gallery g("CheckButton", kBlue, 0xFFFFFF);
    // The face a program gives: a picture and a line, changed by the
    // program as the state changes.
    auto make = [](bool checked) {
      // The face is made once to suit the checked flag: a yellow ring and "on" when checked, a
      // plain disc and "off" when not. Flag and face have to be given together, as nothing here
      // changes the face afterwards.
      Ref<Container> face = Container::create();
      Ref<HLayout> row = HLayout::create();
      row->setGaps(6, 0);
      // Packed from the left, with the picture and the text centred on each other's height.
      row->setAlign(1, 3);
      face->setLayout(row);
      face->add(ImageField::create(picture(checked ? 2 : 0, 20)));
      Ref<Label> l = Label::create(str(checked ? "Sparse copy: on" : "Sparse copy: off"));
      l->setColor(0xFFFFFF);
      face->add(l);
      return CheckButton::create(face, checked);
    };
    g.add("unchecked", make(false));
    g.add("checked", make(true));
    g.add("focused", make(true), focused);
    g.add("disabled", make(false), disabled);
    all.push_back(g);
  }
  {
    Gallery g("TextRadioButton", kPale, 0x000000);
    g.add("not selected", TextRadioButton::create(str("Keep the sizes"), 0));
    g.add("selected", TextRadioButton::create(str("Fit to the target"), 1));
    g.add("pressed", TextRadioButton::create(str("Keep the sizes"), 0), pressed);
    g.add("focused", TextRadioButton::create(str("Fit to the target"), 1), focused);
    g.add("disabled", TextRadioButton::create(str("Choose by hand"), 0), disabled);
    // Selected and disabled at once, and with a text colour set by the program, to show how the
    // two go together.
    Ref<TextRadioButton> grey = TextRadioButton::create(str("Choose by hand"), 1);
    grey->setColor(0xC0C0C0);
    g.add("disabled, selected", grey, disabled);
    all.push_back(g);
  }
  {
    Gallery g("TextCell", kBlue, 0xFFFFFF);
    Ref<TextCell> plain = TextCell::create();
    plain->setText(str("1 024 MB"));
    g.add("plain", plain);
    Ref<TextCell> blue = TextCell::create();
    blue->setText(str("00:12:34"));
    blue->setColors(0xFFFFFF, kBlue);
    g.add("white on blue", blue, {}, Dim(100, 14), true);
    Ref<TextCell> off = TextCell::create();
    off->setText(str("n/a"));
    g.add("disabled", off, disabled);
    all.push_back(g);
  }
  {
    Gallery g("ProgressBar", kBlue, 0xFFFFFF);
    // 250 lies beyond the maximum of 100 and shows what the bar does with a value that is too
    // large.
    for (const u32 v : {0u, 35u, 100u, 250u}) {
      Ref<ProgressBar> p = ProgressBar::create(20, Dim(3, 8), Dim(4, 4), 1, 0, 100);
      p->setValue(v);
      g.add(v == 250 ? "250 of 100" : v == 0 ? "0 of 100" : v == 35 ? "35 of 100" : "100 of 100", p);
    }
    // Laid out 400 wide, so the picture shows how the bar uses more room than it asks for.
    Ref<ProgressBar> wide = ProgressBar::create(20, Dim(3, 8), Dim(4, 4), 1, 0, 100);
    wide->setValue(60);
    g.add("stretched, 60", wide, {}, Dim(400, 20));
    Ref<ProgressBar> smooth = ProgressBar::create(0, Dim(200, 10), Dim(2, 2), 1, 0, 1000);
    smooth->setValue(333);
    g.add("continuous, 333/1000", smooth);
    Ref<ProgressBar> up = ProgressBar::create(10, Dim(4, 12), Dim(3, 3), 1, 1, 10);
    up->setValue(7);
    g.add("upwards, 7 of 10", up);
    // A maximum of 0 leaves no share to work out from the value 5, so this sample covers the bar
    // that cannot divide by its maximum.
    Ref<ProgressBar> zero = ProgressBar::create(20, Dim(3, 8), Dim(4, 4), 1, 0, 0);
    zero->setValue(5);
    g.add("maximum 0", zero);
    Ref<ProgressBar> off = ProgressBar::create(20, Dim(3, 8), Dim(4, 4), 1, 0, 100);
    off->setValue(50);
    g.add("disabled, 50", off, disabled);
    all.push_back(g);
  }
  {
    Gallery g("Spacer", kGrey, 0x000000);
    // A spacer draws nothing, so without the outline these rows would look empty.
    g.add("164 by 1", Spacer::create(Dim(164, 1)), {}, Dim(), true);
    g.add("16 by 16", Spacer::create(Dim(16, 16)), {}, Dim(), true);
    all.push_back(g);
  }
  {
    Gallery g("Filler", kGrey, 0x000000);
    g.add("0: empty, 40 by 4", Filler::create(0, Dim(40, 4)), {}, Dim(), true);
    g.add("1: filled", Filler::create(Container::kFilled, Dim(60, 10), 0x06274E, 0));
    g.add("2: framed", Filler::create(Container::kFramed, Dim(60, 10), 0, 0x404040));
    g.add("3: both", Filler::create(Container::kFilled | Container::kFramed, Dim(60, 10), 0xFFFFFF, 0xC00000));
    all.push_back(g);
  }
  {
    Gallery g("MinContainer", kGrey, 0x000000);
    // Filled and framed, so that its real size can be seen inside the outline of the 200 by 60 it
    // is given.
    Ref<Container> inner = Container::create(Container::kFilled | Container::kFramed, 0xFFFFFF, 0x404040);
    Ref<VLayout> col = VLayout::create();
    col->setMargins(4, 4, 4, 4);
    inner->setLayout(col);
    inner->add(Label::create(str("held at its size")));
    g.add("in 200 by 60", MinContainer::create(inner), {}, Dim(200, 60), true);
    all.push_back(g);
  }
  // The layouts: the alignment codes on three blocks in a wider box.
  for (const bool horizontal : {true, false}) {
    Gallery g(horizontal ? "HLayout" : "VLayout", kGrey, 0x000000);
    for (const u32 code : {1u, 2u, 3u, 7u}) {
      Ref<Container> box = Container::create(Container::kFramed, 0, 0x404040);
      // Both branches are turned into the base type, because a conditional needs one type and the
      // two layouts have different ones.
      Ref<Layout> l = horizontal ? Ref<Layout>(HLayout::create()) : Ref<Layout>(VLayout::create());
      l->setGaps(4, 4);
      l->setMargins(2, 2, 2, 2);
      // The same code in both directions. The blocks need 20 + 30 + 40, two gaps of 4 and margins
      // of 2 and 2, which makes 102 of the row's 240. The column needs 72 of its 120. Both leave
      // enough free space for the codes to look different.
      l->setAlign(code, code);
      box->setLayout(l);
      const u32 colours[3] = {0xC03030, 0x30A030, 0x3030C0};
      for (int i = 0; i < 3; ++i)
        box->add(Filler::create(Container::kFilled, horizontal ? Dim(20 + 10 * i, 10 + 6 * i) : Dim(10 + 6 * i, 14 + 6 * i),
                                colours[i], 0));
      const char* caption = code == 1 ? "1 left/top" : code == 2 ? "2 right/bottom" : code == 3 ? "3 centred" : "7 grouped";
      g.add(caption, box, {}, horizontal ? Dim(240, 40) : Dim(60, 120));
    }
    all.push_back(g);
  }

  // EXPECT and not ASSERT, so that one picture that cannot be written does not keep the rest from
  // being saved.
  for (Gallery& g : all) EXPECT_TRUE(g.save());
  // Checks on the disk, under the name save() builds from the class, that a file really arrived in
  // the directory.
  EXPECT_TRUE(std::filesystem::exists(artifactsDir() / "gallery-TextButton.png"));
}

}  // namespace
}  // namespace Orvane14
