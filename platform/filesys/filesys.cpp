/*
 * Converts between the packed date and its fields by shifts and masks, without checking that the
 * date exists.
 */
#include "platform/filesys/filesys.h"

namespace Orvane14 {

PackedDateFields unpackDateTime(PackedDateTime t) noexcept {
  const u32 high = static_cast<u32>(t >> 32);
  const u32 low = static_cast<u32>(t);
  PackedDateFields f;
  f.year = (high >> 19) & 0xFFF;
  f.month = (high >> 15) & 0xF;
  f.day = (high >> 10) & 0x1F;
  f.hour = (high >> 5) & 0x1F;
  // The minute spans both words: 45 is stored as 22 in high and 1 in low, and 22 * 2 + 1 gives 45.
  f.minute = ((high & 0x1F) << 1) | (low >> 31);
  f.second = (low >> 25) & 0x3F;
  f.millisecond = (low >> 15) & 0x3FF;
  return f;
}

PackedDateTime packDateTime(const PackedDateFields& f) noexcept {
  const u32 high = ((f.year & 0xFFF) << 19) | ((f.month & 0xF) << 15) | ((f.day & 0x1F) << 10) |
                   ((f.hour & 0x1F) << 5) | ((f.minute >> 1) & 0x1F);
  // The low 15 bits stay zero.
  const u32 low = ((f.minute & 1) << 31) | ((f.second & 0x3F) << 25) | ((f.millisecond & 0x3FF) << 15);
  return (static_cast<u64>(high) << 32) | low;
}

}  // namespace Orvane14
