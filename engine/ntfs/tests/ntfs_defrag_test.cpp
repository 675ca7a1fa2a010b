// The NTFS defragmenting provider's map, its stored form, and the volumes
// it refuses to move.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/le.h"
#include "engine/ntfs/ntfsdefrag.h"
#include "engine/ntfs/tests/ntfs_testutil.h"
#include "fuzz/fuzz_streams.h"

using namespace Orvane14;
using namespace Orvane14::ntfsmodel;
using namespace ntfstest;

namespace {

constexpr s64 kNot = OffsetProvider::kNotCopied;

struct E {
  u64 source, count;
  s64 delta;
};

std::vector<u8> stored(u64 limit, u32 spc, u64 end, const std::vector<E>& entries, const std::vector<u32>& records) {
  std::vector<u8> b(21);
  b[0] = 1;
  le::put64(b.data() + 1, limit);
  le::put32(b.data() + 9, spc);
  le::put64(b.data() + 13, end);
  auto put = [&](u64 v, u32 bytes) {
    const size_t at = b.size();
    b.resize(at + bytes);
    if (bytes == 8) le::put64(b.data() + at, v);
    else le::put32(b.data() + at, static_cast<u32>(v));
  };
  put(entries.size(), 4);
  for (const E& e : entries) {
    put(e.source, 8);
    put(e.count, 8);
    put(static_cast<u64>(e.delta), 8);
  }
  put(records.size(), 4);
  for (u32 r : records) put(r, 4);
  return b;
}

Ref<NtfsDefragOffsetProvider> loaded(const std::vector<u8>& bytes, bool* ok = nullptr) {
  Ref<NtfsDefragOffsetProvider> p = NtfsDefragOffsetProvider::createEmpty();
  Ref<fuzzing::BytesIn> in(new fuzzing::BytesIn(bytes.data(), bytes.size(), 5));
  const bool done = p->load(in);
  if (ok) *ok = done;
  return p;
}

}  // namespace

TEST(NtfsDefragProvider, MapAnswers) {
  // Clusters of 8 sectors: 100..102 move down to 10..12, 200 is not
  // copied; the size limit is 1000 sectors.
  Ref<NtfsDefragOffsetProvider> p = loaded(stored(90, 8, 90, {{100, 3, -90}, {200, 1, kNot}}, {5}));
  p->setSectorLimit(1000);
  struct {
    u64 sector;
    s64 delta;
    u64 count;
  } cases[] = {
      {0, 0, 80},            // in place up to the moved data's target
      {80, kNot, 24},        // moved data lands on clusters 10..12: not copied in place
      {104, 0, 696},         // in place up to the first entry
      {800, -720, 24},       // the entry itself
      {805, -720, 19},
      {824, 0, 176},         // up to the size limit
      {999, 0, 1},           // the target's last sector
      {1000, kNot, 600},     // past the target's end nothing is copied in place
      {1600, kNot, 8},       // the entry not copied
      {1608, kNot, kAllOnes64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sector);
    OffsetMapping m = p->map(c.sector);
    EXPECT_EQ(m.delta, c.delta);
    EXPECT_EQ(m.count, c.count);
  }
  // Without a limit and without entries: every sector in place.
  Ref<NtfsDefragOffsetProvider> empty = NtfsDefragOffsetProvider::createEmpty();
  EXPECT_EQ(empty->map(12345).delta, 0);
  EXPECT_EQ(empty->map(12345).count, kAllOnes64);
  // Three runs that move to one place become one run.
  NtfsRunVector runs, moved;
  Ref<NtfsDefragOffsetProvider> q = loaded(stored(9, 1, 9, {{20, 2, -20}, {30, 3, -28}, {40, 1, -35}}, {}));
  runs.append(20, 2, false);
  runs.append(0, 4, true);
  runs.append(30, 3, false);
  runs.append(40, 1, false);
  q->translate(runs, &moved);
  ASSERT_EQ(moved.count(), 3u);
  // Copies: the packed fields cannot be bound to references.
  const u64 lcn0 = moved.at(0).lcn, length0 = moved.at(0).length, lcn2 = moved.at(2).lcn, length2 = moved.at(2).length;
  const bool sparse1 = moved.at(1).sparse;
  EXPECT_EQ(lcn0, 0u);
  EXPECT_EQ(length0, 2u);
  EXPECT_TRUE(sparse1);
  EXPECT_EQ(lcn2, 2u);
  EXPECT_EQ(length2, 4u);
}

TEST(NtfsDefragProvider, StoredFormLoadsBackOrIsRefused) {
  const std::vector<u8> good = stored(999, 8, 1234, {{100, 3, -90}, {200, 1, kNot}}, {5, 9});
  Ref<NtfsDefragOffsetProvider> p = loaded(good);
  p->setSectorLimit(777);
  Ref<fuzzing::BytesOut> out(new fuzzing::BytesOut());
  ASSERT_TRUE(p->save(out));
  EXPECT_EQ(out->bytes, good);
  bool ok = false;
  Ref<NtfsDefragOffsetProvider> back = loaded(out->bytes, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back->clusterLimit(), 999u);
  EXPECT_EQ(back->endCluster(), 1234u);
  EXPECT_EQ(back->sectorsPerCluster(), 8u);
  EXPECT_EQ(back->entries().size(), 2u);
  EXPECT_EQ(back->movedRecords(), (std::set<u32>{5, 9}));
  EXPECT_EQ(back->sizeLimit(), 0u);
  EXPECT_EQ(back->requiredSectors(), 1235u * 8);

  std::vector<u8> shortCount(good.begin(), good.begin() + 23);
  const std::vector<u8> refused[] = {
      shortCount,
      std::vector<u8>(good.begin(), good.end() - 1),                       // a short record number
      stored(0, 3, 0, {}, {}),                                             // 3 sectors per cluster
      stored(0, 8, 0, {{100, 3, 0}, {101, 1, 0}}, {}),                     // entries overlap
      stored(0, 8, 0, {{100, 3, -50}, {200, 3, -151}}, {}),                // targets overlap
      stored(0, 8, 0, {{100, 3, -101}}, {}),                               // a target before cluster 0
      stored(0, 8, 0, {{kAllOnes64 - 1, 3, 0}}, {}),                       // past every volume
      stored(0, 8, 0, {}, {9, 5}),                                         // records not ascending
  };
  for (const std::vector<u8>& bytes : refused) {
    Ref<NtfsDefragOffsetProvider> keep = loaded(good);
    Ref<fuzzing::BytesIn> in(new fuzzing::BytesIn(bytes.data(), bytes.size(), 7));
    EXPECT_FALSE(keep->load(in));
    EXPECT_EQ(keep->entries().size(), 2u);  // left as it was
  }
}

// A record in use that cannot be read may own clusters that moved data
// would overwrite: such a volume gets no provider, and is copied in place.
TEST(NtfsDefragProvider, VolumeWithAnUnreadableRecordIsNotMoved) {
  testsupport::TempDir dir;
  const std::string image = dir.file("v.img");
  ASSERT_TRUE(buildVolume(image, {512, 4096, false, 16u << 20, false}));
  Ref<MemBlockDev> dev = loadDevice(image, 512);
  Ref<NtfsVolume> v = openNtfsVolume(dev);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->createOffsetProvider(0, dev->blockCount()));
  // Record 64, the first file's, loses its signature.
  const u32 rb = v->geometry()->recordBytes();
  const u64 at = v->mft()->dataStream()->runs().vcnToLcn(64ull * rb / 4096) * 4096 + (64ull * rb) % 4096;
  ASSERT_EQ(std::memcmp(dev->bytes() + at, "FILE", 4), 0);
  std::memcpy(dev->bytes() + at, "BAAD", 4);
  Ref<NtfsVolume> damaged = openNtfsVolume(dev);
  ASSERT_TRUE(damaged);
  EXPECT_FALSE(damaged->createOffsetProvider(0, dev->blockCount()));
  EXPECT_FALSE(damaged->createOffsetProvider(dev->blockCount() / 2, dev->blockCount() / 2));
  EXPECT_NE(damaged->shrinkRefusal()->str().find("cannot be read: 40"), std::string::npos)
      << damaged->shrinkRefusal()->str();
  // Nothing moves, so the smallest size holds the last used cluster where
  // it is: never less than the used clusters need once moved.
  u64 movable = 0, pinned = 0;
  ASSERT_TRUE(v->getSizes(&movable, nullptr, nullptr));
  ASSERT_TRUE(damaged->getSizes(&pinned, nullptr, nullptr));
  EXPECT_GE(pinned, movable);
  if (pinned < damaged->sizeSectors()) {
    EXPECT_TRUE(damaged->createOffsetProvider(pinned, pinned));
  }
  EXPECT_FALSE(damaged->createOffsetProvider(pinned - 8, pinned - 8));
}

// A volume marked dirty replays its log, which names clusters, on the next
// mount: nothing on it moves, so it shrinks only down to its last used
// cluster, and the reason says so.
TEST(NtfsDefragProvider, DirtyVolumeMovesNothing) {
  testsupport::TempDir dir;
  const std::string image = dir.file("v.img");
  ASSERT_TRUE(buildVolume(image, {512, 4096, false, 16u << 20, true}));
  Ref<MemBlockDev> dev = loadDevice(image, 512);
  Ref<NtfsVolume> clean = openNtfsVolume(dev);
  ASSERT_TRUE(clean);
  u64 movable = 0;
  ASSERT_TRUE(clean->getSizes(&movable, nullptr, nullptr));
  Ref<MftRecord> r3 = clean->mft()->readRecord(ntfs::kRecordVolume);
  ASSERT_TRUE(r3);
  bool marked = false;
  for (u32 k = 0; k < r3->attributes().size(); ++k) {
    const Ref<NtfsAttribute>& a = r3->attributes()[k];
    if (a->type() != ntfs::kAttrVolumeInformation || !a->isResident()) continue;
    std::vector<u8> bytes = a->bytes();
    const u32 flags = le::get16(bytes.data() + ntfs::attr::kValueOffset) + 10u;
    ASSERT_LT(flags + 2, bytes.size());
    le::put16(bytes.data() + flags, static_cast<u16>(le::get16(bytes.data() + flags) | 1));
    Ref<NtfsAttribute> dirty = NtfsAttribute::create(clean->geometry(), bytes.data(), static_cast<u32>(bytes.size()));
    ASSERT_TRUE(dirty);
    r3->replace(k, dirty);
    marked = true;
  }
  ASSERT_TRUE(marked);
  ASSERT_TRUE(clean->mft()->writeRecord(ntfs::kRecordVolume, *r3));

  Ref<NtfsVolume> v = openNtfsVolume(dev);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->isDirty());
  u64 minSize = 0;
  ASSERT_TRUE(v->getSizes(&minSize, nullptr, nullptr));
  EXPECT_GT(minSize, movable);
  EXPECT_LT(minSize, v->sizeSectors());
  const u32 spc = v->geometry()->sectorsPerCluster();
  EXPECT_FALSE(v->createOffsetProvider(minSize - spc, minSize - spc));
  EXPECT_NE(v->shrinkRefusal()->str().find("dirty"), std::string::npos) << v->shrinkRefusal()->str();
  EXPECT_FALSE(v->createOffsetProvider(0, v->sizeSectors()));
  Ref<NtfsDefragOffsetProvider> p = refCast<NtfsDefragOffsetProvider>(v->createOffsetProvider(minSize, minSize));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->movedRecords().empty());
  for (const auto& [source, e] : p->entries()) EXPECT_EQ(e.delta, OffsetProvider::kNotCopied) << source;
}

// A boot sector that counts far more clusters than the device holds: no
// scheme, and nothing to give up, without a map of clusters that do not
// exist (one of 2^45 clusters would be terabytes).
TEST(NtfsDefragProvider, VolumeLargerThanItsDeviceIsNotMoved) {
  testsupport::TempDir dir;
  const std::string image = dir.file("v.img");
  ASSERT_TRUE(buildVolume(image, {512, 4096, false, 16u << 20, false}));
  Ref<MemBlockDev> dev = loadDevice(image, 512);
  le::put64(dev->bytes() + ntfs::boot::kTotalSectors, (u64{1} << 48) - 8);
  Ref<NtfsVolume> v = openNtfsVolume(dev);
  ASSERT_TRUE(v);
  ASSERT_GT(v->sizeSectors(), dev->blockCount());
  u64 minSize = 0;
  ASSERT_TRUE(v->getSizes(&minSize, nullptr, nullptr));
  EXPECT_EQ(minSize, v->sizeSectors());
  EXPECT_FALSE(v->createOffsetProvider(0, dev->blockCount()));
  EXPECT_FALSE(v->createOffsetProvider(dev->blockCount() / 2, dev->blockCount() / 2));
  EXPECT_NE(v->shrinkRefusal()->str().find("past its device"), std::string::npos) << v->shrinkRefusal()->str();
}
