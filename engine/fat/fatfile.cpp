/*
 * Maps byte positions of a file to clusters through a run list and moves the data one cluster
 * piece at a time through the volume. `read` and `write` pass the shared position to `readAt` and
 * `writeAt` and advance it by the bytes really moved; `seek` and `truncate` work on the same
 * position. Growth is kept in `size_`, and the directory entry, if there is one, gets the final
 * size from `truncate` or the destructor.
 */
#include "engine/fat/fatfile.h"

#include <algorithm>

#include "engine/enginelog.h"
#include "engine/fat/fatdir.h"
#include "engine/fat/fatvolume.h"

namespace Orvane14 {

Ref<FatFile> FatFile::create(Ref<FATFileSystemBase> volume, Ref<FatDirEntry> entry, bool readOnly) {
  if (!volume || !entry) return nullptr;
  Ref<FatFile> f(new FatFile());
  f->keep_ = volume;
  f->weak_ = volume;
  f->entry_ = entry;
  f->readOnly_ = readOnly;
  const fat::Geometry& g = volume->geometry();
  u32 first = entry->entryFirstCluster();
  // The high word of the first cluster belongs to FAT32 only.
  if (g.type != fat::FatType::Fat32) first &= 0xFFFF;
  bool whole = volume->readChain(&f->runs_, first);
  u64 chainBytes = g.clustersToBytes(f->runs_.clusterCount());
  bool directory = entry->isDirectory();
  f->size_ = directory ? chainBytes : entry->fileSize();
  if (f->size_ > chainBytes) {
    elog(kLogError)->print("File size ").hex().print(f->size_).print(" beyond its chain of ").hex()
        .print(chainBytes).print(" bytes").endl();
    // Clamping keeps reads inside the runs: with 4096-byte clusters, a size of 20000 over three
    // clusters becomes 12288.
    f->size_ = chainBytes;
    f->damaged_ = true;
  }
  if (!whole) f->damaged_ = true;
  return f;
}

Ref<FatFile> FatFile::create(Ref<FATFileSystemBase> volume, const ExtentRunList& runs, bool ownedByVolume) {
  if (!volume) return nullptr;
  Ref<FatFile> f(new FatFile());
  // A volume that owns this object would never be released if the object held it strongly in
  // return.
  if (!ownedByVolume) f->keep_ = volume;
  f->weak_ = volume;
  f->runs_ = runs;
  f->size_ = volume->geometry().clustersToBytes(runs.clusterCount());
  return f;
}

FatFile::~FatFile() {
  // A damaged file is left out because `size_` may be the clamped chain length, which would
  // overwrite the recorded size.
  if (entry_ && !readOnly_ && !damaged_ && size_ <= 0xFFFFFFFF) entry_->setSize(static_cast<u32>(size_));
}

// The returned reference keeps the volume alive during a call; it is null once a weakly held
// volume is gone, so callers test it.
Ref<FATFileSystemBase> FatFile::volume() const { return keep_ ? keep_ : weak_.lock(); }

u32 FatFile::readAt(u64 at, void* data, u32 length) {
  Ref<FATFileSystemBase> v = volume();
  if (!v || runs_.empty() || !data) return 0;
  const fat::Geometry& g = v->geometry();
  const u32 cs = g.bytesPerCluster();
  u8* out = static_cast<u8*>(data);
  u32 total = 0;
  while (total < length && at < size_) {
    u64 index = at / cs;
    if (index > 0xFFFFFFFF) break;
    auto run = runs_.find(static_cast<u32>(index));
    // A run that ends before `index` fails here, and so would one that starts after it, as the
    // unsigned difference then wraps to a huge value.
    if (run == runs_.end() || index - run->logical >= run->count) break;
    // With 4096-byte clusters, position 21000 is index 5, offset 520; in a run with logical 4 and
    // start 100 that is cluster 101, with 3576 bytes left in it.
    u32 cluster = run->start + static_cast<u32>(index - run->logical);
    u32 offset = static_cast<u32>(at % cs);
    u32 piece = static_cast<u32>(std::min<u64>({u64{length - total}, u64{cs - offset}, size_ - at}));
    u32 got = v->readCluster(out + total, cluster, offset, piece);
    total += got;
    at += got;
    if (got < piece) break;
  }
  return total;
}

u32 FatFile::read(void* data, u32 length) {
  u32 n = readAt(position_, data, length);
  position_ += n;
  return n;
}

u32 FatFile::writeAt(u64 at, const void* data, u32 length) {
  Ref<FATFileSystemBase> v = volume();
  // Starting at `size_` appends, but starting beyond it is refused, so a write can't skip over
  // bytes.
  if (!v || readOnly_ || damaged_ || !data || at > size_ || at >= kMaxWriteSize) return 0;
  const fat::Geometry& g = v->geometry();
  const u32 cs = g.bytesPerCluster();
  u64 end = std::min<u64>(at + length, kMaxWriteSize);
  length = static_cast<u32>(end - at);
  if (end > size_) {
    u64 needed = g.bytesToClusters(end);
    u32 held = runs_.clusterCount();
    // Growth inside the last cluster needs no allocation: with two 4096-byte clusters held, an end
    // of 8000 fits, while 9000 needs a third.
    if (needed > held) {
      ExtentRunList added;
      v->allocate(&added, static_cast<u32>(needed - held), runs_.lastCluster());
      if (added.empty()) return 0;
      bool hadNone = held == 0;
      runs_.appendMerged(added);
      if (hadNone && entry_) {
        // The entry learns of its first cluster now, or the clusters go
        // back: a chain no entry names would be lost.
        bool ok = entry_->setFirstCluster(runs_.firstCluster());
        if (ok && !entry_->isDirectory()) ok = entry_->setSize(static_cast<u32>(end));
        if (!ok) {
          elog(kLogError)->print("Couldn't update the entry of a file").endl();
          v->freeRuns(added, 0);
          runs_.clear();
          return 0;
        }
      }
    }
    size_ = end;
  }
  const u8* in = static_cast<const u8*>(data);
  u32 total = 0;
  while (total < length) {
    u64 index = at / cs;
    auto run = runs_.find(static_cast<u32>(index));
    if (run == runs_.end() || index - run->logical >= run->count) break;
    u32 cluster = run->start + static_cast<u32>(index - run->logical);
    u32 offset = static_cast<u32>(at % cs);
    u32 piece = std::min(length - total, cs - offset);
    u32 put = v->writeCluster(in + total, cluster, offset, piece);
    total += put;
    at += put;
    if (put < piece) break;
  }
  return total;
}

u32 FatFile::write(const void* data, u32 length) {
  u32 n = writeAt(position_, data, length);
  position_ += n;
  return n;
}

void FatFile::seek(s64 offset, bool relative) {
  if (relative) {
    if (offset > 0) {
      position_ = std::min(position_ + static_cast<u64>(offset), size_);
    } else {
      // Adding 1 before negating avoids overflow for the smallest s64; -5 becomes 4 + 1 = 5, and 0
      // wraps back to 0.
      u64 back = static_cast<u64>(-(offset + 1)) + 1;
      position_ = back > position_ ? 0 : position_ - back;
    }
    return;
  }
  if (offset < 0) return;
  position_ = std::min(static_cast<u64>(offset), size_);
}

void FatFile::truncate() {
  Ref<FATFileSystemBase> v = volume();
  if (!v || readOnly_ || damaged_) return;
  // Rounding up keeps the cluster the position falls in: 5000 with 4096-byte clusters keeps two,
  // and position 0 keeps none.
  const u64 keep = v->geometry().bytesToClusters(position_);
  auto at = runs_.splitAt(static_cast<u32>(keep));
  ExtentRunList removed;
  if (at != runs_.end()) removed = runs_.takeFrom(at);
  size_ = position_;
  // The entry lets go of the clusters before they are freed.
  if (entry_) {
    entry_->setSize(static_cast<u32>(size_));
    entry_->setFirstCluster(runs_.firstCluster());
  }
  if (!removed.empty()) v->freeRuns(removed, runs_.lastCluster());
}

void FatFile::setAttribute(Ref<String> key, Ref<String> value) {
  if (!key || !entry_ || readOnly_) return;
  // A null value counts as off.
  bool on = value && value->equals("true");
  if (key->equals("system")) {
    entry_->setFlag(0, on);
  } else if (key->equals("hidden")) {
    entry_->setFlag(1, on);
  } else if (key->equals("readonly")) {
    entry_->setFlag(2, on);
  }
}

}  // namespace Orvane14
