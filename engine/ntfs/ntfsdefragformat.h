// The stored form of the defragmenting provider's translation, as an
// image's header keeps it between the copy and a later restore. Every
// field is little-endian and nothing is padded:
//   the head (below), then a u32 count of entries and the entries (below),
//   ascending by source cluster and apart,
//   then a u32 count of the records that move and their u32 numbers,
//   ascending.
// The reader bounds every count and cluster before it trusts it.
#pragma once

#include <cstddef>

#include "platform/core/types.h"

namespace Orvane14::ntfsmodel::defragtable {

#pragma pack(push, 1)

struct Head {
  u8 form;                  // 0: kForm
  u8 clusterLimit[8];       // 1
  u8 sectorsPerCluster[4];  // 9
  u8 endCluster[8];         // 13
};
static_assert(sizeof(Head) == 21);

// Source clusters [source, source + count) land on source + delta.
struct Entry {
  u8 source[8];             // 0
  u8 count[8];              // 8
  u8 delta[8];              // 16: two's complement; all ones: not copied
};
static_assert(sizeof(Entry) == 24);

#pragma pack(pop)

inline constexpr u8 kForm = 1;

// Field offsets, for the code that reads and writes them in place.
inline constexpr u32 kFormAt = 0, kClusterLimit = 1, kSectorsPerCluster = 9, kEndCluster = 13,
                     kHeadBytes = sizeof(Head);
inline constexpr u32 kSource = 0, kCount = 8, kDelta = 16, kEntryBytes = sizeof(Entry);
// A count before the entries and before the record numbers; each number.
inline constexpr u32 kCountBytes = 4, kRecordNumberBytes = 4;

static_assert(offsetof(Head, clusterLimit) == kClusterLimit && offsetof(Head, sectorsPerCluster) == kSectorsPerCluster &&
              offsetof(Head, endCluster) == kEndCluster);
static_assert(offsetof(Entry, count) == kCount && offsetof(Entry, delta) == kDelta);

}  // namespace Orvane14::ntfsmodel::defragtable
