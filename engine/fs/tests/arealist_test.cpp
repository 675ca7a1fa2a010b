// Area-list utilities: printing, fitting target sizes, lookup by tag, and
// the path and pattern helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/enginelog.h"
#include "engine/fs/arealist.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "platform/text/stdio.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::CaptureStrm;

namespace {

AreaInfo area(u64 minSize, std::vector<u64> targets, u64 tag = 0) {
  AreaInfo a;
  a.currentSize = a.maxSize = a.maxRecommended = minSize * 2;
  a.minSize = minSize;
  a.tagId = tag;
  for (u64 t : targets) a.targetSizes.append(t);
  return a;
}

Ref<TList<AreaInfo>> listOf(std::vector<AreaInfo> areas) {
  Ref<TList<AreaInfo>> list = TList<AreaInfo>::create();
  for (auto& a : areas) list->append(a);
  return list;
}

std::vector<u64> targetsOf(const AreaInfo& a) {
  std::vector<u64> v;
  for (u32 i = 0; i < a.targetSizes.count(); ++i) v.push_back(a.targetSizes.at(i));
  return v;
}

std::string printed(Ref<TList<AreaInfo>> list) {
  Ref<StringPrinter> p = StringPrinter::create();
  AreaInfoList::print(list, p);
  return p->string()->str();
}

// Standard output of the process, captured for one test.
class StdOutCapture {
 public:
  StdOutCapture() : out_(CaptureStrm::create()) { StdIO::setStdOut(out_); }
  ~StdOutCapture() { StdIO::setStdOut(nullptr); }
  std::string text() const { return out_->text(); }

 private:
  Ref<CaptureStrm> out_;
};

// The engine log's lines of every level, captured for one test.
class EngineLogCapture {
 public:
  EngineLogCapture() : out_(CaptureStrm::create()), level_(EngineLog::instance()->level()) {
    EngineLog::instance()->setOutput(0, out_);
    EngineLog::instance()->setLevel(kLogTrace);
  }
  ~EngineLogCapture() {
    EngineLog::instance()->setLevel(level_);
    EngineLog::instance()->setOutput(0, Debug::out());
  }
  std::string text() const { return out_->text(); }

 private:
  Ref<CaptureStrm> out_;
  s32 level_;
};

}  // namespace

TEST(AreaInfoList, PrintsNullEmptyAndFilledLists) {
  EXPECT_EQ(printed(nullptr), "AreaInfoList not set\n");
  EXPECT_EQ(printed(TList<AreaInfo>::create()), "0 areas in the AreaInfoList:\n\n");

  AreaInfo boot = area(63, {});
  boot.currentSize = boot.maxSize = 63;
  boot.areaType = kAreaBoot;
  AreaInfo part = area(100, {300, 4000000000ull}, 63);
  part.areaType = kAreaPartition;
  AreaInfo gap = area(5, {5}, 9999);
  gap.areaType = kAreaGap;
  EXPECT_EQ(printed(listOf({boot, part, gap})),
            "3 areas in the AreaInfoList:\n"
            "\n"
            "Printing area information of area #0\n"
            "Current size: 63\nMinimum size: 63\nMaximum size: 63\nTag/ID: 0\nArea type: Boot area\n"
            "Target sizes: \n"
            "Printing area information of area #1\n"
            "Current size: 200\nMinimum size: 100\nMaximum size: 200\nTag/ID: 63\nArea type: Data partition\n"
            "Target sizes: 300 4000000000 \n"
            "Printing area information of area #2\n"
            "Current size: 10\nMinimum size: 5\nMaximum size: 10\nTag/ID: 9999\nArea type: Gap\n"
            "Target sizes: 5 \n");
}

TEST(AreaInfoList, UnknownAreaTypeLeavesItsLineOpen) {
  AreaInfo a = area(1, {2});
  a.areaType = 7;
  Ref<StringPrinter> p = StringPrinter::create();
  AreaInfo::print(a, p);
  EXPECT_NE(p->string()->str().find("Area type: Target sizes: 2 \n"), std::string::npos);
}

TEST(AreaInfoList, PrintToWritesTheSameTextIntoAStream) {
  Ref<TList<AreaInfo>> list = listOf({area(10, {20}, 1), area(30, {}, 2)});
  Ref<CaptureStrm> out = CaptureStrm::create();
  AreaInfoList::printTo(list, out);
  EXPECT_EQ(out->text(), printed(list));
}

TEST(AreaInfoList, FitTargetSizesLiftsToMinimumAndTakesTheDifferenceBack) {
  struct Case {
    std::vector<AreaInfo> areas;
    std::vector<std::vector<u64>> expected;
  } cases[] = {
      // The deficit of 20 comes out of the second area.
      {{area(100, {80}), area(50, {200})}, {{100}, {180}}},
      // Only 10 of the 20 can be given back; the rest stays uncovered.
      {{area(100, {80}), area(50, {60})}, {{100}, {50}}},
      // Givers in list order: the first one with room gives all it can.
      {{area(10, {30}), area(10, {30}), area(100, {70})}, {{10}, {20}, {100}}},
      // Each target index on its own; an area without that index is left out.
      {{area(100, {80, 150, 90}), area(50, {200}), area(20, {40, 10})},
       {{100, 140, 100}, {180}, {40, 20}}},
      // Nothing below the minimum: nothing changes.
      {{area(10, {10, 11}), area(0, {0, 5})}, {{10, 11}, {0, 5}}},
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    StdOutCapture out;
    EngineLogCapture log;
    Ref<TList<AreaInfo>> list = listOf(cases[c].areas);
    std::string before = printed(list);
    AreaInfoList::fitTargetSizes(list);
    EXPECT_NE(log.text().find(before), std::string::npos) << "the list is logged before it is fitted";
    EXPECT_EQ(out.text(), "") << "nothing goes to the program's output";
    ASSERT_EQ(list->count(), cases[c].expected.size());
    for (u32 i = 0; i < list->count(); ++i)
      EXPECT_EQ(targetsOf(list->get(i)), cases[c].expected[i]) << "case " << c << " area " << i;
  }
}

TEST(AreaInfoList, FitTargetSizesOfNullListDoesNothing) {
  StdOutCapture out;
  AreaInfoList::fitTargetSizes(nullptr);
  EXPECT_EQ(out.text(), "");
}

TEST(FindAreaById, FindsTheAreaWithThatTag) {
  Ref<TList<AreaInfo>> list = listOf({area(1, {}, 0), area(2, {}, 2048), area(3, {}, kAllOnes64)});
  AreaInfo out;
  ASSERT_TRUE(findAreaById(list, 2048, &out));
  EXPECT_EQ(out.minSize, 2u);
  ASSERT_TRUE(findAreaById(list, kAllOnes64, &out));
  EXPECT_EQ(out.minSize, 3u);
  EXPECT_FALSE(findAreaById(list, 63, &out));
  EXPECT_FALSE(findAreaById(nullptr, 0, &out));
  EXPECT_FALSE(findAreaById(list, 0, nullptr));
  EXPECT_FALSE(findAreaById(TList<AreaInfo>::create(), 0, &out));
}

TEST(SplitString, PiecesBetweenSeparatorsWithoutEmptyOnes) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"/Boot//BCD/", {"Boot", "BCD"}},
      {"Windows/System32/config/SYSTEM", {"Windows", "System32", "config", "SYSTEM"}},
      {"single", {"single"}},
      {"", {}},
      {"///", {}},
  };
  for (const auto& c : cases) {
    Ref<TList<Ref<String>>> pieces = splitString(String::create(c.text), '/');
    std::vector<std::string> got;
    for (const Ref<String>& s : *pieces) got.push_back(s->str());
    EXPECT_EQ(got, c.pieces) << c.text;
  }
  EXPECT_EQ(splitString(nullptr, '/')->count(), 0u);
}

TEST(WildcardMatch, StarsAnchorOnTheNextCharacter) {
  struct Case {
    const char* name;
    const char* pattern;
    bool caseSensitive;
    bool match;
  } cases[] = {
      {"pagefile.sys", "*.SYS", false, true},
      {"pagefile.sys", "*.SYS", true, false},
      {"pagefile.sys", "*.sys", true, true},
      {"acd", "a*b", true, false},
      {"abc", "abc*", true, true},  // a trailing star matches the empty rest
      {"abc", "abc**", true, true},
      {"ab", "abc", true, false},
      {"abcd", "abc", true, false},
      {"abc", "abc", true, true},
      {"ABC", "abc", false, true},
      {"anything", "*", true, true},
      {"", "*", true, true},
      {"", "", true, true},
      {"x", "", true, false},
      {"", "x", true, false},
      {"hiberfil.sys", "h*l.sys", true, true},
      {"a.b.c", "a**.b.c", true, true},  // a run of stars is one star
      // No backtracking: the star stops at the first "." and "b" is not "c".
      {"a.b.c", "*.c", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcardMatch(String::create(c.name), String::create(c.pattern), c.caseSensitive), c.match)
        << '"' << c.name << "\" against \"" << c.pattern << '"' << (c.caseSensitive ? " (case)" : "");
  EXPECT_FALSE(wildcardMatch(nullptr, String::create("*"), true));
  EXPECT_FALSE(wildcardMatch(String::create("a"), nullptr, true));
}

// The fit strategy over a boot area, partitions and the space between and
// behind them. Sizes are sectors; each partition keeps 10 free for its
// layout.
TEST(AreaInfoList, FitToTargetsShrinksPartitionsByTheirSlackAndLeavesGapsOut) {
  auto plain = [](u32 type, u64 tag, u64 size) {
    AreaInfo a;
    a.currentSize = a.maxSize = a.maxRecommended = size;
    a.minSize = type == kAreaGap && tag != 0 ? 0 : size;
    a.areaType = type;
    a.tagId = tag;
    return a;
  };
  auto partition = [](u64 tag, u64 minSize, u64 current) {
    AreaInfo a;
    a.minSize = minSize;
    a.currentSize = current;
    a.maxSize = a.maxRecommended = 1000000;
    a.areaType = kAreaPartition;
    a.tagId = tag;
    return a;
  };
  // Boot area 100; partitions of 400 (min 100) and 200 (min 100): slacks of
  // 300 and 100; a gap of 50 and 2000 trailing sectors need no room.
  const std::vector<AreaInfo> drive = {plain(kAreaBoot, 0, 100), partition(100, 100, 400), plain(kAreaGap, 500, 50),
                                       partition(550, 100, 200), plain(kAreaGap, 750, 2000)};
  struct Case {
    const char* what;
    std::vector<u64> targets;
    bool fits;
    std::vector<std::vector<u64>> sizes;  // per area, per target
  } cases[] = {
      {"room for the current sizes: nothing shrinks", {720}, true, {{100}, {400}, {0}, {200}, {0}}},
      // 100 must go: 75 from the first (3/4 of the slack), 25 from the second.
      {"a cut shared by slack", {620}, true, {{100}, {325}, {0}, {175}, {0}}},
      {"exactly the minimum sizes", {320}, true, {{100}, {100}, {0}, {100}, {0}}},
      {"below the minimum sizes: they stay, and it does not fit", {300}, false, {{100}, {100}, {0}, {100}, {0}}},
      {"each target on its own", {2750, 620}, true, {{100, 100}, {400, 325}, {0, 0}, {200, 175}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<TList<AreaInfo>> list = listOf(drive);
    EXPECT_EQ(AreaInfoList::fitToTargets(list, c.targets, 10), c.fits);
    for (u32 i = 0; i < list->count(); ++i) EXPECT_EQ(targetsOf(list->get(i)), c.sizes[i]) << "area " << i;
  }
  // A gap that starts at sector 0 holds the table: it keeps its size.
  Ref<TList<AreaInfo>> front = listOf({plain(kAreaGap, 0, 64), partition(64, 10, 100)});
  EXPECT_TRUE(AreaInfoList::fitToTargets(front, {200}, 0));
  EXPECT_EQ(targetsOf(front->get(0)), std::vector<u64>{64});
}
