// The reader of the toolkit's bitmap fonts (.fnt, laid out in fntformat.h)
// and their drawing.
//
// A font file may come from the host, so it is outside input: every count,
// size and offset is bounded before it is used, and a file that breaks any
// rule gives no font at all rather than part of one.
//
// Characters without a glyph (outside the file's range, or in it with no
// advance and no bitmap: the control codes) draw nothing and take no
// width, so a stray control character in a text leaves no mark.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "platform/filesys/file.h"
#include "platform/gui/fntformat.h"
#include "platform/gui/graphic.h"
#include "platform/stream/emb.h"

namespace Orvane14 {

namespace {

class BitmapFont : public Font {
 public:
  // The font of a file's bytes; null when they are no valid .fnt.
  static Ref<Font> parse(std::string_view bytes);

  u32 height() const override { return lineHeight_; }
  u32 ascent() const override { return ascent_; }
  u32 textWidth(std::string_view text) const override;
  void draw(Graphics& g, Point topLeft, std::string_view text, u32 colour) const override;

 private:
  BitmapFont() = default;
  const fnt::Glyph& glyph(char c) const { return glyphs_[static_cast<u8>(c)]; }

  u32 lineHeight_ = 0, ascent_ = 0;
  std::array<fnt::Glyph, 256> glyphs_{};  // by character code; absent ones all zero
  std::vector<u8> bitmaps_;
};

bool glyphFits(const fnt::Glyph& g, u32 bitmapBytes) {
  if (g.advance > fnt::kMaxGlyphSide || g.width > fnt::kMaxGlyphSide || g.height > fnt::kMaxGlyphSide) return false;
  if (std::abs(s32{g.left}) > fnt::kMaxPlacement || std::abs(s32{g.top}) > fnt::kMaxPlacement) return false;
  const u64 pixels = u64{g.width} * g.height;
  return pixels == 0 || u64{g.offset} + pixels <= bitmapBytes;
}

Ref<Font> BitmapFont::parse(std::string_view bytes) {
  const u64 size = bytes.size();
  if (size < fnt::kHeaderBytes || size > fnt::kMaxFileBytes) return nullptr;
  const u8* p = reinterpret_cast<const u8*>(bytes.data());
  if (!fnt::hasMagic(p)) return nullptr;
  const fnt::Header h = fnt::readHeader(p);
  if (h.version != fnt::kVersion || h.headerBytes < fnt::kHeaderBytes) return nullptr;
  if (h.lineHeight == 0 || h.lineHeight > fnt::kMaxLineHeight || h.ascent > h.lineHeight) return nullptr;
  if (h.firstChar > h.lastChar) return nullptr;
  const u64 tableEnd = u64{h.headerBytes} + u64{fnt::glyphCount(h)} * fnt::kGlyphBytes;
  if (tableEnd > size || h.bitmapOffset < tableEnd || u64{h.bitmapOffset} + h.bitmapBytes > size) return nullptr;

  Ref<BitmapFont> font(new BitmapFont());
  font->lineHeight_ = h.lineHeight;
  font->ascent_ = h.ascent;
  for (u32 c = h.firstChar; c <= h.lastChar; ++c) {
    const fnt::Glyph g = fnt::readGlyph(p + h.headerBytes + size_t{c - h.firstChar} * fnt::kGlyphBytes);
    if (!glyphFits(g, h.bitmapBytes)) return nullptr;
    font->glyphs_[c] = g;
  }
  font->bitmaps_.assign(p + h.bitmapOffset, p + h.bitmapOffset + h.bitmapBytes);
  return font;
}

u32 BitmapFont::textWidth(std::string_view text) const {
  u64 width = 0;
  for (char c : text) width += glyph(c).advance;
  return static_cast<u32>(std::min<u64>(width, kAllOnes32));
}

void BitmapFont::draw(Graphics& g, Point topLeft, std::string_view text, u32 colour) const {
  const Rect clip = g.localClip();
  if (clip.isEmpty()) return;
  // The pen in 64 bits: a long text never wraps it round into view again.
  s64 pen = topLeft.x;
  for (char c : text) {
    if (pen - fnt::kMaxPlacement > clip.r) break;  // nothing further can show
    const fnt::Glyph& gl = glyph(c);
    if (gl.width != 0 && gl.height != 0) {
      const s64 left = pen + gl.left, top = s64{topLeft.y} + gl.top;
      // Only the rows and columns inside the clip are visited.
      const s64 x0 = std::max<s64>(left, clip.l), x1 = std::min<s64>(left + gl.width - 1, clip.r);
      const s64 y0 = std::max<s64>(top, clip.t), y1 = std::min<s64>(top + gl.height - 1, clip.b);
      for (s64 y = y0; y <= y1; ++y) {
        const u8* row = bitmaps_.data() + gl.offset + size_t(y - top) * gl.width;
        for (s64 x = x0; x <= x1; ++x)
          if (const u8 a = row[x - left]) g.blendPixel(s32(x), s32(y), colour, a);
      }
    }
    pen += gl.advance;
  }
}

// The bytes of a font file: embedded first, else the host's. Empty when
// there is none or it is larger than any font file may be.
std::string fileBytes(const Ref<String>& file) {
  if (!file || file->isEmpty()) return {};
  if (Ref<EmbFile> emb = EmbFile::open(file))
    return std::string(reinterpret_cast<const char*>(emb->data()), emb->size());
  Ref<File> f = File::open(file, false);
  if (!f) return {};
  const u64 size = f->size();
  if (size == 0 || size > fnt::kMaxFileBytes) return {};
  std::string bytes(size_t(size), '\0');
  u32 got = 0;
  while (got < size) {
    const u32 n = f->read(bytes.data() + got, u32(size) - got);
    if (n == 0) return {};  // short or failed read: no partial font
    got += n;
  }
  return bytes;
}

Ref<Font> load(const char* name) { return BitmapFont::parse(fileBytes(String::create(name))); }

}  // namespace

Ref<Font> WinFont::create(const Ref<String>& file) {
  recordGraphicRequest(file);
  return BitmapFont::parse(fileBytes(file));
}

Ref<Font> WinFont::fromBytes(std::string_view bytes) { return BitmapFont::parse(bytes); }

// Loaded once, on first use, by whichever thread asks first; the font is
// never changed afterwards, so threads share it freely. Not recorded among
// the requested files: those are the program's own loads.
Ref<Font> WinFont::standard() {
  static const Ref<Font> font = load("vty_n7.fnt");
  return font;
}

Ref<Font> WinFont::standardBold() {
  static const Ref<Font> font = load("vty_b7.fnt");
  return font;
}

}  // namespace Orvane14
