// The directory index: lookups, listings, inserts with block splits,
// updates and removals over $INDEX_ROOT, $INDEX_ALLOCATION and $BITMAP.
#include "ntfscore/ntindex.h"

#include <algorithm>
#include <cstring>

#include "ntfscore/format/ntindexformat.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

// ---- entries ----

u32 NtIndexEntry::record() const noexcept {
  const u64 n = fileRef & ntfs::kReferenceRecordMask;
  return n > 0xFFFFFFFEull ? kAllOnes32 : static_cast<u32>(n);
}

u32 NtIndexEntry::parentRecord() const noexcept {
  const u64 n = parentRef & ntfs::kReferenceRecordMask;
  return n > 0xFFFFFFFEull ? kAllOnes32 : static_cast<u32>(n);
}

std::vector<u8> NtIndexEntry::fileNameValue() const {
  const u32 n = static_cast<u32>(std::min<size_t>(units.size(), 255));
  std::vector<u8> v(ntfs::fname::kName + 2 * n, 0);
  u8* p = v.data();
  le::put64(p + ntfs::fname::kParent, parentRef);
  putTimesAndSizes(p);
  le::put32(p + ntfs::fname::kFlags, flags);
  le::put32(p + ntfs::fname::kReparse, reparse);
  p[ntfs::fname::kNameLength] = static_cast<u8>(n);
  p[ntfs::fname::kNameSpace] = nameSpace;
  for (u32 i = 0; i < n; ++i) le::put16(p + ntfs::fname::kName + 2 * i, units[i]);
  return v;
}

bool NtIndexEntry::fromFileNameValue(const u8* p, u32 length) {
  if (length < ntfs::fname::kFixedBytes) return false;
  const u32 n = p[ntfs::fname::kNameLength];
  if (ntfs::fname::kName + 2 * n > length) return false;
  parentRef = le::get64(p + ntfs::fname::kParent);
  creation = le::get64(p + ntfs::fname::kCreation);
  modification = le::get64(p + ntfs::fname::kModification);
  mftChange = le::get64(p + ntfs::fname::kMftChange);
  access = le::get64(p + ntfs::fname::kAccess);
  allocatedSize = le::get64(p + ntfs::fname::kAllocatedSize);
  realSize = le::get64(p + ntfs::fname::kDataSize);
  flags = le::get32(p + ntfs::fname::kFlags);
  reparse = le::get32(p + ntfs::fname::kReparse);
  nameSpace = p[ntfs::fname::kNameSpace];
  units.resize(n);
  for (u32 i = 0; i < n; ++i) units[i] = le::get16(p + ntfs::fname::kName + 2 * i);
  name = ntNarrow(units);
  return true;
}

void NtIndexEntry::putTimesAndSizes(u8* p) const noexcept {
  le::put64(p + ntfs::fname::kCreation, creation);
  le::put64(p + ntfs::fname::kModification, modification);
  le::put64(p + ntfs::fname::kMftChange, mftChange);
  le::put64(p + ntfs::fname::kAccess, access);
  le::put64(p + ntfs::fname::kAllocatedSize, allocatedSize);
  le::put64(p + ntfs::fname::kDataSize, realSize);
}

std::vector<u16> ntWiden(const std::string& name) {
  std::vector<u16> u;
  u.reserve(name.size());
  const auto byte = [&](size_t i) -> u32 { return i < name.size() ? static_cast<u8>(name[i]) : 0; };
  const auto cont = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
  for (size_t i = 0; i < name.size();) {
    const u32 b = byte(i);
    u32 cp = b, len = 1;
    if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      cp = ((b & 0x1F) << 6) | (byte(i + 1) & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((b & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
      len = cp >= 0x800 ? 3 : 1;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((b & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
      len = cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 1;
    }
    if (len == 1) cp = b;  // not UTF-8: the byte's own unit
    if (cp >= 0x10000) {
      u.push_back(static_cast<u16>(0xD800 + ((cp - 0x10000) >> 10)));
      u.push_back(static_cast<u16>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      u.push_back(static_cast<u16>(cp));
    }
    i += len;
  }
  return u;
}

std::string ntNarrow(const std::vector<u16>& units) {
  std::string s;
  s.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    u32 cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return s;
}

namespace {

using ntfs::entryFlags;
using ntfs::entryLength;
using ntfs::ientry::kFlagEnd;
using ntfs::ientry::kFlagSubNode;
constexpr u32 kBlockHeader = ntfs::indx::kHeader;
constexpr u32 kSubBytes = ntfs::ientry::kSubNodeBytes;

void setLengthAndFlags(u8* e, u32 length, u16 flags) {
  le::put16(e + ntfs::ientry::kLength, static_cast<u16>(length));
  le::put16(e + ntfs::ientry::kFlags, flags);
}

// An index entry for a key: reference, lengths, key; 8-byte aligned.
std::vector<u8> makeEntry(const NtIndexEntry& e) {
  const std::vector<u8> key = e.fileNameValue();
  const u32 len = ntfs::entryBytesFor(static_cast<u32>(key.size()));
  std::vector<u8> b(len, 0);
  le::put64(b.data() + ntfs::ientry::kReference, e.fileRef);
  le::put16(b.data() + ntfs::ientry::kLength, static_cast<u16>(len));
  le::put16(b.data() + ntfs::ientry::kKeyLength, static_cast<u16>(key.size()));
  std::memcpy(b.data() + ntfs::ientry::kKey, key.data(), key.size());
  return b;
}

std::vector<u8> endEntry(bool sub, u64 vcn) {
  std::vector<u8> b(ntfs::ientry::kHeaderBytes + (sub ? kSubBytes : 0), 0);
  setLengthAndFlags(b.data(), static_cast<u32>(b.size()), static_cast<u16>(kFlagEnd | (sub ? kFlagSubNode : 0)));
  if (sub) ntfs::setEntrySubNode(b.data(), vcn);
  return b;
}

// The entry with a sub-node field pointing to `vcn` (added when missing).
std::vector<u8> withSub(const u8* e, u32 len, u64 vcn) {
  const u16 flags = entryFlags(e);
  std::vector<u8> b(e, e + len);
  if (!(flags & kFlagSubNode)) {
    b.resize(len + kSubBytes, 0);
    setLengthAndFlags(b.data(), len + kSubBytes, static_cast<u16>(flags | kFlagSubNode));
  }
  le::put64(b.data() + b.size() - kSubBytes, vcn);
  return b;
}

// The entry without its sub-node field: a leaf key.
std::vector<u8> withoutSub(const u8* e, u32 len) {
  const u16 flags = entryFlags(e);
  if (!(flags & kFlagSubNode)) return std::vector<u8>(e, e + len);
  const u32 n = ntfs::entryBytesFor(ntfs::entryKeyLength(e));
  std::vector<u8> b(e, e + n);
  setLengthAndFlags(b.data(), n, static_cast<u16>(flags & ~kFlagSubNode));
  return b;
}

}  // namespace

// A resident attribute built from its parts; null when it would not check out.
Ref<NtAttribute> ntResidentAttribute(const NtVolumeContext& ctx, u32 type, const char* name, const u8* value,
                                     u32 valueLength, u16 id, bool indexed) {
  const u32 nameLen = name ? static_cast<u32>(std::min<size_t>(std::strlen(name), 255)) : 0;
  const u32 vo = (ntfs::attr::kResidentHeaderBytes + 2 * nameLen + 7) & ~7u;
  const u64 length = (u64{vo} + valueLength + 7) & ~u64{7};
  if (length > ctx.recordBytes) return nullptr;
  std::vector<u8> b(length, 0);
  u8* h = b.data();
  ntfs::putResidentHeader(h, type, static_cast<u32>(length), name, nameLen, vo, valueLength, id, indexed);
  if (valueLength) std::memcpy(h + vo, value, valueLength);
  return NtAttribute::create(ctx, b.data(), static_cast<u32>(b.size()));
}

// ---- NtAttrBitmap ----

Ref<NtAttrBitmap> NtAttrBitmap::create(const NtVolumeContext& ctx, Ref<NtAttribute> attribute) {
  if (!attribute) return nullptr;
  Ref<NtAttrBitmap> b(new NtAttrBitmap());
  b->ctx_ = ctx;
  b->attr_ = std::move(attribute);
  return b;
}

Ref<NtAttrBitmap> NtAttrBitmap::createEmpty(const NtVolumeContext& ctx, u16 id) {
  const u8 zeros[8] = {};
  return create(ctx, ntResidentAttribute(ctx, ntfs::kAttrBitmap, "$I30", zeros, 8, id, false));
}

int NtAttrBitmap::bit(u64 i) {
  u8 b = 0;
  if (attr_->readBytes(i / 8, 1, &b) != 1) return -1;
  return (b >> (i % 8)) & 1;
}

u64 NtAttrBitmap::findClear() {
  const u64 size = attr_->dataSize();
  std::vector<u8> buf(1024);
  for (u64 at = 0; at < size; at += buf.size()) {
    const u64 n = std::min<u64>(buf.size(), size - at);
    if (attr_->readBytes(at, n, buf.data()) != n) return kAllOnes64;
    for (u64 i = 0; i < n; ++i)
      if (buf[i] != 0xFF)
        for (u32 b = 0; b < 8; ++b)
          if (!((buf[i] >> b) & 1)) return (at + i) * 8 + b;
  }
  // Every bit set: 8 more bytes of zeros.
  if (attr_->resident()) {
    // Rebuilt one value longer, with its name and id kept.
    std::vector<u8> v(size + 8, 0);
    if (size > 4096 || attr_->readBytes(0, size, v.data()) != size) return kAllOnes64;
    const auto& old = attr_->bytes();
    const u32 nameLen = old[ntfs::attr::kNameLength], nameOffset = le::get16(old.data() + ntfs::attr::kNameOffset);
    std::string name;
    for (u32 i = 0; i < nameLen && nameOffset + 2 * i + 1 < old.size(); ++i)
      name.push_back(static_cast<char>(old[nameOffset + 2 * i]));
    const u16 id = le::get16(old.data() + ntfs::attr::kId);
    Ref<NtAttribute> grown = ntResidentAttribute(ctx_, attr_->type(), name.empty() ? nullptr : name.c_str(), v.data(),
                                                 static_cast<u32>(v.size()), id, false);
    if (!grown) return kAllOnes64;
    attr_ = grown;
    return size * 8;
  }
  const u64 want = size + 8;
  if (want > attr_->allocatedSize() ? !attr_->resize(want, false) : !attr_->setDataSize(want)) return kAllOnes64;
  const u8 zeros[8] = {};
  if (attr_->writeBytes(size, 8, zeros) != 8) return kAllOnes64;
  return size * 8;
}

bool NtAttrBitmap::setBit(u64 i) {
  u8 b = 0;
  if (attr_->readBytes(i / 8, 1, &b) != 1) return false;
  b = static_cast<u8>(b | (1u << (i % 8)));
  return attr_->writeBytes(i / 8, 1, &b) == 1;
}

bool NtAttrBitmap::clearBit(u64 i) {
  u8 b = 0;
  if (attr_->readBytes(i / 8, 1, &b) != 1) return false;
  b = static_cast<u8>(b & ~(1u << (i % 8)));
  return attr_->writeBytes(i / 8, 1, &b) == 1;
}

}  // namespace Orvane14

namespace Orvane14 {

// ---- NtIndex ----

struct NtIndex::Node {
  bool root = true;
  u64 vcn = 0;
  u32 depth = 0;              // below the root
  std::vector<u8> block;      // a block's bytes; the root lives in root_
  u32 hdr = 0;                // the index header's offset
  std::vector<u32> entries;   // the entries' offsets, the end entry last
};

struct NtIndex::Path {
  std::vector<Node> nodes;
  std::vector<u32> at;        // the entry of each node the walk took
};

namespace {

bool hasSub(const u8* e) { return ntfs::entryHasSubNode(e); }
bool isEnd(const u8* e) { return ntfs::entryIsEnd(e); }
u64 subVcn(const u8* e) { return ntfs::entrySubNode(e); }

// The root's value offset and length, from its resident header.
u32 rootValueOffset(const std::vector<u8>& root) { return le::get16(root.data() + ntfs::attr::kValueOffset); }
u32 rootValueLength(const std::vector<u8>& root) { return le::get32(root.data() + ntfs::attr::kValueLength); }
}  // namespace

u16 NtIndex::upcase(u16 c) const noexcept {
  if (upcase_) return (*upcase_)[c];
  return c >= 'a' && c <= 'z' ? static_cast<u16>(c - 32) : c;
}

// The order of file-name collation: names compared in upper case, and
// names equal in upper case by their units as they are (unless `folded`).
// `b` is a name of `bn` little-endian units as stored.
int NtIndex::collate(const std::vector<u16>& a, const u8* b, u32 bn, bool folded) const noexcept {
  const size_t n = std::min<size_t>(a.size(), bn);
  for (size_t i = 0; i < n; ++i) {
    const u16 x = upcase(a[i]), y = upcase(le::get16(b + 2 * i));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != bn) return a.size() < bn ? -1 : 1;
  if (folded) return 0;
  for (size_t i = 0; i < n; ++i) {
    const u16 y = le::get16(b + 2 * i);
    if (a[i] != y) return a[i] < y ? -1 : 1;
  }
  return 0;
}

int NtIndex::compareTo(const std::vector<u16>& units, const u8* e, bool folded) const noexcept {
  return collate(units, ntfs::entryName(e), ntfs::entryNameLength(e), folded);
}

bool NtIndex::setRoot(std::vector<u8> bytes) {
  ntfs::AttributeRef a;
  if (bytes.size() < ntfs::attr::kResidentHeaderBytes ||
      ntfs::checkAttribute(bytes.data(), static_cast<u32>(bytes.size()), &a) != ntfs::Fault::None || a.nonResident ||
      a.valueLength < ntfs::iroot::kBytes)
    return false;
  bytes.resize(a.length);
  const u8* v = bytes.data() + a.valueOffset;
  if (le::get32(v + ntfs::iroot::kAttributeType) != ntfs::kAttrFileName) return false;
  blockBytes_ = le::get32(v + ntfs::iroot::kBlockBytes);
  const u32 cb = ctx_.clusterBytes();
  vcnUnit_ = cb <= blockBytes_ ? cb : 512;
  root_ = std::move(bytes);
  Node n;
  return parse(n);
}

namespace {

constexpr u16 kI30[4] = {'$', 'I', '3', '0'};
constexpr u32 kNone = kAllOnes32;

// The place among the attributes of `type` of the $I30 attribute with
// that id (any id with `anyId`); kNone when there is none.
u32 i30Slot(const NtRecord& rec, u32 type, u16 id, bool anyId, ntfs::AttributeRef* out = nullptr) {
  ntfs::AttributeRef a;
  for (u32 n = 0; rec.find(type, n, &a); ++n)
    if (ntfs::attributeNameIs(a, kI30, 4) && (anyId || a.id == id)) {
      if (out) *out = a;
      return n;
    }
  return kNone;
}

}  // namespace

// Where the index attributes live: the attribute list's $I30 entries, or
// the directory record itself when it has no list.
bool NtIndex::readPlaces(const NtRecord& dir) {
  const u32 base = dir.number();
  bool haveRoot = false;
  if (!dir.find(ntfs::kAttrAttributeList)) {
    ntfs::AttributeRef a;
    const auto place = [&](u32 type, std::vector<Place>* out) {
      if (i30Slot(dir, type, 0, true, &a) != kNone) out->push_back(Place{base, a.id, 0});
    };
    if (i30Slot(dir, ntfs::kAttrIndexRoot, 0, true, &a) == kNone) return false;
    rootAt_ = Place{base, a.id, 0};
    place(ntfs::kAttrIndexAllocation, &allocAt_);
    place(ntfs::kAttrBitmap, &bitmapAt_);
    return true;
  }
  listed_ = true;
  Ref<NtAttribute> listAttr = dir.attribute(ntfs::kAttrAttributeList);
  const u64 size = listAttr ? listAttr->dataSize() : 0;
  // The list is bounded: it never needs more than a few records' worth.
  if (!listAttr || size > (1u << 20)) return false;
  std::vector<u8> list(size);
  if (size && listAttr->readBytes(0, size, list.data()) != size) return false;
  for (u64 pos = 0; pos + ntfs::alist::kEntryMin <= size;) {
    const u8* e = list.data() + pos;
    const u32 len = le::get16(e + ntfs::alist::kLength);
    if (len < ntfs::alist::kEntryMin || len > size - pos) return false;
    pos += len;
    const u32 type = le::get32(e + ntfs::alist::kType);
    if (type != ntfs::kAttrIndexRoot && type != ntfs::kAttrIndexAllocation && type != ntfs::kAttrBitmap) continue;
    const u32 nameLength = e[ntfs::alist::kNameLength], nameOffset = e[ntfs::alist::kNameOffset];
    if (nameOffset + 2u * nameLength > len) return false;
    if (nameLength != 4) continue;
    bool i30 = true;
    for (u32 i = 0; i < 4; ++i) i30 = i30 && le::get16(e + nameOffset + 2 * i) == kI30[i];
    if (!i30) continue;
    const u64 holder = le::get64(e + ntfs::alist::kReference) & ntfs::kReferenceRecordMask;
    if (holder > 0xFFFFFFFEull) return false;
    const Place p{static_cast<u32>(holder), le::get16(e + ntfs::alist::kId), le::get64(e + ntfs::alist::kLowestVcn)};
    if (type == ntfs::kAttrIndexRoot) {
      if (haveRoot || p.lowestVcn != 0) return false;
      rootAt_ = p;
      haveRoot = true;
    } else {
      (type == ntfs::kAttrIndexAllocation ? allocAt_ : bitmapAt_).push_back(p);
    }
  }
  const auto byVcn = [](const Place& a, const Place& b) { return a.lowestVcn < b.lowestVcn; };
  std::stable_sort(allocAt_.begin(), allocAt_.end(), byVcn);
  std::stable_sort(bitmapAt_.begin(), bitmapAt_.end(), byVcn);
  return haveRoot;
}

// The bytes of the attribute at `p`: from the directory record or from an
// extension record that names it as its base.
bool NtIndex::fetch(const NtRecord& dir, const Place& p, u32 type, std::vector<u8>* out) const {
  Ref<NtRecord> other;
  const NtRecord* rec = &dir;
  if (p.record != dir.number()) {
    other = NtRecord::open(mft_, p.record);
    if (!other || !(le::get16(other->data() + ntfs::rec::kFlags) & ntfs::rec::kFlagInUse) ||
        (other->baseReference() & ntfs::kReferenceRecordMask) != dir.number())
      return false;
    rec = other.get();
  }
  ntfs::AttributeRef a;
  if (i30Slot(*rec, type, p.id, !listed_, &a) == kNone) return false;
  out->assign(a.at, a.at + a.length);
  return true;
}

// One attribute from its extents: the first carries the sizes, each next
// one continues the runs where the last ended. Null when any is missing or
// they do not join up.
Ref<NtAttribute> NtIndex::joined(const NtRecord& dir, const std::vector<Place>& places, u32 type) const {
  Ref<NtAttribute> whole;
  std::vector<u8> bytes;
  for (const Place& p : places) {
    if (!fetch(dir, p, type, &bytes)) return nullptr;
    if (!whole) {
      if (p.lowestVcn != 0) return nullptr;
      whole = NtAttribute::create(ctx_, bytes.data(), static_cast<u32>(bytes.size()), places.size() > 1);
      if (!whole || (places.size() > 1 && whole->resident())) return nullptr;
    } else if (le::get64(bytes.data() + ntfs::attr::kLowestVcn) != p.lowestVcn ||
               !whole->reloadRuns(bytes.data(), static_cast<u32>(bytes.size()))) {
      return nullptr;
    }
  }
  return whole && whole->complete() ? whole : nullptr;
}

Ref<NtIndex> NtIndex::open(const Ref<NtMft>& mft, const NtRecord& dir) {
  if (!mft) return nullptr;
  Ref<NtIndex> x(new NtIndex());
  x->ctx_ = mft->context();
  x->mft_ = mft;
  x->upcase_ = mft->upcaseTable();
  std::vector<u8> root;
  if (!x->readPlaces(dir) || !x->fetch(dir, x->rootAt_, ntfs::kAttrIndexRoot, &root) || !x->setRoot(std::move(root)))
    return nullptr;
  x->committedRoot_ = x->root_;
  if (!x->allocAt_.empty()) {
    x->alloc_ = x->joined(dir, x->allocAt_, ntfs::kAttrIndexAllocation);
    const u32 b = x->blockBytes_;
    if (!x->alloc_ || x->alloc_->resident() || b < 512 || b > 65536 || (b & (b - 1))) return nullptr;
    if (!x->bitmapAt_.empty()) {
      x->bitmap_ = NtAttrBitmap::create(x->ctx_, x->joined(dir, x->bitmapAt_, ntfs::kAttrBitmap));
      if (!x->bitmap_) return nullptr;
    }
    x->openClusters_ = x->alloc_->runList()->allocatedClusters();
    if (NtAttribute* bits = x->bitmapAttribute(); bits && bits->runList())
      x->openBitmapClusters_ = bits->runList()->allocatedClusters();
  }
  return x;
}

Ref<NtIndex> NtIndex::createNew(const Ref<NtMft>& mft, u16 id) {
  if (!mft) return nullptr;
  const NtVolumeContext& ctx = mft->context();
  const u32 cb = ctx.clusterBytes();
  // The root value, then one end entry.
  u8 v[ntfs::iroot::kBytes + ntfs::ientry::kHeaderBytes] = {};
  constexpr u32 hdr = ntfs::iroot::kHeader, used = ntfs::ihdr::kBytes + ntfs::ientry::kHeaderBytes;
  le::put32(v + ntfs::iroot::kAttributeType, ntfs::kAttrFileName);
  le::put32(v + ntfs::iroot::kCollation, ntfs::iroot::kCollationFileName);
  le::put32(v + ntfs::iroot::kBlockBytes, 4096);
  v[ntfs::iroot::kClustersPerBlock] = static_cast<u8>(cb <= 4096 ? 4096 / cb : 8);
  le::put32(v + hdr + ntfs::ihdr::kEntriesOffset, ntfs::ihdr::kBytes);
  le::put32(v + hdr + ntfs::ihdr::kIndexLength, used);
  le::put32(v + hdr + ntfs::ihdr::kAllocatedLength, used);
  setLengthAndFlags(v + ntfs::iroot::kBytes, ntfs::ientry::kHeaderBytes, kFlagEnd);
  Ref<NtAttribute> root = ntResidentAttribute(ctx, ntfs::kAttrIndexRoot, "$I30", v, sizeof v, id, false);
  if (!root) return nullptr;
  Ref<NtIndex> x(new NtIndex());
  x->ctx_ = ctx;
  x->mft_ = mft;
  x->upcase_ = mft->upcaseTable();
  // The root's place: the new record's own, found by its id.
  x->rootAt_ = Place{0, id, 0};
  if (!x->setRoot(root->bytes())) return nullptr;
  x->committedRoot_ = x->root_;
  return x;
}

// Checks a node whole: every entry inside the used part, key and name
// inside their entry, a sub-node field where the flags say, an end entry.
bool NtIndex::parse(Node& n) const {
  const std::vector<u8>& b = n.root ? root_ : n.block;
  u64 limit;
  if (n.root) {
    const u32 vo = rootValueOffset(root_);
    limit = u64{vo} + rootValueLength(root_);
    if (limit > b.size()) return false;
    n.hdr = vo + ntfs::iroot::kHeader;
  } else {
    limit = std::min<u64>(blockBytes_, b.size());
    n.hdr = kBlockHeader;
  }
  bool zeroLength = false;
  if (ntfs::checkIndexNode(b.data(), limit, n.hdr, &n.entries, &zeroLength) == ntfs::Fault::None) return true;
  if (zeroLength) StdIO::stdOutPrinter()->print("this should not happen").endl();
  return false;
}

u64 NtIndex::blockVcn(u64 bit) const noexcept { return bit * (blockBytes_ / vcnUnit_); }

bool NtIndex::readBlock(u64 vcn, std::vector<u8>* out) {
  auto it = cache_.find(vcn);
  if (it != cache_.end()) {
    *out = it->second.bytes;
    return true;
  }
  if (!alloc_ || vcnUnit_ == 0 || blockBytes_ < 512) return false;
  const u64 size = alloc_->dataSize();
  if (vcn > size / vcnUnit_) return false;
  const u64 at = vcn * vcnUnit_;
  if (at + blockBytes_ > size) return false;
  out->assign(blockBytes_, 0);
  if (alloc_->readBytes(at, blockBytes_, out->data()) != blockBytes_) return false;
  if (std::memcmp(out->data(), "INDX", 4) != 0) return false;
  if (ntfs::checkUpdateSequence(out->data(), blockBytes_) != ntfs::Fault::None ||
      ntfs::applyFixups(out->data(), blockBytes_, false) != ntfs::Fault::None)
    return false;
  if (le::get64(out->data() + ntfs::indx::kVcn) != vcn) return false;
  // Clean copies are only a saving: they go when the cache grows large.
  if (cache_.size() >= 1024)
    for (auto c = cache_.begin(); c != cache_.end();) c = c->second.dirty ? std::next(c) : cache_.erase(c);
  cache_[vcn] = Cached{false, *out};
  return true;
}

bool NtIndex::loadNode(u64 vcn, u32 depth, Node* out) {
  out->root = false;
  out->vcn = vcn;
  out->depth = depth;
  return readBlock(vcn, &out->block) && parse(*out);
}

// The block goes into the cache only: nothing reaches the disk before
// commit knows that the grown allocation and bitmap fit their records.
bool NtIndex::writeBlock(u64 vcn, std::vector<u8>& block, u32 depth) {
  if (!alloc_ || !bitmap_ || block.size() != blockBytes_) return false;
  const u64 need = vcn * vcnUnit_ + blockBytes_;
  if (alloc_->dataSize() < need) {
    const bool ok = need <= alloc_->allocatedSize() ? alloc_->setDataSize(need) : alloc_->resize(need, false);
    if (!ok || alloc_->dataSize() != need) return false;
  }
  if (!bitmap_->setBit(vcn * vcnUnit_ / blockBytes_)) return false;
  cache_[vcn] = Cached{true, block, depth};
  return true;
}

// One dirty block onto the disk, its update sequence advanced.
bool NtIndex::writeCached(u64 vcn, std::vector<u8>& bytes) {
  std::vector<u8> disk(bytes);
  if (ntfs::removeFixups(disk.data(), blockBytes_) != ntfs::Fault::None ||
      alloc_->writeBytes(vcn * vcnUnit_, blockBytes_, disk.data()) != blockBytes_)
    return false;
  // The cached copy carries the advanced sequence number too.
  const u32 usa = le::get16(bytes.data() + ntfs::indx::kUsaOffset);
  le::put16(bytes.data() + usa, le::get16(disk.data() + usa));
  return true;
}

bool NtIndex::storeNode(Node& n) { return n.root || writeBlock(n.vcn, n.block, n.depth); }

// Replaces `eraseLength` bytes at `pos` of a node by `ins`; the node must
// have the room. The node is parsed again afterwards.
bool NtIndex::splice(Node& n, u32 pos, u32 eraseLength, const std::vector<u8>& ins) {
  std::vector<u8>& b = n.root ? root_ : n.block;
  const u32 il = le::get32(b.data() + n.hdr + ntfs::ihdr::kIndexLength);
  const s64 delta = static_cast<s64>(ins.size()) - eraseLength;
  const s64 newIl = s64{il} + delta;
  if (newIl < ntfs::ihdr::kBytes) return false;
  if (n.root) {
    const u32 vo = rootValueOffset(root_), vl = rootValueLength(root_);
    const s64 newVl = s64{vl} + delta;
    // The copy may outgrow the record for a moment: putting it back then
    // moves its entries into a first block.
    if (newVl < ntfs::iroot::kBytes || vo + newVl > 65536) return false;
    root_.resize(u64{vo} + vl);
    root_.erase(root_.begin() + pos, root_.begin() + pos + eraseLength);
    root_.insert(root_.begin() + pos, ins.begin(), ins.end());
    root_.resize((vo + static_cast<u64>(newVl) + 7) & ~u64{7}, 0);
    le::put32(root_.data() + ntfs::attr::kLength, static_cast<u32>(root_.size()));
    le::put32(root_.data() + ntfs::attr::kValueLength, static_cast<u32>(newVl));
    le::put32(root_.data() + n.hdr + ntfs::ihdr::kIndexLength, static_cast<u32>(newIl));
    le::put32(root_.data() + n.hdr + ntfs::ihdr::kAllocatedLength, static_cast<u32>(newIl));
  } else {
    const u32 al =
        std::min<u32>(le::get32(b.data() + n.hdr + ntfs::ihdr::kAllocatedLength), blockBytes_ - kBlockHeader);
    if (newIl > al || n.hdr + newIl > blockBytes_) return false;
    b.erase(b.begin() + pos, b.begin() + pos + eraseLength);
    b.insert(b.begin() + pos, ins.begin(), ins.end());
    b.resize(blockBytes_, 0);
    le::put32(b.data() + n.hdr + ntfs::ihdr::kIndexLength, static_cast<u32>(newIl));
  }
  return parse(n);
}

u32 NtIndex::roomOf(const Node& n) const {
  const std::vector<u8>& b = n.root ? root_ : n.block;
  const u32 il = le::get32(b.data() + n.hdr + ntfs::ihdr::kIndexLength);
  const u32 al = std::min<u32>(le::get32(b.data() + n.hdr + ntfs::ihdr::kAllocatedLength), blockBytes_ - kBlockHeader);
  return al > il ? al - il : 0;
}

// A block for `vcn` holding `entries` (the end entry included).
std::vector<u8> NtIndex::makeBlock(u64 vcn, const std::vector<u8>& entries) const {
  std::vector<u8> b(blockBytes_, 0);
  const u32 count = blockBytes_ / ntfs::kStrideBytes + 1;
  constexpr u32 usa = ntfs::indx::kUsa, entryMin = ntfs::ientry::kHeaderBytes;
  const u32 first = (usa + 2 * count + 7) & ~7u;
  if (first + entries.size() > blockBytes_ || entries.size() < entryMin) return {};
  std::memcpy(b.data(), "INDX", 4);
  le::put16(b.data() + ntfs::indx::kUsaOffset, usa);
  le::put16(b.data() + ntfs::indx::kUsaCount, static_cast<u16>(count));
  le::put64(b.data() + ntfs::indx::kVcn, vcn);
  le::put16(b.data() + usa, 1);
  u8* h = b.data() + kBlockHeader;
  le::put32(h + ntfs::ihdr::kEntriesOffset, first - kBlockHeader);
  le::put32(h + ntfs::ihdr::kIndexLength, first - kBlockHeader + static_cast<u32>(entries.size()));
  le::put32(h + ntfs::ihdr::kAllocatedLength, blockBytes_ - kBlockHeader);
  // The node's last entry says whether it has sub-nodes.
  const u8* last = entries.data() + entries.size() - entryMin;
  for (u32 pos = 0; pos + entryMin <= entries.size();) {
    const u32 len = entryLength(entries.data() + pos);
    if (len < entryMin) break;
    last = entries.data() + pos;
    pos += len;
  }
  h[ntfs::ihdr::kFlags] = hasSub(last) ? ntfs::ihdr::kFlagHasSubNodes : 0;
  std::memcpy(b.data() + first, entries.data(), entries.size());
  return b;
}

// A new block: the lowest clear bit of the index bitmap.
bool NtIndex::newBlock(u64* vcn) {
  if (!bitmap_) return false;
  const u64 bit = bitmap_->findClear();
  if (bit == kAllOnes64 || bit > (kAllOnes64 / blockBytes_)) return false;
  *vcn = blockVcn(bit);
  // A block given up in this change may still be in the tree on disk.
  if (!freed_.count(bit)) fresh_.insert(*vcn);
  return true;
}

// ---- lookups and listings ----

// 1: the walk ends at the entry of that name; 0: not there, the walk ends
// where it would be inserted; -1: the index is damaged.
int NtIndex::locate(const std::vector<u16>& units, Path* path, bool folded) {
  path->nodes.clear();
  path->at.clear();
  Node n;
  if (!parse(n)) return -1;
  for (u32 depth = 0;; ++depth) {
    const std::vector<u8>& b = n.root ? root_ : n.block;
    u32 i = 0;
    int found = 0;
    for (; i < n.entries.size(); ++i) {
      const u8* e = b.data() + n.entries[i];
      if (isEnd(e)) break;
      const int c = compareTo(units, e, folded);
      if (c == 0) {
        found = 1;
        break;
      }
      if (c < 0) break;
    }
    const u8* e = b.data() + n.entries[i];
    const bool sub = !found && hasSub(e);
    const u64 vcn = sub ? subVcn(e) : 0;
    path->nodes.push_back(std::move(n));
    path->at.push_back(i);
    if (found) return 1;
    if (!sub) return 0;
    if (depth + 1 >= kMaxDepth) return -1;
    n = Node();
    if (!loadNode(vcn, depth + 1, &n)) return -1;
  }
}

namespace {

// The entry's key and reference into `out`; false when the key does not
// check out.
bool entryInto(const u8* e, NtIndexEntry* out) {
  if (!out->fromFileNameValue(ntfs::entryKey(e), ntfs::entryKeyLength(e))) return false;
  out->fileRef = ntfs::entryReference(e);
  return true;
}

}  // namespace

// Names equal in upper case sort next to each other, so the walk that
// compares in upper case only meets one of them when any is there.
bool NtIndex::lookup(const std::string& name, bool folded, NtIndexEntry* out) {
  Path p;
  if (locate(ntWiden(name), &p, folded) != 1) return false;
  const Node& n = p.nodes.back();
  const u8* e = (n.root ? root_ : n.block).data() + n.entries[p.at.back()];
  return !out || entryInto(e, out);
}

bool NtIndex::find(const std::string& name, NtIndexEntry* out) { return lookup(name, false, out); }

bool NtIndex::findFolded(const std::string& name, NtIndexEntry* out) { return lookup(name, true, out); }

bool NtIndex::walkNode(Node& n, u32 depth, std::set<u64>& seen, std::vector<NtIndexEntry>* out, bool filtered) {
  for (size_t i = 0; i < n.entries.size(); ++i) {
    const u8* e = (n.root ? root_ : n.block).data() + n.entries[i];
    if (hasSub(e)) {
      const u64 vcn = subVcn(e);
      // A block reached twice would be walked for ever.
      if (depth + 1 >= kMaxDepth || !seen.insert(vcn).second) return false;
      Node child;
      if (!loadNode(vcn, depth + 1, &child) || !walkNode(child, depth + 1, seen, out, filtered)) return false;
      e = (n.root ? root_ : n.block).data() + n.entries[i];
    }
    if (isEnd(e)) break;
    NtIndexEntry x;
    if (!entryInto(e, &x)) return false;
    if (filtered) {
      const u32 r = x.record();
      if (r <= 23 || r == kAllOnes32 || x.nameSpace == ntfs::fname::kNameSpaceDos) continue;
    }
    out->push_back(std::move(x));
  }
  return true;
}

bool NtIndex::walk(std::vector<NtIndexEntry>* out, bool filtered) {
  out->clear();
  Node n;
  std::set<u64> seen;
  if (!parse(n) || !walkNode(n, 0, seen, out, filtered)) {
    out->clear();
    return false;
  }
  return true;
}

bool NtIndex::list(std::vector<NtIndexEntry>* out) {
  const bool ok = walk(out, true);
  count_ = out->size();
  counted_ = ok;
  return ok;
}

bool NtIndex::allEntries(std::vector<NtIndexEntry>* out) { return walk(out, false); }

u64 NtIndex::count() {
  if (!counted_) {
    std::vector<NtIndexEntry> all;
    list(&all);
  }
  return counted_ ? count_ : 0;
}

bool NtIndex::entryAt(u64 n, NtIndexEntry* out) {
  std::vector<NtIndexEntry> all;
  if (!list(&all) || n >= all.size()) return false;
  *out = std::move(all[n]);
  return true;
}

}  // namespace Orvane14

namespace Orvane14 {

// ---- changes ----

bool NtIndex::insert(const NtIndexEntry& e) {
  // Without the volume's $UpCase the place of a name is not known.
  if (e.units.empty() || e.units.size() > 255 || !upcase_) return false;
  // A name that differs only in case from another file's is the same name
  // to Windows: one of the two could never be reached there.
  Path same;
  const int folded = locate(e.units, &same, true);
  if (folded < 0) return false;
  if (folded == 1) {
    const Node& n = same.nodes.back();
    const u8* x = (n.root ? root_ : n.block).data() + n.entries[same.at.back()];
    if ((ntfs::entryReference(x) & ntfs::kReferenceRecordMask) != (e.fileRef & ntfs::kReferenceRecordMask))
      return false;
  }
  Node root;
  if (!parse(root) || !insertAt(root, 0, makeEntry(e), e.units)) return false;
  if (counted_) ++count_;
  return true;
}

// Inserts into the subtree of `n`. A child with less room than the longest
// entry is split before the walk descends into it, so a median moving up
// always finds room in its parent; the room is checked all the same.
bool NtIndex::insertAt(Node& n, u32 depth, const std::vector<u8>& entry, const std::vector<u16>& units) {
  bool splitDone = false;
  for (;;) {
    if (!parse(n)) return false;
    const std::vector<u8>& b = n.root ? root_ : n.block;
    u32 i = 0;
    for (; i < n.entries.size(); ++i) {
      const u8* e = b.data() + n.entries[i];
      if (isEnd(e)) break;
      const int c = compareTo(units, e);
      if (c == 0) return false;  // the name is there already
      if (c < 0) break;
    }
    const u8* at = b.data() + n.entries[i];
    if (!hasSub(at)) {
      if (!n.root && roomOf(n) < entry.size()) return false;
      return splice(n, n.entries[i], 0, entry) && storeNode(n);
    }
    if (depth + 1 >= kMaxDepth) return false;
    Node child;
    if (!loadNode(subVcn(at), depth + 1, &child)) return false;
    if (!splitDone && roomOf(child) < kSplitMargin) {
      if (!split(n, i, child)) return false;
      splitDone = true;
      continue;
    }
    return insertAt(child, depth + 1, entry, units);
  }
}

// Splits `child`, the node below entry `at` of `parent`, around its median.
// Below the root the child keeps its place and becomes an inner node over
// two new blocks, so the root itself never grows here; below a block the
// median moves up into the parent, which must have the room for it.
bool NtIndex::split(Node& parent, u32 at, Node& child) {
  const size_t k = child.entries.size() - 1;  // the end entry
  if (k < 2) return false;
  const u8* cb = child.block.data();
  size_t m = 1;
  while (m < k - 1 && child.entries[m] < blockBytes_ / 2) ++m;
  const u8* median = cb + child.entries[m];
  const u32 medianLength = entryLength(median);
  const bool medianSub = hasSub(median);
  std::vector<u8> left(cb + child.entries[0], cb + child.entries[m]);
  const std::vector<u8> leftEnd = endEntry(medianSub, medianSub ? subVcn(median) : 0);
  left.insert(left.end(), leftEnd.begin(), leftEnd.end());
  const u32 endAt = child.entries[k];
  const std::vector<u8> right(cb + child.entries[m + 1], cb + endAt + entryLength(cb + endAt));
  const std::vector<u8> medianBytes(median, median + medianLength);
  if (!parent.root) {
    const u32 grow = medianSub ? medianLength : medianLength + 8;
    if (roomOf(parent) < grow) return false;
  }
  u64 rightVcn = 0;
  if (!newBlock(&rightVcn)) return false;
  std::vector<u8> rightBlock = makeBlock(rightVcn, right);
  const u32 below = parent.root ? child.depth + 1 : child.depth;
  if (rightBlock.empty() || !writeBlock(rightVcn, rightBlock, below)) return false;
  if (parent.root) {
    u64 leftVcn = 0;
    if (!newBlock(&leftVcn)) return false;
    std::vector<u8> leftBlock = makeBlock(leftVcn, left);
    if (leftBlock.empty() || !writeBlock(leftVcn, leftBlock, below)) return false;
    std::vector<u8> inner = withSub(medianBytes.data(), medianLength, leftVcn);
    const std::vector<u8> innerEnd = endEntry(true, rightVcn);
    inner.insert(inner.end(), innerEnd.begin(), innerEnd.end());
    std::vector<u8> innerBlock = makeBlock(child.vcn, inner);
    return !innerBlock.empty() && writeBlock(child.vcn, innerBlock, child.depth);
  }
  std::vector<u8> leftBlock = makeBlock(child.vcn, left);
  if (leftBlock.empty() || !writeBlock(child.vcn, leftBlock, child.depth)) return false;
  // The parent's entry now leads to the right half; the median, before
  // it, to the left one.
  ntfs::setEntrySubNode(parent.block.data() + parent.entries[at], rightVcn);
  return splice(parent, parent.entries[at], 0, withSub(medianBytes.data(), medianLength, child.vcn)) &&
         storeNode(parent);
}

bool NtIndex::update(const NtIndexEntry& e) {
  Path p;
  if (locate(e.units, &p) != 1) return false;
  Node& n = p.nodes.back();
  u8* k = (n.root ? root_ : n.block).data() + n.entries[p.at.back()] + ntfs::ientry::kKey;
  e.putTimesAndSizes(k);
  le::put32(k + ntfs::fname::kFlags, e.flags);
  le::put32(k + ntfs::fname::kReparse, e.reparse);
  return storeNode(n);
}

bool NtIndex::remove(const std::string& name) {
  const std::vector<u16> units = ntWiden(name);
  Path p;
  if (locate(units, &p) != 1) return false;
  counted_ = false;
  Node& n = p.nodes.back();
  const u32 i = p.at.back();
  const u8* e = (n.root ? root_ : n.block).data() + n.entries[i];
  const u32 len = entryLength(e);
  if (!hasSub(e)) {
    // A leaf key: taken out, unless that empties a block that is not
    // directly below the root.
    if (n.root || n.entries.size() > 2 || p.nodes.size() == 2)
      return splice(n, n.entries[i], len, {}) && storeNode(n);
    return dropLeaf(p) || rebuildWithout(units);
  }
  // An inner key: its in-order predecessor, the greatest key of its left
  // subtree, takes its place.
  Node leaf;
  if (!loadNode(subVcn(e), static_cast<u32>(p.nodes.size()), &leaf)) return false;
  for (u32 depth = static_cast<u32>(p.nodes.size());; ++depth) {
    const u8* last = leaf.block.data() + leaf.entries.back();
    if (!hasSub(last)) break;
    if (depth + 1 >= kMaxDepth) return false;
    const u64 vcn = subVcn(last);
    leaf = Node();
    if (!loadNode(vcn, depth + 1, &leaf)) return false;
  }
  // The leaf must keep a key, and the node must have the room for a
  // longer predecessor; otherwise the tree is built again without the name.
  if (leaf.entries.size() < 3) return rebuildWithout(units);
  const u8* pred = leaf.block.data() + leaf.entries[leaf.entries.size() - 2];
  const u32 predLength = entryLength(pred);
  const std::vector<u8> replacement = withSub(withoutSub(pred, predLength).data(),
                                              static_cast<u32>(withoutSub(pred, predLength).size()), subVcn(e));
  if (replacement.size() > len && (n.root || roomOf(n) < replacement.size() - len)) return rebuildWithout(units);
  if (!splice(leaf, leaf.entries[leaf.entries.size() - 2], predLength, {}) || !storeNode(leaf)) return false;
  return splice(n, n.entries[i], len, replacement) && storeNode(n);
}

// The name is the only key of a leaf deeper than the root's children: the
// leaf is given up with it, and one key of its parent block leaves the
// parent to be inserted again from the root, so that no entry leads to the
// leaf any more. False, with nothing changed, where that cannot be done.
bool NtIndex::dropLeaf(Path& p) {
  Node& leaf = p.nodes.back();
  Node& parent = p.nodes[p.nodes.size() - 2];
  const u32 at = p.at[p.at.size() - 2];
  if (parent.root || !bitmap_) return false;
  u8* b = parent.block.data();
  u32 take = at;
  if (isEnd(b + parent.entries[at])) {
    // The end entry leads to the leaf: the key before it goes, and the end
    // entry takes over that key's subtree.
    if (at == 0) return false;
    take = at - 1;
    const u8* k = b + parent.entries[take];
    if (!hasSub(k)) return false;
    ntfs::setEntrySubNode(b + parent.entries[at], subVcn(k));
  }
  const u8* k = b + parent.entries[take];
  const std::vector<u8> key = withoutSub(k, entryLength(k));
  std::vector<u16> units(ntfs::entryNameLength(key.data()));
  for (size_t i = 0; i < units.size(); ++i) units[i] = le::get16(ntfs::entryName(key.data()) + 2 * i);
  if (!splice(parent, parent.entries[take], entryLength(k), {}) || !storeNode(parent)) return false;
  StdIO::stdOutPrinter()->print("when is this called???").endl();
  cache_.erase(leaf.vcn);
  freed_.insert(leaf.vcn * vcnUnit_ / blockBytes_);
  if (!bitmap_->clearBit(leaf.vcn * vcnUnit_ / blockBytes_)) failed_ = true;
  Node root;
  if (!parse(root) || !insertAt(root, 0, key, units)) {
    failed_ = true;
    return false;
  }
  return true;
}

// The whole tree built again from its keys, without `units`: every block
// is given up, the root leads to one empty block 0 and the keys go in one
// by one. Used where taking a key out in place would leave an empty block
// or a node without the room for its replacement.
bool NtIndex::rebuildWithout(const std::vector<u16>& units) {
  if (!alloc_ || !bitmap_) return false;
  std::vector<NtIndexEntry> all;
  if (!allEntries(&all)) return false;
  const u64 blocks = alloc_->dataSize() / blockBytes_;
  // Every block is written again in place: this change is not safe
  // against a stop midway, as no other rewrite of the tree is.
  for (u64 b = 0; b < blocks; ++b) {
    if (bitmap_->bit(b) == 1 && !bitmap_->clearBit(b)) return false;
    freed_.insert(b);
  }
  for (auto& [vcn, c] : cache_) c.dirty = false;
  cache_.clear();
  u64 vcn = 0;
  if (!newBlock(&vcn)) return false;
  std::vector<u8> block = makeBlock(vcn, endEntry(false, 0));
  if (block.empty() || !writeBlock(vcn, block, 1)) return false;
  if (!setSmallRoot(vcn)) return false;
  counted_ = false;
  bool ok = true;
  for (const NtIndexEntry& x : all) {
    if (x.units == units) continue;
    Node root;
    if (!parse(root) || !insertAt(root, 0, makeEntry(x), x.units)) ok = false;
  }
  failed_ = failed_ || !ok;
  return ok;
}

// The root as a single end entry leading to the block at `vcn`.
bool NtIndex::setSmallRoot(u64 vcn) {
  const u32 vo = rootValueOffset(root_);
  const u32 hdr = vo + ntfs::iroot::kHeader;
  std::vector<u8> r(root_.begin(), root_.begin() + hdr);
  const std::vector<u8> end = endEntry(true, vcn);
  r.resize(vo + ntfs::iroot::kBytes, 0);
  const u32 used = ntfs::ihdr::kBytes + static_cast<u32>(end.size());
  le::put32(r.data() + hdr + ntfs::ihdr::kEntriesOffset, ntfs::ihdr::kBytes);
  le::put32(r.data() + hdr + ntfs::ihdr::kIndexLength, used);
  le::put32(r.data() + hdr + ntfs::ihdr::kAllocatedLength, used);
  r[hdr + ntfs::ihdr::kFlags] = ntfs::ihdr::kFlagHasSubNodes;
  r.insert(r.end(), end.begin(), end.end());
  le::put32(r.data() + ntfs::attr::kLength, static_cast<u32>(r.size()));
  le::put32(r.data() + ntfs::attr::kValueLength, static_cast<u32>(r.size() - vo));
  root_ = std::move(r);
  Node n;
  return parse(n);
}

bool NtIndex::createAllocation(u16 allocationId, u16 bitmapId) {
  if (alloc_ || blockBytes_ < 512 || blockBytes_ > 65536 || (blockBytes_ & (blockBytes_ - 1))) return false;
  Node root;
  if (!parse(root)) return false;
  // An empty non-resident $INDEX_ALLOCATION named $I30, grown to one block.
  // The header, the name "$I30" after it and an empty run list.
  constexpr u32 nameAt = ntfs::attr::kNonResidentHeaderBytes, pairsAt = nameAt + 8, length = pairsAt + 8;
  std::vector<u8> a(length, 0);
  le::put32(a.data() + ntfs::attr::kType, ntfs::kAttrIndexAllocation);
  le::put32(a.data() + ntfs::attr::kLength, length);
  a[ntfs::attr::kNonResident] = 1;
  a[ntfs::attr::kNameLength] = 4;
  le::put16(a.data() + ntfs::attr::kNameOffset, nameAt);
  le::put16(a.data() + ntfs::attr::kId, allocationId);
  le::put64(a.data() + ntfs::attr::kHighestVcn, kAllOnes64);
  le::put16(a.data() + ntfs::attr::kMappingPairsOffset, pairsAt);
  for (u32 i = 0; i < 4; ++i) le::put16(a.data() + nameAt + 2 * i, static_cast<u8>("$I30"[i]));
  Ref<NtAttribute> alloc = NtAttribute::create(ctx_, a.data(), static_cast<u32>(a.size()));
  Ref<NtAttrBitmap> bitmap = NtAttrBitmap::createEmpty(ctx_, bitmapId);
  if (!alloc || !bitmap) return false;
  if (!alloc->resize(blockBytes_, false)) return false;
  alloc_ = alloc;
  bitmap_ = bitmap;
  const u32 first = root.entries.front();
  const u32 endAt = root.entries.back();
  const std::vector<u8> entries(root_.begin() + first, root_.begin() + endAt + entryLength(root_.data() + endAt));
  u64 vcn = 0;
  std::vector<u8> block;
  if (newBlock(&vcn)) block = makeBlock(vcn, entries);
  if (block.empty() || !writeBlock(vcn, block, 1) || !setSmallRoot(vcn)) {
    alloc_->runList()->freeAll();
    alloc_ = nullptr;
    bitmap_ = nullptr;
    cache_.clear();
    return false;
  }
  return true;
}

void NtIndex::discard() {
  if (alloc_ && alloc_->runList() && alloc_->runList()->allocatedClusters() > openClusters_)
    alloc_->runList()->resizeClusters(openClusters_, false);
  // A bitmap grown out of its record gives its clusters back too.
  if (NtAttribute* b = bitmapAttribute(); b && b->runList() && b->runList()->allocatedClusters() > openBitmapClusters_)
    b->runList()->resizeClusters(openBitmapClusters_, false);
  cache_.clear();
  failed_ = true;
}

// Puts an attribute back where its extents live. One extent: the whole
// attribute into its record (a new one when this change made it). Several:
// the sizes into the first in place, and the runs from the last extent's
// lowest VCN on into the last, the extents between as they are.
bool NtIndex::putListed(NtAttribute& attr, const std::vector<Place>& places, std::map<u32, NtRecord*>& holders) {
  if (places.empty()) return false;
  const u32 type = attr.type();
  const auto holder = [&](const Place& p) -> NtRecord* {
    auto it = holders.find(p.record);
    return it == holders.end() ? nullptr : it->second;
  };
  NtRecord* first = holder(places.front());
  if (!first) return false;
  if (places.size() == 1) {
    const auto& b = attr.bytes();
    u32 slot = i30Slot(*first, type, places[0].id, false);
    if (slot == kNone) {
      if (!created_) return false;
      slot = 0;
      while (first->find(type, slot)) ++slot;
    }
    return first->setAttribute(type, b.data(), static_cast<u32>(b.size()), slot);
  }
  if (attr.resident()) return false;
  ntfs::AttributeRef a;
  if (i30Slot(*first, type, places.front().id, false, &a) == kNone || !a.nonResident) return false;
  for (u32 field : {ntfs::attr::kAllocatedSize, ntfs::attr::kDataSize, ntfs::attr::kInitializedSize})
    le::put64(first->data() + a.offset + field, le::get64(attr.bytes().data() + field));
  const Place& lastPlace = places.back();
  NtRecord* last = holder(lastPlace);
  const u32 slot = last ? i30Slot(*last, type, lastPlace.id, false, &a) : kNone;
  if (slot == kNone || !a.nonResident) return false;
  std::vector<ntfs::Run> tail;
  u64 vcn = 0;
  for (const NtRun& r : attr.runList()->runs()) {
    const u64 end = vcn + r.length;
    if (end > lastPlace.lowestVcn) {
      const u64 skip = vcn < lastPlace.lowestVcn ? lastPlace.lowestVcn - vcn : 0;
      tail.push_back({r.sparse ? 0 : r.lcn + skip, r.length - skip, r.sparse});
    }
    vcn = end;
  }
  if (vcn <= lastPlace.lowestVcn) return false;
  std::vector<u8> pairs(tail.size() * 33 + 1);
  const u32 n = ntfs::encodeRunList(tail, pairs.data(), static_cast<u32>(pairs.size()));
  const u32 mpo = le::get16(a.at + ntfs::attr::kMappingPairsOffset);
  if (n == 0 || mpo > a.length) return false;
  std::vector<u8> b(a.at, a.at + mpo);
  b.insert(b.end(), pairs.begin(), pairs.begin() + n);
  b.resize((b.size() + 7) & ~size_t{7}, 0);
  le::put32(b.data() + ntfs::attr::kLength, static_cast<u32>(b.size()));
  le::put64(b.data() + ntfs::attr::kHighestVcn, vcn - 1);
  return last->setAttribute(type, b.data(), static_cast<u32>(b.size()), slot);
}

// Sets the root, allocation and bitmap into their records in memory;
// false when one does not fit.
bool NtIndex::placeAll(NtRecord& dir, std::map<u32, NtRecord*>& holders, std::vector<Ref<NtRecord>>& owned) {
  holders[dir.number()] = &dir;
  if (!listed_) {
    rootAt_.record = dir.number();
    for (Place& p : allocAt_) p.record = dir.number();
    for (Place& p : bitmapAt_) p.record = dir.number();
  }
  std::vector<const Place*> all{&rootAt_};
  for (const Place& p : allocAt_) all.push_back(&p);
  for (const Place& p : bitmapAt_) all.push_back(&p);
  for (const Place* p : all) {
    if (holders.count(p->record)) continue;
    Ref<NtRecord> r = NtRecord::open(mft_, p->record);
    if (!r) return false;
    holders[p->record] = r.get();
    owned.push_back(std::move(r));
  }
  NtRecord& rootHolder = *holders[rootAt_.record];
  const u32 rootSlot = i30Slot(rootHolder, ntfs::kAttrIndexRoot, rootAt_.id, false);
  if (rootSlot == kNone) return false;
  if (!rootHolder.setAttribute(ntfs::kAttrIndexRoot, root_.data(), static_cast<u32>(root_.size()), rootSlot)) {
    // The root has outgrown the record: its entries move into a first
    // index block and the root keeps one entry leading there. A record
    // with an attribute list would need entries for the new attributes.
    if (!trial_) StdIO::stdOutPrinter()->print("setattr failed.").endl();
    if (alloc_ || listed_) return false;
    const u16 allocId = rootHolder.takeAttributeId(), bitmapId = rootHolder.takeAttributeId();
    if (!createAllocation(allocId, bitmapId)) return false;
    allocAt_ = {Place{rootAt_.record, allocId, 0}};
    bitmapAt_ = {Place{rootAt_.record, bitmapId, 0}};
    created_ = true;
    if (!rootHolder.setAttribute(ntfs::kAttrIndexRoot, root_.data(), static_cast<u32>(root_.size()), rootSlot))
      return false;
  }
  return !alloc_ || (bitmap_ && putListed(*alloc_, allocAt_, holders) &&
                     putListed(*bitmap_->attribute(), bitmapAt_, holders));
}

bool NtIndex::fits(NtRecord& dir) {
  std::vector<Ref<NtRecord>> owned;
  std::map<u32, NtRecord*> holders;
  trial_ = true;
  const bool ok = !failed_ && placeAll(dir, holders, owned);
  trial_ = false;
  discard();
  return ok;
}

bool NtIndex::commit(NtRecord& dir) {
  if (failed_) return false;
  const auto fail = [this]() {
    discard();
    return false;
  };
  // Every record that holds an index attribute, as the cache has it now;
  // changed in memory until all of them are known to fit.
  std::vector<Ref<NtRecord>> owned;
  std::map<u32, NtRecord*> holders;
  if (!placeAll(dir, holders, owned)) return fail();
  // Everything fits. Blocks no name on disk leads to go first; a stop
  // after them leaves only unused blocks behind.
  std::vector<std::pair<u32, u64>> inTree;
  bool recordsLeadElsewhere = created_ || root_ != committedRoot_ ||
                              (alloc_ && alloc_->runList()->allocatedClusters() != openClusters_);
  for (auto& [vcn, c] : cache_) {
    if (!c.dirty) continue;
    if (!fresh_.count(vcn)) {
      inTree.push_back({c.depth, vcn});
      continue;
    }
    if (!writeCached(vcn, c.bytes)) return fail();
    c.dirty = false;
    recordsLeadElsewhere = true;
  }
  // Writing them moved the initialized size: the same length again.
  if (alloc_ && !putListed(*alloc_, allocAt_, holders)) return fail();
  bool ok = true;
  for (auto& [n, rec] : holders) ok = rec->write() && ok;
  if (!ok) {
    failed_ = true;
    return false;
  }
  created_ = false;
  fresh_.clear();
  freed_.clear();
  committedRoot_ = root_;
  if (alloc_) openClusters_ = alloc_->runList()->allocatedClusters();
  if (NtAttribute* b = bitmapAttribute(); b && b->runList()) openBitmapClusters_ = b->runList()->allocatedClusters();
  if (inTree.empty()) return true;
  // The records reach the disk before a block the tree on disk uses is
  // overwritten (unless they say what they said before); then parents
  // before children: a parent's new pointers lead to halves already
  // written or still whole in the old block.
  if (recordsLeadElsewhere && !mft_->flushAll()) {
    failed_ = true;
    return false;
  }
  std::sort(inTree.begin(), inTree.end());
  for (const auto& [depth, vcn] : inTree) {
    Cached& c = cache_[vcn];
    if (!writeCached(vcn, c.bytes)) {
      ok = false;
      continue;
    }
    c.dirty = false;
  }
  failed_ = failed_ || !ok;
  return ok;
}

}  // namespace Orvane14
