/*
 * Formats integers as text and parses text back, in radix 2 to 36. Both formatting paths end in
 * one routine that takes a magnitude and a sign flag. Parsing runs one digit loop in u64, and the
 * narrower and signed forms then check their range on its result, so the caller's value is written
 * once the whole text has passed.
 */
#include "platform/text/strconv.h"

#include <charconv>
#include <limits>

namespace Orvane14 {

namespace {

Ref<String> unsignedText(u64 v, u32 radix, bool negative) {
  if (radix < 2 || radix > 36) radix = 10;
  // The longest result is a sign and 64 binary digits, 65 characters, so to_chars has room enough
  // and its error code needs no check.
  char buf[72];
  char* p = buf;
  if (negative) *p++ = '-';
  auto r = std::to_chars(p, buf + sizeof buf, v, static_cast<int>(radix));
  for (char* q = p; q < r.ptr; ++q)
    if (*q >= 'a' && *q <= 'z') *q = static_cast<char>(*q - 'a' + 'A');
  return String::create(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Parses digits only; true when the whole view was a number that fits u64.
bool digits(std::string_view s, u32 radix, u64* out) {
  if (s.empty() || radix < 2 || radix > 36) return false;
  u64 v = 0;
  for (char c : s) {
    u32 d;
    if (c >= '0' && c <= '9') d = static_cast<u32>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<u32>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<u32>(c - 'A' + 10);
    else return false;
    if (d >= radix) return false;
    // The test comes before the multiplication, which could wrap. In radix 10 with v at
    // 1844674407370955161, a digit 5 still fits and a 6 is refused.
    if (v > (std::numeric_limits<u64>::max() - d) / radix) return false;
    v = v * radix + d;
  }
  *out = v;
  return true;
}

template <class S>
bool parseSigned(const Ref<String>& text, S* value, u32 radix) {
  if (!text || !value) return false;
  std::string_view s = text->view();
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  u64 mag;
  if (!digits(s, radix, &mag)) return false;
  using U = std::make_unsigned_t<S>;
  const u64 maxPos = static_cast<u64>(std::numeric_limits<S>::max());
  // The negative side reaches one further: for s32, -2147483648 passes while 2147483648 is
  // refused.
  if (neg ? mag > maxPos + 1 : mag > maxPos) return false;
  *value = neg ? static_cast<S>(U{0} - static_cast<U>(mag)) : static_cast<S>(mag);
  return true;
}

}  // namespace

Ref<String> StrConv::str(u64 value, u32 radix) { return unsignedText(value, radix, false); }

Ref<String> StrConv::str(s64 value, u32 radix) {
  // Negating in u64 also covers the smallest s64, whose magnitude has no s64 form.
  if (value < 0) return unsignedText(u64{0} - static_cast<u64>(value), radix, true);
  return unsignedText(static_cast<u64>(value), radix, false);
}

bool StrConv::num(const Ref<String>& text, u64* value, u32 radix) {
  if (!text || !value) return false;
  return digits(text->view(), radix, value);
}

bool StrConv::num(std::string_view text, u64* value, u32 radix) {
  return value && digits(text, radix, value);
}

bool StrConv::num(const Ref<String>& text, u32* value, u32 radix) {
  u64 v;
  if (!num(text, &v, radix) || v > kAllOnes32) return false;
  *value = static_cast<u32>(v);
  return true;
}

bool StrConv::num(const Ref<String>& text, s64* value, u32 radix) {
  return parseSigned(text, value, radix);
}

bool StrConv::num(const Ref<String>& text, s32* value, u32 radix) {
  return parseSigned(text, value, radix);
}

}  // namespace Orvane14
