// Loopback devices on their three places: where each sector lands in the
// chain of sector files, the file sizes a write leaves, reads that answer
// only what the files hold, read-only devices, and the failure listener on
// files that cannot be made and on short writes. FAT places are judged by
// mtools and fsck.fat -n, host places by the host's own view.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imaging/tests/places_testutil.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;
using placetest::TestPlace;
using testsupport::run;
using testsupport::shellQuote;

namespace {

constexpr u32 kS = 512;
constexpr u64 kFullFile = 0x7FFFFFFF;

std::string pattern(u64 firstSector, u32 count) {
  std::string s(u64{count} * kS, '\0');
  for (u32 i = 0; i < count; ++i) {
    for (u32 b = 0; b < kS; b += 8) {
      u64 v = (firstSector + i) * 0x9E3779B97F4A7C15ull + b;
      std::memcpy(&s[u64{i} * kS + b], &v, 8);
    }
  }
  return s;
}

// Equal bytes, without printing kilobytes of them when they differ.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << (got == "<missing>" ? std::string("missing") : std::to_string(got.size()) + " bytes")
                                       << ", want " << want.size() << ", first difference at byte " << at;
}

class Recorder : public SettingsErrorSink {
 public:
  static Ref<Recorder> create() { return Ref<Recorder>(new Recorder()); }
  bool onSettingsError(s32 code) override {
    codes.push_back(code);
    if (code == LoopbackBlockDev::kTargetWaiting) return onWait && onWait();
    return code >= 0;
  }
  std::vector<s32> codes;
  std::function<bool()> onWait;
};

class LoopbackPlaces : public ::testing::TestWithParam<const char*> {};

// The chain of sector files, with a small file size so that every rule
// shows on a small volume.
TEST_P(LoopbackPlaces, SectorsLandInTheirFiles) {
  TestPlace place(GetParam());
  ASSERT_TRUE(place.mkdir("img"));
  struct Write {
    u64 sector;
    u32 count;
  };
  // 16 sectors per file: sector 10..49 spans data, data.1, data.2 and data.3;
  // sector 170 lies in data.A (hexadecimal suffix, as the part files have).
  const std::vector<Write> writes = {{10, 40}, {170, 2}};
  {
    Ref<LoopbackBlockDev> dev = place.loopback("img/data", 16 * kS, true);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->blockSize(), kS);
    EXPECT_EQ(dev->blockCount(), 0xFFFFFFFFu);
    dev->setReportedBlockCount(200);
    EXPECT_EQ(dev->blockCount(), 200u);
    EXPECT_EQ(dev->deviceText()->str(), place.devicePath("img/data")->str());
    for (const Write& w : writes) {
      const std::string data = pattern(w.sector, w.count);
      ASSERT_EQ(dev->write(w.sector, w.count, data.data()), w.count);
    }
    // Read back across file boundaries through the registered memory.
    Ref<PMem> mem = PMem::create(0x10000);
    ASSERT_TRUE(dev->setDmaMemory(mem));
    ASSERT_EQ(dev->readDma(10, 40, 0x1000), 40u);
    EXPECT_TRUE(sameBytes(std::string(reinterpret_cast<char*>(mem->addr(0x1000)), 40 * kS), pattern(10, 40)));
    EXPECT_EQ(dev->readDma(0, 200, 0x1000), 0u);  // does not fit the memory
    ASSERT_TRUE(dev->flush());
  }
  const std::string zeros(10 * kS, '\0');
  EXPECT_TRUE(sameBytes(place.cat("img/data"), zeros + pattern(10, 6)));
  EXPECT_TRUE(sameBytes(place.cat("img/data.1"), pattern(16, 16)));
  EXPECT_TRUE(sameBytes(place.cat("img/data.2"), pattern(32, 16)));
  EXPECT_TRUE(sameBytes(place.cat("img/data.3"), pattern(48, 2)));
  EXPECT_TRUE(sameBytes(place.cat("img/data.A"), std::string(10 * kS, '\0') + pattern(170, 2)));
  EXPECT_EQ(place.cat("img/data.4"), "<missing>");
  EXPECT_TRUE(place.check());
}

// A write of 8 sectors at sector 100 into a new file leaves it 55,296 bytes
// long, zeros before byte 51,200.
TEST_P(LoopbackPlaces, WriteIntoANewFileFillsTheGapWithZeros) {
  TestPlace place(GetParam());
  ASSERT_TRUE(place.mkdir("img"));
  {
    Ref<LoopbackBlockDev> dev = place.loopback("img/data", kFullFile, true);
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->write(100, 8, pattern(100, 8).data()), 8u);
  }
  const std::string bytes = place.cat("img/data");
  ASSERT_EQ(bytes.size(), 55296u);
  EXPECT_TRUE(sameBytes(bytes, std::string(51200, '\0') + pattern(100, 8)));
  EXPECT_TRUE(place.check());
}

// A read answers the sectors the files hold and leaves the rest of the
// buffer alone: a missing file, a file that ends early, and a file index
// past the last one all end it there.
TEST_P(LoopbackPlaces, ReadsAnswerOnlyWhatTheFilesHold) {
  TestPlace place(GetParam());
  ASSERT_TRUE(place.mkdir("img"));
  Ref<LoopbackBlockDev> dev = place.loopback("img/data", 16 * kS, true);
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->write(0, 16, pattern(0, 16).data()), 16u);  // data, full
  ASSERT_EQ(dev->write(32, 3, pattern(32, 3).data()), 3u);   // data.2, three sectors
  struct Case {
    u64 sector;
    u32 count;
    u32 expected;
  };
  const std::vector<Case> cases = {
      {0, 16, 16},   // one whole file
      {8, 20, 8},    // runs into data.1, which is missing
      {16, 4, 0},    // data.1 never written
      {32, 8, 3},    // data.2 ends after three sectors
      {48, 1, 0},    // data.3 never written
      {kAllOnes64 - 1, 4, 0},  // the request wraps around
      {5, 0, 0},
  };
  for (const Case& c : cases) {
    std::string buf(u64{c.count} * kS + 1, '\x5A');
    EXPECT_EQ(dev->read(c.sector, c.count, buf.data()), c.expected) << c.sector << "+" << c.count;
    EXPECT_TRUE(sameBytes(buf.substr(0, u64{c.expected} * kS), pattern(c.sector, c.expected))) << c.sector;
    EXPECT_TRUE(sameBytes(buf.substr(u64{c.expected} * kS), std::string(u64{c.count - c.expected} * kS + 1, 0x5A)))
        << "stale bytes left as they were at " << c.sector;
  }
}

TEST_P(LoopbackPlaces, ReadOnlyDeviceWritesNothing) {
  TestPlace place(GetParam());
  ASSERT_TRUE(place.mkdir("img"));
  {
    Ref<LoopbackBlockDev> dev = place.loopback("img/data", kFullFile, false);
    ASSERT_TRUE(dev);
    EXPECT_FALSE(dev->writable());
    EXPECT_EQ(dev->write(0, 1, pattern(0, 1).data()), 0u);
    Ref<PMem> mem = PMem::create(0x1000);
    dev->setDmaMemory(mem);
    EXPECT_EQ(dev->writeDma(0, 1, 0), 0u);
  }
  EXPECT_EQ(place.cat("img/data"), "<missing>");
  EXPECT_TRUE(place.check());
}

// A file that cannot be made tells the listener the set-up failure and
// ends the write with what was written before it.
TEST_P(LoopbackPlaces, FileThatCannotBeMadeIsReported) {
  TestPlace place(GetParam());
  ASSERT_TRUE(place.put("blocker", "a plain file"));
  ASSERT_TRUE(place.mkdir("img"));
  Ref<Recorder> listener = Recorder::create();
  {
    // Under a plain file nothing can be made.
    Ref<LoopbackBlockDev> dev = place.loopback("blocker/data", 16 * kS, true);
    ASSERT_TRUE(dev);
    dev->setFailureListener(listener);
    EXPECT_EQ(dev->write(0, 4, pattern(0, 4).data()), 0u);
  }
  EXPECT_EQ(listener->codes, std::vector<s32>{LoopbackBlockDev::kCannotOpen});
  EXPECT_EQ(place.cat("blocker"), "a plain file");
  EXPECT_TRUE(place.check());
}

INSTANTIATE_TEST_SUITE_P(Places, LoopbackPlaces, ::testing::ValuesIn(placetest::kPlaceKinds));

// The handle variants make the missing directories of the path.
TEST(Loopback, HandleVariantsMakeMissingDirectories) {
  for (const char* kind : {"hostfs", "w32"}) {
    TestPlace place(kind);
    {
      Ref<LoopbackBlockDev> dev = place.loopback("Vortaly Images/disk.img/data", 16 * kS, true);
      ASSERT_TRUE(dev);
      ASSERT_EQ(dev->write(14, 4, pattern(14, 4).data()), 4u) << kind;
    }
    EXPECT_TRUE(sameBytes(place.cat("Vortaly Images/disk.img/data.1"), pattern(16, 2))) << kind;
  }
}

// Sector files of the real size on host places (sparse files, so the
// offsets cost nothing).
TEST(Loopback, FullSizeFileBoundaries) {
  for (const char* kind : {"hostfs", "w32"}) {
    TestPlace place(kind);
    ASSERT_TRUE(place.mkdir("img"));
    Ref<LoopbackBlockDev> dev = place.loopback("img/data", kFullFile, true);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->sectorsPerFile(), 0x3FFFFFu);
    ASSERT_EQ(dev->write(4194302, 2, pattern(4194302, 2).data()), 2u);
    ASSERT_EQ(dev->write(0x3FFFFFull * 10, 1, pattern(0x3FFFFFull * 10, 1).data()), 1u);
    dev->flush();
    std::string out;
    run("stat -c %s " + shellQuote(place.hostPath("img/data")) + " " + shellQuote(place.hostPath("img/data.1")) + " " +
            shellQuote(place.hostPath("img/data.A")) + " | tr '\\n' ' '",
        &out);
    EXPECT_EQ(out, "2147483136 512 512 ") << kind;
    std::string tail;
    run("tail -c 512 " + shellQuote(place.hostPath("img/data")), &tail);
    EXPECT_TRUE(sameBytes(tail, pattern(4194302, 1))) << "sector 4194302 at byte 2147482624";
    EXPECT_TRUE(sameBytes(place.cat("img/data.1"), pattern(0x3FFFFF, 1)));
    EXPECT_TRUE(sameBytes(place.cat("img/data.A"), pattern(0x3FFFFFull * 10, 1)));
    std::string back(2 * kS, '\0');
    EXPECT_EQ(dev->read(4194302, 2, back.data()), 2u);
    EXPECT_TRUE(sameBytes(back, pattern(4194302, 2)));
  }
}

// A short write asks the listener whether to wait: no, and the write ends
// with what was stored; yes, and the rest is written again after the
// target is told it may go on.
TEST(Loopback, ShortWritesWaitForTheListener) {
  TestPlace place("hostfs");
  ASSERT_TRUE(place.mkdir("img"));
  Ref<LoopbackBlockDev> dev = place.loopback("img/data", 16 * kS, true);
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->write(0, 2, pattern(0, 2).data()), 2u);  // data exists now
  Ref<Recorder> listener = Recorder::create();
  dev->setFailureListener(listener);
  place.hostFs()->failWrites = true;
  EXPECT_EQ(dev->write(2, 4, pattern(2, 4).data()), 0u);
  EXPECT_EQ(listener->codes, std::vector<s32>{LoopbackBlockDev::kTargetWaiting});

  listener->codes.clear();
  listener->onWait = [&] {
    place.hostFs()->failWrites = false;  // room was made
    return true;
  };
  place.hostFs()->failWrites = true;
  EXPECT_EQ(dev->write(2, 4, pattern(2, 4).data()), 4u);
  EXPECT_EQ((std::vector<s32>{LoopbackBlockDev::kTargetWaiting, LoopbackBlockDev::kGoOn}), listener->codes);
  dev->flush();
  EXPECT_TRUE(sameBytes(place.cat("img/data"), pattern(0, 6)));

  // Without a listener a short write is simply short.
  Ref<LoopbackBlockDev> quiet = place.loopback("img/data", 16 * kS, true);
  place.hostFs()->failWrites = true;
  EXPECT_EQ(quiet->write(0, 1, pattern(0, 1).data()), 0u);
}

TEST(Loopback, FactoriesRefuseWhatTheyCannotServe) {
  EXPECT_FALSE(createLoopbackBlockDev(nullptr, String::create("data"), kFullFile, true));
  // Neither FAT nor a mounted file system on a blank device.
  EXPECT_FALSE(createLoopbackBlockDev(MemBlockDev::create(512, 2048), String::create("data"), kFullFile, true));
  TestPlace place("w32");
  EXPECT_FALSE(place.loopback("img/data", 511, true));  // not one whole sector per file
  Ref<LoopbackBlockDev> dev = place.loopback("img/data", kFullFile, true);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->createFileAccessorFactory());
  EXPECT_NE(dev->controller()->str().find("loopback"), std::string::npos);
  EXPECT_NE(dev->description()->str().find("loopback"), std::string::npos);
  EXPECT_TRUE(dev->serial()->isEmpty());
}

// The FAT device and its file accessor share one volume object: what the
// device wrote, the accessor reads, and the volume stays consistent.
TEST(Loopback, FatDeviceAndItsAccessorShareTheVolume) {
  TestPlace place("fat");
  ASSERT_TRUE(place.mkdir("img"));
  {
    Ref<LoopbackBlockDev> dev = place.loopback("img/data", 16 * kS, true);
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->write(0, 20, pattern(0, 20).data()), 20u);
    Ref<FileAccessorFactory> f = dev->createFileAccessorFactory();
    ASSERT_TRUE(f);
    Ref<InFilterBase> in = f->openRead(String::create("img/data"));
    std::string got;
    char buf[4096];
    for (u32 n; (n = in->read(buf, sizeof buf)) > 0;) got.append(buf, n);
    EXPECT_TRUE(sameBytes(got, pattern(0, 20)));  // the parts read on as one stream
    ASSERT_TRUE(accessor::writeWhole(f->openWrite(String::create("img/note.txt"), kFullFile), "hello", 5));
  }
  EXPECT_EQ(place.cat("img/note.txt"), "hello");
  EXPECT_TRUE(sameBytes(place.cat("img/data.1"), pattern(16, 4)));
  EXPECT_TRUE(place.check());
}

}  // namespace
