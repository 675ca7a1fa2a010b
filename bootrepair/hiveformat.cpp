/*
 * Judges whether a registry hive held in memory is sound enough to edit, and reseals its header
 * after an edit. The check goes from the base block to the bins to the cells; each level uses only
 * sizes that the level above has bounded, and the first fault ends it. Checking and sealing share
 * one XOR routine, so both cover the same bytes.
 */
#include "bootrepair/hiveformat.h"

#include <cstring>

#include "platform/core/le.h"

namespace Orvane14::hive {

const char* faultText(Fault f) noexcept {
  switch (f) {
    case Fault::None: return "no fault";
    case Fault::TooSmall: return "file too small for a hive";
    case Fault::BadMagic: return "no regf signature";
    case Fault::BadVersion: return "not a version 1 hive";
    case Fault::BadChecksum: return "base block checksum does not match";
    case Fault::PendingLog: return "sequence numbers differ: a log is pending";
    case Fault::BadBinsSize: return "size of the bins does not fit the file";
    case Fault::BadBinMagic: return "bin without hbin signature";
    case Fault::BadBinOffset: return "bin offset field is not its place";
    case Fault::BadBinSize: return "bin size is not a multiple of 4096 inside the hive";
    case Fault::BadCellSize: return "cell size out of range";
    case Fault::BadRootCell: return "root cell is not a cell of the hive";
  }
  return "unknown fault";
}

// The loop stops short of offset 508, so the stored checksum is no part of its own sum and sealing
// twice gives the same value.
u32 checksumOf(const u8* base) noexcept {
  u32 x = 0;
  for (u32 i = 0; i < kChecksum; i += 4) x ^= le::get32(base + i);
  return x;
}

namespace {
// Windows keeps the two values 0 and all ones apart as 1 and all ones less
// one; other writers store the plain XOR. Both are sound.
bool checksumMatches(const u8* base) noexcept {
  const u32 stored = le::get32(base + kChecksum);
  const u32 x = checksumOf(base);
  return stored == x || (x == 0 && stored == 1) || (x == kAllOnes32 && stored == kAllOnes32 - 1);
}
}  // namespace

void sealBaseBlock(u8* base) noexcept { le::put32(base + kChecksum, checksumOf(base)); }

Fault check(const u8* data, size_t size, std::vector<Cell>* cells) {
  // At least 8192 bytes are needed, so the fixed-offset reads stay inside the buffer and `size -
  // kBaseBlockBytes` below cannot wrap.
  if (!data || size < size_t{kBaseBlockBytes} + kBinUnit) return Fault::TooSmall;
  if (std::memcmp(data, "regf", 4) != 0) return Fault::BadMagic;
  if (le::get32(data + kMajorVersion) != 1) return Fault::BadVersion;
  if (!checksumMatches(data)) return Fault::BadChecksum;
  if (le::get32(data + kPrimarySequence) != le::get32(data + kSecondarySequence)) return Fault::PendingLog;
  const u64 binsBytes = le::get32(data + kBinsBytes);
  if (binsBytes == 0 || binsBytes % kBinUnit || binsBytes > size - kBaseBlockBytes) return Fault::BadBinsSize;
  const u64 end = kBaseBlockBytes + binsBytes;
  // Widened before the addition, so a huge offset cannot wrap round to a valid place. A field of
  // 32 gives 4128, the first cell of the first bin.
  const u64 root = u64{le::get32(data + kRootCell)} + kBaseBlockBytes;
  bool rootSeen = false;

  for (u64 bin = kBaseBlockBytes; bin < end;) {
    const u8* b = data + bin;
    if (std::memcmp(b, "hbin", 4) != 0) return Fault::BadBinMagic;
    if (le::get32(b + kBinOffset) != bin - kBaseBlockBytes) return Fault::BadBinOffset;
    const u64 binSize = le::get32(b + kBinSize);
    // A size of 0 would keep the loop on this bin for good.
    if (binSize == 0 || binSize % kBinUnit || binSize > end - bin) return Fault::BadBinSize;
    // Cells tile the bin from its header to its end.
    for (u64 pos = bin + kBinHeaderBytes; pos < bin + binSize;) {
      const s32 raw = static_cast<s32>(le::get32(data + pos));
      // The magnitude is taken in 64 bits: the most negative size has none
      // in 32.
      const u64 cellSize = raw < 0 ? u64{0} - static_cast<u64>(static_cast<s64>(raw)) : static_cast<u64>(raw);
      // Multiples of 8 leave room for the next size word: a size word of -32 is an allocated cell
      // of 32 bytes, and 0 is refused because the walk would stall.
      if (cellSize < kMinCellBytes || cellSize % kCellAlign || cellSize > bin + binSize - pos)
        return Fault::BadCellSize;
      // The root must be the start of an allocated cell; a free cell there, or an offset inside a
      // cell, ends as BadRootCell.
      if (pos == root) rootSeen = raw < 0;
      // Cells met before a fault stay in the vector, so the list is complete only with
      // Fault::None.
      if (cells) cells->push_back(Cell{static_cast<size_t>(pos), static_cast<u32>(cellSize), raw < 0});
      pos += cellSize;
    }
    bin += binSize;
  }
  return rootSeen ? Fault::None : Fault::BadRootCell;
}

}  // namespace Orvane14::hive
