// Renders a scalable font into the toolkit's bitmap font file (.fnt) at
// build time:
//   mkfont FONT.ttf PIXELS OUT.fnt
// Every printable Latin-1 character (0x20-0x7E, 0xA0-0xFF) gets its glyph,
// hinted and antialiased to 8-bit coverage; the codes between them
// (0x7F-0x9F) are in the table without a glyph, but for 0x80: a blank one
// pixel wide, the program's filler for lining texts up pixel by pixel. The
// same inputs give the
// same bytes: nothing of the time, the host or the path goes into the file.
//
// The line holds every glyph: its ascent reaches the highest glyph and its
// height the lowest, and is at least the font's own line spacing.
//
// Links FreeType only: the layer embeds this tool's output, so the tool
// cannot depend on it.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gui/fntformat.h"

namespace fnt = Orvane14::fnt;
using Orvane14::s16;
using Orvane14::s32;
using Orvane14::u16;
using Orvane14::u32;
using Orvane14::u8;

namespace {

constexpr u32 kFirst = 0x20, kLast = 0xFF;

// Advances one pixel and draws nothing.
constexpr u32 kFiller = 0x80;

bool printable(u32 c) { return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF); }

int fail(const std::string& what) {
  std::fprintf(stderr, "mkfont: %s\n", what.c_str());
  return 1;
}

struct Rendered {
  u32 advance = 0, width = 0, height = 0;
  s32 left = 0, top = 0;  // top: rows above the base line
  std::vector<u8> coverage;
};

// 26.6 fixed point to whole pixels, rounded up.
s32 ceilPixels(long v) { return static_cast<s32>((v + 63) >> 6); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: mkfont FONT.ttf PIXELS OUT.fnt");
  const std::string fontPath = argv[1], outPath = argv[3];
  const int pixels = std::atoi(argv[2]);
  if (pixels < 4 || pixels > 64) return fail(std::string("pixel size out of range: ") + argv[2]);

  if (FILE* probe = std::fopen(fontPath.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    return fail("no font file " + fontPath + " (DejaVu fonts: Debian's fonts-dejavu-core)");
  }

  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return fail("FreeType does not start");
  FT_Face face = nullptr;
  if (FT_New_Face(lib, fontPath.c_str(), 0, &face) != 0) {
    FT_Done_FreeType(lib);
    return fail("cannot read the font " + fontPath);
  }
  auto done = [&](int rc) {
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return rc;
  };
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels)) != 0) return done(fail("cannot set the size"));
  if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) return done(fail("the font has no Unicode map"));

  // Latin-1 codes are the first 256 Unicode code points.
  std::vector<Rendered> glyphs(kLast - kFirst + 1);
  s32 highest = 0, lowest = 0;
  for (u32 c = kFirst; c <= kLast; ++c) {
    if (c == kFiller) {
      glyphs[c - kFirst].advance = 1;
      continue;
    }
    if (!printable(c)) continue;
    const FT_UInt index = FT_Get_Char_Index(face, c);
    if (index == 0) return done(fail("the font has no glyph for character " + std::to_string(c)));
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) != 0 ||
        FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
      return done(fail("cannot render character " + std::to_string(c)));
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.num_grays != 256)
      return done(fail("unexpected bitmap kind for character " + std::to_string(c)));
    Rendered& r = glyphs[c - kFirst];
    r.advance = static_cast<u32>(ceilPixels(slot->advance.x));
    r.width = bm.width;
    r.height = bm.rows;
    r.left = slot->bitmap_left;
    r.top = slot->bitmap_top;
    if (r.advance == 0 || r.advance > fnt::kMaxGlyphSide || r.width > fnt::kMaxGlyphSide ||
        r.height > fnt::kMaxGlyphSide || std::abs(r.left) > fnt::kMaxPlacement)
      return done(fail("character " + std::to_string(c) + " is out of the format's bounds"));
    r.coverage.resize(size_t{r.width} * r.height);
    for (u32 y = 0; y < r.height; ++y) {
      const u8* row = bm.pitch >= 0 ? bm.buffer + static_cast<long>(y) * bm.pitch
                                    : bm.buffer + static_cast<long>(bm.rows - 1 - y) * -bm.pitch;
      std::copy(row, row + r.width, r.coverage.begin() + static_cast<long>(y) * r.width);
    }
    if (r.height > 0) {
      highest = std::max(highest, r.top);
      lowest = std::min(lowest, r.top - static_cast<s32>(r.height));
    }
  }

  const s32 ascent = std::max(ceilPixels(face->size->metrics.ascender), highest);
  const s32 spacing = static_cast<s32>((face->size->metrics.height + 32) >> 6);
  const s32 lineHeight = std::max(spacing, ascent - lowest);
  if (ascent <= 0 || lineHeight <= 0 || static_cast<u32>(lineHeight) > fnt::kMaxLineHeight || ascent > lineHeight)
    return done(fail("line metrics out of the format's bounds"));

  fnt::Header h;
  h.version = fnt::kVersion;
  h.headerBytes = fnt::kHeaderBytes;
  h.lineHeight = static_cast<u16>(lineHeight);
  h.ascent = static_cast<u16>(ascent);
  h.firstChar = static_cast<u8>(kFirst);
  h.lastChar = static_cast<u8>(kLast);
  h.bitmapOffset = fnt::kHeaderBytes + fnt::kGlyphBytes * fnt::glyphCount(h);
  for (const Rendered& r : glyphs) h.bitmapBytes += static_cast<u32>(r.coverage.size());

  std::vector<u8> out(size_t{h.bitmapOffset} + h.bitmapBytes, 0);
  fnt::writeHeader(out.data(), h);
  u32 offset = 0;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    const Rendered& r = glyphs[i];
    fnt::Glyph g;
    g.advance = static_cast<u16>(r.advance);
    g.width = static_cast<u16>(r.width);
    g.height = static_cast<u16>(r.height);
    g.left = static_cast<s16>(r.left);
    g.top = static_cast<s16>(ascent - r.top);
    g.offset = r.coverage.empty() ? 0 : offset;
    fnt::writeGlyph(out.data() + fnt::kHeaderBytes + i * fnt::kGlyphBytes, g);
    std::copy(r.coverage.begin(), r.coverage.end(), out.begin() + static_cast<long>(h.bitmapOffset + offset));
    offset += static_cast<u32>(r.coverage.size());
  }
  if (out.size() > fnt::kMaxFileBytes) return done(fail("the file would be too large"));

  // Written beside, then moved: a failed run never leaves half a file that
  // the next build would take as made.
  const std::string part = outPath + ".part";
  FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return done(fail("cannot write " + part));
  const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  if (std::fclose(f) != 0 || !written || std::rename(part.c_str(), outPath.c_str()) != 0) {
    std::remove(part.c_str());
    return done(fail("cannot write " + outPath));
  }
  return done(0);
}
