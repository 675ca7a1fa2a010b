#include "engine/offsetprovider.h"

#include "engine/le.h"

namespace Orvane14 {

namespace {

// Streams may hand out less than asked per call; only a read of 0 bytes
// means that nothing more comes.
bool readFully(InStrm& in, u8* buffer, u32 length) {
  u32 got = 0;
  while (got < length) {
    u32 n = in.read(buffer + got, length - got);
    if (n == 0 || n > length - got) return false;
    got += n;
  }
  return true;
}

}  // namespace

Ref<OffsetProvider> ShiftOffsetProvider::create(s64 delta) {
  return Ref<OffsetProvider>(new ShiftOffsetProvider(delta));
}

bool ShiftOffsetProvider::save(Ref<OutStrm> out) {
  if (!out) return false;
  u8 bytes[8];
  le::put64(bytes, static_cast<u64>(delta_));
  return out->write(bytes, sizeof bytes) == sizeof bytes;
}

bool ShiftOffsetProvider::load(Ref<InStrm> in) {
  if (!in) return false;
  u8 bytes[8];
  if (!readFully(*in, bytes, sizeof bytes)) return false;
  delta_ = static_cast<s64>(le::get64(bytes));
  return true;
}

OffsetMapping ShiftOffsetProvider::map(u64 /*sector*/) { return {delta_, kAllOnes64}; }

}  // namespace Orvane14
