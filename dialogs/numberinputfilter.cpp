/*
 * Maps a typed character to the digit to store, or to 0 to refuse it: base 8 refuses '8'.
 */
#include "dialogs/numberinputfilter.h"

namespace Orvane14 {

u8 NumberInputFilter::accept(u8 ch) {
  if (ch >= '0' && ch <= '9') return u32(ch - '0') < base_ ? ch : 0;
  if (ch >= 'a' && ch <= 'f') return u32(ch - 'a' + 10) < base_ ? u8(ch - 'a' + 'A') : 0;
  if (ch >= 'A' && ch <= 'F') return u32(ch - 'A' + 10) < base_ ? ch : 0;
  return 0;
}

}  // namespace Orvane14
