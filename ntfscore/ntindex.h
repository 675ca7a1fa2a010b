// A directory's $I30 index: a B-tree whose top node is the resident
// $INDEX_ROOT of the directory record and whose other nodes are "INDX"
// blocks of $INDEX_ALLOCATION, with $BITMAP marking the blocks in use. Each
// entry's key is a copy of the child's $FILE_NAME value.
//
// Every node read from disk is checked whole before it is walked: entry
// lengths, key and name lengths, sub-node fields and the end entry all lie
// inside the node; a descent deeper than kMaxDepth or a block reached twice
// in one walk is a damaged index, never a loop.
//
// A directory whose record overflowed keeps an $ATTRIBUTE_LIST: its index
// attributes may then live in extension records, and the allocation's run
// list may be split over several of them. Each attribute is read from the
// record that holds it and written back there.
//
// Names cross the library boundary as UTF-8 in the String's bytes; a byte
// that does not begin a valid UTF-8 sequence stands for the UTF-16 unit of
// its own value, so 8-bit (Latin-1) names keep meaning what they meant.
// Names are compared through the volume's own $UpCase table.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ntfscore/ntvolume.h"

namespace Orvane14 {

// One link as a directory entry describes it.
struct NtIndexEntry {
  std::string name;                 // the name as UTF-8
  std::vector<u16> units;           // the name as stored
  u64 creation = 0, modification = 0, mftChange = 0, access = 0;  // NTFS times
  u64 realSize = 0, allocatedSize = 0;
  u32 flags = 0;                    // file attributes; kDirectoryFlag for a directory
  u32 reparse = 0;
  u64 fileRef = 0;                  // record number (low 48 bits) and sequence
  u64 parentRef = 0;
  u8 nameSpace = 0;                 // 0 POSIX, 1 Win32, 2 DOS, 3 both

  static constexpr u32 kDirectoryFlag = 0x10000000;
  bool isDirectory() const noexcept { return (flags & kDirectoryFlag) != 0; }
  // The record number, or kAllOnes32 when the reference names none a u32
  // can hold.
  u32 record() const noexcept;
  u32 parentRecord() const noexcept;
  // The $FILE_NAME value (66 + 2n bytes) this entry carries as its key.
  std::vector<u8> fileNameValue() const;
  // Fills the fields from a $FILE_NAME value; false when it does not check out.
  bool fromFileNameValue(const u8* value, u32 length);
  // Writes the four times and both sizes into a $FILE_NAME value in place.
  void putTimesAndSizes(u8* value) const noexcept;
};

// File references: record number in the low 48 bits, sequence in the high 16.
inline u64 ntReference(u32 record, u16 sequence) noexcept { return u64{record} | (u64{sequence} << 48); }

// The name as UTF-16 units: UTF-8 decoded, any other byte one unit of
// its own value.
std::vector<u16> ntWiden(const std::string& name);
// The UTF-16 units as UTF-8; a lone surrogate keeps its own three bytes,
// so that ntWiden gives the same units back.
std::string ntNarrow(const std::vector<u16>& units);

// A resident attribute built from its parts; null when it would not check out.
Ref<NtAttribute> ntResidentAttribute(const NtVolumeContext& ctx, u32 type, const char* name, const u8* value,
                                     u32 valueLength, u16 id, bool indexed);

// A bit array over a $BITMAP attribute.
class NtAttrBitmap : public virtual Object {
 public:
  static Ref<NtAttrBitmap> create(const NtVolumeContext& ctx, Ref<NtAttribute> attribute);
  // A new, empty 8-byte bitmap attribute named $I30.
  static Ref<NtAttrBitmap> createEmpty(const NtVolumeContext& ctx, u16 id);
  // The lowest clear bit; the data grows by 8 zero bytes when every bit is
  // set. kAllOnes64 when it cannot.
  u64 findClear();
  bool setBit(u64 bit);
  bool clearBit(u64 bit);
  // -1 when the bit cannot be read.
  int bit(u64 bit);
  NtAttribute* attribute() const noexcept { return attr_.get(); }

 private:
  NtAttrBitmap() = default;
  NtVolumeContext ctx_;
  Ref<NtAttribute> attr_;
};

class NtIndex : public virtual Object {
 public:
  static constexpr u32 kMaxDepth = 32;
  // The room a node must have before an insert descends into it: the
  // longest entry (a 255-unit name with a sub-node field) fits.
  static constexpr u32 kSplitMargin = 608;

  // Over the index attributes of a directory record, wherever its
  // attribute list says they live; null when the root is missing or any of
  // them does not check out.
  static Ref<NtIndex> open(const Ref<NtMft>& mft, const NtRecord& dir);
  // An empty index for a new directory, its root attribute carrying `id`.
  static Ref<NtIndex> createNew(const Ref<NtMft>& mft, u16 id);

  // The entry whose name equals `name` exactly.
  bool find(const std::string& name, NtIndexEntry* out);
  // An entry whose name equals `name` in upper case (as $UpCase says).
  bool findFolded(const std::string& name, NtIndexEntry* out);
  // Every entry of the tree in index order (a sub-node's entries before the
  // entry that points to it), as listings show them: records above 23 and
  // no DOS-only names. False when the index is damaged.
  bool list(std::vector<NtIndexEntry>* out);
  // Every key, unfiltered, in index order.
  bool allEntries(std::vector<NtIndexEntry>* out);
  u64 count();
  bool entryAt(u64 n, NtIndexEntry* out);

  // False, with nothing changed, when a name equal to it in upper case
  // names another file.
  bool insert(const NtIndexEntry& e);
  // Copies times, sizes, flags and reparse value into the entry of that name.
  bool update(const NtIndexEntry& e);
  bool remove(const std::string& name);
  // Moves the root's entries into a first index block.
  bool createAllocation(u16 allocationId, u16 bitmapId);
  // Puts the changes on disk: the root, allocation and bitmap into the
  // records that hold them (`dir` is the directory's own record) and the
  // changed blocks. Every attribute is first set into its record in
  // memory; when one does not fit, the change is dropped (as by discard)
  // and nothing is written. Then, in this order: blocks no name on disk
  // leads to yet, the records (on disk before anything else is
  // overwritten), and the blocks the tree on disk still uses, parents
  // before children, so that a stop after any write leaves every earlier
  // name reachable. False when the change was dropped or a write failed.
  bool commit(NtRecord& dir);
  // Whether commit would find room for the change in `dir` (a copy of the
  // directory's record, changed in memory) and the records holding the
  // index; the change is dropped either way.
  bool fits(NtRecord& dir);
  // Drops every change not yet written and gives back the clusters the
  // allocation took since it was read: for a change that is abandoned.
  void discard();

  const std::vector<u8>& rootBytes() const noexcept { return root_; }
  NtAttribute* allocation() const noexcept { return alloc_.get(); }
  NtAttribute* bitmapAttribute() const noexcept { return bitmap_ ? bitmap_->attribute() : nullptr; }
  u32 blockBytes() const noexcept { return blockBytes_; }
  u32 vcnUnit() const noexcept { return vcnUnit_; }

 private:
  struct Node;
  struct Path;
  // Where one attribute (or one extent of it) lives.
  struct Place {
    u32 record = 0;
    u16 id = 0;
    u64 lowestVcn = 0;
  };
  NtIndex() = default;
  bool readPlaces(const NtRecord& dir);
  bool fetch(const NtRecord& dir, const Place& p, u32 type, std::vector<u8>* out) const;
  Ref<NtAttribute> joined(const NtRecord& dir, const std::vector<Place>& places, u32 type) const;
  bool putListed(NtAttribute& attr, const std::vector<Place>& places, std::map<u32, NtRecord*>& holders);
  bool placeAll(NtRecord& dir, std::map<u32, NtRecord*>& holders, std::vector<Ref<NtRecord>>& owned);
  bool lookup(const std::string& name, bool folded, NtIndexEntry* out);
  u16 upcase(u16 c) const noexcept;
  int collate(const std::vector<u16>& a, const u8* b, u32 bn, bool folded) const noexcept;
  int compareTo(const std::vector<u16>& units, const u8* e, bool folded = false) const noexcept;
  bool setRoot(std::vector<u8> bytes);
  bool parse(Node& n) const;
  bool splice(Node& n, u32 pos, u32 eraseLength, const std::vector<u8>& ins);
  u32 roomOf(const Node& n) const;
  std::vector<u8> makeBlock(u64 vcn, const std::vector<u8>& entries) const;
  bool newBlock(u64* vcn);
  bool readBlock(u64 vcn, std::vector<u8>* out);
  bool writeBlock(u64 vcn, std::vector<u8>& block, u32 depth);
  bool writeCached(u64 vcn, std::vector<u8>& bytes);
  bool loadNode(u64 vcn, u32 depth, Node* out);
  bool storeNode(Node& n);
  bool walk(std::vector<NtIndexEntry>* out, bool filtered);
  bool walkNode(Node& n, u32 depth, std::set<u64>& seen, std::vector<NtIndexEntry>* out, bool filtered);
  int locate(const std::vector<u16>& units, Path* path, bool folded = false);
  bool insertAt(Node& n, u32 depth, const std::vector<u8>& entry, const std::vector<u16>& units);
  bool split(Node& parent, u32 at, Node& child);
  bool rebuildWithout(const std::vector<u16>& units);
  bool dropLeaf(Path& p);
  bool setSmallRoot(u64 vcn);
  u64 blockVcn(u64 bit) const noexcept;

  NtVolumeContext ctx_;
  Ref<NtMft> mft_;
  const std::vector<u16>* upcase_ = nullptr;  // the volume's table; null: A-Z only
  bool listed_ = false;             // the record has an $ATTRIBUTE_LIST
  Place rootAt_;
  std::vector<Place> allocAt_, bitmapAt_;  // extents by lowest VCN
  bool created_ = false;            // allocation and bitmap made by this change
  bool trial_ = false;              // placing for fits(): nothing is said
  std::set<u64> freed_;             // blocks given up by this change
  std::set<u64> fresh_;             // blocks no name on disk leads to
  std::vector<u8> root_;            // the whole $INDEX_ROOT attribute
  std::vector<u8> committedRoot_;   // the root as the record on disk holds it
  Ref<NtAttribute> alloc_;
  Ref<NtAttrBitmap> bitmap_;
  u32 blockBytes_ = 0, vcnUnit_ = 0;
  struct Cached {
    bool dirty = false;
    std::vector<u8> bytes;          // update sequence applied
    u32 depth = 0;                  // below the root
  };
  std::map<u64, Cached> cache_;
  u64 openClusters_ = 0, openBitmapClusters_ = 0;
  u64 count_ = 0;
  bool counted_ = false;
  bool failed_ = false;
};

}  // namespace Orvane14
