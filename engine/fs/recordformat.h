// A tagged record: the form in which a serializable object (an offset
// provider, an image header, a stream descriptor) is stored.
//
//   +0  u32 type tag, a four-character constant (fourCharTag)
//   +4  u32 length of the content
//   +8  the content, exactly that many bytes
#pragma once

#include "platform/core/types.h"

namespace Orvane14::record {

inline constexpr u32 kTag = 0;
inline constexpr u32 kLength = 4;
inline constexpr u32 kHeaderBytes = 8;

}  // namespace Orvane14::record
