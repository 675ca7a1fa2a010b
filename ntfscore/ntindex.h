// A directory's $I30 index: a B-tree whose top node is the resident
// $INDEX_ROOT of the directory record and whose other nodes are "INDX"
// blocks of $INDEX_ALLOCATION, with $BITMAP marking the blocks in use. Each
// entry's key is a copy of the child's $FILE_NAME value.
//
// Every node read from disk is checked whole before it is walked: entry
// lengths, key and name lengths, sub-node fields and the end entry all lie
// inside the node; a descent deeper than kMaxDepth or a block reached twice
// in one walk is a damaged index, never a loop.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ntfscore/ntvolume.h"

namespace Orvane14 {

// One link as a directory entry describes it.
struct NtIndexEntry {
  std::string name;                 // low bytes of the UTF-16 units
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
};

// File references: record number in the low 48 bits, sequence in the high 16.
inline u64 ntReference(u32 record, u16 sequence) noexcept { return u64{record} | (u64{sequence} << 48); }

// The name widened to UTF-16 units, one per byte.
std::vector<u16> ntWiden(const std::string& name);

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

  // Over the index attributes of a directory record; null when the root is
  // missing or does not check out.
  static Ref<NtIndex> open(const NtVolumeContext& ctx, const NtRecord& dir);
  // An empty index for a new directory, its root attribute carrying `id`.
  static Ref<NtIndex> createNew(const NtVolumeContext& ctx, u16 id);

  // The entry whose name equals `name` exactly.
  bool find(const std::string& name, NtIndexEntry* out);
  // Every entry of the tree in index order (a sub-node's entries before the
  // entry that points to it), as listings show them: records above 23 and
  // no DOS-only names. False when the index is damaged.
  bool list(std::vector<NtIndexEntry>* out);
  // Every key, unfiltered, in index order.
  bool allEntries(std::vector<NtIndexEntry>* out);
  u64 count();
  bool entryAt(u64 n, NtIndexEntry* out);

  bool insert(const NtIndexEntry& e);
  // Copies times, sizes, flags and reparse value into the entry of that name.
  bool update(const NtIndexEntry& e);
  bool remove(const std::string& name);
  // Moves the root's entries into a first index block.
  bool createAllocation(u16 allocationId, u16 bitmapId);
  // Writes the changed blocks; false when any write failed.
  bool flushBlocks();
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
  NtIndex() = default;
  bool setRoot(std::vector<u8> bytes);
  bool parse(Node& n) const;
  bool splice(Node& n, u32 pos, u32 eraseLength, const std::vector<u8>& ins);
  u32 roomOf(const Node& n) const;
  std::vector<u8> makeBlock(u64 vcn, const std::vector<u8>& entries) const;
  bool newBlock(u64* vcn);
  bool readBlock(u64 vcn, std::vector<u8>* out);
  bool writeBlock(u64 vcn, std::vector<u8>& block);
  bool loadNode(u64 vcn, Node* out);
  bool storeNode(Node& n);
  bool walk(std::vector<NtIndexEntry>* out, bool filtered);
  bool walkNode(Node& n, u32 depth, std::set<u64>& seen, std::vector<NtIndexEntry>* out, bool filtered);
  int locate(const std::vector<u16>& units, Path* path);
  bool insertAt(Node& n, u32 depth, const std::vector<u8>& entry, const std::vector<u16>& units);
  bool split(Node& parent, u32 at, Node& child);
  bool rebuildWithout(const std::vector<u16>& units);
  bool dropLeaf(Path& p);
  bool setSmallRoot(u64 vcn);
  u64 blockVcn(u64 bit) const noexcept;

  NtVolumeContext ctx_;
  std::vector<u8> root_;            // the whole $INDEX_ROOT attribute
  Ref<NtAttribute> alloc_;
  Ref<NtAttrBitmap> bitmap_;
  u32 blockBytes_ = 0, vcnUnit_ = 0;
  struct Cached {
    bool dirty = false;
    std::vector<u8> bytes;          // update sequence applied
  };
  std::map<u64, Cached> cache_;
  u64 openClusters_ = 0;
  u64 count_ = 0;
  bool counted_ = false;
  bool failed_ = false;
};

}  // namespace Orvane14
