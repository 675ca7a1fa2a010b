// INI files: sections of key = value lines, kept in file order with their
// values as written (quotes included).
#pragma once

#include <string>
#include <vector>

#include "platform/core/string.h"

namespace Orvane14 {

class IniFile : public virtual Object {
 public:
  // An embedded file of that name (EmbFile), else the host file; null when
  // neither can be read.
  static Ref<IniFile> create(const Ref<String>& file);
  // Parses text directly (the same rules as a file).
  static Ref<IniFile> parse(std::string_view text);

  u32 sectionCount() const noexcept { return static_cast<u32>(sections_.size()); }
  Ref<String> sectionName(u32 i) const;
  // Keys of a section in file order; names compare without regard to case.
  // Keys before the first section header belong to the section "".
  u32 keyCount(std::string_view section) const;
  Ref<String> keyAt(std::string_view section, u32 i) const;
  // The value as written after '=', blanks around it removed; null when the
  // section or key is missing. A repeated key answers its first value.
  Ref<String> value(std::string_view section, std::string_view key) const;

 private:
  struct Entry {
    std::string key, value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  IniFile() = default;
  const Section* find(std::string_view section) const;
  std::vector<Section> sections_;
};

}  // namespace Orvane14
