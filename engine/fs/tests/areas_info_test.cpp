// AreaInfo as a value: copies own their arrays, equality leaves out the
// tag and the block size, and reading past a target-size vector is a stop.
#include <gtest/gtest.h>

#include "engine/fs/areainfo.h"

using namespace Orvane14;

namespace {

// Each value here differs from the one the equality table below writes, so each change there is a
// real one: tagId 2048 becomes 63, the target 1500 becomes 1499, the last volume-id byte 4 becomes
// 0.
AreaInfo sample() {
  AreaInfo a;
  a.currentSize = 1000;
  a.minSize = 100;
  a.maxSize = 5000;
  a.maxRecommended = 4000;
  a.label = String::create("DATA");
  const u8 id[4] = {1, 2, 3, 4};
  a.volumeId = ByteVector(id, 4);
  a.flags = kAreaFlagActive;
  a.fileSystemName = String::create("FAT32");
  a.tagId = 2048;
  a.targetSizes.append(1500);
  a.areaType = kAreaPartition;
  a.blockSize = 512;
  return a;
}

}  // namespace

TEST(AreaInfo, EmptyAreaHasNoSizesTextsOrTargets) {
  AreaInfo a;
  EXPECT_EQ(a.currentSize + a.minSize + a.maxSize + a.maxRecommended, 0u);
  EXPECT_FALSE(a.label);
  EXPECT_FALSE(a.fileSystemName);
  EXPECT_EQ(a.targetSizes.count(), 0u);
  EXPECT_EQ(a.volumeId.count(), 0u);
}

TEST(AreaInfo, CopiesDuplicateTheArraysAndShareTheStrings) {
  AreaInfo a = sample();
  AreaInfo b = a;
  EXPECT_TRUE(a == b);
  // Comparing two Refs asks whether they hold the same String object, not whether the texts match;
  // the table below counts an equal "DATA" in another string as a difference.
  EXPECT_TRUE(b.label == a.label);
  b.targetSizes.set(0, 1);
  b.volumeId.set(0, 9);
  // The writes went through b alone. If the copy shared its arrays, a would now read 1 and 9 here,
  // and the two would still compare equal.
  EXPECT_EQ(a.targetSizes.at(0), 1500u);
  EXPECT_EQ(a.volumeId.at(0), 1u);
  EXPECT_FALSE(a == b);
}

TEST(AreaInfo, EqualityComparesEveryFieldButTagAndBlockSize) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, which is what lets them convert to this plain function pointer.
    void (*change)(AreaInfo&);
    bool equal;
  } cases[] = {
      {"tag", [](AreaInfo& a) { a.tagId = 63; }, true},
      {"block size", [](AreaInfo& a) { a.blockSize = 4096; }, true},
      {"current size", [](AreaInfo& a) { a.currentSize += 1; }, false},
      {"minimum", [](AreaInfo& a) { a.minSize += 1; }, false},
      {"maximum", [](AreaInfo& a) { a.maxSize += 1; }, false},
      {"recommended maximum", [](AreaInfo& a) { a.maxRecommended += 1; }, false},
      {"an equal label in another string", [](AreaInfo& a) { a.label = String::create("DATA"); }, false},
      {"a volume-id byte", [](AreaInfo& a) { a.volumeId.set(3, 0); }, false},
      {"a shorter volume id", [](AreaInfo& a) { a.volumeId.resize(3); }, false},
      {"flags", [](AreaInfo& a) { a.flags = 0; }, false},
      {"file-system name", [](AreaInfo& a) { a.fileSystemName = nullptr; }, false},
      {"a target size", [](AreaInfo& a) { a.targetSizes.set(0, 1499); }, false},
      {"one more target", [](AreaInfo& a) { a.targetSizes.append(1500); }, false},
      {"area type", [](AreaInfo& a) { a.areaType = kAreaGap; }, false},
  };
  AreaInfo base = sample();
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so changes do not add up. This relies on copies owning
    // their arrays: otherwise the set() and append() cases would alter base as well.
    AreaInfo other = base;
    c.change(other);
    EXPECT_EQ(base == other, c.equal) << c.what;
  }
}

TEST(SizeVectorDeathTest, ReadingPastTheCountEndsTheProcess) {
  SizeVector v;
  v.append(7);
  EXPECT_EQ(v.at(0), 7u);
  // With one element, index 1 equals the count and is the first one out of range. The call runs in
  // a child process, so the exit with code 1 does not end the test run.
  EXPECT_EXIT(v.at(1), ::testing::ExitedWithCode(1), "");
}
