// The cluster bitmap: one bit per cluster, set = in use, seen through a
// window of 8192 words moved on demand; the MFT zone is kept for the $MFT
// unless nothing else is free.
#include <algorithm>
#include <bit>
#include <cstring>

#include "ntfscore/ntvolume.h"

namespace Orvane14 {

// Scans the record's attributes and takes the first $DATA without a name. Returns null when that
// attribute is absent, resident or too short. The zone is clipped to the volume here, so the
// searches can use zoneStart_ and zoneEnd_ as bounds within total_.
Ref<NtClusterBitmap> NtClusterBitmap::create(const u8* record6, const NtVolumeContext& ctx, u64 zoneStart,
                                             u64 zoneSize) {
  Ref<NtClusterBitmap> b(new NtClusterBitmap());
  b->total_ = ctx.totalClusters;
  b->zoneStart_ = std::min(zoneStart, b->total_);
  b->zoneSize_ = zoneSize;
  b->zoneEnd_ = std::min(b->zoneStart_ + zoneSize, b->total_);
  b->window_.assign(kWindowWords, 0);
  ntfs::AttributeWalk walk(record6, ctx.recordBytes);
  ntfs::AttributeRef a;
  while (walk.next(&a)) {
    if (a.type != ntfs::kAttrData || a.nameLength) continue;
    b->data_ = NtAttribute::create(ctx, a.at, a.length);
    break;
  }
  // The bitmap must hold a bit for every cluster.
  if (!b->data_ || b->data_->resident() || b->data_->dataSize() < (b->total_ + 7) / 8) return nullptr;
  b->data_->setClusterBitmap(nullptr);  // its own clusters never move
  return b;
}

// mark() changes only the window in memory, so the last window has to be written back here.
NtClusterBitmap::~NtClusterBitmap() { flushWindow(); }

// Writes the window back if it was changed; kAllOnes64 in first_ means that no window is loaded.
// After a failed write dirty_ stays set, so loadWindow() does not replace changes that are not yet
// on disk.
bool NtClusterBitmap::flushWindow() {
  if (!dirty_ || first_ == kAllOnes64) return true;
  const u64 size = data_->dataSize();
  const u64 at = first_ * 4;
  // The last window of the bitmap may be shorter than the buffer, so the write stops at the end of
  // the data.
  const u64 n = std::min<u64>(u64{kWindowWords} * 4, size - at);
  std::vector<u8> bytes(n);
  // Cluster 0 is the lowest bit of byte 0, so words are split low byte first whatever the byte
  // order of the machine.
  for (u64 i = 0; i < n; ++i) bytes[i] = static_cast<u8>(window_[i / 4] >> (8 * (i % 4)));
  if (data_->writeBytes(at, n, bytes.data()) != n) {
    failed_ = true;
    return false;
  }
  dirty_ = false;
  return true;
}

// Every access to window_ goes through here first. A new window begins exactly at the requested
// word, and the old one must be flushed before it is overwritten.
bool NtClusterBitmap::loadWindow(u64 word) {
  if (first_ != kAllOnes64 && word >= first_ && word < first_ + windowWords_) return true;
  if (!flushWindow()) return false;
  const u64 size = data_->dataSize();
  if (word * 4 >= size) return false;
  const u64 n = std::min<u64>(u64{kWindowWords} * 4, size - word * 4);
  std::vector<u8> bytes(n);
  if (data_->readBytes(word * 4, n, bytes.data()) != n) {
    failed_ = true;
    // The buffer no longer matches a known position, so the next call has to read again.
    first_ = kAllOnes64;
    return false;
  }
  // The bytes are ORed in below, so old bits must be cleared first.
  std::fill(window_.begin(), window_.end(), 0);
  for (u64 i = 0; i < n; ++i) window_[i / 4] |= u32{bytes[i]} << (8 * (i % 4));
  first_ = word;
  windowWords_ = (n + 3) / 4;
  return true;
}

// Returns 1 for used, 0 for free and -1 when the cluster is out of range or its word can't be
// loaded.
int NtClusterBitmap::bit(u64 c) {
  if (c >= total_ || !loadWindow(c / 32)) return -1;
  return (window_[c / 32 - first_] >> (c % 32)) & 1;
}

bool NtClusterBitmap::mark(u64 start, u64 count, bool used) {
  // Comparing with total_ - start avoids the overflow that start + count could have.
  if (start > total_ || count > total_ - start) return false;
  for (u64 c = start; c < start + count;) {
    if (!loadWindow(c / 32)) return false;
    u32& w = window_[c / 32 - first_];
    // Whole words are set in one step. With start 30 and count 40, clusters 30 and 31 go singly,
    // 32 to 63 as one word, and 64 to 69 singly.
    if (c % 32 == 0 && start + count - c >= 32) {
      w = used ? ~0u : 0u;
      c += 32;
    } else {
      w = used ? w | (1u << (c % 32)) : w & ~(1u << (c % 32));
      ++c;
    }
    dirty_ = true;
  }
  return true;
}

bool NtClusterBitmap::markUsed(u64 start, u64 count) { return mark(start, count, true); }
bool NtClusterBitmap::markFree(u64 start, u64 count) { return mark(start, count, false); }

// False means used, out of range or unreadable; an empty range within the volume counts as free.
bool NtClusterBitmap::isFree(u64 start, u64 count) {
  if (start > total_ || count > total_ - start) return false;
  for (u64 c = start; c < start + count;) {
    if (!loadWindow(c / 32)) return false;
    const u32 w = window_[c / 32 - first_];
    if (c % 32 == 0 && start + count - c >= 32) {
      if (w) return false;
      c += 32;
    } else {
      if ((w >> (c % 32)) & 1) return false;
      ++c;
    }
  }
  return true;
}

// Returns the first run of want free clusters at or after from, cut to want, or else the longest
// shorter run found. Length 0 means none. If a word can't be loaded, the best run so far is
// returned.
NtExtent NtClusterBitmap::findFreeRun(u64 low, u64 high, u64 from, u64 want) {
  NtExtent best{kAllOnes64, 0};
  high = std::min(high, total_);
  if (from < low || want == 0) return best;
  u64 p = from;
  while (p < high) {
    if (!loadWindow(p / 32)) return best;
    const u32 w = window_[p / 32 - first_];
    if (p % 32 == 0 && w == ~0u) {
      p += 32;
      continue;
    }
    if ((w >> (p % 32)) & 1) {
      ++p;
      continue;
    }
    const u64 start = p;
    u64 n = 0;
    while (n < want && p < high) {
      if (!loadWindow(p / 32)) return best;
      const u32 x = window_[p / 32 - first_];
      // A free word is taken whole only if all 32 clusters are still wanted and lie below high, so
      // n never exceeds want.
      if (p % 32 == 0 && x == 0 && want - n >= 32 && p + 32 <= high) {
        n += 32;
        p += 32;
        continue;
      }
      if ((x >> (p % 32)) & 1) break;
      ++n;
      ++p;
    }
    if (n >= want) return {start, want};
    // The strict comparison keeps the lowest of several equally long runs.
    if (n > best.length) best = {start, n};
    if (p < high) ++p;  // past the set bit that ended the run
  }
  return best;
}

// Finds a run, marks it used and returns it. The run may be shorter than count, so callers must
// check its length; length 0 means failure.
NtExtent NtClusterBitmap::allocate(u64 count, bool inMftZone) {
  NtExtent run{0, 0};
  if (count == 0) return run;
  if (inMftZone) {
    run = findFreeRun(zoneStart_, total_, zoneStart_, count);
    if (run.length == 0) run = findFreeRun(0, zoneStart_, 0, count);
  } else {
    // The hint is where the previous allocation outside the zone ended, which keeps successive
    // runs adjacent. It is used directly only if the whole run stays clear of the zone.
    if (hint_ <= total_ && count <= total_ - hint_ && (hint_ + count <= zoneStart_ || hint_ >= zoneEnd_) &&
        isFree(hint_, count))
      run = {hint_, count};
    if (run.length < count) {
      NtExtent r{0, 0};
      if (hint_ + count <= zoneStart_)
        r = findFreeRun(0, zoneStart_, hint_, count);
      else if (hint_ >= zoneEnd_ && hint_ + count <= total_)
        r = findFreeRun(zoneEnd_, total_, hint_, count);
      if (r.length > run.length) run = r;
    }
    // Nothing long enough after the hint, so both sides of the zone are searched from their start,
    // keeping the longest run.
    if (run.length < count) {
      const NtExtent r = findFreeRun(0, zoneStart_, 0, count);
      if (r.length > run.length) run = r;
    }
    if (run.length < count) {
      const NtExtent r = findFreeRun(zoneEnd_, total_, zoneEnd_, count);
      if (r.length > run.length) run = r;
    }
    // Only when nothing at all is left outside it, the zone is given up by
    // halves from its end.
    while (run.length == 0 && zoneEnd_ > zoneStart_) {
      const u64 oldEnd = zoneEnd_;
      // For a zone of 1000 to 2000, clusters 1500 to 1999 are searched first, then 1250 to 1499.
      // Rounding down lets a zone of one cluster shrink to nothing, which ends the loop.
      zoneEnd_ = (zoneEnd_ + zoneStart_) / 2;
      run = findFreeRun(zoneEnd_, oldEnd, zoneEnd_, count);
    }
    hint_ = run.length && run.start + run.length <= total_ ? run.start + run.length : 0;
  }
  if (run.length == 0 || run.start > total_ || run.length > total_ - run.start) return {0, 0};
  if (!markUsed(run.start, run.length)) return {0, 0};
  return run;
}

// Counts set bits word by word, or returns kAllOnes64 if a word can't be loaded. With 100 clusters
// the fourth word has 4 valid bits, so it is masked with 0xF.
u64 NtClusterBitmap::usedClusters() {
  u64 used = 0;
  for (u64 w = 0; w * 32 < total_; ++w) {
    if (!loadWindow(w)) return kAllOnes64;
    u32 bits = window_[w - first_];
    // The bitmap is kept in whole bytes; the bits past the last cluster
    // (set by the formatter) stand for no cluster.
    if (total_ - w * 32 < 32) bits &= (u32{1} << (total_ - w * 32)) - 1;
    used += static_cast<u64>(std::popcount(bits));
  }
  return used;
}

}  // namespace Orvane14
