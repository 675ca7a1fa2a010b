/*
 * Walks one index node's entries front to back and stores an entry's offset only once that entry
 * has passed its tests, so the unchecked accessors can then be used on it. An entry with the end
 * flag is the one way to succeed.
 */
#include "ntfscore/format/ntindexformat.h"

namespace Orvane14::ntfs {

Fault checkIndexNode(const u8* node, u64 limit, u32 header, std::vector<u32>* entries, bool* zeroLength) noexcept {
  if (zeroLength) *zeroLength = false;
  if (!node || !entries || u64{header} + ihdr::kBytes > limit) return Fault::BadAttribute;
  const u64 first = le::get32(node + header + ihdr::kEntriesOffset);
  const u64 used = le::get32(node + header + ihdr::kIndexLength);
  // Both offsets count from the header: a header at 24 with a first offset of 40 puts the first
  // entry at 64.
  const u64 start = header + first, end = header + used;
  if (first < ihdr::kBytes || end > limit || start > end) return Fault::BadAttribute;
  entries->clear();
  for (u64 pos = start;;) {
    if (pos + ientry::kHeaderBytes > end) return Fault::BadAttribute;
    const u8* e = node + pos;
    const u32 len = entryLength(e), keyLen = entryKeyLength(e), flags = entryFlags(e);
    if (len == 0) {
      if (zeroLength) *zeroLength = true;
      return Fault::BadAttribute;
    }
    if (len < ientry::kHeaderBytes || len % 8 || pos + len > end) return Fault::BadAttribute;
    const u32 sub = (flags & ientry::kFlagSubNode) ? ientry::kSubNodeBytes : 0;
    if (sub && len < ientry::kHeaderBytes + ientry::kSubNodeBytes) return Fault::BadAttribute;
    if (!(flags & ientry::kFlagEnd)) {
      // A name of 3 units makes a key of 72 bytes, so the entry needs at least 88 bytes, or 96
      // with a sub-node.
      if (keyLen < fname::kFixedBytes || ientry::kHeaderBytes + keyLen + sub > len) return Fault::BadAttribute;
      if (fname::kName + 2u * entryNameLength(e) > keyLen) return Fault::BadAttribute;
    }
    entries->push_back(static_cast<u32>(pos));
    if (flags & ientry::kFlagEnd) return Fault::None;
    pos += len;
  }
}

}  // namespace Orvane14::ntfs
