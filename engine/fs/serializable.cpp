/*
 * Puts a tag and a length in front of an object's content and holds later reads to that length.
 * writeObject calls save twice, first into a ByteCounter to learn the length, then into the real
 * stream, so both calls must produce the same number of bytes. On the way back, the length from
 * readRecordHeader can bound a RecordInStrm, whose skipRest moves the inner stream to the end of
 * the record.
 */
#include "engine/fs/serializable.h"

#include <algorithm>

#include "engine/fs/recordformat.h"
#include "platform/core/le.h"

namespace Orvane14 {

namespace {
constexpr u32 kSkipPiece = 512;

bool writeHeader(u32 tag, u32 length, const Ref<OutStrm>& s) {
  u8 h[record::kHeaderBytes];
  le::put32(h + record::kTag, tag);
  le::put32(h + record::kLength, length);
  return s->write(h, sizeof h) == sizeof h;
}
}  // namespace

Ref<ByteCounter> ByteCounter::create() { return Ref<ByteCounter>(new ByteCounter()); }

u32 ByteCounter::write(const void*, u32 len) {
  count_ += len;
  return len;
}

Ref<RecordInStrm> RecordInStrm::create(Ref<InStrm> inner, u32 size) {
  return Ref<RecordInStrm>(new RecordInStrm(std::move(inner), size));
}

u32 RecordInStrm::read(void* buffer, u32 len) {
  u32 want = std::min(len, left_);
  if (want == 0) return 0;
  u32 n = inner_->read(buffer, want);
  if (n > want) return 0;  // a stream that claims more than asked is broken
  left_ -= n;
  return n;
}

bool RecordInStrm::skipRest() {
  u8 scratch[kSkipPiece];
  while (left_ > 0) {
    // A zero read has to end the loop, since left_ would then stay above zero forever.
    if (read(scratch, std::min<u32>(left_, kSkipPiece)) == 0) return false;
  }
  return true;
}

bool writeTag(u32 tag, const void* data, u32 length, const Ref<OutStrm>& s) {
  if (!s) return false;
  if (!writeHeader(tag, length, s)) return false;
  return length == 0 || (data && s->write(data, length) == length);
}

bool writeObject(const Ref<Serializable>& object, const Ref<OutStrm>& s) {
  if (!object || !s) return false;
  Ref<ByteCounter> counter = ByteCounter::create();
  // The test uses the 64-bit total, and it comes before the header, so content too long for the
  // length field leaves s untouched.
  if (!object->save(counter) || counter->bytes() >= kAllOnes32) return false;
  if (!writeHeader(object->typeTag(), counter->count(), s)) return false;
  return object->save(s);
}

bool readRecordHeader(InStrm& in, RecordHeader* out) {
  u8 h[record::kHeaderBytes];
  if (!readFully(in, h, sizeof h)) return false;
  out->tag = le::get32(h + record::kTag);
  out->length = le::get32(h + record::kLength);
  return true;
}

}  // namespace Orvane14
