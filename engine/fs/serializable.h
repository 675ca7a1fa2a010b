// Serializable objects and the tagged records that hold them
// (engine/fs/recordformat.h): the writer of a record, and the window through
// which a record's content is read back, so that an object's load can never
// read into the next record.
#pragma once

#include "platform/core/object.h"
#include "platform/stream/stream.h"

namespace Orvane14 {

// An object that an image stores as a tagged record.
class Serializable : public virtual Object {
 public:
  // Writes the object's content; true when every write was complete.
  virtual bool save(Ref<OutStrm> out) = 0;
  // Reads the content back into this object; true when every read was
  // complete. A failed load leaves the object as it was.
  virtual bool load(Ref<InStrm> in) = 0;
  virtual u32 typeTag() = 0;
};

// Counts what is written to it and keeps nothing.
class ByteCounter : public OutStrm {
 public:
  static Ref<ByteCounter> create();
  u32 write(const void* buffer, u32 len) override;
  // Saturates at all ones, which no record size can be.
  u32 count() const noexcept { return count_ > kAllOnes32 ? kAllOnes32 : static_cast<u32>(count_); }
  u64 bytes() const noexcept { return count_; }

 private:
  ByteCounter() = default;
  u64 count_ = 0;
};

// At most `size` bytes of an inner stream: the content of one record.
class RecordInStrm : public InStrm {
 public:
  static Ref<RecordInStrm> create(Ref<InStrm> inner, u32 size);
  u32 read(void* buffer, u32 len) override;
  u32 left() const noexcept { return left_; }
  // Reads and drops the rest; false when the stream ends first.
  bool skipRest();

 private:
  RecordInStrm(Ref<InStrm> inner, u32 size) : inner_(std::move(inner)), left_(size) {}
  Ref<InStrm> inner_;
  u32 left_;
};

// u32 tag, u32 length, then `length` bytes of data.
bool writeTag(u32 tag, const void* data, u32 length, const Ref<OutStrm>& s);

// The object's tagged record; its size is measured by a first save.
bool writeObject(const Ref<Serializable>& object, const Ref<OutStrm>& s);

// What a record's header says.
struct RecordHeader {
  u32 tag = 0;
  u32 length = 0;
};
// Reads one record header; false when the stream ends first.
bool readRecordHeader(InStrm& in, RecordHeader* out);

}  // namespace Orvane14
