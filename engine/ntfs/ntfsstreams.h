// Byte streams over an attribute's data, and bit access over a bitmap
// stream ($Bitmap, $MFT:$BITMAP).
#pragma once

#include <vector>

#include "engine/ntfs/ntfsgeometry.h"
#include "engine/ntfs/ntfsruns.h"

namespace Orvane14::ntfsmodel {

class NtfsStream : public virtual Object {
 public:
  virtual u64 size() = 0;
  u64 position() const noexcept { return position_; }
  // Clamped into [0, size].
  void seek(u64 position) noexcept;
  void seekRelative(s64 delta) noexcept;
  // Bytes moved from the position on; the position advances by them.
  virtual u32 read(void* buffer, u32 length) = 0;
  virtual u32 write(const void* buffer, u32 length) = 0;

 protected:
  u64 position_ = 0;
};

// Data of a non-resident attribute: whole-cluster pieces through the
// geometry's cluster I/O. Stops at a sparse run, at the end of the runs and
// at the data size.
class NtfsDataStream : public NtfsStream {
 public:
  static Ref<NtfsDataStream> create(Ref<NtfsGeometry> geometry, NtfsRunVector runs, u64 dataSize);
  u64 size() override { return size_; }
  u32 read(void* buffer, u32 length) override;
  u32 write(const void* buffer, u32 length) override;
  const NtfsRunVector& runs() const noexcept { return runs_; }

 private:
  NtfsDataStream(Ref<NtfsGeometry> g, NtfsRunVector runs, u64 size);
  Ref<NtfsGeometry> geometry_;
  NtfsRunVector runs_;
  u64 size_;
};

// A resident value: read only, a write writes nothing.
class NtfsValueStream : public NtfsStream {
 public:
  static Ref<NtfsValueStream> create(const u8* value, u32 length);
  u64 size() override { return value_.size(); }
  u32 read(void* buffer, u32 length) override;
  u32 write(const void*, u32) override { return 0; }

 private:
  explicit NtfsValueStream(std::vector<u8> v) : value_(std::move(v)) {}
  std::vector<u8> value_;
};

// Bit i of byte i / 8, least significant first; a set bit is in use.
class NtfsBitmap : public virtual Object {
 public:
  static Ref<NtfsBitmap> create(Ref<NtfsStream> stream);

  // A bit that cannot be read counts as set: a damaged bitmap makes the
  // engine copy more, never less.
  bool test(u64 bit);
  // The byte that holds bit 8 x index, through the read window; false when
  // it cannot be read.
  bool byteAt(u64 index, u8* out);
  // The first set bit at or after `bit` and below `limit`, or `limit` when
  // there is none; a byte that cannot be read counts as set there. Free
  // stretches are passed over a word at a time.
  u64 nextSet(u64 bit, u64 limit);
  // Sets or clears `count` bits from `first`; false when a write fails.
  bool setRange(u64 first, u64 count, bool value);
  u64 sizeBits() { return stream_->size() * 8; }
  const Ref<NtfsStream>& stream() const noexcept { return stream_; }

 private:
  explicit NtfsBitmap(Ref<NtfsStream> s) : stream_(std::move(s)), window_(kWindowBytes) {}
  bool load(u64 byte);
  bool writeAt(u64 byte, const u8* data, u32 length);

  // A large window: a volume's whole bitmap is walked once per copy, and a
  // terabyte of 4 KiB clusters has a bitmap of 32 MiB.
  static constexpr u32 kWindowBytes = 1u << 20;
  Ref<NtfsStream> stream_;
  std::vector<u8> window_;
  u64 windowStart_ = kAllOnes64;
  u32 windowBytes_ = 0;
};

}  // namespace Orvane14::ntfsmodel
