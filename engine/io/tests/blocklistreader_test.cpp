// Merging of bad ranges: neighbours with the same tags join, others stay.
#include <gtest/gtest.h>

#include <vector>

#include "engine/io/blocklistreader.h"

using namespace Orvane14;

// Each row merges one range into a list and compares the whole result, so order counts as well.
// Both ends are inclusive, and tags left out of a row are zero.
TEST(BadRanges, MergeTable) {
  struct Row {
    const char* name;
    std::vector<BadRange> before;
    BadRange added;
    std::vector<BadRange> after;
  };
  // Nothing follows this block number: last + 1 wraps to 0, so the row ending here checks that
  // adjacency survives the overflow.
  const u64 top = kAllOnes64;
  const Row rows[] = {
      {"into an empty list", {}, {5, 9}, {{5, 9}}},
      {"adjacent after", {{5, 9}}, {10, 12}, {{5, 12}}},
      {"adjacent before", {{5, 9}}, {2, 4}, {{2, 9}}},
      {"overlapping", {{5, 9}}, {7, 20}, {{5, 20}}},
      {"inside", {{5, 9}}, {6, 7}, {{5, 9}}},
      {"bridges two", {{1, 3}, {8, 9}}, {4, 7}, {{1, 9}}},
      {"grown range swallows several", {{1, 3}, {5, 5}, {7, 7}, {20, 21}}, {2, 8}, {{1, 8}, {20, 21}}},
      {"gap of one stays", {{1, 3}}, {5, 6}, {{1, 3}, {5, 6}}},
      {"other tags do not join", {{1, 3, 1, 0}}, {4, 6}, {{1, 3, 1, 0}, {4, 6}}},
      {"at the last block number", {{top - 3, top - 2}}, {top - 1, top}, {{top - 3, top}}},
      {"same first", {{4, 6}}, {4, 9}, {{4, 9}}},
  };
  for (const Row& r : rows) {
    // Merging edits the list in place, so it works on a copy of the constant row.
    std::vector<BadRange> list = r.before;
    mergeBadRange(list, r.added);
    EXPECT_EQ(list, r.after) << r.name;
  }
}
