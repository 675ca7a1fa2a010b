// Pictures, colours, the screen's pixels and drawing into them; the GIF
// decoder and the bitmap fonts the windowed mode loads.
//
// The whole window is one 640×480 RGB framebuffer; frames and dialogs are
// windows drawn inside it, and a back end shows the framebuffer on a
// display (or keeps it for tests). Colours are 24-bit values 0xRRGGBB.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/containers.h"
#include "platform/core/string.h"
#include "platform/gui/geometry.h"

namespace Orvane14 {

struct Color {
  static constexpr u32 rgb(u8 r, u8 g, u8 b) { return (u32{r} << 16) | (u32{g} << 8) | b; }
};

// A picture: 0xAARRGGBB pixels, row by row. Alpha is 0 (transparent) or
// 0xFF (opaque) for decoded GIFs.
class Image : public virtual Object {
 public:
  static Ref<Image> create(u32 width, u32 height);
  u32 width() const { return width_; }
  u32 height() const { return height_; }
  u32 pixel(u32 x, u32 y) const { return x < width_ && y < height_ ? pixels_[size_t{y} * width_ + x] : 0; }
  void setPixel(u32 x, u32 y, u32 argb) {
    if (x < width_ && y < height_) pixels_[size_t{y} * width_ + x] = argb;
  }
  u32* row(u32 y) { return pixels_.data() + size_t{y} * width_; }
  const u32* row(u32 y) const { return pixels_.data() + size_t{y} * width_; }

 protected:
  Image(u32 width, u32 height) : width_(width), height_(height), pixels_(size_t{width} * height, 0) {}

 private:
  u32 width_, height_;
  std::vector<u32> pixels_;
};

// The screen: 640×480 unless a test asks for another size.
class Framebuffer : public virtual Object {
 public:
  static constexpr s32 kWidth = 640, kHeight = 480;
  static Ref<Framebuffer> create(s32 width = kWidth, s32 height = kHeight);
  s32 width() const { return width_; }
  s32 height() const { return height_; }
  Rect bounds() const { return Rect(0, 0, width_ - 1, height_ - 1); }
  u32 pixel(s32 x, s32 y) const {
    return x >= 0 && y >= 0 && x < width_ && y < height_ ? pixels_[size_t(y) * size_t(width_) + size_t(x)] : 0;
  }
  u32* pixels() { return pixels_.data(); }
  const u32* pixels() const { return pixels_.data(); }
  // Writes the pixels as an RGB PNG; false when the file cannot be written.
  bool savePng(const std::string& path) const;

 protected:
  Framebuffer(s32 width, s32 height)
      : width_(width), height_(height), pixels_(size_t(width) * size_t(height), 0) {}

 private:
  s32 width_, height_;
  std::vector<u32> pixels_;
};

class Font;

// Draws into a framebuffer at an origin, clipped to a rectangle. Positions
// given to it are relative to the origin; the clip is in screen pixels.
// Nothing outside the clip (and the framebuffer) is ever touched.
class Graphics {
 public:
  explicit Graphics(Framebuffer& fb) : fb_(&fb), clip_(fb.bounds()) {}
  // A context for a part of this one: `area` in this context's
  // coordinates becomes the new origin and narrows the clip.
  Graphics sub(const Rect& area) const;

  Point origin() const { return origin_; }
  Rect clip() const { return clip_; }
  // The clip in this context's own coordinates.
  Rect localClip() const { return clip_.moved(-origin_.x, -origin_.y); }

  void setPixel(s32 x, s32 y, u32 colour);
  // Mixes `colour` over the pixel by `alpha` (0 leaves it, 255 replaces it).
  void blendPixel(s32 x, s32 y, u32 colour, u8 alpha);
  void fillRect(const Rect& r, u32 colour);
  void drawRect(const Rect& r, u32 colour);  // the outline, one pixel wide
  void drawLine(Point a, Point b, u32 colour);
  // Text with the top of its line at `topLeft`.
  void drawText(const Ref<Font>& font, Point topLeft, std::string_view text, u32 colour);
  // Transparent pixels leave what is below.
  void drawImage(const Ref<Image>& image, Point topLeft);

 private:
  Framebuffer* fb_;
  Point origin_;
  Rect clip_;
};

// A bitmap font of 8-bit (Latin-1) glyphs. A character the font has no
// glyph for (the control codes) draws nothing and has no width.
class Font : public virtual Object {
 public:
  virtual u32 height() const = 0;  // of a line
  virtual u32 ascent() const = 0;  // from the top of a line to its base line
  virtual u32 textWidth(std::string_view text) const = 0;
  u32 textWidth(const Ref<String>& text) const { return text ? textWidth(text->view()) : 0; }
  // The line's top at `topLeft`, in the context's coordinates.
  virtual void draw(Graphics& g, Point topLeft, std::string_view text, u32 colour) const = 0;
};

// Makes the bitmaps that a decoder fills.
class RemoteBitmapFactory : public virtual Object {
 public:
  static Ref<RemoteBitmapFactory> create();

 private:
  RemoteBitmapFactory() = default;
};

// Decodes the frames of one GIF file in order, each composed over the
// ones before as the file's disposal rules say.
class GifDecoder : public virtual Object {
 public:
  virtual u32 frameCount() const = 0;
  // Frame i, null past the last.
  virtual Ref<Image> frame(u32 i) = 0;
  // The next frame's image, null when there are no more.
  virtual Ref<Image> nextFrame() = 0;
};

class GifFilterFactory : public virtual Object {
 public:
  static Ref<GifFilterFactory> create();
  // A decoder of the named file (from the embedded files, else the host's)
  // whose frames are made by `bitmaps`; null when the file cannot be read
  // or is no GIF.
  Ref<GifDecoder> decoder(const Ref<String>& file, const Ref<RemoteBitmapFactory>& bitmaps);
  // The same over bytes already in memory.
  Ref<GifDecoder> decoderOf(std::string_view bytes, const Ref<RemoteBitmapFactory>& bitmaps);

 private:
  GifFilterFactory() = default;
};

struct WinFont {
  // The bitmap font of that file (embedded first, else the host's), null
  // when it cannot be loaded.
  static Ref<Font> create(const Ref<String>& file);
  // The same over a file's bytes already in memory (not recorded as a
  // request); null when they are no valid font file.
  static Ref<Font> fromBytes(std::string_view bytes);
  // The toolkit's default text font (the normal face of size 7); never
  // null in a build, whose resources hold it.
  static Ref<Font> standard();
  static Ref<Font> standardBold();
};

// The files asked for so far (pictures, fonts, keyboard layouts), in order,
// so that the loading order can be checked.
std::vector<std::string> graphicRequests();
void clearGraphicRequests();
void recordGraphicRequest(const Ref<String>& name);

}  // namespace Orvane14
