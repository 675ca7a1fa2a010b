/*
 * Saves and loads a stream descriptor as a run of records, each a 32-bit tag, a 32-bit length and
 * that many bytes. save() writes the plain fields first, then the object set, whose size has to be
 * measured before its header can be written, and the end record last. load() accepts records in
 * whatever order they come, fills a separate descriptor and copies the result over only after the
 * whole run has been read. The end record ties the two together: a run without it still loads, but
 * counts as an incomplete stream.
 */
#include "imaging/format/streamdescriptor.h"

#include <algorithm>
#include <cstring>

#include "engine/enginelog.h"
#include "imaging/format/imageheader.h"

namespace Orvane14 {

namespace {
constexpr u32 kSkipPiece = 256;

bool fail(const char* why) {
  elog(kLogError)->print(why).endl();
  return false;
}

// Reads and drops `n` bytes; false when the stream ends first.
bool skip(InStrm& in, u32 n) {
  u8 scratch[kSkipPiece];
  while (n > 0) {
    u32 got = in.read(scratch, std::min(n, kSkipPiece));
    // A claim of more than n would make the subtraction below wrap around, so it counts as a
    // failure like an early end.
    if (got == 0 || got > n) return false;
    n -= got;
  }
  return true;
}

bool writeU64(u32 tag, u64 v, const Ref<OutStrm>& out) {
  u8 b[8];
  le::put64(b, v);
  return writeTag(tag, b, sizeof b, out);
}
}  // namespace

Ref<StreamDescriptor> StreamDescriptor::create() { return Ref<StreamDescriptor>(new StreamDescriptor(nullptr)); }

Ref<StreamDescriptor> StreamDescriptor::create(Ref<String> name) {
  return Ref<StreamDescriptor>(new StreamDescriptor(std::move(name)));
}

void StreamDescriptor::setHeader(const Ref<ImageHeader>& header) { header_ = header; }

Ref<Serializable> StreamDescriptor::filter(u32) { return nullptr; }

u32 StreamDescriptor::originalSectorSize() {
  // The link is weak, so lock() gives null both when no header was set and when the header is
  // already gone; both fall back to 512.
  Ref<ImageHeader> h = header_.lock();
  return h ? h->originalSectorSize() : 512;
}

void StreamDescriptor::setUnreadable(UnreadableBlocks u) {
  if (u.ranges.size() > kMaxUnreadableRanges) u.ranges.resize(kMaxUnreadableRanges);
  unreadable_ = std::move(u);
}

bool StreamDescriptor::save(Ref<OutStrm> out) {
  if (!out) return false;
  bool ok = true;
  const u32 nameLength = name_ ? name_->length() : 0;
  ok &= writeTag(kDescName, name_ ? name_->c_str() : nullptr, nameLength, out);
  ok &= writeU64(kDescStart, start_, out);
  ok &= writeU64(kDescLength, length_, out);
  ok &= writeU64(kDescBlockCount, blockCount_, out);
  u8 type[4];
  le::put32(type, streamType_);
  ok &= writeTag(kDescStreamType, type, sizeof type, out);
  ok &= writeU64(kDescHighestBlock, highestBlock_, out);
  if (unreadable_.count != 0) {
    const u32 n = static_cast<u32>(std::min<size_t>(unreadable_.ranges.size(), kMaxUnreadableRanges));
    std::vector<u8> rec(kUnreadableHeadBytes + size_t{n} * kUnreadableRangeBytes);
    UnreadableHead head;
    le::put64(head.count, unreadable_.count);
    le::put32(head.ranges, n);
    std::memcpy(rec.data(), &head, sizeof head);
    for (u32 i = 0; i < n; ++i) {
      UnreadableRange r;
      le::put64(r.first, unreadable_.ranges[i].first);
      le::put64(r.last, unreadable_.ranges[i].second);
      std::memcpy(rec.data() + kUnreadableHeadBytes + size_t{i} * kUnreadableRangeBytes, &r, sizeof r);
    }
    ok &= writeTag(kDescUnreadable, rec.data(), static_cast<u32>(rec.size()), out);
  }
  if (incomplete_) ok &= writeTag(kDescIncomplete, nullptr, 0, out);
  // No stream filters are ever stored.
  Ref<ByteCounter> counter = ByteCounter::create();
  // The length stands before the data, so the set is saved twice: first into a counter, then for
  // real. Both passes must give the same bytes. The test on bytes() refuses a set whose size
  // doesn't fit the 32-bit length field.
  if (!objects_->save(counter) || counter->bytes() >= kAllOnes32) return false;
  RecordHead head;
  le::put32(head.tag, kDescObjects);
  le::put32(head.length, counter->count());
  if (out->write(&head, sizeof head) != sizeof head) return false;
  if (!objects_->save(out)) return false;
  ok &= writeTag(kDescEnd, nullptr, 0, out);
  // A descriptor written in part is no descriptor: every write counts.
  return ok;
}

bool StreamDescriptor::load(Ref<InStrm> in) {
  if (!in) return false;
  // Loaded into a fresh descriptor, so that a failure changes nothing.
  Ref<StreamDescriptor> d = StreamDescriptor::create();
  bool markerSeen = false;
  for (;;) {
    u8 tagBytes[4];
    u32 got = in->read(tagBytes, 4);
    if (got == 0) break;  // the stream ended at a record boundary
    // A read may deliver part of the tag: with got at 1, three more bytes are needed at tagBytes +
    // 1. An end inside the tag is an error, unlike an end before it.
    if (got < 4 && !readFully(*in, tagBytes + got, 4 - got)) return fail("Couldn't read tag!");
    u32 tag = le::get32(tagBytes);
    u32 length = 0;
    if (!readU32(in, &length)) return fail("Couldn't read size!");
    u8 v[8];
    switch (tag) {
      case kDescName: {
        if (length > kMaxImageString) return fail("Name too long!");
        std::string s(length, '\0');
        if (length && !readFully(*in, s.data(), length)) return fail("Wrong format");
        d->name_ = String::create(std::move(s));
        break;
      }
      case kDescStart:
      case kDescLength:
      case kDescBlockCount:
      case kDescHighestBlock:
        // The length must match exactly, as the value is read into the 8-byte v without using
        // length again. If a tag comes twice, the later value wins.
        if (length != 8) {
          return fail(tag == kDescStart    ? "Start has wrong data size"
                      : tag == kDescLength ? "Length has wrong data size"
                      : tag == kDescBlockCount ? "blockCount has wrong data size"
                                               : "Highest block has wrong data size");
        }
        if (!readFully(*in, v, 8)) return fail("Wrong format");
        (tag == kDescStart    ? d->start_
         : tag == kDescLength ? d->length_
         : tag == kDescBlockCount ? d->blockCount_
                                  : d->highestBlock_) = le::get64(v);
        break;
      case kDescStreamType:
        if (length != 4) return fail("stream type has wrong data size");
        if (!readFully(*in, v, 4)) return fail("Wrong format");
        d->streamType_ = le::get32(v);
        break;
      case kDescUnreadable: {
        // The first test keeps the subtractions from wrapping, the second wants whole ranges, and
        // the third bounds the allocation below.
        if (length < kUnreadableHeadBytes || (length - kUnreadableHeadBytes) % kUnreadableRangeBytes != 0 ||
            (length - kUnreadableHeadBytes) / kUnreadableRangeBytes > kMaxUnreadableRanges)
          return fail("Unreadable blocks have wrong data size");
        std::vector<u8> rec(length);
        if (!readFully(*in, rec.data(), length)) return fail("Wrong format");
        UnreadableHead head;
        std::memcpy(&head, rec.data(), sizeof head);
        const u32 n = le::get32(head.ranges);
        // The range count is stored as well as implied by the length; they must agree, because the
        // loop below indexes rec by n.
        if (n != (length - kUnreadableHeadBytes) / kUnreadableRangeBytes)
          return fail("Unreadable blocks have wrong data size");
        UnreadableBlocks u;
        u.count = le::get64(head.count);
        for (u32 i = 0; i < n; ++i) {
          UnreadableRange r;
          std::memcpy(&r, rec.data() + kUnreadableHeadBytes + size_t{i} * kUnreadableRangeBytes, sizeof r);
          u.ranges.emplace_back(le::get64(r.first), le::get64(r.last));
        }
        d->unreadable_ = std::move(u);
        break;
      }
      case kDescIncomplete:
        markerSeen = true;
        if (!skip(*in, length)) return fail("Wrong format");
        break;
      case kDescFilter:
        readU32(in);
        return fail("Invalid filter descriptor");
      case kDescObjects: {
        // The set reads only its own record, and what it leaves of it is
        // passed over.
        Ref<RecordInStrm> record = RecordInStrm::create(in, length);
        Ref<ObjectSet> set = ObjectSet::create();
        if (!set->load(record) || !record->skipRest()) return fail("Wrong format");
        d->objects_ = set;
        break;
      }
      case kDescEnd:
        if (!skip(*in, length)) return fail("Wrong format");
        d->endSeen_ = true;
        break;
      default:
        if (!skip(*in, length)) return fail("Wrong format");
        break;
    }
    // The break in the switch leaves only the switch, so the flag ends the loop. Nothing after the
    // end record is read.
    if (d->endSeen_) break;
  }
  // Without an end record the stream is incomplete whatever the markers said; with one, only an
  // incomplete marker makes it so.
  d->incomplete_ = d->endSeen_ ? markerSeen : true;
  // Each stored field has to be copied here, or its loaded value is lost. header_ isn't stored, so
  // the link to the header stays as it was. Holders of the old object set keep that old set.
  objects_ = d->objects_;
  length_ = d->length_;
  name_ = d->name_;
  start_ = d->start_;
  blockCount_ = d->blockCount_;
  streamType_ = d->streamType_;
  highestBlock_ = d->highestBlock_;
  unreadable_ = std::move(d->unreadable_);
  incomplete_ = d->incomplete_;
  endSeen_ = d->endSeen_;
  return true;
}

}  // namespace Orvane14
