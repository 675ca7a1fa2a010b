// Cylinder/head/sector addresses as partition tables store them, and the
// one rule that turns a sector number into such an address for a geometry.
#pragma once

#include "platform/core/types.h"

namespace Orvane14 {

// A decoded CHS triple; sectors count from 1.
struct Chs {
  u32 cylinder = 0;
  u32 head = 0;
  u32 sector = 0;
};

// Where a drive's identify data keeps its geometry: the byte offsets of
// words 1 (cylinders), 3 (heads) and 6 (sectors per track), each a u16.
inline constexpr u32 kIdentifyCylinders = 2;
inline constexpr u32 kIdentifyHeads = 6;
inline constexpr u32 kIdentifySectorsPerTrack = 12;

// The highest cylinder the ten cylinder bits of a table entry can hold.
inline constexpr u32 kMaxChsCylinder = 1023;

// The address of sector `lba` for `heads` heads and `sectorsPerTrack`
// sectors a track. A sector past cylinder 1023 gets the last address the
// geometry has there (1023 / heads - 1 / sectorsPerTrack), the value that
// tells a reader to use the LBA fields. A geometry with no heads or no
// sectors has no addresses: the triple is all zero.
constexpr Chs lbaToChs(u64 lba, u32 heads, u32 sectorsPerTrack) noexcept {
  const u64 perCylinder = u64{heads} * sectorsPerTrack;
  if (perCylinder == 0) return Chs{};
  const u64 cylinder = lba / perCylinder;
  if (cylinder > kMaxChsCylinder) return Chs{kMaxChsCylinder, heads - 1, sectorsPerTrack};
  const u64 inCylinder = lba % perCylinder;
  return Chs{static_cast<u32>(cylinder), static_cast<u32>(inCylinder / sectorsPerTrack),
             static_cast<u32>(inCylinder % sectorsPerTrack + 1)};
}

// The three bytes of a table entry: head; sector in bits 0-5 with cylinder
// bits 8-9 in bits 6-7; cylinder bits 0-7. Higher bits are dropped.
constexpr void encodeChs(u8* p, const Chs& c) noexcept {
  p[0] = static_cast<u8>(c.head);
  p[1] = static_cast<u8>((c.sector & 0x3F) | ((c.cylinder >> 2) & 0xC0));
  p[2] = static_cast<u8>(c.cylinder & 0xFF);
}

constexpr Chs decodeChs(const u8* p) noexcept {
  return Chs{static_cast<u32>(p[2] | ((p[1] & 0xC0) << 2)), p[0], static_cast<u32>(p[1] & 0x3F)};
}

}  // namespace Orvane14
