// Bitmap font files (.fnt) as outside input: a font from the host is read
// by the same code as the embedded ones. Input: one byte choosing where the
// text is drawn, then the file. Beside memory errors, a finding is a font
// whose drawing touches a pixel outside the clip, or whose text width is
// not the sum of its characters' widths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/gui/graphic.h"

using namespace Orvane14;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Ref<Font> font = WinFont::fromBytes(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!font) return 0;
  (void)font->height();
  (void)font->ascent();

  std::string all;
  u64 sum = 0;
  for (u32 c = 0; c < 256; ++c) {
    all += char(c);
    sum += font->textWidth(std::string(1, char(c)));
  }
  if (font->textWidth(all) != sum) std::abort();

  constexpr u32 kPaper = 0x123456;
  Ref<Framebuffer> fb = Framebuffer::create(96, 64);
  Graphics whole(*fb);
  whole.fillRect(fb->bounds(), kPaper);
  const Rect clip(16, 12, 79, 51);
  Graphics g = whole.sub(clip);
  // Positions around and across every edge of the clip.
  const s32 x = s32(data[0] & 0x0F) * 8 - 48, y = s32(data[0] >> 4) * 6 - 40;
  font->draw(g, Point(x, y), all, 0xFFFFFF);
  for (s32 py = 0; py < fb->height(); ++py)
    for (s32 px = 0; px < fb->width(); ++px)
      if (!clip.contains(Point(px, py)) && fb->pixel(px, py) != kPaper) std::abort();
  return 0;
}
