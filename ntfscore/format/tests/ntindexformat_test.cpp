// The index node check over a small node of two keys and an end entry,
// whole and damaged one field at a time.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ntfscore/format/ntindexformat.h"

using namespace Orvane14;
using namespace Orvane14::ntfs;

namespace {

constexpr u32 kHeaderAt = 8;  // the index header's place in the node

// Offsets of the node's entries, from the node's start.
constexpr u32 kFirst = kHeaderAt + ihdr::kBytes;
// The 88 bytes are already a multiple of 8, so an entry carries no padding and the next one starts
// right behind its key.
constexpr u32 kKeyEntry = 88;  // 16 + a key of 66 + 2 * 3 bytes, aligned
constexpr u32 kSecond = kFirst + kKeyEntry;
constexpr u32 kEnd = kSecond + kKeyEntry;
constexpr u32 kEndBytes = ientry::kHeaderBytes + ientry::kSubNodeBytes;
constexpr u32 kUsed = kEnd + kEndBytes;

// Fills in the reference, the two lengths and the name; every other field stays at the zeros of
// node(). The name must have at least three characters, since three are read whatever its length.
// Each becomes one 16-bit unit, and the cast to u8 keeps a negative char from being sign-extended.
void putKey(u8* e, const char* name) {
  le::put64(e + ientry::kReference, 40);
  le::put16(e + ientry::kLength, kKeyEntry);
  le::put16(e + ientry::kKeyLength, fname::kName + 6);
  u8* key = e + ientry::kKey;
  key[fname::kNameLength] = 3;
  for (u32 i = 0; i < 3; ++i) le::put16(key + fname::kName + 2 * i, static_cast<u8>(name[i]));
}

// Two keys, then an end entry leading to the block at VCN 7.
std::vector<u8> node() {
  std::vector<u8> b(kUsed + 8, 0);
  le::put32(b.data() + kHeaderAt + ihdr::kEntriesOffset, ihdr::kBytes);
  // The header's fields count from the index header, not from the node's start, so kHeaderAt is
  // taken off here, while kFirst, kEnd and the limit given to the check count from the node's
  // start.
  le::put32(b.data() + kHeaderAt + ihdr::kIndexLength, kUsed - kHeaderAt);
  le::put32(b.data() + kHeaderAt + ihdr::kAllocatedLength, kUsed - kHeaderAt);
  putKey(b.data() + kFirst, "abc");
  putKey(b.data() + kSecond, "abd");
  le::put16(b.data() + kEnd + ientry::kLength, kEndBytes);
  le::put16(b.data() + kEnd + ientry::kFlags, ientry::kFlagEnd | ientry::kFlagSubNode);
  setEntrySubNode(b.data() + kEnd, 7);
  return b;
}

}  // namespace

TEST(NtIndexFormat, NodeCheck) {
  struct Case {
    const char* what;
    // Applied to a fresh copy of the node, so a damaged field never carries over to the next case.
    std::function<void(std::vector<u8>&)> damage;
    u64 limit;
    Fault fault;
    // How many entries the check lists before it stops: damage to the second entry leaves 1, and a
    // missing end entry leaves both keys, 2.
    size_t entries;
    // Tells an entry of length 0 from the other faults, which give the same BadAttribute.
    bool zeroLength;
  } cases[] = {
      {"whole", [](std::vector<u8>&) {}, kUsed, Fault::None, 3, false},
      {"limit short of the header", [](std::vector<u8>&) {}, kFirst - 1, Fault::BadAttribute, 0, false},
      {"index length past the limit", [](std::vector<u8>&) {}, kUsed - 1, Fault::BadAttribute, 0, false},
      {"entries inside the header",
       [](std::vector<u8>& b) { le::put32(b.data() + kHeaderAt + ihdr::kEntriesOffset, 8); }, kUsed,
       Fault::BadAttribute, 0, false},
      {"entries start past their end",
       [](std::vector<u8>& b) { le::put32(b.data() + kHeaderAt + ihdr::kEntriesOffset, kUsed); }, kUsed,
       Fault::BadAttribute, 0, false},
      {"no end entry",
       [](std::vector<u8>& b) { le::put32(b.data() + kHeaderAt + ihdr::kIndexLength, kEnd - kHeaderAt); }, kUsed,
       Fault::BadAttribute, 2, false},
      {"entry of length 0", [](std::vector<u8>& b) { le::put16(b.data() + kSecond + ientry::kLength, 0); }, kUsed,
       Fault::BadAttribute, 1, true},
      {"length not aligned", [](std::vector<u8>& b) { le::put16(b.data() + kFirst + ientry::kLength, 84); }, kUsed,
       Fault::BadAttribute, 0, false},
      {"entry past the used part",
       [](std::vector<u8>& b) { le::put16(b.data() + kSecond + ientry::kLength, kKeyEntry * 2); }, kUsed,
       Fault::BadAttribute, 1, false},
      {"key shorter than a name",
       [](std::vector<u8>& b) { le::put16(b.data() + kFirst + ientry::kKeyLength, fname::kFixedBytes - 2); },
       kUsed, Fault::BadAttribute, 0, false},
      {"key past its entry",
       [](std::vector<u8>& b) { le::put16(b.data() + kFirst + ientry::kKeyLength, kKeyEntry); }, kUsed,
       Fault::BadAttribute, 0, false},
      {"name past its key", [](std::vector<u8>& b) { b[kFirst + ientry::kKey + fname::kNameLength] = 4; }, kUsed,
       Fault::BadAttribute, 0, false},
      {"sub-node field without room",
       [](std::vector<u8>& b) {
         // The end entry keeps its sub-node flag but loses the bytes for the VCN. The index length
         // shrinks with it, so that the entry still ends exactly at the used part and only the
         // missing room can be at fault.
         le::put16(b.data() + kEnd + ientry::kLength, ientry::kHeaderBytes);
         le::put32(b.data() + kHeaderAt + ihdr::kIndexLength, kEnd + ientry::kHeaderBytes - kHeaderAt);
       },
       kUsed, Fault::BadAttribute, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> b = node();
    c.damage(b);
    std::vector<u32> entries;
    bool zero = false;
    EXPECT_EQ(checkIndexNode(b.data(), c.limit, kHeaderAt, &entries, &zero), c.fault);
    EXPECT_EQ(entries.size(), c.entries);
    EXPECT_EQ(zero, c.zeroLength);
  }
  // The whole node's entries and the end entry's sub-node.
  const std::vector<u8> b = node();
  std::vector<u32> entries;
  ASSERT_EQ(checkIndexNode(b.data(), kUsed, kHeaderAt, &entries), Fault::None);
  EXPECT_EQ(entries, (std::vector<u32>{kFirst, kSecond, kEnd}));
  EXPECT_TRUE(entryIsEnd(b.data() + kEnd));
  EXPECT_TRUE(entryHasSubNode(b.data() + kEnd));
  EXPECT_EQ(entrySubNode(b.data() + kEnd), 7u);
  EXPECT_EQ(entryNameLength(b.data() + kSecond), 3u);
  // Names are 16-bit units, so byte 4 is the third character, the one that tells "abd" from "abc".
  EXPECT_EQ(le::get16(entryName(b.data() + kSecond) + 4), 'd');
}
