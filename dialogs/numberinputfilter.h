// The digit filter of the number fields: digits of one base pass, lower
// case hexadecimal letters are raised, anything else is refused.
#pragma once

#include "platform/gui/compound.h"

namespace Orvane14 {

class NumberInputFilter : public InputFilter {
 public:
  // Bases above 16 count as 16: there are no letters past 'F'.
  static Ref<NumberInputFilter> create(u32 base) { return Ref<NumberInputFilter>(new NumberInputFilter(base)); }
  u8 accept(u8 ch) override;
  u32 base() const { return base_; }

 private:
  explicit NumberInputFilter(u32 base) : base_(base) {}
  u32 base_;
};

}  // namespace Orvane14
