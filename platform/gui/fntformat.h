// The layout of the toolkit's bitmap font files (.fnt), shared by the tool
// that renders them at build time and the reader that draws with them.
//
// A file is, in order:
//   FntHeader                      at 0;
//   FntGlyph[lastChar-firstChar+1] right after the header (at headerBytes),
//                                  one per character code, Latin-1;
//   the coverage bitmaps           at bitmapOffset, bitmapBytes long.
// A glyph's bitmap is width × height bytes, row by row from the top, each
// byte the share of the pixel the glyph covers (0 none, 255 all); it starts
// `offset` bytes into the bitmap area. A character whose advance is 0 and
// whose bitmap is empty has no glyph.
//
// Positions: a line is lineHeight pixels tall with its base line ascent
// pixels below its top. A glyph's bitmap sits `left` pixels right of the pen
// and `top` pixels below the line's top (both may be negative); the pen then
// moves on by `advance`.
//
// Every multi-byte integer is little-endian and goes through
// platform/core/le.h. The header is plain code, shared with the build tool,
// which links nothing of the layer.
#pragma once

#include <cstddef>

#include "platform/core/le.h"
#include "platform/core/types.h"

namespace Orvane14::fnt {

inline constexpr u8 kMagic[4] = {'V', 'F', 'N', 'T'};
inline constexpr u16 kVersion = 1;

struct FntHeader {
  u8 magic[4];
  u8 version[2];
  u8 headerBytes[2];   // where the glyph table starts: sizeof(FntHeader)
  u8 lineHeight[2];    // pixels from one line's top to the next
  u8 ascent[2];        // pixels from a line's top to its base line
  u8 firstChar;        // the first character code in the table
  u8 lastChar;         // the last one, inclusive
  u8 reserved[2];      // 0
  u8 bitmapOffset[4];  // from the start of the file
  u8 bitmapBytes[4];
};
static_assert(sizeof(FntHeader) == 24);

struct FntGlyph {
  u8 advance[2];  // pixels the pen moves on
  u8 width[2];    // of the bitmap
  u8 height[2];
  u8 left[2];     // signed: bitmap's left edge right of the pen
  u8 top[2];      // signed: bitmap's top edge below the line's top
  u8 reserved[2]; // 0
  u8 offset[4];   // of the bitmap, into the bitmap area
};
static_assert(sizeof(FntGlyph) == 16);

inline constexpr u32 kHeaderBytes = sizeof(FntHeader);
inline constexpr u32 kGlyphBytes = sizeof(FntGlyph);

// Bounds a reader holds every file to, and a writer stays within: generous
// for any font of a 640×480 screen, small enough that no product of them
// overflows 32 bits.
inline constexpr u32 kMaxLineHeight = 256;
inline constexpr u32 kMaxGlyphSide = 256;  // advance, width and height
inline constexpr s32 kMaxPlacement = 256;  // |left| and |top|
inline constexpr u32 kMaxFileBytes = 16u << 20;

// The header's fields.
struct Header {
  u16 version = 0, headerBytes = 0, lineHeight = 0, ascent = 0;
  u8 firstChar = 0, lastChar = 0;
  u32 bitmapOffset = 0, bitmapBytes = 0;
};

// A buffer carries no alignment promise: fields are reached by their
// offsets, never by casting the buffer to the structure.
inline bool hasMagic(const u8* p) noexcept {
  for (size_t i = 0; i < sizeof kMagic; ++i)
    if (p[offsetof(FntHeader, magic) + i] != kMagic[i]) return false;
  return true;
}

// `p` holds at least kHeaderBytes.
inline Header readHeader(const u8* p) noexcept {
  Header h;
  h.version = le::get16(p + offsetof(FntHeader, version));
  h.headerBytes = le::get16(p + offsetof(FntHeader, headerBytes));
  h.lineHeight = le::get16(p + offsetof(FntHeader, lineHeight));
  h.ascent = le::get16(p + offsetof(FntHeader, ascent));
  h.firstChar = p[offsetof(FntHeader, firstChar)];
  h.lastChar = p[offsetof(FntHeader, lastChar)];
  h.bitmapOffset = le::get32(p + offsetof(FntHeader, bitmapOffset));
  h.bitmapBytes = le::get32(p + offsetof(FntHeader, bitmapBytes));
  return h;
}

// `p` has room for kHeaderBytes; the magic and the reserved bytes are set too.
inline void writeHeader(u8* p, const Header& h) noexcept {
  for (size_t i = 0; i < sizeof kMagic; ++i) p[offsetof(FntHeader, magic) + i] = kMagic[i];
  le::put16(p + offsetof(FntHeader, version), h.version);
  le::put16(p + offsetof(FntHeader, headerBytes), h.headerBytes);
  le::put16(p + offsetof(FntHeader, lineHeight), h.lineHeight);
  le::put16(p + offsetof(FntHeader, ascent), h.ascent);
  p[offsetof(FntHeader, firstChar)] = h.firstChar;
  p[offsetof(FntHeader, lastChar)] = h.lastChar;
  le::put16(p + offsetof(FntHeader, reserved), 0);
  le::put32(p + offsetof(FntHeader, bitmapOffset), h.bitmapOffset);
  le::put32(p + offsetof(FntHeader, bitmapBytes), h.bitmapBytes);
}

// One glyph's fields.
struct Glyph {
  u16 advance = 0, width = 0, height = 0;
  s16 left = 0, top = 0;
  u32 offset = 0;
};

inline u32 glyphCount(const Header& h) noexcept {
  return h.lastChar >= h.firstChar ? u32{h.lastChar} - h.firstChar + 1 : 0;
}

// `p` holds at least kGlyphBytes.
inline Glyph readGlyph(const u8* p) noexcept {
  Glyph g;
  g.advance = le::get16(p + offsetof(FntGlyph, advance));
  g.width = le::get16(p + offsetof(FntGlyph, width));
  g.height = le::get16(p + offsetof(FntGlyph, height));
  g.left = static_cast<s16>(le::get16(p + offsetof(FntGlyph, left)));
  g.top = static_cast<s16>(le::get16(p + offsetof(FntGlyph, top)));
  g.offset = le::get32(p + offsetof(FntGlyph, offset));
  return g;
}

// `p` has room for kGlyphBytes.
inline void writeGlyph(u8* p, const Glyph& g) noexcept {
  le::put16(p + offsetof(FntGlyph, advance), g.advance);
  le::put16(p + offsetof(FntGlyph, width), g.width);
  le::put16(p + offsetof(FntGlyph, height), g.height);
  le::put16(p + offsetof(FntGlyph, left), static_cast<u16>(g.left));
  le::put16(p + offsetof(FntGlyph, top), static_cast<u16>(g.top));
  le::put16(p + offsetof(FntGlyph, reserved), 0);
  le::put32(p + offsetof(FntGlyph, offset), g.offset);
}

}  // namespace Orvane14::fnt
