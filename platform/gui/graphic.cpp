/*
 * Allocates pictures and the framebuffer, draws clipped pixels, shapes, text and images, and
 * writes the framebuffer out as a PNG. A drawing call adds the context's origin to get screen
 * pixels, then applies the clip before it touches the framebuffer. Lines and images go through
 * setPixel and outlines through fillRect, so they need no clipping of their own. Separately, a
 * list behind a mutex keeps the names of requested files in call order.
 */
#include "platform/gui/graphic.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Orvane14 {

Ref<Image> Image::create(u32 width, u32 height) { return Ref<Image>(new Image(width, height)); }

Ref<Framebuffer> Framebuffer::create(s32 width, s32 height) {
  // A negative size would become a huge size_t in the constructor, so it yields null here, as does
  // zero.
  if (width <= 0 || height <= 0) return nullptr;
  return Ref<Framebuffer>(new Framebuffer(width, height));
}

bool Framebuffer::savePng(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    // Either handle may be null here; libpng's destroy call copes with that.
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  std::vector<u8> row(size_t(width_) * 3);
  // libpng reports failure by jumping back here; nothing on this frame
  // needs a destructor run past this point but `row`, set up before.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, u32(width_), u32(height_), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (s32 y = 0; y < height_; ++y) {
    const u32* src = pixels_.data() + size_t(y) * size_t(width_);
    for (s32 x = 0; x < width_; ++x) {
      row[size_t(x) * 3] = u8(src[x] >> 16);
      row[size_t(x) * 3 + 1] = u8(src[x] >> 8);
      row[size_t(x) * 3 + 2] = u8(src[x]);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only now, so a failed close counts as a failed save.
  return std::fclose(f) == 0;
}

Graphics Graphics::sub(const Rect& area) const {
  Graphics g(*this);
  g.origin_ = Point(origin_.x + area.l, origin_.y + area.t);
  // The area is moved by the parent's origin because clips are in screen pixels; intersecting
  // means a nested context can never draw outside its parent.
  g.clip_ = clip_.intersect(area.moved(origin_.x, origin_.y));
  return g;
}

void Graphics::setPixel(s32 x, s32 y, u32 colour) {
  const Point p(origin_.x + x, origin_.y + y);
  // This test must precede the index: the clip starts as the framebuffer's bounds and only
  // narrows, so a point inside it is a valid pixel.
  if (!clip_.contains(p)) return;
  fb_->pixels()[size_t(p.y) * size_t(fb_->width()) + size_t(p.x)] = colour & 0xFFFFFF;
}

void Graphics::blendPixel(s32 x, s32 y, u32 colour, u8 alpha) {
  if (alpha == 0) return;
  const Point p(origin_.x + x, origin_.y + y);
  if (!clip_.contains(p)) return;
  u32& dst = fb_->pixels()[size_t(p.y) * size_t(fb_->width()) + size_t(p.x)];
  if (alpha == 255) {
    dst = colour & 0xFFFFFF;
    return;
  }
  u32 out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const u32 a = (colour >> shift) & 0xFF, b = (dst >> shift) & 0xFF;
    // Adding 127 rounds to nearest: 255 over 0 at alpha 128 gives 32767 / 255 = 128. The result
    // never exceeds 255, so no channel spills into the next.
    out |= ((a * alpha + b * (255 - alpha) + 127) / 255) << shift;
  }
  dst = out;
}

void Graphics::fillRect(const Rect& r, u32 colour) {
  // Rect edges are inclusive, hence the <= in both loops.
  const Rect area = clip_.intersect(r.moved(origin_.x, origin_.y));
  if (area.isEmpty()) return;
  for (s32 y = area.t; y <= area.b; ++y) {
    u32* row = fb_->pixels() + size_t(y) * size_t(fb_->width());
    for (s32 x = area.l; x <= area.r; ++x) row[x] = colour & 0xFFFFFF;
  }
}

void Graphics::drawRect(const Rect& r, u32 colour) {
  if (r.isEmpty()) return;
  fillRect(Rect(r.l, r.t, r.r, r.t), colour);
  fillRect(Rect(r.l, r.b, r.r, r.b), colour);
  fillRect(Rect(r.l, r.t, r.l, r.b), colour);
  fillRect(Rect(r.r, r.t, r.r, r.b), colour);
}

void Graphics::drawLine(Point a, Point b, u32 colour) {
  // Bresenham: every pixel through setPixel, so the clip holds.
  s32 dx = std::abs(b.x - a.x), dy = -std::abs(b.y - a.y);
  const s32 sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1;
  s32 err = dx + dy;
  for (;;) {
    setPixel(a.x, a.y, colour);
    if (a.x == b.x && a.y == b.y) break;
    // Taken once, since the first step changes err before the second test. From (0,0) to (3,1) the
    // pixels are (0,0), (1,0), (2,1), (3,1).
    const s32 e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      a.x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      a.y += sy;
    }
  }
}

void Graphics::drawText(const Ref<Font>& font, Point topLeft, std::string_view text, u32 colour) {
  if (font) font->draw(*this, topLeft, text, colour);
}

void Graphics::drawImage(const Ref<Image>& image, Point topLeft) {
  if (!image) return;
  for (u32 y = 0; y < image->height(); ++y) {
    const u32* row = image->row(y);
    for (u32 x = 0; x < image->width(); ++x)
      if (row[x] >> 24) setPixel(topLeft.x + s32(x), topLeft.y + s32(y), row[x]);
  }
}

namespace {
std::mutex requestMutex;
std::vector<std::string>& requests() {
  static std::vector<std::string> r;
  return r;
}
}  // namespace

void recordGraphicRequest(const Ref<String>& name) {
  std::lock_guard<std::mutex> g(requestMutex);
  // A null name is still recorded, as an empty string, so the request keeps its place in the
  // order.
  requests().emplace_back(name ? name->str() : std::string());
}

std::vector<std::string> graphicRequests() {
  std::lock_guard<std::mutex> g(requestMutex);
  // The copy is made before the lock is released, so callers never hold the shared list.
  return requests();
}

void clearGraphicRequests() {
  std::lock_guard<std::mutex> g(requestMutex);
  requests().clear();
}

}  // namespace Orvane14
