// Fixed-width integer names used throughout the layer and the program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orvane14 {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

// Handles and indices of the file-system and list interfaces are 32-bit words.
// Never C++ `unsigned long`, which is 64 bits on Linux.
using ulong = std::uint32_t;

inline constexpr u64 kAllOnes64 = ~u64{0};
inline constexpr u32 kAllOnes32 = ~u32{0};

}  // namespace Orvane14
