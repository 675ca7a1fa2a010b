// The numbered user texts of the program, in the build's language.
#pragma once

#include <vector>

#include "platform/core/string.h"

namespace Orvane14 {

class TextTable : public virtual Object {
 public:
  // Reads the catalogue `file` (sections named by language codes, keys
  // named by text numbers, values in quotes). Text i is the value of key i
  // in the section of `language`, else in section "en", else empty; the
  // count is one more than the highest text number. A catalogue that cannot
  // be read gives an empty table.
  static Ref<TextTable> create(const Ref<String>& file, const Ref<String>& language);

  // Text i, or "<undefined>" past the count.
  virtual Ref<String> text(u32 i) const;
  u32 count() const noexcept { return static_cast<u32>(texts_.size()); }

  // Text numbers above this are not read: a damaged catalogue cannot make
  // the table huge.
  static constexpr u32 kMaxTexts = 0x10000;

 protected:
  TextTable() = default;

 private:
  std::vector<Ref<String>> texts_;
};

// The program's catalogue, loaded once at start-up.
extern Ref<TextTable> textCatalog;

// Text i of the program's catalogue; "<undefined>" while none is loaded.
Ref<String> catalogText(u32 i);

}  // namespace Orvane14
