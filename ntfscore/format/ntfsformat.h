// NTFS on-disk layouts shared by the copy engine's own NTFS code and the
// NTFS file-system library: the boot sector, the FILE record and its update
// sequence, attribute headers, run lists (mapping pairs) and the LZNT1
// compression unit.
//
// Everything here is pure code over byte buffers: no device, no object, no
// allocation beyond the vectors a caller asks for. Every function treats its
// input as outside data: counts, offsets and lengths are checked against the
// buffer before they are used, and a damaged structure is answered with an
// error code, never with an access outside the buffer.
//
// All multi-byte fields are little-endian and go through platform/core/le.h.
#pragma once

#include <vector>

#include "platform/core/le.h"
#include "platform/core/types.h"

namespace Orvane14::ntfs {

// ---- packed layouts (offsets documented by the members) ----

#pragma pack(push, 1)

// Sector 0 of a volume; the backup copy has the same layout.
struct BootSector {
  u8 jump[3];
  u8 oemId[8];              // 3: "NTFS    "
  u8 bytesPerSector[2];     // 11
  u8 sectorsPerCluster;     // 13
  u8 reserved14[10];        // 14
  u8 sectorsPerTrack[2];    // 24
  u8 heads[2];              // 26
  u8 reserved28[12];        // 28
  u8 totalSectors[8];       // 40: not counting the backup boot sector
  u8 mftLcn[8];             // 48
  u8 mftMirrLcn[8];         // 56
  s8 clustersPerRecord;     // 64
  u8 reserved65[3];
  s8 clustersPerIndex;      // 68
  u8 reserved69[3];
  u8 serial[8];             // 72
  u8 reserved80[430];
  u8 signature[2];          // 510: 0x55 0xAA
};
static_assert(sizeof(BootSector) == 512);

// The fixed header of a FILE record.
struct FileRecordHeader {
  u8 magic[4];              // 0: "FILE"
  u8 usaOffset[2];          // 4
  u8 usaCount[2];           // 6: 1 + number of 512-byte strides
  u8 lsn[8];                // 8
  u8 sequence[2];           // 16
  u8 linkCount[2];          // 18
  u8 firstAttribute[2];     // 20
  u8 flags[2];              // 22
  u8 bytesInUse[4];         // 24
  u8 bytesAllocated[4];     // 28
  u8 baseRecord[8];         // 32
  u8 nextAttributeId[2];    // 40
  u8 reserved42[2];         // 42
  u8 recordNumber[4];       // 44
};
static_assert(sizeof(FileRecordHeader) == 48);

// The part every attribute starts with.
struct AttributeHeader {
  u8 type[4];               // 0
  u8 length[4];             // 4
  u8 nonResident;           // 8
  u8 nameLength;            // 9: UTF-16 units
  u8 nameOffset[2];         // 10
  u8 flags[2];              // 12
  u8 id[2];                 // 14
};
static_assert(sizeof(AttributeHeader) == 16);

struct ResidentHeader {
  AttributeHeader common;
  u8 valueLength[4];        // 16
  u8 valueOffset[2];        // 20
  u8 indexed;               // 22
  u8 padding;               // 23
};
static_assert(sizeof(ResidentHeader) == 24);

struct NonResidentHeader {
  AttributeHeader common;
  u8 lowestVcn[8];          // 16
  u8 highestVcn[8];         // 24
  u8 mappingPairsOffset[2]; // 32
  u8 compressionUnit[2];    // 34
  u8 reserved36[4];         // 36
  u8 allocatedSize[8];      // 40
  u8 dataSize[8];           // 48
  u8 initializedSize[8];    // 56
};
static_assert(sizeof(NonResidentHeader) == 64);

#pragma pack(pop)

// Field offsets, for the code that reads and writes them in place.
namespace boot {
inline constexpr u32 kOemId = 3, kBytesPerSector = 11, kSectorsPerCluster = 13, kSectorsPerTrack = 24,
                     kHeads = 26, kTotalSectors = 40, kMftLcn = 48, kMftMirrLcn = 56, kClustersPerRecord = 64,
                     kClustersPerIndex = 68, kSerial = 72;
}
namespace rec {
inline constexpr u32 kUsaOffset = 4, kUsaCount = 6, kSequence = 16, kLinkCount = 18, kFirstAttribute = 20,
                     kFlags = 22, kBytesInUse = 24, kBytesAllocated = 28, kBaseRecord = 32,
                     kNextAttributeId = 40, kRecordNumber = 44, kHeaderBytes = 48;
inline constexpr u16 kFlagInUse = 0x0001, kFlagDirectory = 0x0002;
}
namespace attr {
inline constexpr u32 kType = 0, kLength = 4, kNonResident = 8, kNameLength = 9, kNameOffset = 10,
                     kValueLength = 16, kValueOffset = 20, kLowestVcn = 16, kHighestVcn = 24,
                     kMappingPairsOffset = 32, kCompressionUnit = 34, kAllocatedSize = 40, kDataSize = 48,
                     kInitializedSize = 56;
inline constexpr u32 kFlags = 12, kId = 14, kIndexed = 22, kCompressedSize = 64;
inline constexpr u32 kResidentHeaderBytes = 24, kNonResidentHeaderBytes = 64;
}
// The value of $VOLUME_INFORMATION: 8 reserved bytes, the major and minor
// version, then the volume's flags.
namespace volinfo {
inline constexpr u32 kMajorVersion = 8, kMinorVersion = 9, kFlags = 10, kValueBytes = 12;
}
// One entry of $ATTRIBUTE_LIST: type, entry length, name length and offset,
// lowest VCN, the file reference of the record that holds the attribute,
// the attribute's id there, then the name (UTF-16); entries 8-byte aligned.
namespace alist {
inline constexpr u32 kType = 0, kLength = 4, kNameLength = 6, kNameOffset = 7, kLowestVcn = 8, kReference = 16,
                     kId = 24, kName = 26;
inline constexpr u32 kEntryMin = 26;
}
// The first page of $LogFile, "RSTR": its page size, then the restart
// area at the offset it names, with the client in-use list (0xFFFF: no
// client) and the flags (kFlagClean: shut down cleanly).
namespace logfile {
inline constexpr u32 kSystemPageSize = 16, kRestartArea = 24;
inline constexpr u32 kAreaClientInUse = 12, kAreaFlags = 14, kAreaMinimum = 30, kAreaFixedBytes = 16;
inline constexpr u16 kNoClient = 0xFFFF, kFlagClean = 0x0002;
}
// The record number inside a file reference (its low 48 bits).
inline constexpr u64 kReferenceRecordMask = 0xFFFFFFFFFFFFull;

// Attribute type codes.
inline constexpr u32 kAttrStandardInformation = 0x10, kAttrAttributeList = 0x20, kAttrFileName = 0x30,
                     kAttrVolumeName = 0x60, kAttrVolumeInformation = 0x70, kAttrData = 0x80,
                     kAttrIndexRoot = 0x90, kAttrIndexAllocation = 0xA0, kAttrBitmap = 0xB0,
                     kAttrEnd = 0xFFFFFFFF;

// System file records.
inline constexpr u32 kRecordMft = 0, kRecordMftMirr = 1, kRecordVolume = 3, kRecordRoot = 5, kRecordBitmap = 6,
                     kRecordBoot = 7, kRecordBadClus = 8;

// The protection stride of multi-sector records, whatever the sector size.
inline constexpr u32 kStrideBytes = 512;

// Why a structure was refused. Carried inside; the boundary answers a bool
// or a null object and logs the reason once.
enum class Fault : u8 {
  None,
  Truncated,        // the buffer is shorter than the structure claims
  BadMagic,
  NotInUse,
  BadUpdateSequence,
  BadStride,        // a stride end differs from the update sequence number
  BadAttribute,     // a length, offset or name outside the attribute or record
  BadRunList,       // header sizes, missing terminator, overflow, beyond the volume
  BadCompressed,    // an LZNT1 chunk that does not decode
  NoRoom,           // an encoder's output does not fit
};

// A short text for a fault, for log lines.
const char* faultText(Fault f) noexcept;

// ---- boot sector ----

// The decoded fields both code bases use; filled by decodeBootSector.
struct BootInfo {
  u32 bytesPerSector = 0;
  u32 sectorsPerCluster = 0;
  u64 totalSectors = 0;
  u64 mftLcn = 0;
  u64 mftMirrLcn = 0;
  s8 clustersPerRecord = 0;
  s8 clustersPerIndex = 0;

  u32 clusterBytes() const noexcept { return bytesPerSector * sectorsPerCluster; }
  // floor(total sectors / sectors per cluster).
  u64 clusterCount() const noexcept { return sectorsPerCluster ? totalSectors / sectorsPerCluster : 0; }
};

// The engine's acceptance test: at least 56 bytes, the OEM id "NTFS    ",
// 512/1024/2048/4096 bytes per sector and a power of two from 1 to 128
// sectors per cluster. Fills `out` (may be null) when it accepts; fields
// beyond `length` are left 0.
bool decodeBootSector(const u8* data, u32 length, BootInfo* out) noexcept;

// Bytes of a record described by a size byte (boot sector 64 or 68): n >= 0
// counts clusters, n < 0 means 2^(-n) bytes. 0 when the result is not a
// power of two from 512 to 65536 bytes, which no sound volume has.
u32 recordBytesOf(s8 sizeByte, u32 clusterBytes) noexcept;

// ---- update sequence ----

// Checks the update-sequence header of a multi-sector record of `length`
// bytes: count at least 1, at most one element per stride plus one, and the
// array inside the record before the first stride end.
Fault checkUpdateSequence(const u8* record, u32 length) noexcept;

// After reading: every stride end must hold the update sequence number and
// gets its saved bytes back. With `acceptZero`, a sequence number of 0
// skips the stride check (the engine's reading of records written without
// fix-ups) and still restores the saved bytes.
Fault applyFixups(u8* record, u32 length, bool acceptZero = false) noexcept;

// Before writing: the sequence number is advanced (0 and 0xFFFF are never
// used), each stride end is saved into the array and replaced by it.
Fault removeFixups(u8* record, u32 length) noexcept;

// The engine's check of a whole FILE record read from disk: magic, in-use
// flag, update sequence (a number of 0 passes unchecked), then the strides
// are restored. `record` is changed in place.
Fault checkFileRecord(u8* record, u32 length) noexcept;

// ---- attributes ----

// One attribute inside a record buffer, its header fields checked against
// the attribute's length: a resident value, a name and a non-resident
// attribute's mapping pairs lie wholly inside it.
struct AttributeRef {
  const u8* at = nullptr;
  u32 offset = 0;           // from the record's start
  u32 type = 0;
  u32 length = 0;
  bool nonResident = false;
  u8 nameLength = 0;
  u16 nameOffset = 0;
  u16 flags = 0;            // compressed, encrypted, sparse
  u16 id = 0;
  // Resident: the value. Non-resident: the mapping pairs.
  u32 valueOffset = 0;      // from the attribute's start
  u32 valueLength = 0;
};

// Checks one attribute of `available` bytes at `p` (the rest of the record).
Fault checkAttribute(const u8* p, u32 available, AttributeRef* out) noexcept;

// Writes the header of a resident attribute of `length` bytes into `h`
// (zeroed, at least that long): its name, when `name` has units, right
// after the header as the units of its ASCII bytes, the value at
// `valueOffset`. The value itself is the caller's to copy.
void putResidentHeader(u8* h, u32 type, u32 length, const char* name, u32 nameLength, u32 valueOffset,
                       u32 valueLength, u16 id, bool indexed) noexcept;

// Walks the attributes of a record: from the first-attribute offset up to
// the end marker. A walk that meets an attribute that does not check out
// ends with its fault; reaching the record's end without a marker is
// accepted as the end (the engine's rule: an attribute that would run past
// the record ends the list).
class AttributeWalk {
 public:
  AttributeWalk(const u8* record, u32 length) noexcept;
  // The next attribute; false at the end or on a fault (see fault()).
  bool next(AttributeRef* out) noexcept;
  Fault fault() const noexcept { return fault_; }

 private:
  const u8* record_;
  u32 length_;
  u32 pos_;
  Fault fault_ = Fault::None;
  bool done_ = false;
};

// Whether the attribute's name equals the `units` UTF-16 units given.
bool attributeNameIs(const AttributeRef& a, const u16* units, u32 count) noexcept;

// ---- attribute list ----

struct AttributeListEntry {
  u32 type = 0;
  u64 lowestVcn = 0;
  u64 reference = 0;        // record number and sequence of the holder
  u16 id = 0;
  std::vector<u16> name;

  u64 record() const noexcept { return reference & kReferenceRecordMask; }
};

// Decodes a whole list into `out` (cleared first). Refuses an entry shorter
// than its fixed part, one that runs past the bytes, and a name outside its
// entry. Bytes after the last whole entry that cannot start one are left.
Fault decodeAttributeList(const u8* p, u32 length, std::vector<AttributeListEntry>* out);

// The list's bytes, entries in the order given, each 8-byte aligned.
std::vector<u8> encodeAttributeList(const std::vector<AttributeListEntry>& entries);

// The order NTFS keeps a list in: by type, then name, then lowest VCN
// (ties by holder and id, so that the order is total).
bool attributeListBefore(const AttributeListEntry& a, const AttributeListEntry& b) noexcept;

// ---- run lists ----

// One decoded run: `length` clusters from `lcn`; a sparse run has no
// clusters on disk and reads as zeros (its lcn is the previous real LCN, or
// all ones in the old form).
struct Run {
  u64 lcn = 0;
  u64 length = 0;
  bool sparse = false;
};

struct RunDecodeOptions {
  // Real runs must lie below this many clusters (all ones: no check).
  u64 clusterLimit = kAllOnes64;
  // A list that reaches the end of its bytes without a 0 byte is complete
  // (the library's reading); otherwise it is damaged (the engine's).
  bool endWithoutTerminator = false;
};

// Decodes mapping pairs into `out` (cleared first). Refuses header sizes
// beyond 8 bytes, a zero length, a field that runs past the bytes, a total
// of clusters or an LCN that leaves the 64-bit range, and real runs at or
// beyond the cluster limit. A run whose LCN comes out as all ones is the old
// form of a sparse run.
Fault decodeRunList(const u8* p, u32 length, std::vector<Run>* out, const RunDecodeOptions& options = {}) noexcept;

// The engine's encoder: length bytes are the fewest that hold the length
// with its top bit clear; real runs carry the two's-complement delta to the
// previous real LCN in the fewest bytes that hold its magnitude with the
// top bit clear. Sparse runs: with `oldSparseForm` as a run to LCN all ones
// (which becomes the previous LCN), otherwise as an entry without offset.
// After the 0 terminator, zeros up to a multiple of 8 bytes. Answers the
// bytes written (terminator and padding included), 0 when they exceed
// `capacity`.
u32 encodeRunListEngine(const std::vector<Run>& runs, bool oldSparseForm, u8* out, u32 capacity) noexcept;

// The library's encoder, for one extent of a list or the whole of it: the
// runs from `from` on, as many as fit `capacity` bytes with their
// terminator, each length in the fewest bytes with its top bit clear and
// each delta in the fewest that still show its sign (so -128 is the single
// byte 0x80); the first LCN counted from 0, as every extent's mapping pairs
// start; sparse runs as entries without offset; a final 0 byte and no
// padding. `taken` gets the number of runs encoded; the answer is the bytes
// written, 0 when not even the terminator fits.
u32 encodeRunList(const std::vector<Run>& runs, size_t from, u8* out, u32 capacity, size_t* taken) noexcept;

// The whole list in the library's form; 0 when it does not all fit.
u32 encodeRunList(const std::vector<Run>& runs, u8* out, u32 capacity) noexcept;

// ---- run vectors ----
//
// The runs of one attribute lie over consecutive VCNs from 0; these keep
// the one set of rules for looking a VCN up in them and for cutting and
// joining them, whichever model holds the vector.

// The first VCN of each run.
std::vector<u64> runStarts(const std::vector<Run>& runs);

// The index of the run holding `vcn` and, in `offsetInRun`, how far into it
// `vcn` lies; runs.size() (offset 0) when `vcn` lies at or beyond the end.
// With `starts` (runStarts of the same runs) the run is found by bisection,
// without it by a walk from the first run.
size_t findRun(const std::vector<Run>& runs, u64 vcn, u64* offsetInRun,
               const std::vector<u64>* starts = nullptr) noexcept;

// Makes `vcn` the first VCN of a run: the run holding it is cut in two (a
// sparse run's pieces keep its LCN, a real one's second piece starts that
// many clusters further). Answers the index of the run that now starts at
// `vcn`, runs.size() when it lies at or beyond the end.
size_t splitRunsAt(std::vector<Run>* runs, u64 vcn);

// Joins neighbours that are both sparse (keeping the first one's LCN), or
// both real and contiguous on disk; runs of no clusters go.
void mergeRuns(std::vector<Run>* runs);

// ---- LZNT1 ----

inline constexpr u32 kLznt1ChunkBytes = 4096;
// A chunk's 2-byte header: its bytes after the header less one in the low
// 12 bits; kLznt1Compressed marks a compressed chunk, kLznt1Stored is the
// header of a chunk of 4096 bytes as they stand.
inline constexpr u32 kLznt1HeaderBytes = 2;
inline constexpr u16 kLznt1Compressed = 0xB000, kLznt1Stored = 0x3FFF;

// Compresses one chunk of `n` bytes (at most 4096) into `out`, which has
// room for 4098 bytes at least: answers the bytes written (the header is
// the caller's), or 0 when the chunk does not shrink and is to be stored.
u32 lznt1CompressChunk(const u8* in, u32 n, u8* out);

// Decompresses one compression unit: a series of chunks ended by a header
// of 0 or by the end of the input. Each chunk yields 4096 bytes (a short
// compressed chunk is followed by zeros up to its end), except that no
// output is written past `outCapacity`. Refuses a chunk that runs past the
// input, a back-reference before the start of its chunk and output beyond
// the capacity. `produced` gets the bytes of output the unit covers.
Fault lznt1Decompress(const u8* in, u32 inLength, u8* out, u32 outCapacity, u32* produced) noexcept;

}  // namespace Orvane14::ntfs
