// Texts of sizes, durations, transfer rates, drives, partitions and lists
// of drives, as the console lines, pages, lists and dialogs show them.
// Words come from the text catalogue; only units and separators are
// literal. Sizes are in MB (2^20 bytes) unless a text says otherwise.
#pragma once

#include "platform/blockdev/blockdev.h"
#include "platform/core/containers.h"
#include "platform/gui/graphic.h"

namespace Orvane14 {

class Drive;
class DrivePartition;

// a x b / c, exact in between, unsigned; all ones when the quotient does
// not fit 64 bits, 0 for c = 0.
u64 muldiv64(u64 a, u64 b, u64 c);
// The size of `count` blocks of `blockSize` bytes in MB, rounded up in
// bytes (so it holds for every block size); 0 for block size 0.
u64 sizeMB(u64 count, u32 blockSize);

Ref<String> formatDuration(u64 seconds);
Ref<String> formatTransferTime(u64 seconds);
Ref<String> formatMegabytes(u64 count, u32 blockSize);
Ref<String> sizeCellText(u64 count, u32 blockSize);
Ref<String> groupThousands(u64 value);
Ref<String> formatSize(u64 count, u32 blockSize);
Ref<String> formatSpeed(u32 kilobytesPerSecond);

// "#" + index + 1.
Ref<String> indexText(u32 index);
Ref<String> driveText(const Ref<BlockDev>& device, u32 index);
Ref<String> imageText(const Ref<BlockDev>& device, u32 index);
Ref<String> driveLabelText(const Ref<BlockDev>& device, u32 index);
Ref<String> driveShortText(const Ref<BlockDev>& device, u32 index);
Ref<String> partitionText(const Ref<BlockDev>& partition);
Ref<String> partitionShortText(const Ref<BlockDev>& partition);
Ref<String> volumeText(const Ref<Drive>& volume);
Ref<String> driveRowText(const Ref<Drive>& drive, u32 index, u32 count, u64 maxMB);
Ref<String> partitionRowText(const Ref<DrivePartition>& partition, u32 index, u32 count, u64 maxMB,
                             const Ref<String>& text);
// The text filled with character 0x80 (one per missing pixel) up to
// `width`, in front or behind; unchanged without a font or when it is wide
// enough.
Ref<String> padText(const Ref<String>& text, const Ref<Font>& font, u32 width, bool inFront);

Ref<TVector<u32>> sortIndices(const Ref<TVector<u32>>& v);
u32 countDistinct(const Ref<TVector<u32>>& v);
Ref<String> joinedDriveText(const Ref<TVector<u32>>& drives);
Ref<String> targetListText(const Ref<TVector<u32>>& drives);
Ref<String> targetListText2(const Ref<TVector<u32>>& drives);
Ref<String> letterListText(const Ref<TVector<u32>>& drives);
Ref<String> partitionListText(const Ref<TVector<u32>>& drives, const Ref<TVector<u32>>& partitions);
Ref<String> partitionListText2(const Ref<TVector<u32>>& drives, const Ref<TVector<u32>>& partitions);

// Without characters 9, 10, 12, 13 and 32 at the start, the end or both;
// null stays null.
Ref<String> trimLeft(const Ref<String>& s);
Ref<String> trimRight(const Ref<String>& s);
Ref<String> trim(const Ref<String>& s);
// The name without a final ".IMG" (any case); names shorter than 5
// characters stay as they are.
Ref<String> imageBaseName(const Ref<String>& name);

}  // namespace Orvane14
