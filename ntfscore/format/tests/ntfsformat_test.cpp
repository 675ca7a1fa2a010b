// The shared NTFS layouts as pure functions, one table row per case: record
// sizes, run lists (signs, sparse runs, terminators, damage), both
// encoders, update sequences and LZNT1 chunks, well-formed and damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ntfscore/format/ntfsformat.h"

using namespace Orvane14;
using namespace Orvane14::ntfs;

// A negative byte is an exponent: -10 gives 1024, while -8 gives 256 and -17 gives 131072, both
// outside the accepted range. A positive byte multiplies the cluster size: 3 clusters of 4096 make
// 12288, which is in range but no power of two.
TEST(NtfsFormat, RecordSizes) {
  struct Case {
    s8 byte;
    u32 clusterBytes;
    u32 bytes;
  } cases[] = {{-10, 4096, 1024}, {1, 4096, 4096}, {-12, 512, 4096}, {2, 512, 1024}, {0, 4096, 0},
               {-8, 4096, 0},     {-17, 4096, 0},  {3, 4096, 0},     {1, 65536, 65536}, {2, 65536, 0}};
  for (const Case& c : cases) EXPECT_EQ(recordBytesOf(c.byte, c.clusterBytes), c.bytes) << int(c.byte);
}

// The low half of a run's first byte counts its length bytes, the high half its offset bytes. So
// 0x21 0x10 0x00 0x01 is a length of 16 and a delta of 0x0100, or 256. Deltas are signed and add
// to the previous real LCN: 2 followed by 0xF0 (-16) would land at -14 and is refused.
TEST(NtfsFormat, RunListDecoding) {
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    Fault fault;
    std::vector<ntfs::Run> runs;
    // Rows that leave this out decode with no cluster limit and need the terminator. The limit is
    // exclusive: 4 clusters from 100 end at 104 and pass a limit of 104, while LCN 240 fails a
    // limit of 200.
    RunDecodeOptions options = {};
  } cases[] = {
      {"one run", {0x21, 0x10, 0x00, 0x01, 0x00}, Fault::None, {{256, 16, false}}},
      {"0xF0 moves back by 16", {0x11, 4, 100, 0x11, 2, 0xF0, 0}, Fault::None, {{100, 4, false}, {84, 2, false}}},
      {"0x80 0xFF moves back by 128", {0x21, 4, 0x00, 0x01, 0x21, 2, 0x80, 0xFF, 0}, Fault::None,
       {{256, 4, false}, {128, 2, false}}},
      {"sparse in the middle keeps the base", {0x11, 4, 100, 0x01, 8, 0x11, 2, 10, 0}, Fault::None,
       {{100, 4, false}, {100, 8, true}, {110, 2, false}}},
      {"old sparse form: LCN all ones", {0x11, 4, 0xFF, 0}, Fault::None, {{kAllOnes64, 4, true}}},
      {"no terminator (engine)", {0x11, 4, 100}, Fault::BadRunList, {}},
      {"no terminator (library)", {0x11, 4, 100}, Fault::None, {{100, 4, false}}, {kAllOnes64, true}},
      {"length field of 9 bytes", {0x19, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, Fault::BadRunList, {}},
      {"offset field of 9 bytes", {0x91, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, Fault::BadRunList, {}},
      {"field past the end", {0x31, 4, 1}, Fault::BadRunList, {}},
      {"zero length", {0x11, 0, 5, 0}, Fault::BadRunList, {}},
      {"no length bytes", {0x10, 5, 0}, Fault::BadRunList, {}},
      {"before cluster 0", {0x11, 4, 2, 0x11, 1, 0xF0, 0}, Fault::BadRunList, {}},
      {"beyond the volume", {0x21, 4, 0xF0, 0x00, 0}, Fault::BadRunList, {}, {200, false}},
      {"ends at the volume's end", {0x11, 4, 100, 0}, Fault::None, {{100, 4, false}}, {104, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ntfs::Run> got;
    ASSERT_EQ(decodeRunList(c.bytes.data(), static_cast<u32>(c.bytes.size()), &got, c.options), c.fault);
    // For a damaged list only the fault is fixed; what the output vector holds after a refusal is
    // not tested.
    if (c.fault != Fault::None) continue;
    ASSERT_EQ(got.size(), c.runs.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].length, c.runs[i].length);
      EXPECT_EQ(got[i].sparse, c.runs[i].sparse);
      EXPECT_EQ(got[i].lcn, c.runs[i].lcn);
    }
  }
}

TEST(NtfsFormat, RunListEncoders) {
  // Chosen for the widths and signs of their deltas: +256, -128, none for the sparse run, then
  // 0x123456789 - 128 = 0x123456709 in five bytes, and last a large step back to 5, again in five
  // bytes. The length 0x80 needs a second byte because its top bit would otherwise be set.
  const std::vector<ntfs::Run> runs = {{256, 4, false}, {128, 2, false}, {0, 200, true}, {0x123456789, 0x80, false},
                                 {5, 1, false}};
  struct Case {
    const char* what;
    int form;  // 0 engine, 1 engine old sparse form, 2 library
    std::vector<u8> bytes;
  } cases[] = {
      // A length of 200 needs a second byte to keep its top bit clear; -128
      // is 0x80 0xFF to the engine and 0x80 to the library.
      {"engine", 0, {0x21, 4, 0, 1, 0x21, 2, 0x80, 0xFF, 0x02, 200, 0x00, 0x52, 0x80, 0x00, 0x09, 0x67, 0x45, 0x23,
                     0x01, 0x51, 1, 0x7C, 0x98, 0xBA, 0xDC, 0xFE, 0, 0, 0, 0, 0, 0}},
      {"library", 2, {0x21, 4, 0, 1, 0x11, 2, 0x80, 0x02, 200, 0x00, 0x52, 0x80, 0x00, 0x09, 0x67, 0x45, 0x23,
                      0x01, 0x51, 1, 0x7C, 0x98, 0xBA, 0xDC, 0xFE, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u8 out[64];
    u32 n = c.form == 2 ? encodeRunList(runs, out, sizeof out) : encodeRunListEngine(runs, c.form == 1, out, sizeof out);
    // The comparison covers the whole answer, so the engine's padding counts: 26 bytes of runs and
    // the terminator make 27, filled up to 32. The library's form takes 25 bytes of runs and stops
    // at 26.
    ASSERT_EQ(std::vector<u8>(out, out + n), c.bytes);
    std::vector<ntfs::Run> back;
    ASSERT_EQ(decodeRunList(out, n, &back), Fault::None);
    ASSERT_EQ(back.size(), runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(back[i].length, runs[i].length);
      EXPECT_EQ(back[i].sparse, runs[i].sparse);
      // A sparse run's LCN does not survive the trip: it goes in as 0 and comes back as the
      // previous real LCN, here 128.
      if (!runs[i].sparse) {
        EXPECT_EQ(back[i].lcn, runs[i].lcn);
      }
    }
    // Too little room is refused, never overrun.
    EXPECT_EQ(c.form == 2 ? encodeRunList(runs, out, n - 1) : encodeRunListEngine(runs, false, out, n - 1), 0u);
  }
  // The old sparse form decodes to the same runs, its sparse run at all ones.
  u8 out[64];
  // In this form the sparse run is a real delta from 128 to all ones, and the next delta starts
  // from all ones. Runs 3 and 4 come back right only if encoder and decoder both take that value
  // as the new base.
  u32 n = encodeRunListEngine(runs, true, out, sizeof out);
  std::vector<ntfs::Run> back;
  ASSERT_EQ(decodeRunList(out, n, &back), Fault::None);
  ASSERT_EQ(back.size(), runs.size());
  EXPECT_TRUE(back[2].sparse);
  EXPECT_EQ(back[3].lcn, runs[3].lcn);
  EXPECT_EQ(back[4].lcn, runs[4].lcn);
}

namespace {

// A 1024-byte record with an update sequence at 48 of count 3.
std::vector<u8> record(u16 usn) {
  std::vector<u8> r(1024);
  std::memcpy(r.data(), "FILE", 4);
  le::put16(&r[4], 48);
  // One element for the sequence number and one for each of the two 512-byte strides.
  le::put16(&r[6], 3);
  // The array ends at 48 + 3 * 2 = 54, and the next multiple of 8 is 56.
  le::put16(&r[20], 56);
  le::put16(&r[22], 1);
  le::put16(&r[48], usn);
  // The filler leaves 0xF2 0xF9 at both stride ends, bytes that differ from the sequence numbers
  // used here, so a stride end that is not replaced or not restored shows up.
  for (u32 i = 56; i < 1024; ++i) r[i] = static_cast<u8>(i * 7);
  return r;
}

}  // namespace

// Takes a record through the write step and back through the read step, then damages the written
// form one field at a time. The written copy must stay as it is, because the table below starts
// from it.
TEST(NtfsFormat, UpdateSequence) {
  std::vector<u8> plain = record(7), disk = plain;
  ASSERT_EQ(removeFixups(disk.data(), 1024), Fault::None);
  EXPECT_EQ(le::get16(&disk[48]), 8u);
  EXPECT_EQ(le::get16(&disk[510]), 8u);
  EXPECT_EQ(le::get16(&disk[1022]), 8u);
  std::vector<u8> back = disk;
  ASSERT_EQ(checkFileRecord(back.data(), 1024), Fault::None);
  // The comparison starts behind the array, since the number has moved from 7 to 8 and the array
  // now holds the saved stride ends.
  EXPECT_EQ(std::memcmp(back.data() + 56, plain.data() + 56, 1024 - 56), 0);
  // 0xFFFF never becomes a sequence number, nor 0.
  std::vector<u8> wrap = record(0xFFFE);
  ASSERT_EQ(removeFixups(wrap.data(), 1024), Fault::None);
  // From 0xFFFE the next two values, 0xFFFF and 0, are both passed over.
  EXPECT_EQ(le::get16(&wrap[48]), 1u);

  // Each row overwrites bytes of a good record. A count of 4 claims three strides, 1536 bytes in a
  // record of 1024. An array offset of 0x01FE is 510, which puts the array on top of the first
  // stride end.
  struct Case {
    const char* what;
    u32 offset;
    std::vector<u8> bytes;
    Fault fault;
  } cases[] = {
      {"magic", 0, {'B', 'A', 'A', 'D'}, Fault::BadMagic},
      {"not in use", 22, {0, 0}, Fault::NotInUse},
      {"stride end", 1022, {0x55, 0x55}, Fault::BadStride},
      {"count past the record", 6, {4, 0}, Fault::BadUpdateSequence},
      {"count 0", 6, {0, 0}, Fault::BadUpdateSequence},
      {"offset 0", 4, {0, 0}, Fault::BadUpdateSequence},
      {"array over the first stride end", 4, {0xFE, 0x01}, Fault::BadUpdateSequence},
      {"odd offset", 4, {49, 0}, Fault::BadUpdateSequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, because the check restores the strides in place.
    std::vector<u8> r = disk;
    std::memcpy(r.data() + c.offset, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(checkFileRecord(r.data(), 1024), c.fault);
  }
  // A sequence number of 0: the strides are not checked.
  std::vector<u8> zero = record(0);
  // With any other sequence number this value, which differs from it, would be a BadStride.
  le::put16(&zero[510], 0x1234);
  EXPECT_EQ(checkFileRecord(zero.data(), 1024), Fault::None);
  // 40 bytes cannot hold the 48-byte fixed header.
  EXPECT_EQ(checkFileRecord(zero.data(), 40), Fault::Truncated);
}

TEST(NtfsFormat, AttributeWalk) {
  std::vector<u8> r = record(0);
  // A resident attribute of 24 + 8 bytes, then the end marker.
  u8* a = &r[56];
  // Clears the filler under the 32-byte attribute and the 8 bytes after it, so that header fields
  // not set below read as 0: resident, without a name.
  std::memset(a, 0, 40);
  le::put32(a, 0x10);
  le::put32(a + 4, 32);
  le::put32(a + 16, 8);
  le::put16(a + 20, 24);
  le::put32(&r[88], kAttrEnd);
  // Offsets count from the record's start, so 56 + n is byte n of the attribute. A value of 9
  // bytes at 24 ends at 33, beyond the length of 32; a name of 8 units at 20 ends at 36. The
  // length bytes 0, 8 are 2048, more than the 968 bytes left, and a non-resident header alone
  // needs 64.
  struct Case {
    const char* what;
    u32 offset;
    std::vector<u8> bytes;
    u32 found;
    Fault fault;
  } cases[] = {
      {"well formed", 0, {}, 1, Fault::None},
      {"length below the header", 56 + 4, {16, 0, 0, 0}, 0, Fault::BadAttribute},
      {"length past the record", 56 + 4, {0, 8, 0, 0}, 0, Fault::BadAttribute},
      {"value past the attribute", 56 + 16, {9, 0, 0, 0}, 0, Fault::BadAttribute},
      {"name past the attribute", 56 + 9, {8, 20, 0}, 0, Fault::BadAttribute},
      {"non-resident too short", 56 + 8, {1}, 0, Fault::BadAttribute},
      {"first attribute past the record", 20, {0x00, 0x05}, 0, Fault::BadAttribute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> t = r;
    std::copy(c.bytes.begin(), c.bytes.end(), t.begin() + c.offset);
    AttributeWalk walk(t.data(), 1024);
    AttributeRef ref;
    u32 n = 0;
    while (walk.next(&ref)) ++n;
    EXPECT_EQ(n, c.found);
    // The walk answers false both at the end marker and on damage, so only the fault tells the two
    // apart.
    EXPECT_EQ(walk.fault(), c.fault);
  }
}

TEST(NtfsFormat, Lznt1) {
  // "abcabcabcabc...": three literals, then a back-reference of 3 bytes
  // back for 9 bytes (overlapping), as one compressed chunk.
  std::vector<u8> chunk = {0x08, 'a', 'b', 'c', 0x06, 0x20};
  // The header holds the chunk's size less one: 6 bytes give 0xB005. In the chunk, flag byte 0x08
  // marks the fourth item as a reference. Its value 0x2006 splits at this position into 4 bits of
  // distance (2, meaning 3 back) and 12 bits of length (6, meaning 9), giving 3 + 9 = 12 bytes.
  std::vector<u8> unit = {static_cast<u8>((chunk.size() - 1) & 0xFF), 0xB0};
  unit.insert(unit.end(), chunk.begin(), chunk.end());
  std::vector<u8> stored(4096);
  for (u32 i = 0; i < 4096; ++i) stored[i] = static_cast<u8>(i * 13);
  // In the row with a header of 0, the bytes 0x41 0xB0 behind it would announce a chunk that the
  // input does not hold, so the row passes only if decoding stops at the 0.
  struct Case {
    const char* what;
    std::vector<u8> in;
    Fault fault;
    std::string prefix;
    u32 produced;
  } cases[] = {
      {"compressed chunk", unit, Fault::None, "abcabcabcabc", 4096},
      {"header 0 ends the unit", [&] { auto v = unit; v.insert(v.end(), {0, 0, 0x41, 0xB0}); return v; }(), Fault::None,
       "abcabcabc", 4096},
      {"reference before the chunk start", {0x03, 0xB0, 0x01, 0x06, 0x20}, Fault::BadCompressed, "", 0},
      {"chunk past the input", {0x40, 0xB0, 0x00, 'a'}, Fault::BadCompressed, "", 0},
      {"reference cut short", {0x02, 0xB0, 0x02, 'a', 0x06}, Fault::BadCompressed, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with 0xEE so that the zero expected at byte 12 must have been written by the decoder.
    std::vector<u8> out(8192, 0xEE);
    u32 produced = 0;
    ASSERT_EQ(lznt1Decompress(c.in.data(), static_cast<u32>(c.in.size()), out.data(), 8192, &produced), c.fault);
    if (c.fault != Fault::None) continue;
    EXPECT_EQ(produced, c.produced);
    EXPECT_EQ(std::string(out.begin(), out.begin() + c.prefix.size()), c.prefix);
    EXPECT_EQ(out[12], 0u);  // the rest of the chunk is zeros
  }
  // A stored chunk: any header with 0xFFF in its low bits.
  for (u16 header : {0x0FFF, 0x3FFF, 0xBFFF}) {
    // The low 12 bits, 0xFFF, give 4096 bytes of data. With 0xBFFF the chunk is expected to be
    // copied as it stands even though the compressed mark is set.
    std::vector<u8> in = {static_cast<u8>(header), static_cast<u8>(header >> 8)};
    in.insert(in.end(), stored.begin(), stored.end());
    std::vector<u8> out(4096);
    u32 produced = 0;
    ASSERT_EQ(lznt1Decompress(in.data(), static_cast<u32>(in.size()), out.data(), 4096, &produced), Fault::None);
    EXPECT_EQ(produced, 4096u);
    EXPECT_EQ(out, stored);
    // Output room short of the chunk is refused, not overrun.
    EXPECT_EQ(lznt1Decompress(in.data(), static_cast<u32>(in.size()), out.data(), 4000, &produced),
              Fault::BadCompressed);
  }
}

// Chunks compressed and read back: repeating data shrinks and decodes to
// itself (the back-references reaching far into the chunk included), data
// that does not shrink is left to be stored.
TEST(NtfsFormat, Lznt1ChunksRoundTrip) {
  std::vector<u8> zeros(4096, 0), text(4096), noise(4096), tail(4096, 0);
  // The string has 21 characters, so the index never reaches its terminating null.
  for (u32 i = 0; i < 4096; ++i) text[i] = static_cast<u8>("the same words again "[i % 21]);
  u32 x = 1;
  // A fixed generator, wrapping at 32 bits, gives the same bytes on every run, so whether they
  // shrink does not vary.
  for (u8& b : noise) b = static_cast<u8>((x = x * 1103515245 + 12345) >> 16);
  // The zeros start at 3000. Past position 2048 a reference spends 12 of its 16 bits on distance
  // and can cover at most 18 bytes, so this tests the late split between distance and length.
  std::copy(noise.begin(), noise.begin() + 3000, tail.begin());
  struct Case {
    const char* what;
    const std::vector<u8>& in;
    bool shrinks;
  } cases[] = {{"zeros", zeros, true}, {"text", text, true}, {"noise", noise, false},
               {"noise, then zeros", tail, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> unit(kLznt1HeaderBytes + 4098 + 2, 0);
    const u32 n = lznt1CompressChunk(c.in.data(), static_cast<u32>(c.in.size()), unit.data() + kLznt1HeaderBytes);
    ASSERT_EQ(n != 0, c.shrinks);
    if (!n) continue;
    EXPECT_LT(n, 4096u);
    le::put16(unit.data(), static_cast<u16>(kLznt1Compressed | (n - 1)));
    std::vector<u8> out(4096, 0xEE);
    u32 produced = 0;
    // No 0 header is passed in: the input length ends the unit right behind the chunk.
    ASSERT_EQ(lznt1Decompress(unit.data(), kLznt1HeaderBytes + n, out.data(), 4096, &produced), Fault::None);
    EXPECT_EQ(produced, 4096u);
    EXPECT_EQ(out, c.in);
  }
}

// A long run list cut into extents: each starts its LCNs from 0, none
// passes its room, and the extents decoded one after another give the
// list back.
TEST(NtfsFormat, RunListInExtents) {
  std::vector<ntfs::Run> runs;
  u64 lcn = 100;
  for (u32 i = 0; i < 500; ++i) {
    if (i % 7 == 3) {
      runs.push_back({0, 5, true});
      continue;
    }
    // Far steps need three delta bytes and near ones a single byte, so runs of different sizes
    // meet the end of an extent.
    lcn += (i % 3 == 0) ? 300000 + i : 2;  // near and far, forwards
    runs.push_back({lcn, 1 + i % 4, false});
  }
  // The whole list takes about 1700 bytes, so even 900 must cut it. LCNs grow to about 43 million,
  // four bytes when counted from 0, so an extent's first run needs at most 6 bytes and fits in 20.
  for (u32 capacity : {2u, 20u, 64u, 900u}) {
    SCOPED_TRACE(capacity);
    std::vector<ntfs::Run> back;
    size_t at = 0;
    for (u32 guard = 0; at < runs.size(); ++guard) {
      // With at least one run taken each round, 500 rounds are enough; the bound ends a loop that
      // makes no progress.
      ASSERT_LT(guard, 1000u);
      std::vector<u8> out(capacity);
      size_t taken = 0;
      const u32 n = encodeRunList(runs, at, out.data(), capacity, &taken);
      ASSERT_NE(n, 0u);
      ASSERT_LE(n, capacity);
      if (capacity == 2) {
        EXPECT_EQ(taken, 0u);  // no run fits beside the terminator
        break;
      }
      ASSERT_GT(taken, 0u);
      std::vector<ntfs::Run> part;
      ASSERT_EQ(decodeRunList(out.data(), n, &part), Fault::None);
      ASSERT_EQ(part.size(), taken);
      back.insert(back.end(), part.begin(), part.end());
      // The count of runs taken is the caller's place in the list: the next extent begins at the
      // first run that did not fit.
      at += taken;
    }
    if (capacity == 2) continue;
    ASSERT_EQ(back.size(), runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(back[i].length, runs[i].length) << i;
      EXPECT_EQ(back[i].sparse, runs[i].sparse) << i;
      if (!runs[i].sparse) {
        EXPECT_EQ(back[i].lcn, runs[i].lcn) << i;
      }
    }
  }
  // Starts at a value other than 0, to show that the count is written even when nothing fits.
  size_t taken = 9;
  u8 none[1];
  EXPECT_EQ(encodeRunList(runs, 0, none, 0, &taken), 0u);
  EXPECT_EQ(taken, 0u);
}

TEST(NtfsFormat, AttributeList) {
  std::vector<AttributeListEntry> entries(4);
  entries[0].type = kAttrData;
  entries[0].lowestVcn = 700;
  // The sequence number sits in the top 16 bits of the reference, above the 48-bit record number.
  entries[0].reference = 41 | (u64{3} << 48);
  entries[0].id = 2;
  entries[1].type = kAttrData;
  entries[1].reference = 40 | (u64{1} << 48);
  entries[2].type = kAttrData;
  entries[2].name = {'$', 'S'};
  entries[2].reference = 40;
  entries[3].type = kAttrStandardInformation;
  entries[3].reference = 40;
  // The entries above are out of order on purpose. Sorted, the one with VCN 700 moves from index 0
  // to 2 and the named one ends up last, which the checks after decoding rely on.
  std::vector<AttributeListEntry> sorted = entries;
  std::sort(sorted.begin(), sorted.end(), attributeListBefore);
  // Type, then name (none first), then lowest VCN.
  EXPECT_EQ(sorted[0].type, kAttrStandardInformation);
  EXPECT_EQ(sorted[1].lowestVcn, 0u);
  EXPECT_TRUE(sorted[1].name.empty());
  EXPECT_EQ(sorted[2].lowestVcn, 700u);
  EXPECT_EQ(sorted[3].name.size(), 2u);
  const std::vector<u8> bytes = encodeAttributeList(sorted);
  EXPECT_EQ(bytes.size(), 3 * 32u + 32u);  // 26 bytes and a name of 2 units, aligned to 8
  std::vector<AttributeListEntry> back;
  ASSERT_EQ(decodeAttributeList(bytes.data(), static_cast<u32>(bytes.size()), &back), Fault::None);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[2].record(), 41u);
  EXPECT_EQ(back[2].reference >> 48, 3u);
  EXPECT_EQ(back[2].id, 2u);
  EXPECT_EQ(back[3].name, (std::vector<u16>{'$', 'S'}));
  // Damaged entries are refused, never read past.
  struct Case {
    const char* what;
    u32 at;
    u8 value;
  } cases[] = {{"an entry shorter than its fixed part", alist::kLength, 20},
               {"an entry past the list", alist::kLength, 200},
               {"a name past its entry", alist::kNameLength, 9},
               {"a name inside the fixed part", alist::kNameOffset, 10}};
  for (const Case& c : cases) {
    std::vector<u8> bad = bytes;
    // Each entry takes 32 bytes, so 96 is the start of the fourth. A name of 9 units at offset 26
    // would end at 44, beyond the entry's 32 bytes.
    bad[96 + c.at] = c.value;  // the named entry
    EXPECT_NE(decodeAttributeList(bad.data(), static_cast<u32>(bad.size()), &back), Fault::None) << c.what;
  }
  // A tail too short for an entry is left.
  std::vector<u8> tail = bytes;
  // Ten bytes are fewer than the 26 of an entry's fixed part.
  tail.resize(tail.size() + 10, 0);
  EXPECT_EQ(decodeAttributeList(tail.data(), static_cast<u32>(tail.size()), &back), Fault::None);
  EXPECT_EQ(back.size(), 4u);
}
