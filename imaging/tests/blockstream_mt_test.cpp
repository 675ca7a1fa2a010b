// Block streams written by the plain and the compressed writer (reading
// ahead on their threads, compressing on a pool) and read back from any
// split of their bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "engine/enginelog.h"
#include "imaging/format/imageformat.h"
#include "imaging/tests/blockstream_testutil.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using namespace imagingtest;

namespace {

// Inclusive ranges with a single block, a pair, and lengths that are not round numbers: 1 + 38 +
// 256 + 2 + 1000 = 1297 blocks. A source device needs at least 2000 blocks to hold them.
const std::vector<BlockArea> kAreas = {{0, 0}, {3, 40}, {100, 355}, {400, 401}, {1000, 1999}};

u64 blocksIn(const std::vector<BlockArea>& areas) {
  u64 n = 0;
  // Both ends count, so {0, 0} is one block.
  for (const BlockArea& a : areas) n += a.last - a.first + 1;
  return n;
}

void expectAllBlocks(const ReadBack& rb, const Ref<MemBlockDev>& dev, const std::vector<BlockArea>& areas) {
  EXPECT_TRUE(rb.atEnd);
  EXPECT_FALSE(rb.failed);
  EXPECT_FALSE(rb.duplicate);
  // Has to stop the test on a mismatch, because the loop below indexes rb.order by position.
  ASSERT_EQ(rb.blocks.size(), blocksIn(areas));
  size_t i = 0;
  for (const BlockArea& a : areas) {
    // The index i runs on across the areas, so the blocks must come back in list order as well as
    // with the right content.
    for (u64 b = a.first; b <= a.last; ++b, ++i) {
      ASSERT_EQ(rb.order[i], b);
      ASSERT_EQ(rb.blocks.at(b), blockOf(dev, b)) << "block " << b;
    }
  }
}

}  // namespace

TEST(BlockStreams, RoundTripInWholeOneByteAndRandomSplits) {
  for (u32 bs : {512u, 4096u}) {
    Ref<MemBlockDev> dev = makeSource(bs, 2048);
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string(compressed ? "compressed" : "plain") + " bs " + std::to_string(bs));
      // Fixed seeds keep the cuts the same from run to run, so a failure can be repeated.
      std::mt19937 rng(7);
      // Destinations of random sizes, small and large, so that headers,
      // counts and chunks are cut everywhere.
      Ref<PMem> buffer = PMem::create(64 * bs);
      ASSERT_TRUE(dev->setDmaMemory(buffer));
      Ref<Reports> reports = Reports::create();
      Ref<BlockStreamProducer> w =
          createBlockStreamWriter(dev, ListAreas::create(kAreas), 0, buffer, 0, compressed, reports);
      ASSERT_TRUE(w);
      // About two calls in three get 31 to 3030 bytes, the others 0x20000 to 0x4FFFF. The minimum
      // of 31 leaves room for a compressed record's 30-byte header, which is not split over two
      // destinations.
      Written s = pull(w, reports, [&] { return rng() % 3 ? 31 + rng() % 3000 : 0x20000 + rng() % 0x30000; });
      ASSERT_TRUE(s.complete);
      EXPECT_EQ(w->totalBytes(), s.bytes.size());
      EXPECT_EQ(w->blocksRead(), blocksIn(kAreas));

      // The same bytes are fed in one piece, then byte by byte, then in pieces of 1 to 5000 bytes.
      // The reader must give the same blocks however its input is cut.
      expectAllBlocks(readStream(s.bytes, bs, 4096, [] { return 1u << 30; }), dev, kAreas);
      expectAllBlocks(readStream(s.bytes, bs, 7, [] { return 1u; }), dev, kAreas);
      std::mt19937 r2(11);
      expectAllBlocks(readStream(s.bytes, bs, 33, [&] { return 1 + r2() % 5000; }), dev, kAreas);

      // Every header was reported at its offset, the end marker not.
      ASSERT_FALSE(s.reports.empty());
      EXPECT_EQ(s.reports.front().offset, 0u);
      for (const Report& r : s.reports) {
        ASSERT_LT(r.offset + 12, s.bytes.size());
        EXPECT_EQ(s.bytes.substr(r.offset, 12), compressed ? kCompressedMagic : kPlainMagic);
        // The number of the record's first block follows the 12-byte magic as a little-endian
        // 64-bit value.
        EXPECT_EQ(le::get64(reinterpret_cast<const u8*>(s.bytes.data()) + r.offset + 12), r.first);
      }
    }
  }
}

TEST(BlockStreams, CompressingOnAPoolGivesTheSameBytesAsOneThread) {
  Ref<MemBlockDev> dev = makeSource(512, 4096, 3);
  std::vector<BlockArea> areas = {{0, 4095}};
  for (u32 piece : {0x30000u, 0x1000u}) {
    Written one = writeStream(dev, areas, true, 0x20000, 1, piece);
    Written many = writeStream(dev, areas, true, 0x20000, 6, piece);
    ASSERT_TRUE(one.complete);
    // Compared inside EXPECT_TRUE so that a failure does not print the whole binary streams.
    EXPECT_TRUE(one.bytes == many.bytes) << "piece " << piece;
    // The reports must agree too, as they carry the offset at which each record starts.
    EXPECT_EQ(one.reports, many.reports);
  }
}

TEST(BlockStreams, EmptyListIsTheEndMarkerAlone) {
  Ref<MemBlockDev> dev = makeSource(512, 16);
  for (bool compressed : {false, true}) {
    Written s = writeStream(dev, {}, compressed, 0x4000);
    // 12 bytes of magic, 8 bytes of 0xFF where a record has its first block number, and a 2-byte
    // check word.
    ASSERT_EQ(s.bytes.size(), 22u);
    EXPECT_EQ(s.bytes.substr(0, 12), "BLOCKS0.0.01");
    EXPECT_EQ(s.bytes.substr(12, 8), std::string(8, '\xff'));
    EXPECT_TRUE(s.reports.empty());
    ReadBack rb = readStream(s.bytes, 512, 4, [] { return 100u; });
    EXPECT_TRUE(rb.atEnd);
    EXPECT_TRUE(rb.blocks.empty());
  }
  // One block of 512: header, count, the block, end marker.
  EXPECT_EQ(writeStream(dev, {{5, 5}}, false, 0x4000).bytes.size(), 560u);
  // Less room than the next header: nothing is written, and the stream
  // goes on when there is room.
  for (bool compressed : {false, true}) {
    Ref<PMem> buffer = PMem::create(0x4000);
    ASSERT_TRUE(dev->setDmaMemory(buffer));
    Ref<BlockStreamProducer> w = createBlockStreamWriter(dev, ListAreas::create({}), 0, buffer, 0, compressed, nullptr);
    u8 small[64];
    // One byte short of the 22-byte marker. A result of 0 therefore does not mean the end of the
    // stream; the caller has to ask complete().
    EXPECT_EQ(w->fill(small, 21), 0u);
    EXPECT_FALSE(w->complete());
    EXPECT_EQ(w->fill(small, 64), 22u);
    EXPECT_TRUE(w->complete());
    // Once complete, further calls add nothing, so the marker is written a single time.
    EXPECT_EQ(w->fill(small, 64), 0u);
  }
}

TEST(BlockStreams, OutputAlignment) {
  Ref<MemBlockDev> dev = makeSource(512, 8192);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    Ref<PMem> buffer = PMem::create(0x40000);
    ASSERT_TRUE(dev->setDmaMemory(buffer));
    Ref<BlockStreamProducer> w =
        createBlockStreamWriter(dev, ListAreas::create({{0, 8191}}), 0, buffer, 0, compressed, nullptr);
    std::vector<u8> dst(0x30000);
    // Exactly 0x20000 with no carry: all of it; then 0x20000 + 0xFFFF:
    // 0x20000, leaving 0xFFFF.
    EXPECT_EQ(w->fill(dst.data(), 0x20000), 0x20000u);
    // The request is 0x20000 + 0xFFFF. Handing out 0x20000 brings the stream to 0x40000, again a
    // multiple of 64 KiB.
    EXPECT_EQ(w->fill(dst.data(), 0x2FFFF), 0x20000u);
    // Odd destinations: every call still ends on a 64 KiB stream offset.
    std::mt19937 rng(5);
    while (!w->complete()) {
      // At most 0x2FFFF, which stays within the 0x30000 bytes of dst.
      u32 size = 0x20000 + rng() % 0x10000;
      u32 n = w->fill(dst.data(), size);
      // The last piece ends where the stream ends, on no particular boundary, so it leaves the
      // loop before the alignment check.
      if (w->complete()) break;
      // Without progress this loop would not end, so an empty fill stops the test.
      ASSERT_GT(n, 0u);
      EXPECT_EQ(w->totalBytes() % 0x10000, 0u) << "after " << n;
    }
  }
}

TEST(BlockStreams, AnIndependentZlibInflatesEveryRecord) {
  // A stream parsed and inflated by python3's zlib, not by this code:
  // check words, chunk lengths and each record's zlib stream.
  Ref<MemBlockDev> dev = makeSource(512, 2048, 9);
  // The 0x8000-byte buffer holds 64 blocks of 512, so the long areas are spread over several
  // records.
  Written s = writeStream(dev, kAreas, true, 0x8000, 0, 0x1000);
  ASSERT_TRUE(s.complete);
  testsupport::TempDir dir;
  // The expected content is the blocks of all areas back to back, without the gaps between the
  // areas.
  std::string raw;
  for (const BlockArea& a : kAreas)
    for (u64 b = a.first; b <= a.last; ++b) raw += blockOf(dev, b);
  ASSERT_TRUE(testsupport::writeFile(dir.file("stream"), s.bytes));
  ASSERT_TRUE(testsupport::writeFile(dir.file("blocks"), raw));
  // Header words of 16 bits must add up, with carries folded back in, to 0xFFFF. A record has no
  // stored chunk count: its chunks end where the next four bytes are the start of a magic. That
  // cannot be mistaken for a length, since "BLOC" or "CBLO" read as a number is far above the
  // limit of 1 << 20. A failed assert gives a non-zero exit status.
  const char* script = R"(
import struct, sys, zlib
s = open(sys.argv[1], 'rb').read(); want = open(sys.argv[2], 'rb').read()
def check(h):
    t = sum(struct.unpack('<%dH' % (len(h) // 2), h))
    while t > 0xFFFF: t = (t & 0xFFFF) + (t >> 16)
    assert t == 0xFFFF, 'check word'
pos, out, records = 0, b'', 0
while True:
    if s[pos:pos+12] == b'BLOCKS0.0.01':
        check(s[pos:pos+22]); assert s[pos+12:pos+20] == b'\xff' * 8 and pos + 22 == len(s); break
    assert s[pos:pos+12] == b'CBLOCK1.0.00', pos
    check(s[pos:pos+30]); count, reserved = struct.unpack('<II', s[pos+22:pos+30]); assert reserved == 0
    pos += 30; z = b''
    while s[pos:pos+4] not in (b'BLOC', b'CBLO'):
        (n,) = struct.unpack('<I', s[pos:pos+4]); assert 1 <= n <= 1 << 20
        z += s[pos+4:pos+4+n]; pos += 4 + n
    d = zlib.decompressobj(); data = d.decompress(z); assert d.eof and not d.unused_data
    assert len(data) == count * 512; out += data; records += 1
assert out == want, 'content'
print(records)
)";
  ASSERT_TRUE(testsupport::writeFile(dir.file("check.py"), script));
  std::string out;
  // Needs python3 on the path. The captured output is the record count, or the message of the
  // failed assert.
  ASSERT_EQ(testsupport::run("python3 " + dir.file("check.py") + " " + dir.file("stream") + " " + dir.file("blocks"), &out), 0)
      << out;
  // One report is expected for each record header, so the script's count must equal the number of
  // reports.
  EXPECT_EQ(std::stoul(out), s.reports.size());
}

TEST(BlockStreams, UnreadableBlocksAreZerosInTheStream) {
  Ref<MemBlockDev> mem = makeSource(512, 256);
  Ref<FaultyBlockDev> dev = FaultyBlockDev::create(mem);
  dev->failReads(50, 52);
  Ref<PMem> buffer = PMem::create(0x4000);
  ASSERT_TRUE(dev->setDmaMemory(buffer));
  Ref<BlockStreamProducer> w = createBlockStreamWriter(dev, ListAreas::create({{40, 60}}), 0, buffer, 0, true, nullptr);
  Written s = pull(w, nullptr, [] { return 0x20000u; });
  ReadBack rb = readStream(s.bytes, 512, 64, [] { return 1u << 20; });
  // The failed blocks keep their places: 40..60 is still 21 blocks, with 50..52 filled with zeros.
  ASSERT_EQ(rb.blocks.size(), 21u);
  for (u64 b = 40; b <= 60; ++b)
    EXPECT_EQ(rb.blocks.at(b), b >= 50 && b <= 52 ? std::string(512, '\0') : blockOf(mem, b)) << b;
  EXPECT_EQ(w->blocksFailed(), 3u);
  // Three neighbouring failures are gathered into one range, while blocksFailed counts them
  // singly.
  ASSERT_EQ(w->badRanges()->count(), 1u);
  EXPECT_EQ(w->badRanges()->get(0).first, 50u);
  EXPECT_EQ(w->badRanges()->get(0).last, 52u);
}

namespace {

// The compressed writer as one thread with a single 1 MiB compression
// output would run it, step by step: the reference for the bytes that the
// pooled writer must reproduce.
std::string referenceCompressedStream(const Ref<MemBlockDev>& dev, std::vector<BlockArea> areas, u32 bufferBytes,
                                      u32 dstSize) {
  Ref<PMem> buffer = PMem::create(bufferBytes);
  EXPECT_TRUE(dev->setDmaMemory(buffer));
  Ref<BlockListReaderBase> r = BlockListReaderBase::create(dev, ListAreas::create(std::move(areas)), 0, buffer, 0, nullptr);
  Ref<DeflateFilter> deflate = DeflateFilter::create();
  Ref<MemBuffer> out = MemBuffer::create(CBlockStreamWriter::kOutputBytes);
  Ref<InMemBuffer> in = InMemBuffer::create();
  // Says how many bytes of each destination to use, and is told afterwards how much room was left.
  OutputAlignment align;
  std::string stream;
  std::vector<u8> dstBytes(dstSize);
  Ref<MemBuffer> dst = MemBuffer::create();
  // 0 takes the first area, 1 writes a record header, 3 writes the record's chunks, 4 writes the
  // end marker and 5 is done. There is no state 2.
  int state = 0;
  // How much of out has already been copied to the destination; what lies between sent and out's
  // position is still to be written.
  u32 sent = 0;
  BlockListReaderBase::Area area;
  // Moves to the next run of blocks and makes it the compressor's input. False means that the list
  // is used up.
  auto nextArea = [&] {
    if (!r->next()) return false;
    area = r->currentArea();
    in->assign(area.data, area.count * dev->blockSize());
    return true;
  };
  while (state != 5) {
    dst->assign(dstBytes.data(), dstSize);
    u32 target = align.begin(dst->room());
    u32 produced = 0;
    while (produced < target) {
      // Measured against the aligned target, not against the full destination, so that the piece
      // ends where the writer's would.
      u32 room = target - produced;
      if (state == 0) {
        state = nextArea() ? 1 : 4;
      } else if (state == 1) {
        // A header is written whole or left for the next destination.
        if (room < 30) break;
        u8 h[30];
        buildCompressedHeader(h, area.first, area.count);
        produced += dst->write(h, 30);
        out->setPosition(0);
        sent = 0;
        state = 3;
      } else if (state == 3) {
        // A chunk needs its 4-byte length and at least one byte of data.
        if (room <= 4) break;
        if (sent < out->position()) {
          // Chunks are cut to the room left. With 100 bytes pending and room for 54, a chunk of 50
          // goes out with its length word, and the other 50 wait for the next destination. This is
          // why the stream's bytes depend on the destination size.
          u32 n = std::min(out->position() - sent, room - 4);
          u8 len[4];
          le::put32(len, n);
          produced += dst->write(len, 4);
          produced += dst->write(out->data() + sent, n);
          sent += n;
          continue;
        }
        // Everything in out has been sent, so it can be filled again from the start.
        out->setPosition(0);
        sent = 0;
        if (in->left() > 0) {
          // Compressing may leave out empty while data is held back inside the filter; the next
          // round then goes on to finish.
          EXPECT_TRUE(deflate->process(in, out, kAllOnes32));
          continue;
        }
        EXPECT_TRUE(deflate->finish(out));
        // Finishing is repeated, with the output sent in between, until a call adds nothing. That
        // is the end of the record's zlib stream.
        if (out->position() > 0) continue;
        if (nextArea()) {
          // Each record is a zlib stream of its own. The first one needs no reset because the
          // filter is new.
          deflate->reset();
          state = 1;
        } else {
          state = 4;
        }
      } else if (state == 4) {
        if (room < 22) break;
        u8 e[22];
        buildEndMarker(e);
        produced += dst->write(e, 22);
        state = 5;
      } else {
        break;
      }
    }
    // Must follow every piece, since the next begin works from the room left here.
    align.end(dst->room());
    stream.append(reinterpret_cast<char*>(dstBytes.data()), produced);
  }
  return stream;
}

}  // namespace

TEST(BlockStreams, CompressedBytesAreThoseOfASingleOutputBufferWriter) {
  // Incompressible records larger than the 1 MiB output, and small ones.
  Ref<MemBlockDev> dev = makeSource(512, 12000, 4);
  std::mt19937 rng(1);
  // Random data for the third area: 6000 blocks are 3,072,000 bytes that hardly shrink.
  for (u64 b = 6000; b < 12000; ++b)
    for (u32 i = 0; i < 512; ++i) dev->bytes()[b * 512 + i] = static_cast<u8>(rng());
  // A record of three blocks first, then two areas of about 3 MB, the last of them random.
  std::vector<BlockArea> areas = {{0, 2}, {10, 5999}, {6000, 11999}};
  for (u32 dstSize : {0x30000u, 0x2345u, 0x100000u}) {
    std::string want = referenceCompressedStream(dev, areas, 0x300000, dstSize);
    for (u32 threads : {1u, 5u}) {
      Ref<PMem> buffer = PMem::create(0x300000);
      ASSERT_TRUE(dev->setDmaMemory(buffer));
      Ref<BlockStreamProducer> w = CBlockStreamWriter::create(dev, ListAreas::create(areas), 0, buffer, 0, nullptr, threads);
      // The same size as the reference used, because chunks are cut to the destination.
      Written got = pull(w, nullptr, [dstSize] { return dstSize; });
      EXPECT_TRUE(got.bytes == want) << "dst " << dstSize << " threads " << threads << ": " << got.bytes.size()
                                     << " / " << want.size();
    }
  }
}

// Records of 2 MiB do not fit two per thread of sixteen into the writer's
// budget: it keeps fewer in flight, on fewer threads, whatever the machine
// offers, and its bytes are still those of one thread.
TEST(BlockStreams, CompressedRecordsInFlightAreBoundedByTheirBytes) {
  Ref<MemBlockDev> dev = makeSource(512, 40000, 4);
  std::mt19937 rng(2);
  // The second area becomes random, so its compressed records stay near their full size.
  for (u64 b = 20000; b < 40000; ++b)
    for (u32 i = 0; i < 512; ++i) dev->bytes()[b * 512 + i] = static_cast<u8>(rng());
  const std::vector<BlockArea> areas = {{0, 19999}, {20000, 39999}};
  const u32 bufferBytes = 0x400000;
  const std::string want = referenceCompressedStream(dev, areas, bufferBytes, 0x100000);
  // The memory counted for one record of half the buffer, 2 MiB.
  const u64 perRecord = CBlockStreamWriter::jobBytes(bufferBytes / 2, true);
  for (u32 threads : {0u, 2u, 16u}) {
    SCOPED_TRACE(threads);
    Ref<PMem> buffer = PMem::create(bufferBytes);
    ASSERT_TRUE(dev->setDmaMemory(buffer));
    Ref<CBlockStreamWriter> w =
        CBlockStreamWriter::create(dev, ListAreas::create(areas), 0, buffer, 0, nullptr, threads);
    ASSERT_TRUE(w);
    EXPECT_LE(w->recordSlots() * perRecord, CBlockStreamWriter::kJobMemoryBytes);
    EXPECT_GE(w->compressionThreads(), 1u);
    // At least one slot more than there are threads, so a further record can be held while every
    // thread has one.
    EXPECT_GT(w->recordSlots(), w->compressionThreads());
    if (threads == 16) {
      // Sixteen threads are more than the budget can serve, so the slots set the thread count,
      // with one slot kept spare.
      EXPECT_EQ(w->compressionThreads(), w->recordSlots() - 1);
    }
    Written got = pull(w, nullptr, [] { return 0x100000u; });
    EXPECT_TRUE(got.bytes == want) << got.bytes.size() << " / " << want.size();
  }
}
