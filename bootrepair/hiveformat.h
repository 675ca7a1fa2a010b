// The registry hive file as boot repair reads and edits it: the 4096-byte
// base block ("regf"), then bins ("hbin"), each a multiple of 4096 bytes,
// holding cells (an s32 size, negative while the cell is allocated, then
// the cell's bytes). All numbers are little-endian.
//
// A hive is checked whole before anything reads it as a tree or edits it:
// a damaged hive, or one whose last writer left a log pending (its two
// sequence numbers differ, so Windows would replay the log over our edit),
// is left as it is.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/core/types.h"

namespace Orvane14::hive {

inline constexpr u32 kBaseBlockBytes = 4096;
inline constexpr u32 kBinUnit = 4096;
inline constexpr u32 kBinHeaderBytes = 32;
inline constexpr u32 kMinCellBytes = 8;
inline constexpr u32 kCellAlign = 8;

// Base block fields.
inline constexpr u32 kPrimarySequence = 4, kSecondarySequence = 8, kMajorVersion = 20, kRootCell = 36,
                     kBinsBytes = 40, kChecksum = 508;
// Bin header fields.
inline constexpr u32 kBinOffset = 4, kBinSize = 8;

// Why a hive was refused; kNone when it checked out.
enum class Fault : u8 {
  None,
  TooSmall,          // shorter than the base block and one bin
  BadMagic,          // no "regf"
  BadVersion,        // not a version-1 hive
  BadChecksum,       // the base block's checksum does not match
  PendingLog,        // the two sequence numbers differ
  BadBinsSize,       // the bins' size is 0, not a multiple of 4096 or past the file
  BadBinMagic,       // a bin without "hbin"
  BadBinOffset,      // a bin's offset field is not its place
  BadBinSize,        // a bin's size is 0, not a multiple of 4096 or past the bins
  BadCellSize,       // a cell below 8 bytes, not a multiple of 8 or past its bin
  BadRootCell,       // the root cell offset is not a cell of the bins
};

const char* faultText(Fault f) noexcept;

// The base block's checksum: the XOR of its first 127 u32.
u32 checksumOf(const u8* base) noexcept;

// One cell met by the walk: its offset in the file, its size (the size
// word included) and whether it is allocated.
struct Cell {
  size_t offset = 0;
  u32 size = 0;
  bool allocated = false;
};

// Checks the base block, every bin and every cell of a hive of `size`
// bytes. With `cells`, every cell is appended to it in file order.
Fault check(const u8* data, size_t size, std::vector<Cell>* cells = nullptr);

// Writes the base block's checksum for its current fields.
void sealBaseBlock(u8* base) noexcept;

}  // namespace Orvane14::hive
