// The NTFS library's volume: the device adaptor that carries the writable
// flag, attribute data (resident, non-resident, compressed, sparse), the
// cluster bitmap, the $MFT record cache with file records, and the mounted
// volume. Every value read from the device is bounded before use; every
// failure is a result (false, 0, a short count or null).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ntfscore/format/ntfsformat.h"
#include "platform/blockdev/blockdev.h"

namespace Orvane14 {

class NtClusterBitmap;
class NtMft;

// The device as the library sees it: block transfers with 64-bit counts;
// writes report 0 blocks and touch nothing unless the mount is writable.
class NtDevice : public virtual Object {
 public:
  static Ref<NtDevice> create(Ref<BlockDev> device, bool writable);
  u32 blockSize() { return device_->blockSize(); }
  u64 blockCount() { return device_->blockCount(); }
  bool writable() const noexcept { return writable_; }
  u64 read(u64 block, u64 count, void* buffer);
  u64 write(u64 block, u64 count, const void* buffer);
  BlockDev* device() const noexcept { return device_.get(); }

 private:
  NtDevice(Ref<BlockDev> device, bool writable) : device_(std::move(device)), writable_(writable) {}
  Ref<BlockDev> device_;
  bool writable_;
};

// Geometry every attribute object receives.
struct NtVolumeContext {
  u32 sectorsPerCluster = 0;
  u32 bytesPerSector = 0;
  s8 clustersPerIndex = 0;
  u32 recordBytes = 0;
  u64 totalClusters = 0;
  Ref<NtDevice> device;
  WeakRef<NtClusterBitmap> bitmap;

  u32 clusterBytes() const noexcept { return sectorsPerCluster * bytesPerSector; }
  u64 clustersToBytes(u64 clusters) const noexcept { return clusters * clusterBytes(); }
  u64 clusterToSector(u64 lcn) const noexcept { return lcn * sectorsPerCluster; }
};

// A run of clusters found by the bitmap: length 0 means none.
struct NtExtent {
  u64 start = 0;
  u64 length = 0;
};

class NtClusterBitmap : public virtual Object {
 public:
  static constexpr u32 kWindowWords = 8192;
  // Over record 6; null when the record has no usable $DATA.
  static Ref<NtClusterBitmap> create(const u8* record6, const NtVolumeContext& ctx, u64 zoneStart, u64 zoneSize);
  ~NtClusterBitmap() override;

  NtExtent allocate(u64 count, bool inMftZone);
  bool markFree(u64 start, u64 count);
  bool markUsed(u64 start, u64 count);
  // False also when a range lies outside the volume or cannot be read.
  bool isFree(u64 start, u64 count);
  NtExtent findFreeRun(u64 low, u64 high, u64 from, u64 want);
  // kAllOnes64 when the bitmap cannot be read.
  u64 usedClusters();
  bool flushWindow();
  // A read or write of the window failed since the last call.
  bool takeFailure() noexcept { bool f = failed_; failed_ = false; return f; }
  u64 totalClusters() const noexcept { return total_; }
  u64 zoneStart() const noexcept { return zoneStart_; }
  u64 zoneEnd() const noexcept { return zoneEnd_; }
  u64 hint() const noexcept { return hint_; }
  void setHint(u64 h) noexcept { hint_ = h; }

 private:
  NtClusterBitmap() = default;
  bool loadWindow(u64 word);
  // Bit of cluster c, or -1 when it cannot be had.
  int bit(u64 c);
  bool mark(u64 start, u64 count, bool used);

  Ref<class NtAttribute> data_;
  u64 total_ = 0;
  u64 hint_ = 0;
  u64 zoneStart_ = 0, zoneEnd_ = 0, zoneSize_ = 0;
  std::vector<u32> window_;
  u64 first_ = kAllOnes64;
  u64 windowWords_ = 0;
  bool dirty_ = false;
  bool failed_ = false;
};

// A run of the library's lists is the shared decoded run (a sparse one's
// LCN is 0 here).
using NtRun = ntfs::Run;

class NtRunList : public virtual Object {
 public:
  static constexpr u32 kUnitClusters = 16;
  // Decoded from mapping pairs; null when they do not check out against
  // the volume.
  static Ref<NtRunList> create(const NtVolumeContext& ctx, bool compressed, const u8* pairs, u32 length);

  u64 readClusters(u64 vcn, u64 count, u8* buf);
  u64 writeClusters(u64 vcn, u64 count, u8* buf);
  u64 resizeClusters(u64 clusters, bool inMftZone);
  u64 freeAll() { return resizeClusters(0, false); }
  bool appendRuns(const u8* pairs, u32 length);
  std::vector<u8> encode() const;
  Ref<NtRunList> clone() const;
  u32 decompressUnit(u8* unit) const;
  u32 compressUnit(u8* unit) const;

  bool isSparse(u64 vcn, u64 count) const;
  u64 allocatedClusters() const noexcept { return allocated_; }
  const std::vector<NtRun>& runs() const noexcept { return runs_; }
  bool compressed() const noexcept { return compressed_; }
  // The runs changed since the attribute was read: it must be written back.
  bool changed() const noexcept { return changed_; }
  void clearChanged() noexcept { changed_ = false; }
  void setBitmap(const Ref<NtClusterBitmap>& b) { ctx_.bitmap = b; }
  const NtVolumeContext& context() const noexcept { return ctx_; }

 private:
  NtRunList() = default;
  size_t findRun(u64 vcn, u64* offsetInRun) const;
  // Makes vcn the start of a run (splitting one); answers the run index.
  size_t splitAt(u64 vcn);
  void mergeAdjacent();
  u64 transfer(u64 vcn, u64 count, u8* buf, bool write);
  bool fillSparse(size_t index, u64 offset, u64 count);
  bool freeRun(const NtRun& r);
  u64 writeCompressedUnit(u64 vcn, u8* unit);
  u64 readCompressedUnit(u64 vcn, u8* unit);

  NtVolumeContext ctx_;
  bool compressed_ = false;
  std::vector<NtRun> runs_;
  u64 allocated_ = 0;
  bool changed_ = false;
};

// One attribute: a private copy of its bytes; non-resident ones carry
// their run list.
class NtAttribute : public virtual Object {
 public:
  static constexpr u16 kFlagCompressed = 0x0001, kFlagSparse = 0x8000;
  // Null when the attribute does not check out.
  // With `firstExtent`, an attribute whose runs cover only the start of
  // its clusters (the rest in further extents) is accepted.
  static Ref<NtAttribute> create(const NtVolumeContext& ctx, const u8* bytes, u32 length, bool firstExtent = false);
  // The runs cover every allocated cluster.
  bool complete() const noexcept;
  // A new resident attribute with a one-byte value.
  static Ref<NtAttribute> createResident(const NtVolumeContext& ctx, u32 type, const char* name);

  bool resident() const noexcept { return !runs_; }
  u32 type() const noexcept { return le::get32(bytes_.data() + ntfs::attr::kType); }
  u64 dataSize() const noexcept;
  u64 allocatedSize() const noexcept;
  u64 initializedSize() const noexcept;
  bool setDataSize(u64 bytes);
  const std::vector<u8>& bytes() const noexcept { return bytes_; }
  NtRunList* runList() const noexcept { return runs_.get(); }
  void setId(u16 id) noexcept { le::put16(bytes_.data() + ntfs::attr::kId, id); }

  u64 readBytes(u64 offset, u64 length, u8* buf);
  u64 writeBytes(u64 offset, u64 length, const u8* buf);
  bool makeNonResident();
  bool reloadRuns(const u8* bytes, u32 length);
  // Re-encodes the mapping pairs and the sizes after the runs changed.
  bool syncRuns();
  // Grows or shrinks the clusters to hold `bytes` and sets every size.
  // All or nothing: when the clusters cannot be had, or the attribute
  // would grow past `maxLength` bytes (the room its record has for it),
  // the clusters taken go back to the bitmap, the attribute is left as it
  // was and the answer is false.
  bool resize(u64 bytes, bool inMftZone, u32 maxLength = kAllOnes32);
  void setClusterBitmap(const Ref<NtClusterBitmap>& b);
  // A copy with its own run list: changing one never changes the other.
  Ref<NtAttribute> clone() const;

 private:
  NtAttribute() = default;
  NtVolumeContext ctx_;
  std::vector<u8> bytes_;
  Ref<NtRunList> runs_;
  u32 valueOffset_ = 0, valueLength_ = 0;
};

// One file record in memory with its attribute area.
class NtRecord : public virtual Object {
 public:
  // The longest $ATTRIBUTE_LIST read.
  static constexpr u64 kListLimit = 1u << 20;
  // An existing record; null when it cannot be read.
  static Ref<NtRecord> open(const Ref<NtMft>& mft, u32 number);
  // A new record, allocated in the $MFT bitmap; null when none is free.
  static Ref<NtRecord> createNew(const Ref<NtMft>& mft);

  u32 number() const noexcept { return number_; }
  u8* data() noexcept { return buf_.data(); }
  u32 size() const noexcept { return static_cast<u32>(buf_.size()); }
  // The unnamed attribute of the type, its extents in other records
  // followed through $ATTRIBUTE_LIST; null when none or damaged.
  Ref<NtAttribute> attributeListed(u32 type) const;
  // The n-th attribute of the type: offset in the record, 0 when none.
  u32 find(u32 type, u32 n = 0, ntfs::AttributeRef* out = nullptr) const;
  Ref<NtAttribute> attribute(u32 type, u32 n = 0) const;
  bool setAttribute(u32 type, const u8* bytes, u32 length, u32 n = 0);
  // The longest the n-th attribute of the type may become (a new one when
  // there is none) with the end marker still fitting; 0 when damaged.
  u32 roomFor(u32 type, u32 n = 0) const;
  // Resizes `attr`, the n-th attribute of its type here, and puts it back:
  // false, with the record, the attribute and the bitmap as they were,
  // when its run list would no longer fit this record.
  bool resizeAttribute(NtAttribute& attr, u64 bytes, bool inMftZone, u32 n = 0);
  bool removeAttribute(u32 type, u32 n = 0);
  u32 usedLength() const;
  bool write();
  u16 sequence() const noexcept { return le::get16(buf_.data() + ntfs::rec::kSequence); }
  u16 linkCount() const noexcept { return le::get16(buf_.data() + ntfs::rec::kLinkCount); }
  void setLinkCount(u16 n) noexcept { le::put16(buf_.data() + ntfs::rec::kLinkCount, n); }
  u16 takeAttributeId() noexcept;
  void setFlags(u16 f) noexcept { le::put16(buf_.data() + ntfs::rec::kFlags, f); }
  // File reference of this record: number and its own sequence number.
  u64 reference() const noexcept { return u64{number_} | (u64{sequence()} << 48); }
  // The base record's reference in an extension record, 0 in a base record.
  u64 baseReference() const noexcept { return le::get64(buf_.data() + ntfs::rec::kBaseRecord); }

  // ---- attributes spread over extension records ----
  bool hasList() const { return find(ntfs::kAttrAttributeList) != 0; }
  // The entries of this record's $ATTRIBUTE_LIST; false when there is
  // none or it cannot be read.
  bool listEntries(std::vector<ntfs::AttributeListEntry>* out) const;
  // Puts the unnamed non-resident attribute `attr`, whole, back: into this
  // record when it fits there and nothing else needs the list (the list
  // then goes), otherwise as extents in extension records named by the
  // list, which is created or extended, kept sorted, and made
  // non-resident when it no longer fits. Records are taken from the $MFT
  // bitmap as needed and those left empty are freed. With
  // `intoExtensions` the attribute leaves this record even when it would
  // fit. This record and every extension record are written; false, with
  // every record, the list and both bitmaps as they were, when a record,
  // a cluster or the room cannot be had.
  bool storeSpread(NtAttribute& attr, bool intoExtensions = false);
  // Gives back every extension record the list names, with the clusters
  // of their attributes. For a file whose last name went.
  bool releaseExtensions();
  // A resident list moved to clusters of its own, so that the record has
  // room for more names; true when it is out of the record already.
  bool moveListOut();
  // Gives back the clusters of every non-resident attribute (or extent)
  // held in this record itself.
  bool freeOwnClusters();

 private:
  NtRecord() = default;
  u32 endMarker() const;
  // Brings the list's entries for this record's own attributes up to date
  // and stores the list with `others` (entries of other records); true
  // when nothing needed to change.
  bool syncList(const std::vector<ntfs::AttributeListEntry>& others);
  // The record into the cache as it stands, the list left alone.
  bool writeOwn();
  // With `outOfRecord` the list goes to clusters even when it would fit.
  bool storeList(const std::vector<u8>& bytes, bool outOfRecord = false);
  bool listBytes(std::vector<u8>* out) const;
  // Removes every unnamed attribute of the type from this record.
  void stripUnnamed(u32 type);
  WeakRef<NtMft> mft_;
  std::vector<u8> buf_;
  u32 number_ = 0;
};

class NtMft : public virtual Object {
 public:
  static constexpr u32 kCacheLimit = 128;
  struct Geometry {
    u32 recordBytes;
    s8 clustersPerIndex;
    u64 mftLcn;
    u64 mftMirrLcn;
    u32 sectorsPerCluster;
    u32 bytesPerSector;
    u64 totalSectors;
  };
  // Null when the metadata cannot be set up.
  static Ref<NtMft> create(Ref<NtDevice> device, const Geometry& g);
  ~NtMft() override;

  bool readRecord(u32 number, u8* out);
  bool writeRecord(u32 number, const u8* in);
  u32 allocateRecord();
  bool freeRecord(u32 number, u8* header);
  bool flushAll();
  // Copies the mirrored records of the $MFT over a $MFTMirr that differs
  // from them; false when that fails.
  bool levelMirror();
  u32 cachedRecords() const noexcept { return static_cast<u32>(cache_.size()); }
  bool isCached(u32 n) const { return cache_.count(n) != 0; }
  u64 recordCount() const noexcept;

  const NtVolumeContext& context() const noexcept { return ctx_; }
  NtClusterBitmap* bitmap() const noexcept { return bitmap_.get(); }
  NtAttribute* mftData() const noexcept { return data_.get(); }
  u16 volumeFlags() const noexcept { return volumeFlags_; }
  const std::string& label() const noexcept { return label_; }
  bool logFileClean() const noexcept { return logClean_; }
  bool hibernated() const noexcept { return hibernated_; }
  u32 mirroredRecords() const noexcept { return mirrored_; }
  // The volume's $UpCase table (record 10), 65536 units, read once; null
  // when it cannot be read whole.
  const std::vector<u16>* upcaseTable();

 private:
  struct Entry {
    u64 stamp = 0;
    bool dirty = false;
    std::vector<u8> buf;
  };
  NtMft() = default;
  bool setUp(const Geometry& g);
  bool flushEntry(u32 number, Entry& e);
  Entry* insert(u32 number);
  bool checkLogFile();
  bool checkHibernated();

  Ref<NtDevice> device_;
  NtVolumeContext ctx_;
  Ref<NtAttribute> data_;
  Ref<NtAttribute> mirror_;
  Ref<NtAttribute> mftBitmap_;
  Ref<NtClusterBitmap> bitmap_;
  std::map<u32, Entry> cache_;
  u64 clock_ = 0;
  u32 mirrored_ = 4;
  u16 volumeFlags_ = 0;
  std::string label_;
  bool logClean_ = false;
  bool hibernated_ = false;
  bool listed_ = false;
  std::vector<u16> upcase_;
  bool upcaseTried_ = false;
};

class NtVolume : public virtual Object {
 public:
  static Ref<NtVolume> create(Ref<NtDevice> device);
  bool isValid();
  bool dirty() const noexcept { return dirty_; }
  bool flush();
  u64 usedClusters();
  NtMft* mft() const noexcept { return mft_.get(); }
  Ref<NtMft> mftRef() const { return mft_; }
  u32 bytesPerSector() const noexcept { return bps_; }
  u32 sectorsPerCluster() const noexcept { return spc_; }
  u64 totalSectors() const noexcept { return total_; }
  u32 recordBytes() const noexcept { return recordBytes_; }
  u32 indexBytes() const noexcept { return indexBytes_; }
  u64 serial() const noexcept { return serial_; }

 private:
  NtVolume() = default;
  bool geometryValid();
  Ref<NtDevice> device_;
  Ref<NtMft> mft_;
  u32 bps_ = 0, spc_ = 0;
  u64 total_ = 0, mftLcn_ = 0, mftMirrLcn_ = 0, serial_ = 0;
  u32 recordBytes_ = 0, indexBytes_ = 0;
  s8 indexByte_ = 0;
  bool dirty_ = false;
  bool mftTried_ = false;
};

}  // namespace Orvane14
