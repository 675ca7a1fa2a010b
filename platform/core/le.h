// Little-endian fields of on-disk structures. Every multi-byte field that
// the program reads from or writes into a sector goes through these, never
// through a pointer cast: buffers carry no alignment promise, and the
// byte order stays explicit.
#pragma once

#include "platform/core/types.h"

namespace Orvane14::le {

inline u16 get16(const u8* p) noexcept {
  return static_cast<u16>(p[0] | (p[1] << 8));
}

inline u32 get32(const u8* p) noexcept {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}

inline u64 get64(const u8* p) noexcept {
  return static_cast<u64>(get32(p)) | (static_cast<u64>(get32(p + 4)) << 32);
}

inline void put16(u8* p, u16 v) noexcept {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

inline void put32(u8* p, u32 v) noexcept {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

inline void put64(u8* p, u64 v) noexcept {
  put32(p, static_cast<u32>(v));
  put32(p + 4, static_cast<u32>(v >> 32));
}

}  // namespace Orvane14::le
