// Areas of a copy source: the boot area in front of the first partition,
// each data partition, the gaps between partitions and the trailing sectors
// behind the last one. Lists of them travel by value between the engine,
// which fills them, and the application, which shows them, fits them to the
// targets and writes the chosen target sizes back.
#pragma once

#include "engine/countedarray.h"
#include "platform/core/containers.h"
#include "platform/core/string.h"
#include "platform/text/charprinter.h"

namespace Orvane14 {

enum AreaType : u32 {
  kAreaBoot = 0,
  kAreaPartition = 1,
  kAreaGap = 2,  // also the trailing sectors
};

// Table-entry flag of an area whose partition is marked active.
inline constexpr u32 kAreaFlagActive = 0x80;

// One area; every size is in sectors of `blockSize` bytes.
struct AreaInfo {
  u64 currentSize = 0;
  u64 minSize = 0;         // smallest size the area can be resized to
  u64 maxSize = 0;         // largest size it can be resized to
  u64 maxRecommended = 0;  // largest size its file system should grow to
  // The file system's label, or "Boot Area", "Gap", "Trailing sectors".
  Ref<String> label;
  ByteVector volumeId;
  u32 flags = 0;  // kAreaFlagActive
  // Empty when the area holds no recognised file system.
  Ref<String> fileSystemName;
  // Identifies the area within its source: a partition's table start, a
  // gap's first sector, a volume's offset, an image stream's index.
  u64 tagId = 0;
  // The area's size on each target; empty until the application fills it.
  SizeVector targetSizes;
  u32 areaType = kAreaBoot;
  u32 blockSize = 0;

  // Every field but tagId and blockSize; the two strings by identity.
  bool operator==(const AreaInfo& o) const;

  // The area as text lines, sizes in decimal.
  static void print(const AreaInfo& area, Ref<CharPrinter> printer);
};

}  // namespace Orvane14
