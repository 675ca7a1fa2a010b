// The block-stream reader on streams laid out by hand: the format's cases,
// and damaged streams (a byte flipped, the tail cut, a wrong magic, a
// length or a block number out of bounds), one row each.
#include <gtest/gtest.h>

#include <string>

#include "imaging/format/imageformat.h"
#include "imaging/tests/blockstream_testutil.h"

using namespace Orvane14;
using namespace imagingtest;

namespace {

// Builds block streams in memory, feeds them to a BlockStreamReader and checks which blocks arrive
// and how the reading ends. The small builders nest: block contents go into plain records, or
// through zlib and chunks into compressed ones, so a test can cut or change a stream at a known
// offset. The reader delivers into a StreamBlockCache, which has to be emptied before a refused
// block can get in. The filter test at the end checks the lending rule: one open window or buffer
// at a time.
constexpr u32 kBs = 512;

std::string u32le(u32 v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// The bytes follow from the block number, so expected contents can be recomputed: block 1 starts
// with five bytes of 13, then five of 14. Two blocks are equal only when their numbers differ by a
// multiple of 256.
std::string blockData(u64 b) {
  std::string s(kBs, '\0');
  for (u32 i = 0; i < kBs; ++i) s[i] = static_cast<char>((b * 13 + i / 5) & 0xFF);
  return s;
}

std::string blocks(u64 first, u32 n) {
  std::string s;
  for (u32 i = 0; i < n; ++i) s += blockData(first + i);
  return s;
}

// The count lies outside the header, at offset 22, which lets a test swap in another one.
std::string plainRecord(u64 first, u32 n) {
  u8 h[kPlainHeaderBytes];
  buildPlainHeader(h, first);
  return std::string(reinterpret_cast<char*>(h), sizeof h) + u32le(n) + blocks(first, n);
}

std::string endMarker() {
  u8 e[kEndMarkerBytes];
  buildEndMarker(e);
  return std::string(reinterpret_cast<char*>(e), sizeof e);
}

// process may hold output back, so finish has to follow before the buffer is read. The 1024 spare
// bytes cover zlib's framing when the data hardly shrinks.
std::string zlibOf(const std::string& data) {
  Ref<DeflateFilter> d = DeflateFilter::create();
  Ref<MemBuffer> out = MemBuffer::create(static_cast<u32>(data.size() + 1024));
  Ref<InMemBuffer> in = InMemBuffer::create(data.data(), static_cast<u32>(data.size()));
  EXPECT_TRUE(d->process(in, out, kAllOnes32));
  EXPECT_TRUE(d->finish(out));
  return std::string(reinterpret_cast<char*>(out->data()), out->position());
}

// The last chunk may be shorter: 250 bytes in pieces of 100 become chunks of 100, 100 and 50.
// piece must be above 0, or the loop doesn't move on.
std::string chunks(const std::string& z, size_t piece) {
  std::string s;
  for (size_t i = 0; i < z.size(); i += piece) {
    std::string c = z.substr(i, piece);
    s += u32le(static_cast<u32>(c.size())) + c;
  }
  return s;
}

std::string compressedHeader(u64 first, u32 n) {
  u8 h[kCompressedHeaderBytes];
  buildCompressedHeader(h, first, n);
  return std::string(reinterpret_cast<char*>(h), sizeof h);
}

std::string compressedRecord(u64 first, u32 n, size_t piece = 100) {
  return compressedHeader(first, n) + chunks(zlibOf(blocks(first, n)), piece);
}

}  // namespace

TEST(BlockStreamReader, DamagedStreamsTable) {
  const std::string plain = plainRecord(0, 3) + plainRecord(10, 1) + plainRecord(40, 7) + endMarker();
  const std::string comp = compressedRecord(0, 3) + compressedRecord(10, 1) + compressedRecord(40, 7) + endMarker();
  const std::string z = zlibOf(blocks(5, 4));
  std::string flippedDeflate = compressedHeader(5, 4) + chunks(z, 1000);
  // 30 bytes of header and 4 of chunk length come first, so this hits the middle of the deflate
  // data and leaves the framing intact.
  flippedDeflate[30 + 4 + z.size() / 2] ^= 0x55;
  // A damaged magic where a header should follow reads as a count or a
  // chunk length: the area's size or the chunk bound catches it.
  std::string secondMagic = plain;
  // The first record takes 22 + 4 + 3 * 512 = 1562 bytes, so this is the fourth byte of the next
  // header, the top one when read as a little-endian count.
  secondMagic[plainRecord(0, 3).size() + 3] ^= 1;
  std::string secondMagicC = comp;
  secondMagicC[compressedRecord(0, 3).size() + 3] ^= 1;

  // atEnd and failed both false mean that the reader is still waiting for bytes, as after a cut.
  // blocks counts the distinct blocks that arrived, also those ahead of the damage.
  struct Row {
    const char* name;
    std::string bytes;
    u64 limit;
    bool atEnd;
    bool failed;
    size_t blocks;
  };
  // Cutting 60 bytes takes the 22 of the end marker and 38 of the last record, yet 3 + 1 + 5 = 9
  // blocks arrive. A count is checked before its blocks: 15 + 7 = 22 is past 20, so not even block
  // 15 gets through. The wrapping row starts at 2^64 - 4, so its fifth block would be number 0.
  // The plain row with a wrong second magic needs the limit of 100, because a huge u32 count would
  // still fit an unlimited area.
  const Row rows[] = {
      {"plain", plain, kAllOnes64, true, false, 11},
      {"compressed", comp, kAllOnes64, true, false, 11},
      {"plain record of no blocks", plainRecord(3, 0) + endMarker(), kAllOnes64, true, false, 0},
      {"first magic wrong", "XLOCKS0.0.01" + plain.substr(12), kAllOnes64, false, true, 0},
      {"second magic wrong", secondMagic, 100, false, true, 3},
      {"second compressed magic wrong", secondMagicC, kAllOnes64, false, true, 3},
      {"end marker cut off", plain.substr(0, plain.size() - 22), kAllOnes64, false, false, 11},
      {"cut inside a chunk", comp.substr(0, comp.size() - 60), kAllOnes64, false, false, 9},
      {"chunk length 0", compressedHeader(5, 4) + u32le(0) + endMarker(), kAllOnes64, false, true, 0},
      {"chunk length above 1 MiB", compressedHeader(5, 4) + u32le(kMaxChunkBytes + 1) + z + endMarker(), kAllOnes64, false, true, 0},
      {"header promises more blocks", compressedHeader(5, 5) + chunks(z, 1000) + endMarker(), kAllOnes64, false, true, 4},
      {"header promises fewer blocks", compressedHeader(5, 3) + chunks(z, 1000) + endMarker(), kAllOnes64, false, true, 3},
      {"zlib stream ends before the record", compressedHeader(5, 4) + chunks(z, 1000) + u32le(9) + "trailing!" + endMarker(), kAllOnes64, false, true, 4},
      {"zlib stream cut short", compressedHeader(5, 4) + chunks(z.substr(0, z.size() - 4), 1000) + endMarker(), kAllOnes64, false, true, 4},
      {"deflate bytes flipped", flippedDeflate + endMarker(), kAllOnes64, false, true, 0},
      {"block number past the area", plainRecord(40, 2) + endMarker(), 20, false, true, 0},
      {"plain count past the area", plainRecord(15, 7) + endMarker(), 20, false, true, 0},
      {"compressed count past the area", compressedRecord(15, 7) + endMarker(), 20, false, true, 0},
      {"count wrapping the block numbers", plainRecord(kAllOnes64 - 3, 0).substr(0, 22) + u32le(5) + blocks(0, 5) + endMarker(), kAllOnes64, false, true, 0},
      {"bytes after the end marker", endMarker() + "garbage", kAllOnes64, true, false, 0},
  };
  for (const Row& r : rows) {
    // The split must not change the outcome, even when it falls inside a header or a length.
    for (u32 piece : {1u << 30, 1u, 37u}) {
      // Five cache slots are fewer than the 7 blocks of the longest record, so the reader has to
      // stop in mid-record and go on after a drain.
      ReadBack rb = readStream(r.bytes, kBs, 5, [piece] { return piece; }, r.limit);
      EXPECT_EQ(rb.atEnd, r.atEnd) << r.name << " / " << piece;
      EXPECT_EQ(rb.failed, r.failed) << r.name << " / " << piece;
      EXPECT_EQ(rb.blocks.size(), r.blocks) << r.name << " / " << piece;
      for (auto& [b, data] : rb.blocks) {
        EXPECT_TRUE(data == blockData(b)) << r.name << " block " << b;
      }
    }
  }
  // Nothing after the end marker is consumed.
  Ref<StreamBlockCache> cache = StreamBlockCache::create(4 * kBs, kBs);
  Ref<BlockStreamReader> reader = BlockStreamReader::create(cache);
  std::string e = endMarker() + "more";
  EXPECT_EQ(reader->push(e.data(), static_cast<u32>(e.size())), 22u);
  EXPECT_TRUE(reader->atEnd());
  EXPECT_EQ(reader->push(e.data(), static_cast<u32>(e.size())), 0u);
}

TEST(BlockStreamReader, FullCacheRefusesAndResumesWithTheRefusedBlock) {
  for (bool compressed : {false, true}) {
    std::string s = (compressed ? compressedRecord(0, 4097, 5000) : plainRecord(0, 4097)) + endMarker();
    Ref<StreamBlockCache> cache = StreamBlockCache::create(4096 * kBs, kBs);
    Ref<BlockStreamReader> reader = BlockStreamReader::create(cache);
    u32 took = reader->push(s.data(), static_cast<u32>(s.size()));
    EXPECT_LT(took, s.size());
    EXPECT_EQ(cache->filled(), 4096u);
    u8* data;
    u64 first;
    u32 count;
    ASSERT_TRUE(cache->nextRun(&data, &first, &count));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(count, 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 4095 * kBs, kBs), blockData(4095));
    cache->reset();
    // Goes on exactly at took, after the reset has freed the slots; an earlier or later start
    // would repeat or lose bytes.
    reader->push(s.data() + took, static_cast<u32>(s.size() - took));
    Ref<InMemBuffer> window = InMemBuffer::create();
    InMemBuffer& w = *window;
    u64 b = 0;
    ASSERT_TRUE(cache->nextBlock(w, &b));
    // Block 4096 has the same bytes as block 0, since 4096 * 13 is a multiple of 256, so the
    // number is what tells them apart.
    EXPECT_EQ(b, 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data()), w.size()), blockData(4096));
    EXPECT_TRUE(reader->atEnd());
  }
}

TEST(StreamBlockCache, RunsOfConsecutiveBlocks) {
  Ref<StreamBlockCache> cache = StreamBlockCache::create(8 * kBs, kBs);
  std::string d = blockData(1);
  for (u64 b : {10, 11, 12, 20, 22, 21}) EXPECT_TRUE(cache->deliver(b, InMemBuffer::create(d.data(), kBs)));
  std::vector<std::pair<u64, u32>> runs;
  u8* data;
  u64 first;
  u32 count;
  while (cache->nextRun(&data, &first, &count)) runs.push_back({first, count});
  // A run grows only while the next delivered number is one higher: 20 to 22 leaves a gap and 22
  // to 21 goes back. Runs come in order of delivery, not sorted.
  EXPECT_EQ(runs, (std::vector<std::pair<u64, u32>>{{10, 3}, {20, 1}, {22, 1}, {21, 1}}));
  // A window shorter than a block is refused.
  EXPECT_FALSE(cache->deliver(1, InMemBuffer::create(d.data(), kBs - 1)));
}

namespace {

// An input over a string that lends at most `piece` bytes at a time.
class StringFilterIn : public InFilterBase {
 public:
  static Ref<StringFilterIn> create(std::string s, u32 piece) { return Ref<StringFilterIn>(new StringFilterIn(std::move(s), piece)); }

 protected:
  // Lends the smallest of the request, the piece and what is left, so the window is empty at the
  // end of the string. pos_ stays put: bytes not consumed are lent again.
  void getDataInner(Ref<InMemBuffer>& window, u32 maxBytes) override {
    window_->assign(s_.data() + pos_, static_cast<u32>(std::min<size_t>({maxBytes, piece_, s_.size() - pos_})));
    window = window_;
  }
  void consumeInner(u32 n) override { pos_ += std::min<size_t>(n, window_->size()); }

 private:
  StringFilterIn(std::string s, u32 piece) : s_(std::move(s)), piece_(piece) {}
  std::string s_;
  size_t piece_;
  size_t pos_ = 0;
  Ref<InMemBuffer> window_ = InMemBuffer::create();
};

class StringFilterOut : public OutFilterBase {
 public:
  static Ref<StringFilterOut> create() { return Ref<StringFilterOut>(new StringFilterOut()); }
  std::string s;
  bool ended = false;

 protected:
  // Each lend hands out the same ten bytes from the start, so they must be committed before the
  // next one overwrites them.
  void getBufferInner(Ref<MemBuffer>& out) override {
    buf_->assign(room_, sizeof room_);
    out = buf_;
  }
  u32 commitInner(u32 n) override {
    s.append(reinterpret_cast<char*>(room_), n);
    return n;
  }
  void eofInner() override { ended = true; }

 private:
  StringFilterOut() = default;
  u8 room_[10];
  Ref<MemBuffer> buf_ = MemBuffer::create();
};

}  // namespace

TEST(Filters, LendProtocolAndCompression) {
  Ref<StringFilterIn> in = StringFilterIn::create("abcdefghijklmnopqrstuvwxyz", 7);
  in->consume(3);  // nothing lent: refused, changes nothing
  char buf[30] = {};
  EXPECT_EQ(in->read(buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "abcde");
  Ref<InMemBuffer> w1, w2;
  in->getData(w1, 100);
  ASSERT_TRUE(w1);
  EXPECT_EQ(w1->size(), 7u);
  in->getData(w2, 100);  // second lend refused, the first stays open
  EXPECT_FALSE(w2);
  EXPECT_EQ(in->read(buf, 1), 0u);
  in->consume(2);
  // Consuming 2 of the 7 lent bytes closed the lend at position 7, so 26 - 7 = 19 bytes remain.
  EXPECT_EQ(in->read(buf, 30), 19u);
  EXPECT_EQ(std::string(buf, 19), "hijklmnopqrstuvwxyz");

  Ref<StringFilterOut> out = StringFilterOut::create();
  // With a room of ten bytes this takes three rounds: 10 + 10 + 6.
  EXPECT_EQ(out->write("0123456789abcdefghijklmnop", 26), 26u);
  EXPECT_EQ(out->s, "0123456789abcdefghijklmnop");
  Ref<MemBuffer> b1, b2;
  out->getBuffer(b1);
  out->getBuffer(b2);
  EXPECT_FALSE(b2);
  EXPECT_EQ(out->write("x", 1), 0u);
  EXPECT_EQ(out->commit(0), 0u);
  EXPECT_EQ(out->write(nullptr, 0), 0u);
  EXPECT_TRUE(out->ended);

  // Deflate into no room fails; a stream made with process and finish
  // inflates back to its input.
  Ref<DeflateFilter> d = DeflateFilter::create();
  Ref<MemBuffer> none = MemBuffer::create(0);
  EXPECT_FALSE(d->finish(none));
  d->reset();
  std::string data = blocks(3, 9);
  std::string z = zlibOf(data);
  Ref<InflateFilter> inf = InflateFilter::create();
  // Exactly the 9 * 512 = 4608 bytes expected, so inflating must reach the stream's end with no
  // room to spare.
  Ref<MemBuffer> back = MemBuffer::create(static_cast<u32>(data.size()));
  Ref<InMemBuffer> zin = InMemBuffer::create(z.data(), static_cast<u32>(z.size()));
  EXPECT_TRUE(inf->process(zin, back, kAllOnes32));
  EXPECT_TRUE(inf->streamEnded());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back->data()), back->position()), data);
}
