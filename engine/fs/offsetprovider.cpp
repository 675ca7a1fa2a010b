/*
 * Answers every sector with one constant shift, and saves or reloads that shift as bare content,
 * without tag or length.
 */
#include "engine/fs/offsetprovider.h"

#include "platform/core/le.h"

namespace Orvane14 {

namespace {

}  // namespace

Ref<OffsetProvider> ShiftOffsetProvider::create(s64 delta) {
  return Ref<OffsetProvider>(new ShiftOffsetProvider(delta));
}

bool ShiftOffsetProvider::save(Ref<OutStrm> out) {
  if (!out) return false;
  u8 bytes[8];
  // The cast keeps the sign bits: a delta of -1 becomes eight 0xFF bytes.
  le::put64(bytes, static_cast<u64>(delta_));
  return out->write(bytes, sizeof bytes) == sizeof bytes;
}

bool ShiftOffsetProvider::load(Ref<InStrm> in) {
  if (!in) return false;
  u8 bytes[8];
  // Reading into a local buffer first leaves the old delta intact when the stream ends early.
  if (!readFully(*in, bytes, sizeof bytes)) return false;
  delta_ = static_cast<s64>(le::get64(bytes));
  return true;
}

OffsetMapping ShiftOffsetProvider::map(u64 /*sector*/) { return {delta_, kAllOnes64}; }

}  // namespace Orvane14
