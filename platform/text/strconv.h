// Numbers to text and back.
#pragma once

#include <string_view>

#include "platform/core/string.h"

namespace Orvane14 {

struct StrConv {
  // Digits in the given radix (2..36, upper-case letters); a negative number
  // gets a leading '-'.
  static Ref<String> str(u64 value, u32 radix = 10);
  static Ref<String> str(u32 value, u32 radix = 10) { return str(static_cast<u64>(value), radix); }
  static Ref<String> str(s64 value, u32 radix = 10);
  static Ref<String> str(s32 value, u32 radix = 10) { return str(static_cast<s64>(value), radix); }

  // The whole text as one number: digits of the radix in either case, a
  // leading '-' only for the signed forms, leading zeros allowed, nothing
  // else (no blanks, no prefix). False on an empty text, a stray character
  // or a value that does not fit; *value is then left alone.
  static bool num(const Ref<String>& text, u64* value, u32 radix = 10);
  static bool num(std::string_view text, u64* value, u32 radix = 10);
  static bool num(const Ref<String>& text, u32* value, u32 radix = 10);
  static bool num(const Ref<String>& text, s64* value, u32 radix = 10);
  static bool num(const Ref<String>& text, s32* value, u32 radix = 10);
};

}  // namespace Orvane14
