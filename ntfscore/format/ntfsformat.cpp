/*
 * Checks, decodes and encodes NTFS structures in buffers the caller owns, and keeps no state
 * between calls apart from the position of an attribute walk. A file record has to pass
 * checkFileRecord before its attributes are walked, because until then the last two bytes of each
 * stride hold the sequence number instead of data; removeFixups puts the record back into its disk
 * form. Run lists are decoded into a vector of runs, which can be searched, split and merged and
 * then encoded again. Decoders report damage as a Fault, while the run list encoders and the chunk
 * compressor answer 0 when the result does not fit.
 */
#include "ntfscore/format/ntfsformat.h"

#include <algorithm>
#include <cstring>

namespace Orvane14::ntfs {

const char* faultText(Fault f) noexcept {
  switch (f) {
    case Fault::None: return "no fault";
    case Fault::Truncated: return "structure runs past its buffer";
    case Fault::BadMagic: return "bad magic";
    case Fault::NotInUse: return "record not in use";
    case Fault::BadUpdateSequence: return "bad update sequence header";
    case Fault::BadStride: return "stride end differs from the update sequence number";
    case Fault::BadAttribute: return "attribute length or offset out of bounds";
    case Fault::BadRunList: return "damaged run list";
    case Fault::BadCompressed: return "damaged compressed chunk";
    case Fault::NoRoom: return "encoded data does not fit";
  }
  return "unknown fault";
}

// ---- boot sector ----

bool decodeBootSector(const u8* data, u32 length, BootInfo* out) noexcept {
  if (!data || length < 56) return false;
  if (std::memcmp(data + boot::kOemId, "NTFS    ", 8) != 0) return false;
  const u32 bps = le::get16(data + boot::kBytesPerSector);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
  const u32 spc = data[boot::kSectorsPerCluster];
  // A power of two has a single bit set: 8 & 7 is 0 and passes, 6 & 5 is 4 and is refused.
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) return false;
  if (out) {
    *out = BootInfo{};
    out->bytesPerSector = bps;
    out->sectorsPerCluster = spc;
    out->totalSectors = le::get64(data + boot::kTotalSectors);
    out->mftLcn = le::get64(data + boot::kMftLcn);
    // Shorter buffers are accepted. Fields past their end keep the BootInfo defaults, because *out
    // was reset first.
    if (length >= 64) out->mftMirrLcn = le::get64(data + boot::kMftMirrLcn);
    // The sign has to survive, since recordBytesOf reads a negative value in a different unit.
    if (length > 64) out->clustersPerRecord = static_cast<s8>(data[boot::kClustersPerRecord]);
    if (length > 68) out->clustersPerIndex = static_cast<s8>(data[boot::kClustersPerIndex]);
  }
  return true;
}

// A size byte of 0 or more counts clusters, a negative one is a power of two in bytes: 1 with
// 4096-byte clusters gives 4096, and -10 gives 1 << 10 = 1024. The answer is 0 for a size that is
// no power of two or lies outside 512 to 65536.
u32 recordBytesOf(s8 sizeByte, u32 clusterBytes) noexcept {
  u64 bytes;
  if (sizeByte >= 0) {
    bytes = static_cast<u64>(sizeByte) * clusterBytes;
  } else {
    // Widened before negating, so that -128 becomes 128 and is refused by the next line instead of
    // overflowing.
    const u32 shift = static_cast<u32>(-static_cast<s32>(sizeByte));
    if (shift > 16) return 0;
    bytes = u64{1} << shift;
  }
  if (bytes < 512 || bytes > 65536 || (bytes & (bytes - 1)) != 0) return 0;
  return static_cast<u32>(bytes);
}

// ---- update sequence ----

Fault checkUpdateSequence(const u8* record, u32 length) noexcept {
  if (!record || length < 8) return Fault::Truncated;
  const u32 offset = le::get16(record + rec::kUsaOffset);
  // The count includes the sequence number itself, so 3 covers two strides. A smaller count than
  // the record has strides is accepted, and then just the first count - 1 strides are handled.
  const u32 count = le::get16(record + rec::kUsaCount);
  if (offset == 0 || count == 0 || (offset & 1) != 0) return Fault::BadUpdateSequence;
  // One element per stride plus the sequence number; strides wholly inside.
  if (count - 1 > length / kStrideBytes) return Fault::BadUpdateSequence;
  // The array must sit before the first stride end it protects, or the
  // fix-ups would overwrite it.
  if (u64{offset} + 2u * count > kStrideBytes - 2 || u64{offset} + 2u * count > length) {
    return Fault::BadUpdateSequence;
  }
  return Fault::None;
}

// Works in two passes, so a record that fails with BadStride is left unchanged. With acceptZero, a
// sequence number of 0 skips the comparison, but the saved bytes are still copied back.
Fault applyFixups(u8* record, u32 length, bool acceptZero) noexcept {
  Fault f = checkUpdateSequence(record, length);
  if (f != Fault::None) return f;
  const u32 offset = le::get16(record + rec::kUsaOffset);
  const u32 count = le::get16(record + rec::kUsaCount);
  const u16 usn = le::get16(record + offset);
  const bool check = !(acceptZero && usn == 0);
  if (check) {
    for (u32 i = 1; i < count; ++i) {
      if (le::get16(record + kStrideBytes * i - 2) != usn) return Fault::BadStride;
    }
  }
  for (u32 i = 1; i < count; ++i) {
    std::memcpy(record + kStrideBytes * i - 2, record + offset + 2 * i, 2);
  }
  return Fault::None;
}

// The inverse of applyFixups, for a record whose stride ends hold real data. Calling it twice in a
// row would save the sequence number as if it were data and lose the real bytes.
Fault removeFixups(u8* record, u32 length) noexcept {
  Fault f = checkUpdateSequence(record, length);
  if (f != Fault::None) return f;
  const u32 offset = le::get16(record + rec::kUsaOffset);
  const u32 count = le::get16(record + rec::kUsaCount);
  // A new number for each write lets a reader notice strides left over from the previous one.
  // 0xFFFE moves on to 1, and so does 0xFFFF.
  u16 usn = static_cast<u16>(le::get16(record + offset) + 1);
  // 0 would read as "written without fix-ups"; 0xFFFF is never used.
  if (usn == 0 || usn == 0xFFFF) usn = 1;
  le::put16(record + offset, usn);
  for (u32 i = 1; i < count; ++i) {
    u8* end = record + kStrideBytes * i - 2;
    // The real bytes must be saved before the stamp below overwrites them.
    std::memcpy(record + offset + 2 * i, end, 2);
    le::put16(end, usn);
  }
  return Fault::None;
}

// Changes the record in place once the magic and the in-use flag are accepted. Run it once per
// read: afterwards the stride ends hold data, which a second call would compare with the sequence
// number.
Fault checkFileRecord(u8* record, u32 length) noexcept {
  if (!record || length < rec::kHeaderBytes) return Fault::Truncated;
  if (std::memcmp(record, "FILE", 4) != 0) return Fault::BadMagic;
  if ((le::get16(record + rec::kFlags) & rec::kFlagInUse) == 0) return Fault::NotInUse;
  return applyFixups(record, length, true);
}

// ---- attributes ----

Fault checkAttribute(const u8* p, u32 available, AttributeRef* out) noexcept {
  if (available < sizeof(AttributeHeader)) return Fault::BadAttribute;
  AttributeRef a;
  a.at = p;
  a.type = le::get32(p + attr::kType);
  a.length = le::get32(p + attr::kLength);
  a.nonResident = p[attr::kNonResident] != 0;
  a.nameLength = p[attr::kNameLength];
  a.nameOffset = le::get16(p + attr::kNameOffset);
  a.flags = le::get16(p + attr::kFlags);
  a.id = le::get16(p + attr::kId);
  const u32 header = a.nonResident ? attr::kNonResidentHeaderBytes : attr::kResidentHeaderBytes;
  // Also covers the reads below: the fields of the longer non-resident header are touched only
  // once the attribute is known to hold that header and to lie within the available bytes.
  if (a.length < header || a.length > available) return Fault::BadAttribute;
  if (a.nameLength != 0 && u64{a.nameOffset} + 2u * a.nameLength > a.length) return Fault::BadAttribute;
  if (a.nonResident) {
    a.valueOffset = le::get16(p + attr::kMappingPairsOffset);
    if (a.valueOffset < attr::kNonResidentHeaderBytes || a.valueOffset > a.length) return Fault::BadAttribute;
    // For a non-resident attribute the value is the run list, taken up to the attribute's end, so
    // it can include padding after the terminator.
    a.valueLength = a.length - a.valueOffset;
  } else {
    a.valueOffset = le::get16(p + attr::kValueOffset);
    a.valueLength = le::get32(p + attr::kValueLength);
    // Compared by subtraction so that a huge length cannot wrap: with length 0x60 and offset 0x18,
    // up to 0x48 bytes are allowed.
    if (a.valueOffset > a.length || a.valueLength > a.length - a.valueOffset) return Fault::BadAttribute;
  }
  if (out) *out = a;
  return Fault::None;
}

// Writes only the fields named here. The non-resident byte, the flags and the high byte of each
// name unit keep what the buffer held, so the header and name area must be zeroed beforehand. The
// caller also picks a value offset that lies behind the name.
void putResidentHeader(u8* h, u32 type, u32 length, const char* name, u32 nameLength, u32 valueOffset,
                       u32 valueLength, u16 id, bool indexed) noexcept {
  le::put32(h + attr::kType, type);
  le::put32(h + attr::kLength, length);
  h[attr::kNameLength] = static_cast<u8>(nameLength);
  le::put16(h + attr::kNameOffset, static_cast<u16>(nameLength ? attr::kResidentHeaderBytes : 0));
  le::put16(h + attr::kId, id);
  le::put32(h + attr::kValueLength, valueLength);
  le::put16(h + attr::kValueOffset, static_cast<u16>(valueOffset));
  h[attr::kIndexed] = indexed ? 1 : 0;
  for (u32 i = 0; i < nameLength; ++i) h[attr::kResidentHeaderBytes + 2 * i] = static_cast<u8>(name[i]);
}

AttributeWalk::AttributeWalk(const u8* record, u32 length) noexcept
    : record_(record), length_(length), pos_(0) {
  if (!record || length < rec::kHeaderBytes) {
    fault_ = Fault::Truncated;
    done_ = true;
    return;
  }
  pos_ = le::get16(record + rec::kFirstAttribute);
  // Refusing a start past the end keeps length_ - pos_ in next() from wrapping.
  if (pos_ < 24 || pos_ > length) {
    fault_ = Fault::BadAttribute;
    done_ = true;
  }
}

// Answers false both at the end and on damage; fault_ tells the two apart. Once done_ is set,
// further calls keep answering false.
bool AttributeWalk::next(AttributeRef* out) noexcept {
  if (done_) return false;
  // Room for the type code of the end marker at least.
  if (length_ - pos_ < 4) {
    done_ = true;
    return false;
  }
  const u8* p = record_ + pos_;
  if (le::get32(p) == kAttrEnd) {
    done_ = true;
    return false;
  }
  AttributeRef a;
  Fault f = checkAttribute(p, length_ - pos_, &a);
  if (f != Fault::None) {
    fault_ = f;
    done_ = true;
    return false;
  }
  a.offset = pos_;
  // The checked length is at least a header and at most the bytes left, so the walk moves forward
  // and cannot pass length_.
  pos_ += a.length;
  if (out) *out = a;
  return true;
}

// Compares unit by unit without folding case; a count of 0 matches an unnamed attribute. The name
// offset must already have passed checkAttribute.
bool attributeNameIs(const AttributeRef& a, const u16* units, u32 count) noexcept {
  if (a.nameLength != count) return false;
  for (u32 i = 0; i < count; ++i) {
    if (le::get16(a.at + a.nameOffset + 2 * i) != units[i]) return false;
  }
  return true;
}

// ---- run lists ----

Fault decodeRunList(const u8* p, u32 length, std::vector<Run>* out, const RunDecodeOptions& options) noexcept {
  if (!out) return Fault::BadRunList;
  // On a fault, the runs decoded before the damage stay in *out.
  out->clear();
  u64 previous = 0;
  u64 vcns = 0;
  u32 pos = 0;
  for (;;) {
    if (pos >= length) {
      return options.endWithoutTerminator ? Fault::None : Fault::BadRunList;
    }
    // The low half of the header sizes the length field, the high half the signed delta from the
    // previous LCN. Bytes 21 08 00 10 give 8 clusters at 0x1000; 11 04 F8 after them gives 4
    // clusters at 0x1000 - 8 = 0xFF8.
    const u8 header = p[pos++];
    if (header == 0) return Fault::None;
    const u32 lengthBytes = header & 0x0F;
    const u32 offsetBytes = header >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8) return Fault::BadRunList;
    if (lengthBytes + offsetBytes > length - pos) return Fault::BadRunList;
    u64 count = 0;
    for (u32 i = 0; i < lengthBytes; ++i) count |= static_cast<u64>(p[pos + i]) << (8 * i);
    pos += lengthBytes;
    // A length with its top bit set is negative in every reader's eyes.
    if (count == 0 || count > (u64{1} << 62)) return Fault::BadRunList;
    // Bounding the total as well keeps later sums of run lengths, as in runStarts, from
    // overflowing.
    if (__builtin_add_overflow(vcns, count, &vcns) || vcns > (u64{1} << 62)) return Fault::BadRunList;
    Run r;
    r.length = count;
    if (offsetBytes == 0) {
      // Only a filler value. previous stays as it is, so the next delta still counts from the last
      // stored position.
      r.lcn = previous;
      r.sparse = true;
    } else {
      // Sign extension: a delta whose top byte has its high bit set starts as all ones, and the
      // loop replaces the low bytes. F8 becomes -8.
      u64 delta = (p[pos + offsetBytes - 1] & 0x80) ? kAllOnes64 : 0;
      for (u32 i = 0; i < offsetBytes; ++i) {
        delta &= ~(u64{0xFF} << (8 * i));
        delta |= static_cast<u64>(p[pos + i]) << (8 * i);
      }
      pos += offsetBytes;
      // Two's-complement addition; the result is judged below.
      const u64 lcn = previous + delta;
      // The old sparse form stores LCN -1 explicitly and moves the base with it, so a following
      // delta of 0x1001 leads to LCN 0x1000.
      if (lcn == kAllOnes64) {
        r.lcn = lcn;
        r.sparse = true;
      } else {
        // Wrapping past 0 or past the top is damage, not a position; after
        // an old-form sparse run the base is all ones and every real LCN
        // wraps from there by design.
        const s64 signedDelta = static_cast<s64>(delta);
        if (previous != kAllOnes64 &&
            ((signedDelta < 0 && lcn > previous) || (signedDelta > 0 && lcn < previous))) {
          return Fault::BadRunList;
        }
        if (options.clusterLimit != kAllOnes64 &&
            (lcn >= options.clusterLimit || count > options.clusterLimit - lcn)) {
          return Fault::BadRunList;
        }
        r.lcn = lcn;
      }
      previous = lcn;
    }
    out->push_back(r);
  }
}

namespace {

// Bytes that hold `v` as an unsigned number whose top bit is clear.
u32 unsignedBytes(u64 v) noexcept {
  // 0x7F fits in one byte, 0x80 needs two because its top bit would read as a sign. The loop stops
  // at 8 bytes even for larger values.
  u32 n = 1;
  while (n < 8 && (v >> (8 * n - 1)) != 0) ++n;
  return n;
}

// Bytes that hold `v` in two's complement, sign included.
u32 signedBytes(s64 v) noexcept {
  u32 n = 1;
  // -128 to 127 take one byte, 128 and -129 take two. Eight bytes are the fallback without a test,
  // which avoids shifting into the sign bit.
  while (n < 8) {
    const s64 lo = -(s64{1} << (8 * n - 1));
    const s64 hi = (s64{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) break;
    ++n;
  }
  return n;
}

void putBytes(u8* out, u64 v, u32 n) noexcept {
  for (u32 i = 0; i < n; ++i) out[i] = static_cast<u8>(v >> (8 * i));
}

// One mapping pair: the header byte of both field sizes, `lb` bytes of the
// length, `ob` bytes of the delta. Answers the bytes written.
u32 putPair(u8* out, u64 length, u32 lb, u64 delta, u32 ob) noexcept {
  out[0] = static_cast<u8>((ob << 4) | lb);
  putBytes(out + 1, length, lb);
  putBytes(out + 1 + lb, delta, ob);
  return 1 + lb + ob;
}

}  // namespace

// Differs from encodeRunList in three ways: deltas are sized by magnitude, sparse runs can take
// the old form with LCN -1, and the result is padded with zeros to a multiple of 8 bytes. It is
// all or nothing, with 0 for lack of room.
u32 encodeRunListEngine(const std::vector<Run>& runs, bool oldSparseForm, u8* out, u32 capacity) noexcept {
  u32 pos = 0;
  u64 previous = 0;
  for (const Run& r : runs) {
    const u32 lb = unsignedBytes(r.length);
    u32 ob = 0;
    u64 delta = 0;
    if (!r.sparse || oldSparseForm) {
      const u64 lcn = r.sparse ? kAllOnes64 : r.lcn;
      delta = lcn - previous;
      const s64 sd = static_cast<s64>(delta);
      // Adding 1 before negating avoids overflow for the lowest s64. A delta of -128 has magnitude
      // 128 and so takes two bytes here, where signedBytes would give one.
      const u64 magnitude = sd < 0 ? static_cast<u64>(-(sd + 1)) + 1 : static_cast<u64>(sd);
      ob = unsignedBytes(magnitude);
      // A magnitude that fills the top bit of its bytes needs one more for
      // the sign; unsignedBytes already keeps the top bit clear.
      previous = lcn;
    }
    if (u64{pos} + 1 + lb + ob > capacity) return 0;
    pos += putPair(out + pos, r.length, lb, delta, ob);
  }
  if (pos >= capacity) return 0;
  out[pos++] = 0;
  while (pos % 8 != 0) {
    if (pos >= capacity) return 0;
    out[pos++] = 0;
  }
  return pos;
}

// Encodes as many runs as fit, starting at index from, and reports their number in *taken. The
// base starts at 0 again, so each piece can be decoded on its own. With room for the terminator
// alone it answers 1 and takes no run, so callers must look at *taken as well.
u32 encodeRunList(const std::vector<Run>& runs, size_t from, u8* out, u32 capacity, size_t* taken) noexcept {
  u32 pos = 0;
  u64 previous = 0;
  size_t i = from;
  for (; i < runs.size(); ++i) {
    const Run& r = runs[i];
    const u32 lb = unsignedBytes(r.length);
    u32 ob = 0;
    u64 delta = 0;
    if (!r.sparse) {
      delta = r.lcn - previous;
      // Even a delta of 0 gets one byte, because a pair without offset bytes means a sparse run.
      ob = signedBytes(static_cast<s64>(delta));
    }
    // The terminator must still fit after this run.
    if (u64{pos} + 1 + lb + ob + 1 > capacity) break;
    if (!r.sparse) previous = r.lcn;
    pos += putPair(out + pos, r.length, lb, delta, ob);
  }
  *taken = i - from;
  if (pos >= capacity) return 0;
  out[pos++] = 0;
  return pos;
}

u32 encodeRunList(const std::vector<Run>& runs, u8* out, u32 capacity) noexcept {
  size_t taken = 0;
  const u32 n = encodeRunList(runs, 0, out, capacity, &taken);
  // A partial encoding counts as failure, although out has then been written to.
  return taken == runs.size() ? n : 0;
}

// ---- run vectors ----

std::vector<u64> runStarts(const std::vector<Run>& runs) {
  std::vector<u64> starts;
  starts.reserve(runs.size());
  u64 at = 0;
  for (const Run& r : runs) {
    // Lengths 4, 0 and 3 give starts 0, 4 and 4. Rebuild the vector after changing the runs:
    // findRun checks only that the sizes match.
    starts.push_back(at);
    at += r.length;
  }
  return starts;
}

// Answers the index of the run holding vcn, or runs.size() if there is none. With matching starts
// it searches by halves, otherwise it adds up lengths from the front.
size_t findRun(const std::vector<Run>& runs, u64 vcn, u64* offsetInRun, const std::vector<u64>* starts) noexcept {
  *offsetInRun = 0;
  if (starts && starts->size() == runs.size()) {
    // The last run starting at or before `vcn`; runs of no clusters share
    // their start with the next run and are passed over.
    auto it = std::upper_bound(starts->begin(), starts->end(), vcn);
    if (it == starts->begin()) return runs.size();
    const size_t i = static_cast<size_t>(it - starts->begin() - 1);
    if (vcn - (*starts)[i] >= runs[i].length) return runs.size();
    *offsetInRun = vcn - (*starts)[i];
    return i;
  }
  u64 at = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    // The break below keeps at from passing vcn, so the subtraction cannot wrap. An empty run
    // never matches.
    if (vcn - at < runs[i].length) {
      *offsetInRun = vcn - at;
      return i;
    }
    at += runs[i].length;
    if (at > vcn) break;
  }
  return runs.size();
}

// Makes a run begin at vcn and answers its index. Splitting 10 clusters at LCN 100 at vcn 4 leaves
// 4 at 100 and 6 at 104, and answers 1. On an existing boundary or past the end nothing changes.
size_t splitRunsAt(std::vector<Run>* runs, u64 vcn) {
  u64 off = 0;
  const size_t i = findRun(*runs, vcn, &off);
  if (i == runs->size() || off == 0) return i;
  Run tail = (*runs)[i];
  tail.length -= off;
  if (!tail.sparse) tail.lcn += off;
  (*runs)[i].length = off;
  runs->insert(runs->begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
  return i + 1;
}

void mergeRuns(std::vector<Run>* runs) {
  std::vector<Run> out;
  out.reserve(runs->size());
  for (const Run& r : *runs) {
    if (r.length == 0) continue;
    if (!out.empty()) {
      Run& last = out.back();
      // Sparse neighbours join whatever LCN they carry; stored ones must touch on disk, as 4
      // clusters at 100 and 6 at 104 do.
      if ((last.sparse && r.sparse) || (!last.sparse && !r.sparse && last.lcn + last.length == r.lcn)) {
        last.length += r.length;
        continue;
      }
    }
    out.push_back(r);
  }
  runs->swap(out);
}

// ---- attribute list ----

Fault decodeAttributeList(const u8* p, u32 length, std::vector<AttributeListEntry>* out) {
  out->clear();
  for (u32 pos = 0; pos + alist::kEntryMin <= length;) {
    const u8* e = p + pos;
    const u32 len = le::get16(e + alist::kLength);
    // The minimum length guarantees progress, and the upper bound keeps the entry inside the list.
    // A tail shorter than a minimal entry ends the loop without a fault.
    if (len < alist::kEntryMin || len > length - pos) return Fault::BadAttribute;
    const u32 nameLength = e[alist::kNameLength], nameOffset = e[alist::kNameOffset];
    if (nameLength && (nameOffset < alist::kName || nameOffset + 2 * nameLength > len)) return Fault::BadAttribute;
    AttributeListEntry x;
    x.type = le::get32(e + alist::kType);
    x.lowestVcn = le::get64(e + alist::kLowestVcn);
    x.reference = le::get64(e + alist::kReference);
    x.id = le::get16(e + alist::kId);
    for (u32 i = 0; i < nameLength; ++i) x.name.push_back(le::get16(e + nameOffset + 2 * i));
    out->push_back(std::move(x));
    pos += len;
  }
  return Fault::None;
}

std::vector<u8> encodeAttributeList(const std::vector<AttributeListEntry>& entries) {
  std::vector<u8> out;
  for (const AttributeListEntry& x : entries) {
    // The length field is one byte, so longer names are cut to 255 units.
    const size_t nameLength = std::min<size_t>(x.name.size(), 255);
    // Rounded up to 8 bytes: with names starting at byte 26, four units end at 34 and the entry
    // takes 40.
    const u32 len = static_cast<u32>((alist::kName + 2 * nameLength + 7) & ~size_t{7});
    const size_t at = out.size();
    out.resize(at + len, 0);
    // Taken only after the resize, which may move the buffer.
    u8* e = out.data() + at;
    le::put32(e + alist::kType, x.type);
    le::put16(e + alist::kLength, static_cast<u16>(len));
    e[alist::kNameLength] = static_cast<u8>(nameLength);
    e[alist::kNameOffset] = static_cast<u8>(alist::kName);
    le::put64(e + alist::kLowestVcn, x.lowestVcn);
    le::put64(e + alist::kReference, x.reference);
    le::put16(e + alist::kId, x.id);
    for (size_t i = 0; i < nameLength; ++i) le::put16(e + alist::kName + 2 * i, x.name[i]);
  }
  return out;
}

// Order by type, name, lowest VCN, record and id. Names compare by code unit without case folding,
// and later keys matter only when the earlier ones are equal.
bool attributeListBefore(const AttributeListEntry& a, const AttributeListEntry& b) noexcept {
  if (a.type != b.type) return a.type < b.type;
  if (a.name != b.name) return a.name < b.name;
  if (a.lowestVcn != b.lowestVcn) return a.lowestVcn < b.lowestVcn;
  if (a.record() != b.record()) return a.record() < b.record();
  return a.id < b.id;
}

// ---- LZNT1 ----

namespace {

// Bits of a back-reference's length at `pos` bytes into its chunk: the
// further in, the more bits the displacement takes.
u32 lengthBitsAt(u32 pos) noexcept {
  u32 bits = 12;
  // Positions 0 to 16 leave 12 length bits, 17 to 32 leave 11, and at 4096 there are 4. The test
  // of pos keeps the wrapped pos - 1 at position 0 from being used.
  for (u32 q = pos - 1; pos > 0 && q >= 0x10; q >>= 1) --bits;
  return bits;
}

// One compressed chunk of `size` bytes into at most `room` bytes of `out`;
// the output length in `written`.
Fault decompressChunk(const u8* in, u32 size, u8* out, u32 room, u32* written) noexcept {
  u32 ip = 0;
  u32 op = 0;
  while (ip < size) {
    const u8 flags = in[ip++];
    for (u32 bit = 0; bit < 8 && ip < size; ++bit) {
      if ((flags & (1u << bit)) == 0) {
        if (op >= room) return Fault::BadCompressed;
        out[op++] = in[ip++];
        continue;
      }
      if (size - ip < 2) return Fault::BadCompressed;
      const u16 token = le::get16(in + ip);
      ip += 2;
      // The split between displacement and length follows how far into
      // the chunk the output already is.
      const u32 lengthBits = lengthBitsAt(op);
      // At output position 20 there are 11 length bits, so token 0x0801 copies 1 + 3 = 4 bytes
      // from 1 + 1 = 2 bytes back.
      const u32 lengthMask = (1u << lengthBits) - 1;
      const u32 copy = (token & lengthMask) + 3;
      const u32 back = (static_cast<u32>(token) >> lengthBits) + 1;
      // out begins at this chunk, so a reference can't reach into the chunk before it.
      if (back > op) return Fault::BadCompressed;
      if (copy > room - op) return Fault::BadCompressed;
      // Overlapping copies repeat the pattern byte by byte.
      for (u32 k = 0; k < copy; ++k, ++op) out[op] = out[op - back];
    }
  }
  *written = op;
  return Fault::None;
}

}  // namespace

// Compresses one chunk of at most 4096 bytes and answers the payload size, without the two-byte
// chunk header. 0 means the result would exceed the limit, or that the input was empty; out needs
// room for 4094 bytes.
u32 lznt1CompressChunk(const u8* in, u32 n, u8* out) {
  constexpr u32 kHash = 1u << 12;
  // Hash chains over three-byte sequences: head holds the newest position for a hash, prev leads
  // to older ones. Collisions do no harm, since candidates are compared byte by byte.
  std::vector<s32> head(kHash, -1), prev(n, -1);
  auto hash = [&](u32 i) { return ((u32{in[i]} << 8) ^ (u32{in[i + 1]} << 4) ^ in[i + 2]) & (kHash - 1); };
  u32 o = 0, i = 0;
  // With its header such a chunk stays within 4096 bytes, and its size field stays below 0xFFF,
  // which lznt1Decompress takes as stored.
  const u32 limit = 4094;
  while (i < n) {
    if (o + 1 > limit) return 0;
    const u32 flagAt = o++;
    u8 flags = 0;
    for (u32 bitN = 0; bitN < 8 && i < n; ++bitN) {
      // The input position here equals the decoder's output position, so both sides split the
      // token alike.
      const u32 shift = lengthBitsAt(i), mask = (1u << shift) - 1;
      u32 bestLen = 0, bestPos = 0;
      if (i >= 3 && i + 2 < n) {
        // The farthest distance the displacement bits can express: at position 20, 16 - 11 = 5
        // bits reach 32 bytes back.
        const u32 window = 1u << (16 - shift);
        const u32 lo = i > window ? i - window : 0;
        s32 cand = head[hash(i)];
        for (u32 depth = 0; cand >= 0 && static_cast<u32>(cand) >= lo && depth < 64; ++depth) {
          const u32 c = static_cast<u32>(cand);
          if (c + 3 <= i) {
            u32 len = 0;
            while (i + len < n && len < mask + 3 && in[c + len] == in[i + len]) ++len;
            // Chains run from new to old, so among equal lengths the nearest candidate wins. The
            // depth limit bounds the search on repetitive input.
            if (len >= 3 && len > bestLen) {
              bestLen = len;
              bestPos = c;
            }
          }
          cand = prev[c];
        }
      }
      const u32 step = bestLen >= 3 ? bestLen : 1;
      if (bestLen >= 3) {
        if (o + 2 > limit) return 0;
        const u16 token = static_cast<u16>(((i - bestPos - 1) << shift) | ((bestLen - 3) & mask));
        le::put16(out + o, token);
        o += 2;
        flags |= static_cast<u8>(1u << bitN);
      } else {
        if (o + 1 > limit) return 0;
        out[o++] = in[i];
      }
      // Positions covered by a match are entered too, so later matches can start inside it. The
      // last two bytes are skipped because the hash reads three.
      for (u32 j = 0; j < step; ++j, ++i) {
        if (i + 2 < n) {
          const u32 h = hash(i);
          prev[i] = head[h];
          head[h] = static_cast<s32>(i);
        }
      }
    }
    // The flag byte goes into the slot reserved ahead of its items, once it is known which of them
    // are references.
    out[flagAt] = flags;
  }
  return o;
}

Fault lznt1Decompress(const u8* in, u32 inLength, u8* out, u32 outCapacity, u32* produced) noexcept {
  u32 ip = 0;
  u32 op = 0;
  while (inLength - ip >= 2) {
    const u16 header = le::get16(in + ip);
    if (header == 0) break;
    const u32 size = (header & 0x0FFF) + 1;  // bytes after the header
    ip += 2;
    if (size > inLength - ip) return Fault::BadCompressed;
    if (op >= outCapacity) return Fault::BadCompressed;
    // Each chunk fills 4096 bytes of output, or what is left of the capacity in the last one.
    const u32 room = outCapacity - op < kLznt1ChunkBytes ? outCapacity - op : kLznt1ChunkBytes;
    if ((header & 0x0FFF) == 0x0FFF || (header & 0x8000) == 0) {
      // Stored: the chunk's bytes as they are.
      if (size > room) return Fault::BadCompressed;
      std::memcpy(out + op, in + ip, size);
      // A short chunk is padded with zeros so that the next one starts at its own boundary;
      // *produced includes this padding.
      if (size < room) std::memset(out + op + size, 0, room - size);
    } else {
      u32 written = 0;
      Fault f = decompressChunk(in + ip, size, out + op, room, &written);
      if (f != Fault::None) return f;
      if (written < room) std::memset(out + op + written, 0, room - written);
    }
    ip += size;
    op += room;
  }
  if (produced) *produced = op;
  return Fault::None;
}

}  // namespace Orvane14::ntfs
