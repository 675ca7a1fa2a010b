// The shift provider: its mapping, its tag and its stored form.
#include <gtest/gtest.h>

#include <string>

#include "engine/fs/offsetprovider.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::CaptureStrm;
using testsupport::StringInStrm;

namespace {

// Takes at most `room` bytes in all, like a disk that fills up.
class ShortOutStrm : public OutStrm {
 public:
  static Ref<ShortOutStrm> create(u32 room) { return Ref<ShortOutStrm>(new ShortOutStrm(room)); }
  // The room shrinks across calls, so splitting the data into smaller writes does not get more
  // through. With room 7, an eight-byte write returns 7 and every later one returns 0.
  u32 write(const void*, u32 len) override {
    u32 n = len < room_ ? len : room_;
    room_ -= n;
    return n;
  }

 private:
  explicit ShortOutStrm(u32 room) : room_(room) {}
  u32 room_;
};

std::string saved(s64 delta) {
  Ref<CaptureStrm> out = CaptureStrm::create();
  EXPECT_TRUE(ShiftOffsetProvider::create(delta)->save(out));
  return out->text();
}

}  // namespace

TEST(ShiftOffsetProvider, MapsEverySectorByItsDeltaToTheEnd) {
  struct Case {
    s64 delta;
    u64 sector;
    u64 target;
  } cases[] = {
      {-2048, 5000, 2952},
      {0, 0, 0},
      {63, 0, 63},
      {1985, 0xFFFFFFFFull, 0x1000007C0ull},
      {-(s64{1} << 40), u64{1} << 41, u64{1} << 40},
  };
  for (const auto& c : cases) {
    // A count of all ones means the mapping holds from the sector to the end, so a caller need not
    // ask again for the sectors after it.
    OffsetMapping m = ShiftOffsetProvider::create(c.delta)->map(c.sector);
    EXPECT_EQ(m.delta, c.delta);
    EXPECT_EQ(m.count, kAllOnes64);
    // A negative delta works through unsigned wrap-around: 5000 plus the 64-bit form of -2048 is
    // 2952. The case at 0xFFFFFFFF crosses the 32-bit limit and would fail if the sum were cut to
    // 32 bits.
    EXPECT_EQ(c.sector + static_cast<u64>(m.delta), c.target) << c.delta;
  }
}

TEST(ShiftOffsetProvider, TagsAreFourCharactersHighByteFirst) {
  EXPECT_EQ(ShiftOffsetProvider::create(0)->typeTag(), 0x4F434F50u);
  EXPECT_EQ(kTagShiftProvider, 0x4F434F50u);
  EXPECT_EQ(kTagFatProvider, 0x4F464F50u);
  EXPECT_EQ(kTagNtfsDefragProvider, 0x4F4E4450u);
  EXPECT_EQ(kTagCombinedAreaMap, 0x4F4F5043u);
}

TEST(ShiftOffsetProvider, SavesEightLittleEndianBytes) {
  EXPECT_EQ(saved(0x0102030405060708), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  // -2048 is 0xFFFFFFFFFFFFF800, so the first stored byte is zero. Without the explicit length 8
  // the expected string would end before that byte and be empty.
  EXPECT_EQ(saved(-2048), std::string("\x00\xF8\xFF\xFF\xFF\xFF\xFF\xFF", 8));
}

TEST(ShiftOffsetProvider, LoadsBackWhatItSavedWhateverTheReadSizes) {
  // The smallest s64 is written as a subtraction because its magnitude does not fit into a
  // positive s64.
  for (s64 delta : {s64{-2048}, s64{0}, s64{0x7FFFFFFFFFFFFFFF}, s64{-0x7FFFFFFFFFFFFFFF - 1}, s64{123456789}}) {
    std::string bytes = saved(delta);
    // Chunks of 3 deliver the eight bytes as 3, 3 and 2, so load() must keep reading after a short
    // read.
    for (u32 chunk : {1u, 3u, 8u}) {
      // 77 is none of the tested deltas, so a load() that reports success without storing anything
      // is noticed.
      Ref<OffsetProvider> p = ShiftOffsetProvider::create(77);
      ASSERT_TRUE(p->load(StringInStrm::create(bytes, chunk))) << delta << " in chunks of " << chunk;
      EXPECT_EQ(p->map(1000).delta, delta);
    }
  }
}

TEST(ShiftOffsetProvider, ShortOrMissingStreamsFailAndChangeNothing) {
  std::string bytes = saved(-2048);
  for (size_t n = 0; n < bytes.size(); ++n) {
    Ref<OffsetProvider> p = ShiftOffsetProvider::create(77);
    EXPECT_FALSE(p->load(StringInStrm::create(bytes.substr(0, n)))) << n << " bytes";
    // The old delta survives every cut from 0 to 7 bytes, so load() may take the new value over
    // only once all eight bytes have arrived.
    EXPECT_EQ(p->map(0).delta, 77);
  }
  Ref<OffsetProvider> p = ShiftOffsetProvider::create(77);
  EXPECT_FALSE(p->load(nullptr));
  EXPECT_FALSE(p->save(nullptr));
  // Room 7 is one byte short of the record: save() has to compare the count written, not just look
  // for a write that returns 0.
  for (u32 room : {0u, 7u}) EXPECT_FALSE(p->save(ShortOutStrm::create(room))) << room;
}
