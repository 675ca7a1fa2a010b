// The layouts of the image format, shared by every writer and reader:
// block streams (plain and compressed records and the end marker), the
// image header file and the records of a stream descriptor.
//
// Every multi-byte integer is little-endian and goes through platform/core/le.h.
#pragma once

#include <cstddef>
#include <cstring>

#include "engine/fs/offsetprovider.h"
#include "engine/fs/recordformat.h"
#include "platform/core/le.h"

namespace Orvane14 {

// ---- block streams ----
//
// A stream is zero or more records, then the end marker. A record holds a
// run of consecutive blocks (block numbers in the source's blocks; the block
// size itself is not stored):
//   plain:      PlainRecordHeader, u32 n, n * block size bytes; more
//               (u32 n, data) parts may follow before the next header;
//   compressed: CompressedRecordHeader, then chunks {u32 L (1..1 MiB), L
//               bytes} whose concatenation is one zlib stream inflating to
//               exactly n * block size bytes.
// The end marker is a plain header whose first block is all ones, also in
// a compressed stream. A reader finds the next header by its first four
// bytes, "BLOC" or "CBLO".

inline constexpr u32 kBlockMagicBytes = 12;
inline constexpr char kPlainMagic[kBlockMagicBytes + 1] = "BLOCKS0.0.01";
inline constexpr char kCompressedMagic[kBlockMagicBytes + 1] = "CBLOCK1.0.00";
inline constexpr u64 kEndMarkerBlock = kAllOnes64;
inline constexpr u32 kMaxChunkBytes = 0x100000;

// The first four bytes of either magic as a little-endian u32, the form in
// which a reader meets them where a count or chunk length could stand.
inline constexpr u32 kPlainMagicWord = 0x434F4C42;       // "BLOC"
inline constexpr u32 kCompressedMagicWord = 0x4F4C4243;  // "CBLO"
inline constexpr u32 kWordBytes = 4;

struct PlainRecordHeader {
  u8 magic[kBlockMagicBytes];
  u8 firstBlock[8];
  u8 check[2];
};
static_assert(sizeof(PlainRecordHeader) == 22);

struct CompressedRecordHeader {
  u8 magic[kBlockMagicBytes];
  u8 firstBlock[8];
  u8 check[2];
  u8 blockCount[4];
  u8 reserved[4];  // always 0
};
static_assert(sizeof(CompressedRecordHeader) == 30);
static_assert(sizeof(PlainRecordHeader) <= sizeof(CompressedRecordHeader));

inline constexpr u32 kPlainHeaderBytes = sizeof(PlainRecordHeader);
inline constexpr u32 kCompressedHeaderBytes = sizeof(CompressedRecordHeader);
inline constexpr u32 kEndMarkerBytes = kPlainHeaderBytes;
// Both headers keep their first block and check word at the same place, so
// a reader decodes them before it knows which of the two it holds.
inline constexpr u32 kFirstBlockOffset = offsetof(PlainRecordHeader, firstBlock);
inline constexpr u32 kCheckWordOffset = offsetof(PlainRecordHeader, check);
inline constexpr u32 kBlockCountOffset = offsetof(CompressedRecordHeader, blockCount);
inline constexpr u32 kReservedOffset = offsetof(CompressedRecordHeader, reserved);
static_assert(offsetof(CompressedRecordHeader, firstBlock) == kFirstBlockOffset);
static_assert(offsetof(CompressedRecordHeader, check) == kCheckWordOffset);
static_assert(kFirstBlockOffset == 12 && kCheckWordOffset == 20 && kBlockCountOffset == 22);

// The fields of a header held in a buffer of at least its size.
inline u64 recordFirstBlock(const u8* header) noexcept { return le::get64(header + kFirstBlockOffset); }
inline u32 compressedRecordBlocks(const u8* header) noexcept { return le::get32(header + kBlockCountOffset); }

// The ones-complement sum of the header's 16-bit words (the check word
// itself counted as 0), complemented: adding every word of a finished
// header with end-around carry gives 0xFFFF.
inline u16 headerChecksum(const u8* header, u32 bytes) noexcept {
  u32 sum = 0;
  for (u32 i = 0; i + 1 < bytes; i += 2) {
    if (i == kCheckWordOffset) continue;
    sum += le::get16(header + i);
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<u16>(~sum);
}

inline void buildPlainHeader(u8 (&out)[kPlainHeaderBytes], u64 firstBlock) noexcept {
  std::memcpy(out, kPlainMagic, kBlockMagicBytes);
  le::put64(out + kFirstBlockOffset, firstBlock);
  le::put16(out + kCheckWordOffset, 0);
  le::put16(out + kCheckWordOffset, headerChecksum(out, kPlainHeaderBytes));
}

inline void buildEndMarker(u8 (&out)[kEndMarkerBytes]) noexcept { buildPlainHeader(out, kEndMarkerBlock); }

inline void buildCompressedHeader(u8 (&out)[kCompressedHeaderBytes], u64 firstBlock, u32 blockCount) noexcept {
  std::memcpy(out, kCompressedMagic, kBlockMagicBytes);
  le::put64(out + kFirstBlockOffset, firstBlock);
  le::put16(out + kCheckWordOffset, 0);
  le::put32(out + kBlockCountOffset, blockCount);
  le::put32(out + kReservedOffset, 0);
  le::put16(out + kCheckWordOffset, headerChecksum(out, kCompressedHeaderBytes));
}

// ---- tagged objects ----
//
// A stored object is {u32 type tag, u32 size, size bytes of content}. Tags
// are four-character constants, first character in the top byte, so their
// characters appear reversed in a file ('OICT' is stored as "TCIO").
inline constexpr u32 kTagImageHeader = fourCharTag("OICT");
inline constexpr u32 kTagStreamDescriptor = fourCharTag("OISD");
inline constexpr u32 kTagObjectSet = fourCharTag("OOSI");

// The head of a tagged record, also of the records of the image header and
// of a stream descriptor, which share the form.
struct RecordHead {
  u8 tag[4];
  u8 length[4];
};
static_assert(sizeof(RecordHead) == record::kHeaderBytes && offsetof(RecordHead, length) == record::kLength);

// ---- image header file ----
//
// "IMGC", u32 version 1, then records {u32 tag, u32 length, length bytes}:
// 0 name, 1 creator, 2 comment (characters, no terminating zero, below 4096
// bytes), 4 date (7 bytes: day, month, u16 year, hour, minute, second),
// per stream 5 with length 0 followed directly by the stream descriptor's
// own records, and last 6, the original sector size as a u64. Tag 3 is
// never written; other tags are skipped by their length.
inline constexpr char kImageMagic[5] = "IMGC";
inline constexpr u32 kImageVersion = 1;
inline constexpr u32 kImageRecordName = 0;
inline constexpr u32 kImageRecordCreator = 1;
inline constexpr u32 kImageRecordComment = 2;
inline constexpr u32 kImageRecordDate = 4;
inline constexpr u32 kImageRecordStream = 5;
inline constexpr u32 kImageRecordSectorSize = 6;
inline constexpr u32 kMaxImageString = 4095;
inline constexpr u32 kImageDateBytes = 7;
inline constexpr u32 kImageHeaderBuffer = 0x20000;

// The first eight bytes of the header file.
struct ImageFileHead {
  u8 magic[4];
  u8 version[4];
};
static_assert(sizeof(ImageFileHead) == 8);

struct ImageDate {
  u8 day;
  u8 month;
  u8 year[2];
  u8 hour;
  u8 minute;
  u8 second;
};
static_assert(sizeof(ImageDate) == kImageDateBytes);

// ---- stream descriptor records ----
//
// {u32 tag, u32 length, length bytes}, written in this order: name, start,
// length, block count, stream type, highest block, the incomplete marker
// the unreadable blocks (only when there are any), the incomplete marker
// (only while the stream is unfinished), one filter record per stream
// filter (never any), the object set, the end record.
inline constexpr u32 kDescName = 0x1000;          // characters, at most 4095
inline constexpr u32 kDescStart = 0x1001;         // u64
inline constexpr u32 kDescLength = 0x1002;        // u64
inline constexpr u32 kDescBlockCount = 0x1003;    // u64
inline constexpr u32 kDescHighestBlock = 0x1004;  // u64
inline constexpr u32 kDescFilter = 0x1005;        // u32 filter id in the length's place, then its data
inline constexpr u32 kDescStreamType = 0x1007;    // u32
inline constexpr u32 kDescEnd = 0x1008;           // length 0
inline constexpr u32 kDescIncomplete = 0x1009;    // length 0
inline constexpr u32 kDescObjects = 0x2000;       // the object set's content
// Blocks of the stream that could not be read from the source and are
// stored as zeros: u64 how many, u32 n, then n ranges {u64 first, u64 last}
// (inclusive, ascending, in the stream's block numbers). Written after the
// highest block, only when there are such blocks; readers that do not know
// the record pass over it by its length. At most kMaxUnreadableRanges
// ranges are kept; the count is always whole.
inline constexpr u32 kDescUnreadable = 0x100A;
inline constexpr u32 kMaxUnreadableRanges = 4096;

struct UnreadableHead {
  u8 count[8];
  u8 ranges[4];
};
struct UnreadableRange {
  u8 first[8];
  u8 last[8];
};
inline constexpr u32 kUnreadableHeadBytes = sizeof(UnreadableHead);
inline constexpr u32 kUnreadableRangeBytes = sizeof(UnreadableRange);
static_assert(kUnreadableHeadBytes == 12 && kUnreadableRangeBytes == 16);

// ---- image directory ----
//
// An image is a directory: "desktop.ini" and "vortaly.ico" (hidden
// decoration), the header file named like the image, one data file per
// stream (named by the stream) with its index "<stream>.ix", and for a raw
// sector image "<name>.vmdk". Files continue in parts "<file>.1", "<file>.2",
// ... (hexadecimal counter) before a part would reach kImagePartSize bytes.
inline constexpr u64 kImagePartSize = 0x7FFFFFFF;
inline constexpr char kIndexSuffix[] = ".ix";
// One record per block-stream record header, in writing order: u64 stream
// offset of the header (across all parts), u64 first block of the record.
struct IndexRecord {
  u8 streamOffset[8];
  u8 firstBlock[8];
};
inline constexpr u32 kIndexRecordBytes = sizeof(IndexRecord);
static_assert(kIndexRecordBytes == 16);
inline constexpr u32 kIndexBuffer = 8192;
// The raw data file of a sector image and its VMDK extents (each data file
// holds at most this many 512-byte sectors).
inline constexpr char kRawStreamName[] = "data";
inline constexpr u64 kVmdkExtentSectors = 0x3FFFFF;
inline constexpr u64 kVmdkSectorsPerCylinder = 16065;
// Stream names the writer makes: a number in hexadecimal, at most this long.
inline constexpr u32 kMaxStreamNameDigits = 16;

// Stored stream type codes and the area types they come from.
inline constexpr u32 kStoredTypeLowest = 1;
inline constexpr u32 kStoredTypeHighest = 6;
inline constexpr u32 kStoredPartition = 1;  // area type 2
inline constexpr u32 kStoredRaw = 4;        // area type 4
inline constexpr u32 kStoredOther = 5;      // any other area type
inline constexpr u32 kStoredLogical = 6;    // area type 3
inline constexpr u32 storedStreamType(u32 areaType) noexcept {
  return areaType == 4 ? kStoredRaw : areaType == 2 ? kStoredPartition : areaType == 3 ? kStoredLogical : kStoredOther;
}
inline constexpr u32 areaTypeOfStored(u32 stored) noexcept {
  switch (stored) {
    case 1: return 2;
    case 2: return 0;
    case 3: return 1;
    case 4: return 4;
    case 6: return 3;
    default: return 5;
  }
}

}  // namespace Orvane14
