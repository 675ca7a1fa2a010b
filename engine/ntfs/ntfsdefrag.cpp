#include "engine/ntfs/ntfsdefrag.h"

#include <algorithm>
#include <cstring>

#include "engine/enginelog.h"
#include "engine/ntfs/ntfsdefragformat.h"
#include "platform/text/stdio.h"

namespace Orvane14::ntfsmodel {

namespace {

// Clusters of any volume the engine opens lie far below this.
constexpr u64 kClusterBound = u64{1} << 48;
constexpr u32 kCacheBytes = 128 * 1024;

// The volume's own $Bitmap, read through one window: a scheme never holds
// a map of every cluster, so its memory does not grow with the volume.
// What cannot be read counts as used, as do bits past the stream's end.
class UsedClusters {
 public:
  static constexpr u32 kWindowBytes = 256 * 1024;

  UsedClusters() = default;
  UsedClusters(Ref<NtfsStream> stream, u64 clusters) : stream_(std::move(stream)), clusters_(clusters) {}

  bool test(u64 c) {
    if (c >= clusters_ || !load(c / 8)) return true;
    return (window_[c / 8 - first_] >> (c % 8)) & 1;
  }

  // The first cluster in [from, end) whose bit is `value`; end when none.
  u64 find(u64 from, u64 end, bool value) {
    end = std::min(end, clusters_);
    const u8 skip = value ? 0x00 : 0xFF;
    u64 c = from;
    while (c < end) {
      if (!load(c / 8)) return value ? c : end;
      const u8* w = window_.data();
      u64 byte = c / 8;
      const u64 last = std::min<u64>(first_ + window_.size(), (end + 7) / 8);
      // The rest of the first byte bit by bit, then whole bytes.
      for (; c < end && c % 8 != 0; ++c) {
        if (((w[byte - first_] >> (c % 8)) & 1) == value) return c;
      }
      if (c >= end) break;
      for (byte = c / 8; byte < last; ++byte) {
        if (byte + 8 <= last) {
          u64 word;
          std::memcpy(&word, w + (byte - first_), 8);
          if (word == (value ? 0 : kAllOnes64)) {
            byte += 7;
            continue;
          }
        }
        if (w[byte - first_] != skip) break;
      }
      c = byte * 8;
      if (byte < last) {
        for (; c < end; ++c) {
          if (((w[byte - first_] >> (c % 8)) & 1) == value) return c;
        }
      }
    }
    return end;
  }

 private:
  // Makes the window hold bitmap byte `byte`; false when there is none.
  bool load(u64 byte) {
    if (first_ != kAllOnes64 && byte >= first_ && byte - first_ < window_.size()) return true;
    if (!stream_) return false;
    const u64 bytes = (clusters_ + 7) / 8;
    if (byte >= bytes) return false;
    first_ = byte - byte % kWindowBytes;
    window_.resize(static_cast<size_t>(std::min<u64>(kWindowBytes, bytes - first_)));
    stream_->seek(first_);
    u32 at = 0;
    while (at < window_.size()) {
      const u32 n = stream_->read(window_.data() + at, static_cast<u32>(window_.size() - at));
      if (n == 0) break;
      at += n;
    }
    std::fill(window_.begin() + at, window_.end(), u8{0xFF});
    return true;
  }

  Ref<NtfsStream> stream_;
  u64 clusters_ = 0;
  std::vector<u8> window_;
  u64 first_ = kAllOnes64;  // the bitmap byte the window starts with
};

// Clusters as sorted, disjoint [first, end) runs; as large as the run lists
// they come from, not as the volume.
class ClusterRuns {
 public:
  void add(u64 first, u64 count) {
    if (count != 0) runs_.emplace_back(first, first + std::min(count, kAllOnes64 - first));
  }
  // Sorted and merged: done once after the adds, before any question.
  void normalize() {
    std::sort(runs_.begin(), runs_.end());
    size_t out = 0;
    for (size_t i = 0; i < runs_.size(); ++i) {
      if (out > 0 && runs_[i].first <= runs_[out - 1].second) {
        runs_[out - 1].second = std::max(runs_[out - 1].second, runs_[i].second);
      } else {
        runs_[out++] = runs_[i];
      }
    }
    runs_.resize(out);
  }
  // Takes away what `other` (normalized) holds.
  void subtract(const ClusterRuns& other) {
    std::vector<std::pair<u64, u64>> kept;
    for (auto [a, b] : runs_) {
      while (a < b) {
        if (other.contains(a)) {
          a = std::min(b, other.skip(a));
          continue;
        }
        const u64 e = std::min(b, other.next(a));
        kept.emplace_back(a, e);
        a = e;
      }
    }
    runs_ = std::move(kept);
  }
  bool contains(u64 c) const {
    const size_t i = index(c);
    return i < runs_.size() && runs_[i].first <= c;
  }
  // The first cluster at or after c outside every run.
  u64 skip(u64 c) const {
    const size_t i = index(c);
    return i < runs_.size() && runs_[i].first <= c ? runs_[i].second : c;
  }
  // The first cluster at or after c inside a run; all ones when none.
  u64 next(u64 c) const {
    const size_t i = index(c);
    return i < runs_.size() ? std::max(c, runs_[i].first) : kAllOnes64;
  }

 private:
  // The run holding c or the first after it.
  size_t index(u64 c) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), c,
                               [](u64 v, const std::pair<u64, u64>& r) { return v < r.first; });
    if (it != runs_.begin() && std::prev(it)->second > c) --it;
    return static_cast<size_t>(it - runs_.begin());
  }
  std::vector<std::pair<u64, u64>> runs_;
};

// Where moved data may go below `limit`. A cluster is taken when it is in
// use and its data does not move (`freed` holds the clusters whose data
// moves away), when it is in `fixed`, or once moved data was placed on it.
class Placement {
 public:
  Placement(UsedClusters& used, const ClusterRuns& freed, const ClusterRuns& fixed, u64 limit)
      : used_(used), freed_(freed), fixed_(fixed), limit_(limit) {}

  // The first free cluster at or after c; limit when none.
  u64 nextFree(u64 c) {
    while (c < limit_) {
      auto p = placed_.upper_bound(c);
      if (p != placed_.begin() && std::prev(p)->second > c) {
        c = std::prev(p)->second;
        continue;
      }
      if (fixed_.contains(c)) {
        c = fixed_.skip(c);
        continue;
      }
      if (!freed_.contains(c) && used_.test(c)) {
        // Used clusters that stay, up to the next free bit or the next
        // clusters whose data moves away.
        c = std::min(used_.find(c, limit_, false), freed_.next(c));
        continue;
      }
      return c;
    }
    return limit_;
  }

  // The first taken cluster in [c, end); end (at most limit) when none.
  u64 nextTaken(u64 c, u64 end) {
    end = std::min(end, limit_);
    u64 bound = end;
    auto p = placed_.upper_bound(c);
    if (p != placed_.begin() && std::prev(p)->second > c) return c;
    if (p != placed_.end()) bound = std::min(bound, p->first);
    bound = std::min(bound, fixed_.next(c));
    for (u64 u = c; u < bound;) {
      u = used_.find(u, bound, true);
      if (u >= bound) break;
      if (!freed_.contains(u)) return u;
      u = freed_.skip(u);
    }
    return std::max(c, std::min(bound, end));
  }

  void place(u64 first, u64 count) {
    if (count != 0) placed_.emplace(first, first + count);
  }

  // The first `count` free clusters in a row, searched from cluster 0;
  // all ones when there are none.
  u64 firstFit(u64 count) {
    // Below `low_` every cluster is taken, and places only ever fill.
    low_ = nextFree(low_);
    for (u64 at = low_; at < limit_ && count <= limit_ - at;) {
      const u64 end = nextTaken(at, at + count);
      if (end - at == count) return at;
      at = nextFree(end);
    }
    return kAllOnes64;
  }

 private:
  UsedClusters& used_;
  const ClusterRuns& freed_;
  const ClusterRuns& fixed_;
  u64 limit_;
  std::map<u64, u64> placed_;  // first -> end
  u64 low_ = 0;
};

// Reads and writes served from one window of a stream, written back when
// dirty before another window is loaded.
class BlockCache {
 public:
  BlockCache(Ref<NtfsStream> stream, u32 bytes) : stream_(std::move(stream)), buffer_(bytes) {}
  bool read(u64 pos, u8* out, u32 length) { return transfer(pos, out, length, false); }
  bool write(u64 pos, const u8* in, u32 length) { return transfer(pos, const_cast<u8*>(in), length, true); }
  bool flush() {
    if (!dirty_) return true;
    dirty_ = false;
    stream_->seek(start_);
    return stream_->write(buffer_.data(), filled_) == filled_;
  }

 private:
  bool transfer(u64 pos, u8* data, u32 length, bool toCache) {
    while (length > 0) {
      if (start_ == kAllOnes64 || pos < start_ || pos >= start_ + filled_) {
        if (!flush()) return false;
        start_ = kAllOnes64;
        if (pos >= stream_->size()) return false;
        stream_->seek(pos);
        const u32 want = static_cast<u32>(std::min<u64>(buffer_.size(), stream_->size() - pos));
        filled_ = stream_->read(buffer_.data(), want);
        if (filled_ == 0) return false;
        start_ = pos;
      }
      const u32 at = static_cast<u32>(pos - start_);
      const u32 n = std::min(length, filled_ - at);
      if (toCache) {
        std::memcpy(buffer_.data() + at, data, n);
        dirty_ = true;
      } else {
        std::memcpy(data, buffer_.data() + at, n);
      }
      pos += n;
      data += n;
      length -= n;
    }
    return true;
  }

  Ref<NtfsStream> stream_;
  std::vector<u8> buffer_;
  u64 start_ = kAllOnes64;
  u32 filled_ = 0;
  bool dirty_ = false;
};

bool sameRuns(const NtfsRunVector& a, const NtfsRunVector& b) {
  if (a.count() != b.count()) return false;
  for (u32 i = 0; i < a.count(); ++i) {
    const ntfs::Run& x = a.at(i);
    const ntfs::Run& y = b.at(i);
    if (x.sparse != y.sparse || x.length != y.length || (!x.sparse && x.lcn != y.lcn)) return false;
  }
  return true;
}

bool readAll(InStrm& in, void* buffer, u32 length) { return readFully(in, buffer, length); }

}  // namespace

// What creation learns of the source volume's records.
struct NtfsDefragOffsetProvider::Survey {
  struct Attr {
    NtfsRunVector runs;
    u32 pairsOffset = 0;
    bool stays = false;  // $BadClus:$Bad: its real runs are bad clusters
  };
  struct Record {
    u32 number = 0;
    u32 room = 0;      // room for attributes in the record
    u32 resident = 0;  // bytes of its resident attributes
    std::vector<Attr> attrs;
  };
  Ref<NtfsVolume> volume;
  u64 clusters = 0;      // C of the source
  u64 newClusters = 0;   // clusters the target's volume will have (C when none given)
  std::vector<Record> records;
  ClusterRuns bad;
  UsedClusters used;  // $Bitmap
  // What of the metadata could not be read from the device (empty: all
  // of it). The copy cannot bring it to the target, so a repair of the
  // target that needs it would fail on a volume already cut short.
  std::string unread;
};

Ref<NtfsDefragOffsetProvider> NtfsDefragOffsetProvider::createEmpty() {
  return Ref<NtfsDefragOffsetProvider>(new NtfsDefragOffsetProvider());
}

namespace {

std::string hexText(u64 v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), digits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return out;
}

// The clusters the boot sector counts lie on the device the volume is read
// from. Past its end they can neither be read nor have their map held (a
// map of every cluster a damaged boot sector may count is terabytes), so
// such a volume gets no scheme.
bool clustersOnDevice(const Ref<NtfsGeometry>& g) {
  return g->device() && g->clusterToSector(g->clusterCount()) <= g->device()->blockCount();
}

// Whether every byte of `stream` reads from the device.
bool readsWhole(const Ref<NtfsStream>& stream) {
  if (!stream) return false;
  std::vector<u8> buffer(0x10000);
  stream->seek(0);
  for (u64 at = 0; at < stream->size();) {
    const u32 want = static_cast<u32>(std::min<u64>(buffer.size(), stream->size() - at));
    if (stream->read(buffer.data(), want) != want) return false;
    at += want;
  }
  return true;
}

std::string pastDevice(const Ref<NtfsGeometry>& g) {
  return "the volume's " + hexText(g->clusterCount()) + " clusters reach past its device's " +
         hexText(g->device() ? g->device()->blockCount() : 0) + " sectors";
}

}  // namespace

bool NtfsDefragOffsetProvider::survey(const Ref<NtfsVolume>& volume, Survey& s, std::string* why) {
  const Ref<NtfsMft>& mft = volume->mft();
  auto refuse = [&](const char* text, u64 n) {
    if (why) *why = std::string(text) + hexText(n);
    return false;
  };
  // A volume not shut down cleanly replays its log on the next mount, and
  // the log names clusters: moved data would be overwritten by it.
  if (volume->isDirty()) return refuse("the volume is marked dirty (not shut down cleanly); flags ", volume->volumeFlags());
  // Every record in use must be read: clusters of a record that cannot be
  // seen could be overwritten by moved data.
  const u64 count = mft->recordCount();
  const u64 flagged = mft->bitmapRecords();
  for (u64 n = 0; n < std::max(count, flagged); ++n) {
    if (!mft->inUse(n)) continue;
    if (n >= count || n > kAllOnes32) return refuse("record in use beyond the $MFT's runs: ", n);
    Ref<MftRecord> r = mft->readRecord(n);
    if (!r) {
      // A record that does not check out is copied as it is; one whose
      // sectors cannot be read reaches the target as something else.
      const u32 rb = volume->geometry()->recordBytes();
      std::vector<u8> raw(rb);
      mft->dataStream()->seek(n * rb);
      if (mft->dataStream()->read(raw.data(), rb) != rb) s.unread = "record " + hexText(n);
      return refuse("record cannot be read: ", n);
    }
    // Which records are in use is told by the $MFT's bitmap; the repair of
    // a shrunk copy reads it from the target.
    if (n == ntfs::kRecordMft) {
      Ref<NtfsAttribute> bitmap = r->find(ntfs::kAttrBitmap);
      if (bitmap && !readsWhole(bitmap->openStream())) {
        s.unread = "the $MFT's bitmap";
        return refuse("the $MFT's bitmap cannot be read in record ", n);
      }
    }
    Survey::Record rec;
    rec.number = static_cast<u32>(n);
    rec.room = r->attributeRoom();
    for (const Ref<NtfsAttribute>& a : r->attributes()) {
      // The $MFT continued in extension records: its runs there, and the
      // records they hold, cannot be followed, and its own run list could
      // not be rewritten in one record.
      if (n == ntfs::kRecordMft && a->type() == ntfs::kAttrAttributeList) {
        return refuse("$MFT has an attribute list (its runs continue in extension records) in record ", n);
      }
      if (a->isResident()) {
        rec.resident += a->length();
        continue;
      }
      Survey::Attr at;
      if (!a->decodeRuns(&at.runs)) return refuse("run list cannot be read in record ", n);
      at.pairsOffset = le::get16(a->bytes().data() + ntfs::attr::kMappingPairsOffset);
      at.stays = n == ntfs::kRecordBadClus && a->type() == ntfs::kAttrData && a->nameIs("$Bad");
      rec.attrs.push_back(std::move(at));
    }
    if (!rec.attrs.empty()) s.records.push_back(std::move(rec));
  }
  return true;
}

void NtfsDefragOffsetProvider::readBitmap(const Ref<NtfsVolume>& volume, Survey& s) {
  s.used = UsedClusters(volume->clusterBitmapStream(), s.clusters);
  for (const auto& [first, n] : volume->badRuns()) s.bad.add(first, n);
  s.bad.normalize();
  // The scheme reads $Bitmap window by window later; whether the device
  // gives all of it is known now, so that a refusal comes before any write.
  const Ref<NtfsStream>& bits = volume->clusterBitmapStream();
  const u64 bytes = std::min<u64>((s.clusters + 7) / 8, bits->size());
  std::vector<u8> chunk(0x10000);
  bits->seek(0);
  for (u64 at = 0; at < bytes;) {
    const u32 want = static_cast<u32>(std::min<u64>(chunk.size(), bytes - at));
    const u32 n = bits->read(chunk.data(), want);
    if (n != want) {
      if (s.unread.empty()) s.unread = "$Bitmap";
      break;
    }
    at += n;
  }
}

u64 NtfsDefragOffsetProvider::usedEnd(Survey& s) {
  u64 end = 0;
  for (u64 c = s.used.find(0, s.clusters, true); c < s.clusters; c = s.used.find(c, s.clusters, true)) {
    const u64 e = s.used.find(c, s.clusters, false);
    // The used clusters of [c, e) that are not bad.
    for (u64 a = c; a < e;) {
      if (s.bad.contains(a)) {
        a = std::min(e, s.bad.skip(a));
        continue;
      }
      const u64 b = std::min(e, s.bad.next(a));
      end = std::max(end, b);
      a = b;
    }
    c = e;
  }
  return end;
}

Ref<NtfsDefragOffsetProvider> NtfsDefragOffsetProvider::create(Ref<NtfsVolume> volume, u64 maxCluster,
                                                               u64 targetSectors, std::string* why,
                                                               bool quiet) {
  if (!volume) return nullptr;
  const Ref<NtfsGeometry>& g = volume->geometry();
  Ref<NtfsDefragOffsetProvider> p(new NtfsDefragOffsetProvider());
  p->clusterLimit_ = maxCluster == 0 ? 0 : maxCluster - 1;
  p->sizeLimit_ = targetSectors;
  p->spc_ = g->sectorsPerCluster();
  p->quiet_ = quiet;

  Survey s;
  s.volume = volume;
  s.clusters = g->clusterCount();
  s.newClusters = targetSectors == 0 ? s.clusters : std::min(s.clusters, (targetSectors - 1) / p->spc_);
  std::string reason;
  auto refuse = [&](const std::string& text) {
    if (why) {
      *why = text;
    } else {
      elog(kLogInfo)->print("NTFS: no scheme for a target of ").hex().print(targetSectors).print(" sectors: ")
          .print(text.c_str()).endl();
    }
    return Ref<NtfsDefragOffsetProvider>();
  };

  if (!clustersOnDevice(g)) return refuse(pastDevice(g));
  const bool followed = survey(volume, s, &reason);
  readBitmap(volume, s);
  // The target is repaired from its own metadata after the copy; what the
  // copy could not read there leaves a volume that cannot be opened, with
  // the source's size in its boot sector.
  if (!s.unread.empty()) {
    return refuse(s.unread + " cannot be read from the source, and the target could not be repaired without it");
  }
  if (!followed) {
    // Nothing can move: only a target that holds every used cluster where
    // it lies gets a scheme, which then moves nothing.
    const u64 end = usedEnd(s);
    if (maxCluster == 0) return refuse("the files cannot be laid out anew: " + reason);
    if (end > s.newClusters) {
      return refuse("nothing can be moved (" + reason + "), and cluster " + hexText(end - 1) +
                    " is in use past the target's end (" + hexText(s.newClusters) + " clusters)");
    }
    p->endCluster_ = end;
  } else {
    bool built = false;
    if (p->clusterLimit_ != 0) {
      built = p->buildPartial(s) && p->checkFit(s);
      if (!built && !quiet) {
        elog(kLogInfo)->print("Couldn't generate partial defrag scheme; defragging all files in the FS").endl();
      }
    }
    if (!built) {
      p->entries_.clear();
      p->moved_.clear();
      if (!p->buildFull(s)) {
        if (p->blockedAt_ != kAllOnes64) {
          return refuse("cluster " + hexText(p->blockedAt_) +
                        " is in use and stays where it is ($Boot, or owned by no record), past the target's end (" +
                        hexText(s.newClusters) + " clusters)");
        }
        return refuse("the used clusters do not fit the target's " + hexText(s.newClusters) + " clusters");
      }
      if (!p->checkFit(s)) return refuse("moved run lists would not fit their records");
    }
  }

  // The old backup boot sector is not copied: the repair writes the boot
  // sector at the target's end, and its cluster would lie past that end.
  const u64 c = g->totalSectors() / p->spc_;
  Ref<CharPrinter> out = StdIO::stdOutPrinter();
  if (out && !quiet) out->print("insert fake translation for backup boot sector (from ").hex().print(c).endl();
  p->insert(c, 1, kNotCopied);
  if (!p->indexTargets()) return refuse("scheme with overlapping targets");
  return p;
}

u64 NtfsDefragOffsetProvider::reachableSectors(Ref<NtfsVolume> volume, std::string* why) {
  if (!volume) return 0;
  const Ref<NtfsGeometry>& g = volume->geometry();
  const u32 spc = g->sectorsPerCluster();
  const u64 size = volume->sizeSectors();
  // Whole clusters and the backup boot sector's sector after them.
  auto sectorsFor = [&](u64 clusters) { return std::min(size, g->clusterToSector(clusters) + 1); };
  if (!clustersOnDevice(g)) {
    if (why) *why = pastDevice(g);
    return size;
  }
  Survey s;
  s.volume = volume;
  s.clusters = g->clusterCount();
  s.newClusters = s.clusters;
  std::string reason;
  const bool followed = survey(volume, s, &reason);
  readBitmap(volume, s);
  std::vector<u64> candidates;
  const u64 end = usedEnd(s);
  if (followed) {
    Ref<NtfsDefragOffsetProvider> full(new NtfsDefragOffsetProvider());
    full->spc_ = spc;
    full->quiet_ = true;
    if (full->buildFull(s) && full->checkFit(s)) {
      candidates.push_back(sectorsFor(std::max(full->endCluster_, full->stayEnd_)));
    } else {
      reason = "the files cannot be laid out anew";
    }
  }
  candidates.push_back(sectorsFor(end));
  std::sort(candidates.begin(), candidates.end());
  std::string last;
  for (u64 n : candidates) {
    // What creation answers for that size, asked the way a copy asks.
    if (n < size && create(volume, n, n, &last, true)) {
      if (why) *why = followed ? "the used clusters, laid out anew around what stays in place"
                               : "nothing can be moved (" + reason + "); the used clusters end at cluster " +
                                     hexText(end);
      return n;
    }
  }
  if (why) *why = last.empty() ? "no cluster can be given up" : last;
  return size;
}

bool NtfsDefragOffsetProvider::buildPartial(Survey& s) {
  const u64 limit = std::min(clusterLimit_, s.newClusters);
  if (limit == 0) return false;
  endCluster_ = clusterLimit_;
  for (const Survey::Record& r : s.records) {
    bool beyond = false;
    for (const Survey::Attr& a : r.attrs) {
      for (u32 i = 0; i < a.runs.count() && !a.stays; ++i) {
        const ntfs::Run& run = a.runs.at(i);
        beyond = beyond || (!run.sparse && run.lcn + run.length > limit);
      }
    }
    if (beyond) moved_.insert(r.number);
  }
  // The clusters of the records that move: free for moved data below the
  // limit, and what may lie past it.
  ClusterRuns leaving;
  for (const Survey::Record& r : s.records) {
    if (!moved_.count(r.number)) continue;
    for (const Survey::Attr& a : r.attrs) {
      for (u32 i = 0; i < a.runs.count() && !a.stays; ++i) {
        if (!a.runs.at(i).sparse) leaving.add(a.runs.at(i).lcn, a.runs.at(i).length);
      }
    }
  }
  leaving.normalize();
  // Taken below the limit: every used cluster and every bad one, except
  // those of the records that move.
  ClusterRuns fixed = s.bad;
  fixed.subtract(leaving);
  // Used clusters that stay must lie inside the new volume; bad clusters
  // may lie past it.
  for (u64 c = s.used.find(limit, s.clusters, true); c < s.clusters; c = s.used.find(c, s.clusters, true)) {
    if (leaving.contains(c)) {
      c = leaving.skip(c);
      continue;
    }
    if (s.bad.contains(c)) {
      c = s.bad.skip(c);
      continue;
    }
    if (!quiet_) {
      elog(kLogInfo)->print("NTFS: used cluster ").hex().print(c).print(" past the limit belongs to no record").endl();
    }
    return false;
  }
  Placement taken(s.used, leaving, fixed, limit);
  for (const Survey::Record& r : s.records) {
    if (!moved_.count(r.number)) continue;
    for (const Survey::Attr& a : r.attrs) {
      if (a.stays) continue;
      const u64 k = a.runs.realClusters();
      if (k == 0) continue;
      const u64 found = taken.firstFit(k);
      if (found == kAllOnes64) return false;
      u64 pos = found;
      for (u32 i = 0; i < a.runs.count(); ++i) {
        const ntfs::Run& run = a.runs.at(i);
        if (run.sparse) continue;
        insert(run.lcn, run.length, static_cast<s64>(pos) - static_cast<s64>(run.lcn));
        pos += run.length;
      }
      taken.place(found, k);
    }
  }
  return true;
}

bool NtfsDefragOffsetProvider::buildFull(Survey& s) {
  const u64 limit = s.newClusters;
  const u64 cb = u64{spc_} * s.volume->geometry()->bytesPerSector();
  // What moves: every attribute but $Boot's and the bad clusters'. What
  // stays is every other used cluster ($Boot, bad clusters, clusters of no
  // record), and the first 8 KiB.
  ClusterRuns moving;
  for (const Survey::Record& r : s.records) {
    if (r.number == ntfs::kRecordBoot) continue;
    for (const Survey::Attr& a : r.attrs) {
      for (u32 i = 0; i < a.runs.count() && !a.stays; ++i) {
        if (!a.runs.at(i).sparse) moving.add(a.runs.at(i).lcn, a.runs.at(i).length);
      }
    }
  }
  moving.normalize();
  moving.subtract(s.bad);
  // Used clusters that stay, run by run: none that is not bad may lie past
  // the limit.
  for (u64 c = s.used.find(0, s.clusters, true); c < s.clusters; c = s.used.find(c, s.clusters, true)) {
    if (moving.contains(c)) {
      c = moving.skip(c);
      continue;
    }
    const u64 e = std::min(s.used.find(c, s.clusters, false), moving.next(c));
    for (u64 a = c; a < e;) {
      if (s.bad.contains(a)) {
        a = std::min(e, s.bad.skip(a));
        continue;
      }
      const u64 b = std::min(e, s.bad.next(a));
      if (b > limit) {
        blockedAt_ = std::max(a, limit);
        return false;
      }
      stayEnd_ = std::max(stayEnd_, b);
      a = b;
    }
    c = e;
  }
  const u64 head = (8192 + cb - 1) / cb;
  ClusterRuns fixed;
  fixed.add(0, head);
  // Moved data is laid out from the front: every place before `pos` is
  // filled, so nothing placed needs remembering.
  Placement taken(s.used, moving, fixed, limit);
  u64 pos = head;
  for (const Survey::Record& r : s.records) {
    if (r.number == ntfs::kRecordBoot) continue;
    for (const Survey::Attr& a : r.attrs) {
      if (a.stays) continue;
      for (u32 i = 0; i < a.runs.count(); ++i) {
        const ntfs::Run& run = a.runs.at(i);
        if (run.sparse) continue;
        u64 src = run.lcn, left = run.length;
        while (left > 0) {
          pos = taken.nextFree(pos);
          if (pos >= limit) return false;
          const u64 end = taken.nextTaken(pos, pos + std::min(left, limit - pos));
          const u64 n = end - pos;
          insert(src, n, static_cast<s64>(pos) - static_cast<s64>(src));
          src += n;
          left -= n;
          pos = end;
        }
      }
    }
  }
  endCluster_ = pos;
  return true;
}

// Every record whose run lists change must still hold its attributes.
bool NtfsDefragOffsetProvider::checkFit(const Survey& s) const {
  std::vector<u8> pairs(s.volume->geometry()->recordBytes());
  for (const Survey::Record& r : s.records) {
    if (!moved_.empty() && !moved_.count(r.number)) continue;
    u64 bytes = r.resident;
    for (const Survey::Attr& a : r.attrs) {
      NtfsRunVector t;
      translate(a.runs, &t);
      const u32 n = ntfs::encodeRunListEngine(t.toRuns(), false, pairs.data(), static_cast<u32>(pairs.size()));
      if (n == 0) return false;
      bytes += a.pairsOffset + n;
    }
    if (bytes > r.room) {
      if (!quiet_) elog(kLogInfo)->print("NTFS: moved run lists do not fit record ").hex().print(r.number).endl();
      return false;
    }
  }
  return true;
}

void NtfsDefragOffsetProvider::insert(u64 source, u64 count, s64 delta) {
  if (count == 0) return;
  auto next = entries_.lower_bound(source);
  if (next != entries_.begin()) {
    auto prev = std::prev(next);
    if (prev->second.source + prev->second.count == source && prev->second.delta == delta) {
      prev->second.count += count;
      if (next != entries_.end() && next->second.source == source + count && next->second.delta == delta) {
        prev->second.count += next->second.count;
        entries_.erase(next);
      }
      return;
    }
  }
  if (next != entries_.end() && next->second.source == source + count && next->second.delta == delta) {
    Entry e{source, count + next->second.count, delta};
    entries_.erase(next);
    entries_.emplace(source, e);
    return;
  }
  entries_.emplace(source, Entry{source, count, delta});
}

bool NtfsDefragOffsetProvider::indexTargets() {
  targets_.clear();
  for (const auto& [source, e] : entries_) {
    if (e.delta == kNotCopied) continue;
    const u64 t = static_cast<u64>(static_cast<s64>(source) + e.delta);
    auto next = targets_.lower_bound(t);
    if (next != targets_.end() && next->first < t + e.count) return false;
    if (next != targets_.begin() && std::prev(next)->first + std::prev(next)->second > t) return false;
    targets_.emplace(t, e.count);
  }
  return true;
}

u64 NtfsDefragOffsetProvider::requiredSectors() { return (endCluster_ + 1) * spc_; }

OffsetMapping NtfsDefragOffsetProvider::map(u64 sector) {
  if (spc_ == 0 || (entries_.empty() && sizeLimit_ == 0)) return {0, kAllOnes64};
  const u64 c = sector / spc_;
  auto it = entries_.upper_bound(c);
  if (it != entries_.begin()) {
    const Entry& e = std::prev(it)->second;
    if (c - e.source < e.count) {
      return {e.delta == kNotCopied ? kNotCopied : e.delta * static_cast<s64>(spc_), (e.source + e.count) * spc_ - sector};
    }
  }
  u64 end = it == entries_.end() ? kAllOnes64 : it->second.source * spc_;
  // Past the target's end nothing is copied in place.
  if (sizeLimit_ != 0 && sector >= sizeLimit_) return {kNotCopied, end == kAllOnes64 ? kAllOnes64 : end - sector};
  if (sizeLimit_ != 0) end = std::min(end, sizeLimit_);
  // Clusters that moved data lands on are not copied in place.
  auto t = targets_.upper_bound(c);
  if (t != targets_.begin()) {
    auto prev = std::prev(t);
    if (c - prev->first < prev->second) {
      return {kNotCopied, std::min(end, (prev->first + prev->second) * spc_) - sector};
    }
  }
  if (t != targets_.end()) end = std::min(end, t->first * spc_);
  return {0, end == kAllOnes64 ? kAllOnes64 : std::max<u64>(1, end - sector)};
}

u64 NtfsDefragOffsetProvider::translateCluster(u64 cluster) const {
  auto it = entries_.upper_bound(cluster);
  if (it == entries_.begin()) return cluster;
  const Entry& e = std::prev(it)->second;
  if (cluster - e.source >= e.count || e.delta == kNotCopied) return cluster;
  return static_cast<u64>(static_cast<s64>(cluster) + e.delta);
}

void NtfsDefragOffsetProvider::translate(const NtfsRunVector& in, NtfsRunVector* out) const {
  std::vector<ntfs::Run> runs;
  for (u32 i = 0; i < in.count(); ++i) {
    const ntfs::Run& r = in.at(i);
    if (r.sparse) {
      runs.push_back(r);
      continue;
    }
    u64 c = r.lcn, left = r.length;
    while (left > 0) {
      // The piece that one answer of the map holds.
      u64 n = left;
      u64 to = c;
      auto it = entries_.upper_bound(c);
      if (it != entries_.begin() && c - std::prev(it)->second.source < std::prev(it)->second.count) {
        const Entry& e = std::prev(it)->second;
        n = std::min(left, e.source + e.count - c);
        if (e.delta != kNotCopied) to = static_cast<u64>(static_cast<s64>(c) + e.delta);
      } else if (it != entries_.end()) {
        n = std::min(left, it->second.source - c);
      }
      if (!runs.empty() && !runs.back().sparse && runs.back().lcn + runs.back().length == to) {
        runs.back().length += n;
      } else {
        runs.push_back(ntfs::Run{to, n, false});
      }
      c += n;
      left -= n;
    }
  }
  *out = NtfsRunVector(std::move(runs));
}

// ---- storing ----

bool NtfsDefragOffsetProvider::save(Ref<OutStrm> out) {
  if (!out) return false;
  namespace dt = defragtable;
  std::vector<u8> b(dt::kHeadBytes + dt::kCountBytes);
  b[dt::kFormAt] = dt::kForm;
  le::put64(b.data() + dt::kClusterLimit, clusterLimit_);
  le::put32(b.data() + dt::kSectorsPerCluster, spc_);
  le::put64(b.data() + dt::kEndCluster, endCluster_);
  le::put32(b.data() + dt::kHeadBytes, static_cast<u32>(entries_.size()));
  b.reserve(b.size() + entries_.size() * dt::kEntryBytes + dt::kCountBytes + moved_.size() * dt::kRecordNumberBytes);
  for (const auto& [source, e] : entries_) {
    const size_t at = b.size();
    b.resize(at + dt::kEntryBytes);
    le::put64(b.data() + at + dt::kSource, e.source);
    le::put64(b.data() + at + dt::kCount, e.count);
    le::put64(b.data() + at + dt::kDelta, static_cast<u64>(e.delta));
  }
  size_t at = b.size();
  b.resize(at + dt::kCountBytes + moved_.size() * dt::kRecordNumberBytes);
  le::put32(b.data() + at, static_cast<u32>(moved_.size()));
  at += dt::kCountBytes;
  for (u32 r : moved_) {
    le::put32(b.data() + at, r);
    at += dt::kRecordNumberBytes;
  }
  for (size_t pos = 0; pos < b.size();) {
    const u32 piece = static_cast<u32>(std::min<size_t>(0x10000, b.size() - pos));
    if (out->write(b.data() + pos, piece) != piece) return false;
    pos += piece;
  }
  return true;
}

bool NtfsDefragOffsetProvider::load(Ref<InStrm> in) {
  if (!in) return false;
  namespace dt = defragtable;
  u8 head[dt::kHeadBytes];
  if (!readAll(*in, head, sizeof head)) return false;
  Ref<NtfsDefragOffsetProvider> t(new NtfsDefragOffsetProvider());
  t->clusterLimit_ = le::get64(head + dt::kClusterLimit);
  t->spc_ = le::get32(head + dt::kSectorsPerCluster);
  t->endCluster_ = le::get64(head + dt::kEndCluster);
  if (t->spc_ == 0 || t->spc_ > 128 || (t->spc_ & (t->spc_ - 1)) != 0 || t->clusterLimit_ >= kClusterBound ||
      t->endCluster_ >= kClusterBound) {
    return false;
  }
  Ref<CharPrinter> out = StdIO::stdOutPrinter();
  auto readCount = [&](u32* count) {
    u8 n[dt::kCountBytes];
    if (!readAll(*in, n, sizeof n)) {
      if (out) out->print("could not read size").endl();
      return false;
    }
    *count = le::get32(n);
    if (out) out->print("readsequence size = ").hex().print(*count).endl();
    return true;
  };
  u32 count;
  if (!readCount(&count)) return false;
  u64 lastEnd = 0;
  for (u32 i = 0; i < count; ++i) {
    u8 x[dt::kEntryBytes];
    if (!readAll(*in, x, sizeof x)) return false;
    const Entry e{le::get64(x + dt::kSource), le::get64(x + dt::kCount), static_cast<s64>(le::get64(x + dt::kDelta))};
    // Ascending, apart, inside the bound, and a target inside it too.
    if (e.count == 0 || e.source < lastEnd || e.source >= kClusterBound || e.count > kClusterBound - e.source) {
      return false;
    }
    if (e.delta != kNotCopied) {
      const s64 bound = static_cast<s64>(kClusterBound);
      if (e.delta <= -bound || e.delta >= bound) return false;
      const s64 to = static_cast<s64>(e.source) + e.delta;
      if (to < 0 || static_cast<u64>(to) > kClusterBound - e.count) return false;
    }
    lastEnd = e.source + e.count;
    t->entries_.emplace(e.source, e);
  }
  if (!readCount(&count)) return false;
  s64 last = -1;
  for (u32 i = 0; i < count; ++i) {
    u8 x[dt::kRecordNumberBytes];
    if (!readAll(*in, x, sizeof x)) return false;
    const u32 r = le::get32(x);
    if (static_cast<s64>(r) <= last) return false;
    last = r;
    t->moved_.insert(r);
  }
  if (!t->indexTargets()) return false;
  clusterLimit_ = t->clusterLimit_;
  spc_ = t->spc_;
  endCluster_ = t->endCluster_;
  entries_ = std::move(t->entries_);
  moved_ = std::move(t->moved_);
  targets_ = std::move(t->targets_);
  sizeLimit_ = 0;
  return true;
}

// ---- repair of the target ----

bool NtfsDefragOffsetProvider::fixupTarget(Ref<BlockDev> target, Ref<ProgressSink> progress) {
  auto fail = [](const char* text) {
    elog(kLogError)->print(text).endl();
    return false;
  };
  u64 step = 0;
  if (progress) {
    step = progress->total() / 3;
    progress->setDone(0);
  }
  auto done = [&](u64 v) {
    if (progress) progress->setDone(static_cast<u32>(std::min<u64>(v, kAllOnes32)));
  };
  if (!target || target->blockSize() < 512 || target->blockCount() == 0) return fail("Couldn't read target boot sector!");
  std::vector<u8> boot(target->blockSize());
  if (target->read(0, 1, boot.data()) != 1) return fail("Couldn't read target boot sector!");
  Ref<NtfsGeometry> g = NtfsGeometry::create(target, boot.data(), static_cast<u32>(boot.size()));
  if (!g || g->sectorsPerCluster() != spc_) return fail("Couldn't read target boot sector!");
  const u32 rb = g->recordBytes();
  const u32 cb = g->clusterBytes();

  // Record 0 from where the $MFT now lies, cluster by cluster.
  const u32 clusters0 = (rb + cb - 1) / cb;
  std::vector<u8> image(u64{clusters0} * cb);
  for (u32 i = 0; i < clusters0; ++i) {
    if (!g->readClusters(translateCluster(g->mftLcn() + i), 1, image.data() + u64{i} * cb)) {
      return fail("Invalid $MFT record!");
    }
  }
  Ref<MftRecord> r0 = MftRecord::create(g, image.data(), rb);
  if (!r0) return fail("Invalid $MFT record!");
  Ref<NtfsAttribute> mftData = r0->find(ntfs::kAttrData);
  NtfsRunVector runs, moved;
  if (!mftData || !mftData->decodeRuns(&runs)) return fail("$DATA of $MFT not found");
  translate(runs, &moved);
  const u64 mftLcn = moved.vcnToLcn(0);
  Ref<NtfsDataStream> mftStream = NtfsDataStream::create(g, moved, mftData->dataSize());
  BlockCache cache(mftStream, kCacheBytes);
  auto readRecord = [&](u64 n) -> Ref<MftRecord> {
    image.resize(std::max<size_t>(image.size(), rb));
    if (n >= mftStream->size() / rb || !cache.read(n * rb, image.data(), rb)) return nullptr;
    return MftRecord::create(g, image.data(), rb);
  };

  Ref<MftRecord> r1 = readRecord(ntfs::kRecordMftMirr);
  if (!r1) return fail("Couldn't open $MFTMirr");
  Ref<NtfsAttribute> mirrData = r1->find(ntfs::kAttrData);
  if (!mirrData || !mirrData->decodeRuns(&runs)) return fail("Couldn't open $DATA of $MFTMirr");
  translate(runs, &moved);
  const u64 mirrLcn = moved.vcnToLcn(0);
  Ref<NtfsDataStream> mirror = NtfsDataStream::create(g, moved, mirrData->dataSize());
  const u64 mirrorRecords = mirror->size() / rb;

  Ref<NtfsBitmap> recordBits;
  Ref<NtfsAttribute> mftBitmap = r0->find(ntfs::kAttrBitmap);
  u64 records = mftStream->size() / rb;
  if (mftBitmap && mftBitmap->isResident()) {
    recordBits = NtfsBitmap::create(mftBitmap->openStream());
  } else if (mftBitmap && mftBitmap->decodeRuns(&runs)) {
    translate(runs, &moved);
    recordBits = NtfsBitmap::create(NtfsDataStream::create(g, moved, mftBitmap->dataSize()));
  }
  if (recordBits) {
    records = std::min(records, recordBits->sizeBits());
  } else {
    elog(kLogWarning)->print("Couldn't open $BITMAP of $MFT. Working without it.").endl();
  }

  Ref<MftRecord> r6 = readRecord(ntfs::kRecordBitmap);
  if (!r6) return fail("Couldn't open $Bitmap");
  Ref<NtfsAttribute> bitmapData = r6->find(ntfs::kAttrData);
  if (!bitmapData || !bitmapData->decodeRuns(&runs)) return fail("Couldn't open $DATA of $Bitmap");
  translate(runs, &moved);
  Ref<NtfsDataStream> bitmap = NtfsDataStream::create(g, moved, bitmapData->dataSize());

  // The new $Bitmap, window by window: the moved clusters' old places
  // free, their new places in use. Every window is read once before the
  // first is written, so an unreadable one changes nothing.
  const u64 c = g->clusterCount();
  const u64 bitmapBytes = std::min<u64>(bitmap->size(), (c + 7) / 8);
  const u64 windowBytes = UsedClusters::kWindowBytes;
  std::vector<u8> bits(static_cast<size_t>(std::min(bitmapBytes, windowBytes)));
  auto readWindow = [&](u64 at, u32 n) {
    bitmap->seek(at);
    return bitmap->read(bits.data(), n) == n;
  };
  for (u64 at = 0; at < bitmapBytes; at += windowBytes) {
    if (!readWindow(at, static_cast<u32>(std::min(windowBytes, bitmapBytes - at)))) return fail("Couldn't read $Bitmap");
  }
  // Sets or clears the bits of [first, first + count) that lie in the
  // window of clusters [low, high).
  auto change = [&](u64 low, u64 high, u64 first, u64 count, bool value) {
    const u64 from = std::max(first, low);
    const u64 to = std::min({first + count, high, c});
    for (u64 i = from; i < to; ++i) {
      u8& b = bits[static_cast<size_t>((i - low) / 8)];
      if (value) b = static_cast<u8>(b | (1u << (i % 8)));
      else b = static_cast<u8>(b & ~(1u << (i % 8)));
    }
  };
  // The entries of `runs` (first -> count, by first) that reach into
  // [low, high), in order.
  auto overlapping = [](const auto& byFirst, u64 low, u64 high, auto&& each) {
    auto it = byFirst.upper_bound(low);
    if (it != byFirst.begin()) --it;
    for (; it != byFirst.end() && it->first < high; ++it) each(*it);
  };
  const u64 windows = std::max<u64>(1, (bitmapBytes + windowBytes - 1) / windowBytes);
  for (u64 at = 0, k = 0; at < bitmapBytes; at += windowBytes, ++k) {
    done(2 * step * k / windows);
    const u32 n = static_cast<u32>(std::min(windowBytes, bitmapBytes - at));
    if (!readWindow(at, n)) return fail("Couldn't read $Bitmap");
    const u64 low = at * 8, high = (at + n) * 8;
    overlapping(entries_, low, high, [&](const std::pair<const u64, Entry>& e) {
      if (e.second.delta != kNotCopied) change(low, high, e.first, e.second.count, false);
    });
    overlapping(targets_, low, high,
                [&](const std::pair<const u64, u64>& t) { change(low, high, t.first, t.second, true); });
    bitmap->seek(at);
    if (bitmap->write(bits.data(), n) != n) return fail("Couldn't write $Bitmap");
  }

  // The records whose run lists moved.
  std::vector<u8> out(rb);
  for (u64 n = 0; n < records; ++n) {
    done(2 * step + step * n / std::max<u64>(1, records));
    if (!moved_.empty() && n != ntfs::kRecordBitmap && n != ntfs::kRecordBadClus && !moved_.count(static_cast<u32>(n))) {
      continue;
    }
    if (recordBits && !recordBits->test(n)) continue;
    Ref<MftRecord> r = readRecord(n);
    if (!r) continue;
    bool changed = false;
    for (u32 k = 0; k < r->attributes().size(); ++k) {
      const Ref<NtfsAttribute> a = r->attributes()[k];
      if (a->isResident() || !a->decodeRuns(&runs)) continue;
      translate(runs, &moved);
      if (sameRuns(runs, moved)) continue;
      Ref<NtfsAttribute> copy = NtfsAttribute::create(g, a->bytes().data(), a->length());
      if (!copy || !copy->encodeRuns(moved, false, r->roomFor(*a))) {
        elog(kLogError)->print("Moved run lists do not fit record ").hex().print(n).endl();
        return false;
      }
      r->replace(k, copy);
      changed = true;
    }
    if (!changed) continue;
    if (!r->buildImage(out.data(), rb) || !cache.write(n * rb, out.data(), rb)) {
      elog(kLogError)->print("Couldn't write record ").hex().print(n).endl();
      return false;
    }
    if (n < mirrorRecords) {
      mirror->seek(n * rb);
      if (mirror->write(out.data(), rb) != rb) return fail("Couldn't write $MFTMirr");
    }
  }
  if (!cache.flush()) return fail("Couldn't write $MFT");

  // The boot sector with the new positions, and its backup at the end of
  // the target (never past it, and never inside the volume's clusters).
  if (mftLcn == kAllOnes64 || mirrLcn == kAllOnes64) return fail("$DATA of $MFT not found");
  le::put64(boot.data() + ntfs::boot::kMftLcn, mftLcn);
  le::put64(boot.data() + ntfs::boot::kMftMirrLcn, mirrLcn);
  const u64 blocks = target->blockCount();
  u64 backup = sizeLimit_ != 0 ? std::min(sizeLimit_, blocks) - 1 : blocks - 1;
  if (sizeLimit_ == 0 && backup < g->totalSectors()) backup = kAllOnes64;
  if (backup == 0) backup = kAllOnes64;
  if (!g->writeBootSector(boot, backup)) return fail("Couldn't write target boot sector!");
  done(3 * step);
  return true;
}

}  // namespace Orvane14::ntfsmodel
