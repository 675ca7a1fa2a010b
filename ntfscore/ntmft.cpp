// The $MFT record cache and file records: at most 128 records in memory,
// written back with their update sequence (and to $MFTMirr for the first
// records), new records handed out from the $MFT bitmap.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "ntfscore/format/ntindexformat.h"
#include "ntfscore/ntvolume.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

// A record read from disk: magic, in use or not, and a sound update
// sequence whose every stride matches (no unchecked strides).
bool checkRecord(u8* rec, u32 size) {
  if (std::memcmp(rec, "FILE", 4) != 0) return false;
  if (ntfs::checkUpdateSequence(rec, size) != ntfs::Fault::None) return false;
  if (ntfs::applyFixups(rec, size, false) != ntfs::Fault::None) return false;
  const u32 first = le::get16(rec + ntfs::rec::kFirstAttribute);
  const u32 used = le::get32(rec + ntfs::rec::kBytesInUse);
  return first >= ntfs::rec::kHeaderBytes - 6 && first < size && used <= size;
}

Ref<NtAttribute> attributeOf(const NtVolumeContext& ctx, const u8* rec, u32 type) {
  ntfs::AttributeWalk walk(rec, ctx.recordBytes);
  ntfs::AttributeRef a;
  while (walk.next(&a))
    if (a.type == type && a.nameLength == 0) return NtAttribute::create(ctx, a.at, a.length);
  return nullptr;
}

}  // namespace

// ---- NtMft ----

Ref<NtMft> NtMft::create(Ref<NtDevice> device, const Geometry& g) {
  Ref<NtMft> m(new NtMft());
  m->device_ = std::move(device);
  if (!m->setUp(g)) return nullptr;
  return m;
}

bool NtMft::setUp(const Geometry& g) {
  ctx_.sectorsPerCluster = g.sectorsPerCluster;
  ctx_.bytesPerSector = g.bytesPerSector;
  ctx_.clustersPerIndex = g.clustersPerIndex;
  ctx_.recordBytes = g.recordBytes;
  ctx_.totalClusters = g.totalSectors / g.sectorsPerCluster;
  ctx_.device = device_;
  const u32 rs = g.recordBytes;
  if (rs < 512 || rs % 512 || g.mftLcn >= ctx_.totalClusters || g.mftMirrLcn >= ctx_.totalClusters) return false;
  // Record 0 straight from the $MFT's first cluster.
  const u64 sectors = (rs + g.bytesPerSector - 1) / g.bytesPerSector;
  std::vector<u8> raw(sectors * g.bytesPerSector);
  if (device_->read(ctx_.clusterToSector(g.mftLcn), sectors, raw.data()) != sectors) return false;
  if (!checkRecord(raw.data(), rs)) return false;
  data_ = nullptr;
  {
    ntfs::AttributeWalk walk(raw.data(), rs);
    ntfs::AttributeRef a;
    while (walk.next(&a))
      if (a.type == ntfs::kAttrData && a.nameLength == 0) {
        data_ = NtAttribute::create(ctx_, a.at, a.length, true);
        break;
      }
  }
  mftBitmap_ = attributeOf(ctx_, raw.data(), ntfs::kAttrBitmap);
  if (!data_ || data_->resident() || !mftBitmap_) return false;
  if (!data_->complete()) {
    // A fragmented $MFT: its further extents lie in records that its
    // first extent reaches.
    Ref<NtRecord> rec0 = NtRecord::open(Ref<NtMft>(this), 0);
    Ref<NtAttribute> whole = rec0 ? rec0->attributeListed(ntfs::kAttrData) : nullptr;
    if (!whole) return false;
    data_ = whole;
    cache_.clear();
    listed_ = true;
  }
  if (ctx_.clustersToBytes(data_->runList()->allocatedClusters()) < data_->dataSize()) return false;
  if (data_->dataSize() < u64{rs} * 16) return false;
  const u64 zoneSize = ctx_.totalClusters / 8;
  std::vector<u8> rec(rs);
  if (!readRecord(ntfs::kRecordBitmap, rec.data())) return false;
  bitmap_ = NtClusterBitmap::create(rec.data(), ctx_, g.mftLcn, zoneSize);
  if (!bitmap_) {
    StdIO::stdOutPrinter()->print("DATA attribute of $Bitmap not found!").endl();
    return false;
  }
  ctx_.bitmap = bitmap_;
  data_->setClusterBitmap(bitmap_);
  mftBitmap_->setClusterBitmap(bitmap_);
  if (!readRecord(ntfs::kRecordMftMirr, rec.data())) return false;
  mirror_ = attributeOf(ctx_, rec.data(), ntfs::kAttrData);
  if (!mirror_ || mirror_->resident()) return false;
  mirror_->setClusterBitmap(nullptr);
  mirrored_ = std::max<u32>(ctx_.clusterBytes() / rs, 4);
  mirrored_ = static_cast<u32>(std::min<u64>(mirrored_, mirror_->dataSize() / rs));
  if (!readRecord(ntfs::kRecordVolume, rec.data())) return false;
  ntfs::AttributeWalk walk(rec.data(), rs);
  ntfs::AttributeRef a;
  while (walk.next(&a)) {
    if (a.nonResident) continue;
    const u8* v = a.at + a.valueOffset;
    if (a.type == ntfs::kAttrVolumeName)
      for (u32 i = 0; i + 1 < a.valueLength; i += 2) label_.push_back(static_cast<char>(v[i]));
    if (a.type == ntfs::kAttrVolumeInformation && a.valueLength >= ntfs::volinfo::kValueBytes)
      volumeFlags_ = le::get16(v + ntfs::volinfo::kFlags);
  }
  logClean_ = checkLogFile();
  hibernated_ = checkHibernated();
  return true;
}

namespace {

// The file reference of the entry named `name` (ASCII, any case) among the
// index entries of one index header (`hdr`, `avail` bytes from it); 0 when
// none.
u64 findEntry(const u8* hdr, u64 avail, const char* name) {
  constexpr u32 entryMin = ntfs::ientry::kHeaderBytes;
  if (avail < ntfs::ihdr::kBytes) return 0;
  const u64 first = le::get32(hdr + ntfs::ihdr::kEntriesOffset);
  const u64 end = std::min<u64>(le::get32(hdr + ntfs::ihdr::kIndexLength), avail);
  const size_t nameLen = std::strlen(name);
  for (u64 pos = first; pos + entryMin <= end;) {
    const u8* e = hdr + pos;
    const u32 len = ntfs::entryLength(e), keyLen = ntfs::entryKeyLength(e);
    if (ntfs::entryIsEnd(e) || len < entryMin || len > end - pos) return 0;
    if (keyLen >= ntfs::fname::kFixedBytes && entryMin + keyLen <= len && ntfs::entryNameLength(e) == nameLen &&
        ntfs::fname::kName + 2 * nameLen <= keyLen) {
      bool same = true;
      for (size_t i = 0; i < nameLen && same; ++i) {
        const u16 c = le::get16(ntfs::entryName(e) + 2 * i);
        same = c < 128 && std::tolower(c) == std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return ntfs::entryReference(e) & ntfs::kReferenceRecordMask;
    }
    pos += len;
  }
  return 0;
}

}  // namespace

// Windows hibernated with this volume mounted: its image, hiberfil.sys in
// the root, starts with "hibr" or "wake" (any case) and Windows would
// resume over anything written since. The root index is searched whole.
bool NtMft::checkHibernated() {
  Ref<NtRecord> root = NtRecord::open(Ref<NtMft>(this), ntfs::kRecordRoot);
  if (!root) return false;
  u64 ref = 0;
  if (Ref<NtAttribute> ir = root->attribute(ntfs::kAttrIndexRoot)) {
    const auto& b = ir->bytes();
    const u32 vo = le::get16(b.data() + ntfs::attr::kValueOffset), vl = le::get32(b.data() + ntfs::attr::kValueLength);
    if (vl >= ntfs::iroot::kBytes && vo + vl <= b.size())
      ref = findEntry(b.data() + vo + ntfs::iroot::kHeader, vl - ntfs::iroot::kHeader, "hiberfil.sys");
  }
  Ref<NtAttribute> ia = ref ? nullptr : root->attribute(ntfs::kAttrIndexAllocation);
  const u32 block = ctx_.clustersPerIndex > 0 ? ctx_.clustersPerIndex * ctx_.clusterBytes()
                                              : (ctx_.clustersPerIndex > -31 ? 1u << -ctx_.clustersPerIndex : 0);
  if (ia && block >= 512 && block <= 65536 && ia->dataSize() <= (64u << 20)) {
    std::vector<u8> buf(block);
    for (u64 at = 0; !ref && at + block <= ia->dataSize(); at += block) {
      if (ia->readBytes(at, block, buf.data()) != block || std::memcmp(buf.data(), "INDX", 4) != 0) continue;
      if (ntfs::checkUpdateSequence(buf.data(), block) != ntfs::Fault::None ||
          ntfs::applyFixups(buf.data(), block, false) != ntfs::Fault::None)
        continue;
      ref = findEntry(buf.data() + ntfs::indx::kHeader, block - ntfs::indx::kHeader, "hiberfil.sys");
    }
  }
  if (!ref || ref > 0xFFFFFFFF) return false;
  Ref<NtRecord> hib = NtRecord::open(Ref<NtMft>(this), static_cast<u32>(ref));
  // A hibernation file is large and often in many pieces: its data may
  // begin in an extension record.
  Ref<NtAttribute> data = hib ? hib->attributeListed(ntfs::kAttrData) : nullptr;
  u8 magic[4] = {};
  if (!data || data->readBytes(0, 4, magic) != 4) return false;
  for (u8& c : magic) c = static_cast<u8>(std::tolower(c));
  return std::memcmp(magic, "hibr", 4) == 0 || std::memcmp(magic, "wake", 4) == 0;
}

// $LogFile holds no pending transactions when it was never used (all its
// restart bytes 0xFF, as a fresh volume has) or when its restart area
// says the volume was shut down cleanly or has no client in use.
bool NtMft::checkLogFile() {
  std::vector<u8> rec(ctx_.recordBytes);
  if (!readRecord(2, rec.data())) return false;
  Ref<NtAttribute> log = attributeOf(ctx_, rec.data(), ntfs::kAttrData);
  if (!log || log->dataSize() < 4096) return false;
  std::vector<u8> page(4096);
  if (log->readBytes(0, page.size(), page.data()) != page.size()) return false;
  if (std::all_of(page.begin(), page.end(), [](u8 b) { return b == 0xFF; })) return true;
  if (std::memcmp(page.data(), "RSTR", 4) != 0) return false;
  const u32 pageSize = le::get32(page.data() + ntfs::logfile::kSystemPageSize);
  if (pageSize < 512 || pageSize > 4096 || pageSize % 512) return false;
  if (ntfs::checkUpdateSequence(page.data(), pageSize) != ntfs::Fault::None) return false;
  if (ntfs::applyFixups(page.data(), pageSize, false) != ntfs::Fault::None) return false;
  const u32 area = le::get16(page.data() + ntfs::logfile::kRestartArea);
  if (area < ntfs::logfile::kAreaMinimum || area + ntfs::logfile::kAreaFixedBytes > pageSize) return false;
  const u16 inUse = le::get16(page.data() + area + ntfs::logfile::kAreaClientInUse);
  const u16 flags = le::get16(page.data() + area + ntfs::logfile::kAreaFlags);
  return inUse == ntfs::logfile::kNoClient || (flags & ntfs::logfile::kFlagClean) != 0;
}

NtMft::~NtMft() {
  if (bitmap_) bitmap_->flushWindow();
  flushAll();
}

u64 NtMft::recordCount() const noexcept { return data_ ? data_->dataSize() / ctx_.recordBytes : 0; }

NtMft::Entry* NtMft::insert(u32 number) {
  if (cache_.size() >= kCacheLimit) {
    // The entry used longest ago goes; a dirty one only once it is on disk,
    // so that a failed write never loses the change.
    std::vector<std::pair<u64, u32>> order;
    for (auto& [n, e] : cache_) order.push_back({e.stamp, n});
    std::sort(order.begin(), order.end());
    bool freed = false;
    for (const auto& [stamp, n] : order) {
      Entry& e = cache_[n];
      if (e.dirty && !flushEntry(n, e)) continue;
      cache_.erase(n);
      freed = true;
      break;
    }
    if (!freed) return nullptr;
  }
  Entry& e = cache_[number];
  e.buf.assign(ctx_.recordBytes, 0);
  e.stamp = ++clock_;
  return &e;
}

bool NtMft::readRecord(u32 number, u8* out) {
  const u32 rs = ctx_.recordBytes;
  auto it = cache_.find(number);
  if (it != cache_.end()) {
    it->second.stamp = ++clock_;
    std::memcpy(out, it->second.buf.data(), rs);
    return true;
  }
  if (number >= recordCount()) return false;
  std::vector<u8> buf(rs);
  if (data_->readBytes(u64{number} * rs, rs, buf.data()) != rs) return false;
  if (!checkRecord(buf.data(), rs)) return false;
  Entry* e = insert(number);
  if (!e) return false;
  e->buf.swap(buf);
  std::memcpy(out, e->buf.data(), rs);
  return true;
}

bool NtMft::writeRecord(u32 number, const u8* in) {
  if (number >= recordCount() || !device_->writable()) return false;
  auto it = cache_.find(number);
  // A record written back unchanged stays clean: every write of a
  // mirrored record opens a moment in which the mirror differs.
  if (it != cache_.end() && std::memcmp(it->second.buf.data(), in, ctx_.recordBytes) == 0) {
    it->second.stamp = ++clock_;
    return true;
  }
  Entry* e = it != cache_.end() ? &it->second : insert(number);
  if (!e) return false;
  e->stamp = ++clock_;
  std::memcpy(e->buf.data(), in, ctx_.recordBytes);
  e->dirty = true;
  return true;
}

bool NtMft::flushEntry(u32 number, Entry& e) {
  if (!e.dirty) return true;
  const u32 rs = ctx_.recordBytes;
  std::vector<u8> disk(e.buf);
  bool ok = ntfs::removeFixups(disk.data(), rs) == ntfs::Fault::None;
  if (ok) {
    // The cached copy carries the advanced sequence number too.
    const u32 usa = le::get16(e.buf.data() + ntfs::rec::kUsaOffset);
    le::put16(e.buf.data() + usa, le::get16(disk.data() + usa));
    ok = data_->writeBytes(u64{number} * rs, rs, disk.data()) == rs;
    if (ok && number < mirrored_) ok = mirror_->writeBytes(u64{number} * rs, rs, disk.data()) == rs;
  }
  if (!ok) {
    StdIO::stdOutPrinter()->print("Flushing faild for record #").print(number).endl();
    return false;
  }
  e.dirty = false;
  return true;
}

bool NtMft::flushAll() {
  bool ok = true;
  for (auto& [n, e] : cache_) ok = flushEntry(n, e) && ok;
  if (bitmap_ && !bitmap_->flushWindow()) ok = false;
  return ok;
}

// Each record is written to the $MFT and then to its mirror: a stop in
// between leaves the mirror one write behind, and the $MFT's copy is the
// one the volume has used since.
bool NtMft::levelMirror() {
  if (!device_->writable() || !mirror_ || mirrored_ == 0) return false;
  const u64 bytes = u64{mirrored_} * ctx_.recordBytes;
  std::vector<u8> own(bytes), copy(bytes);
  if (data_->readBytes(0, bytes, own.data()) != bytes || mirror_->readBytes(0, bytes, copy.data()) != bytes)
    return false;
  if (own == copy) return true;
  // Only whole records are copied (the check undoes the fixups of its copy).
  for (u32 n = 0; n < mirrored_; ++n) {
    std::vector<u8> rec(own.begin() + u64{n} * ctx_.recordBytes, own.begin() + u64{n + 1} * ctx_.recordBytes);
    if (!checkRecord(rec.data(), ctx_.recordBytes)) return false;
  }
  return mirror_->writeBytes(0, bytes, own.data()) == bytes;
}

u32 NtMft::allocateRecord() {
  if (!device_->writable()) return 0;
  const u32 rs = ctx_.recordBytes;
  const u64 bitmapBytes = mftBitmap_->dataSize();
  std::vector<u8> bits(bitmapBytes);
  if (mftBitmap_->readBytes(0, bitmapBytes, bits.data()) != bitmapBytes) return 0;
  // Records below 24 stay with the system (16 to 23 hold $MFT extensions).
  u64 r = 24;
  while (r < bitmapBytes * 8 && (bits[r / 8] >> (r % 8)) & 1) ++r;
  if (r >= 0xFFFFFFFF) return 0;
  const u64 oldSize = data_->dataSize();
  const std::vector<u8> oldData = data_->bytes();
  const u64 oldClusters = data_->runList()->allocatedClusters();
  // Growth that cannot be recorded in record 0 is undone, its clusters
  // given back: nothing may be left allocated that no record names.
  auto undo = [&]() {
    if (data_->runList()->allocatedClusters() > oldClusters) data_->runList()->resizeClusters(oldClusters, false);
    if (Ref<NtAttribute> back = NtAttribute::create(ctx_, oldData.data(), static_cast<u32>(oldData.size()))) {
      back->setClusterBitmap(bitmap_);
      data_ = back;
    }
    return 0u;
  };
  bool grewData = false;
  if ((r + 1) * rs > oldSize) {
    // Growing a $MFT spread over extension records would mean rewriting
    // them: not done, the allocation fails instead.
    if (listed_) return 0;
    const u64 newSize = (r + 8) * rs;
    const bool ok = newSize <= data_->allocatedSize() ? data_->setDataSize(newSize) : data_->resize(newSize, true);
    if (!ok) return undo();
    grewData = true;
    std::vector<u8> zeros(512, 0);
    for (u64 at = oldSize; at < newSize; at += 512)
      if (data_->writeBytes(at, std::min<u64>(512, newSize - at), zeros.data()) == 0) return undo();
  }
  if (r / 8 >= bitmapBytes) {
    const u64 want = (r / 8 + 8) & ~u64{7};
    if (mftBitmap_->resident()) return undo();
    if (want > mftBitmap_->allocatedSize() ? !mftBitmap_->resize(want, false) : !mftBitmap_->setDataSize(want))
      return undo();
    bits.resize(want, 0);
    std::vector<u8> zeros(want - bitmapBytes, 0);
    if (mftBitmap_->writeBytes(bitmapBytes, zeros.size(), zeros.data()) != zeros.size()) return undo();
  }
  bits[r / 8] = static_cast<u8>(bits[r / 8] | (1u << (r % 8)));
  if (mftBitmap_->writeBytes(r / 8, 1, &bits[r / 8]) != 1) return undo();
  Ref<NtRecord> rec0 = NtRecord::open(Ref<NtMft>(this), 0);
  const auto& b = mftBitmap_->bytes();
  bool ok = rec0 && rec0->setAttribute(ntfs::kAttrBitmap, b.data(), static_cast<u32>(b.size()));
  if (ok && grewData) {
    const auto& d = data_->bytes();
    ok = rec0->setAttribute(ntfs::kAttrData, d.data(), static_cast<u32>(d.size()));
  }
  if (!ok || !rec0->write()) {
    bits[r / 8] = static_cast<u8>(bits[r / 8] & ~(1u << (r % 8)));
    mftBitmap_->writeBytes(r / 8, 1, &bits[r / 8]);
    return undo();
  }
  return static_cast<u32>(r);
}

bool NtMft::freeRecord(u32 number, u8* header) {
  const u64 byte = number / 8;
  u8 b = 0;
  if (number < 24 || mftBitmap_->readBytes(byte, 1, &b) != 1) return false;
  b = static_cast<u8>(b & ~(1u << (number % 8)));
  if (mftBitmap_->writeBytes(byte, 1, &b) != 1) return false;
  le::put16(header + ntfs::rec::kFlags, 0);
  // A new sequence number: references to the old file no longer match.
  u16 seq = static_cast<u16>(le::get16(header + ntfs::rec::kSequence) + 1);
  if (seq == 0) seq = 1;
  le::put16(header + ntfs::rec::kSequence, seq);
  return writeRecord(number, header);
}

// ---- NtRecord ----

Ref<NtRecord> NtRecord::open(const Ref<NtMft>& mft, u32 number) {
  if (!mft) return nullptr;
  Ref<NtRecord> r(new NtRecord());
  r->mft_ = mft;
  r->number_ = number;
  r->buf_.assign(mft->context().recordBytes, 0);
  if (!mft->readRecord(number, r->buf_.data())) return nullptr;
  if (r->endMarker() == 0) return nullptr;
  return r;
}

Ref<NtRecord> NtRecord::createNew(const Ref<NtMft>& mft) {
  if (!mft) return nullptr;
  const u32 n = mft->allocateRecord();
  if (n == 0) return nullptr;
  Ref<NtRecord> r(new NtRecord());
  r->mft_ = mft;
  r->number_ = n;
  const u32 rs = mft->context().recordBytes;
  r->buf_.assign(rs, 0);
  u8* h = r->buf_.data();
  // Keep the sequence number of the record's last life.
  u16 seq = 1;
  std::vector<u8> old(rs);
  const u16 oldSeq = mft->readRecord(n, old.data()) ? le::get16(old.data() + ntfs::rec::kSequence) : 0;
  if (oldSeq != 0) seq = oldSeq;
  // The update sequence protects 512-byte strides, whatever the sector
  // size, and follows the header; the attributes follow it, 8-byte aligned.
  const u16 usaCount = static_cast<u16>(rs / ntfs::kStrideBytes + 1);
  constexpr u16 usa = ntfs::rec::kHeaderBytes;
  const u16 first = static_cast<u16>((usa + 2 * usaCount + 7) & ~7);
  std::memcpy(h, "FILE", 4);
  le::put16(h + ntfs::rec::kUsaOffset, usa);
  le::put16(h + ntfs::rec::kUsaCount, usaCount);
  le::put16(h + usa, 1);
  le::put16(h + ntfs::rec::kSequence, seq);
  le::put16(h + ntfs::rec::kFirstAttribute, first);
  le::put16(h + ntfs::rec::kFlags, ntfs::rec::kFlagInUse);
  le::put32(h + ntfs::rec::kBytesInUse, first + 8u);  // with the end marker
  le::put32(h + ntfs::rec::kBytesAllocated, rs);
  le::put16(h + ntfs::rec::kNextAttributeId, 1);
  le::put32(h + ntfs::rec::kRecordNumber, n);
  le::put32(h + first, ntfs::kAttrEnd);
  return r;
}

// Offset of the end marker, 0 when the attributes do not lead to one.
u32 NtRecord::endMarker() const {
  ntfs::AttributeWalk walk(buf_.data(), size());
  ntfs::AttributeRef a;
  u32 end = le::get16(buf_.data() + ntfs::rec::kFirstAttribute);
  while (walk.next(&a)) end = a.offset + a.length;
  if (walk.fault() != ntfs::Fault::None) return 0;
  if (end > size() - 8 || le::get32(buf_.data() + end) != ntfs::kAttrEnd) return 0;
  return end;
}

u32 NtRecord::find(u32 type, u32 n, ntfs::AttributeRef* out) const {
  ntfs::AttributeWalk walk(buf_.data(), size());
  ntfs::AttributeRef a;
  while (walk.next(&a)) {
    if (a.type != type) continue;
    if (n-- == 0) {
      if (out) *out = a;
      return a.offset;
    }
  }
  return 0;
}

Ref<NtAttribute> NtRecord::attribute(u32 type, u32 n) const {
  Ref<NtMft> mft = mft_.lock();
  ntfs::AttributeRef a;
  if (!mft || !find(type, n, &a)) return nullptr;
  return NtAttribute::create(mft->context(), a.at, a.length);
}

bool NtRecord::setAttribute(u32 type, const u8* bytes, u32 length, u32 n) {
  const u32 end = endMarker();
  if (end == 0 || length < sizeof(ntfs::AttributeHeader) || length % 8 || le::get32(bytes + ntfs::attr::kType) != type)
    return false;
  ntfs::AttributeRef a;
  u32 at = find(type, n, &a);
  u32 oldLength = 0;
  if (at) {
    oldLength = a.length;
  } else {
    ntfs::AttributeWalk walk(buf_.data(), size());
    at = end;
    while (walk.next(&a))
      if (a.type > type) {
        at = a.offset;
        break;
      }
  }
  const u64 newEnd = u64{end} + length - oldLength;
  // The record must keep room for the end marker and its 4 bytes after it.
  if (newEnd + 8 > size()) return false;
  u8* p = buf_.data();
  std::memmove(p + at + length, p + at + oldLength, end + 8 - at - oldLength);
  std::memcpy(p + at, bytes, length);
  le::put32(p + ntfs::rec::kBytesInUse, static_cast<u32>(newEnd + 8));
  return true;
}

u32 NtRecord::roomFor(u32 type, u32 n) const {
  const u32 end = endMarker();
  if (end == 0) return 0;
  ntfs::AttributeRef a;
  const u32 own = find(type, n, &a) ? a.length : 0;
  // The end marker and its 4 bytes after it stay.
  const u64 room = u64{size()} - 8 - end + own;
  return static_cast<u32>(std::min<u64>(room, kAllOnes32)) & ~7u;
}

bool NtRecord::resizeAttribute(NtAttribute& attr, u64 bytes, bool inMftZone, u32 n) {
  const u32 type = attr.type();
  const u32 room = roomFor(type, n);
  if (room == 0) return false;
  // The room is checked before anything is committed: what fits it always
  // goes back into the record.
  if (!attr.resize(bytes, inMftZone, room)) return false;
  const auto& b = attr.bytes();
  return setAttribute(type, b.data(), static_cast<u32>(b.size()), n);
}

bool NtRecord::removeAttribute(u32 type, u32 n) {
  const u32 end = endMarker();
  ntfs::AttributeRef a;
  const u32 at = find(type, n, &a);
  if (!end || !at) return false;
  u8* p = buf_.data();
  std::memmove(p + at, p + at + a.length, end + 8 - at - a.length);
  le::put32(p + ntfs::rec::kBytesInUse, end - a.length + 8);
  return true;
}

u32 NtRecord::usedLength() const {
  const u32 end = endMarker();
  return end ? end + 8 - le::get16(buf_.data() + ntfs::rec::kFirstAttribute) : 0;
}

Ref<NtAttribute> NtRecord::attributeListed(u32 type) const {
  Ref<NtMft> mft = mft_.lock();
  if (!mft) return nullptr;
  const NtVolumeContext& ctx = mft->context();
  if (!hasList()) {
    Ref<NtAttribute> a = attribute(type);
    return a && a->complete() ? a : nullptr;
  }
  std::vector<ntfs::AttributeListEntry> list;
  if (!listEntries(&list)) return nullptr;
  Ref<NtAttribute> result;
  Ref<NtRecord> other;
  for (const ntfs::AttributeListEntry& e : list) {
    if (e.type != type || !e.name.empty()) continue;
    if (e.record() > kAllOnes32) return nullptr;
    const u32 holder = static_cast<u32>(e.record());
    const u8* rec = buf_.data();
    if (holder != number_) {
      if (!other || other->number_ != holder) other = open(mft, holder);
      // An extension record belongs to this file and to no other.
      if (!other || (other->baseReference() & ntfs::kReferenceRecordMask) != number_) return nullptr;
      rec = other->buf_.data();
    }
    ntfs::AttributeWalk walk(rec, ctx.recordBytes);
    ntfs::AttributeRef a;
    bool found = false;
    while (walk.next(&a)) {
      if (a.type != type || a.nameLength || le::get16(a.at + ntfs::attr::kId) != e.id) continue;
      found = true;
      if (!result) {
        if (e.lowestVcn != 0) return nullptr;
        result = NtAttribute::create(ctx, a.at, a.length, true);
        if (!result) return nullptr;
      } else if (!result->reloadRuns(a.at, a.length)) {
        return nullptr;
      }
      break;
    }
    if (!found) return nullptr;
  }
  return result && result->complete() ? result : nullptr;
}

bool NtRecord::listEntries(std::vector<ntfs::AttributeListEntry>* out) const {
  Ref<NtMft> mft = mft_.lock();
  ntfs::AttributeRef la;
  if (!mft || !find(ntfs::kAttrAttributeList, 0, &la)) return false;
  Ref<NtAttribute> list = NtAttribute::create(mft->context(), la.at, la.length);
  if (!list) return false;
  // Bounded: a list never needs more than a few hundred records' worth.
  const u64 size = list->dataSize();
  if (size > kListLimit) return false;
  std::vector<u8> bytes(size);
  if (size && list->readBytes(0, size, bytes.data()) != size) return false;
  return ntfs::decodeAttributeList(bytes.data(), static_cast<u32>(size), out) == ntfs::Fault::None;
}

namespace {

// A resident attribute of any length around `value`: for a list that may
// be longer than a record before it is moved out of it.
std::vector<u8> residentBytes(u32 type, const std::vector<u8>& value, u16 id) {
  const u32 length = static_cast<u32>((ntfs::attr::kResidentHeaderBytes + value.size() + 7) & ~size_t{7});
  std::vector<u8> b(length, 0);
  le::put32(b.data() + ntfs::attr::kType, type);
  le::put32(b.data() + ntfs::attr::kLength, length);
  le::put16(b.data() + ntfs::attr::kId, id);
  le::put32(b.data() + ntfs::attr::kValueLength, static_cast<u32>(value.size()));
  le::put16(b.data() + ntfs::attr::kValueOffset, static_cast<u16>(ntfs::attr::kResidentHeaderBytes));
  if (!value.empty()) std::memcpy(b.data() + ntfs::attr::kResidentHeaderBytes, value.data(), value.size());
  return b;
}

// The list's view of one attribute held in `rec` (reference `ref`).
ntfs::AttributeListEntry entryOf(const ntfs::AttributeRef& a, u64 ref) {
  ntfs::AttributeListEntry e;
  e.type = a.type;
  e.lowestVcn = a.nonResident ? le::get64(a.at + ntfs::attr::kLowestVcn) : 0;
  e.reference = ref;
  e.id = a.id;
  for (u32 i = 0; i < a.nameLength; ++i) e.name.push_back(le::get16(a.at + a.nameOffset + 2 * i));
  return e;
}

bool sameEntries(std::vector<ntfs::AttributeListEntry> a, std::vector<ntfs::AttributeListEntry> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end(), ntfs::attributeListBefore);
  std::sort(b.begin(), b.end(), ntfs::attributeListBefore);
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].type != b[i].type || a[i].lowestVcn != b[i].lowestVcn || a[i].record() != b[i].record() ||
        a[i].id != b[i].id || a[i].name != b[i].name)
      return false;
  return true;
}

}  // namespace

void NtRecord::stripUnnamed(u32 type) {
  ntfs::AttributeRef a;
  for (u32 n = 0; find(type, n, &a);) {
    if (a.nameLength == 0)
      removeAttribute(type, n);
    else
      ++n;
  }
}

bool NtRecord::listBytes(std::vector<u8>* out) const {
  Ref<NtMft> mft = mft_.lock();
  ntfs::AttributeRef la;
  if (!mft || !find(ntfs::kAttrAttributeList, 0, &la)) return false;
  Ref<NtAttribute> list = NtAttribute::create(mft->context(), la.at, la.length);
  if (!list || list->dataSize() > kListLimit) return false;
  out->assign(list->dataSize(), 0);
  return out->empty() || list->readBytes(0, out->size(), out->data()) == out->size();
}

bool NtRecord::storeList(const std::vector<u8>& bytes, bool outOfRecord) {
  Ref<NtMft> mft = mft_.lock();
  if (!mft) return false;
  const NtVolumeContext& ctx = mft->context();
  ntfs::AttributeRef la;
  const bool had = find(ntfs::kAttrAttributeList, 0, &la) != 0;
  Ref<NtAttribute> old;
  if (had && la.nonResident && !(old = NtAttribute::create(ctx, la.at, la.length))) return false;
  const u16 id = had ? le::get16(la.at + ntfs::attr::kId) : takeAttributeId();
  const std::vector<u8> resident = residentBytes(ntfs::kAttrAttributeList, bytes, id);
  const u32 room = roomFor(ntfs::kAttrAttributeList);
  if (resident.size() <= room && !outOfRecord) {
    if (!setAttribute(ntfs::kAttrAttributeList, resident.data(), static_cast<u32>(resident.size()))) return false;
  } else {
    // Out of the record, on clusters of its own; the old clusters go only
    // once the new list is in the record.
    Ref<NtAttribute> moved = NtAttribute::create(ctx, resident.data(), static_cast<u32>(resident.size()));
    if (!moved || !moved->makeNonResident()) return false;
    const std::vector<u8>& b = moved->bytes();
    if (b.size() > room || !setAttribute(ntfs::kAttrAttributeList, b.data(), static_cast<u32>(b.size()))) {
      moved->runList()->freeAll();
      return false;
    }
  }
  if (old) old->runList()->freeAll();
  return true;
}

bool NtRecord::moveListOut() {
  ntfs::AttributeRef la;
  if (!find(ntfs::kAttrAttributeList, 0, &la)) return false;
  if (la.nonResident) return true;
  std::vector<u8> bytes;
  return listBytes(&bytes) && storeList(bytes, true) && writeOwn();
}

bool NtRecord::syncList(const std::vector<ntfs::AttributeListEntry>& others) {
  std::vector<ntfs::AttributeListEntry> all = others;
  ntfs::AttributeWalk walk(buf_.data(), size());
  ntfs::AttributeRef a;
  while (walk.next(&a))
    if (a.type != ntfs::kAttrAttributeList) all.push_back(entryOf(a, reference()));
  std::stable_sort(all.begin(), all.end(), ntfs::attributeListBefore);
  const std::vector<u8> bytes = ntfs::encodeAttributeList(all);
  std::vector<u8> now;
  if (hasList() && listBytes(&now) && now == bytes) return true;
  return storeList(bytes);
}

bool NtRecord::freeOwnClusters() {
  Ref<NtMft> mft = mft_.lock();
  NtClusterBitmap* bm = mft ? mft->bitmap() : nullptr;
  if (!bm) return false;
  bool ok = true;
  ntfs::AttributeWalk walk(buf_.data(), size());
  ntfs::AttributeRef a;
  ntfs::RunDecodeOptions opt;
  opt.clusterLimit = mft->context().totalClusters;
  std::vector<ntfs::Run> runs;
  while (walk.next(&a)) {
    if (!a.nonResident) continue;
    if (ntfs::decodeRunList(a.at + a.valueOffset, a.valueLength, &runs, opt) != ntfs::Fault::None) {
      ok = false;
      continue;
    }
    for (const ntfs::Run& r : runs)
      if (!r.sparse && r.lcn != 0) ok = bm->markFree(r.lcn, r.length) && ok;
  }
  return ok;
}

bool NtRecord::releaseExtensions() {
  if (!hasList()) return true;
  Ref<NtMft> mft = mft_.lock();
  std::vector<ntfs::AttributeListEntry> entries;
  if (!mft || !listEntries(&entries)) return false;
  std::vector<u64> done;
  bool ok = true;
  for (const ntfs::AttributeListEntry& e : entries) {
    if (e.record() == number_ || std::find(done.begin(), done.end(), e.record()) != done.end()) continue;
    done.push_back(e.record());
    Ref<NtRecord> r = e.record() <= kAllOnes32 ? open(mft, static_cast<u32>(e.record())) : nullptr;
    // A record that is not this file's own is never freed through it.
    if (!r || (r->baseReference() & ntfs::kReferenceRecordMask) != number_) {
      ok = false;
      continue;
    }
    ok = r->freeOwnClusters() && ok;
    ok = mft->freeRecord(r->number(), r->data()) && ok;
  }
  return ok;
}

bool NtRecord::storeSpread(NtAttribute& attr, bool intoExtensions) {
  Ref<NtMft> mft = mft_.lock();
  if (!mft || attr.resident() || !attr.complete() || baseReference() != 0) return false;
  const NtVolumeContext& ctx = mft->context();
  const u32 type = attr.type();
  const std::vector<u8> whole = attr.bytes();
  if (type == ntfs::kAttrAttributeList || whole.size() < ntfs::attr::kNonResidentHeaderBytes ||
      whole[ntfs::attr::kNameLength] != 0)
    return false;
  const u32 mpo = le::get16(whole.data() + ntfs::attr::kMappingPairsOffset);
  if (mpo < ntfs::attr::kNonResidentHeaderBytes || mpo > whole.size() || mpo % 8) return false;
  std::vector<ntfs::AttributeListEntry> old;
  const bool hadList = hasList();
  if (hadList && !listEntries(&old)) return false;

  // The records that hold extents of the attribute now, in VCN order, and
  // the entries of everything else held elsewhere.
  std::vector<Ref<NtRecord>> holders;
  std::vector<ntfs::AttributeListEntry> others;
  for (const ntfs::AttributeListEntry& e : old) {
    if (e.record() == number_) continue;
    if (e.type != type || !e.name.empty()) {
      others.push_back(e);
      continue;
    }
    if (std::any_of(holders.begin(), holders.end(), [&](const Ref<NtRecord>& r) { return r->number_ == e.record(); }))
      continue;
    Ref<NtRecord> r = e.record() <= kAllOnes32 ? open(mft, static_cast<u32>(e.record())) : nullptr;
    if (!r || (r->baseReference() & ntfs::kReferenceRecordMask) != number_) return false;
    holders.push_back(r);
  }
  const std::vector<u8> saved = buf_;
  // What each holder had, so that an extent that comes out the same keeps
  // its id and its record is not written again.
  std::vector<std::vector<u8>> before, hadExtent;
  for (const Ref<NtRecord>& r : holders) {
    before.push_back(r->buf_);
    ntfs::AttributeRef a;
    std::vector<u8> one;
    for (u32 n = 0; r->find(type, n, &a); ++n)
      if (a.nameLength == 0) {
        one.assign(a.at, a.at + a.length);
        break;
      }
    hadExtent.push_back(one);
    r->stripUnnamed(type);
  }
  stripUnnamed(type);

  const std::vector<ntfs::Run> runs = attr.runList()->runs();
  const u64 clusters = attr.runList()->allocatedClusters();
  // One extent: the attribute's header, its VCNs and pairs; the sizes only
  // in the first.
  auto extent = [&](u64 lowest, u64 highest, const u8* pairs, u32 pairBytes, u16 id) {
    const u32 length = (mpo + pairBytes + 7) & ~7u;
    std::vector<u8> b(length, 0);
    std::memcpy(b.data(), whole.data(), mpo);
    u8* h = b.data();
    le::put32(h + ntfs::attr::kLength, length);
    le::put16(h + ntfs::attr::kId, id);
    le::put64(h + ntfs::attr::kLowestVcn, lowest);
    le::put64(h + ntfs::attr::kHighestVcn, highest);
    if (lowest == 0) {
      le::put64(h + ntfs::attr::kAllocatedSize, ctx.clustersToBytes(clusters));
    } else {
      std::memset(h + ntfs::attr::kAllocatedSize, 0, 24);
      if (mpo >= ntfs::attr::kCompressedSize + 8) std::memset(h + ntfs::attr::kCompressedSize, 0, 8);
    }
    std::memcpy(h + mpo, pairs, pairBytes);
    return b;
  };
  auto runClusters = [&](size_t from, size_t count) {
    u64 n = 0;
    for (size_t i = from; i < from + count; ++i) n += runs[i].length;
    return n;
  };
  std::vector<u8> pairs(ctx.recordBytes);

  // Into this record alone, when nothing else needs the list.
  if (!intoExtensions && others.empty()) {
    ntfs::AttributeRef la;
    Ref<NtAttribute> list;
    if (find(ntfs::kAttrAttributeList, 0, &la) && la.nonResident) list = NtAttribute::create(ctx, la.at, la.length);
    if (!hadList || !la.nonResident || list) {
      if (hadList) removeAttribute(ntfs::kAttrAttributeList);
      const u32 room = roomFor(type);
      size_t taken = 0;
      const u32 n = room > mpo ? ntfs::encodeRunList(runs, 0, pairs.data(), room - mpo, &taken) : 0;
      if (n && taken == runs.size()) {
        const std::vector<u8> b = extent(0, clusters ? clusters - 1 : kAllOnes64, pairs.data(), n, takeAttributeId());
        if (setAttribute(type, b.data(), static_cast<u32>(b.size()))) {
          bool ok = writeOwn();
          // The extension records are empty now: they go.
          for (const Ref<NtRecord>& r : holders)
            ok = (r->usedLength() == 8 ? mft->freeRecord(r->number(), r->data()) : r->write()) && ok;
          if (list) list->runList()->freeAll();
          return ok;
        }
      }
      buf_ = saved;
      stripUnnamed(type);
    }
  }

  // As extents, one per extension record: those the attribute had first,
  // then new ones.
  std::vector<Ref<NtRecord>> fresh;
  std::vector<ntfs::AttributeListEntry> placed;
  auto undo = [&]() {
    buf_ = saved;
    for (const Ref<NtRecord>& r : fresh) mft->freeRecord(r->number(), r->data());
    return false;
  };
  size_t at = 0, next = 0;
  u64 vcn = 0;
  for (bool first = true; first || at < runs.size();) {
    Ref<NtRecord> r;
    const std::vector<u8>* had = nullptr;
    if (next < holders.size()) {
      had = &hadExtent[next];
      r = holders[next++];
    } else {
      r = createNew(mft);
      if (!r) return undo();
      le::put64(r->data() + ntfs::rec::kBaseRecord, reference());
      fresh.push_back(r);
    }
    const u32 room = r->roomFor(type);
    size_t taken = 0;
    const u32 n = room > mpo ? ntfs::encodeRunList(runs, at, pairs.data(), room - mpo, &taken) : 0;
    if (n == 0 || (taken == 0 && at < runs.size())) {
      // A record kept for other attributes may have no room left; an
      // empty one always takes at least one run.
      if (r->usedLength() == 8) return undo();
      continue;
    }
    const u64 len = runClusters(at, taken);
    const u64 highest = len ? vcn + len - 1 : kAllOnes64;
    std::vector<u8> b = extent(vcn, highest, pairs.data(), n, 0);
    u16 id = 0;
    if (had && had->size() == b.size() &&
        std::equal(b.begin(), b.begin() + ntfs::attr::kId, had->begin()) &&
        std::equal(b.begin() + ntfs::attr::kId + 2, b.end(), had->begin() + ntfs::attr::kId + 2)) {
      id = le::get16(had->data() + ntfs::attr::kId);
    } else {
      id = r->takeAttributeId();
    }
    le::put16(b.data() + ntfs::attr::kId, id);
    if (!r->setAttribute(type, b.data(), static_cast<u32>(b.size()))) return undo();
    ntfs::AttributeListEntry e;
    e.type = type;
    e.lowestVcn = vcn;
    e.reference = r->reference();
    e.id = id;
    placed.push_back(e);
    at += taken;
    vcn += len;
    first = false;
  }
  std::vector<ntfs::AttributeListEntry> listed = others;
  listed.insert(listed.end(), placed.begin(), placed.end());
  // The list is the last step that can fail; it gives back what it took.
  if (!syncList(listed)) return undo();
  bool ok = true;
  for (const Ref<NtRecord>& r : fresh) ok = r->write() && ok;
  for (size_t i = 0; i < holders.size(); ++i) {
    NtRecord& r = *holders[i];
    if (r.usedLength() == 8)
      ok = mft->freeRecord(r.number(), r.data()) && ok;
    else if (r.buf_ != before[i])
      ok = r.write() && ok;
  }
  return writeOwn() && ok;
}

u16 NtRecord::takeAttributeId() noexcept {
  const u16 id = le::get16(buf_.data() + ntfs::rec::kNextAttributeId);
  le::put16(buf_.data() + ntfs::rec::kNextAttributeId, static_cast<u16>(id + 1));
  return id;
}

bool NtRecord::write() {
  if (baseReference() == 0 && hasList()) {
    // The list names every attribute of the file: a name added to or
    // taken from this record is added to or taken from the list too.
    std::vector<ntfs::AttributeListEntry> entries, others, mine, now;
    if (!listEntries(&entries)) return false;
    for (const ntfs::AttributeListEntry& e : entries) (e.record() == number_ ? mine : others).push_back(e);
    ntfs::AttributeWalk walk(buf_.data(), size());
    ntfs::AttributeRef a;
    while (walk.next(&a))
      if (a.type != ntfs::kAttrAttributeList) now.push_back(entryOf(a, reference()));
    if (!sameEntries(mine, now) && !syncList(others)) return false;
  }
  return writeOwn();
}

bool NtRecord::writeOwn() {
  Ref<NtMft> mft = mft_.lock();
  const u32 end = endMarker();
  if (!mft || !end) return false;
  le::put32(buf_.data() + ntfs::rec::kBytesInUse, end + 8);
  return mft->writeRecord(number_, buf_.data());
}

// ---- $UpCase ----

const std::vector<u16>* NtMft::upcaseTable() {
  constexpr u32 kUpcaseRecord = 10, kUnits = 65536;
  if (!upcaseTried_) {
    upcaseTried_ = true;
    Ref<NtRecord> rec = NtRecord::open(Ref<NtMft>(this), kUpcaseRecord);
    Ref<NtAttribute> data = rec ? rec->attributeListed(ntfs::kAttrData) : nullptr;
    std::vector<u8> raw(2 * kUnits);
    if (data && data->dataSize() == raw.size() && data->readBytes(0, raw.size(), raw.data()) == raw.size()) {
      upcase_.resize(kUnits);
      for (u32 i = 0; i < kUnits; ++i) upcase_[i] = le::get16(raw.data() + 2 * i);
    }
  }
  return upcase_.empty() ? nullptr : &upcase_;
}

}  // namespace Orvane14
