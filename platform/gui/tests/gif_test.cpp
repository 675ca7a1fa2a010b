// GIF decoding: every picture of the program decodes to the frames that
// ImageMagick's coalescing gives, pixel for pixel; damaged and hostile
// files give no frames or fewer, never a crash or an unbounded allocation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/graphic.h"
#include "platform/stream/emb.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

namespace {

Ref<GifDecoder> decode(std::string_view bytes) {
  return GifFilterFactory::create()->decoderOf(bytes, RemoteBitmapFactory::create());
}

std::string embedded(const std::string& name) {
  Ref<EmbFile> f = EmbFile::open(String::create(name));
  return f ? std::string(reinterpret_cast<const char*>(f->data()), f->size()) : std::string();
}

std::vector<std::string> embeddedPictures() {
  std::vector<std::string> names;
  for (u32 i = 0; i < EmbFS::count(); ++i) {
    EmbFileInfo info;
    if (EmbFS::info(i, &info) && info.name->str().ends_with(".gif")) names.push_back(info.name->str());
  }
  return names;
}

bool haveConvert() { return run("convert -version >/dev/null 2>&1") == 0; }

// A small GIF writer for the damaged cases: a four-colour global table and
// 3-bit codes, each pixel behind a clear code so that the code size never
// grows. `frames` are (left, top, width, height, pixels) with a graphic
// control extension each (`disposal`, transparent index or -1).
struct TestFrame {
  u16 left, top, width, height;
  std::vector<u8> pixels;
  u8 disposal = 1;
  int transparent = -1;
};

void putLe16(std::string& out, u32 v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

std::string imageData(const std::vector<u8>& pixels) {
  std::string codes;
  u32 acc = 0, bits = 0;
  auto emit = [&](u32 code) {
    acc |= code << bits;
    bits += 3;
    while (bits >= 8) {
      codes.push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  };
  for (u8 p : pixels) {
    emit(4);
    emit(p & 3);
  }
  emit(5);
  if (bits) codes.push_back(static_cast<char>(acc & 0xFF));
  std::string out(1, '\x02');  // the LZW code size
  for (size_t i = 0; i < codes.size(); i += 255) {
    std::string part = codes.substr(i, 255);
    out.push_back(static_cast<char>(part.size()));
    out += part;
  }
  out.push_back('\0');
  return out;
}

std::string testGif(u16 screenW, u16 screenH, const std::vector<TestFrame>& frames) {
  std::string out = "GIF89a";
  putLe16(out, screenW);
  putLe16(out, screenH);
  out += std::string("\xF1\x00\x00", 3);
  out += std::string("\x00\x00\x00" "\xFF\x00\x00" "\x00\xFF\x00" "\x00\x00\xFF", 12);
  for (const TestFrame& f : frames) {
    out += std::string("\x21\xF9\x04", 3);
    out.push_back(static_cast<char>((f.disposal << 2) | (f.transparent >= 0 ? 1 : 0)));
    out += std::string("\x00\x00", 2);
    out.push_back(static_cast<char>(f.transparent >= 0 ? f.transparent : 0));
    out.push_back('\0');
    out.push_back(',');
    putLe16(out, f.left);
    putLe16(out, f.top);
    putLe16(out, f.width);
    putLe16(out, f.height);
    out.push_back('\0');
    out += imageData(f.pixels);
  }
  out.push_back(';');
  return out;
}

constexpr u32 kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF;

}  // namespace

TEST(Gif, ProjectPicturesDecodeAsImageMagickCoalescesThem) {
  if (!haveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  const std::vector<std::string> names = embeddedPictures();
  ASSERT_GE(names.size(), 48u);  // the table's 45 and the three dialog kinds
  testsupport::TempDir dir;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string bytes = embedded(name);
    const std::string path = dir.file(name);
    ASSERT_TRUE(testsupport::writeFile(path, bytes));
    Ref<GifDecoder> d = decode(bytes);
    ASSERT_TRUE(d);
    std::string sizes, rgba;
    ASSERT_EQ(run("convert " + shellQuote(path) + " -coalesce -format '%w %h\\n' info:", &sizes), 0);
    ASSERT_EQ(run("convert " + shellQuote(path) + " -coalesce -depth 8 rgba:-", &rgba), 0);
    const u32 w = d->frame(0)->width(), h = d->frame(0)->height();
    std::string expectedSizes;
    for (u32 i = 0; i < d->frameCount(); ++i) expectedSizes += std::to_string(w) + " " + std::to_string(h) + "\n";
    ASSERT_EQ(sizes, expectedSizes);
    ASSERT_EQ(rgba.size(), size_t{d->frameCount()} * w * h * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(rgba.data());
    for (u32 i = 0; i < d->frameCount(); ++i) {
      Ref<Image> frame = d->frame(i);
      u32 wrong = 0;
      for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x, p += 4) {
          const u32 want = (u32{p[3]} << 24) | (u32{p[0]} << 16) | (u32{p[1]} << 8) | p[2];
          const u32 got = frame->pixel(x, y);
          // Transparent is transparent whatever colour stands behind it.
          if (want != got && !((want >> 24) == 0 && (got >> 24) == 0)) ++wrong;
        }
      EXPECT_EQ(wrong, 0u) << "frame " << i;
    }
  }
}

TEST(Gif, TheAnimationsKeepTheirFrames) {
  const std::pair<const char*, u32> counts[] = {{"vortaly.4.modes.gif", 12}, {"run.gif", 8}, {"vortaly.4.banner.gif", 3},
                                                {"harddisk64x51.gif", 1}};
  for (const auto& [name, count] : counts) {
    Ref<GifDecoder> d = GifFilterFactory::create()->decoder(String::create(name), RemoteBitmapFactory::create());
    ASSERT_TRUE(d) << name;
    EXPECT_EQ(d->frameCount(), count) << name;
    u32 taken = 0;
    while (d->nextFrame()) ++taken;
    EXPECT_EQ(taken, count) << name;
    EXPECT_FALSE(d->frame(count)) << name;
  }
}

TEST(Gif, EmbeddedFirstThenTheHostsFile) {
  const std::string bytes = embedded("run.gif");
  ASSERT_FALSE(bytes.empty());
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::writeFile(dir.file("copy.gif"), bytes));
  auto count = [](const std::string& name) {
    Ref<GifDecoder> d = GifFilterFactory::create()->decoder(String::create(name), RemoteBitmapFactory::create());
    return d ? d->frameCount() : 0u;
  };
  EXPECT_EQ(count("/emb/run.gif"), 8u);
  EXPECT_EQ(count(dir.file("copy.gif")), 8u);
  EXPECT_EQ(count(dir.file("none.gif")), 0u);
  ASSERT_TRUE(testsupport::writeFile(dir.file("empty.gif"), ""));
  EXPECT_EQ(count(dir.file("empty.gif")), 0u);
}

TEST(Gif, FramesAreClippedToTheScreenAndComposed) {
  // A 4 by 4 screen: a red frame, a green one half off the screen with a
  // transparent pixel that is cleared afterwards, a blue one wholly off it.
  std::vector<u8> green(16, 2);
  green[0] = 3;  // shown through: the red below stays
  const std::string gif = testGif(4, 4, {{0, 0, 4, 4, std::vector<u8>(16, 1)},
                                         {2, 2, 4, 4, green, 2, 3},
                                         {9, 9, 2, 2, std::vector<u8>(4, 3)}});
  Ref<GifDecoder> d = decode(gif);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->frameCount(), 3u);
  EXPECT_EQ(d->frame(1)->pixel(2, 2), kRed);
  EXPECT_EQ(d->frame(1)->pixel(3, 2), kGreen);
  EXPECT_EQ(d->frame(1)->pixel(3, 3), kGreen);
  EXPECT_EQ(d->frame(1)->pixel(1, 1), kRed);
  // Cleared to transparent before the frame off the screen, which adds nothing.
  EXPECT_EQ(d->frame(2)->pixel(3, 3) >> 24, 0u);
  EXPECT_EQ(d->frame(2)->pixel(1, 1), kRed);
  EXPECT_NE(d->frame(2)->pixel(3, 3), kBlue);
}

TEST(Gif, DamagedFilesGiveNoFramesOrFewer) {
  const std::string good = testGif(4, 4, {{0, 0, 4, 4, std::vector<u8>(16, 1)}, {0, 0, 2, 2, std::vector<u8>(4, 2)},
                                          {1, 1, 2, 2, std::vector<u8>(4, 3)}});
  Ref<GifDecoder> whole = decode(good);
  ASSERT_EQ(whole->frameCount(), 3u);
  // Every cut of the file: the frames whole before the cut, none half drawn
  // (only the end mark may go missing with all three kept).
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Ref<GifDecoder> d = decode(std::string_view(good).substr(0, cut));
    if (!d) continue;
    EXPECT_LT(d->frameCount(), cut == good.size() - 1 ? 4u : 3u) << cut;
    for (u32 i = 0; i < d->frameCount(); ++i)
      for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 4; ++x) EXPECT_EQ(d->frame(i)->pixel(x, y), whole->frame(i)->pixel(x, y)) << cut;
  }
  // Header, screen, colour table, control extension, image descriptor.
  const size_t codeSize = 6 + 7 + 12 + 8 + 10;
  ASSERT_EQ(good[codeSize], '\x02');
  struct Case {
    const char* what;
    std::string bytes;
    u32 frames;
  };
  auto with = [&](size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  auto screen = [&](u16 w, u16 h) {
    std::string s = good;
    s[6] = static_cast<char>(w & 0xFF), s[7] = static_cast<char>(w >> 8);
    s[8] = static_cast<char>(h & 0xFF), s[9] = static_cast<char>(h >> 8);
    return s;
  };
  const Case cases[] = {
      {"nothing", "", 0},
      {"no GIF", "PNG\r\n\x1a\n and more", 0},
      {"LZW code size 12", with(codeSize, '\x0c'), 0},
      {"LZW code size 0", with(codeSize, '\x00'), 0},
      {"a screen of 65535 by 65535", screen(65535, 65535), 0},
      {"a screen of 4097 by 1", screen(4097, 1), 0},
      {"a screen of 0 by 4", screen(0, 4), 0},
      {"a frame of 65535 by 65535 on the screen", testGif(4, 4, {{0, 0, 65535, 65535, std::vector<u8>(64, 1)}}), 0},
      {"a frame of no pixels", testGif(4, 4, {{0, 0, 0, 4, {}}}), 0},
  };
  for (const Case& c : cases) {
    Ref<GifDecoder> d = decode(c.bytes);
    EXPECT_EQ(d ? d->frameCount() : 0u, c.frames) << c.what;
  }
}

TEST(Gif, FramesBeyondTheLimitAreLeftUnread) {
  std::vector<TestFrame> frames(1500, TestFrame{0, 0, 1, 1, {1}});
  Ref<GifDecoder> d = decode(testGif(1, 1, frames));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->frameCount(), 1024u);
  EXPECT_EQ(d->frame(1023)->pixel(0, 0), kRed);
}
