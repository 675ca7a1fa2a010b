// The simple widgets: texts, pictures, buttons, check and radio buttons,
// text cells, progress bars and empty place holders.
//
// Common rules:
// - Text is drawn in the widget's own font, else WinFont::standard(). With
//   no font at all a widget draws no text (and never fails); it still takes
//   the room a 6-by-12 pixel character would, so windows keep their shape.
// - A disabled widget looks disabled (grey text, a greyed picture or a grey
//   veil) and ignores the mouse and the keys.
// - Buttons act on a click (the main button pressed and then released over
//   the widget) and on the press, never the release, of Enter or Space while
//   they have the keyboard focus (the window gives keys to the focused
//   widget only). The release, a second release and a disabled widget do
//   nothing.
// - A widget's event goes to its action listeners (Comp::actionListeners);
//   mouse, focus and key events are also posted on their own lists.
// - Values set by the program (setChecked, setSelected) post no event: only
//   the user's changes do.
#pragma once

#include <vector>

#include "platform/core/containers.h"
#include "platform/gui/comp.h"

namespace Orvane14 {

class Layout;

// A colour value that stands for none: nothing is painted behind.
inline constexpr u32 kNoColor = kAllOnes32;

namespace widgetdetail {
// The mouse and key half of every button: a click is a press of the main
// button on the widget followed by its release over it.
class ClickState {
 public:
  // Feeds one mouse event (position relative to `c`); true when it
  // completed a click. Keeps the widget's pointed and pressed looks.
  bool mouse(Comp& c, const MouseEv& e);
  // True for the press of Enter or Space on an enabled widget, which it
  // marks as used.
  static bool key(const Comp& c, KeyEv& e);
  // Forgets a press under way (the widget was disabled or hidden).
  void reset(Comp& c);

 private:
  bool armed_ = false;
};
}  // namespace widgetdetail

// ---- texts ----

class Label : public Comp {
 public:
  // Mode: where the text stands in the label's bounds when they are wider
  // than the text: 0 left, 1 centred, 2 right; other values as 0.
  static constexpr u32 kModeLeft = 0, kModeCentre = 1, kModeRight = 2;
  static Ref<Label> create();
  static Ref<Label> create(const Ref<String>& text);

  void setText(const Ref<String>& t);  // null shows nothing
  Ref<String> getText() const { return text_; }
  void setFont(const Ref<Font>& f);
  Ref<Font> font() const { return font_; }
  void setColor(u32 c);  // 0xRRGGBB, black by default
  u32 color() const { return color_; }
  void setMode(u32 m);
  u32 mode() const { return mode_; }

  void paint(Graphics& g) override;
  const char* className() const override { return "Label"; }
  Ref<String> text() const override { return text_; }

 protected:
  Label() : text_(String::create()) {}
  Dim measure() override;

 private:
  Ref<String> text_;
  Ref<Font> font_;
  u32 color_ = 0, mode_ = kModeLeft;
};

// Lines of text one below the other. Alignment code: 1 left, 2 right,
// 3 centred (each line on its own), 7 grouped (the lines keep a common left
// edge and stand as one block centred in the window's column); other codes
// as 1. The label's own alignment hint (Comp::setAlign) follows the code,
// so that a centred or grouped text stands in the middle of its column.
class MultiTextLabel : public Comp {
 public:
  static Ref<MultiTextLabel> create(const Ref<TVector<Ref<String>>>& lines, u32 align);

  void setLines(const Ref<TVector<Ref<String>>>& lines);
  u32 lineCount() const { return static_cast<u32>(lines_.size()); }
  Ref<String> line(u32 i) const { return i < lines_.size() ? lines_[i] : nullptr; }
  void setAlignment(u32 align);
  u32 alignment() const { return align_; }
  void setFont(const Ref<Font>& f);
  Ref<Font> font() const { return font_; }
  void setColor(u32 c);
  u32 color() const { return color_; }

  void paint(Graphics& g) override;
  const char* className() const override { return "MultiTextLabel"; }
  // The lines joined by line feeds.
  Ref<String> text() const override;

 protected:
  explicit MultiTextLabel(u32 align) : align_(align) {}
  Dim measure() override;

 private:
  std::vector<Ref<String>> lines_;
  Ref<Font> font_;
  u32 align_, color_ = 0;
};

// A text that acts when clicked: it posts its action event (an empty
// command unless one was given) on its action listeners, on a click or on
// Enter or Space while focused. While pointed at it takes its highlight
// colour and is underlined.
class Link : public Comp {
 public:
  static Ref<Link> create(const Ref<String>& text);

  void setText(const Ref<String>& t);
  Ref<String> getText() const { return text_; }
  void setFont(const Ref<Font>& f);
  Ref<Font> font() const { return font_; }
  void setColor(u32 c);
  u32 color() const { return color_; }
  void setHighlightColor(u32 c);
  u32 highlightColor() const { return highlight_; }
  void setAction(const Ref<ActionEv>& e) { action_ = e; }
  Ref<ActionEv> action() const { return action_; }

  bool acceptsFocus() const override { return true; }
  Rect focusRect() const override { return Rect(); }  // draws its own
  void setEnabled(bool e) override;
  void setVisible(bool v) override;
  void paint(Graphics& g) override;
  void onMouse(const Ref<MouseEv>& e) override;
  void onKey(const Ref<KeyEv>& e) override;
  const char* className() const override { return "Link"; }
  Ref<String> text() const override { return text_; }

 protected:
  explicit Link(Ref<String> text) : text_(std::move(text)) {}
  Dim measure() override;

 private:
  void fire();
  Ref<String> text_;
  Ref<Font> font_;
  u32 color_ = 0x0000C0, highlight_ = 0x0000FF;
  Ref<ActionEv> action_;
  widgetdetail::ClickState click_;
};

// ---- pictures ----

// A picture at its own size; no picture draws nothing and takes no room.
class ImageField : public Comp {
 public:
  static Ref<ImageField> create(const Ref<Image>& image);
  void setImage(const Ref<Image>& image);
  Ref<Image> image() const { return image_; }

  void paint(Graphics& g) override;
  const char* className() const override { return "ImageField"; }

 protected:
  explicit ImageField(Ref<Image> image) : image_(std::move(image)) {}
  Dim measure() override;

 private:
  Ref<Image> image_;
};

// A button made of pictures. The picture shown is the one at index
// pressed | pointer << 1 | focus << 2; when the vector holds fewer, the
// focus bit is dropped, then the pointer bit, then the pressed bit, until
// the index is inside it. An empty vector draws nothing.
// Style bits: kFocusable takes the keyboard focus; kPointerLook and
// kFocusLook let the pointer and the focus choose pictures (without them
// the bit counts as 0). It posts ButtonEv(kClicked) on its action listeners.
class ImageButton : public Comp {
 public:
  static constexpr u32 kFocusable = 1, kPointerLook = 2, kFocusLook = 4;
  static Ref<ImageButton> create(const Ref<TVector<Ref<Image>>>& pictures, u32 style);

  // The picture for a state (pressed | pointer << 1 | focus << 2) in a
  // vector of `count` pictures; -1 when it holds none.
  static s32 pictureIndex(u32 state, u32 count);
  // The state the widget is in now, and the index it shows (-1: none).
  u32 state() const;
  s32 shownIndex() const { return pictureIndex(state(), static_cast<u32>(pictures_.size())); }
  void setPictures(const Ref<TVector<Ref<Image>>>& pictures);
  u32 pictureCount() const { return static_cast<u32>(pictures_.size()); }
  u32 style() const { return style_; }

  bool acceptsFocus() const override { return (style_ & kFocusable) != 0; }
  // With focus pictures the pictures show it; else the window's mark.
  Rect focusRect() const override { return (style_ & kFocusLook) ? Rect() : Comp::focusRect(); }
  void setEnabled(bool e) override;
  void setVisible(bool v) override;
  void paint(Graphics& g) override;
  void onMouse(const Ref<MouseEv>& e) override;
  void onKey(const Ref<KeyEv>& e) override;
  const char* className() const override { return "ImageButton"; }

 protected:
  explicit ImageButton(u32 style) : style_(style) {}
  Dim measure() override;

 private:
  void fire();
  // A copy: the caller's vector may change, the index never runs past it.
  std::vector<Ref<Image>> pictures_;
  u32 style_;
  widgetdetail::ClickState click_;
};

// ---- buttons ----

// The colours of a button face.
class CompTheme : public virtual Object {
 public:
  static Ref<CompTheme> create(u32 face, u32 frame, u32 text, u32 pointed, u32 pressed, u32 disabled) {
    return Ref<CompTheme>(new CompTheme(face, frame, text, pointed, pressed, disabled));
  }
  // Light grey faces, dark frames, black text.
  static Ref<CompTheme> standard();
  u32 face, frame, text;
  u32 pointed;   // the face while the pointer is over it
  u32 pressed;   // the face while pressed
  u32 disabled;  // the text of a disabled button

 private:
  CompTheme(u32 f, u32 fr, u32 t, u32 po, u32 pr, u32 d)
      : face(f), frame(fr), text(t), pointed(po), pressed(pr), disabled(d) {}
};

// A push button whose face shows its content container (pictures, labels:
// whatever the program adds, laid out in a centred row by default). The
// bool says whether it takes the keyboard focus. Clicks on anything inside
// it are the button's. It posts ButtonEv(kClicked) on its action listeners.
class Button : public Container {
 public:
  static Ref<Button> create(const Ref<CompTheme>& theme, bool focusable);

  Ref<Container> content() const { return content_; }
  Ref<CompTheme> theme() const { return theme_; }
  void setTheme(const Ref<CompTheme>& t);

  bool acceptsFocus() const override { return focusable_; }
  Rect focusRect() const override { return Rect(); }  // draws its own
  void setEnabled(bool e) override;
  void setVisible(bool v) override;
  void layout() override;
  void paint(Graphics& g) override;
  Comp* hit(Point local) override;
  void onMouse(const Ref<MouseEv>& e) override;
  void onKey(const Ref<KeyEv>& e) override;
  const char* className() const override { return "Button"; }

 protected:
  Button(Ref<CompTheme> theme, bool focusable);
  Dim measure() override;
  // The face: background, frame, pointed and pressed looks.
  void paintFace(Graphics& g);
  void paintFocus(Graphics& g);
  u32 faceColor() const;

 private:
  void fire();
  Ref<CompTheme> theme_;
  Ref<Container> content_;
  bool focusable_;
  widgetdetail::ClickState click_;
};

// A push button with a text, taking the focus.
class TextButton : public Button {
 public:
  static Ref<TextButton> create(const Ref<String>& text);
  void setText(const Ref<String>& t);
  Ref<String> getText() const { return text_; }
  void setFont(const Ref<Font>& f);
  Ref<Font> font() const { return font_; }

  void paint(Graphics& g) override;
  const char* className() const override { return "TextButton"; }
  Ref<String> text() const override { return text_; }

 protected:
  explicit TextButton(Ref<String> text);
  Dim measure() override;

 private:
  Ref<String> text_;
  Ref<Font> font_;
};

// ---- check and radio buttons ----

// A box with a tick and a text beside it. Colours: the text (and tick)
// colour, and a background painted behind the whole button, kNoColor (the
// default) for none. The user toggles it (click, Enter or Space) and it
// posts CheckButtonEv (0 checked, 1 unchecked) on its action listeners.
class TextCheckButton : public Comp, public CheckButtonInt {
 public:
  static Ref<TextCheckButton> create(const Ref<String>& text, bool checked);
  static Ref<TextCheckButton> create(const Ref<String>& text, bool checked, u32 foreground, u32 background);

  void setChecked(bool c) override;
  bool isChecked() const override { return checked_; }
  void setCheckEnabled(bool e) override { setEnabled(e); }
  bool isCheckEnabled() const override { return isEnabled(); }
  void setColors(u32 foreground, u32 background) override;
  void setColor(u32 foreground) { setColors(foreground, background_); }
  u32 foreground() const { return foreground_; }
  u32 background() const { return background_; }
  void setFont(const Ref<Font>& f) override;
  Ref<Font> font() const { return font_; }
  void setText(const Ref<String>& t);
  Ref<String> getText() const { return text_; }

  bool acceptsFocus() const override { return true; }
  Rect focusRect() const override { return Rect(); }  // draws its own
  void setEnabled(bool e) override;
  void setVisible(bool v) override;
  void paint(Graphics& g) override;
  void onMouse(const Ref<MouseEv>& e) override;
  void onKey(const Ref<KeyEv>& e) override;
  const char* className() const override { return "TextCheckButton"; }
  Ref<String> text() const override { return text_; }

 protected:
  TextCheckButton(Ref<String> text, bool checked, u32 foreground, u32 background);
  Dim measure() override;

 private:
  void toggle();
  Ref<String> text_;
  Ref<Font> font_;
  bool checked_;
  u32 foreground_, background_;
  widgetdetail::ClickState click_;
};

// A check button whose face is a container the program gives (a picture
// switch): the button holds it, takes the clicks on it and the focus, and
// keeps the checked state; it draws a focus rectangle around the face and a
// grey veil over it when disabled. Colours: the focus rectangle and a
// background (kNoColor: none). Events as TextCheckButton's.
class CheckButton : public Container, public CheckButtonInt {
 public:
  static Ref<CheckButton> create(const Ref<ContainerInt>& face, bool checked);

  Ref<Container> container() override { return Ref<Container>(this); }
  Ref<Container> face() const { return face_; }
  void setChecked(bool c) override;
  bool isChecked() const override { return checked_; }
  void setCheckEnabled(bool e) override { setEnabled(e); }
  bool isCheckEnabled() const override { return isEnabled(); }
  void setColors(u32 foreground, u32 background) override;
  void setFont(const Ref<Font>&) override {}  // the face draws its own texts

  bool acceptsFocus() const override { return true; }
  Rect focusRect() const override { return Rect(); }  // draws its own
  void setEnabled(bool e) override;
  void setVisible(bool v) override;
  void layout() override;
  void paint(Graphics& g) override;
  Comp* hit(Point local) override;
  void onMouse(const Ref<MouseEv>& e) override;
  void onKey(const Ref<KeyEv>& e) override;
  const char* className() const override { return "CheckButton"; }

 protected:
  CheckButton(Ref<Container> face, bool checked);
  Dim measure() override;

 private:
  void toggle();
  Ref<Container> face_;
  bool checked_;
  u32 focusColor_ = kNoColor, background_ = kNoColor;
  widgetdetail::ClickState click_;
};

class RadioGroup;

// A round button with a text; one of a RadioGroup. The initial state is 1
// for selected, 0 (or any other value) for not. The user selects it (click,
// Enter or Space); selecting it deselects the others of its group and posts
// RadioButtonEv(kSelected) on its action listeners. A selected button stays
// selected when clicked again, and posts nothing.
class TextRadioButton : public Comp {
 public:
  static Ref<TextRadioButton> create(const Ref<String>& text, u32 state);

  bool isSelected() const { return selected_; }
  // By the program: no event.
  void setSelected(bool s);
  RadioGroup* group() const { return group_; }
  void setColors(u32 foreground, u32 background);
  void setColor(u32 foreground) { setColors(foreground, background_); }
  u32 foreground() const { return foreground_; }
  void setFont(const Ref<Font>& f);
  Ref<Font> font() const { return font_; }
  void setText(const Ref<String>& t);
  Ref<String> getText() const { return text_; }

  bool acceptsFocus() const override { return true; }
  Rect focusRect() const override { return Rect(); }  // draws its own
  void setEnabled(bool e) override;
  void setVisible(bool v) override;
  void paint(Graphics& g) override;
  void onMouse(const Ref<MouseEv>& e) override;
  void onKey(const Ref<KeyEv>& e) override;
  const char* className() const override { return "TextRadioButton"; }
  Ref<String> text() const override { return text_; }

 protected:
  TextRadioButton(Ref<String> text, bool selected) : text_(std::move(text)), selected_(selected) {}
  Dim measure() override;

 private:
  friend class RadioGroup;
  void choose();
  Ref<String> text_;
  Ref<Font> font_;
  bool selected_;
  u32 foreground_ = 0, background_ = kNoColor;
  RadioGroup* group_ = nullptr;  // the group clears it when it lets go
  widgetdetail::ClickState click_;
};

// Radio buttons of which at most one is selected. A button is in one group
// at a time; putting in a selected button deselects the one selected so far.
class RadioGroup : public virtual Object {
 public:
  static Ref<RadioGroup> create() { return Ref<RadioGroup>(new RadioGroup()); }
  ~RadioGroup() override;

  void ins(const Ref<TextRadioButton>& b);
  void del(const Ref<TextRadioButton>& b);
  u32 count() const { return static_cast<u32>(buttons_.size()); }
  Ref<TextRadioButton> at(u32 i) const { return i < buttons_.size() ? buttons_[i] : nullptr; }
  // The index of the selected button, -1 when none is.
  s32 selectedAt() const;
  // Selects the button at the index (by the program: no event); an index
  // outside the group deselects all.
  void select(s32 index);

 private:
  friend class TextRadioButton;
  RadioGroup() = default;
  void selected(TextRadioButton* b);  // deselects the others
  std::vector<Ref<TextRadioButton>> buttons_;
};

// ---- display fields ----

// One line of text on its own background, for values in tables: display
// only. Black on white unless given colours.
class TextCell : public Comp {
 public:
  static Ref<TextCell> create();
  void setText(const Ref<String>& t);
  Ref<String> getText() const { return text_; }
  void setColors(u32 foreground, u32 background);
  u32 foreground() const { return foreground_; }
  u32 background() const { return background_; }
  void setFont(const Ref<Font>& f);
  Ref<Font> font() const { return font_; }

  void paint(Graphics& g) override;
  const char* className() const override { return "TextCell"; }
  Ref<String> text() const override { return text_; }

 protected:
  TextCell() : text_(String::create()) {}
  Dim measure() override;

 private:
  Ref<String> text_;
  Ref<Font> font_;
  u32 foreground_ = 0, background_ = 0xFFFFFF;
};

// A bar of blocks that fills as the value grows from 0 to the maximum.
// create (segments, block, padding, style, direction, maximum):
//   segments  the number of blocks (0: one continuous bar);
//   block     the size of one block (its length along the bar, its
//             thickness across); blocks stand 1 pixel apart;
//   padding   the room between the frame and the blocks (w left and right,
//             h above and below);
//   style     bit 1: a sunken frame on a white ground; 0: blocks only;
//   direction 0 fills left to right, 1 bottom to top; others as 0.
// Given more room than it asks for, the bar stretches its blocks. Values
// above the maximum count as the maximum; a maximum of 0 draws an empty bar.
class ProgressBar : public Comp {
 public:
  static constexpr u32 kFramed = 1;
  static Ref<ProgressBar> create(u32 segments, Dim block, Dim padding, u32 style, u32 direction, u32 maximum);

  void setValue(u32 v);
  u32 value() const { return value_; }
  u32 maximum() const { return maximum_; }
  // How many of `units` the value fills (rounded down).
  static u32 filled(u32 value, u32 maximum, u32 units);

  void paint(Graphics& g) override;
  const char* className() const override { return "ProgressBar"; }

 protected:
  ProgressBar(u32 segments, Dim block, Dim padding, u32 style, u32 direction, u32 maximum);
  Dim measure() override;

 private:
  u32 segments_;
  Dim block_, padding_;
  u32 style_, direction_, maximum_, value_ = 0;
};

// Empty room of a fixed size.
class Spacer : public Comp {
 public:
  static Ref<Spacer> create(Dim d) { return Ref<Spacer>(new Spacer(d)); }
  const char* className() const override { return "Spacer"; }

 protected:
  explicit Spacer(Dim d) : d_(d) {}
  Dim measure() override { return d_; }

 private:
  Dim d_;
};

// Empty room of a fixed size (0 by 0 unless given) that may be painted:
// style as a container's (Container::kFilled the background colour,
// Container::kFramed a frame in the foreground colour), 0 transparent.
class Filler : public Comp {
 public:
  static Ref<Filler> create(u32 style) { return create(style, Dim(), 0xFFFFFF, 0); }
  static Ref<Filler> create(u32 style, Dim d) { return create(style, d, 0xFFFFFF, 0); }
  static Ref<Filler> create(u32 style, Dim d, u32 background, u32 foreground) {
    return Ref<Filler>(new Filler(style, d, background, foreground));
  }
  void paint(Graphics& g) override;
  const char* className() const override { return "Filler"; }

 protected:
  Filler(u32 style, Dim d, u32 background, u32 foreground)
      : style_(style), d_(d), background_(background), foreground_(foreground) {}
  Dim measure() override { return d_; }

 private:
  u32 style_;
  Dim d_;
  u32 background_, foreground_;
};

// Holds a container at its preferred size, whatever room it is given
// itself; it asks for that same size.
class MinContainer : public Container {
 public:
  static Ref<MinContainer> create(const Ref<ContainerInt>& inner);
  Ref<Container> inner() const { return inner_; }
  void layout() override;
  const char* className() const override { return "MinContainer"; }

 protected:
  explicit MinContainer(Ref<Container> inner);
  Dim measure() override;

 private:
  Ref<Container> inner_;
};

}  // namespace Orvane14
