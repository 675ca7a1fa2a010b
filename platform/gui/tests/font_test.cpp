// The toolkit's bitmap fonts: the three made at build time hold every
// printable Latin-1 character at the line heights the windowed mode lays
// out with; drawing stays inside the clip; a damaged file gives no font.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/fntformat.h"
#include "platform/gui/graphic.h"
#include "platform/stream/emb.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

// Tests the bitmap fonts by drawing onto a framebuffer filled with one paper colour and then
// looking for pixels that no longer hold it. The ink differs from the paper, so a changed pixel
// marks where a glyph landed. Width and height checks query the font alone, while the drawing
// tests count changed pixels or look for one outside an allowed rectangle. The damage test takes
// the bytes of an embedded font, edits one property per case and expects both loading routes to
// refuse the result.
constexpr u32 kPaper = 0xD4D0C8, kInk = 0x000080;

bool printable(u32 c) { return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF); }
bool blank(u32 c) { return c == 0x20 || c == 0xA0; }

Ref<Font> font(const char* name) { return WinFont::create(String::create(name)); }

// A name that cannot be opened yields an empty string, so a caller has to check the size before it
// reads a header from the bytes.
std::string embedded(const char* name) {
  Ref<EmbFile> f = EmbFile::open(String::create(name));
  return f ? std::string(reinterpret_cast<const char*>(f->data()), f->size()) : std::string();
}

// Every pixel has to start as exactly kPaper, because changedPixels and strayPixel compare against
// that value and would count an unfilled pixel as ink.
Ref<Framebuffer> paper(s32 w = 64, s32 h = 40) {
  Ref<Framebuffer> fb = Framebuffer::create(w, h);
  Graphics(*fb).fillRect(fb->bounds(), kPaper);
  return fb;
}

u32 changedPixels(const Framebuffer& fb) {
  u32 n = 0;
  for (s32 i = 0; i < fb.width() * fb.height(); ++i) n += fb.pixels()[i] != kPaper;
  return n;
}

// The first changed pixel outside `allowed` as "x,y", or "" when none is.
std::string strayPixel(const Framebuffer& fb, const Rect& allowed) {
  // Rows are scanned from the top and each from the left, so the pixel reported is the topmost
  // one, and the leftmost within its row.
  for (s32 y = 0; y < fb.height(); ++y)
    for (s32 x = 0; x < fb.width(); ++x)
      if (!allowed.contains(Point(x, y)) && fb.pixel(x, y) != kPaper) return std::to_string(x) + "," + std::to_string(y);
  return "";
}

struct Face {
  const char* file;
  u32 lineHeight;  // about; one pixel either way
};
const Face kFaces[] = {{"vty_n7.fnt", 12}, {"vty_b7.fnt", 12}, {"vty_b13.fnt", 18}};

}  // namespace

TEST(Font, EveryPrintableLatin1CharacterHasAGlyphInEveryFont) {
  for (const Face& face : kFaces) {
    SCOPED_TRACE(face.file);
    Ref<Font> f = font(face.file);
    ASSERT_TRUE(f);
    for (u32 c = 0x20; c <= 0xFF; ++c) {
      if (!printable(c)) continue;
      SCOPED_TRACE(c);
      // One Latin-1 character is one byte. From 0x80 up that byte is negative where char is
      // signed, so this also covers fonts being indexed by the unsigned value.
      const std::string text(1, char(c));
      EXPECT_GT(f->textWidth(text), 0u);
      // A new sheet for each character keeps the ink of the previous one from hiding a glyph that
      // draws nothing.
      Ref<Framebuffer> fb = paper();
      Graphics g(*fb);
      // The margin of 8 pixels leaves room for a glyph placed slightly left of the pen or above
      // the line.
      f->draw(g, Point(8, 8), text, kInk);
      if (blank(c))
        EXPECT_EQ(changedPixels(*fb), 0u);
      else
        EXPECT_GT(changedPixels(*fb), 0u);
    }
  }
}

TEST(Font, LineHeightsAndAscents) {
  for (const Face& face : kFaces) {
    SCOPED_TRACE(face.file);
    Ref<Font> f = font(face.file);
    ASSERT_TRUE(f);
    // The heights are unsigned, so they are converted before the difference is taken. A nominal 12
    // accepts 11, 12 or 13.
    EXPECT_NEAR(double(f->height()), double(face.lineHeight), 1.0);
    EXPECT_GT(f->ascent(), f->height() / 2);
    EXPECT_LT(f->ascent(), f->height());
  }
  // Every glyph lies inside its line: nothing above the top, nothing below
  // the line's last row.
  for (const Face& face : kFaces) {
    // No null check is needed here, since the first loop has already ended the test if one of
    // these fonts failed to load.
    Ref<Font> f = font(face.file);
    std::string all;
    for (u32 c = 0x20; c <= 0xFF; ++c)
      if (printable(c)) all += char(c);
    // The string holds 95 + 96 = 191 characters, and 2000 pixels give each about 10 on average.
    // The spare rows above and below the line are there to catch strays.
    Ref<Framebuffer> fb = paper(2000, 60);
    Graphics g(*fb);
    f->draw(g, Point(4, 20), all, kInk);
    // The rectangle includes its right and bottom edges, hence the - 1: a height of 12 allows rows
    // 20 to 31. The full width is allowed, so only vertical overshoot fails.
    EXPECT_EQ(strayPixel(*fb, Rect(0, 20, fb->width() - 1, 20 + s32(f->height()) - 1)), "") << face.file;
  }
}

TEST(Font, BoldIsWiderThanNormal) {
  Ref<Font> normal = font("vty_n7.fnt"), bold = font("vty_b7.fnt"), big = font("vty_b13.fnt");
  ASSERT_TRUE(normal && bold && big);
  const std::string text = "Copy the drive to an image";
  EXPECT_GT(bold->textWidth(text), normal->textWidth(text));
  EXPECT_GT(big->textWidth(text), bold->textWidth(text));
}

TEST(Font, TextWidthIsTheSumOfAdvances) {
  Ref<Font> f = font("vty_n7.fnt");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->textWidth(std::string_view()), 0u);
  EXPECT_EQ(f->textWidth(Ref<String>()), 0u);
  // The last string mixes in a tab and 0x01, which have no glyph and must add nothing to the sum.
  for (const std::string text : {"Hello, World", "\xC4\xD6\xDC \xE4\xF6\xFC \xDF \xA9 \xBD", "iiiWWW", "a\tb\x01"}) {
    u32 sum = 0;
    for (char c : text) sum += f->textWidth(std::string(1, c));
    EXPECT_EQ(f->textWidth(text), sum) << text;
  }
  // The pen moves by the advances: text drawn in two pieces is the text
  // drawn whole.
  Ref<Framebuffer> whole = paper(120, 20), pieces = paper(120, 20);
  Graphics gw(*whole), gp(*pieces);
  f->draw(gw, Point(2, 2), "Volume C:", kInk);
  f->draw(gp, Point(2, 2), "Volu", kInk);
  f->draw(gp, Point(2 + s32(f->textWidth("Volu")), 2), "me C:", kInk);
  // Comparing 120 * 20 pixels of 4 bytes, 9600 in all, also catches a shift of one pixel that a
  // count of inked pixels would miss.
  EXPECT_EQ(std::memcmp(whole->pixels(), pieces->pixels(), size_t(120 * 20) * 4), 0);
}

TEST(Font, ControlCharactersHaveNoGlyph) {
  Ref<Font> f = font("vty_n7.fnt");
  ASSERT_TRUE(f);
  // 0x80 is absent because it has an advance of its own, tested separately below.
  for (u32 c : {0x00u, 0x09u, 0x0Au, 0x1Fu, 0x7Fu, 0x81u, 0x9Fu}) {
    // Building the string by length keeps the 0x00 case one character long; a plain literal would
    // end at the NUL and test empty text.
    const std::string text(1, char(c));
    EXPECT_EQ(f->textWidth(text), 0u) << c;
    Ref<Framebuffer> fb = paper();
    Graphics g(*fb);
    f->draw(g, Point(8, 8), text, kInk);
    EXPECT_EQ(changedPixels(*fb), 0u) << c;
  }
}

// 0x80 fills a line out pixel by pixel: one pixel of advance, no ink, in
// every font.
TEST(Font, TheFillerIsABlankPixelWide) {
  for (const char* name : {"vty_n7.fnt", "vty_b7.fnt", "vty_b13.fnt"}) {
    Ref<Font> f = font(name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->textWidth(std::string(5, char(0x80))), 5u) << name;
    EXPECT_EQ(f->textWidth(std::string("ab") + char(0x80)), f->textWidth(std::string("ab")) + 1) << name;
    Ref<Framebuffer> fb = paper();
    Graphics g(*fb);
    f->draw(g, Point(8, 8), std::string(7, char(0x80)), kInk);
    EXPECT_EQ(changedPixels(*fb), 0u) << name;
  }
}

TEST(Font, DrawingStaysInsideTheClip) {
  Ref<Font> f = font("vty_b13.fnt");
  ASSERT_TRUE(f);
  // Text straddling each edge of the clip, and wholly outside it.
  const Rect area(20, 15, 59, 34);
  // These are framebuffer positions. With a line about 18 high, (40, 5) crosses the top edge at
  // 15, while (21, -10) ends near row 8 and misses the clip.
  const Point at[] = {{10, 10}, {40, 5}, {5, 25}, {45, 28}, {-30, -5}, {70, 40}, {21, -10}};
  for (const Point& p : at) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
    Ref<Framebuffer> fb = paper(80, 50);
    Graphics g = Graphics(*fb).sub(area);
    // The sub-graphics counts from the corner of the area, so its origin is subtracted: (10, 10)
    // becomes (-10, -5).
    f->draw(g, Point(p.x - area.l, p.y - area.t), "\xC5gypt WQ\xE7", kInk);
    EXPECT_EQ(strayPixel(*fb, area), "");
  }
  // Far off to the left and very long: still nothing outside, no wrap.
  Ref<Framebuffer> fb = paper(80, 50);
  Graphics g = Graphics(*fb).sub(area);
  // The start lies 256 above the lowest 32-bit value, so moving it further left could overflow.
  // About a million characters still end far left of the clip at any ordinary advance.
  f->draw(g, Point(-0x7FFFFF00, 0), std::string(1 << 20, 'W'), kInk);
  EXPECT_EQ(strayPixel(*fb, area), "");
}

TEST(Font, DamagedFilesGiveNoFont) {
  const std::string good = embedded("vty_n7.fnt");
  ASSERT_GT(good.size(), fnt::kHeaderBytes);
  // Shows that the unedited bytes load, so each refusal below comes from its edit.
  ASSERT_TRUE(WinFont::fromBytes(good));
  const fnt::Header h = fnt::readHeader(reinterpret_cast<const u8*>(good.data()));
  // Glyph records follow the header in character order from firstChar. If that were 0x20, 'A'
  // would be record 0x41 - 0x20 = 33.
  const size_t glyphA = fnt::kHeaderBytes + size_t('A' - h.firstChar) * fnt::kGlyphBytes;

  using Edit = std::function<void(std::string&)>;
  auto header = [](std::function<void(fnt::Header&)> change) -> Edit {
    // The edit is captured by value because the returned function runs later, after the parameter
    // is gone.
    return [change](std::string& s) {
      u8* p = reinterpret_cast<u8*>(s.data());
      fnt::Header x = fnt::readHeader(p);
      change(x);
      fnt::writeHeader(p, x);
    };
  };
  auto glyph = [glyphA](std::function<void(fnt::Glyph&)> change) -> Edit {
    return [change, glyphA](std::string& s) {
      u8* p = reinterpret_cast<u8*>(s.data()) + glyphA;
      fnt::Glyph x = fnt::readGlyph(p);
      change(x);
      fnt::writeGlyph(p, x);
    };
  };
  // Each case breaks one thing. The values near the 32-bit limit target bounds checks that add
  // before comparing: 0xFFFFFFF0 + 32 wraps to 16, which would look like a valid position.
  const struct {
    const char* what;
    Edit edit;
  } cases[] = {
      {"empty", [](std::string& s) { s.clear(); }},
      {"truncated header", [](std::string& s) { s.resize(fnt::kHeaderBytes - 1); }},
      {"header only", [](std::string& s) { s.resize(fnt::kHeaderBytes); }},
      {"truncated glyph table", [](std::string& s) { s.resize(fnt::kHeaderBytes + 5 * fnt::kGlyphBytes); }},
      {"bitmaps cut short", [](std::string& s) { s.pop_back(); }},
      {"wrong magic", [](std::string& s) { s[0] = 'X'; }},
      {"unknown version", header([](fnt::Header& x) { x.version = 2; })},
      {"header size too small", header([](fnt::Header& x) { x.headerBytes = 8; })},
      {"header size past the end", header([](fnt::Header& x) { x.headerBytes = 0xFFFF; })},
      {"zero line height", header([](fnt::Header& x) { x.lineHeight = 0; })},
      {"huge line height", header([](fnt::Header& x) { x.lineHeight = 0xFFFF; })},
      {"ascent below the line", header([](fnt::Header& x) { x.ascent = u16(x.lineHeight + 1); })},
      {"first after last", header([](fnt::Header& x) { x.firstChar = 0xF0, x.lastChar = 0x20; })},
      {"bitmaps inside the table", header([](fnt::Header& x) { x.bitmapOffset = fnt::kHeaderBytes; })},
      {"bitmaps past the end", header([](fnt::Header& x) { x.bitmapBytes += 1; })},
      {"huge bitmap area", header([](fnt::Header& x) { x.bitmapBytes = 0xFFFFFFFF; })},
      {"huge bitmap offset", header([](fnt::Header& x) { x.bitmapOffset = 0xFFFFFFF0; })},
      {"glyph offset past the end", glyph([](fnt::Glyph& x) { x.offset = 0xFFFFFFF0; })},
      {"glyph bitmap runs past the end", glyph([&](fnt::Glyph& x) { x.offset = h.bitmapBytes - 1; })},
      {"huge glyph width", glyph([](fnt::Glyph& x) { x.width = 0xFFFF; })},
      {"huge glyph height", glyph([](fnt::Glyph& x) { x.height = 0xFFFF; })},
      {"huge advance", glyph([](fnt::Glyph& x) { x.advance = 0xFFFF; })},
      {"far placement", glyph([](fnt::Glyph& x) { x.left = -30000; })},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from a fresh copy keeps the damage of one case out of the next.
    std::string bad = good;
    c.edit(bad);
    EXPECT_FALSE(WinFont::fromBytes(bad));
    // The same from a host file, as a user's font would come.
    const std::string path = dir.file("bad.fnt");
    ASSERT_TRUE(testsupport::writeFile(path, bad));
    EXPECT_FALSE(WinFont::create(String::create(path)));
  }
  // A missing file, a directory, a null name and an empty name must each give a null font.
  EXPECT_FALSE(WinFont::create(String::create(dir.file("none.fnt"))));
  EXPECT_FALSE(WinFont::create(String::create(dir.path())));
  EXPECT_FALSE(WinFont::create(Ref<String>()));
  EXPECT_FALSE(WinFont::create(String::create("")));
  // A good file from the host loads like the embedded one.
  ASSERT_TRUE(testsupport::writeFile(dir.file("good.fnt"), good));
  Ref<Font> host = WinFont::create(String::create(dir.file("good.fnt")));
  ASSERT_TRUE(host);
  EXPECT_EQ(host->textWidth("Hello"), font("vty_n7.fnt")->textWidth("Hello"));
}

TEST(Font, StandardFontsAreTheBuildsAndNotRecorded) {
  // Earlier tests in the same process may have left names in the list, and the checks below need
  // it to start empty.
  clearGraphicRequests();
  Ref<Font> n = WinFont::standard(), b = WinFont::standardBold();
  ASSERT_TRUE(n && b);
  EXPECT_TRUE(WinFont::standard() == n);
  EXPECT_TRUE(WinFont::standardBold() == b);
  EXPECT_TRUE(graphicRequests().empty());
  Ref<Font> n7 = WinFont::create(String::create("/emb/vty_n7.fnt"));
  ASSERT_TRUE(n7);
  // Exactly one entry, spelled as it was passed in, shows that create records its request, so the
  // empty list above means something.
  EXPECT_EQ(graphicRequests(), std::vector<std::string>{"/emb/vty_n7.fnt"});
  EXPECT_EQ(n->height(), n7->height());
  EXPECT_EQ(n->textWidth("Partition 1"), n7->textWidth("Partition 1"));
  EXPECT_GT(b->textWidth("Partition 1"), n->textWidth("Partition 1"));
}
