/*
 * Builds, searches and compares immutable 8-bit strings. No method here changes s_: those that
 * derive a text assemble it separately and wrap it in a new counted String. Case conversion and
 * case-blind comparison go character by character through upper and lower, independent of the
 * process locale.
 */
#include "platform/core/string.h"

namespace Orvane14 {

Ref<String> String::create() { return Ref<String>(new String(std::string())); }
// Null is accepted and gives an empty string, as constructing a std::string from null is
// undefined.
Ref<String> String::create(const char* text) {
  return Ref<String>(new String(text ? std::string(text) : std::string()));
}
Ref<String> String::create(char c) { return Ref<String>(new String(std::string(1, c))); }
Ref<String> String::create(std::string_view text) {
  return Ref<String>(new String(std::string(text)));
}
Ref<String> String::create(std::string&& text) { return Ref<String>(new String(std::move(text))); }

// Reserving the total first avoids a second allocation, and the finished buffer is moved rather
// than copied.
Ref<String> String::concat(std::string_view other) const {
  std::string r;
  r.reserve(s_.size() + other.size());
  r.append(s_).append(other);
  return create(std::move(r));
}

// A null reference counts as empty text, so the result is a copy of this string.
Ref<String> String::concat(const Ref<String>& other) const {
  return other ? concat(other->view()) : create(std::string_view(s_));
}

// The check comes first because string_view::substr throws when start lies beyond the end.
Ref<String> String::substring(u32 start, u32 len) const {
  if (start >= s_.size()) return create();
  return create(std::string_view(s_).substr(start, len));
}

// Null equals nothing, not even an empty string.
bool String::equals(const Ref<String>& other) const noexcept {
  return other && s_ == other->s_;
}

bool String::equalsIgnoreCase(std::string_view other) const noexcept {
  if (other.size() != s_.size()) return false;
  for (size_t i = 0; i < s_.size(); ++i)
    if (upper(s_[i]) != upper(other[i])) return false;
  return true;
}

bool String::startsWith(std::string_view prefix) const noexcept {
  return s_.size() >= prefix.size() && s_.compare(0, prefix.size(), prefix) == 0;
}

s32 String::find(char c, u32 from) const noexcept {
  auto p = s_.find(c, from);
  return p == std::string::npos ? -1 : static_cast<s32>(p);
}

s32 String::find(std::string_view needle, u32 from) const noexcept {
  auto p = s_.find(needle, from);
  return p == std::string::npos ? -1 : static_cast<s32>(p);
}

// Latin-1: a-z and the accented letters 0xE0-0xFE (without the division
// sign 0xF7) have capitals 0x20 below; sharp s and y-diaeresis have none.
char String::upper(char c) noexcept {
  auto u = static_cast<unsigned char>(c);
  if ((u >= 'a' && u <= 'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7)) u -= 0x20;
  return static_cast<char>(u);
}

// Mirror of upper: 0xC4 becomes 0xE4, while the multiplication sign 0xD7 stays as it is.
char String::lower(char c) noexcept {
  auto u = static_cast<unsigned char>(c);
  if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) u += 0x20;
  return static_cast<char>(u);
}

Ref<String> String::toUpper() const {
  std::string r(s_);
  for (char& c : r) c = upper(c);
  return create(std::move(r));
}

Ref<String> String::toLower() const {
  std::string r(s_);
  for (char& c : r) c = lower(c);
  return create(std::move(r));
}

}  // namespace Orvane14
