/*
 * Measures, paints and drives the small controls of the toolkit: texts, links, pictures, buttons,
 * check and radio buttons, cells and progress bars. The layout asks measure() for a size, paint()
 * then draws within size(), and setters that can alter the measured size call relayout() as well
 * as repaint(). Mouse and key events of the clickable controls pass through ClickState, which
 * decides when a click is complete; the control then changes its own state and posts an event to
 * its action listeners. Setters called from code change the look but post nothing. Rectangles
 * include their right and bottom edges, hence the many "- 1" terms.
 */
#include "platform/gui/widgets.h"

#include <algorithm>
#include <string>

#include "platform/gui/input.h"
#include "platform/gui/layout.h"

namespace Orvane14 {

namespace {

// Shades of the look: light grey faces with a white upper-left edge and
// grey and dark lower-right edges.
constexpr u32 kWhite = 0xFFFFFF, kShadow = 0x808080, kDark = 0x404040, kFace = 0xD4D0C8;
constexpr u32 kGreyText = 0x808080;
// The room a character takes when there is no font to measure with.
constexpr s32 kBareCharWidth = 6, kBareLineHeight = 12;

// The result can still be null, so the helpers below take a null font and fall back on the bare
// sizes.
Ref<Font> fontOf(const Ref<Font>& own) { return own ? own : WinFont::standard(); }

s32 lineHeight(const Ref<Font>& f) { return f ? static_cast<s32>(f->height()) : kBareLineHeight; }

// Without a font a text still takes room, so layouts do not collapse: five characters count as 5 *
// 6 = 30 pixels. A null text has no width.
s32 textWidth(const Ref<Font>& f, const Ref<String>& t) {
  if (!t) return 0;
  return f ? static_cast<s32>(f->textWidth(t->view())) : static_cast<s32>(t->length()) * kBareCharWidth;
}

// Without a font nothing is drawn, though the text was given room when measured.
void drawText(Graphics& g, const Ref<Font>& f, Point at, const Ref<String>& t, u32 colour) {
  if (f && t && !t->isEmpty()) g.drawText(f, at, t->view(), colour);
}

// A one-pixel rectangle of every other pixel.
void drawDotted(Graphics& g, const Rect& r, u32 colour) {
  if (r.isEmpty()) return;
  for (s32 x = r.l; x <= r.r; ++x) {
    // A dot falls where the distance from the upper-left corner, across plus down, is even. The
    // four sides share this rule, so the pattern runs on around the corners whatever the size.
    if (((x - r.l) & 1) == 0) g.setPixel(x, r.t, colour);
    if (((x - r.l + r.b - r.t) & 1) == 0) g.setPixel(x, r.b, colour);
  }
  // The corner rows belong to the loop above, so the sides start one below the top and end one
  // above the bottom.
  for (s32 y = r.t + 1; y < r.b; ++y) {
    if (((y - r.t) & 1) == 0) g.setPixel(r.l, y, colour);
    if (((y - r.t + r.r - r.l) & 1) == 0) g.setPixel(r.r, y, colour);
  }
}

// Dots of black and white in turn: seen on any background.
void drawFocusAnywhere(Graphics& g, const Rect& r) {
  if (r.isEmpty()) return;
  // One counter runs clockwise through the four sides, so black and white go on alternating at the
  // corners. A rectangle 4 by 3 takes 4 + 2 + 3 + 1 = 10 dots; from two pixels each way the count
  // is even, so the last dot also differs from the first.
  s32 i = 0;
  auto dot = [&](s32 x, s32 y) { g.setPixel(x, y, (i++ & 1) ? kWhite : 0); };
  for (s32 x = r.l; x <= r.r; ++x) dot(x, r.t);
  for (s32 y = r.t + 1; y <= r.b; ++y) dot(r.r, y);
  for (s32 x = r.r - 1; x >= r.l; --x) dot(x, r.b);
  for (s32 y = r.b - 1; y > r.t; --y) dot(r.l, y);
}

// Raised (or, swapped, sunken) two-pixel edges.
void drawBevel(Graphics& g, const Rect& r, bool sunken, u32 outerDark) {
  // Opposite edges need two pixels each way, and the inner pair needs four; a smaller rectangle
  // gets the outer edges only, or none.
  if (r.width() < 2 || r.height() < 2) return;
  const u32 lightOuter = sunken ? outerDark : kWhite, darkOuter = sunken ? kWhite : outerDark;
  // The light edges stop one pixel short, which leaves the upper-right and lower-left corners to
  // the dark edges drawn after them.
  g.fillRect(Rect(r.l, r.t, r.r - 1, r.t), lightOuter);
  g.fillRect(Rect(r.l, r.t, r.l, r.b - 1), lightOuter);
  g.fillRect(Rect(r.l, r.b, r.r, r.b), darkOuter);
  g.fillRect(Rect(r.r, r.t, r.r, r.b), darkOuter);
  if (r.width() < 4 || r.height() < 4) return;
  const Rect in = r.inset(1);
  const u32 darkInner = sunken ? kFace : kShadow;
  // Only a sunken box has an inner upper-left edge. On a raised one the face already painted there
  // shows through, so the caller fills the ground first.
  if (sunken) {
    g.fillRect(Rect(in.l, in.t, in.r - 1, in.t), kShadow);
    g.fillRect(Rect(in.l, in.t, in.l, in.b - 1), kShadow);
  }
  g.fillRect(Rect(in.l, in.b, in.r, in.b), darkInner);
  g.fillRect(Rect(in.r, in.t, in.r, in.b), darkInner);
}

// Half of each pixel becomes grey: what lies under a disabled control.
void veil(Graphics& g, const Rect& r) {
  // Blending goes pixel by pixel, so the area is first cut down to the clip, and a partial repaint
  // costs only what can show.
  const Rect area = r.intersect(g.localClip());
  for (s32 y = area.t; y <= area.b; ++y)
    for (s32 x = area.l; x <= area.r; ++x) g.blendPixel(x, y, kFace, 160);
}

// A picture washed out to light greys, for a disabled control.
void drawImageGreyed(Graphics& g, const Ref<Image>& image, Point at) {
  if (!image) return;
  for (u32 y = 0; y < image->height(); ++y) {
    const u32* row = image->row(y);
    for (u32 x = 0; x < image->width(); ++x) {
      const u32 p = row[x];
      // Fully transparent pixels leave the ground as it is. Partly transparent ones get the same
      // grey as opaque ones, for alpha plays no further part.
      if (!(p >> 24)) continue;
      // The weights add up to 100, so luma stays within 0 to 255. The next line squeezes that into
      // 0x90 to 0xE0: pure red gives 255 * 30 / 100 = 76, then 144 + 76 * 80 / 255 = 167, a middle
      // grey.
      const u32 luma = (((p >> 16) & 0xFF) * 30 + ((p >> 8) & 0xFF) * 59 + (p & 0xFF) * 11) / 100;
      const u32 v = 0x90 + luma * 0x50 / 0xFF;
      g.setPixel(at.x + s32(x), at.y + s32(y), (v << 16) | (v << 8) | v);
    }
  }
}

// kNoColor means that the control has no ground of its own and whatever lies behind it stays
// visible.
void fillUnlessNone(Graphics& g, const Rect& r, u32 colour) {
  if (colour != kNoColor) g.fillRect(r, colour);
}

// The text setters and factories pass through here, so a stored text is never null and can be used
// without a check.
Ref<String> orEmpty(const Ref<String>& t) { return t ? t : String::create(); }

// The x of a text of width `w` in a box of width `box` for the codes
// 1 left, 2 right, 3 centred.
s32 alignedX(u32 code, s32 box, s32 w) {
  // In a box of 100 a text of 40 starts at 60 on the right or at 30 in the centre. A text wider
  // than its box starts at 0, so it loses its end and not its beginning.
  if (code == Layout::kRight) return std::max(0, box - w);
  if (code == Layout::kCentre) return std::max(0, (box - w) / 2);
  return 0;
}

}  // namespace

// ---- ClickState ----

namespace widgetdetail {

// Returns true only for a finished click: button 0 pressed on the enabled control and let go
// inside it. The caller acts on true; on the way there the pressed and pointed looks are kept up
// to date.
bool ClickState::mouse(Comp& c, const MouseEv& e) {
  const bool inside = Rect(Point(), c.size()).contains(e.pos());
  switch (e.type()) {
    case MouseEv::kPress:
      if (e.button() != 0 || !c.isEnabled()) return false;
      armed_ = true;
      c.setPressed(true);
      // Focus comes with the press, not with the finished click, so it moves even if the pointer
      // is then dragged off.
      if (c.acceptsFocus()) c.requestFocus();
      return false;
    case MouseEv::kRelease: {
      // A release counts only after a press that began here; one that began on another control
      // leaves armed_ false and does nothing.
      if (e.button() != 0 || !armed_) return false;
      armed_ = false;
      c.setPressed(false);
      // Checked again at the end, since the control may have been disabled or left between press
      // and release.
      return inside && c.isEnabled();
    }
    case MouseEv::kMove:
    case MouseEv::kDrag:
      c.setPointed(inside);
      // While the button is held the pressed look follows the pointer: it goes when the pointer
      // leaves and comes back on return.
      if (armed_) c.setPressed(inside);
      return false;
    case MouseEv::kEntered:
      c.setPointed(true);
      if (armed_) c.setPressed(true);
      return false;
    case MouseEv::kLeft:
      c.setPointed(false);
      // The look is dropped but armed_ stays, so coming back with the button still held and
      // letting go inside still makes a click.
      c.setPressed(false);
      return false;
    default:
      return false;
  }
}

// Acts when Enter or Space goes down, with no wait for the release. Marking the event used keeps
// later handlers that check isUsed() from acting on the same key; a disabled control leaves it
// unmarked.
bool ClickState::key(const Comp& c, KeyEv& e) {
  if (e.type() != KeyEv::kPressed || e.isUsed() || !c.isEnabled()) return false;
  if (e.code() != key::kEnter && e.code() != key::kSpace) return false;
  e.markUsed();
  return true;
}

// Called before a control is disabled or hidden. A press begun earlier is forgotten, so letting
// the button go after the control comes back does not count as a click.
void ClickState::reset(Comp& c) {
  armed_ = false;
  c.setPressed(false);
}

}  // namespace widgetdetail

// ---- Label ----

Ref<Label> Label::create() { return Ref<Label>(new Label()); }

Ref<Label> Label::create(const Ref<String>& text) {
  Ref<Label> l = create();
  l->text_ = orEmpty(text);
  return l;
}

// The width depends on the text, so the layout must be told before the new look is drawn. Null
// becomes the empty text.
void Label::setText(const Ref<String>& t) {
  text_ = orEmpty(t);
  relayout();
  repaint();
}

void Label::setFont(const Ref<Font>& f) {
  font_ = f;
  relayout();
  repaint();
}

void Label::setColor(u32 c) {
  color_ = c;
  repaint();
}

// The mode only moves the text inside the box and leaves the measured size alone, so a repaint is
// enough.
void Label::setMode(u32 m) {
  mode_ = m;
  repaint();
}

Dim Label::measure() {
  const Ref<Font> f = fontOf(font_);
  return Dim(textWidth(f, text_), lineHeight(f));
}

void Label::paint(Graphics& g) {
  Comp::paint(g);
  const Ref<Font> f = fontOf(font_);
  const s32 w = textWidth(f, text_);
  const u32 code = mode_ == kModeCentre ? Layout::kCentre : mode_ == kModeRight ? Layout::kRight : Layout::kLeft;
  // Centred from top to bottom; in a box lower than the line the text starts at the top.
  const s32 y = std::max(0, (size().h - lineHeight(f)) / 2);
  drawText(g, f, Point(alignedX(code, size().w, w), y), text_, isEnabled() ? color_ : kGreyText);
}

// ---- MultiTextLabel ----

Ref<MultiTextLabel> MultiTextLabel::create(const Ref<TVector<Ref<String>>>& lines, u32 align) {
  Ref<MultiTextLabel> l(new MultiTextLabel(align));
  l->setLines(lines);
  // The constructor stores the alignment too, but this call also passes it on to the layout as a
  // hint, which needs the finished object.
  l->setAlignment(align);
  return l;
}

void MultiTextLabel::setLines(const Ref<TVector<Ref<String>>>& lines) {
  lines_.clear();
  if (lines)
    for (const Ref<String>& s : *lines) lines_.push_back(orEmpty(s));
  relayout();
  repaint();
}

void MultiTextLabel::setAlignment(u32 align) {
  align_ = align;
  // Centred and grouped texts stand in the middle of their column; the
  // others on their side.
  const u32 hint = align == Layout::kGrouped ? Layout::kCentre : align;
  // The hint can only be left, right or centre, so any other code becomes left. The vertical hint
  // is handed back unchanged.
  setAlign(hint == Layout::kRight || hint == Layout::kCentre ? hint : Layout::kLeft, alignV());
  repaint();
}

void MultiTextLabel::setFont(const Ref<Font>& f) {
  font_ = f;
  relayout();
  repaint();
}

void MultiTextLabel::setColor(u32 c) {
  color_ = c;
  repaint();
}

// Line breaks go between the lines only: "a" and "b" give "a\nb", and no lines give an empty text.
Ref<String> MultiTextLabel::text() const {
  std::string all;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) all += '\n';
    all += lines_[i]->str();
  }
  return String::create(std::move(all));
}

// As wide as the widest line and as high as the lines together; without lines the height is 0.
Dim MultiTextLabel::measure() {
  const Ref<Font> f = fontOf(font_);
  s32 w = 0;
  for (const Ref<String>& s : lines_) w = std::max(w, textWidth(f, s));
  return Dim(w, lineHeight(f) * static_cast<s32>(lines_.size()));
}

void MultiTextLabel::paint(Graphics& g) {
  Comp::paint(g);
  const Ref<Font> f = fontOf(font_);
  const s32 h = lineHeight(f);
  s32 block = 0;
  for (const Ref<String>& s : lines_) block = std::max(block, textWidth(f, s));
  const u32 colour = isEnabled() ? color_ : kGreyText;
  s32 y = 0;
  for (const Ref<String>& s : lines_) {
    const s32 w = textWidth(f, s);
    s32 x;
    // Grouped lines share one left edge, placed so that the widest is centred. In a width of 100,
    // lines of 40 and 60 both start at 20; centred one by one they would start at 30 and 20.
    if (align_ == Layout::kGrouped) x = alignedX(Layout::kCentre, size().w, block);
    else if (align_ == Layout::kRight || align_ == Layout::kCentre) x = alignedX(align_, size().w, w);
    else x = 0;
    drawText(g, f, Point(x, y), s, colour);
    y += h;
  }
}

// ---- Link ----

Ref<Link> Link::create(const Ref<String>& text) { return Ref<Link>(new Link(orEmpty(text))); }

void Link::setText(const Ref<String>& t) {
  text_ = orEmpty(t);
  relayout();
  repaint();
}

void Link::setFont(const Ref<Font>& f) {
  font_ = f;
  relayout();
  repaint();
}

void Link::setColor(u32 c) {
  color_ = c;
  repaint();
}

void Link::setHighlightColor(u32 c) {
  highlight_ = c;
  repaint();
}

// The pending press is dropped first, while the link can still repaint its released look.
void Link::setEnabled(bool e) {
  if (!e) click_.reset(*this);
  Comp::setEnabled(e);
}

void Link::setVisible(bool v) {
  if (!v) click_.reset(*this);
  Comp::setVisible(v);
}

Dim Link::measure() {
  const Ref<Font> f = fontOf(font_);
  // One pixel all round for the focus rectangle, one more below for the
  // underline.
  return Dim(textWidth(f, text_) + 2, lineHeight(f) + 3);
}

void Link::paint(Graphics& g) {
  Comp::paint(g);
  const Ref<Font> f = fontOf(font_);
  // Lit under the pointer or while pressed. A disabled link is never lit, so it has neither
  // highlight nor underline.
  const bool lit = isEnabled() && (isPointed() || isPressed());
  const u32 colour = !isEnabled() ? kGreyText : lit ? highlight_ : color_;
  drawText(g, f, Point(1, 1), text_, colour);
  if (lit && f) {
    // The text starts at y = 1, so its baseline lies at 1 + ascent and the line goes one pixel
    // below. From x = 1 to the text's width, both included, it is exactly as long as the text.
    const s32 base = 1 + static_cast<s32>(f->ascent()) + 1;
    g.fillRect(Rect(1, base, textWidth(f, text_), base), colour);
  }
  if (isFocused()) drawDotted(g, Rect(Point(), size()), colour);
}

// Listeners get an event in any case: without a set action it is one made with an empty string.
void Link::fire() {
  actionListeners()->post(action_ ? action_ : ActionEv::create(String::create()));
}

void Link::onMouse(const Ref<MouseEv>& e) {
  // A listener may let go of the last other reference to this control. Holding one here keeps the
  // object alive for the call to Comp::onMouse after the action.
  Ref<Comp> self(this);
  if (click_.mouse(*this, *e)) fire();
  Comp::onMouse(e);
}

void Link::onKey(const Ref<KeyEv>& e) {
  Ref<Comp> self(this);
  if (widgetdetail::ClickState::key(*this, *e)) fire();
  Comp::onKey(e);
}

// ---- ImageField ----

Ref<ImageField> ImageField::create(const Ref<Image>& image) { return Ref<ImageField>(new ImageField(image)); }

void ImageField::setImage(const Ref<Image>& image) {
  if (image == image_) return;
  // The size is taken before the swap and compared after it, so changing between pictures of equal
  // size costs a repaint but no new layout.
  const Dim before = measure();
  image_ = image;
  if (measure() != before) relayout();
  repaint();
}

Dim ImageField::measure() {
  return image_ ? Dim(static_cast<s32>(image_->width()), static_cast<s32>(image_->height())) : Dim();
}

void ImageField::paint(Graphics& g) {
  Comp::paint(g);
  // The stored picture is never altered: the grey look is worked out anew at each disabled paint.
  if (isEnabled()) g.drawImage(image_, Point());
  else drawImageGreyed(g, image_, Point());
}

// ---- ImageButton ----

Ref<ImageButton> ImageButton::create(const Ref<TVector<Ref<Image>>>& pictures, u32 style) {
  Ref<ImageButton> b(new ImageButton(style));
  b->setPictures(pictures);
  return b;
}

// Picks the picture for a state made of the bits 1 pressed, 2 pointed and 4 focused, giving up
// bits until the index exists. With three pictures, pressed and pointed (3) falls back to 1, the
// pressed one; with no pictures the result is -1.
s32 ImageButton::pictureIndex(u32 state, u32 count) {
  if (count == 0) return -1;
  state &= 7;
  // Drop the focus bit, then the pointer bit, then the pressed bit.
  for (const u32 keep : {7u, 3u, 1u, 0u})
    if ((state & keep) < count) return static_cast<s32>(state & keep);
  return 0;
}

// The pointer and focus bits count only when the style asks for them. A disabled button is neither
// pressed nor pointed here.
u32 ImageButton::state() const {
  u32 s = isPressed() && isEnabled() ? 1 : 0;
  if ((style_ & kPointerLook) && isPointed() && isEnabled()) s |= 2;
  if ((style_ & kFocusLook) && isFocused()) s |= 4;
  return s;
}

void ImageButton::setPictures(const Ref<TVector<Ref<Image>>>& pictures) {
  // Null entries are kept, because a picture's place in the list is the state it stands for;
  // dropping one would shift those after it.
  pictures_.clear();
  if (pictures)
    for (const Ref<Image>& p : *pictures) pictures_.push_back(p);
  relayout();
  repaint();
}

void ImageButton::setEnabled(bool e) {
  if (!e) click_.reset(*this);
  Comp::setEnabled(e);
}

void ImageButton::setVisible(bool v) {
  if (!v) click_.reset(*this);
  Comp::setVisible(v);
}

// The largest width and the largest height over the whole list, so the button keeps its size when
// the state brings up another picture.
Dim ImageButton::measure() {
  Dim d;
  for (const Ref<Image>& p : pictures_)
    if (p) d = Dim(std::max(d.w, s32(p->width())), std::max(d.h, s32(p->height())));
  return d;
}

void ImageButton::paint(Graphics& g) {
  Comp::paint(g);
  if (!isEnabled()) {
    // Disabled, the picture for the plain state is greyed, whatever the other pictures are.
    if (!pictures_.empty()) drawImageGreyed(g, pictures_[0], Point());
    return;
  }
  const s32 i = shownIndex();
  if (i >= 0 && size_t(i) < pictures_.size()) g.drawImage(pictures_[size_t(i)], Point());
}

void ImageButton::fire() { actionListeners()->post(ButtonEv::create(ButtonEv::kClicked, this)); }

void ImageButton::onMouse(const Ref<MouseEv>& e) {
  Ref<Comp> self(this);
  if (click_.mouse(*this, *e)) fire();
  Comp::onMouse(e);
}

void ImageButton::onKey(const Ref<KeyEv>& e) {
  Ref<Comp> self(this);
  if (widgetdetail::ClickState::key(*this, *e)) fire();
  Comp::onKey(e);
}

// ---- CompTheme, Button ----

Ref<CompTheme> CompTheme::standard() {
  // Made at the first call and then shared by the buttons that have no theme of their own.
  static const Ref<CompTheme> t = create(kFace, kDark, 0x000000, 0xE4E2DC, 0xC4C0B8, kGreyText);
  return t;
}

namespace {
// The face's edge and the room inside it.
constexpr s32 kButtonEdge = 2, kButtonPad = 3;
}  // namespace

Ref<Button> Button::create(const Ref<CompTheme>& theme, bool focusable) {
  return Ref<Button>(new Button(theme, focusable));
}

Button::Button(Ref<CompTheme> theme, bool focusable)
    : Container(0, kFace, 0, 7),
      theme_(theme ? std::move(theme) : CompTheme::standard()),
      content_(Container::create()),
      focusable_(focusable) {
  // Parts put into content_ stand in one centred row, four pixels apart. The button places
  // content_ itself in layout().
  Ref<HLayout> row = HLayout::create();
  row->setGaps(4, 0);
  row->setAlign(Layout::kCentre, Layout::kCentre);
  content_->setLayout(row);
  add(content_);
}

void Button::setTheme(const Ref<CompTheme>& t) {
  theme_ = t ? t : CompTheme::standard();
  repaint();
}

void Button::setEnabled(bool e) {
  if (!e) click_.reset(*this);
  Comp::setEnabled(e);
}

void Button::setVisible(bool v) {
  if (!v) click_.reset(*this);
  Comp::setVisible(v);
}

// Edge and pad take 5 pixels on each side, so content of 40 by 16 makes a button of 50 by 26.
Dim Button::measure() {
  const Dim c = content_->preferredSize();
  const s32 in = kButtonEdge + kButtonPad;
  return Dim(c.w + 2 * in, c.h + 2 * in);
}

void Button::layout() {
  const s32 in = kButtonEdge + kButtonPad;
  // The reverse of measure(): in a button 50 wide the content runs from 5 to 44, both included,
  // which is 40 pixels.
  content_->setBounds(Rect(in, in, size().w - 1 - in, size().h - 1 - in));
  content_->layout();
}

// The order matters: disabled hides the other states, and pressed comes before pointed because the
// pointer is normally over a pressed button.
u32 Button::faceColor() const {
  if (!isEnabled()) return theme_->face;
  if (isPressed()) return theme_->pressed;
  if (isPointed()) return theme_->pointed;
  return theme_->face;
}

void Button::paintFace(Graphics& g) {
  const Rect own(Point(), size());
  g.fillRect(own, faceColor());
  // Disabled, the frame softens too, so the look shows even without text.
  drawBevel(g, own, isPressed() && isEnabled(), isEnabled() ? theme_->frame : kShadow);
}

void Button::paintFocus(Graphics& g) {
  if (isFocused()) drawDotted(g, Rect(Point(), size()).inset(kButtonEdge + 1), theme_->text);
}

// Draws the children itself, not through Container::paint, so that they can be shifted while
// pressed. Order counts: face, children, the veil over both when disabled, and last the focus
// dots, which the veil must not dim.
void Button::paint(Graphics& g) {
  paintFace(g);
  Comp::paint(g);
  // Pressed, the content moves down and right with the face.
  const s32 d = isPressed() && isEnabled() ? 1 : 0;
  for (const Ref<Comp>& c : children()) {
    if (!c->isVisible()) continue;
    // Only the drawing is shifted; the child's bounds stay as they are, so no layout follows a
    // press.
    Graphics cg = g.sub(c->bounds().moved(d, d));
    c->paintAll(cg);
  }
  if (!isEnabled()) veil(g, Rect(Point(), size()).inset(kButtonEdge));
  paintFocus(g);
}

// Returns the button even when a child lies at the point, so a click on its text or picture
// presses the button.
Comp* Button::hit(Point local) {
  return isVisible() && Rect(Point(), size()).contains(local) ? this : nullptr;
}

void Button::fire() { actionListeners()->post(ButtonEv::create(ButtonEv::kClicked, this)); }

void Button::onMouse(const Ref<MouseEv>& e) {
  Ref<Comp> self(this);
  if (click_.mouse(*this, *e)) fire();
  Comp::onMouse(e);
}

void Button::onKey(const Ref<KeyEv>& e) {
  Ref<Comp> self(this);
  if (widgetdetail::ClickState::key(*this, *e)) fire();
  Comp::onKey(e);
}

// ---- TextButton ----

Ref<TextButton> TextButton::create(const Ref<String>& text) { return Ref<TextButton>(new TextButton(orEmpty(text))); }

TextButton::TextButton(Ref<String> text) : Button(CompTheme::standard(), true), text_(std::move(text)) {}

void TextButton::setText(const Ref<String>& t) {
  text_ = orEmpty(t);
  relayout();
  repaint();
}

void TextButton::setFont(const Ref<Font>& f) {
  font_ = f;
  relayout();
  repaint();
}

Dim TextButton::measure() {
  const Ref<Font> f = fontOf(font_);
  // Room for the face's edge and the focus rectangle around the text; the
  // buttons of one row come out alike for short texts.
  return Dim(std::max<s32>(64, textWidth(f, text_) + 20), lineHeight(f) + 10);
}

// Draws its text straight onto the face, in place of the children that Button::paint would draw.
void TextButton::paint(Graphics& g) {
  paintFace(g);
  Comp::paint(g);
  const Ref<Font> f = fontOf(font_);
  const s32 d = isPressed() && isEnabled() ? 1 : 0;
  // Centred both ways, but never before the upper-left corner; the pressed shift is added after
  // that limit.
  const Point at(std::max(0, (size().w - textWidth(f, text_)) / 2) + d,
                 std::max(0, (size().h - lineHeight(f)) / 2) + d);
  if (isEnabled()) {
    drawText(g, f, at, text_, theme()->text);
  } else {
    // Engraved: a white copy under the grey text.
    drawText(g, f, Point(at.x + 1, at.y + 1), text_, kWhite);
    drawText(g, f, at, text_, theme()->disabled);
  }
  paintFocus(g);
}

// ---- TextCheckButton ----

namespace {
constexpr s32 kBox = 13, kBoxGap = 5;

// The box of a check button at (x, y): a sunken white square, grey when
// disabled or pressed, with a tick when checked.
void drawCheckBox(Graphics& g, Point at, bool checked, bool enabled, bool pressed, u32 tick) {
  const Rect box(at, Dim(kBox, kBox));
  // A grey outline that shows on any ground, darker inside at the top and
  // left: a sunken box.
  g.fillRect(box.inset(1), enabled && !pressed ? kWhite : kFace);
  g.drawRect(box, kShadow);
  // Drawn after the grey outline and one pixel inside it, so the dark lines cover the ground but
  // leave the outline whole.
  g.fillRect(Rect(box.l + 1, box.t + 1, box.r - 1, box.t + 1), kDark);
  g.fillRect(Rect(box.l + 1, box.t + 1, box.l + 1, box.b - 1), kDark);
  if (!checked) return;
  const u32 c = enabled ? tick : kGreyText;
  // A tick of three pixels' thickness: down-right, then up-right.
  for (s32 t = 0; t < 3; ++t) {
    // The first stroke goes from (3, 5) by (5, 7) to (9, 3). Two copies, each a pixel lower,
    // thicken it, so the tick keeps to rows 3 to 9 of the box's 13.
    g.drawLine(Point(at.x + 3, at.y + 5 + t), Point(at.x + 5, at.y + 7 + t), c);
    g.drawLine(Point(at.x + 5, at.y + 7 + t), Point(at.x + 9, at.y + 3 + t), c);
  }
}

// The round box of a radio button at (x, y), 12 pixels across; distances
// are counted in half pixels from its centre.
void drawRadioBox(Graphics& g, Point at, bool selected, bool enabled, bool pressed, u32 dot) {
  const u32 ground = enabled && !pressed ? kWhite : kFace;
  for (s32 y = 0; y < 12; ++y)
    for (s32 x = 0; x < 12; ++x) {
      // The centre of a 12-pixel circle lies between two pixels, so distances are doubled to stay
      // whole: x = 0 gives -11, x = 5 gives -1 and x = 11 gives 11. Compared as squares, they need
      // no root.
      const s32 dx = 2 * x + 1 - 12, dy = 2 * y + 1 - 12, d2 = dx * dx + dy * dy;
      // 144 is 12 squared, a radius of 6 pixels; corners beyond it keep the ground behind the
      // button. In the same way 100 and 64 below stand for radii of 5 and 4.
      if (d2 > 144) continue;
      u32 c = ground;
      if (d2 > 100) c = kShadow;                      // the outline, on any ground
      else if (d2 > 64 && dx + dy < 0) c = kDark;     // sunken: dark above and left
      // Comes last so that the dot covers the ground. The limit 26 takes in (5, 1) but not (5, 3),
      // which makes a round dot six pixels across.
      if (selected && d2 <= 26) c = enabled ? dot : kGreyText;
      g.setPixel(at.x + x, at.y + y, c);
    }
}

// Box, text and focus of a check or radio button.
struct ChoiceLook {
  s32 box;  // width (and height) of the box
  // The 2 extra pixels each way hold the focus rectangle around the text. With a box of 13, a text
  // of 30 and a line of 12 the size is 50 by 14.
  Dim measure(const Ref<Font>& f, const Ref<String>& text) const {
    return Dim(box + kBoxGap + textWidth(f, text) + 2, std::max(box, lineHeight(f) + 2));
  }
  // Where the text goes; paints the ground, the text and the focus.
  s32 boxTop(Dim size) const { return std::max(0, (size.h - box) / 2); }
  void paintText(Graphics& g, Dim size, const Ref<Font>& f, const Ref<String>& text, u32 colour, bool enabled,
                 bool focused) const {
    const s32 h = lineHeight(f);
    // One pixel is left before and above the text for the focus dots, even when the control is
    // lower than its line.
    const s32 x = box + kBoxGap + 1, y = std::max(1, (size.h - h) / 2);
    drawText(g, f, Point(x, y), text, enabled ? colour : kGreyText);
    // Surrounds the text only, not the box. In the 50-pixel example its right side falls on x = 19
    // + 30 = 49, the last column.
    if (focused) drawDotted(g, Rect(x - 1, y - 1, x + textWidth(f, text), y + h), enabled ? colour : kGreyText);
  }
};
}  // namespace

Ref<TextCheckButton> TextCheckButton::create(const Ref<String>& text, bool checked) {
  return create(text, checked, 0x000000, kNoColor);
}

Ref<TextCheckButton> TextCheckButton::create(const Ref<String>& text, bool checked, u32 foreground, u32 background) {
  return Ref<TextCheckButton>(new TextCheckButton(orEmpty(text), checked, foreground, background));
}

TextCheckButton::TextCheckButton(Ref<String> text, bool checked, u32 foreground, u32 background)
    : text_(std::move(text)), checked_(checked), foreground_(foreground), background_(background) {}

// Changes the look without an event; listeners hear only of changes made by the user, through
// toggle().
void TextCheckButton::setChecked(bool c) {
  if (c == checked_) return;
  checked_ = c;
  repaint();
}

void TextCheckButton::setColors(u32 foreground, u32 background) {
  foreground_ = foreground;
  background_ = background;
  repaint();
}

void TextCheckButton::setFont(const Ref<Font>& f) {
  font_ = f;
  relayout();
  repaint();
}

void TextCheckButton::setText(const Ref<String>& t) {
  text_ = orEmpty(t);
  relayout();
  repaint();
}

void TextCheckButton::setEnabled(bool e) {
  if (!e) click_.reset(*this);
  Comp::setEnabled(e);
}

void TextCheckButton::setVisible(bool v) {
  if (!v) click_.reset(*this);
  Comp::setVisible(v);
}

Dim TextCheckButton::measure() { return ChoiceLook{kBox}.measure(fontOf(font_), text_); }

void TextCheckButton::paint(Graphics& g) {
  // The ground goes first, or it would cover the box and the text.
  fillUnlessNone(g, Rect(Point(), size()), background_);
  Comp::paint(g);
  const ChoiceLook look{kBox};
  drawCheckBox(g, Point(0, look.boxTop(size())), checked_, isEnabled(), isPressed(), 0x000000);
  look.paintText(g, size(), fontOf(font_), text_, foreground_, isEnabled(), isFocused());
}

// The state is changed before the event goes out, so a listener that asks the button finds the new
// value.
void TextCheckButton::toggle() {
  checked_ = !checked_;
  repaint();
  actionListeners()->post(
      CheckButtonEv::create(checked_ ? CheckButtonEv::kChecked : CheckButtonEv::kUnchecked, Ref<CheckButtonInt>(this)));
}

void TextCheckButton::onMouse(const Ref<MouseEv>& e) {
  Ref<Comp> self(this);
  if (click_.mouse(*this, *e)) toggle();
  Comp::onMouse(e);
}

void TextCheckButton::onKey(const Ref<KeyEv>& e) {
  Ref<Comp> self(this);
  if (widgetdetail::ClickState::key(*this, *e)) toggle();
  Comp::onKey(e);
}

// ---- CheckButton ----

namespace {
// The face stands inside a one-pixel focus rectangle and a pixel of room.
constexpr s32 kFaceInset = 2;
}  // namespace

Ref<CheckButton> CheckButton::create(const Ref<ContainerInt>& face, bool checked) {
  // A missing face, or one without a container, is replaced by an empty container, so face_ is
  // never null.
  Ref<Container> c = face ? face->container() : nullptr;
  return Ref<CheckButton>(new CheckButton(c ? c : Container::create(), checked));
}

CheckButton::CheckButton(Ref<Container> face, bool checked)
    : Container(0, kFace, 0, 7), face_(std::move(face)), checked_(checked) {
  add(face_);
}

void CheckButton::setChecked(bool c) {
  if (c == checked_) return;
  checked_ = c;
  repaint();
}

// The foreground serves only for the focus rectangle; kNoColor there picks the black and white
// dots that show on any ground.
void CheckButton::setColors(u32 foreground, u32 background) {
  focusColor_ = foreground;
  background_ = background;
  repaint();
}

void CheckButton::setEnabled(bool e) {
  if (!e) click_.reset(*this);
  Comp::setEnabled(e);
}

void CheckButton::setVisible(bool v) {
  if (!v) click_.reset(*this);
  Comp::setVisible(v);
}

Dim CheckButton::measure() {
  const Dim f = face_->preferredSize();
  return Dim(f.w + 2 * kFaceInset, f.h + 2 * kFaceInset);
}

void CheckButton::layout() {
  // The face keeps its preferred size at the upper left, even when the button is given more room.
  face_->setBounds(Rect(Point(kFaceInset, kFaceInset), face_->preferredSize()));
  face_->layout();
}

void CheckButton::paint(Graphics& g) {
  const Rect own(Point(), size());
  fillUnlessNone(g, own, background_);
  Container::paint(g);
  // The veil lies over the face and the ground but under the focus rectangle, which stays clear.
  if (!isEnabled()) veil(g, own);
  if (isFocused()) {
    if (focusColor_ == kNoColor) drawFocusAnywhere(g, own);
    else drawDotted(g, own, focusColor_);
  }
}

// The whole area answers as one control, so parts inside the face do not receive the click
// themselves.
Comp* CheckButton::hit(Point local) {
  return isVisible() && Rect(Point(), size()).contains(local) ? this : nullptr;
}

void CheckButton::toggle() {
  checked_ = !checked_;
  repaint();
  actionListeners()->post(
      CheckButtonEv::create(checked_ ? CheckButtonEv::kChecked : CheckButtonEv::kUnchecked, Ref<CheckButtonInt>(this)));
}

void CheckButton::onMouse(const Ref<MouseEv>& e) {
  Ref<Comp> self(this);
  if (click_.mouse(*this, *e)) toggle();
  Comp::onMouse(e);
}

void CheckButton::onKey(const Ref<KeyEv>& e) {
  Ref<Comp> self(this);
  if (widgetdetail::ClickState::key(*this, *e)) toggle();
  Comp::onKey(e);
}

// ---- TextRadioButton, RadioGroup ----

namespace {
constexpr s32 kRadioBox = 12;
}  // namespace

Ref<TextRadioButton> TextRadioButton::create(const Ref<String>& text, u32 state) {
  // Only a state of 1 starts selected; any other value starts unselected.
  return Ref<TextRadioButton>(new TextRadioButton(orEmpty(text), state == 1));
}

void TextRadioButton::setSelected(bool s) {
  if (s == selected_) return;
  selected_ = s;
  // selected_ is already set when the group is told, and the group then clears the others.
  // Unselecting needs no such call, as a group may have no selected button.
  if (s && group_) group_->selected(this);
  repaint();
}

void TextRadioButton::setColors(u32 foreground, u32 background) {
  foreground_ = foreground;
  background_ = background;
  repaint();
}

void TextRadioButton::setFont(const Ref<Font>& f) {
  font_ = f;
  relayout();
  repaint();
}

void TextRadioButton::setText(const Ref<String>& t) {
  text_ = orEmpty(t);
  relayout();
  repaint();
}

void TextRadioButton::setEnabled(bool e) {
  if (!e) click_.reset(*this);
  Comp::setEnabled(e);
}

void TextRadioButton::setVisible(bool v) {
  if (!v) click_.reset(*this);
  Comp::setVisible(v);
}

Dim TextRadioButton::measure() { return ChoiceLook{kRadioBox}.measure(fontOf(font_), text_); }

void TextRadioButton::paint(Graphics& g) {
  fillUnlessNone(g, Rect(Point(), size()), background_);
  Comp::paint(g);
  const ChoiceLook look{kRadioBox};
  drawRadioBox(g, Point(0, look.boxTop(size())), selected_, isEnabled(), isPressed(), 0x000000);
  look.paintText(g, size(), fontOf(font_), text_, foreground_, isEnabled(), isFocused());
}

void TextRadioButton::choose() {
  // Choosing the selected button again does nothing and posts nothing; a click cannot unselect it.
  if (selected_) return;
  setSelected(true);
  // Posted after the group has cleared the others, so listeners find exactly one selected button
  // in it.
  actionListeners()->post(RadioButtonEv::create(RadioButtonEv::kSelected, this));
}

void TextRadioButton::onMouse(const Ref<MouseEv>& e) {
  Ref<Comp> self(this);
  if (click_.mouse(*this, *e)) choose();
  Comp::onMouse(e);
}

void TextRadioButton::onKey(const Ref<KeyEv>& e) {
  Ref<Comp> self(this);
  if (widgetdetail::ClickState::key(*this, *e)) choose();
  Comp::onKey(e);
}

// Buttons can outlive their group, so their pointers back to it are cleared.
RadioGroup::~RadioGroup() {
  for (const Ref<TextRadioButton>& b : buttons_) b->group_ = nullptr;
}

// A button belongs to one group at most: it leaves its old group first, and adding it twice to the
// same one has no effect.
void RadioGroup::ins(const Ref<TextRadioButton>& b) {
  if (!b || b->group_ == this) return;
  if (b->group_) b->group_->del(b);
  buttons_.push_back(b);
  b->group_ = this;
  // A newcomer that is already selected wins, and the group's earlier choice is cleared.
  if (b->selected_) selected(b.get());
}

// The button keeps its own selected state when it leaves; only the tie to the group is cut.
void RadioGroup::del(const Ref<TextRadioButton>& b) {
  if (!b || b->group_ != this) return;
  b->group_ = nullptr;
  buttons_.erase(std::remove(buttons_.begin(), buttons_.end(), b), buttons_.end());
}

s32 RadioGroup::selectedAt() const {
  for (size_t i = 0; i < buttons_.size(); ++i)
    if (buttons_[i]->selected_) return static_cast<s32>(i);
  return -1;
}

// A valid index selects that button and so clears the others; any other index, such as -1, clears
// them all. No event is posted.
void RadioGroup::select(s32 index) {
  if (index >= 0 && size_t(index) < buttons_.size()) {
    buttons_[size_t(index)]->setSelected(true);
    return;
  }
  // Kept alive while their looks change.
  const std::vector<Ref<TextRadioButton>> all = buttons_;
  for (const Ref<TextRadioButton>& b : all) b->setSelected(false);
}

void RadioGroup::selected(TextRadioButton* chosen) {
  // Works on a copy, so the loop holds even if the group's list changes during a repaint.
  const std::vector<Ref<TextRadioButton>> all = buttons_;
  for (const Ref<TextRadioButton>& b : all)
    if (b.get() != chosen && b->selected_) {
      // Set directly, and no event is posted for the button that loses the selection.
      b->selected_ = false;
      b->repaint();
    }
}

// ---- TextCell ----

namespace {
constexpr s32 kCellPad = 2;
}  // namespace

Ref<TextCell> TextCell::create() { return Ref<TextCell>(new TextCell()); }

void TextCell::setText(const Ref<String>& t) {
  text_ = orEmpty(t);
  relayout();
  repaint();
}

void TextCell::setColors(u32 foreground, u32 background) {
  foreground_ = foreground;
  background_ = background;
  repaint();
}

void TextCell::setFont(const Ref<Font>& f) {
  font_ = f;
  relayout();
  repaint();
}

Dim TextCell::measure() {
  const Ref<Font> f = fontOf(font_);
  // The text keeps 2 pixels free on its left and right and one above and below.
  return Dim(textWidth(f, text_) + 2 * kCellPad, lineHeight(f) + 2);
}

void TextCell::paint(Graphics& g) {
  const Rect own(Point(), size());
  fillUnlessNone(g, own, background_);
  Comp::paint(g);
  const Ref<Font> f = fontOf(font_);
  const s32 y = std::max(0, (size().h - lineHeight(f)) / 2);
  drawText(g, f, Point(kCellPad, y), text_, isEnabled() ? foreground_ : kGreyText);
}

// ---- ProgressBar ----

Ref<ProgressBar> ProgressBar::create(u32 segments, Dim block, Dim padding, u32 style, u32 direction, u32 maximum) {
  return Ref<ProgressBar>(new ProgressBar(segments, block, padding, style, direction, maximum));
}

// Limits the input once so that the sums in measure() and paint() can rely on it: at most 1000
// segments, no negative sizes, and any direction but 1 taken as horizontal.
ProgressBar::ProgressBar(u32 segments, Dim block, Dim padding, u32 style, u32 direction, u32 maximum)
    : segments_(std::min<u32>(segments, 1000)),
      block_(std::max(0, block.w), std::max(0, block.h)),
      padding_(std::max(0, padding.w), std::max(0, padding.h)),
      style_(style),
      direction_(direction == 1 ? 1 : 0),
      maximum_(maximum) {}

u32 ProgressBar::filled(u32 value, u32 maximum, u32 units) {
  if (maximum == 0) return 0;
  // The 64-bit product cannot overflow. Rounding is downwards, so the bar is full only at the
  // maximum: of 10 units, 37 out of 100 fills 3 and 99 fills 9.
  return static_cast<u32>(u64{std::min(value, maximum)} * units / maximum);
}

void ProgressBar::setValue(u32 v) {
  // Limited before the comparison, so repeated values above the maximum bring no further repaint.
  v = std::min(v, maximum_);
  if (v == value_) return;
  value_ = v;
  repaint();
}

namespace {
constexpr s32 kBarFrame = 2;
}  // namespace

Dim ProgressBar::measure() {
  // No segments means one unbroken bar, which is measured as a single block.
  const s32 n = static_cast<s32>(std::max<u32>(segments_, 1));
  const s32 length = n * block_.w + (n - 1);  // 1-pixel gaps
  const s32 frame = (style_ & kFramed) ? kBarFrame : 0;
  // Ten blocks 8 wide make 10 * 8 + 9 = 89; with a padding of 1 and a frame the length is 89 + 2 +
  // 4 = 95. Sizes are counted along and across the bar, and swapped at the end for a vertical one.
  const s32 along = length + 2 * padding_.w + 2 * frame, across = block_.h + 2 * padding_.h + 2 * frame;
  return direction_ == 1 ? Dim(across, along) : Dim(along, across);
}

void ProgressBar::paint(Graphics& g) {
  const Rect own(Point(), size());
  const s32 frame = (style_ & kFramed) ? kBarFrame : 0;
  if (frame) {
    g.fillRect(own, kWhite);
    drawBevel(g, own, true, kShadow);
  }
  Comp::paint(g);
  const bool vertical = direction_ == 1;
  // The blocks' area: the bar less frame and padding, in the bar's axes.
  const Rect area(frame + (vertical ? padding_.h : padding_.w), frame + (vertical ? padding_.w : padding_.h),
                  size().w - 1 - frame - (vertical ? padding_.h : padding_.w),
                  size().h - 1 - frame - (vertical ? padding_.w : padding_.h));
  // Frame and padding can use up a small bar, and then there is no room for blocks.
  if (area.isEmpty()) return;
  const u32 colour = isEnabled() ? 0x0A246A : kGreyText;
  const s32 length = vertical ? area.height() : area.width();
  auto fill = [&](s32 from, s32 to) {  // along the bar, from its start
    if (to < from) return;
    // A vertical bar grows upwards: offset 0 is its bottom row.
    if (vertical) g.fillRect(Rect(area.l, area.b - to, area.r, area.b - from), colour);
    else g.fillRect(Rect(area.l + from, area.t, area.l + to, area.b), colour);
  };
  if (segments_ == 0) {
    const s32 n = static_cast<s32>(filled(value_, maximum_, static_cast<u32>(length)));
    // With nothing filled the end is -1, before the start, and fill() draws nothing.
    fill(0, n - 1);
    return;
  }
  const s32 n = static_cast<s32>(segments_);
  const s32 lit = static_cast<s32>(filled(value_, maximum_, segments_));
  // Blocks share the length that remains after the gaps; the first ones
  // take the leftover pixels.
  const s32 room = length - (n - 1);
  for (s32 i = 0, at = 0; i < n; ++i) {
    // In a length of 50 with 4 blocks, 3 gaps leave 47: the widths are 12, 12, 12 and 11, which
    // with the gaps fill the 50 exactly.
    const s32 w = room / n + (i < room % n ? 1 : 0);
    // With more blocks than pixels some widths come out as 0 or less; those are skipped.
    if (i < lit && w > 0) fill(at, at + w - 1);
    at += w + 1;
  }
}

// ---- Filler ----

void Filler::paint(Graphics& g) {
  const Rect own(Point(), size());
  if (style_ & Container::kFilled) g.fillRect(own, background_);
  // Drawn after the fill, which would cover it otherwise. With neither style bit set the filler
  // only takes up room.
  if (style_ & Container::kFramed) g.drawRect(own, foreground_);
  Comp::paint(g);
}

// ---- MinContainer ----

Ref<MinContainer> MinContainer::create(const Ref<ContainerInt>& inner) {
  // Null is accepted and gives an empty container, so inner_ can be used unchecked.
  Ref<Container> c = inner ? inner->container() : nullptr;
  return Ref<MinContainer>(new MinContainer(c ? c : Container::create()));
}

MinContainer::MinContainer(Ref<Container> inner) : Container(0, 0xFFFFFF, 0, 7), inner_(std::move(inner)) {
  add(inner_);
}

Dim MinContainer::measure() { return inner_->preferredSize(); }

void MinContainer::layout() {
  // The inner container stays at its preferred size whatever room this one is given; what is left
  // over lies to its right and below.
  inner_->setBounds(Rect(Point(), inner_->preferredSize()));
  inner_->layout();
}

}  // namespace Orvane14
