// The engine's run vector: lookups, merging and splitting, as tables; and the
// cluster bitmap's search for used clusters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ntfs/ntfsruns.h"
#include "engine/ntfs/ntfsstreams.h"

using namespace Orvane14;
using namespace Orvane14::ntfsmodel;

namespace {

// A run written as a literal for the tables below. In a sparse run the `lcn` is only a filler,
// since such a run has no clusters on disk: the tables give it values such as 100, 0 and 7, and no
// expected result depends on them.
struct R {
  u64 lcn, length;
  bool sparse;
};

NtfsRunVector make(const std::vector<R>& runs) {
  NtfsRunVector v;
  for (const R& r : runs) v.append(r.lcn, r.length, r.sparse);
  return v;
}

// Each run ends in a space, so the expected strings do too, and an empty vector gives "". A sparse
// run prints as "s" without its filler `lcn`.
std::string show(const NtfsRunVector& v) {
  std::string s;
  for (u32 i = 0; i < v.count(); ++i) {
    const u64 lcn = v.at(i).lcn, length = v.at(i).length;
    s += (v.at(i).sparse ? "s" : std::to_string(lcn)) + "+" + std::to_string(length) + " ";
  }
  return s;
}

}  // namespace

// The three runs cover VCNs 0..3, 4..11 and 12..13, so VCN 13 is the second cluster of the last
// run: 50 + 1 = 51. A hole and a VCN past the end both give all ones as LCN; only `isSparse` tells
// them apart.
TEST(NtfsRunVector, Lookups) {
  const NtfsRunVector v = make({{100, 4, false}, {100, 8, true}, {50, 2, false}});
  EXPECT_EQ(v.clusters(), 14u);
  EXPECT_EQ(v.realClusters(), 6u);
  EXPECT_EQ(v.sparseClusters(), 8u);
  struct Case {
    u64 vcn, lcn;
    bool sparse;
  } cases[] = {{0, 100, false}, {3, 103, false}, {4, kAllOnes64, true}, {11, kAllOnes64, true},
               {12, 50, false}, {13, 51, false}, {14, kAllOnes64, false}, {kAllOnes64, kAllOnes64, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(v.vcnToLcn(c.vcn), c.lcn) << c.vcn;
    EXPECT_EQ(v.isSparse(c.vcn), c.sparse) << c.vcn;
  }
}

TEST(NtfsRunVector, MergeAndSplit) {
  struct Case {
    const char* what;
    std::vector<R> runs;
    // Counted in clusters from the start of the vector, not an LCN: 2 cuts the run 10+4 into 10+2
    // and 12+2, and the runs after it go to the tail.
    u64 splitAt;  // all ones: merge only
    std::string head, tail;
  } cases[] = {
      {"contiguous real runs join", {{10, 2, false}, {12, 3, false}, {20, 1, false}}, kAllOnes64, "10+5 20+1 ", ""},
      {"sparse neighbours join", {{0, 2, true}, {7, 3, true}, {20, 1, false}}, kAllOnes64, "s+5 20+1 ", ""},
      {"real then sparse stay apart", {{10, 2, false}, {12, 3, true}}, kAllOnes64, "10+2 s+3 ", ""},
      {"split inside a run", {{10, 4, false}, {30, 2, false}}, 2, "10+2 ", "12+2 30+2 "},
      {"split at a boundary", {{10, 4, false}, {30, 2, false}}, 4, "10+4 ", "30+2 "},
      {"split inside a sparse run", {{0, 6, true}}, 4, "s+4 ", "s+2 "},
      {"split past the end", {{10, 4, false}}, 9, "10+4 ", ""},
      {"split at 0", {{10, 4, false}}, 0, "", "10+4 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NtfsRunVector v = make(c.runs), tail;
    if (c.splitAt == kAllOnes64) {
      v.merge();
    } else {
      v.splitAt(c.splitAt, &tail);
    }
    EXPECT_EQ(show(v), c.head);
    EXPECT_EQ(show(tail), c.tail);
    // Lookups still work after the change.
    if (!tail.isEmpty() && !tail.at(0).sparse) {
      const u64 first = tail.at(0).lcn;  // a copy: packed fields bind to no reference
      // The tail counts its VCNs from 0 again, whatever the split point was.
      EXPECT_EQ(tail.vcnToLcn(0), first);
    }
  }
}

// The bitmap's search for the next used cluster across read windows and
// word boundaries gives what a bit-by-bit walk gives.
TEST(NtfsBitmap, NextSetMatchesABitByBitWalk) {
  const u32 bytes = 3 * 1024 * 1024 + 5;  // three windows and a short one
  std::vector<u8> map(bytes, 0);
  // Bits on both sides of a 64-bit word boundary (63, 64) and of the 1 MiB boundary, and the very
  // last bit of the map.
  const u64 set[] = {0, 7, 8, 63, 64, 65, 8ull * 1048575 + 7, 8ull * 1048576, 8ull * 2500000 + 3, 8ull * bytes - 1};
  // Bit 0 is the lowest of its byte: cluster 65 is bit 1 of byte 8.
  for (u64 b : set) map[b / 8] |= static_cast<u8>(1u << (b % 8));
  Ref<NtfsBitmap> bitmap = NtfsBitmap::create(NtfsValueStream::create(map.data(), bytes));
  // `limit` is exclusive, and is also the answer when no bit is set before it.
  auto walk = [&](u64 from, u64 limit) {
    for (u64 b = from; b < limit; ++b) {
      if (bitmap->test(b)) return b;
    }
    return limit;
  };
  // {9, 64} finds 63, the last bit it may look at. {66, 8 * 1048575 + 7} ends right before a set
  // bit, so it must give its limit. The last range is empty.
  const std::pair<u64, u64> ranges[] = {{0, 8ull * bytes},         {1, 8ull * bytes}, {9, 64},
                                        {66, 8ull * bytes},        {66, 8ull * 1048575 + 7},
                                        {8ull * 1048575 + 8, 8ull * bytes}, {8ull * 1048576 + 1, 8ull * bytes},
                                        {8ull * 2500000 + 4, 8ull * bytes}, {8ull * bytes, 8ull * bytes}};
  for (const auto& [from, limit] : ranges) {
    EXPECT_EQ(bitmap->nextSet(from, limit), walk(from, limit)) << from << " to " << limit;
  }
}
