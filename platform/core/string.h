// The platform's string: 8-bit characters, Latin-1 case rules, immutable.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/object.h"

namespace Orvane14 {

class String : public virtual Object {
 public:
  static Ref<String> create();
  static Ref<String> create(const char* text);
  static Ref<String> create(char c);
  static Ref<String> create(std::string_view text);
  static Ref<String> create(std::string&& text);

  u32 length() const noexcept { return static_cast<u32>(s_.size()); }
  bool isEmpty() const noexcept { return s_.empty(); }
  // Character i, or 0 past the end.
  char at(u32 i) const noexcept { return i < s_.size() ? s_[i] : '\0'; }
  const char* c_str() const noexcept { return s_.c_str(); }
  std::string_view view() const noexcept { return s_; }
  const std::string& str() const noexcept { return s_; }

  Ref<String> concat(std::string_view other) const;
  Ref<String> concat(const Ref<String>& other) const;
  // Up to `len` characters from `start`; past the end gives what is left.
  Ref<String> substring(u32 start, u32 len = kAllOnes32) const;

  bool equals(std::string_view other) const noexcept { return s_ == other; }
  bool equals(const Ref<String>& other) const noexcept;
  bool equalsIgnoreCase(std::string_view other) const noexcept;
  bool startsWith(std::string_view prefix) const noexcept;
  // Index of the first occurrence at or after `from`, or -1.
  s32 find(char c, u32 from = 0) const noexcept;
  s32 find(std::string_view needle, u32 from = 0) const noexcept;

  Ref<String> toUpper() const;
  Ref<String> toLower() const;

  static char upper(char c) noexcept;
  static char lower(char c) noexcept;

 private:
  explicit String(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

// Shorthand for building strings at call sites.
inline Ref<String> str(std::string_view s) { return String::create(s); }

}  // namespace Orvane14
