// NTFS index layouts: the $FILE_NAME value that keys a directory index,
// the index header every node starts with, the $INDEX_ROOT value, the
// "INDX" block of $INDEX_ALLOCATION and the index entry.
//
// An index node is an index header followed by entries, each 8-byte
// aligned, the last one an end entry without a key. An entry with the
// sub-node flag carries, in its last 8 bytes, the VCN of the block that
// holds the keys sorting before it.
//
// The accessors below read fields at their documented places and assume
// the bytes are there; checkIndexNode is the one test that a node's
// entries lie wholly inside the node, to be passed before they are used.
#pragma once

#include <cstddef>
#include <vector>

#include "ntfscore/format/ntfsformat.h"

namespace Orvane14::ntfs {

#pragma pack(push, 1)

// The value of a $FILE_NAME attribute, the key of a $I30 index entry.
struct FileNameValue {
  u8 parent[8];             // 0: file reference of the parent directory
  u8 creation[8];           // 8
  u8 modification[8];       // 16
  u8 mftChange[8];          // 24
  u8 access[8];             // 32
  u8 allocatedSize[8];      // 40
  u8 dataSize[8];           // 48
  u8 flags[4];              // 56: file attributes
  u8 reparse[4];            // 60
  u8 nameLength;            // 64: UTF-16 units
  u8 nameSpace;             // 65: 0 POSIX, 1 Win32, 2 DOS, 3 both
  // 66: the name
};
static_assert(sizeof(FileNameValue) == 66);

// The start of every index node: where its entries begin and end, counted
// from the header itself.
struct IndexHeader {
  u8 entriesOffset[4];      // 0
  u8 indexLength[4];        // 4: bytes in use
  u8 allocatedLength[4];    // 8
  u8 flags;                 // 12: 1 when the node has sub-nodes
  u8 reserved13[3];
};
static_assert(sizeof(IndexHeader) == 16);

// The value of $INDEX_ROOT: the top node of the tree.
struct IndexRootValue {
  u8 attributeType[4];      // 0: the type indexed, $FILE_NAME for $I30
  u8 collation[4];          // 4
  u8 blockBytes[4];         // 8: bytes of each INDX block
  u8 clustersPerBlock;      // 12
  u8 reserved13[3];
  IndexHeader header;       // 16
};
static_assert(sizeof(IndexRootValue) == 32);

// The start of an "INDX" block, a multi-sector record like a FILE record.
struct IndexBlockHeader {
  u8 magic[4];              // 0: "INDX"
  u8 usaOffset[2];          // 4
  u8 usaCount[2];           // 6
  u8 lsn[8];                // 8
  u8 vcn[8];                // 16: the block's own VCN in the allocation
  IndexHeader header;       // 24
  // 40: the update sequence array
};
static_assert(sizeof(IndexBlockHeader) == 40);

// The fixed part of an index entry; the key follows, then (with the
// sub-node flag) the sub-node VCN in the entry's last 8 bytes.
struct IndexEntryHeader {
  u8 reference[8];          // 0: file reference of the keyed file
  u8 length[2];             // 8: the whole entry
  u8 keyLength[2];          // 10
  u8 flags[2];              // 12
  u8 reserved14[2];
};
static_assert(sizeof(IndexEntryHeader) == 16);

#pragma pack(pop)

namespace fname {
inline constexpr u32 kParent = 0, kCreation = 8, kModification = 16, kMftChange = 24, kAccess = 32,
                     kAllocatedSize = 40, kDataSize = 48, kFlags = 56, kReparse = 60, kNameLength = 64,
                     kNameSpace = 65, kName = 66;
inline constexpr u32 kFixedBytes = 66;
inline constexpr u8 kNameSpaceDos = 2;
}  // namespace fname
namespace ihdr {
inline constexpr u32 kEntriesOffset = 0, kIndexLength = 4, kAllocatedLength = 8, kFlags = 12, kBytes = 16;
inline constexpr u8 kFlagHasSubNodes = 0x01;
}  // namespace ihdr
namespace iroot {
inline constexpr u32 kAttributeType = 0, kCollation = 4, kBlockBytes = 8, kClustersPerBlock = 12, kHeader = 16,
                     kBytes = 32;
inline constexpr u32 kCollationFileName = 1;
}  // namespace iroot
namespace indx {
inline constexpr u32 kUsaOffset = 4, kUsaCount = 6, kVcn = 16, kHeader = 24, kUsa = 40;
}  // namespace indx
namespace ientry {
inline constexpr u32 kReference = 0, kLength = 8, kKeyLength = 10, kFlags = 12, kKey = 16;
inline constexpr u32 kHeaderBytes = 16, kSubNodeBytes = 8;
inline constexpr u16 kFlagSubNode = 0x01, kFlagEnd = 0x02;
}  // namespace ientry

static_assert(offsetof(FileNameValue, nameLength) == fname::kNameLength &&
              offsetof(FileNameValue, nameSpace) == fname::kNameSpace &&
              offsetof(FileNameValue, flags) == fname::kFlags &&
              offsetof(FileNameValue, dataSize) == fname::kDataSize && sizeof(FileNameValue) == fname::kName);
static_assert(offsetof(IndexHeader, flags) == ihdr::kFlags &&
              offsetof(IndexHeader, allocatedLength) == ihdr::kAllocatedLength);
static_assert(offsetof(IndexRootValue, blockBytes) == iroot::kBlockBytes &&
              offsetof(IndexRootValue, clustersPerBlock) == iroot::kClustersPerBlock &&
              offsetof(IndexRootValue, header) == iroot::kHeader && sizeof(IndexRootValue) == iroot::kBytes);
static_assert(offsetof(IndexBlockHeader, vcn) == indx::kVcn && offsetof(IndexBlockHeader, header) == indx::kHeader &&
              sizeof(IndexBlockHeader) == indx::kUsa);
static_assert(offsetof(IndexEntryHeader, length) == ientry::kLength &&
              offsetof(IndexEntryHeader, keyLength) == ientry::kKeyLength &&
              offsetof(IndexEntryHeader, flags) == ientry::kFlags && sizeof(IndexEntryHeader) == ientry::kKey);

// ---- entry fields (the entry's fixed part must be in the buffer) ----

inline u64 entryReference(const u8* e) noexcept { return le::get64(e + ientry::kReference); }
inline u16 entryLength(const u8* e) noexcept { return le::get16(e + ientry::kLength); }
inline u16 entryKeyLength(const u8* e) noexcept { return le::get16(e + ientry::kKeyLength); }
inline u16 entryFlags(const u8* e) noexcept { return le::get16(e + ientry::kFlags); }
inline bool entryHasSubNode(const u8* e) noexcept { return (entryFlags(e) & ientry::kFlagSubNode) != 0; }
inline bool entryIsEnd(const u8* e) noexcept { return (entryFlags(e) & ientry::kFlagEnd) != 0; }
// The sub-node VCN; only where the flag says there is one.
inline u64 entrySubNode(const u8* e) noexcept { return le::get64(e + entryLength(e) - ientry::kSubNodeBytes); }
inline void setEntrySubNode(u8* e, u64 vcn) noexcept { le::put64(e + entryLength(e) - ientry::kSubNodeBytes, vcn); }
inline const u8* entryKey(const u8* e) noexcept { return e + ientry::kKey; }
// A $I30 key's name: its length in units and the units as stored.
inline u8 entryNameLength(const u8* e) noexcept { return entryKey(e)[fname::kNameLength]; }
inline const u8* entryName(const u8* e) noexcept { return entryKey(e) + fname::kName; }

// Bytes of an entry holding a key of `keyLength` bytes, without a sub-node.
inline constexpr u32 entryBytesFor(u32 keyLength) noexcept { return (ientry::kHeaderBytes + keyLength + 7) & ~7u; }

// ---- node check ----

// Checks the node whose index header is at `header` of `node`, whose
// used part must end by `limit` bytes from the node's start: the header
// inside, the entries between its first-entry offset and its index length,
// each 8-byte aligned, at least its fixed part long and wholly inside, a
// sub-node field where the flags say, a $FILE_NAME key of at least its
// fixed part with the name inside it for every entry but the end one, and
// an end entry. `limit` is at most the buffer's length. `entries` gets the
// entries' offsets from the node's start, the end entry last (cleared once
// the header checks out, filled as far as the walk got); `zeroLength`
// (may be null) says whether the walk ended at an entry of length 0.
// Fault::BadAttribute for a damaged node.
Fault checkIndexNode(const u8* node, u64 limit, u32 header, std::vector<u32>* entries,
                     bool* zeroLength = nullptr) noexcept;

}  // namespace Orvane14::ntfs
