/*
 * Turns the raw bytes of NTFS file records into editable copies and back, and reads and writes
 * them by number. A record image is checked, then split into a saved header and one private copy
 * per attribute; changes stay in memory until the record is built into an image again and written.
 * NtfsMft starts from the boot sector's position of record 0 and opens the $MFT's data, its bitmap
 * and its mirror from there, in that order, because each step reads through what the earlier ones
 * set up.
 */
#include "engine/ntfs/mftrecord.h"

#include <cstring>

#include "engine/enginelog.h"

namespace Orvane14::ntfsmodel {

namespace a = ntfs::attr;

// ---- attribute ----

Ref<NtfsAttribute> NtfsAttribute::create(Ref<NtfsGeometry> geometry, const u8* bytes, u32 length) {
  ntfs::AttributeRef ref;
  if (!geometry || !bytes || ntfs::checkAttribute(bytes, length, &ref) != ntfs::Fault::None) return nullptr;
  // Copies ref.length bytes, the length the check found, not the caller's `length`; the source
  // buffer may be reused afterwards.
  return Ref<NtfsAttribute>(new NtfsAttribute(std::move(geometry), std::vector<u8>(bytes, bytes + ref.length)));
}

bool NtfsAttribute::copyTo(u8* buffer, u32 capacity) const {
  if (capacity < bytes_.size()) return false;
  std::memcpy(buffer, bytes_.data(), bytes_.size());
  return true;
}

u64 NtfsAttribute::dataSize() const noexcept {
  return isResident() ? le::get32(bytes_.data() + a::kValueLength) : le::get64(bytes_.data() + a::kDataSize);
}
// A resident attribute has no separate size fields, so all three sizes answer with its value
// length.
u64 NtfsAttribute::allocatedSize() const noexcept {
  return isResident() ? valueLength() : le::get64(bytes_.data() + a::kAllocatedSize);
}
u64 NtfsAttribute::initializedSize() const noexcept {
  return isResident() ? valueLength() : le::get64(bytes_.data() + a::kInitializedSize);
}

// Changes the private copy alone; neither the other two sizes nor the run list is adjusted or
// compared.
bool NtfsAttribute::setDataSize(u64 v) {
  if (isResident()) return false;
  le::put64(bytes_.data() + a::kDataSize, v);
  return true;
}
bool NtfsAttribute::setAllocatedSize(u64 v) {
  if (isResident()) return false;
  le::put64(bytes_.data() + a::kAllocatedSize, v);
  return true;
}
bool NtfsAttribute::setInitializedSize(u64 v) {
  if (isResident()) return false;
  le::put64(bytes_.data() + a::kInitializedSize, v);
  return true;
}

// Points into bytes_. The setters and encodeRuns refuse resident attributes, so the pointer stays
// good for as long as this attribute lives.
const u8* NtfsAttribute::value() const noexcept {
  return isResident() ? bytes_.data() + le::get16(bytes_.data() + a::kValueOffset) : nullptr;
}
u32 NtfsAttribute::valueLength() const noexcept {
  return isResident() ? le::get32(bytes_.data() + a::kValueLength) : 0;
}

std::vector<u16> NtfsAttribute::name() const {
  std::vector<u16> out;
  const u32 n = bytes_[a::kNameLength];
  const u32 at = le::get16(bytes_.data() + a::kNameOffset);
  for (u32 i = 0; i < n; ++i) out.push_back(le::get16(bytes_.data() + at + 2 * i));
  return out;
}

// Null and "" both mean unnamed: the lengths match at 0 and the loop never touches `ascii`. The
// comparison is case-sensitive.
bool NtfsAttribute::nameIs(const char* ascii) const noexcept {
  const u32 n = bytes_[a::kNameLength];
  const u32 at = le::get16(bytes_.data() + a::kNameOffset);
  const u32 len = ascii ? static_cast<u32>(std::strlen(ascii)) : 0;
  if (n != len) return false;
  for (u32 i = 0; i < n; ++i) {
    if (le::get16(bytes_.data() + at + 2 * i) != static_cast<u8>(ascii[i])) return false;
  }
  return true;
}

// `out` is assigned only after the whole list has decoded, so a failure leaves the caller's runs
// as they were.
bool NtfsAttribute::decodeRuns(NtfsRunVector* out) const {
  if (isResident()) return false;
  const u32 offset = le::get16(bytes_.data() + a::kMappingPairsOffset);
  std::vector<ntfs::Run> runs;
  ntfs::RunDecodeOptions options;
  options.clusterLimit = geometry_->clusterCount();
  if (ntfs::decodeRunList(bytes_.data() + offset, length() - offset, &runs, options) != ntfs::Fault::None) {
    return false;
  }
  *out = NtfsRunVector(runs);
  return true;
}

bool NtfsAttribute::encodeRuns(const NtfsRunVector& runs, bool oldSparseForm, u32 maxLength) {
  if (isResident()) return false;
  const u32 offset = le::get16(bytes_.data() + a::kMappingPairsOffset);
  if (maxLength <= offset) return false;
  // Encoded into a scratch buffer first, so a list that does not fit leaves bytes_ untouched. With
  // the pairs at offset 64 and maxLength 100, the list may take 36 bytes.
  std::vector<u8> pairs(maxLength - offset);
  const u32 n = ntfs::encodeRunListEngine(runs.toRuns(), oldSparseForm, pairs.data(), static_cast<u32>(pairs.size()));
  if (n == 0) return false;
  bytes_.resize(offset + n);
  std::memcpy(bytes_.data() + offset, pairs.data(), n);
  le::put32(bytes_.data() + a::kLength, offset + n);
  const u64 lowest = le::get64(bytes_.data() + a::kLowestVcn);
  // The highest VCN is inclusive: lowest 0 with 10 clusters gives 9. The data, allocated and
  // initialized sizes keep their old values; a caller that changes them uses the setters.
  le::put64(bytes_.data() + a::kHighestVcn, lowest + runs.clusters() - 1);
  return true;
}

Ref<NtfsStream> NtfsAttribute::openStream() const {
  if (isResident()) return NtfsValueStream::create(value(), valueLength());
  NtfsRunVector runs;
  if (!decodeRuns(&runs)) return nullptr;
  return NtfsDataStream::create(geometry_, std::move(runs), dataSize());
}

// ---- record ----

Ref<MftRecord> MftRecord::create(Ref<NtfsGeometry> geometry, u8* image, u32 length, ntfs::Fault* fault) {
  auto fail = [&](ntfs::Fault f) {
    if (fault) *fault = f;
    return Ref<MftRecord>();
  };
  if (!geometry) return fail(ntfs::Fault::Truncated);
  // Must come before anything is read from the image: it also puts back the stride ends that the
  // update sequence replaced, and the copies below are taken from the restored bytes.
  ntfs::Fault f = ntfs::checkFileRecord(image, length);
  if (f != ntfs::Fault::None) return fail(f);
  // The update-sequence array lies after the header fields that a written
  // record's image sets (bytes in use at 24, bytes allocated at 28), and
  // the attributes after the array.
  const u32 usaOffset = le::get16(image + ntfs::rec::kUsaOffset);
  // The array holds 16-bit entries: offset 48 with 3 entries ends at 54, so a first attribute at
  // 56 is accepted.
  const u32 usaEnd = usaOffset + 2u * le::get16(image + ntfs::rec::kUsaCount);
  const u32 first = le::get16(image + ntfs::rec::kFirstAttribute);
  if (usaOffset < 32) return fail(ntfs::Fault::BadUpdateSequence);
  // Guarantees that head_ takes in the whole array, which buildImage needs again, and that copying
  // it does not run past the image.
  if (first < usaEnd || first > length) return fail(ntfs::Fault::BadAttribute);
  Ref<MftRecord> r(new MftRecord(geometry));
  r->head_.assign(image, image + first);
  r->usn_ = le::get16(image + le::get16(image + ntfs::rec::kUsaOffset));
  ntfs::AttributeWalk walk(image, length);
  ntfs::AttributeRef ref;
  while (walk.next(&ref)) {
    Ref<NtfsAttribute> attr = NtfsAttribute::create(geometry, ref.at, ref.length);
    if (!attr) return fail(ntfs::Fault::BadAttribute);
    r->attributes_.push_back(std::move(attr));
  }
  // The walk stops both at the end marker and at a damaged attribute; only the fault tells the two
  // apart.
  if (walk.fault() != ntfs::Fault::None) return fail(walk.fault());
  if (fault) *fault = ntfs::Fault::None;
  return r;
}

// Hands out the record's own attribute, not a copy, so a setter called on the result also changes
// what buildImage writes. Without a name, named attributes of the type are passed over.
Ref<NtfsAttribute> MftRecord::find(u32 type, const char* name) const {
  for (const Ref<NtfsAttribute>& at : attributes_) {
    if (at->type() == type && at->nameIs(name)) return at;
  }
  return nullptr;
}

u32 MftRecord::attributeRoom() const noexcept {
  // The 8 bytes are the 4-byte end marker and its padding to an 8-byte boundary. A 1024-byte
  // record with a 56-byte header leaves 960.
  const u64 used = head_.size() + 8;
  const u32 size = geometry_->recordBytes();
  return used >= size ? 0 : static_cast<u32>(size - used);
}

// Sums the live lengths and takes `attr` out again, so pass the attribute still in the record, not
// its altered copy. With room 960 and lengths 96, 104 and 200, the last may grow to 760.
u32 MftRecord::roomFor(const NtfsAttribute& attr) const noexcept {
  u64 others = 0;
  for (const Ref<NtfsAttribute>& a : attributes_) others += a->length();
  others -= attr.length();
  const u32 room = attributeRoom();
  return others >= room ? 0 : static_cast<u32>(room - others);
}

// A bad index or a null attribute is ignored without notice. Size is not checked here; buildImage
// refuses a record that has grown too large.
void MftRecord::replace(u32 index, Ref<NtfsAttribute> attr) {
  if (index < attributes_.size() && attr) attributes_[index] = std::move(attr);
}

s32 MftRecord::indexOf(const Ref<NtfsAttribute>& attr) const {
  for (u32 i = 0; i < attributes_.size(); ++i) {
    if (attributes_[i] == attr) return static_cast<s32>(i);
  }
  return -1;
}

// On false, `out` may already be partly filled, so its content counts only after true.
bool MftRecord::buildImage(u8* out, u32 length) const {
  if (head_.size() > length) return false;
  std::memset(out, 0, length);
  std::memcpy(out, head_.data(), head_.size());
  u64 pos = head_.size();
  for (const Ref<NtfsAttribute>& at : attributes_) {
    if (pos + at->length() > length) return false;
    at->copyTo(out + pos, static_cast<u32>(length - pos));
    pos += at->length();
  }
  if (pos + 4 > length) return false;
  le::put32(out + pos, ntfs::kAttrEnd);
  pos += 4;
  // Rounds up to a multiple of 8: 420 becomes 424. The padding is already zero from the memset.
  pos = (pos + 7) & ~u64{7};
  if (pos > length) return false;
  le::put32(out + ntfs::rec::kBytesInUse, static_cast<u32>(pos));
  // Has to be last, since it works on the finished image: attribute bytes copied in later would
  // overwrite the stride ends it sets.
  if (usn_ != 0 && ntfs::removeFixups(out, length) != ntfs::Fault::None) return false;
  return true;
}

// ---- $MFT ----

Ref<NtfsMft> NtfsMft::open(Ref<NtfsGeometry> geometry) {
  if (!geometry) return nullptr;
  Ref<NtfsMft> mft(new NtfsMft(geometry));
  const u32 rb = geometry->recordBytes();
  const u32 cb = geometry->clusterBytes();
  // Rounded up to whole clusters: a 1024-byte record in 4096-byte clusters needs 1, a 4096-byte
  // record in 1024-byte clusters needs 4.
  const u32 clusters = (rb + cb - 1) / cb;
  std::vector<u8> image(u64{clusters} * cb);
  for (u32 i = 0; i < clusters; ++i) {
    // No run list is known yet, so the clusters of record 0 are taken to follow one another from
    // the boot sector's position.
    if (!geometry->readClusters(geometry->mftLcn() + i, 1, image.data() + u64{i} * cb)) {
      elog(kLogError)->print("NTFS: $MFT record 0 cannot be read at cluster ").hex().print(geometry->mftLcn() + i).endl();
      return nullptr;
    }
  }
  ntfs::Fault fault;
  Ref<MftRecord> r0 = MftRecord::create(geometry, image.data(), rb, &fault);
  if (!r0) {
    elog(kLogError)->print("NTFS: $MFT record 0 refused: ").print(ntfs::faultText(fault)).endl();
    return nullptr;
  }
  mft->data_ = r0->find(ntfs::kAttrData);
  if (!mft->data_ || mft->data_->isResident()) {
    elog(kLogError)->print("NTFS: $DATA of $MFT missing").endl();
    return nullptr;
  }
  NtfsRunVector runs;
  if (!mft->data_->decodeRuns(&runs)) {
    elog(kLogError)->print("NTFS: run list of $MFT damaged").endl();
    return nullptr;
  }
  mft->stream_ = NtfsDataStream::create(geometry, std::move(runs), mft->data_->dataSize());
  mft->bitmapAttr_ = r0->find(ntfs::kAttrBitmap);
  Ref<NtfsStream> bits = mft->bitmapAttr_ ? mft->bitmapAttr_->openStream() : nullptr;
  if (!bits) {
    elog(kLogError)->print("NTFS: $BITMAP of $MFT missing or damaged").endl();
    return nullptr;
  }
  mft->bitmap_ = NtfsBitmap::create(bits);
  // readRecord uses stream_, bitmapAttr_ and bitmap_, so record 1 can be read only now that all
  // three are set.
  Ref<MftRecord> r1 = mft->readRecord(ntfs::kRecordMftMirr);
  mft->mirrorData_ = r1 ? r1->find(ntfs::kAttrData) : nullptr;
  NtfsRunVector mirrorRuns;
  if (!mft->mirrorData_ || !mft->mirrorData_->decodeRuns(&mirrorRuns)) {
    elog(kLogError)->print("NTFS: $DATA of $MFTMirr missing or damaged").endl();
    return nullptr;
  }
  mft->mirrorStream_ = NtfsDataStream::create(geometry, std::move(mirrorRuns), mft->mirrorData_->dataSize());
  return mft;
}

u64 NtfsMft::recordCount() const {
  // The smaller of the stated size and what the runs back. A 1 MiB size with 128 real clusters of
  // 4096 bytes gives 512 records of 1024 bytes, not 1024.
  const u64 bytes = std::min(stream_->size(), geometry_->clustersToBytes(stream_->runs().realClusters()));
  return bytes / geometry_->recordBytes();
}

u64 NtfsMft::mirrorRecords() const {
  return mirrorStream_ ? mirrorStream_->size() / geometry_->recordBytes() : 0;
}

u64 NtfsMft::bitmapRecords() const { return bitmapAttr_->dataSize() * 8; }

// Does not look at recordCount(), so it can be true for a record that readRecord refuses; the
// defrag survey relies on this to notice records beyond the runs.
bool NtfsMft::inUse(u64 n) { return n < bitmapRecords() && bitmap_->test(n); }

// Null stands alike for a number out of range, a free record, a failed read and a failed check.
// scratch_ and the stream position are shared between calls, so calls must not overlap.
Ref<MftRecord> NtfsMft::readRecord(u64 n) {
  const u32 rb = geometry_->recordBytes();
  if (n >= recordCount()) return nullptr;
  if (n / 8 >= bitmapAttr_->dataSize() || !bitmap_->test(n)) return nullptr;
  scratch_.resize(rb);
  stream_->seek(n * rb);
  if (stream_->read(scratch_.data(), rb) != rb) return nullptr;
  return MftRecord::create(geometry_, scratch_.data(), rb);
}

bool NtfsMft::writeRecord(u64 n, const MftRecord& record) {
  // All ones stands for no record: nothing is written and the call succeeds.
  if (n == kAllOnes64) return true;
  const u32 rb = geometry_->recordBytes();
  if (n >= recordCount()) return false;
  // The image is complete before the first write, so a record that does not fit leaves the disk
  // unchanged.
  std::vector<u8> image(rb);
  if (!record.buildImage(image.data(), rb)) {
    elog(kLogError)->print("NTFS: record ").hex().print(n).print(" does not fit its attributes").endl();
    return false;
  }
  stream_->seek(n * rb);
  if (stream_->write(image.data(), rb) != rb) {
    elog(kLogError)->print("NTFS: record ").hex().print(n).print(" could not be written").endl();
    return false;
  }
  // The mirror must stay equal to the first records of $MFT, as many as it
  // holds, or other drivers refuse the volume.
  if (n < mirrorRecords()) {
    // $MFT has already been written here, so false from this step leaves the new record there with
    // the mirror behind it.
    mirrorStream_->seek(n * rb);
    if (mirrorStream_->write(image.data(), rb) != rb) {
      elog(kLogError)->print("NTFS: record ").hex().print(n).print(" could not be written to $MFTMirr").endl();
      return false;
    }
  }
  return true;
}

// `name` must not be null. Free records also end the search, because readRecord gives null for
// them. Of each record, just the first unnamed $FILE_NAME attribute is compared.
Ref<MftRecord> NtfsMft::findByName(const char* name, u64* number) {
  const u32 len = static_cast<u32>(std::strlen(name));
  for (u64 n = 0;; ++n) {
    Ref<MftRecord> r = readRecord(n);
    if (!r) return nullptr;
    Ref<NtfsAttribute> fn = r->find(ntfs::kAttrFileName);
    if (!fn || !fn->isResident() || fn->valueLength() < 66) continue;
    const u8* v = fn->value();
    const u32 chars = v[64];
    // The name's 16-bit units start at byte 66, with their count at byte 64: "$Boot" has 5, so the
    // value must hold at least 76 bytes.
    if (chars != len || 66u + 2u * chars > fn->valueLength()) continue;
    bool same = true;
    for (u32 i = 0; i < chars && same; ++i) same = le::get16(v + 66 + 2 * i) == static_cast<u8>(name[i]);
    if (same) {
      if (number) *number = n;
      return r;
    }
  }
}

}  // namespace Orvane14::ntfsmodel
