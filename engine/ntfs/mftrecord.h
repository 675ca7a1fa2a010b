// File records of the $MFT as the engine sees them: a record's header and
// its attributes, each a private copy of its bytes, and the $MFT that reads
// and writes records by number.
//
// Only the attributes of a base record are seen; an $ATTRIBUTE_LIST is not
// followed, so data continued in extension records counts as missing.
#pragma once

#include <vector>

#include "engine/ntfs/ntfsgeometry.h"
#include "engine/ntfs/ntfsruns.h"
#include "engine/ntfs/ntfsstreams.h"

namespace Orvane14::ntfsmodel {

class NtfsAttribute : public virtual Object {
 public:
  // Null when the bytes do not form an attribute (ntfs::checkAttribute).
  static Ref<NtfsAttribute> create(Ref<NtfsGeometry> geometry, const u8* bytes, u32 length);

  u32 type() const noexcept { return le::get32(bytes_.data()); }
  u32 length() const noexcept { return static_cast<u32>(bytes_.size()); }
  bool isResident() const noexcept { return bytes_[ntfs::attr::kNonResident] == 0; }
  const std::vector<u8>& bytes() const noexcept { return bytes_; }
  // Copies the attribute into `buffer`; false when it is shorter.
  bool copyTo(u8* buffer, u32 capacity) const;

  // Non-resident: u64 at 48; resident: the value length.
  u64 dataSize() const noexcept;
  u64 allocatedSize() const noexcept;
  u64 initializedSize() const noexcept;
  // Only for non-resident attributes (false for resident ones).
  bool setDataSize(u64 v);
  bool setAllocatedSize(u64 v);
  bool setInitializedSize(u64 v);

  // The resident value; null for a non-resident attribute.
  const u8* value() const noexcept;
  u32 valueLength() const noexcept;

  // The name as 16-bit units; equality with an ASCII name.
  std::vector<u16> name() const;
  bool nameIs(const char* ascii) const noexcept;

  // Decodes the mapping pairs; real runs must lie inside the volume. False
  // for a resident attribute or a damaged list.
  bool decodeRuns(NtfsRunVector* out) const;
  // Writes `runs` as the mapping pairs in place, in the engine's form; the
  // attribute's length and highest VCN follow. False (nothing changed) for a
  // resident attribute or when the attribute would exceed `maxLength`.
  bool encodeRuns(const NtfsRunVector& runs, bool oldSparseForm, u32 maxLength);

  // A stream over the data: the value, or the runs up to the data size.
  Ref<NtfsStream> openStream() const;

 private:
  NtfsAttribute(Ref<NtfsGeometry> g, std::vector<u8> b) : geometry_(std::move(g)), bytes_(std::move(b)) {}
  Ref<NtfsGeometry> geometry_;
  std::vector<u8> bytes_;
};

class MftRecord : public virtual Object {
 public:
  // Builds a record from an image of recordBytes read from disk: the whole
  // record is checked (magic, in use, update sequence, every attribute's
  // bounds) and its strides restored in `image`. Null when it does not
  // check out; `fault` (may be null) then says why.
  static Ref<MftRecord> create(Ref<NtfsGeometry> geometry, u8* image, u32 length, ntfs::Fault* fault = nullptr);

  const std::vector<Ref<NtfsAttribute>>& attributes() const noexcept { return attributes_; }
  // The first attribute of `type` with the name given (null: no name).
  Ref<NtfsAttribute> find(u32 type, const char* name = nullptr) const;
  u16 updateSequenceNumber() const noexcept { return usn_; }
  u16 flags() const noexcept { return le::get16(head_.data() + ntfs::rec::kFlags); }

  // Room the attributes may take: the record size less the header and the
  // end marker.
  u32 attributeRoom() const noexcept;
  // The length `attr`, one of this record's attributes, may grow to: its
  // own length and what the other attributes leave of attributeRoom().
  u32 roomFor(const NtfsAttribute& attr) const noexcept;
  // Replaces the attribute at `index` (after an update of its copy).
  void replace(u32 index, Ref<NtfsAttribute> a);
  s32 indexOf(const Ref<NtfsAttribute>& a) const;

  // The record's image as it goes to disk: the saved header, the
  // attributes, the end marker, zeros to an 8-byte boundary, bytes in use,
  // then the update sequence (none when the saved number is 0). False when
  // the attributes do not fit in `length`.
  bool buildImage(u8* out, u32 length) const;

 private:
  MftRecord(Ref<NtfsGeometry> g) : geometry_(std::move(g)) {}
  Ref<NtfsGeometry> geometry_;
  // Everything before the first attribute: header, update-sequence array.
  std::vector<u8> head_;
  u16 usn_ = 0;
  std::vector<Ref<NtfsAttribute>> attributes_;
};

class NtfsMft : public virtual Object {
 public:
  // Reads record 0 from the boot sector's $MFT position, then its $DATA,
  // $BITMAP and $MFTMirr's $DATA. Null (logged) when any is missing.
  static Ref<NtfsMft> open(Ref<NtfsGeometry> geometry);

  // Records the $MFT data holds.
  u64 recordCount() const;
  // Record n when it exists, is in use per $MFT:$BITMAP and checks out.
  Ref<MftRecord> readRecord(u64 n);
  // Writes the record's image at n, and into $MFTMirr for every record the
  // mirror holds. False when the image cannot be built or a write fails.
  bool writeRecord(u64 n, const MftRecord& record);
  // The first record whose $FILE_NAME equals `name`, searching from 0 up
  // to the first record that cannot be read; `number` gets its number.
  Ref<MftRecord> findByName(const char* name, u64* number = nullptr);
  // Records the mirror holds.
  u64 mirrorRecords() const;
  // Records $MFT:$BITMAP has bits for (8 x its data size).
  u64 bitmapRecords() const;
  // Whether $MFT:$BITMAP marks record n in use (a bit that cannot be read
  // counts as in use).
  bool inUse(u64 n);

  const Ref<NtfsAttribute>& data() const noexcept { return data_; }
  const Ref<NtfsDataStream>& dataStream() const noexcept { return stream_; }

 private:
  explicit NtfsMft(Ref<NtfsGeometry> g) : geometry_(std::move(g)) {}
  Ref<NtfsGeometry> geometry_;
  Ref<NtfsAttribute> data_;
  Ref<NtfsDataStream> stream_;
  Ref<NtfsAttribute> bitmapAttr_;
  Ref<NtfsBitmap> bitmap_;
  Ref<NtfsAttribute> mirrorData_;
  Ref<NtfsDataStream> mirrorStream_;
  std::vector<u8> scratch_;
};

}  // namespace Orvane14::ntfsmodel
