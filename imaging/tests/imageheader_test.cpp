// The image header file, stream descriptors and stored objects: byte-exact
// round trips, the layout's fixed bytes, and damaged files refused.
#include <gtest/gtest.h>

#include <string>

#include "engine/clone/combinedareamap.h"
#include "imaging/format/imageheader.h"

using namespace Orvane14;

namespace {

// Hands its bytes out at most `piece` at a time, as a buffered file would.
class StringIn : public InStrm {
 public:
  // The default piece of 1 << 30 is larger than any data in these tests, so reads are then limited
  // by the asked length and the end of the data alone.
  static Ref<StringIn> create(std::string s, u32 piece = 1u << 30) { return Ref<StringIn>(new StringIn(std::move(s), piece)); }
  u32 read(void* buffer, u32 len) override {
    // The smallest limit wins: with a piece of 7 and 3 bytes left, a request for 4 gives 3 and the
    // next one gives 0, the end of the data.
    u32 n = static_cast<u32>(std::min<size_t>({len, piece_, s_.size() - pos_}));
    s_.copy(static_cast<char*>(buffer), n, pos_);
    pos_ += n;
    return n;
  }
  size_t pos() const { return pos_; }

 private:
  StringIn(std::string s, u32 piece) : s_(std::move(s)), piece_(piece) {}
  std::string s_;
  size_t piece_;
  size_t pos_ = 0;
};

class StringOut : public OutStrm {
 public:
  static Ref<StringOut> create() { return Ref<StringOut>(new StringOut()); }
  u32 write(const void* buffer, u32 len) override {
    s.append(static_cast<const char*>(buffer), len);
    return len;
  }
  std::string s;

 private:
  StringOut() = default;
};

// EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function has
// a string to return.
std::string saved(const Ref<Serializable>& o) {
  Ref<StringOut> out = StringOut::create();
  EXPECT_TRUE(o->save(out));
  return out->s;
}

// Low byte first: 0x1009 becomes 09 10 00 00. The brace list keeps zero bytes, at which a string
// built from a plain literal would end.
std::string u32le(u32 v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string u64le(u64 v) { return u32le(static_cast<u32>(v)) + u32le(static_cast<u32>(v >> 32)); }
// Tag, body length, body: rec(0x1000, "S") is 00 10 00 00, 01 00 00 00, 53, nine bytes. The length
// leaves out the eight bytes before the body.
std::string rec(u32 tag, const std::string& body) { return u32le(tag) + u32le(static_cast<u32>(body.size())) + body; }

Ref<ImageHeader> sampleHeader() {
  Ref<ImageHeader> h = ImageHeader::create(str("Disk 0"), str("Vortaly"), str("a comment"), 4096);
  h->setDate({26, 12, 2026, 15, 9, 59});
  Ref<StreamDescriptor> a = StreamDescriptor::create(str("BOOT"));
  a->setStart(0);
  a->setLength(0x123456);
  a->setBlockCount(2048);
  a->setStreamType(1);
  a->setHighestBlock(2047);
  a->setComplete();
  // Stored objects of registered types: a set holding a descriptor.
  Ref<ObjectSet> inner = ObjectSet::create();
  inner->add(StreamDescriptor::create(str("nested")));
  a->add(inner);
  a->add(ObjectSet::create());
  // Not marked complete, so that the unfinished state can be seen to survive a round trip next to
  // a finished stream.
  Ref<StreamDescriptor> b = StreamDescriptor::create(str("P1"));
  b->setStart(2048);
  b->setStreamType(2);
  h->addStream(a);
  h->addStream(b);  // unfinished
  return h;
}

}  // namespace

TEST(ImageHeader, RoundTripsByteExact) {
  Ref<ImageHeader> h = sampleHeader();
  std::string bytes = saved(h);
  // Whole, byte by byte and in sevens: the small pieces split the four- and eight-byte fields, so
  // a loader that took a short read for the end would fail here.
  for (u32 piece : {1u << 30, 1u, 7u}) {
    Ref<ImageHeader> back = ImageHeader::create();
    ASSERT_TRUE(back->load(StringIn::create(bytes, piece)));
    EXPECT_EQ(saved(back), bytes);
    ASSERT_EQ(back->streamCount(), 2u);
    EXPECT_FALSE(back->stream(0)->incomplete());
    EXPECT_TRUE(back->stream(1)->incomplete());
    EXPECT_EQ(back->stream(0)->count(kTagObjectSet), 2u);
    // The sample sets no sector size on its streams; the 4096 comes from the header.
    EXPECT_EQ(back->stream(1)->originalSectorSize(), 4096u);
    EXPECT_EQ(back->date(), h->date());
    EXPECT_TRUE(back->creator()->equals("Vortaly"));
  }
}

TEST(ImageHeader, FixedBytesOfTheLayout) {
  Ref<ImageHeader> h = ImageHeader::create(str("x"), str("Vortaly"), str(""), 512);
  h->setDate({1, 2, 2025, 3, 4, 5});
  // The year takes two bytes, low first: 2025 is 0x07E9, stored as E9 07, which makes the date
  // seven bytes. The empty comment still gets its record, while a header without streams has none
  // with tag 5.
  std::string want = std::string("IMGC") + u32le(1) + rec(0, "x") + rec(1, "Vortaly") + rec(2, "") +
                     rec(4, std::string{1, 2, char(0xE9), 7, 3, 4, 5}) + rec(6, u64le(512));
  EXPECT_EQ(saved(h), want);

  // A descriptor without objects ends with the empty set and the end record.
  Ref<StreamDescriptor> d = StreamDescriptor::create(str("S"));
  std::string ds = saved(d);
  EXPECT_EQ(ds.substr(0, 9), rec(0x1000, "S"));
  // Twenty bytes: eight of record head and four of object count for the empty set, then an end
  // record that is a head alone.
  EXPECT_EQ(ds.substr(ds.size() - 20), rec(0x2000, u32le(0)) + rec(0x1008, ""));
  // setComplete was not called on this descriptor, so its stored form carries the marker 0x1009.
  EXPECT_NE(ds.find(rec(0x1009, "")), std::string::npos);

  EXPECT_EQ(saved(ObjectSet::create()), u32le(0));
  Ref<StringOut> out = StringOut::create();
  // writeObject puts tag and size before the object's own bytes. The shift of -5 is stored as a
  // 64-bit two's complement, FB followed by seven FF.
  ASSERT_TRUE(writeObject(ShiftOffsetProvider::create(-5), out));
  EXPECT_EQ(out->s, "POCO" + u32le(8) + u64le(static_cast<u64>(-5)));
}

TEST(ImageHeader, RecordsOfTheFileTable) {
  const std::string head = std::string("IMGC") + u32le(1);
  const std::string tail = rec(6, u64le(512));
  struct Row {
    const char* name;
    std::string bytes;
    bool loads;
  };
  // Names are tried on both sides of the limit: 4095 bytes load, 4096 do not. Tags 3 and 7 are
  // passed over by their stored size, 600 bytes for the second. Bytes left after the last whole
  // record, even two of them, refuse the file.
  const Row rows[] = {
      {"magic and version only", head, true},
      {"version 2", std::string("IMGC") + u32le(2), false},
      {"wrong magic", std::string("IMGX") + u32le(1), false},
      {"name of 4095", head + rec(0, std::string(4095, 'n')) + tail, true},
      {"name of 4096", head + rec(0, std::string(4096, 'n')) + tail, false},
      {"comment of 4096", head + rec(2, std::string(4096, 'c')) + tail, false},
      {"tags 3 and 7 skipped", head + rec(3, "abc") + rec(7, std::string(600, 'z')) + rec(0, "after") + tail, true},
      {"date of 6 bytes", head + rec(4, "123456") + tail, false},
      {"sector size of 4 bytes", head + rec(6, u32le(512)), false},
      {"sector size not a power of two", head + rec(6, u64le(1000)), false},
      {"records without the sector size", head + rec(0, "cut"), false},
      {"length past the end", head + u32le(0) + u32le(4000) + "short", false},
      {"tag cut short", head + tail + "\x01\x02", false},
      {"descriptor without its end", head + rec(5, "") + rec(0x1000, "S"), false},
      {"descriptor with a filter record", head + rec(5, "") + u32le(0x1005) + u32le(0x41424344) + u32le(0) + tail, false},
  };
  for (const Row& r : rows) {
    Ref<ImageHeader> h = ImageHeader::create();
    EXPECT_EQ(h->load(StringIn::create(r.bytes)), r.loads) << r.name;
  }
  Ref<ImageHeader> h = ImageHeader::create();
  ASSERT_TRUE(h->load(StringIn::create(head)));
  // With no records at all the name stays null and the sector size is the default of 512.
  EXPECT_FALSE(h->name());
  EXPECT_EQ(h->streamCount(), 0u);
  EXPECT_EQ(h->originalSectorSize(), 512u);
}

TEST(StreamDescriptor, RecordsOfTheDescriptorTable) {
  const std::string end = rec(0x1008, "");
  struct Row {
    const char* name;
    std::string bytes;
    bool loads;
    bool incomplete;
  };
  // A descriptor that stops without its end record loads but stays incomplete, and 0x1009 keeps it
  // so even when the end record follows. Record 0x100A takes 12 bytes for the block count and the
  // number of ranges, plus 16 per range: one range makes 28 bytes, two would need 44.
  const Row rows[] = {
      {"ends without the end record", rec(0x1000, "S") + rec(0x1001, u64le(7)), true, true},
      {"marker before the end", rec(0x1009, "") + end, true, true},
      {"end without marker", rec(0x1001, u64le(7)) + end, true, false},
      {"start of 4 bytes", rec(0x1001, u32le(7)) + end, false, true},
      {"block count of 9 bytes", rec(0x1003, std::string(9, 0)) + end, false, true},
      {"stream type of 8 bytes", rec(0x1007, u64le(1)) + end, false, true},
      {"name of 4095", rec(0x1000, std::string(4095, 'n')) + end, true, false},
      {"name of 4096", rec(0x1000, std::string(4096, 'n')) + end, false, true},
      {"undefined tag of 300 skipped", rec(0x1006, std::string(300, 'q')) + end, true, false},
      {"undefined tag past the end", u32le(0x1006) + u32le(300) + "qq", false, true},
      {"objects: count past the records", rec(0x2000, u32le(3) + rec(kTagObjectSet, u32le(0))) + end, false, true},
      {"objects: record past the set", rec(0x2000, u32le(1) + u32le(kTagObjectSet) + u32le(50) + u32le(0)) + end, false, true},
      {"objects: unregistered one skipped", rec(0x2000, u32le(2) + rec(kTagShiftProvider, u64le(9)) + rec(kTagObjectSet, u32le(0))) + end, true, false},
      {"size cut short", u32le(0x1001) + "\x08\x00", false, true},
      {"unreadable blocks with one range", rec(0x100A, u64le(5) + u32le(1) + u64le(3) + u64le(7)) + end, true, false},
      {"unreadable blocks, range count past the record", rec(0x100A, u64le(5) + u32le(2) + u64le(3) + u64le(7)) + end,
       false, true},
      {"unreadable blocks of 11 bytes", rec(0x100A, std::string(11, 0)) + end, false, true},
  };
  for (const Row& r : rows) {
    Ref<StreamDescriptor> d = StreamDescriptor::create();
    ASSERT_EQ(d->load(StringIn::create(r.bytes)), r.loads) << r.name;
    if (r.loads) {
      EXPECT_EQ(d->incomplete(), r.incomplete) << r.name;
    }
  }
  // The unregistered object was passed over by exactly its size: the set
  // after it was read.
  Ref<StreamDescriptor> d = StreamDescriptor::create();
  // Picks the row with the unregistered object by its position, so a row added above it must move
  // this index. Tag 0 below counts objects of all tags: one of the two stored was kept.
  ASSERT_TRUE(d->load(StringIn::create(rows[12].bytes)));
  EXPECT_EQ(d->count(0), 1u);
  EXPECT_EQ(d->count(kTagObjectSet), 1u);
}

// The blocks a source could not give go with the stream's descriptor,
// only when there are some: a descriptor without them keeps the bytes it
// always had, and a reader that does not know the record passes over it.
TEST(StreamDescriptor, UnreadableBlocksRoundTrip) {
  Ref<StreamDescriptor> d = StreamDescriptor::create(str("A1"));
  d->setBlockCount(100);
  d->setHighestBlock(99);
  d->setComplete();
  const std::string clean = saved(d);
  EXPECT_EQ(clean.find(u32le(0x100A)), std::string::npos);
  UnreadableBlocks u;
  // Both ends of a range belong to it: 3 to 7 is five blocks, 40 to 46 is seven, twelve in all.
  u.count = 12;
  u.ranges = {{3, 7}, {40, 46}};
  d->setUnreadable(u);
  const std::string marked = saved(d);
  EXPECT_NE(marked.find(rec(0x100A, u64le(12) + u32le(2) + u64le(3) + u64le(7) + u64le(40) + u64le(46))),
            std::string::npos);
  Ref<StreamDescriptor> back = StreamDescriptor::create();
  ASSERT_TRUE(back->load(StringIn::create(marked)));
  EXPECT_EQ(back->unreadable(), u);
  EXPECT_FALSE(back->incomplete());
  // More ranges than are kept: the count stays whole.
  UnreadableBlocks many;
  many.count = 2 * kMaxUnreadableRanges;
  // One block per range with a free block between them, so that neighbours cannot be joined and
  // the list really is twice the limit.
  for (u64 i = 0; i < many.count; ++i) many.ranges.emplace_back(2 * i, 2 * i);
  d->setHighestBlock(2 * many.count);
  d->setUnreadable(many);
  ASSERT_TRUE(back->load(StringIn::create(saved(d))));
  EXPECT_EQ(back->unreadable().count, many.count);
  EXPECT_EQ(back->unreadable().ranges.size(), kMaxUnreadableRanges);
}

TEST(ImageHeader, DamagedCopiesNeverCrashAndCutsAreRefused) {
  const std::string bytes = saved(sampleHeader());
  // Every cut but the one after magic and version is refused.
  for (size_t n = 0; n < bytes.size(); ++n) {
    Ref<ImageHeader> h = ImageHeader::create();
    EXPECT_EQ(h->load(StringIn::create(bytes.substr(0, n))), n == 8) << "cut at " << n;
  }
  // Every byte flipped: whatever the result, no crash and no read past
  // the data (the sanitizer build watches).
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string b = bytes;
    // The XOR turns four bits over, so the byte always differs from the saved one.
    b[i] = static_cast<char>(b[i] ^ 0xA5);
    Ref<ImageHeader> h = ImageHeader::create();
    (void)h->load(StringIn::create(b, 3));
  }
  // Sets nested far beyond any real image are passed over below a fixed
  // depth, not recursed into until the stack runs out.
  const u32 levels = 100000;
  std::string nested;
  // An empty set is 4 bytes, its count; each set around it adds 12 for count, tag and size. A set
  // with i - 1 others inside thus takes 4 + 12 * (i - 1) bytes: 1199992 for the first size
  // written, 4 for the last.
  for (u32 i = levels; i > 0; --i) nested += u32le(1) + u32le(kTagObjectSet) + u32le(4 + 12 * (i - 1));
  nested += u32le(0);
  Ref<ObjectSet> set = ObjectSet::create();
  EXPECT_TRUE(set->load(StringIn::create(nested)));
  Ref<Serializable> level = set;
  int depth = 0;
  // Goes down by the first object of each set and ends where there is none, the level at which
  // loading went no deeper.
  while (auto s = refCast<ObjectSet>(level)) {
    level = s->get(0, 0);
    ++depth;
  }
  EXPECT_LT(depth, 20);
}

TEST(ObjectSet, OrderAndLookup) {
  Ref<ObjectSet> s = ObjectSet::create();
  Ref<Serializable> d1 = StreamDescriptor::create(str("1"));
  Ref<Serializable> d2 = StreamDescriptor::create(str("2"));
  Ref<Serializable> set = ObjectSet::create();
  EXPECT_EQ(s->add(d1), 0u);
  EXPECT_EQ(s->add(set), 0u);
  // The returned index counts within the object's own tag: d2 is the second descriptor, though the
  // third object added.
  EXPECT_EQ(s->add(d2), 1u);
  EXPECT_EQ(s->count(0), 3u);
  EXPECT_TRUE(s->get(kTagStreamDescriptor, 1) == d2);
  EXPECT_FALSE(s->get(kTagStreamDescriptor, 2));
  // Ascending tags: 'OISD' < 'OOSI'.
  EXPECT_TRUE(s->get(0, 0) == d1);
  EXPECT_TRUE(s->get(0, 2) == set);
  Ref<ObjectEnumerator> e = s->createEnumerator();
  u32 n = 0;
  for (; e->hasMore(); e->next()) ++n;
  EXPECT_EQ(n, 3u);
}

TEST(CombinedAreaMap, StoredFormAndLoad) {
  Ref<OffsetProvider> m = CombinedAreaMap::combine(ShiftOffsetProvider::create(100), ShiftOffsetProvider::create(-3));
  std::string bytes = saved(m);
  EXPECT_EQ(bytes, "POCO" + u32le(8) + u64le(100) + "POCO" + u32le(8) + u64le(static_cast<u64>(-3)));
  // Both shifts start at zero, so the 97 below can come from the loaded bytes alone: 5 goes to 105
  // and then to 102.
  Ref<OffsetProvider> back = CombinedAreaMap::combine(ShiftOffsetProvider::create(0), ShiftOffsetProvider::create(0));
  ASSERT_TRUE(back->load(StringIn::create(bytes)));
  EXPECT_EQ(back->map(5).delta, 97);
  // As an object of an image it is not registered, so it is skipped.
  Ref<StringOut> out = StringOut::create();
  ASSERT_TRUE(writeObject(m, out));
  Ref<Serializable> o;
  // The extra "tail" shows where the reader stops: skipping has to end exactly after the record's
  // last byte.
  Ref<StringIn> in = StringIn::create(out->s + "tail");
  EXPECT_EQ(readObjectRecord(in, o), ObjectRead::kSkipped);
  EXPECT_EQ(in->pos(), out->s.size());
}
