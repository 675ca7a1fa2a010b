// Directories, files and their data: built over the record cache, changed
// through their records, linked into and out of parent indexes.
#include "ntfscore/ntdir.h"

#include <algorithm>
#include <cstring>

#include "ntfscore/ntdatetime.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

// ---- NtDir ----

Ref<NtDir> NtDir::open(const Ref<NtMft>& mft, u32 record) {
  Ref<NtRecord> rec = NtRecord::open(mft, record);
  if (!rec) return nullptr;
  const u16 flags = le::get16(rec->data() + ntfs::rec::kFlags);
  if (!(flags & ntfs::rec::kFlagInUse) || !(flags & ntfs::rec::kFlagDirectory)) return nullptr;
  Ref<NtIndex> index = NtIndex::open(mft->context(), *rec);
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
  s->listed_ = rec->find(ntfs::kAttrAttributeList) != 0;
  if (rec->find(ntfs::kAttrData)) {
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

}  // namespace Orvane14
