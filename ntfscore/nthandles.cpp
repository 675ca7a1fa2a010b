/*
 * Keeps handles in a vector where id minus 101 is the slot, so closing marks an entry and never
 * erases it. Opens append until 1000 slots exist. After that, the closed slot with the lowest
 * stamp is overwritten and keeps its id.
 */
#include "ntfscore/nthandles.h"

namespace Orvane14 {

u32 NtHandleTable::allocate(NtHandle h) {
  h.open = true;
  h.listedAt = kAllOnes64;
  h.listing.clear();
  if (entries_.size() < kMaxEntries) {
    h.id = kFirstId + static_cast<u32>(entries_.size());
    h.stamp = counter_++;
    entries_.push_back(std::move(h));
    return entries_.back().id;
  }
  NtHandle* idle = nullptr;
  for (NtHandle& e : entries_)
    if (!e.open && (!idle || e.stamp < idle->stamp)) idle = &e;
  if (!idle) return 0;
  h.id = idle->id;
  h.stamp = counter_++;
  *idle = std::move(h);
  return idle->id;
}

// The pointer may dangle once allocate appends, as the vector can move.
NtHandle* NtHandleTable::get(u32 id) {
  if (id < kFirstId || id - kFirstId >= entries_.size()) return nullptr;
  NtHandle& e = entries_[id - kFirstId];
  return e.open ? &e : nullptr;
}

NtHandle* NtHandleTable::findByRecord(u32 record) {
  for (NtHandle& e : entries_)
    if (e.open && e.record == record) return &e;
  return nullptr;
}

void NtHandleTable::release(u32 id) {
  NtHandle* e = get(id);
  if (!e) return;
  e->open = false;
  e->writer = false;
  e->listing.clear();
  e->listing.shrink_to_fit();
  e->stamp = counter_++;
}

}  // namespace Orvane14
