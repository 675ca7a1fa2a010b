// Directories, files and their data: built over the record cache, changed
// through their records, linked into and out of parent indexes.
#include "ntfscore/ntdir.h"

#include <algorithm>
#include <cstring>

#include "ntfscore/format/ntindexformat.h"
#include "ntfscore/ntdatetime.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

// ---- NtDir ----

Ref<NtDir> NtDir::open(const Ref<NtMft>& mft, u32 record) {
  Ref<NtRecord> rec = NtRecord::open(mft, record);
  if (!rec) return nullptr;
  const u16 flags = le::get16(rec->data() + ntfs::rec::kFlags);
  if (!(flags & ntfs::rec::kFlagInUse) || !(flags & ntfs::rec::kFlagDirectory)) return nullptr;
  Ref<NtIndex> index = NtIndex::open(mft, *rec);
  if (!index) return nullptr;
  Ref<NtDir> d(new NtDir());
  d->mft_ = mft;
  d->record_ = rec;
  d->index_ = index;
  return d;
}

// ---- NtDataStream ----

Ref<NtDataStream> NtDataStream::open(const Ref<NtMft>& mft, u32 record) {
  Ref<NtRecord> rec = NtRecord::open(mft, record);
  if (!rec) return nullptr;
  const u16 flags = le::get16(rec->data() + ntfs::rec::kFlags);
  if (!(flags & ntfs::rec::kFlagInUse) || (flags & ntfs::rec::kFlagDirectory)) return nullptr;
  Ref<NtDataStream> s(new NtDataStream());
  s->mft_ = mft;
  s->record_ = rec;
  s->listed_ = rec->hasList();
  bool hasData = rec->find(ntfs::kAttrData) != 0;
  if (s->listed_ && !hasData) {
    // The data may lie wholly in extension records.
    std::vector<ntfs::AttributeListEntry> list;
    if (!rec->listEntries(&list)) return nullptr;
    hasData = std::any_of(list.begin(), list.end(), [](const ntfs::AttributeListEntry& e) {
      return e.type == ntfs::kAttrData && e.name.empty();
    });
  }
  if (hasData) {
    // The unnamed $DATA, its further extents followed; a damaged one
    // leaves the file unreadable rather than read short.
    s->data_ = rec->attributeListed(ntfs::kAttrData);
    if (!s->data_) return nullptr;
  }
  return s;
}

u64 NtDataStream::read(u64 position, u64 length, u8* buffer) {
  if (!data_) return 0;
  return data_->readBytes(position, length, buffer);
}

// ---- links ----

namespace {

constexpr u32 kStdInfoBytes = 72;

// The n-th $FILE_NAME value of a record, checked; null when none.
const u8* fileNameValue(const NtRecord& rec, u32 n, u32* length) {
  ntfs::AttributeRef a;
  if (!rec.find(ntfs::kAttrFileName, n, &a) || a.nonResident || a.valueLength < ntfs::fname::kFixedBytes)
    return nullptr;
  const u8* v = a.at + a.valueOffset;
  if (66u + 2u * v[64] > a.valueLength) return nullptr;
  *length = a.valueLength;
  return v;
}

// The value of the record's $STANDARD_INFORMATION, writable in place; null
// when it is missing or shorter than its times and file attributes.
u8* stdInfo(NtRecord& rec) {
  ntfs::AttributeRef a;
  if (!rec.find(ntfs::kAttrStandardInformation, 0, &a) || a.nonResident || a.valueLength < 36) return nullptr;
  return rec.data() + a.offset + a.valueOffset;
}

void touch(NtRecord& rec) {
  if (u8* si = stdInfo(rec)) {
    const u64 now = nttime::currentNtfsTime();
    le::put64(si + stdinfo::kModification, now);
    le::put64(si + stdinfo::kMftChange, now);
    le::put64(si + stdinfo::kAccess, now);
  }
}

// A new record with $STANDARD_INFORMATION, all four times now.
Ref<NtRecord> newRecord(const Ref<NtMft>& mft, u16 flags) {
  Ref<NtRecord> rec = NtRecord::createNew(mft);
  if (!rec) return nullptr;
  rec->setFlags(flags);
  u8 si[kStdInfoBytes] = {};
  const u64 now = nttime::currentNtfsTime();
  for (u32 at : {stdinfo::kCreation, stdinfo::kModification, stdinfo::kMftChange, stdinfo::kAccess}) le::put64(si + at, now);
  Ref<NtAttribute> a = ntResidentAttribute(mft->context(), ntfs::kAttrStandardInformation, nullptr, si, sizeof si,
                                           rec->takeAttributeId(), false);
  if (!a || !rec->setAttribute(ntfs::kAttrStandardInformation, a->bytes().data(), static_cast<u32>(a->bytes().size())))
    return nullptr;
  return rec;
}

// A record taken but never linked goes back.
void dropRecord(const Ref<NtMft>& mft, NtRecord& rec) {
  rec.setLinkCount(0);
  ntlink::release(mft, rec);
}

}  // namespace

namespace ntlink {

void timesInto(const NtRecord& rec, NtIndexEntry* e) {
  u8* si = stdInfo(const_cast<NtRecord&>(rec));
  if (!si) return;
  e->creation = le::get64(si + stdinfo::kCreation);
  e->modification = le::get64(si + stdinfo::kModification);
  e->mftChange = le::get64(si + stdinfo::kMftChange);
  e->access = le::get64(si + stdinfo::kAccess);
  e->flags = (e->flags & NtIndexEntry::kDirectoryFlag) | le::get32(si + stdinfo::kAttributes);
}

bool add(NtRecord& rec, const NtIndexEntry& e) {
  u32 n = 0;
  while (rec.find(ntfs::kAttrFileName, n)) ++n;
  const std::vector<u8> value = e.fileNameValue();
  NtVolumeContext ctx;
  ctx.recordBytes = rec.size();
  Ref<NtAttribute> a = ntResidentAttribute(ctx, ntfs::kAttrFileName, nullptr, value.data(),
                                           static_cast<u32>(value.size()), rec.takeAttributeId(), true);
  if (!a || !rec.setAttribute(ntfs::kAttrFileName, a->bytes().data(), static_cast<u32>(a->bytes().size()), n))
    return false;
  rec.setLinkCount(static_cast<u16>(rec.linkCount() + 1));
  return true;
}

bool remove(NtRecord& rec, const std::string& name, u32 parent, std::string* twin) {
  const std::vector<u16> units = ntWiden(name);
  twin->clear();
  for (u32 n = 0; rec.find(ntfs::kAttrFileName, n); ++n) {
    u32 length = 0;
    const u8* v = fileNameValue(rec, n, &length);
    NtIndexEntry e;
    if (!v || !e.fromFileNameValue(v, length) || e.units != units || e.parentRecord() != parent) continue;
    if (!rec.removeAttribute(ntfs::kAttrFileName, n)) return false;
    const auto drop = [&]() {
      if (rec.linkCount()) rec.setLinkCount(static_cast<u16>(rec.linkCount() - 1));
    };
    drop();
    if (e.nameSpace != 1) return true;
    // A Win32 name's short twin: the DOS name of this record under the
    // same parent (never another link of the file).
    for (u32 t = 0; rec.find(ntfs::kAttrFileName, t); ++t) {
      const u8* tv = fileNameValue(rec, t, &length);
      NtIndexEntry d;
      if (!tv || !d.fromFileNameValue(tv, length) || d.nameSpace != 2 || d.parentRecord() != parent) continue;
      if (!rec.removeAttribute(ntfs::kAttrFileName, t)) return false;
      drop();
      *twin = d.name;
      break;
    }
    return true;
  }
  return false;
}

bool release(const Ref<NtMft>& mft, NtRecord& rec) {
  if (rec.linkCount() != 0) return false;
  // The extension records first: the list that names them is among the
  // clusters this record gives back.
  bool ok = rec.releaseExtensions();
  ok = rec.freeOwnClusters() && ok;
  return mft->freeRecord(rec.number(), rec.data()) && ok;
}

}  // namespace ntlink

// ---- NtDir changes ----

Ref<NtDir> NtDir::createNew(const Ref<NtMft>& mft) {
  Ref<NtRecord> rec = newRecord(mft, ntfs::rec::kFlagInUse | ntfs::rec::kFlagDirectory);
  if (!rec) return nullptr;
  Ref<NtIndex> index = NtIndex::createNew(mft, rec->takeAttributeId());
  if (!index || !rec->setAttribute(ntfs::kAttrIndexRoot, index->rootBytes().data(),
                                   static_cast<u32>(index->rootBytes().size())) ||
      !rec->write()) {
    dropRecord(mft, *rec);
    return nullptr;
  }
  Ref<NtDir> d(new NtDir());
  d->mft_ = mft;
  d->record_ = rec;
  d->index_ = index;
  return d;
}

bool NtDir::putBack() { return index_->commit(*record_); }

bool NtDir::createlink(const std::string& name, NtDataStream* file, NtDir* subdir) {
  if (!file && !subdir) {
    StdIO::stdOutPrinter()->print("no file or basedir -- failed").endl();
    return false;
  }
  NtRecord& child = file ? file->record() : subdir->record();
  StdIO::stdOutPrinter()->print("dir::createlink 0x").hex().print(child.number()).print(": ").print(name).endl();
  NtIndexEntry e;
  e.name = name;
  e.units = ntWiden(name);
  e.fileRef = child.reference();
  e.parentRef = record_->reference();
  e.flags = subdir ? NtIndexEntry::kDirectoryFlag : 0;
  ntlink::timesInto(child, &e);
  if (file) {
    e.realSize = file->size();
    e.allocatedSize = file->allocatedSize();
  }
  e.nameSpace = 0;
  const bool fresh = child.linkCount() == 0;
  if (!index_->insert(e)) {
    index_->discard();
    return false;
  }
  if (!ntlink::add(child, e)) {
    StdIO::stdOutPrinter()->print(file ? "ntfsFile addlink failed" : "baseDir addlink failed").endl();
    index_->discard();
    return false;
  }
  // A new child goes to the medium with its name before an index block
  // names it: a stop in between leaves a record that no directory reaches,
  // never a name that leads to a record the disk does not hold (which no
  // later mount could open, reuse or remove). A file that has a name
  // already is renamed through the cache, all its records together.
  if (!child.write() || (fresh && !mft_->flushAll()) || !putBack()) {
    std::string twin;
    ntlink::remove(child, name, recordNumber(), &twin);
    child.write();
    index_->discard();
    return false;
  }
  return true;
}

// A trial on copies of the records: the entry as it would be, with a
// reference no file has.
bool NtDir::canLink(const std::string& name, bool directory) {
  Ref<NtRecord> copy = NtRecord::open(mft_, recordNumber());
  Ref<NtIndex> trial = copy ? NtIndex::open(mft_, *copy) : nullptr;
  if (!trial) return false;
  NtIndexEntry e;
  e.name = name;
  e.units = ntWiden(name);
  e.fileRef = ntReference(kAllOnes32, 0);
  e.parentRef = record_->reference();
  e.flags = directory ? NtIndexEntry::kDirectoryFlag : 0;
  if (!trial->insert(e)) {
    trial->discard();
    return false;
  }
  return trial->fits(*copy);
}

bool NtDir::updateEntry(const NtIndexEntry& e) { return index_->update(e) && putBack(); }

bool NtDir::unlinkChild(const std::string& name, const NtIndexEntry& child) {
  Ref<NtRecord> rec = NtRecord::open(mft_, child.record());
  std::string twin;
  // The child's side first, in memory: a name the child does not carry
  // is not taken out of the index either.
  if (!rec || !ntlink::remove(*rec, name, recordNumber(), &twin)) return false;
  bool ok = index_->remove(name);
  // A twin missing from the index is no reason to keep the name.
  if (ok && !twin.empty()) index_->remove(twin);
  if (!ok || !putBack()) {
    index_->discard();
    return false;
  }
  touch(*record_);
  return rec->write() && record_->write();
}

bool NtDir::unlinkLast(const std::string& name, const NtIndexEntry& child) {
  Ref<NtRecord> rec = NtRecord::open(mft_, child.record());
  std::vector<ntfs::AttributeListEntry> entries;
  if (!rec || rec->linkCount() != 1 || !rec->listEntries(&entries)) return false;
  // Every $FILE_NAME of the child, wherever the list places it: all must
  // name this directory, and one of them `name`.
  std::vector<std::string> names;
  bool named = false;
  for (const ntfs::AttributeListEntry& e : entries) {
    if (e.type != ntfs::kAttrFileName) continue;
    Ref<NtRecord> holder = e.record() == rec->number() ? rec
                           : e.record() <= kAllOnes32 ? NtRecord::open(mft_, static_cast<u32>(e.record()))
                                                      : nullptr;
    if (!holder || (holder != rec && (holder->baseReference() & ntfs::kReferenceRecordMask) != rec->number()))
      return false;
    bool found = false;
    for (u32 n = 0; holder->find(ntfs::kAttrFileName, n); ++n) {
      ntfs::AttributeRef a;
      holder->find(ntfs::kAttrFileName, n, &a);
      if (le::get16(a.at + ntfs::attr::kId) != e.id) continue;
      u32 length = 0;
      const u8* v = fileNameValue(*holder, n, &length);
      NtIndexEntry f;
      if (!v || !f.fromFileNameValue(v, length) || f.parentRecord() != recordNumber()) return false;
      named = named || f.units == ntWiden(name);
      names.push_back(f.name);
      found = true;
      break;
    }
    if (!found) return false;
  }
  if (!named) return false;
  for (const std::string& n : names)
    if (!index_->remove(n)) {
      index_->discard();
      return false;
    }
  if (!putBack()) {
    index_->discard();
    return false;
  }
  touch(*record_);
  return record_->write();
}

// ---- NtDataStream changes ----

Ref<NtDataStream> NtDataStream::createNew(const Ref<NtMft>& mft) {
  Ref<NtRecord> rec = newRecord(mft, ntfs::rec::kFlagInUse);
  if (!rec) return nullptr;
  // A new file is empty.
  Ref<NtAttribute> data = ntResidentAttribute(mft->context(), ntfs::kAttrData, nullptr, nullptr, 0,
                                              rec->takeAttributeId(), false);
  if (!data || !rec->setAttribute(ntfs::kAttrData, data->bytes().data(), static_cast<u32>(data->bytes().size())) ||
      !rec->write()) {
    dropRecord(mft, *rec);
    return nullptr;
  }
  Ref<NtDataStream> s(new NtDataStream());
  s->mft_ = mft;
  s->record_ = rec;
  s->data_ = rec->attribute(ntfs::kAttrData);
  return s->data_ ? s : nullptr;
}

bool NtDataStream::writable() const { return data_ != nullptr; }

bool NtDataStream::putData() {
  NtRecord& rec = *record_;
  if (!listed_ || data_->resident()) {
    const auto& b = data_->bytes();
    if (b.size() <= rec.roomFor(ntfs::kAttrData) &&
        rec.setAttribute(ntfs::kAttrData, b.data(), static_cast<u32>(b.size())))
      return rec.write();
    if (data_->resident()) return false;
  }
  // The runs no longer fit the record: on into extension records.
  if (!rec.storeSpread(*data_)) return false;
  listed_ = rec.hasList();
  return true;
}

namespace {

// The clusters of a run list as sorted, merged [start, end) spans.
std::vector<std::pair<u64, u64>> spansOf(const NtRunList& runs) {
  std::vector<std::pair<u64, u64>> s;
  for (const NtRun& r : runs.runs())
    if (!r.sparse && r.length) s.push_back({r.lcn, r.lcn + r.length});
  std::sort(s.begin(), s.end());
  std::vector<std::pair<u64, u64>> merged;
  for (const auto& x : s) {
    if (!merged.empty() && x.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, x.second);
    else
      merged.push_back(x);
  }
  return merged;
}

// Marks in `bm` the clusters of `a` that `b` does not hold: free or used.
void markDifference(const std::vector<std::pair<u64, u64>>& a, const std::vector<std::pair<u64, u64>>& b,
                    NtClusterBitmap& bm, bool used) {
  size_t j = 0;
  for (const auto& [start, end] : a) {
    for (u64 at = start; at < end;) {
      while (j < b.size() && b[j].second <= at) ++j;
      if (j < b.size() && b[j].first <= at) {
        at = std::min(end, b[j].second);  // held by both
        continue;
      }
      const u64 stop = j < b.size() ? std::min(end, b[j].first) : end;
      if (used)
        bm.markUsed(at, stop - at);
      else
        bm.markFree(at, stop - at);
      at = stop;
    }
  }
}

}  // namespace

u64 NtDataStream::write(u64 position, u64 length, const u8* buffer) {
  if (!writable() || position >= data_->dataSize()) return 0;
  length = std::min(length, data_->dataSize() - position);
  // A write into a hole or a compressed unit changes the runs: should it
  // fail, or they not go back into the records, the bitmap is put back as
  // the records have it.
  const NtRunList* runs = data_->runList();
  const bool moves = runs && (runs->compressed() || std::any_of(runs->runs().begin(), runs->runs().end(),
                                                                [](const NtRun& r) { return r.sparse; }));
  const Ref<NtAttribute> before = moves ? data_->clone() : nullptr;
  const u64 n = data_->writeBytes(position, length, buffer);
  if (n != 0) touch(*record_);
  if (n == 0 || !putData()) {
    const Ref<NtClusterBitmap> bm = mft_->context().bitmap.lock();
    if (before && bm) {
      const auto now = spansOf(*data_->runList()), was = spansOf(*before->runList());
      markDifference(now, was, *bm, false);
      markDifference(was, now, *bm, true);
      data_ = before;
    }
    return 0;
  }
  return n;
}

// Grows or shrinks data whose runs do not fit the record (or no longer
// will). All or nothing: growth takes the clusters first and gives them
// back when the records cannot be had; a cut is recorded first and only
// then are the clusters past it given back.
bool NtDataStream::resizeSpread(Ref<NtAttribute> attr, u64 size) {
  NtRecord& rec = *record_;
  const NtVolumeContext& ctx = mft_->context();
  const u64 before = attr->runList()->allocatedClusters();
  const Ref<NtClusterBitmap> bitmap = ctx.bitmap.lock();
  Ref<NtAttribute> next = attr->clone();
  const u64 cb = ctx.clusterBytes();
  const u64 unit = next->runList()->compressed() ? cb * NtRunList::kUnitClusters : cb;
  const bool shrinks = (size + unit - 1) / unit * (unit / cb) < before;
  if (shrinks) next->setClusterBitmap(nullptr);
  if (!next->resize(size, false)) return false;
  touch(rec);
  if (!rec.storeSpread(*next)) {
    if (!shrinks) next->runList()->resizeClusters(before, false);
    return false;
  }
  if (shrinks) attr->runList()->resizeClusters(next->runList()->allocatedClusters(), false);
  next->setClusterBitmap(bitmap);
  data_ = next;
  listed_ = rec.hasList();
  return true;
}

bool NtDataStream::setSize(u64 size) {
  if (!writable()) return false;
  NtRecord& rec = *record_;
  const NtVolumeContext& ctx = mft_->context();
  if (data_->resident()) {
    const auto& old = data_->bytes();
    const u32 vo = le::get16(old.data() + ntfs::attr::kValueOffset);
    const u16 id = le::get16(old.data() + ntfs::attr::kId);
    std::vector<u8> value(static_cast<size_t>(std::min<u64>(size, ctx.recordBytes)), 0);
    // Cut to nothing, the value has no bytes to read into.
    if (!value.empty()) data_->readBytes(0, value.size(), value.data());
    // Small data stays in the record while the record keeps 200 bytes free.
    if (u64{vo} + size + 200 <= ctx.recordBytes) {
      Ref<NtAttribute> grown = ntResidentAttribute(ctx, ntfs::kAttrData, nullptr, value.data(),
                                                   static_cast<u32>(size), id, false);
      if (grown && grown->bytes().size() <= rec.roomFor(ntfs::kAttrData) &&
          rec.setAttribute(ntfs::kAttrData, grown->bytes().data(), static_cast<u32>(grown->bytes().size()))) {
        data_ = grown;
        touch(rec);
        return rec.write();
      }
    }
    // Into clusters, then to the size asked.
    Ref<NtAttribute> moved = NtAttribute::create(ctx, old.data(), static_cast<u32>(old.size()));
    if (!moved || !moved->makeNonResident()) return false;
    if (moved->bytes().size() <= rec.roomFor(ntfs::kAttrData) && rec.resizeAttribute(*moved, size, false)) {
      data_ = moved;
    } else if (!resizeSpread(moved, size)) {
      moved->runList()->freeAll();
      return false;
    } else {
      return true;
    }
  } else if (listed_ || !rec.resizeAttribute(*data_, size, false)) {
    return resizeSpread(data_, size);
  }
  touch(rec);
  if (!rec.write()) {
    StdIO::stdOutPrinter()->print("Could not Write rec to disk!!").endl();
    return false;
  }
  return true;
}

bool NtDataStream::moveOutOfRecord() {
  if (!writable()) return false;
  NtRecord& rec = *record_;
  if (listed_) {
    // Only names and the list are left in the record: the list goes.
    touch(rec);
    return rec.moveListOut();
  }
  if (!data_->resident()) {
    // The runs leave the record for an extension record.
    touch(rec);
    if (!rec.storeSpread(*data_, true)) return false;
    listed_ = true;
    return true;
  }
  const auto& old = data_->bytes();
  Ref<NtAttribute> moved = NtAttribute::create(mft_->context(), old.data(), static_cast<u32>(old.size()));
  if (!moved || !moved->makeNonResident()) return false;
  if (moved->bytes().size() > rec.roomFor(ntfs::kAttrData) ||
      !rec.setAttribute(ntfs::kAttrData, moved->bytes().data(), static_cast<u32>(moved->bytes().size()))) {
    moved->runList()->freeAll();
    return false;
  }
  data_ = moved;
  touch(rec);
  return rec.write();
}

bool NtDataStream::finish(NtDir* parent) {
  bool ok = true;
  for (u32 n = 0; record_->find(ntfs::kAttrFileName, n); ++n) {
    u32 length = 0;
    const u8* v = fileNameValue(*record_, n, &length);
    NtIndexEntry e;
    if (!v || !e.fromFileNameValue(v, length)) continue;
    ntlink::timesInto(*record_, &e);
    e.realSize = size();
    e.allocatedSize = allocatedSize();
    // The record's own copy of the name carries the sizes too.
    ntfs::AttributeRef a;
    if (record_->find(ntfs::kAttrFileName, n, &a)) {
      e.putTimesAndSizes(record_->data() + a.offset + a.valueOffset);
    }
    Ref<NtDir> other;
    NtDir* p = parent && parent->recordNumber() == e.parentRecord() ? parent : nullptr;
    if (!p) p = (other = NtDir::open(mft_, e.parentRecord())).get();
    ok = p && p->updateEntry(e) && ok;
  }
  return record_->write() && ok;
}

}  // namespace Orvane14
