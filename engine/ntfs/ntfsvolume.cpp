#include "engine/ntfs/ntfsvolume.h"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstring>

#include "engine/enginelog.h"
#include "engine/fs/fsrecognisers.h"
#include "engine/ntfs/ntfsdefrag.h"
#include "engine/partition/parttypes.h"

namespace Orvane14::ntfsmodel {

namespace {

// Sectors of a volume the engine reports at most as its recommended size.
constexpr u64 kRecommendedMaxSectors = u64{1} << 39;

// Progress words are polled by another thread: whole values only.
void store(u32* word, u64 value) {
  if (word) std::atomic_ref<u32>(*word).store(value > kAllOnes32 ? kAllOnes32 : static_cast<u32>(value), std::memory_order_relaxed);
}

}  // namespace

Ref<NtfsVolume> openNtfsVolume(Ref<BlockDev> device) { return NtfsVolume::open(std::move(device)); }

// ---- opening ----

Ref<NtfsVolume> NtfsVolume::open(Ref<BlockDev> device) {
  if (!device || device->blockSize() < 512 || device->blockCount() == 0) return nullptr;
  std::vector<u8> sector(device->blockSize());
  if (device->read(0, 1, sector.data()) != 1) return nullptr;
  if (!ntfsBootSectorCheck(sector.data(), static_cast<u32>(sector.size()), nullptr)) return nullptr;
  Ref<NtfsGeometry> geometry = NtfsGeometry::create(device, sector.data(), static_cast<u32>(sector.size()));
  if (!geometry) return nullptr;
  Ref<NtfsVolume> volume(new NtfsVolume(geometry));
  if (!volume->load()) return nullptr;
  elog(kLogInfo)->print("Sectors in volume: ").hex().print(geometry->totalSectors()).endl();
  elog(kLogInfo)->print("First cluster of $MFT: ").hex().print(geometry->mftLcn()).endl();
  return volume;
}

bool NtfsVolume::load() {
  mft_ = NtfsMft::open(geometry_);
  if (!mft_) return false;

  if (Ref<MftRecord> vol = mft_->findByName("$Volume")) {
    Ref<NtfsAttribute> info = vol->find(ntfs::kAttrVolumeInformation);
    if (info && info->isResident() && info->valueLength() >= ntfs::volinfo::kValueBytes) {
      const u8* v = info->value();
      const u32 major = v[ntfs::volinfo::kMajorVersion], minor = v[ntfs::volinfo::kMinorVersion];
      version_ = major * 256u + minor;
      volumeFlags_ = le::get16(v + ntfs::volinfo::kFlags);
      elog(kLogInfo)->print("NTFS version: ").print(major).print(".").print(minor).endl();
      elog(kLogInfo)->print("Flags: ").hex().print(u32{volumeFlags_}).endl();
    }
  }

  u64 number = 0;
  bitmapRecord_ = mft_->findByName("$Bitmap", &number);
  bitmapData_ = bitmapRecord_ ? bitmapRecord_->find(ntfs::kAttrData) : nullptr;
  if (!bitmapData_ || bitmapData_->isResident()) {
    elog(kLogError)->print("NTFS: $Bitmap or its $DATA missing").endl();
    return false;
  }
  if (number != ntfs::kRecordBitmap) {
    elog(kLogError)->print("NTFS: $Bitmap found in record ").hex().print(number).endl();
    return false;
  }
  bitmapStream_ = bitmapData_->openStream();
  if (!bitmapStream_) {
    elog(kLogError)->print("NTFS: run list of $Bitmap damaged").endl();
    return false;
  }
  bitmap_ = NtfsBitmap::create(bitmapStream_);

  badRecord_ = mft_->findByName("$BadClus", &number);
  badData_ = badRecord_ ? badRecord_->find(ntfs::kAttrData, "$Bad") : nullptr;
  NtfsRunVector bad;
  if (!badData_ || number != ntfs::kRecordBadClus || !badData_->decodeRuns(&bad)) {
    elog(kLogError)->print("NTFS: $BadClus:$Bad missing or damaged").endl();
    return false;
  }
  for (u32 i = 0; i < bad.count(); ++i) {
    if (!bad.at(i).sparse) badRuns_.emplace_back(bad.at(i).lcn, bad.at(i).length);
  }
  std::sort(badRuns_.begin(), badRuns_.end());
  return true;
}

// ---- sizes ----

u64 NtfsVolume::sizeSectors() {
  return geometry_->clusterToSector(geometry_->clusterCount()) + 1;
}

u64 NtfsVolume::freeSectors() {
  if (freeSectors_ != kAllOnes64) return freeSectors_;
  const u64 clusters = geometry_->clusterCount();
  const u32 spc = geometry_->sectorsPerCluster();
  std::vector<u8> piece(0x10000);
  u64 used = 0;
  u64 bit = 0;
  bitmapStream_->seek(0);
  while (bit < clusters) {
    const u64 wantBytes = std::min<u64>(piece.size(), (clusters - bit + 7) / 8);
    const u32 got = bitmapStream_->read(piece.data(), static_cast<u32>(wantBytes));
    if (got == 0) {
      // What cannot be read counts as used.
      used += clusters - bit;
      break;
    }
    u32 i = 0;
    for (; i + 4 <= got && bit + 32 <= clusters; i += 4, bit += 32) used += std::popcount(le::get32(piece.data() + i));
    for (; i < got && bit < clusters; ++i) {
      for (u32 b = 0; b < 8 && bit < clusters; ++b, ++bit) used += (piece[i] >> b) & 1;
    }
  }
  const u64 size = sizeSectors();
  const u64 usedSectors = used * spc;
  freeSectors_ = usedSectors >= size ? 0 : size - usedSectors;
  return freeSectors_;
}

bool NtfsVolume::getSizes(u64* minPossible, u64* maxRecommended, u64* maxPossible) {
  if (minPossible) {
    // The used sectors alone could be below what a shrink can reach: what
    // cannot move keeps its place, and the size must hold it.
    if (floorSectors_ == kAllOnes64) {
      std::string why;
      floorSectors_ = NtfsDefragOffsetProvider::reachableSectors(Ref<NtfsVolume>(this), &why);
      elog(kLogInfo)->print("NTFS: smallest size ").hex().print(floorSectors_).print(" sectors: ").print(why.c_str())
          .endl();
    }
    *minPossible = std::max(floorSectors_, sizeSectors() - freeSectors());
  }
  if (maxRecommended) *maxRecommended = kRecommendedMaxSectors;
  if (maxPossible) *maxPossible = kAllOnes64;
  return true;
}

s32 NtfsVolume::fileSystemType() { return kFsNtfs; }

Ref<OffsetProvider> NtfsVolume::createOffsetProvider(u64 maxSector, u64 newSizeSectors) {
  std::string why;
  Ref<OffsetProvider> p = NtfsDefragOffsetProvider::create(
      Ref<NtfsVolume>(this), maxSector / geometry_->sectorsPerCluster(), newSizeSectors, &why);
  if (p) {
    refusal_.clear();
    return p;
  }
  // Planning asks more than once for the same size: one line says why.
  if (why != refusal_) {
    elog(kLogWarning)->print("NTFS: the volume cannot be brought to ").hex().print(newSizeSectors)
        .print(" sectors: ").print(why.c_str()).endl();
  }
  refusal_ = std::move(why);
  return nullptr;
}

Ref<String> NtfsVolume::shrinkRefusal() const { return String::create(refusal_); }

// ---- label and serial ----

Ref<String> NtfsVolume::label() {
  Ref<MftRecord> r = mft_->readRecord(ntfs::kRecordVolume);
  Ref<NtfsAttribute> name = r ? r->find(ntfs::kAttrVolumeName) : nullptr;
  if (!name || !name->isResident()) return String::create();
  std::string text;
  const u8* v = name->value();
  for (u32 i = 0; i + 2 <= name->valueLength(); i += 2) {
    const u16 unit = le::get16(v + i);
    // The platform's strings are 8-bit: what Latin-1 cannot show is a '?'.
    text.push_back(unit < 256 ? static_cast<char>(unit) : '?');
  }
  return String::create(std::move(text));
}

bool NtfsVolume::getVolumeId(u8* buffer, u32 length) {
  std::vector<u8> sector;
  if (length != 8 || !buffer || !geometry_->readBootSector(&sector)) return false;
  std::memcpy(buffer, sector.data() + ntfs::boot::kSerial, 8);
  return true;
}

template <class F>
bool NtfsVolume::changeBootSector(F change) {
  std::vector<u8> sector;
  if (!geometry_->readBootSector(&sector)) return false;
  change(sector.data());
  if (!geometry_->writeBootSector(sector, kAllOnes64)) return false;
  // The backup boot sector follows sector 0: at the total-sectors position
  // and at the device's last block, wherever these lie outside every
  // cluster (nothing of the file system's lives there).
  const Ref<BlockDev>& dev = geometry_->device();
  const u64 outside = geometry_->clusterToSector(geometry_->clusterCount());
  const u64 count = dev->blockCount();
  const u64 candidates[2] = {geometry_->totalSectors(), count - 1};
  bool ok = true;
  for (u32 i = 0; i < 2; ++i) {
    const u64 s = candidates[i];
    if (s < outside || s >= count || s == 0 || (i == 1 && s == candidates[0])) continue;
    ok = dev->write(s, 1, sector.data()) == 1 && ok;
  }
  return ok;
}

bool NtfsVolume::placeBackupBootSector() {
  return changeBootSector([](u8*) {});
}

bool ntfsBackupBootSectorMisplaced(const Ref<BlockDev>& device) {
  if (!device || device->blockSize() < 512 || device->blockCount() < 2) return false;
  std::vector<u8> first(device->blockSize()), last(device->blockSize());
  if (device->read(0, 1, first.data()) != 1) return false;
  ntfs::BootInfo info;
  if (!ntfs::decodeBootSector(first.data(), static_cast<u32>(first.size()), &info)) return false;
  const u64 lastBlock = device->blockCount() - 1;
  // A last block inside the clusters holds data, never the backup.
  if (info.clusterCount() > lastBlock / info.sectorsPerCluster) return false;
  if (device->read(lastBlock, 1, last.data()) != 1) return true;
  return std::memcmp(first.data(), last.data(), first.size()) != 0;
}

bool NtfsVolume::setVolumeId(const u8* buffer, u32 length) {
  if (length != 8 || !buffer) return false;
  return changeBootSector([&](u8* s) { std::memcpy(s + ntfs::boot::kSerial, buffer, 8); });
}

bool NtfsVolume::setBootGeometry(u32, u32 heads, u32 sectorsPerTrack) {
  return changeBootSector([&](u8* s) {
    le::put16(s + ntfs::boot::kSectorsPerTrack, static_cast<u16>(sectorsPerTrack));
    le::put16(s + ntfs::boot::kHeads, static_cast<u16>(heads));
  });
}

// ---- used walk ----

void NtfsVolume::reset(bool usedOnly) {
  usedOnly_ = usedOnly;
  nextCluster_ = 0;
  badCursor_ = 0;
  backupPhase_ = 0;
}

bool NtfsVolume::isBad(u64 cluster) {
  if (badCursor_ > 0 && badRuns_[badCursor_ - 1].first > cluster) badCursor_ = 0;
  while (badCursor_ < badRuns_.size() && badRuns_[badCursor_].first + badRuns_[badCursor_].second <= cluster) {
    ++badCursor_;
  }
  return badCursor_ < badRuns_.size() && badRuns_[badCursor_].first <= cluster;
}

bool NtfsVolume::next(BlockArea* out) {
  if (!out) return false;
  out->setUnset();
  const u64 blocks = geometry_->device()->blockCount();
  if (!usedOnly_) {
    if (nextCluster_ == kAllOnes64 || blocks == 0) return false;
    nextCluster_ = kAllOnes64;
    out->first = 0;
    out->last = blocks - 1;
    return true;
  }
  const u64 clusters = geometry_->clusterCount();
  const u32 spc = geometry_->sectorsPerCluster();
  if (nextCluster_ == kAllOnes64) return false;
  // A device shorter than the volume (a target before its shrink) shows
  // only the clusters it holds.
  const u64 limit = std::min(clusters, blocks / spc);
  u64 c = backupPhase_ == 0 ? nextCluster_ : limit;
  while (c < limit) {
    c = bitmap_->nextSet(c, limit);
    if (c >= limit || !isBad(c)) break;
    ++c;
  }
  if (c >= limit) {
    // The backup boot sector, past every cluster: at the sector after the
    // volume's sectors, and at the device's last block, where it belongs
    // when the partition is larger than the volume. Both are given, so
    // that a copy keeps it wherever it is.
    const u64 end = geometry_->clusterToSector(limit);
    if (backupPhase_ == 0) backupPhase_ = 1;
    while (backupPhase_ <= 2) {
      const u64 s = backupPhase_++ == 1 ? geometry_->totalSectors() : blocks - 1;
      if (s < end || s >= blocks || (backupPhase_ == 2 && s == blocks - 1)) continue;
      nextCluster_ = clusters + 1;
      out->first = out->last = s;
      return true;
    }
    nextCluster_ = kAllOnes64;
    return false;
  }
  const u64 start = c;
  u64 last = c;
  u64 freeRun = 0;
  const u64 bridge = maxGap_ / spc;
  for (++c; c < limit; ++c) {
    if (isBad(c)) break;
    if (bitmap_->test(c)) {
      last = c;
      freeRun = 0;
    } else if (++freeRun > bridge) {
      break;
    }
  }
  nextCluster_ = last + 1;
  out->first = geometry_->clusterToSector(start);
  out->last = geometry_->clusterToSector(last + 1) - 1;
  return true;
}

// ---- changes ----

bool NtfsVolume::findUsed(u64 first, u64 end, const NtfsRunVector& except, u64* found) {
  for (u64 c = first; c < end; ++c) {
    if (c % 8 == 0 && end - c >= 8) {
      u8 b;
      if (!bitmap_->byteAt(c / 8, &b)) {
        *found = c;
        return true;
      }
      if (b == 0) {
        c += 7;
        continue;
      }
    }
    if (!bitmap_->test(c)) continue;
    bool bad = false;
    for (const auto& r : badRuns_) bad = bad || (c >= r.first && c - r.first < r.second);
    if (bad) continue;
    bool excepted = false;
    for (u32 i = 0; i < except.count() && !excepted; ++i) {
      const ntfs::Run& r = except.at(i);
      excepted = !r.sparse && c >= r.lcn && c - r.lcn < r.length;
    }
    if (excepted) continue;
    *found = c;
    return true;
  }
  return false;
}

bool NtfsVolume::writeBitmapRecord(const NtfsRunVector& runs, u64 dataBytes) {
  Ref<NtfsAttribute> attr = NtfsAttribute::create(geometry_, bitmapData_->bytes().data(), bitmapData_->length());
  const s32 index = bitmapRecord_->indexOf(bitmapData_);
  if (!attr || index < 0 || !attr->encodeRuns(runs, oldSparseForm(), bitmapRecord_->roomFor(*bitmapData_))) {
    elog(kLogError)->print("NTFS: the new run list of $Bitmap does not fit its record").endl();
    return false;
  }
  attr->setAllocatedSize(geometry_->clustersToBytes(runs.clusters()));
  attr->setDataSize(dataBytes);
  attr->setInitializedSize(dataBytes);
  bitmapRecord_->replace(static_cast<u32>(index), attr);
  if (!mft_->writeRecord(ntfs::kRecordBitmap, *bitmapRecord_)) {
    bitmapRecord_->replace(static_cast<u32>(index), bitmapData_);
    return false;
  }
  bitmapData_ = attr;
  bitmapStream_ = NtfsDataStream::create(geometry_, runs, dataBytes);
  bitmap_ = NtfsBitmap::create(bitmapStream_);
  return true;
}

bool NtfsVolume::writeBadRecord(const NtfsRunVector& runs, u64 clusters) {
  Ref<NtfsAttribute> attr = NtfsAttribute::create(geometry_, badData_->bytes().data(), badData_->length());
  const s32 index = badRecord_->indexOf(badData_);
  if (!attr || index < 0 || !attr->encodeRuns(runs, oldSparseForm(), badRecord_->roomFor(*badData_))) {
    elog(kLogError)->print("NTFS: the new run list of $BadClus:$Bad does not fit its record").endl();
    return false;
  }
  attr->setAllocatedSize(geometry_->clustersToBytes(runs.clusters()));
  // $Bad spans the whole volume, as every NTFS driver expects; none of it
  // is initialized.
  attr->setDataSize(geometry_->clustersToBytes(clusters));
  badRecord_->replace(static_cast<u32>(index), attr);
  if (!mft_->writeRecord(ntfs::kRecordBadClus, *badRecord_)) {
    badRecord_->replace(static_cast<u32>(index), badData_);
    return false;
  }
  badData_ = attr;
  badRuns_.clear();
  for (u32 i = 0; i < runs.count(); ++i) {
    const u64 lcn = runs.at(i).lcn, length = runs.at(i).length;
    if (!runs.at(i).sparse) badRuns_.emplace_back(lcn, length);
  }
  std::sort(badRuns_.begin(), badRuns_.end());
  badCursor_ = 0;
  return true;
}

bool NtfsVolume::clearBadClusters() {
  const u64 clusters = geometry_->clusterCount();
  for (const auto& r : badRuns_) {
    if (r.first >= clusters) continue;
    if (!bitmap_->setRange(r.first, std::min(r.second, clusters - r.first), false)) {
      elog(kLogError)->print("NTFS: $Bitmap could not be written").endl();
      return false;
    }
  }
  NtfsRunVector runs;
  runs.append(0, clusters, true);
  freeSectors_ = kAllOnes64;
  floorSectors_ = kAllOnes64;
  return writeBadRecord(runs, clusters);
}

bool NtfsVolume::resize(u64 newSize, u32* progressDone, u32* progressTotal) {
  if (!progressDone || !progressTotal) progressDone = progressTotal = nullptr;
  const u64 total = geometry_->totalSectors();
  const u64 blocks = geometry_->device()->blockCount();
  const u32 spc = geometry_->sectorsPerCluster();
  // The backup boot sector sits at sector `total`, so a partition of
  // exactly `total` sectors leaves it outside: with the same clusters that
  // size still needs the backup moved in and the count cut to whole
  // clusters. Only a size that would change the clusters is refused.
  if (newSize == total && (newSize - 1) / spc != geometry_->clusterCount()) return false;
  if (newSize < 2 || newSize > blocks) {
    elog(kLogError)->print("NTFS: resize to ").hex().print(newSize).print(" sectors on a device of ")
        .hex().print(blocks).endl();
    return false;
  }
  const u64 oldClusters = geometry_->clusterCount();
  const u64 newClusters = (newSize - 1) / spc;  // one sector stays for the backup boot sector
  const u64 bitmapBytes = (newClusters + 63) / 64 * 8;
  bool ok;
  if (newClusters == oldClusters) {
    // The clusters stay; the backup boot sector moves to the new end, and
    // the boot sector counts the whole clusters only, so that it never
    // claims sectors past a smaller partition.
    ok = geometry_->setTotalSectors(newClusters, newSize - 1);
  } else if (newClusters > oldClusters) {
    ok = grow(newSize, newClusters, bitmapBytes, progressDone, progressTotal);
  } else {
    ok = shrink(newSize, newClusters, bitmapBytes);
  }
  freeSectors_ = kAllOnes64;
  floorSectors_ = kAllOnes64;
  if (!ok) elog(kLogError)->print("NTFS: resize to ").hex().print(newSize).print(" sectors failed").endl();
  return ok;
}

bool NtfsVolume::grow(u64 newSize, u64 newClusters, u64 bitmapBytes, u32* done, u32* total) {
  const u64 oldClusters = geometry_->clusterCount();
  const u32 cb = geometry_->clusterBytes();
  const u64 k = geometry_->bytesToClusters(bitmapBytes);
  if (k > kAllOnes32 / 2 || k * cb * 8 < newClusters) return false;
  NtfsRunVector oldRuns;
  if (!bitmapData_->decodeRuns(&oldRuns)) return false;
  const u64 oldBytes = bitmapData_->dataSize();

  // 1. Room for the new bitmap among the present clusters, from the end of
  //    the present one on, wrapping round.
  u64 start = 0;
  for (u32 i = 0; i < oldRuns.count(); ++i) {
    if (!oldRuns.at(i).sparse) start = oldRuns.at(i).lcn + oldRuns.at(i).length;
  }
  if (start >= oldClusters) start = 0;
  u64 newLcn = kAllOnes64;
  auto search = [&](u64 from, u64 to) {
    u64 runStart = from, runLength = 0;
    for (u64 c = from; c < to && newLcn == kAllOnes64; ++c) {
      if (bitmap_->test(c)) {
        runStart = c + 1;
        runLength = 0;
      } else if (++runLength == k) {
        newLcn = runStart;
      }
    }
  };
  search(start, oldClusters);
  if (newLcn == kAllOnes64) search(0, std::min(oldClusters, start + k));
  if (newLcn != kAllOnes64) {
    if (!bitmap_->setRange(newLcn, k, true)) return false;
  } else if (oldClusters + 1 + k < newClusters) {
    // Past the old end, leaving out the old backup boot sector's cluster.
    newLcn = oldClusters + 1;
  } else {
    elog(kLogError)->print("NTFS: no room for a bitmap of ").hex().print(k).print(" clusters").endl();
    return false;
  }

  // 4. The old bitmap into the new clusters; bytes past its data are zero.
  store(total, newClusters);
  store(done, 0);
  std::vector<u8> piece(cb);
  for (u64 i = 0; i < k; ++i) {
    std::fill(piece.begin(), piece.end(), u8{0});
    const u64 at = i * cb;
    if (at < oldBytes) {
      const u32 n = static_cast<u32>(std::min<u64>(cb, oldBytes - at));
      bitmapStream_->seek(at);
      if (bitmapStream_->read(piece.data(), n) != n) return false;
    }
    if (!geometry_->writeClusters(newLcn + i, 1, piece.data())) return false;
    store(done, 8 * std::min<u64>(oldBytes, at + cb));
  }

  // 5. The new clusters become free, the end of the last word and the new
  //    bitmap's own clusters in use, the old bitmap's clusters free.
  NtfsRunVector newRuns;
  newRuns.append(newLcn, k, false);
  Ref<NtfsDataStream> stream = NtfsDataStream::create(geometry_, newRuns, bitmapBytes);
  Ref<NtfsBitmap> bits = NtfsBitmap::create(stream);
  const u64 clearEnd = std::min(newClusters, 8 * oldBytes);
  const u64 step = std::max<u64>(1, std::min<u64>(newClusters / 20, 1048576));
  u64 progress = 8 * oldBytes;
  for (u64 b = oldClusters; b < clearEnd; b += step) {
    if (!bits->setRange(b, std::min(step, clearEnd - b), false)) return false;
    progress += std::min(step, clearEnd - b);
    store(done, progress);
  }
  for (u32 i = 0; i < oldRuns.count(); ++i) {
    const ntfs::Run& r = oldRuns.at(i);
    if (!r.sparse && !bits->setRange(r.lcn, r.length, false)) return false;
  }
  if (!bits->setRange(newClusters, 8 * bitmapBytes - newClusters, true)) return false;
  if (!bits->setRange(newLcn, k, true)) return false;

  // 8. $Bitmap's new data, 9. $Bad over the whole new volume.
  if (!writeBitmapRecord(newRuns, bitmapBytes)) return false;
  NtfsRunVector bad;
  if (!badData_->decodeRuns(&bad)) return false;
  bad.append(0, newClusters - oldClusters, true);
  bad.merge();
  if (!writeBadRecord(bad, newClusters)) return false;

  // 10. The boot sector last, with its backup at the new end.
  if (!geometry_->setTotalSectors(newClusters, newSize - 1)) return false;
  store(done, newClusters);
  return true;
}

bool NtfsVolume::shrink(u64 newSize, u64 newClusters, u64 bitmapBytes) {
  const u64 oldClusters = geometry_->clusterCount();
  NtfsRunVector runs, tail;
  if (!bitmapData_->decodeRuns(&runs)) return false;
  runs.splitAt(geometry_->bytesToClusters(bitmapBytes), &tail);

  // Nothing in use may lie past the new end but the bitmap's own tail and
  // bad clusters: shrinking would lose it.
  u64 used;
  if (findUsed(newClusters, oldClusters, tail, &used)) {
    elog(kLogError)->print("NTFS: cluster ").hex().print(used).print(" is in use past the new end ")
        .hex().print(newClusters).endl();
    return false;
  }
  for (u32 i = 0; i < tail.count(); ++i) {
    const ntfs::Run& r = tail.at(i);
    if (r.sparse) continue;
    elog(kLogTrace)->print("Freeing cluster ").print(r.lcn).print("-").print(r.lcn + r.length - 1).endl();
    if (!bitmap_->setRange(r.lcn, r.length, false)) return false;
  }
  NtfsRunVector bad, badTail;
  if (!badData_->decodeRuns(&bad)) return false;
  bad.splitAt(newClusters, &badTail);
  if (!bitmap_->setRange(newClusters, 8 * bitmapBytes - newClusters, true)) return false;
  if (!writeBitmapRecord(runs, bitmapBytes)) return false;
  if (!writeBadRecord(bad, newClusters)) return false;
  return geometry_->setTotalSectors(newClusters, newSize - 1);
}

}  // namespace Orvane14::ntfsmodel

namespace Orvane14 {

// ---- recogniser pair ----

bool ntfsBootSectorCheck(const u8* data, u32 length, FileSystemInfo* out) {
  ntfs::BootInfo info;
  if (!ntfs::decodeBootSector(data, length, &info)) return false;
  if (out) {
    out->fsType = kFsNtfs;
    out->totalUnits = info.totalSectors;
    out->freeUnits = 0;
    out->unitSize = info.bytesPerSector;
    out->label = String::create();
    out->volumeId = ByteVector(data + ntfs::boot::kOemId, 8);
  }
  return true;
}

Ref<FileSystem> openNtfsForProbe(Ref<BlockDev> device) { return ntfsmodel::openNtfsVolume(std::move(device)); }

}  // namespace Orvane14
