// The hive checks, the BCD rewrite, the offset pairs and the SYSTEM hive
// edit, on hives built by the fixture script and judged by hivexget and
// hivexregedit.
#include <limits>

#include "bootrepair/bcdfile.h"
#include "bootrepair/hiveformat.h"
#include "bootrepair/mbrhelperimpl.h"
#include "bootrepair/systemhive.h"
#include "bootrepair/tests/hive_testutil.h"
#include "bootrepair/volumefiles.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/le.h"

using namespace Orvane14;
using namespace brtest;

namespace {

// Differs from both signatures in the fixture, so an element or value left behind cannot pass for
// a rewritten one.
constexpr u32 kNewSignature = 0xCAFE0001;
// In 512-byte sectors; as byte offsets 63 is 32256 and 2048 is 1048576.
const std::vector<u64> kSourceStarts = {63, 2048};
// The first target start equals the second source start on purpose. With the pairs applied in
// turn, an element moved from 63 to 2048 would be moved again to 1050624 unless its new signature
// keeps the second pass off it.
const std::vector<u64> kTargetStarts = {2048, 1050624};

// Each test gets its own directory with freshly built hives, so a test may change the files on
// disk without affecting another.
class HiveFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeHives(dir_.path(), kSourceStarts)); }
  std::string bcd() const { return dir_.path() + "/Boot/BCD"; }
  std::string system() const { return dir_.path() + "/Windows/System32/config/SYSTEM"; }
  std::string scratch(const std::string& n) const { return dir_.file(n); }
  testsupport::TempDir dir_;
};

// The whole 88-byte element, so a comparison also catches changes outside the two fields an edit
// may touch: the offset at byte 32 and the signature at byte 56, both little-endian.
std::vector<u8> element(u32 sig, u64 offset) {
  std::vector<u8> e(88, 0);
  le::put32(&e[16], 6);
  le::put32(&e[24], 0x48);
  le::put64(&e[32], offset);
  le::put32(&e[52], 1);
  le::put32(&e[56], sig);
  return e;
}

// Offset of the first bin after the first one, and of its first cell.
size_t secondBin(const std::vector<u8>& h) { return hive::kBaseBlockBytes + le::get32(&h[hive::kBaseBlockBytes + 8]); }

}  // namespace

namespace {

// A partition's identity: its start, its table entry and its volume.
PartitionIdentity part(u64 start, u32 entry, std::vector<u8> volume = {}) {
  return PartitionIdentity{start, entry, std::move(volume)};
}
constexpr u32 kNone = PartitionIdentity::kNoEntry;
// Three IDs that differ from one another; a row gives two partitions the same ID to make one the
// copy of the other.
const std::vector<u8> kVolA = {3, 0xA1, 0xA2}, kVolB = {3, 0xB1, 0xB2}, kVolC = {2, 0xC1};

// Partitions known by their start alone. With neither entry nor volume to go by, only their rank
// can pair them.
std::vector<PartitionIdentity> startsOnly(const std::vector<u64>& starts) {
  std::vector<PartitionIdentity> out;
  for (u64 s : starts) out.push_back(part(s, kNone));
  return out;
}

}  // namespace

TEST(OffsetPairs, EachTargetPartitionPairedWithWhatItIsTheCopyOf) {
  struct Row {
    const char* what;
    std::vector<PartitionIdentity> source;
    // Applies to the source starts only; the target is counted in 512-byte blocks. Start 256 at
    // 4096 bytes is offset 1048576, the same as start 2048 at 512.
    u32 sourceBlock;
    std::vector<PartitionIdentity> target;
    // Old and new offset in bytes, compared in order and in full, so a surplus pair fails the row
    // as well.
    std::vector<OffsetPair> pairs;
  };
  // The volume ID decides first. When it is missing on a side or found on two source partitions,
  // the table entry does: volume A on entries 0 and 1 with the target on entry 1 gives 2048 to
  // 4096, or 1048576 to 2097152. Two known but different IDs bar a pair even on the same entry.
  // Bare starts are sorted, freed of doubles and paired by rank, so {2048, 63, 63} becomes 63 and
  // 2048; with fewer on the target there is no pair.
  const std::vector<Row> rows = {
      {"moved by a copy", {part(63, 0, kVolA), part(2048, 1, kVolB)}, 512,
       {part(2048, 0, kVolA), part(1050624, 1, kVolB)}, {{32256, 1048576}, {1048576, 537919488}}},
      {"the first partition left out: by volume, not by rank",
       {part(63, 0, kVolC), part(2048, 1, kVolA), part(4096, 2, kVolB)}, 512,
       {part(2048, 0, kVolA), part(1050624, 1, kVolB)}, {{1048576, 1048576}, {2097152, 537919488}}},
      {"a partition more on the target", {part(2048, 0, kVolA)}, 512,
       {part(2048, 0, kVolC), part(4096, 1, kVolA)}, {{1048576, 2097152}}},
      {"volumes without IDs: by table entry, logicals too", {part(63, 0), part(4000, 4), part(9000, 5)}, 512,
       {part(2048, 0), part(9000, 5)}, {{32256, 1048576}, {4608000, 4608000}}},
      {"one volume on two source partitions: by table entry", {part(63, 0, kVolA), part(2048, 1, kVolA)}, 512,
       {part(4096, 1, kVolA)}, {{1048576, 2097152}}},
      {"the entry holds another volume", {part(63, 0, kVolA)}, 512, {part(2048, 0, kVolB)}, {}},
      {"one side without a volume ID", {part(63, 0)}, 512, {part(2048, 0, kVolB)}, {{32256, 1048576}}},
      {"doubled target starts", {part(63, 0, kVolA)}, 512, {part(2048, 0, kVolA), part(2048, 0, kVolA)},
       {{32256, 1048576}}},
      {"4096-byte source blocks", {part(256, 0, kVolA)}, 4096, {part(2048, 0, kVolA)}, {{1048576, 1048576}}},
      {"starts only (an image), as many on both sides", startsOnly({2048, 63, 63}), 512,
       {part(1050624, 1), part(2048, 0)}, {{32256, 1048576}, {1048576, 537919488}}},
      {"starts only, fewer on the target", startsOnly({63, 2048, 4096}), 512, {part(2048, 0)}, {}},
      {"no source partitions: the target's own", {}, 512, {part(2048, 0, kVolA), part(1050624, 1)},
       {{1048576, 1048576}, {537919488, 537919488}}},
      {"nothing on either side", {}, 512, {}, {}},
  };
  for (const Row& r : rows) EXPECT_EQ(offsetPairs(r.source, r.sourceBlock, r.target, 512), r.pairs) << r.what;
}

TEST_F(HiveFiles, BcdElementsFollowThePairsAndTheOtherDiskStays) {
  std::vector<u8> h = bytesOf(bcd());
  // Makes sure the fixture hive has more than one bin, so the walk has to get past the first.
  ASSERT_GT(le::get32(&h[secondBin(h) + 8]), 0u);
  const std::vector<OffsetPair> pairs = offsetPairs(startsOnly(kSourceStarts), 512, startsOnly(kTargetStarts), 512);
  // Each pass edits `h` in place and is true when it changed something. The first moves {first}
  // from 32256 to 1048576; the second looks for 1048576 but under the old signature, so it takes
  // {os0} and leaves {first} alone.
  for (const OffsetPair& p : pairs) EXPECT_TRUE(BcdHiveReader(h.data(), h.size(), kSourceSignature, kNewSignature, p.oldOffset, p.newOffset));
  // Every element is rewritten by its pair: the pass with both offsets 0
  // finds nothing left.
  EXPECT_FALSE(BcdHiveReader(h.data(), h.size(), kSourceSignature, kNewSignature, 0, 0));
  const std::string out = scratch("bcd.out");
  ASSERT_TRUE(writeBytes(out, h));
  const std::string elements = "\\Elements\\11000001";
  EXPECT_EQ(hiveValue(out, "\\Objects\\{first}" + elements, "Element"), element(kNewSignature, 1048576));
  EXPECT_EQ(hiveValue(out, "\\Objects\\{os0}" + elements, "Element"), element(kNewSignature, 537919488));
  // This element lies at the first pair's old offset, so the signature is all that keeps it from
  // being rewritten.
  EXPECT_EQ(hiveValue(out, "\\Objects\\{otherdisk}" + elements, "Element"), element(kOtherSignature, 32256));
}

TEST_F(HiveFiles, BcdElementWithoutPairKeepsItsOffsetAndTakesTheSignature) {
  std::vector<u8> h = bytesOf(bcd());
  // No partition starts at sector 999, so nothing matches and the hive stays as it was for the
  // next pass.
  EXPECT_FALSE(BcdHiveReader(h.data(), h.size(), kSourceSignature, kNewSignature, 999 * 512, 4096 * 512));
  // With both offsets 0 the pass takes any element of the old signature and changes the signature
  // alone; {os0} therefore stays at 2048 * 512 = 1048576.
  EXPECT_TRUE(BcdHiveReader(h.data(), h.size(), kSourceSignature, kNewSignature, 0, 0));
  const std::string out = scratch("bcd.out");
  ASSERT_TRUE(writeBytes(out, h));
  EXPECT_EQ(hiveValue(out, "\\Objects\\{os0}\\Elements\\11000001", "Element"), element(kNewSignature, 1048576));
}

// One row per damaged field: the walk reports the fault and changes not
// one byte, not even of the cells it met before the damage.
TEST_F(HiveFiles, DamagedHiveIsNotChangedAtAll) {
  const std::vector<u8> pristine = bytesOf(bcd());
  const size_t bin2 = secondBin(pristine);
  struct Row {
    const char* what;
    std::function<void(std::vector<u8>&)> damage;
    hive::Fault fault;
    // Recomputes the checksum after the damage, so that the fault reported is the row's own and
    // not the stale checksum. The checksum row turns it off, since resealing would undo its
    // damage.
    bool reseal = true;
  };
  // Gives back a function that writes `v` at `at` later on; both are captured by value because
  // this call has long returned when the row runs.
  auto put32 = [](size_t at, u32 v) { return [at, v](std::vector<u8>& h) { le::put32(&h[at], v); }; };
  // The last bin is one unit long, so a size of 8192 runs past the bins, and a cell of 8192 bytes
  // past its bin. Its first cell follows the 32-byte bin header. A cell in use has a negative
  // size; 0x80000000 is the one that has no positive counterpart in 32 bits.
  const size_t lastBin = pristine.size() - hive::kBinUnit;
  const std::vector<Row> rows = {
      {"no regf", put32(0, 0x66676572 ^ 0x20), hive::Fault::BadMagic},
      {"version 2", put32(hive::kMajorVersion, 2), hive::Fault::BadVersion},
      {"checksum", put32(hive::kChecksum, 0x12345678), hive::Fault::BadChecksum, false},
      {"sequence numbers differ", put32(hive::kSecondarySequence, 7), hive::Fault::PendingLog},
      {"bins past the file", put32(hive::kBinsBytes, static_cast<u32>(pristine.size())), hive::Fault::BadBinsSize},
      {"bins not in 4096 units", put32(hive::kBinsBytes, static_cast<u32>(pristine.size() - 4096 - 8)), hive::Fault::BadBinsSize},
      {"bin without hbin", put32(lastBin, 0), hive::Fault::BadBinMagic},
      {"bin offset not its place", put32(bin2 + 4, 0), hive::Fault::BadBinOffset},
      {"bin size 0", put32(lastBin + 8, 0), hive::Fault::BadBinSize},
      {"bin size not in 4096 units", put32(bin2 + 8, 4096 + 512), hive::Fault::BadBinSize},
      {"bin past the bins", put32(lastBin + 8, 8192), hive::Fault::BadBinSize},
      {"cell of the most negative size", put32(lastBin + 32, 0x80000000u), hive::Fault::BadCellSize},
      {"cell of size 0", put32(lastBin + 32, 0), hive::Fault::BadCellSize},
      {"cell of 4 bytes", put32(lastBin + 32, static_cast<u32>(-4)), hive::Fault::BadCellSize},
      {"cell not in 8-byte units", put32(lastBin + 32, static_cast<u32>(-100)), hive::Fault::BadCellSize},
      {"cell past its bin", put32(lastBin + 32, static_cast<u32>(-8192)), hive::Fault::BadCellSize},
      {"root not a cell", put32(hive::kRootCell, 0x24), hive::Fault::BadRootCell},
      {"cut after the base block", [](std::vector<u8>& h) { h.resize(4096); }, hive::Fault::TooSmall},
  };
  for (const Row& r : rows) {
    std::vector<u8> h = pristine;
    r.damage(h);
    // The row that cuts the file leaves little to seal; the size check keeps the seal within the
    // buffer.
    if (r.reseal && h.size() >= hive::kBaseBlockBytes) hive::sealBaseBlock(h.data());
    // Taken after damage and seal, so the comparison below shows only what the reader did.
    const std::vector<u8> before = h;
    hive::Fault f = hive::Fault::None;
    // The same arguments change the undamaged hive in the test above, so false here comes from the
    // damage and not from a lack of matches.
    EXPECT_FALSE(BcdHiveReader(h.data(), h.size(), kSourceSignature, kNewSignature, 0, 0, &f)) << r.what;
    EXPECT_EQ(f, r.fault) << r.what << ": " << hive::faultText(f);
    EXPECT_EQ(h, before) << r.what;
  }
}

TEST_F(HiveFiles, SystemHiveFollowsThePairsAndEnablesDrivers) {
  const std::vector<u8> original = bytesOf(system());
  const std::vector<OffsetPair> pairs = offsetPairs(startsOnly(kSourceStarts), 512, startsOnly(kTargetStarts), 512);
  // Only these two driver files exist on the volume; enabling any other driver would add lines to
  // the export that the expected change does not have.
  auto drivers = [](const std::string& name) { return name == "pciide.sys" || name == "atapi.sys"; };
  Ref<SystemHive> h = SystemHive::create(original, "SYSTEM", kSourceSignature, kNewSignature, true, drivers);
  ASSERT_TRUE(h->isOpen());
  // The pairs overlap here as in the BCD: the value moved to 1048576 by the first must not be
  // moved on by the second.
  for (const OffsetPair& p : pairs) h->adjustMountedDevice(p.oldOffset, p.newOffset);
  std::vector<u8> out;
  ASSERT_TRUE(h->prepare(&out));
  EXPECT_FALSE(h->failed());
  const std::string edited = scratch("system.out");
  ASSERT_TRUE(writeBytes(edited, out));

  // Written out as figures rather than taken from `pairs`, so a wrong pairing cannot confirm
  // itself.
  const u64 was[2] = {32256, 1048576}, now[2] = {1048576, 537919488};
  // Compares the exports of the whole hive, so any further line lost or gained fails the test.
  EXPECT_EQ(lineDiff(exportOf(system()), exportOf(edited)), systemChanges(kNewSignature, was, now));
}

TEST_F(HiveFiles, SystemHiveCommitsWhenEitherEditChanged) {
  const std::vector<u8> original = bytesOf(system());
  // No driver file is found, so in the second row the commit has to come from the added critical
  // device entry.
  auto none = [](const std::string&) { return false; };
  struct Row {
    const char* what;
    bool adjustDriver;
    // 12345 is the start of no partition, while 32256 is sector 63, where the fixture's first
    // partition lies.
    u64 oldOffset;
    bool committed;
  };
  const std::vector<Row> rows = {
      {"no value matches, no driver edit", false, 12345, false},
      {"no value matches, the critical device entry is added", true, 12345, true},
      {"a value matches", false, 32256, true},
  };
  for (const Row& r : rows) {
    Ref<SystemHive> h = SystemHive::create(original, "SYSTEM", kSourceSignature, kNewSignature, r.adjustDriver, none);
    h->adjustMountedDevice(r.oldOffset, 4096);
    std::vector<u8> out;
    EXPECT_EQ(h->prepare(&out), r.committed) << r.what;
    // prepare() is also false when the result does not check out; failed() tells that from a hive
    // with nothing to change.
    EXPECT_FALSE(h->failed()) << r.what;
  }
}

// A damaged hive may store any figure as a value's type: such a value
// naming the disk is left as it is, and the others still follow the pairs.
TEST_F(HiveFiles, MountedValueOfAnUnknownTypeStaysAsItIs) {
  // Carries the same signature and offset as drive C:, so its type is the only reason to pass it
  // over. The .reg format doubles each backslash and C++ doubles it again: the value's name is
  // \DosDevices\Y:.
  const std::string odd = "\"\\\\DosDevices\\\\Y:\"=hex(7fffff01):" + mountedHex(kSourceSignature, 32256);
  ASSERT_TRUE(testsupport::writeFile(scratch("odd.reg"),
                                     "Windows Registry Editor Version 5.00\n\n[\\MountedDevices]\n" + odd + "\n"));
  // Merged into the fixture's own file, so the odd value is on both sides of the comparison and
  // appears in the difference only if the edit touched it.
  ASSERT_EQ(run("hivexregedit --merge " + shellQuote(system()) + " " + shellQuote(scratch("odd.reg"))), 0);
  Ref<SystemHive> h = SystemHive::create(bytesOf(system()), "SYSTEM", kSourceSignature, kNewSignature, false, nullptr);
  ASSERT_TRUE(h->isOpen());
  h->adjustMountedDevice(32256, 1048576);
  std::vector<u8> out;
  ASSERT_TRUE(h->prepare(&out));
  const std::string edited = scratch("system.out");
  ASSERT_TRUE(writeBytes(edited, out));
  const auto [gone, added] = lineDiff(exportOf(system()), exportOf(edited));
  const std::string c = "\"\\\\DosDevices\\\\C:\"=hex(3):";
  // lineDiff() returns sorted lines, and '?' sorts before 'D', so the volume name comes first.
  EXPECT_EQ(added, (std::vector<std::string>{"\"\\\\??\\\\Volume{0}\"=hex(3):" + mountedHex(kNewSignature, 1048576),
                                             c + mountedHex(kNewSignature, 1048576)}));
  // As many lines gone as added: the two values were replaced, not put beside the old ones.
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_NE(exportOf(edited).find(odd), std::string::npos);
}

TEST_F(HiveFiles, DamagedOrPendingSystemHiveIsRefused) {
  std::vector<u8> h = bytesOf(system());
  // Unequal sequence numbers mean that changes may still wait in the hive's log. The reseal that
  // follows leaves this as the only reason to refuse.
  le::put32(&h[hive::kPrimarySequence], le::get32(&h[hive::kPrimarySequence]) + 1);
  hive::sealBaseBlock(h.data());
  // The driver edit is asked for with an empty check, which would throw if called; the refusal has
  // to come before any driver is looked up.
  Ref<SystemHive> s = SystemHive::create(h, "SYSTEM", kSourceSignature, kNewSignature, true, nullptr);
  EXPECT_TRUE(s->failed());
  EXPECT_FALSE(s->isOpen());
  std::vector<u8> out;
  EXPECT_FALSE(s->prepare(&out));
}

TEST(RegistryString, Utf16WithTwoByteTerminator) {
  EXPECT_EQ(registryString("ab"), (std::vector<u8>{'a', 0, 'b', 0, 0, 0}));
}

// The SYSTEM hive and the drivers are found whatever the case of their
// names, spelt as on disk; a directory where the hive file should be is
// not taken for it.
TEST(FindSystemHive, NamesOfAnyCaseButOnlyAFileAtTheEnd) {
  testsupport::TempDir dir;
  struct Row {
    const char* what;
    const char* make;  // shell commands run in the tree's directory
    // The path with its names spelt as on disk, or an empty string when no hive may be found.
    const char* found;
  };
  const std::vector<Row> rows = {
      {"a file in mixed case", "mkdir -p WinDows/system32/Config WinDows/system32/drivers && echo h > WinDows/system32/Config/System"
                               " && echo d > WinDows/system32/drivers/PCIIDE.SYS",
       "/WinDows/system32/Config/System"},
      {"a directory named SYSTEM", "mkdir -p Windows/System32/config/SYSTEM && echo x > Windows/System32/config/SYSTEM/x", ""},
      {"WINDOWS a file", "echo x > WINDOWS", ""},
  };
  for (const Row& r : rows) {
    const std::string tree = dir.file("tree"), img = dir.file("v.img");
    ASSERT_EQ(run("rm -rf " + shellQuote(tree) + " && mkdir " + shellQuote(tree) + " && cd " + shellQuote(tree) + " && " + r.make), 0);
    ASSERT_TRUE(makeDisk(img, "--volume -t ntfs -s 4M --add 0:" + shellQuote(tree))) << r.what;
    const std::string bytes = testsupport::readFile(img);
    // The division drops a last partial block, so the device is never larger than the bytes copied
    // into it.
    Ref<MemBlockDev> dev = MemBlockDev::create(512, bytes.size() / 512);
    std::memcpy(dev->bytes(), bytes.data(), dev->byteCount());
    Ref<VolumeFiles> files = VolumeFiles::create(NTFileSystem::mountVolume(dev, false));
    ASSERT_TRUE(files) << r.what;
    EXPECT_EQ(findSystemHive(*files), r.found) << r.what;
    // Tests whether `found` is a non-empty string. The one row with a hive also has PCIIDE.SYS,
    // asked for here in lower case; the other two have no drivers directory.
    EXPECT_EQ(driverFileExists(*files, "pciide.sys"), *r.found != 0) << r.what;
    // In no tree at all, so finding the drivers directory alone must not count as finding the
    // driver.
    EXPECT_FALSE(driverFileExists(*files, "msahci.sys")) << r.what;
  }
}
