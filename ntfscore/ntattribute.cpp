// Attribute data: the device adaptor, run lists and their cluster I/O
// (plain, sparse and LZNT1-compressed units) and attributes read and written
// by byte offset.
#include <algorithm>
#include <cstring>

#include "ntfscore/ntvolume.h"

namespace Orvane14 {

// ---- device adaptor ----

Ref<NtDevice> NtDevice::create(Ref<BlockDev> device, bool writable) {
  // No device gives a null adaptor, so read and write can use device_ without a test.
  if (!device) return nullptr;
  return Ref<NtDevice>(new NtDevice(std::move(device), writable));
}

// Transfers of more than the device's 32-bit count go in pieces.
u64 NtDevice::read(u64 block, u64 count, void* buffer) {
  // Returns the blocks moved from the start without a gap. A short step ends the loop, because
  // going on would leave a hole that the count could not show. A request of 150000 blocks goes as
  // 65536, 65536 and 18928.
  const u32 bs = device_->blockSize();
  u64 done = 0;
  while (done < count) {
    const u32 step = static_cast<u32>(std::min<u64>(count - done, 0x10000));
    const u32 got = device_->read(block + done, step, static_cast<u8*>(buffer) + done * bs);
    // The count a device reports is capped at what was asked for, so done cannot run past count.
    done += std::min(got, step);
    if (got != step) break;
  }
  return done;
}

u64 NtDevice::write(u64 block, u64 count, const void* buffer) {
  // A read-only adaptor reports 0 blocks written, which callers treat like any short write.
  if (!writable_) return 0;
  const u32 bs = device_->blockSize();
  u64 done = 0;
  while (done < count) {
    const u32 step = static_cast<u32>(std::min<u64>(count - done, 0x10000));
    const u32 got = device_->write(block + done, step, static_cast<const u8*>(buffer) + done * bs);
    done += std::min(got, step);
    if (got != step) break;
  }
  return done;
}

// ---- run list ----

Ref<NtRunList> NtRunList::create(const NtVolumeContext& ctx, bool compressed, const u8* pairs, u32 length) {
  // Without pairs the list starts empty, as makeNonResident needs it. Pairs that do not decode
  // give null rather than a partial list.
  Ref<NtRunList> r(new NtRunList());
  r->ctx_ = ctx;
  r->compressed_ = compressed;
  if (pairs && length && !r->appendRuns(pairs, length)) return nullptr;
  return r;
}

// Adds decoded runs behind those already held. All checks come before the first change to runs_,
// so a refused extent leaves the list and allocated_ as they were. The pairs must end with their
// terminator and stay inside the volume's clusters.
bool NtRunList::appendRuns(const u8* pairs, u32 length) {
  std::vector<ntfs::Run> decoded;
  ntfs::RunDecodeOptions opt;
  opt.clusterLimit = ctx_.totalClusters;
  opt.endWithoutTerminator = false;
  if (ntfs::decodeRunList(pairs, length, &decoded, opt) != ntfs::Fault::None) return false;
  u64 total = allocated_;
  for (const ntfs::Run& d : decoded) {
    // A real run at cluster 0 would be the boot sector: no file holds it.
    if (!d.sparse && d.lcn == 0) return false;
    // Tested by subtraction, since total + d.length could wrap around and pass for a small number.
    if (d.length > kAllOnes64 - total) return false;
    total += d.length;
  }
  // A sparse run has no place on disk, so its LCN is stored as 0 whatever the decoder gave.
  for (const ntfs::Run& d : decoded) runs_.push_back({d.sparse ? 0 : d.lcn, d.length, d.sparse});
  allocated_ = total;
  return true;
}

// An empty result means failure, and syncRuns relies on that. The buffer has room to spare: a run
// needs a size byte and two numbers of at most 8 bytes, 17 in all, and the last byte is for the
// terminator.
std::vector<u8> NtRunList::encode() const {
  std::vector<u8> out(runs_.size() * 33 + 1);
  const u32 n = ntfs::encodeRunList(runs_, out.data(), static_cast<u32>(out.size()));
  out.resize(n);
  return out;
}

// Copies the runs but takes no new clusters: both lists then name the same ones on disk, and
// freeing them through one leaves the other naming free clusters.
Ref<NtRunList> NtRunList::clone() const {
  Ref<NtRunList> r(new NtRunList());
  r->ctx_ = ctx_;
  r->compressed_ = compressed_;
  r->runs_ = runs_;
  r->allocated_ = allocated_;
  r->changed_ = changed_;
  return r;
}

// Gives runs_.size() when the VCN lies past the end, and passes over runs of no clusters, so the
// run found always holds at least one cluster from the offset on.
size_t NtRunList::findRun(u64 vcn, u64* offsetInRun) const { return ntfs::findRun(runs_, vcn, offsetInRun); }

size_t NtRunList::splitAt(u64 vcn) { return ntfs::splitRunsAt(&runs_, vcn); }

void NtRunList::mergeAdjacent() { ntfs::mergeRuns(&runs_); }

// Sparse and empty runs own nothing in the bitmap and count as freed. A real run fails when the
// bitmap is gone.
bool NtRunList::freeRun(const NtRun& r) {
  if (r.sparse || r.length == 0) return true;
  Ref<NtClusterBitmap> bm = ctx_.bitmap.lock();
  return bm && bm->markFree(r.lcn, r.length);
}

// A write into a sparse piece of a plain attribute: the clusters are taken
// from the bitmap first, so that nothing is written where the run list has
// no clusters (cluster 0 is the boot sector).
bool NtRunList::fillSparse(size_t index, u64 offset, u64 count) {
  // Replaces count clusters of the sparse run at index, starting offset clusters into it, by real
  // ones, and writes no data: transfer does that on its next turn. The range must lie inside that
  // one run. For a hole over VCNs 4 to 11, offset 3 and count 2 fill VCNs 7 and 8 and leave holes
  // of 3 clusters on each side.
  Ref<NtClusterBitmap> bm = ctx_.bitmap.lock();
  if (!bm) return false;
  u64 vcn = 0;
  for (size_t i = 0; i < index; ++i) vcn += runs_[i].length;
  vcn += offset;
  std::vector<NtRun> got;
  u64 have = 0;
  // The bitmap may answer with shorter extents, so it is asked again until the whole count is
  // there. The run list is not touched until then, and a shortage only has to hand back got.
  while (have < count) {
    const NtExtent e = bm->allocate(count - have, false);
    if (e.length == 0) break;
    got.push_back({e.start, e.length, false});
    have += e.length;
  }
  if (have < count) {
    for (const NtRun& r : got) freeRun(r);
    return false;
  }
  // The lower cut comes first: the second one can only add a run behind a, so a stays valid. In
  // the other order the cut at vcn could shift b.
  const size_t a = splitAt(vcn);
  const size_t b = splitAt(vcn + count);
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(a), runs_.begin() + static_cast<std::ptrdiff_t>(b));
  runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(a), got.begin(), got.end());
  mergeAdjacent();
  changed_ = true;
  return true;
}

// Moves clusters one run at a time, with no regard to compression, and returns how many are
// complete from vcn on. Holes read as zeros. A write into a hole first gets clusters from
// fillSparse, which rebuilds runs_, so the run is looked up afresh on each turn.
u64 NtRunList::transfer(u64 vcn, u64 count, u8* buf, bool write) {
  if (vcn >= allocated_) return 0;
  count = std::min(count, allocated_ - vcn);
  const u32 cb = ctx_.clusterBytes();
  u64 done = 0;
  while (done < count) {
    u64 off = 0;
    const size_t i = findRun(vcn + done, &off);
    if (i == runs_.size()) break;
    const u64 piece = std::min(runs_[i].length - off, count - done);
    u8* at = buf + done * cb;
    if (runs_[i].sparse) {
      if (!write) {
        std::memset(at, 0, piece * cb);
      } else {
        if (!fillSparse(i, off, piece)) break;
        continue;  // the same VCNs now lie in real runs
      }
    } else {
      const u64 sector = ctx_.clusterToSector(runs_[i].lcn + off);
      const u64 blocks = piece * ctx_.sectorsPerCluster;
      const u64 moved = write ? ctx_.device->write(sector, blocks, at) : ctx_.device->read(sector, blocks, at);
      if (moved != blocks) {
        // The device counts sectors, and a cluster moved in part does not count: 20 sectors at 8
        // per cluster make 2 clusters.
        done += moved / ctx_.sectorsPerCluster;
        break;
      }
    }
    done += piece;
  }
  return done;
}

// A compressed unit: 16 clusters all real is plain data; k real clusters
// followed by sparse ones up to the unit's end is LZNT1; all sparse is zeros.
u64 NtRunList::readCompressedUnit(u64 vcn, u8* unit) {
  // Returns the clusters of the unit that lie inside the allocation, 16 except at a short end, or
  // 0 on failure. The buffer must hold 16 clusters even then.
  const u32 cb = ctx_.clusterBytes();
  u64 real = 0;
  bool sawSparse = false;
  for (u64 c = 0; c < kUnitClusters && vcn + c < allocated_; ++c) {
    u64 off = 0;
    const size_t i = findRun(vcn + c, &off);
    if (runs_[i].sparse) {
      sawSparse = true;
    } else if (sawSparse) {
      return 0;  // real data after a hole inside one unit: not a unit we can read
    } else {
      ++real;
    }
  }
  const u64 inUnit = std::min<u64>(kUnitClusters, allocated_ - vcn);
  // Clearing the whole unit first serves two cases: an all-sparse unit is then finished, and a
  // compressed stream that fills its last cluster exactly is still followed by zeros, which end
  // it.
  std::memset(unit, 0, u64{kUnitClusters} * cb);
  if (real && transfer(vcn, real, unit, false) != real) return 0;
  // Only a unit with both real and sparse clusters is compressed. With 16 real ones there is no
  // hole and the data is already in place.
  if (sawSparse && real && decompressUnit(unit) == 0) return 0;
  return inUnit;
}

u64 NtRunList::readClusters(u64 vcn, u64 count, u8* buf) {
  if (!compressed_) return transfer(vcn, count, buf, false);
  // A compressed unit can only be decoded from its start, so vcn must be a multiple of 16. The
  // count need not be: the last unit is decoded whole and copied in part.
  if (vcn >= allocated_ || vcn % kUnitClusters) return 0;
  count = std::min(count, allocated_ - vcn);
  const u32 cb = ctx_.clusterBytes();
  std::vector<u8> unit(u64{kUnitClusters} * cb);
  u64 done = 0;
  while (done < count) {
    const u64 got = readCompressedUnit(vcn + done, unit.data());
    if (got == 0) break;
    const u64 take = std::min(got, count - done);
    std::memcpy(buf + done * cb, unit.data(), take * cb);
    done += take;
  }
  return done;
}

// Stores one unit and returns its clusters, or 0 on failure. The unit's old clusters are reused in
// VCN order, surplus ones are freed and missing ones allocated. When 16 real clusters compress to
// 5, the first 5 are kept, 11 go back to the bitmap, and the unit becomes 5 real clusters and a
// hole of 11. The buffer is overwritten with the compressed bytes.
u64 NtRunList::writeCompressedUnit(u64 vcn, u8* unit) {
  Ref<NtClusterBitmap> bm = ctx_.bitmap.lock();
  if (!bm) return 0;
  const u64 inUnit = std::min<u64>(kUnitClusters, allocated_ - vcn);
  // A short last unit is stored plainly.
  const u32 k = inUnit < kUnitClusters ? static_cast<u32>(inUnit) : compressUnit(unit);
  const u64 want = k >= kUnitClusters ? inUnit : k;
  // The unit's real clusters, in VCN order.
  const size_t a = splitAt(vcn);
  // Cut after a, so that a stays valid. Runs a up to b now cover exactly this unit, and
  // neighbouring units are not touched.
  const size_t b = splitAt(vcn + inUnit);
  std::vector<NtRun> keep, give;
  u64 have = 0;
  for (size_t i = a; i < b; ++i) {
    if (runs_[i].sparse) continue;
    const u64 len = runs_[i].length;
    if (have >= want) {
      give.push_back(runs_[i]);
    } else if (have + len > want) {
      // The run that crosses the wanted count is shared out: with 3 clusters so far, 5 wanted and
      // a run of 4, its first 2 are kept and its last 2 given back.
      const u64 part = want - have;
      keep.push_back({runs_[i].lcn, part, false});
      give.push_back({runs_[i].lcn + part, len - part, false});
    } else {
      keep.push_back(runs_[i]);
    }
    have += len;
  }
  u64 kept = std::min(have, want);
  // Entries of keep from here on are newly allocated, and only those may be freed if space runs
  // out.
  const size_t oldKeep = keep.size();
  while (kept < want) {
    const NtExtent e = bm->allocate(want - kept, false);
    if (e.length == 0) {
      // Out of space: the clusters taken for this unit go back and the
      // unit keeps its old clusters and data.
      for (size_t i = oldKeep; i < keep.size(); ++i) freeRun(keep[i]);
      mergeAdjacent();
      return 0;
    }
    keep.push_back({e.start, e.length, false});
    kept += e.length;
  }
  for (const NtRun& r : give) freeRun(r);
  std::vector<NtRun> unitRuns = keep;
  // The hole is what marks the unit as compressed for readCompressedUnit. Its length keeps the
  // unit's VCN count unchanged, so later VCNs do not move and allocated_ stays right.
  if (want < inUnit) unitRuns.push_back({0, inUnit - want, true});
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(a), runs_.begin() + static_cast<std::ptrdiff_t>(b));
  runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(a), unitRuns.begin(), unitRuns.end());
  mergeAdjacent();
  changed_ = true;
  // The first want clusters are all real by now, so this goes straight to the device and never
  // into fillSparse.
  if (transfer(vcn, want, unit, true) != want) return 0;
  return inUnit;
}

u64 NtRunList::writeClusters(u64 vcn, u64 count, u8* buf) {
  if (!compressed_) return transfer(vcn, count, buf, true);
  // As in readClusters, vcn must start a unit. Clusters of the last unit beyond count are stored
  // as zeros, not kept, so a caller must pass whole units, as writeBytes does.
  if (vcn >= allocated_ || vcn % kUnitClusters) return 0;
  count = std::min(count, allocated_ - vcn);
  const u32 cb = ctx_.clusterBytes();
  std::vector<u8> unit(u64{kUnitClusters} * cb);
  u64 done = 0;
  while (done < count) {
    const u64 n = std::min<u64>(kUnitClusters, count - done);
    std::memset(unit.data(), 0, unit.size());
    // A copy is used because compression overwrites its input, and the caller's buffer must stay
    // as it is.
    std::memcpy(unit.data(), buf + done * cb, n * cb);
    const u64 got = writeCompressedUnit(vcn + done, unit.data());
    if (got == 0) break;
    done += std::min(got, n);
  }
  return done;
}

// Returns the cluster count reached. When space runs out during growth, the clusters taken so far
// stay in the list, and the caller must compare the result with its request and give them back, as
// resize and makeNonResident do.
u64 NtRunList::resizeClusters(u64 clusters, bool inMftZone) {
  if (clusters == allocated_) return allocated_;
  Ref<NtClusterBitmap> bm = ctx_.bitmap.lock();
  if (clusters < allocated_) {
    // The run across the new end is cut first, so every run from i on can go whole: 10+4 shortened
    // to 3 clusters becomes 10+3 and 13+1, and only 13 is freed.
    const size_t i = splitAt(clusters);
    bool ok = true;
    for (size_t j = runs_.size(); j-- > i;) ok = freeRun(runs_[j]) && ok;
    runs_.resize(i);
    allocated_ = clusters;
    changed_ = true;
    return ok ? allocated_ : allocated_;
  }
  if (!bm) return allocated_;
  while (allocated_ < clusters) {
    const NtExtent e = bm->allocate(clusters - allocated_, inMftZone);
    if (e.length == 0) break;
    // Only a real last run is lengthened; a sparse one stays a hole.
    if (!runs_.empty() && !runs_.back().sparse && runs_.back().lcn + runs_.back().length == e.start)
      runs_.back().length += e.length;
    else
      runs_.push_back({e.start, e.length, false});
    allocated_ += e.length;
    changed_ = true;
  }
  return allocated_;
}

// ---- LZNT1 ----

u32 NtRunList::decompressUnit(u8* unit) const {
  // Works in place for the caller, so the input is copied first: the output would otherwise
  // overwrite chunks not yet read. Returns 0 on bad data.
  const u32 bytes = kUnitClusters * ctx_.clusterBytes();
  std::vector<u8> in(unit, unit + bytes);
  u32 produced = 0;
  if (ntfs::lznt1Decompress(in.data(), bytes, unit, bytes, &produced) != ntfs::Fault::None) return 0;
  // What the chunks did not cover reads as zeros, never as the stale input.
  if (produced < bytes) std::memset(unit + produced, 0, bytes - produced);
  return kUnitClusters;
}

// Returns the clusters the compressed unit needs, 1 to 15, or 16 when compression saves too
// little. In that last case the buffer is left alone, so the caller can store it plainly.
u32 NtRunList::compressUnit(u8* unit) const {
  const u32 cb = ctx_.clusterBytes();
  const u32 bytes = kUnitClusters * cb;
  // Room for every chunk stored plainly with its header: no cluster size
  // lets the output overrun this buffer.
  std::vector<u8> work(bytes + (bytes / ntfs::kLznt1ChunkBytes + 1) * 2 + ntfs::kLznt1ChunkBytes);
  u32 total = 0;
  for (u32 at = 0; at < bytes; at += ntfs::kLznt1ChunkBytes) {
    const u32 n = std::min(ntfs::kLznt1ChunkBytes, bytes - at);
    u8* hdr = work.data() + total;
    const u32 d = ntfs::lznt1CompressChunk(unit + at, n, hdr + ntfs::kLznt1HeaderBytes);
    // A result of 0 stands for a chunk that did not get smaller, so it goes in as it is.
    if (d == 0) {
      le::put16(hdr, ntfs::kLznt1Stored);  // stored chunk: 4096 bytes as they stand
      std::memcpy(hdr + ntfs::kLznt1HeaderBytes, unit + at, n);
      total += ntfs::kLznt1HeaderBytes + n;
    } else {
      // The size field of an LZNT1 chunk holds the whole chunk less 3 bytes, and with the 2-byte
      // header counted that is d - 1.
      le::put16(hdr, static_cast<u16>(ntfs::kLznt1Compressed | (d - 1)));
      total += ntfs::kLznt1HeaderBytes + d;
    }
  }
  // At least one cluster must be left for the hole that marks compression. With clusters of 4096
  // bytes, 61439 bytes fit in 15 and are kept compressed, while 61440 are already stored plainly.
  if (total / cb >= kUnitClusters - 1) return kUnitClusters;
  std::memcpy(unit, work.data(), total);
  // The tail is cleared so that the last cluster written holds zeros behind the stream, not old
  // plain data that would be taken for another chunk.
  std::memset(unit + total, 0, bytes - total);
  return (total + cb - 1) / cb;
}

// ---- attribute ----

Ref<NtAttribute> NtAttribute::create(const NtVolumeContext& ctx, const u8* bytes, u32 length, bool firstExtent) {
  // Builds an attribute from its record bytes, or gives null when they contradict each other. The
  // bytes are copied, so the caller's buffer may go. A null runs_ marks a resident attribute from
  // here on, and the other methods branch on it.
  ntfs::AttributeRef a;
  if (!bytes || ntfs::checkAttribute(bytes, length, &a) != ntfs::Fault::None) return nullptr;
  Ref<NtAttribute> r(new NtAttribute());
  r->ctx_ = ctx;
  r->bytes_.assign(bytes, bytes + a.length);
  r->valueOffset_ = a.valueOffset;
  r->valueLength_ = a.valueLength;
  if (!a.nonResident) return r;
  const u8* h = r->bytes_.data();
  const u16 flags = le::get16(h + ntfs::attr::kFlags);
  const bool compressed = (flags & kFlagCompressed) != 0;
  const u64 lowest = le::get64(h + ntfs::attr::kLowestVcn), highest = le::get64(h + ntfs::attr::kHighestVcn);
  const u64 alloc = le::get64(h + ntfs::attr::kAllocatedSize), size = le::get64(h + ntfs::attr::kDataSize),
            init = le::get64(h + ntfs::attr::kInitializedSize);
  const u32 cb = ctx.clusterBytes();
  // Compressed data comes in units of 16 clusters of at most 4 KiB.
  if (compressed && (le::get16(h + ntfs::attr::kCompressionUnit) != 4 || cb > 4096)) return nullptr;
  // The extent must start at VCN 0, because the sizes are taken from its header. Later extents
  // come in through reloadRuns.
  if (lowest != 0 || size > alloc || init > alloc || alloc % cb) return nullptr;
  r->runs_ = NtRunList::create(ctx, compressed, r->bytes_.data() + a.valueOffset, a.valueLength);
  if (!r->runs_) return nullptr;
  // The runs must cover exactly the VCNs the header names, and the bytes.
  const u64 clusters = r->runs_->allocatedClusters();
  // With no clusters the highest VCN has no proper value, so both all ones, which syncRuns writes,
  // and 0 are accepted. Otherwise 10 clusters must be named as VCNs 0 to 9.
  if (clusters == 0 ? highest != kAllOnes64 && highest != 0 : highest != clusters - 1) return nullptr;
  // The first of several extents covers less than the allocated size;
  // the others follow through the attribute list.
  if (!firstExtent && !r->complete()) return nullptr;
  return r;
}

Ref<NtAttribute> NtAttribute::createResident(const NtVolumeContext& ctx, u32 type, const char* name) {
  // The name's length is kept in one byte, so longer names are cut at 255 units. A null name
  // counts as none.
  const u32 nameLen = name ? static_cast<u32>(std::min<size_t>(std::strlen(name), 255)) : 0;
  // The one-byte value follows the name directly.
  const u32 valueOffset = ntfs::attr::kResidentHeaderBytes + 2 * nameLen;
  // Lengths are rounded up to a multiple of 8: a value at offset 24 ends at 25 and gives 32.
  const u32 length = (valueOffset + 1 + 7) & ~7u;
  Ref<NtAttribute> r(new NtAttribute());
  r->ctx_ = ctx;
  r->bytes_.assign(length, 0);
  ntfs::putResidentHeader(r->bytes_.data(), type, length, name, nameLen, valueOffset, 1, 0, false);
  r->valueOffset_ = valueOffset;
  r->valueLength_ = 1;
  return r;
}

Ref<NtAttribute> NtAttribute::clone() const {
  Ref<NtAttribute> c(new NtAttribute());
  c->ctx_ = ctx_;
  c->bytes_ = bytes_;
  c->valueOffset_ = valueOffset_;
  c->valueLength_ = valueLength_;
  // The run list is copied too, since a shared one would let a resize of the clone change this
  // attribute behind its bytes.
  if (runs_) c->runs_ = runs_->clone();
  return c;
}

// A resident attribute is always complete. Otherwise the runs read so far must reach the allocated
// size in the header, which covers all extents.
bool NtAttribute::complete() const noexcept {
  return !runs_ || ctx_.clustersToBytes(runs_->allocatedClusters()) >= allocatedSize();
}

u64 NtAttribute::dataSize() const noexcept {
  return runs_ ? le::get64(bytes_.data() + ntfs::attr::kDataSize) : valueLength_;
}
u64 NtAttribute::allocatedSize() const noexcept {
  return runs_ ? le::get64(bytes_.data() + ntfs::attr::kAllocatedSize) : valueLength_;
}
u64 NtAttribute::initializedSize() const noexcept {
  return runs_ ? le::get64(bytes_.data() + ntfs::attr::kInitializedSize) : valueLength_;
}

void NtAttribute::setClusterBitmap(const Ref<NtClusterBitmap>& b) {
  // The run list holds its own copy of the context, so the bitmap must be set in both.
  ctx_.bitmap = b;
  if (runs_) runs_->setBitmap(b);
}

// Returns the bytes delivered, less than asked at the data size or after a failed cluster read.
// Whole units are read around the range: with 4096-byte clusters, 5000 bytes at offset 5000 need
// clusters 1 and 2, and the data starts 904 bytes into them.
u64 NtAttribute::readBytes(u64 offset, u64 length, u8* buf) {
  if (!runs_) {
    if (offset >= valueLength_) return 0;
    const u64 n = std::min<u64>(length, valueLength_ - offset);
    std::memcpy(buf, bytes_.data() + valueOffset_ + offset, n);
    return n;
  }
  // Nothing is read past the data size: the bytes behind it are not data.
  const u64 size = dataSize();
  if (offset >= size) return 0;
  length = std::min(length, size - offset);
  if (length == 0) return 0;
  const u64 cb = ctx_.clusterBytes();
  const u64 unitBytes = runs_->compressed() ? cb * NtRunList::kUnitClusters : cb;
  const u64 first = offset / unitBytes, head = offset % unitBytes;
  const u64 units = (head + length + unitBytes - 1) / unitBytes;
  const u64 perUnit = unitBytes / cb;
  u64 got = 0;
  // Only whole plain clusters may go straight into the caller's buffer. Otherwise the read would
  // write more bytes than were asked for.
  if (head == 0 && length % unitBytes == 0 && !runs_->compressed()) {
    got = runs_->readClusters(first, units, buf) * cb;
    got = std::min(got, length);
  } else {
    std::vector<u8> tmp(units * unitBytes);
    const u64 clusters = runs_->readClusters(first * perUnit, units * perUnit, tmp.data());
    const u64 covered = clusters * cb;
    // A short read counts from the unit's start, so the head comes off. If only the first 4096
    // bytes arrive and head is 904, 3192 bytes are good.
    got = covered > head ? std::min(covered - head, length) : 0;
    std::memcpy(buf, tmp.data() + head, got);
  }
  // Bytes at or beyond the initialized size read as zeros.
  const u64 init = initializedSize();
  if (offset + got > init) {
    // With an initialized size of 6000 and a read from 5000, the first 1000 bytes are kept and the
    // rest cleared.
    const u64 from = init > offset ? init - offset : 0;
    std::memset(buf + from, 0, got - from);
  }
  return got;
}

// Steps run by run, not cluster by cluster. VCNs past the last run count as sparse, and so does an
// empty range.
bool NtRunList::isSparse(u64 vcn, u64 count) const {
  for (u64 c = vcn; c < vcn + count;) {
    u64 off = 0;
    const size_t i = findRun(c, &off);
    if (i == runs_.size()) return true;
    if (!runs_[i].sparse) return false;
    c += runs_[i].length - off;
  }
  return true;
}

// Writes inside the data size only and never enlarges the attribute; resize or setDataSize must
// come first. Returns the bytes stored. A write to a non-resident attribute may change its runs
// and with them the length of its record bytes.
u64 NtAttribute::writeBytes(u64 offset, u64 length, const u8* buf) {
  if (!runs_) {
    if (offset >= valueLength_) return 0;
    const u64 n = std::min<u64>(length, valueLength_ - offset);
    std::memcpy(bytes_.data() + valueOffset_ + offset, buf, n);
    return n;
  }
  const u64 size = dataSize();
  if (offset >= size) return 0;
  length = std::min(length, size - offset);
  if (length == 0) return 0;
  const u64 cb = ctx_.clusterBytes();
  const u64 unitBytes = runs_->compressed() ? cb * NtRunList::kUnitClusters : cb;
  u8* h = bytes_.data();
  // The bytes between the initialized size and the write become data too:
  // they must be zeros on disk, except where the file has a hole anyway.
  while (initializedSize() < offset) {
    const u64 init = initializedSize();
    // Each step ends on a unit boundary, so that later steps start with whole units. With units of
    // 4096 and an initialized size of 5000, a step is at most 65536 - 904 = 64632 bytes and ends
    // at 69632, 17 units.
    const u64 n = std::min<u64>(offset - init, 16 * unitBytes - init % unitBytes);
    if (runs_->isSparse(init / cb, (init % cb + n + cb - 1) / cb)) {
      // A hole reads as zeros already, so raising the size is enough and no clusters are taken.
      le::put64(h + ntfs::attr::kInitializedSize, init + n);
      continue;
    }
    std::vector<u8> zeros(n, 0);
    // The inner call starts exactly at the initialized size, so it skips this loop and cannot
    // recurse further. It also raises that size, which moves the loop on.
    if (writeBytes(init, n, zeros.data()) != n) return 0;
    // The write may have resized bytes_ through syncRuns, so the old pointer may no longer hold.
    h = bytes_.data();
  }
  const u64 first = offset / unitBytes, head = offset % unitBytes;
  const u64 units = (head + length + unitBytes - 1) / unitBytes;
  const u64 perUnit = unitBytes / cb;
  std::vector<u8> tmp(units * unitBytes);
  // Read what the write does not cover, whole units, then write them back.
  if (head || length % unitBytes || runs_->compressed()) {
    const u64 want = units * perUnit;
    const u64 have = runs_->readClusters(first * perUnit, want, tmp.data());
    // The last unit may reach past the allocation, so only the clusters that exist have to be
    // read.
    const u64 end = std::min(want, runs_->allocatedClusters() - first * perUnit);
    if (have < end) return 0;
    // Bytes at or beyond the initialized size are not data: zeros.
    const u64 init = initializedSize(), base = first * unitBytes;
    // Without this, old disk contents next to the write would fall inside the initialized size and
    // show up as file data.
    if (init < base + tmp.size()) {
      const u64 from = init > base ? init - base : 0;
      std::memset(tmp.data() + from, 0, tmp.size() - from);
    }
  }
  std::memcpy(tmp.data() + head, buf, length);
  const u64 clusters = runs_->writeClusters(first * perUnit, units * perUnit, tmp.data());
  const u64 covered = clusters * cb;
  const u64 wrote = covered > head ? std::min(covered - head, length) : 0;
  const u64 init = initializedSize();
  // Raised only by what reached the disk and never lowered, so bytes that failed to be written
  // still read as zeros.
  if (wrote && offset + wrote > init) le::put64(bytes_.data() + ntfs::attr::kInitializedSize, offset + wrote);
  // Filled holes and recompressed units change the runs, and the mapping pairs in the record bytes
  // must follow them.
  if (runs_->changed()) syncRuns();
  return wrote;
}

// Rebuilds the mapping pairs, the record length, the highest VCN and the allocated size from the
// run list. Data and initialized size are left to the caller. Pointers into bytes_ taken before
// the call may be stale after it.
bool NtAttribute::syncRuns() {
  if (!runs_) return false;
  const std::vector<u8> pairs = runs_->encode();
  if (pairs.empty()) return false;
  const u32 mpo = le::get16(bytes_.data() + ntfs::attr::kMappingPairsOffset);
  // Mapping pairs at 64 that take 9 bytes end at 73, and the length becomes 80.
  const u32 length = (mpo + static_cast<u32>(pairs.size()) + 7) & ~7u;
  bytes_.resize(length, 0);
  std::memset(bytes_.data() + mpo, 0, length - mpo);
  std::memcpy(bytes_.data() + mpo, pairs.data(), pairs.size());
  u8* h = bytes_.data();
  le::put32(h + ntfs::attr::kLength, length);
  const u64 clusters = runs_->allocatedClusters();
  le::put64(h + ntfs::attr::kHighestVcn, clusters ? clusters - 1 : kAllOnes64);
  le::put64(h + ntfs::attr::kAllocatedSize, ctx_.clustersToBytes(clusters));
  valueOffset_ = mpo;
  valueLength_ = length - mpo;
  runs_->clearChanged();
  return true;
}

// Changes the size within the clusters already held and takes or frees none. The initialized size
// is pulled down with it, as it may not exceed the data size.
bool NtAttribute::setDataSize(u64 bytes) {
  if (!runs_) return false;
  if (bytes > allocatedSize()) return false;
  u8* h = bytes_.data();
  le::put64(h + ntfs::attr::kDataSize, bytes);
  if (le::get64(h + ntfs::attr::kInitializedSize) > bytes) le::put64(h + ntfs::attr::kInitializedSize, bytes);
  return true;
}

bool NtAttribute::resize(u64 bytes, bool inMftZone, u32 maxLength) {
  if (!runs_) return false;
  const u64 cb = ctx_.clusterBytes();
  const u64 unit = runs_->compressed() ? cb * NtRunList::kUnitClusters : cb;
  // Compressed attributes grow by whole units: with 4096-byte clusters, 70000 bytes take 18
  // clusters plain but 32 compressed.
  const u64 clusters = (bytes + unit - 1) / unit * (unit / cb);
  const u64 before = runs_->allocatedClusters();
  const bool grows = clusters > before;
  // A failed growth gives back what it took and leaves the bytes as they
  // were read: no cluster stays allocated that no record names.
  std::vector<u8> saved;
  if (grows) saved = bytes_;
  const u32 savedOffset = valueOffset_, savedLength = valueLength_;
  // Good only for growth, because saved stays empty otherwise and the swap would lose the record
  // bytes. The changed mark is cleared since runs and restored bytes agree again.
  auto undo = [&]() {
    if (runs_->allocatedClusters() > before) runs_->resizeClusters(before, false);
    bytes_.swap(saved);
    valueOffset_ = savedOffset;
    valueLength_ = savedLength;
    runs_->clearChanged();
    return false;
  };
  if (runs_->resizeClusters(clusters, inMftZone) != clusters) {
    if (grows) return undo();
    syncRuns();
    return false;
  }
  if (!syncRuns()) return grows ? undo() : false;
  // The longer run list may no longer fit the room the caller has in the record. This is known
  // only after encoding, so the growth is taken back here.
  if (grows && bytes_.size() > maxLength) return undo();
  u8* h = bytes_.data();
  le::put64(h + ntfs::attr::kDataSize, bytes);
  // Growth leaves the initialized size alone, so the new bytes read as zeros without being
  // written.
  if (le::get64(h + ntfs::attr::kInitializedSize) > bytes) le::put64(h + ntfs::attr::kInitializedSize, bytes);
  return true;
}

// Appends the runs of a following extent. They must be fed in VCN order: after an extent of VCNs 0
// to 99 the next has to start at 100. Only the highest VCN is updated in this attribute's bytes,
// whose mapping pairs still describe the first extent, and complete tells when enough has been
// added.
bool NtAttribute::reloadRuns(const u8* bytes, u32 length) {
  ntfs::AttributeRef a;
  if (!runs_ || ntfs::checkAttribute(bytes, length, &a) != ntfs::Fault::None || !a.nonResident) return false;
  const u64 lowest = le::get64(bytes + ntfs::attr::kLowestVcn);
  if (lowest != runs_->allocatedClusters()) return false;  // extents must follow without a gap
  if (!runs_->appendRuns(bytes + a.valueOffset, a.valueLength)) return false;
  le::put64(bytes_.data() + ntfs::attr::kHighestVcn, le::get64(bytes + ntfs::attr::kHighestVcn));
  return true;
}

// Moves a resident value out to clusters. The new runs and bytes are built apart and put in place
// at the end, so a failure to allocate or write leaves the attribute resident and unchanged.
bool NtAttribute::makeNonResident() {
  if (runs_) return false;
  const u64 cb = ctx_.clusterBytes();
  // Even an empty value gets one cluster, so the highest VCN, clusters - 1, is always valid.
  const u64 clusters = std::max<u64>(1, (valueLength_ + cb - 1) / cb);
  Ref<NtRunList> runs = NtRunList::create(ctx_, false, nullptr, 0);
  if (runs->resizeClusters(clusters, false) != clusters) {
    runs->freeAll();
    return false;
  }
  // The buffer covers whole clusters, and the zeros behind the value keep stray memory off the
  // disk.
  std::vector<u8> data(clusters * cb, 0);
  std::memcpy(data.data(), bytes_.data() + valueOffset_, valueLength_);
  if (runs->writeClusters(0, clusters, data.data()) != clusters) {
    runs->freeAll();
    return false;
  }
  const std::vector<u8> pairs = runs->encode();
  const u8* old = bytes_.data();
  const u32 nameLen = old[ntfs::attr::kNameLength];
  constexpr u32 header = ntfs::attr::kNonResidentHeaderBytes;
  const u32 mpo = (header + 2 * nameLen + 7) & ~7u;
  const u32 length = (mpo + static_cast<u32>(pairs.size()) + 7) & ~7u;
  std::vector<u8> n(length, 0);
  // The common header carries over the type and the other shared fields. The ones that differ are
  // overwritten after it, so the copy has to come first.
  std::memcpy(n.data(), old, sizeof(ntfs::AttributeHeader));
  le::put32(n.data() + ntfs::attr::kLength, length);
  n[ntfs::attr::kNonResident] = 1;
  le::put16(n.data() + ntfs::attr::kNameOffset, nameLen ? header : 0);
  // The name may sit at another offset in the resident form, so its old place is read from the old
  // header.
  const u32 oldNameOffset = le::get16(old + ntfs::attr::kNameOffset);
  if (nameLen) std::memcpy(n.data() + header, old + oldNameOffset, 2 * nameLen);
  le::put64(n.data() + ntfs::attr::kLowestVcn, 0);
  le::put64(n.data() + ntfs::attr::kHighestVcn, clusters - 1);
  le::put16(n.data() + ntfs::attr::kMappingPairsOffset, static_cast<u16>(mpo));
  le::put64(n.data() + ntfs::attr::kAllocatedSize, clusters * cb);
  le::put64(n.data() + ntfs::attr::kDataSize, valueLength_);
  le::put64(n.data() + ntfs::attr::kInitializedSize, valueLength_);
  std::memcpy(n.data() + mpo, pairs.data(), pairs.size());
  // The new bytes were made from these very runs, so there is nothing left to sync.
  runs->clearChanged();
  // The old pointer refers to the previous bytes, so the swap waits until name and header have
  // been copied.
  bytes_.swap(n);
  runs_ = runs;
  valueOffset_ = mpo;
  valueLength_ = length - mpo;
  return true;
}

}  // namespace Orvane14
