// The one set of run-vector rules both NTFS models use: finding a VCN (by a
// walk and by bisection, which must agree), cutting a list at a VCN and
// joining neighbours, one table row per edge case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntfscore/format/ntfsformat.h"

using namespace Orvane14;
using namespace Orvane14::ntfs;

namespace {

// "lcn+length " per run; a sparse run's LCN is marked "s".
std::string show(const std::vector<ntfs::Run>& runs) {
  std::string s;
  for (const ntfs::Run& r : runs) {
    if (r.sparse) s += 's';
    s += std::to_string(r.lcn);
    s += '+';
    s += std::to_string(r.length);
    s += ' ';
  }
  return s;
}

const std::vector<ntfs::Run> kList = {{100, 4, false}, {100, 8, true}, {50, 0, false}, {50, 2, false}};

}  // namespace

TEST(NtfsRunVectors, FindByWalkAndByBisection) {
  struct Case {
    const char* what;
    std::vector<ntfs::Run> runs;
    u64 vcn;
    size_t index;  // runs.size(): not found
    u64 offset;
  } cases[] = {
      {"empty list", {}, 0, 0, 0},
      {"first VCN", kList, 0, 0, 0},
      {"last VCN of a run", kList, 3, 0, 3},
      {"first VCN of a sparse run", kList, 4, 1, 0},
      {"inside a sparse run", kList, 11, 1, 7},
      {"a run of no clusters is passed over", kList, 12, 3, 0},
      {"last VCN", kList, 13, 3, 1},
      {"just past the end", kList, 14, 4, 0},
      {"far past the end", kList, kAllOnes64, 4, 0},
      {"a list that ends in a run of no clusters", {{7, 2, false}, {9, 0, false}}, 2, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<u64> starts = runStarts(c.runs);
    for (const std::vector<u64>* index : {static_cast<const std::vector<u64>*>(nullptr), &starts}) {
      u64 offset = 99;
      EXPECT_EQ(findRun(c.runs, c.vcn, &offset, index), c.index) << (index ? "bisection" : "walk");
      EXPECT_EQ(offset, c.offset) << (index ? "bisection" : "walk");
    }
  }
}

TEST(NtfsRunVectors, SplitAndMerge) {
  struct Case {
    const char* what;
    std::vector<ntfs::Run> runs;
    u64 splitAt;  // all ones: merge only
    size_t index;
    std::string after;
  } cases[] = {
      {"split inside a real run moves the second piece's LCN", {{10, 4, false}, {30, 2, false}}, 1, 1,
       "10+1 11+3 30+2 "},
      {"split inside a sparse run keeps its LCN", {{10, 2, false}, {10, 6, true}}, 5, 2, "10+2 s10+3 s10+3 "},
      {"split at a run's start cuts nothing", {{10, 4, false}, {30, 2, false}}, 4, 1, "10+4 30+2 "},
      {"split at 0", {{10, 4, false}}, 0, 0, "10+4 "},
      {"split at the end", {{10, 4, false}}, 4, 1, "10+4 "},
      {"split past the end", {{10, 4, false}}, 9, 1, "10+4 "},
      {"split of an empty list", {}, 0, 0, ""},
      {"contiguous real runs join", {{10, 2, false}, {12, 3, false}, {15, 1, false}}, kAllOnes64, 0, "10+6 "},
      {"real runs apart on disk stay apart", {{10, 2, false}, {13, 3, false}}, kAllOnes64, 0, "10+2 13+3 "},
      {"sparse neighbours join, the first LCN kept", {{0, 2, true}, {7, 3, true}, {20, 1, false}}, kAllOnes64, 0,
       "s0+5 20+1 "},
      {"real then sparse stay apart", {{10, 2, false}, {12, 3, true}}, kAllOnes64, 0, "10+2 s12+3 "},
      {"a sparse run between contiguous real runs keeps them apart", {{10, 2, false}, {0, 1, true}, {12, 3, false}},
       kAllOnes64, 0, "10+2 s0+1 12+3 "},
      {"runs of no clusters go, their neighbours join", {{10, 2, false}, {40, 0, false}, {12, 3, false}}, kAllOnes64,
       0, "10+5 "},
      {"merge of an empty list", {}, kAllOnes64, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ntfs::Run> runs = c.runs;
    if (c.splitAt == kAllOnes64) {
      mergeRuns(&runs);
    } else {
      EXPECT_EQ(splitRunsAt(&runs, c.splitAt), c.index);
      if (c.index < runs.size()) {
        EXPECT_EQ(runStarts(runs)[c.index], c.splitAt);
      }
    }
    EXPECT_EQ(show(runs), c.after);
  }
}

// The whole-list form is the extent form from the first run when all fit.
TEST(NtfsRunVectors, WholeListEncodingIsTheFirstExtent) {
  const std::vector<ntfs::Run> runs = {{256, 4, false}, {128, 2, false}, {0, 200, true}, {5, 1, false}};
  u8 whole[64], extent[64];
  size_t taken = 0;
  const u32 n = encodeRunList(runs, whole, sizeof whole);
  ASSERT_NE(n, 0u);
  ASSERT_EQ(encodeRunList(runs, 0, extent, sizeof extent, &taken), n);
  EXPECT_EQ(taken, runs.size());
  EXPECT_EQ(std::vector<u8>(whole, whole + n), std::vector<u8>(extent, extent + n));
  // One byte short: the extent form stops a run early, the whole form refuses.
  EXPECT_EQ(encodeRunList(runs, whole, n - 1), 0u);
  EXPECT_NE(encodeRunList(runs, 0, extent, n - 1, &taken), 0u);
  EXPECT_EQ(taken, runs.size() - 1);
}
