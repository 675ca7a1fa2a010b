#include "ntfscore/ntreplace.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ntfscore/ntdir.h"
#include "ntfscore/ntvolume.h"

namespace Orvane14 {

namespace {

constexpr u16 kFlagEncrypted = 0x4000;

bool fail(std::string* reason, const char* why) {
  if (reason) *reason = why;
  return false;
}

// Whether the attribute list names a part of the unnamed $DATA held in
// another record than `base`. A list that cannot be read counts as such.
bool dataInExtensions(const NtRecord& rec, u32 base) {
  if (!rec.hasList()) return false;
  std::vector<ntfs::AttributeListEntry> entries;
  if (!rec.listEntries(&entries)) return true;
  return std::any_of(entries.begin(), entries.end(), [&](const ntfs::AttributeListEntry& e) {
    return e.type == ntfs::kAttrData && e.name.empty() && e.record() != base;
  });
}

// The clusters taken for the new contents, given back on any failure
// before the switch.
class Allocation {
 public:
  explicit Allocation(NtClusterBitmap& bitmap) : bitmap_(bitmap) {}
  ~Allocation() { release(); }
  void release() {
    if (kept_) return;
    kept_ = true;
    for (const ntfs::Run& r : runs_) bitmap_.markFree(r.lcn, r.length);
    bitmap_.flushWindow();
  }
  bool take(u64 clusters) {
    while (clusters) {
      const NtExtent e = bitmap_.allocate(clusters, false);
      if (e.length == 0 || e.length > clusters) return false;
      runs_.push_back(ntfs::Run{e.start, e.length, false});
      clusters -= e.length;
    }
    return !bitmap_.takeFailure();
  }
  const std::vector<ntfs::Run>& runs() const noexcept { return runs_; }
  void keep() noexcept { kept_ = true; }

 private:
  NtClusterBitmap& bitmap_;
  std::vector<ntfs::Run> runs_;
  bool kept_ = false;
};

}  // namespace

bool ntReplaceFileData(NTFileSystem& fs, u32 record, const u8* data, u64 length, std::string* reason) {
  if (!fs.writable() || !fs.isValid()) return fail(reason, "the volume is not mounted for writing");
  NtVolume* volume = fs.volume();
  Ref<NtMft> mft = volume ? volume->mftRef() : nullptr;
  NtClusterBitmap* bitmap = mft ? mft->bitmap() : nullptr;
  if (!mft || !bitmap) return fail(reason, "the volume has no usable $MFT or $Bitmap");
  if (!data || length == 0) return fail(reason, "empty contents");
  const NtVolumeContext& ctx = mft->context();
  NtDevice& device = *ctx.device;
  // Nothing else may be pending: the one record write below must be the
  // only thing that changes what the volume names.
  if (!fs.flush()) return fail(reason, "earlier changes could not be written");

  Ref<NtRecord> rec = NtRecord::open(mft, record);
  if (!rec) return fail(reason, "its record cannot be read");
  const u16 flags = le::get16(rec->data() + ntfs::rec::kFlags);
  if (!(flags & ntfs::rec::kFlagInUse) || (flags & ntfs::rec::kFlagDirectory))
    return fail(reason, "its record is not a file in use");
  if (rec->baseReference() != 0) return fail(reason, "its record is an extension record");
  if (dataInExtensions(*rec, record)) return fail(reason, "its $DATA lies in extension records");

  u32 n = 0;
  ntfs::AttributeRef a;
  while (rec->find(ntfs::kAttrData, n, &a) && a.nameLength != 0) ++n;
  if (!rec->find(ntfs::kAttrData, n, &a)) return fail(reason, "it has no unnamed $DATA");
  const u16 attrFlags = a.flags;
  if (attrFlags & (NtAttribute::kFlagCompressed | NtAttribute::kFlagSparse | kFlagEncrypted))
    return fail(reason, "its $DATA is compressed, sparse or encrypted");
  Ref<NtAttribute> old = NtAttribute::create(ctx, a.at, a.length);
  if (!old || (!old->resident() && !old->complete())) return fail(reason, "its $DATA does not check out");
  const std::vector<NtRun> oldRuns = old->resident() ? std::vector<NtRun>{} : old->runList()->runs();
  const u16 id = a.id;

  // 1. The new contents on clusters nobody uses, read back.
  const u32 cb = ctx.clusterBytes();
  const u64 clusters = (length + cb - 1) / cb;
  Allocation taken(*bitmap);
  if (!taken.take(clusters)) return fail(reason, "the volume has no room for a copy of the file");
  u64 done = 0;
  std::vector<u8> buf, back;
  for (const ntfs::Run& r : taken.runs()) {
    const u64 bytes = r.length * cb;
    buf.assign(bytes, 0);
    std::memcpy(buf.data(), data + done, std::min<u64>(bytes, length - done));
    const u64 sector = ctx.clusterToSector(r.lcn), sectors = ctx.clusterToSector(r.length);
    if (device.write(sector, sectors, buf.data()) != sectors) return fail(reason, "writing the new clusters failed");
    back.assign(bytes, 0);
    if (device.read(sector, sectors, back.data()) != sectors || back != buf)
      return fail(reason, "the new clusters do not read back");
    done += std::min<u64>(bytes, length - done);
  }
  // The clusters are marked in use on the volume before anything names them.
  if (!fs.flush()) return fail(reason, "recording the new clusters failed");

  // 2. The new $DATA, built whole and checked before it goes in.
  u8 pairs[1024];
  const u32 pairBytes = ntfs::encodeRunList(taken.runs(), pairs, sizeof pairs);
  if (pairBytes == 0) return fail(reason, "the new run list is too long");
  const u32 attrBytes = (ntfs::attr::kNonResidentHeaderBytes + pairBytes + 7) & ~7u;
  std::vector<u8> attr(attrBytes, 0);
  le::put32(&attr[ntfs::attr::kType], ntfs::kAttrData);
  le::put32(&attr[ntfs::attr::kLength], attrBytes);
  attr[ntfs::attr::kNonResident] = 1;
  le::put16(&attr[ntfs::attr::kNameOffset], ntfs::attr::kNonResidentHeaderBytes);
  le::put16(&attr[ntfs::attr::kFlags], attrFlags);
  le::put16(&attr[ntfs::attr::kId], id);
  le::put64(&attr[ntfs::attr::kLowestVcn], 0);
  le::put64(&attr[ntfs::attr::kHighestVcn], clusters - 1);
  le::put16(&attr[ntfs::attr::kMappingPairsOffset], ntfs::attr::kNonResidentHeaderBytes);
  le::put64(&attr[ntfs::attr::kAllocatedSize], clusters * cb);
  le::put64(&attr[ntfs::attr::kDataSize], length);
  le::put64(&attr[ntfs::attr::kInitializedSize], length);
  std::memcpy(&attr[ntfs::attr::kNonResidentHeaderBytes], pairs, pairBytes);
  Ref<NtAttribute> fresh = NtAttribute::create(ctx, attr.data(), attrBytes);
  if (!fresh || !fresh->complete() || fresh->dataSize() != length || fresh->runList()->allocatedClusters() != clusters)
    return fail(reason, "the new $DATA does not check out");
  if (attrBytes > rec->roomFor(ntfs::kAttrData, n)) return fail(reason, "the new $DATA does not fit its record");

  // 3. The switch: one record write.
  const std::vector<u8> before(rec->data(), rec->data() + rec->size());
  if (!rec->setAttribute(ntfs::kAttrData, attr.data(), attrBytes, n) || !rec->write())
    return fail(reason, "the new record cannot be built");
  if (!fs.flush()) {
    // Put the old record back in the cache and on the volume; both sets of
    // clusters stay taken, so whichever record the volume holds names
    // clusters that are its own.
    if (mft->writeRecord(record, before.data()) && fs.flush())
      taken.release();
    else
      taken.keep();
    return fail(reason, "writing the record failed");
  }
  taken.keep();

  // 4. The old clusters go back. A failure here only leaves clusters
  // marked in use that nothing names.
  for (const NtRun& r : oldRuns)
    if (!r.sparse) bitmap->markFree(r.lcn, r.length);
  // 5. The sizes kept with each name (in the record and in the parent's
  // index) follow the new contents, so that listings show the real size.
  // The contents are in place whatever becomes of this: a stale size in a
  // listing is what a volume check mends, not a reason to undo the file.
  Ref<NtDataStream> stream = NtDataStream::open(mft, record);
  if (!stream || !stream->finish(nullptr)) {
    if (reason) *reason = "the sizes listed with its names could not be updated";
  }
  fs.flush();
  return true;
}

}  // namespace Orvane14
