// The enumerators of stored ranges: a minus b over a table of cases, the
// range vector's normalisation and file runs, and the list enumerator.
#include <gtest/gtest.h>

#include "engine/enginelog.h"
#include "imaging/tasks/areaenumerators.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

// Collects what the enumerator gives until it answers false. The limit of 100 ranges turns an
// enumerator that never ends into a failed comparison instead of a test that hangs.
std::vector<std::pair<u64, u64>> drain(AreaEnumerator& e) {
  std::vector<std::pair<u64, u64>> out;
  BlockArea a;
  while (e.next(&a) && out.size() < 100) out.push_back({a.first, a.last});
  return out;
}

// Both ends of a pair are inclusive. The order is kept as given, since some tests depend on
// unsorted or overlapping input.
RangeVector ranges(std::initializer_list<std::pair<u64, u64>> list) {
  RangeVector v;
  for (auto [f, l] : list) v.push_back({f, l});
  return v;
}

// An enumerator with a gap setting of its own.
class GapEnumerator : public AreaEnumerator {
 public:
  explicit GapEnumerator(u32 gap) : gap_(gap) {}
  bool next(BlockArea*) override { return false; }
  void reset(bool) override {}
  u32 maxGap() override { return gap_; }
  void setMaxGap(u32 g) override { gap_ = g; }
  // Public so that a test can read what setMaxGap passed on.
  u32 gap_;
};

TEST(MinusEnumerator, CutsTheSecondOutOfTheFirst) {
  using R = std::vector<std::pair<u64, u64>>;
  // All ends are inclusive, so a cut leaves the neighbours of the hole: 0..999 without 100..199
  // and 500..599 is 0..99, 200..499 and 600..999.
  struct Case {
    const char* what;
    RangeVector a, b;
    R expected;
  } cases[] = {
      {"two holes", ranges({{0, 999}}), ranges({{100, 199}, {500, 599}}), R{{0, 99}, {200, 499}, {600, 999}}},
      {"first dropped whole", ranges({{0, 99}, {200, 299}}), ranges({{0, 150}}), R{{200, 299}}},
      {"b empty", ranges({{5, 9}, {20, 30}}), ranges({}), R{{5, 9}, {20, 30}}},
      {"a empty", ranges({}), ranges({{0, 10}}), R{}},
      {"touching the end", ranges({{10, 20}}), ranges({{20, 40}}), R{{10, 19}}},
      {"touching the start", ranges({{10, 20}}), ranges({{0, 10}}), R{{11, 20}}},
      {"one hole over two ranges", ranges({{0, 9}, {20, 29}}), ranges({{5, 24}}), R{{0, 4}, {25, 29}}},
      {"b before and after", ranges({{100, 200}}), ranges({{0, 10}, {300, 400}}), R{{100, 200}}},
      {"many holes in one", ranges({{0, 20}}), ranges({{2, 3}, {5, 5}, {7, 20}}), R{{0, 1}, {4, 4}, {6, 6}}},
      {"up to the last sector", ranges({{0, kAllOnes64 - 1}}), ranges({{1, kAllOnes64 - 1}}), R{{0, 0}}},
  };
  for (const Case& c : cases) {
    Ref<MinusEnumerator> m = MinusEnumerator::create(VectorAreaEnumerator::create(c.a), VectorAreaEnumerator::create(c.b));
    ASSERT_TRUE(m);
    EXPECT_EQ(drain(*m), c.expected) << c.what;
    // Both inputs were drained above, so the second pass gives the same ranges only if reset
    // reaches a and b alike.
    m->reset(true);
    EXPECT_EQ(drain(*m), c.expected) << c.what << " after reset";
  }
}

TEST(MinusEnumerator, OutOfOrderInputIsLoggedNotLooped) {
  auto capture = testsupport::CaptureStrm::create();
  EngineLog::instance()->setOutput(0, capture);
  Ref<MinusEnumerator> m = MinusEnumerator::create(VectorAreaEnumerator::create(ranges({{50, 60}, {10, 20}})),
                                                   VectorAreaEnumerator::create(ranges({{55, 56}})));
  auto got = drain(*m);
  // The log is a shared instance, so the capture is detached before the checks and later tests do
  // not write into it.
  EngineLog::instance()->setOutput(0, nullptr);
  // 55..56 cuts 50..60 into 50..54 and 57..60. The range that steps back, 10..20, still comes out
  // whole after them.
  EXPECT_EQ(got, (std::vector<std::pair<u64, u64>>{{50, 54}, {57, 60}, {10, 20}}));
  EXPECT_NE(capture->text().find("MinusEnumerator crappy"), std::string::npos);
}

TEST(MinusEnumerator, GapIsTheSmallerAndIsPassedOn) {
  Ref<GapEnumerator> fs(new GapEnumerator(256));
  Ref<MinusEnumerator> m = MinusEnumerator::create(fs, VectorAreaEnumerator::create({}));
  // The first input allows 256, so the 0 comes from the vector enumerator: the smaller gap wins.
  EXPECT_EQ(m->maxGap(), 0u);
  Ref<GapEnumerator> other(new GapEnumerator(16));
  m = MinusEnumerator::create(fs, other);
  EXPECT_EQ(m->maxGap(), 16u);
  // Has to reach both inputs, which the test still holds through fs and other.
  m->setMaxGap(4);
  EXPECT_EQ(fs->gap_, 4u);
  EXPECT_EQ(other->gap_, 4u);
  EXPECT_FALSE(MinusEnumerator::create(nullptr, fs));
}

TEST(RangeVector, NormaliseAndFileRuns) {
  // Sorted, 0..5 and 6..8 touch and become 0..8. Block 9 is missing, so 10..20 stays apart, and it
  // swallows 12..15. The total is 9 + 11 = 20.
  RangeVector v = ranges({{10, 20}, {0, 5}, {6, 8}, {12, 15}});
  normalizeRanges(v);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].first, 0u);
  EXPECT_EQ(v[0].last, 8u);
  EXPECT_EQ(v[1].first, 10u);
  EXPECT_EQ(v[1].last, 20u);
  EXPECT_EQ(totalRangeLength(v), 20u);

  appendFileRanges(v, nullptr);
  EXPECT_EQ(v.size(), 2u);
  // Runs are a first sector and a count, unlike the first and last of a range: {200, 10} ends at
  // 209.
  std::vector<FileRun> runs{{21, 4}, {100, 0}, {kAllOnes64 - 1, 5}, {200, 10}};
  appendFileRanges(v, &runs);
  ASSERT_EQ(v.size(), 3u);  // [21,24] joins [10,20]; the empty and the wrapping runs are dropped
  EXPECT_EQ(v[1].last, 24u);
  EXPECT_EQ(v[2].first, 200u);
  EXPECT_EQ(v[2].last, 209u);

  // The first range already reaches the highest end used here and contains the other two, so
  // merging must cope with that end and leave one range.
  RangeVector top = ranges({{0, kAllOnes64 - 1}, {5, 10}, {kAllOnes64 - 1, kAllOnes64 - 1}});
  normalizeRanges(top);
  EXPECT_EQ(top.size(), 1u);
}

TEST(ListAreaEnumerator, WalksItsCopyWithTags) {
  std::vector<BadRange> list{{30, 39, 7, 8}, {5, 6, 1, 2}};
  Ref<ListAreaEnumerator> e = ListAreaEnumerator::create(list);
  // Emptying the source list shows that the enumerator does not read from it.
  list.clear();
  BlockArea a;
  ASSERT_TRUE(e->next(&a));
  EXPECT_EQ(a.first, 30u);
  EXPECT_EQ(e->lastTag(), 7u);
  EXPECT_EQ(e->lastTag2(), 8u);
  ASSERT_TRUE(e->next(&a));
  EXPECT_EQ(a.last, 6u);
  EXPECT_FALSE(e->next(&a));
  EXPECT_EQ(a.last, 6u);  // unchanged at the end
  e->reset(false);
  EXPECT_EQ(drain(*e).size(), 2u);
  // 30..39 and 5..6 are 10 + 2 sectors.
  EXPECT_EQ(totalRangeLength(e->ranges()), 12u);
  EXPECT_EQ(e->maxGap(), 0u);
}

}  // namespace
