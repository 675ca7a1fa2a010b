// PartMan: placement, refusals, and the bytes that commit writes. The
// layouts are read back through the engine's Disk and the field's tools in
// engine/tests/partition_partman_test.cpp.
#include "platform/partman/partman.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "platform/blockdev/mem_blockdev.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

// Tests how PartMan plans a partition layout and what commit then writes to the device.
// addPartition only plans, so placement, free room and refusals are checked on the PartMan object
// itself, while the commit tests decode the written sectors with entryAt. SparseDev keeps just the
// blocks that were touched, which makes devices of billions of sectors cheap, and it records the
// order of writes. Failing transfers come from a FaultyBlockDev over a MemBlockDev, and some
// images are dumped to a file for sfdisk to judge.
constexpr u64 kCyl = 16065;  // 255 heads x 63 sectors

// A device of any size whose blocks live in a map; unwritten blocks are
// zeros. Writes are counted and can fail at given blocks.
class SparseDev : public BlockDev {
 public:
  static Ref<SparseDev> create(u64 count, u32 size = 512) { return Ref<SparseDev>(new SparseDev(count, size)); }
  // Creates a zeroed block on first use. The pointer stays good across later writes, because map
  // nodes do not move and a block's vector is not resized once filled; tests rely on this by
  // taking the pointer before commit and reading through it afterwards.
  u8* block(u64 n) {
    auto& b = blocks_[n];
    if (b.empty()) b.assign(size_, 0);
    return b.data();
  }
  bool has(u64 n) const { return blocks_.count(n) != 0; }
  // Block numbers in the order write() received them, repeats included. Changes made directly
  // through block() do not appear.
  std::vector<u64> written() const { return order_; }
  // Writes the blocks into a sparse file of the device's size.
  bool dump(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Sets the full device size first, so blocks missing from the map become holes that read as
    // zeros and tools see the right end of the disk.
    bool ok = ::ftruncate(fd, static_cast<off_t>(count_ * size_)) == 0;
    // After one failure the && skips the remaining writes, and a short write counts as a failure
    // too.
    for (auto& [n, b] : blocks_) ok = ok && ::pwrite(fd, b.data(), size_, static_cast<off_t>(n * size_)) == size_;
    ::close(fd);
    return ok;
  }

  u32 blockSize() override { return size_; }
  u64 blockCount() override { return count_; }
  // Returns the number of blocks transferred, which is short at the end of the device: with 10
  // blocks, read(8, 4) gives 2. Blocks never written are zero-filled without being added to the
  // map.
  u32 read(u64 first, u32 n, void* buf) override {
    u32 i = 0;
    for (; i < n && first + i < count_; ++i) {
      auto it = blocks_.find(first + i);
      u8* dst = static_cast<u8*>(buf) + size_t{i} * size_;
      if (it == blocks_.end()) std::memset(dst, 0, size_);
      else std::memcpy(dst, it->second.data(), size_);
    }
    return i;
  }
  // Stops at the end of the device as read does, and logs each block separately, so one call for 3
  // blocks adds 3 entries to order_.
  u32 write(u64 first, u32 n, const void* buf) override {
    u32 i = 0;
    for (; i < n && first + i < count_; ++i) {
      std::memcpy(block(first + i), static_cast<const u8*>(buf) + size_t{i} * size_, size_);
      order_.push_back(first + i);
    }
    return i;
  }
  // No DMA here: 0 blocks transferred, so code that took this path would see a failed transfer
  // rather than wrong data.
  u32 readDma(u64, u32, u32) override { return 0; }
  u32 writeDma(u64, u32, u32) override { return 0; }
  bool setDmaMemory(Ref<PMem>) override { return true; }

 private:
  SparseDev(u64 count, u32 size) : count_(count), size_(size) {}
  u64 count_;
  u32 size_;
  std::map<u64, std::vector<u8>> blocks_;
  std::vector<u64> order_;
};

// Little-endian, whatever the host's byte order or the pointer's alignment. The top byte is
// widened before the shift because 0x80 or more shifted by 24 does not fit an int; starts such as
// 0xFFFFF800 need this.
u32 get32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

struct Entry {
  u8 boot;
  u8 type;
  u32 start;
  u32 count;
  u32 firstChs;  // 24-bit form: head | sector byte << 8 | cylinder byte << 16
  u32 lastChs;
};

// The table starts at byte 446 with four entries of 16 bytes, so pos must be 0 to 3: pos 1 is at
// 462, and the end of pos 3 meets the signature at 510.
Entry entryAt(const u8* sector, u32 pos) {
  const u8* e = sector + 446 + pos * 16;
  return Entry{e[0], e[4], get32(e + 8), get32(e + 12), static_cast<u32>(e[1] | (e[2] << 8) | (e[3] << 16)),
               static_cast<u32>(e[5] | (e[6] << 8) | (e[7] << 16))};
}

struct Placed {
  u64 start;
  u64 sectors;
};

// A refused index fails the test here but does not stop it, since EXPECT is used to allow a return
// value.
Placed at(const Ref<PartMan>& pm, u32 i) {
  Placed p{0, 0};
  EXPECT_TRUE(pm->partitionAt(i, &p.start, &p.sectors));
  return p;
}

}  // namespace

TEST(PartMan, CreateRefusesWhatCannotHoldATable) {
  auto dev = SparseDev::create(100000);
  EXPECT_FALSE(PartMan::create(nullptr, 63, 63, 255));
  // The signature ends at byte 511, so a 256-byte block cannot hold the table.
  EXPECT_FALSE(PartMan::create(SparseDev::create(100000, 256), 63, 63, 255));
  EXPECT_FALSE(PartMan::create(dev, 63, 0, 255));
  // A CHS entry has six bits for the sector and numbers from 1, so 63 is the longest track it can
  // express.
  EXPECT_FALSE(PartMan::create(dev, 63, 64, 255));
  EXPECT_FALSE(PartMan::create(dev, 63, 63, 0));
  EXPECT_FALSE(PartMan::create(dev, 63, 63, 256));
  EXPECT_FALSE(PartMan::createAligned(nullptr, 2048, 1 << 20));
  EXPECT_FALSE(PartMan::createAligned(dev, 2048, 0));
  EXPECT_TRUE(PartMan::create(dev, 63, 63, 255));
  EXPECT_TRUE(PartMan::createAligned(dev, 2048, 1 << 20));
}

TEST(PartMan, CylinderLayout) {
  auto dev = SparseDev::create(u64{1} << 22);
  Ref<PartMan> pm = PartMan::create(dev, 63, 63, 255);
  EXPECT_EQ(pm->freeSectors(true), (u64{1} << 22) - 63);
  ASSERT_TRUE(pm->addPartition(100000, 0x07, true, true));
  // The partition ends before sector 100063, which lies in cylinder 6, so the next one may start
  // at cylinder 7.
  EXPECT_EQ(pm->freeSectors(true), (u64{1} << 22) - 7 * kCyl);
  // A logical partition also needs its record and the rest of that track, 63 sectors in total.
  EXPECT_EQ(pm->freeSectors(false), (u64{1} << 22) - 7 * kCyl - 63);
  // Exactly five cylinders from cylinder 7, so the next start is cylinder 12 with no gap.
  ASSERT_TRUE(pm->addPartition(5 * kCyl, 0x0B, true, false));
  ASSERT_TRUE(pm->addPartition(3000, 0x83, false, false));
  // Starts 63 sectors into cylinder 13 and fills it to the end, which brings the extended
  // partition to exactly two cylinders, 12 and 13.
  ASSERT_TRUE(pm->addPartition(kCyl - 63, 0x82, false, false));
  ASSERT_EQ(pm->partitionCount(), 4u);
  struct {
    u64 start, sectors, ebr;
  } want[] = {{63, 100000, 0}, {7 * kCyl, 5 * kCyl, 0}, {12 * kCyl + 63, 3000, 12 * kCyl},
              {13 * kCyl + 63, kCyl - 63, 13 * kCyl}};
  for (u32 i = 0; i < 4; ++i) {
    Placed p = at(pm, i);
    EXPECT_EQ(p.start, want[i].start) << i;
    EXPECT_EQ(p.sectors, want[i].sectors) << i;
    // 0 stands for the master boot record, which describes the primary partitions; a logical one
    // is described by the record in front of it.
    EXPECT_EQ(pm->tableSectorOf(i), want[i].ebr) << i;
    EXPECT_EQ(pm->isLogical(i), i >= 2) << i;
  }
  EXPECT_TRUE(pm->hasExtended());
  EXPECT_EQ(pm->extendedStart(), 12 * kCyl);
  EXPECT_EQ(pm->extendedSectors(), 2 * kCyl);
  u64 s = 0, n = 0;
  EXPECT_FALSE(pm->partitionAt(4, &s, &n));
}

TEST(PartMan, FirstStart) {
  // Several layouts can share one device because nothing is written before commit, and this test
  // never commits.
  auto dev = SparseDev::create(1 << 20);
  struct Case {
    const char* what;
    Ref<PartMan> pm;
    u64 first;
  } cases[] = {
      {"cylinder layout keeps the start it is given", PartMan::create(dev, 2048, 63, 255), 2048},
      {"cylinder layout at 0 starts one track in", PartMan::create(dev, 0, 63, 255), 63},
      {"aligned layout rounds up", PartMan::createAligned(dev, 63, 1 << 20), 2048},
      {"aligned layout keeps an aligned start", PartMan::createAligned(dev, 4096, 1 << 20), 4096},
      {"aligned layout at 0 starts one unit in", PartMan::createAligned(dev, 0, 1 << 20), 2048},
      {"4096-byte drive: 1 MiB is 256 blocks", PartMan::createAligned(SparseDev::create(1 << 18, 4096), 1, 1 << 20), 256},
      {"alignment rounds up to whole blocks", PartMan::createAligned(SparseDev::create(1 << 18, 4096), 1, 1000), 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.pm);
    ASSERT_TRUE(c.pm->addPartition(10, 0x07, true, false));
    EXPECT_EQ(at(c.pm, 0).start, c.first);
  }
}

TEST(PartMan, AlignedLayout) {
  struct Case {
    u32 blockSize;
    // One MiB counted in blocks: 2048 of 512 bytes or 256 of 4096.
    u64 unit;
  } cases[] = {{512, 2048}, {4096, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockSize);
    auto dev = SparseDev::create(u64{1} << 24, c.blockSize);
    Ref<PartMan> pm = PartMan::createAligned(dev, c.unit, 1 << 20);
    // Runs from unit 1 to one block past unit 4, so the first extended record moves up to unit 5.
    // A record takes a whole unit here, which puts its partition at unit 6.
    ASSERT_TRUE(pm->addPartition(c.unit * 3 + 1, 0x07, true, false));  // ends one past a unit
    ASSERT_TRUE(pm->addPartition(100, 0x83, false, false));
    ASSERT_TRUE(pm->addPartition(c.unit, 0x83, false, false));
    EXPECT_EQ(at(pm, 0).start, c.unit);
    EXPECT_EQ(pm->tableSectorOf(1), 5 * c.unit);
    EXPECT_EQ(at(pm, 1).start, 6 * c.unit);
    EXPECT_EQ(pm->tableSectorOf(2), 7 * c.unit);
    EXPECT_EQ(at(pm, 2).start, 8 * c.unit);
    EXPECT_EQ(pm->extendedStart(), 5 * c.unit);
    // From the first record at unit 5 to the end of the last partition at unit 9.
    EXPECT_EQ(pm->extendedSectors(), 4 * c.unit);
  }
}

TEST(PartMan, TableSlots) {
  auto dev = SparseDev::create(1 << 22);
  {
    SCOPED_TRACE("four primary partitions fill the table");
    Ref<PartMan> pm = PartMan::create(dev, 63, 63, 255);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pm->addPartition(1000, 0x07, true, false));
    EXPECT_FALSE(pm->addPartition(1000, 0x07, true, false));
    // A logical partition is refused as well, because the extended partition that would hold it
    // needs a slot of its own.
    EXPECT_FALSE(pm->addPartition(1000, 0x07, false, false));
    // Free room means room that can still be given out: with no slot left it is 0, however much of
    // the disk is empty.
    EXPECT_EQ(pm->freeSectors(true), 0u);
    EXPECT_EQ(pm->freeSectors(false), 0u);
    EXPECT_EQ(pm->partitionCount(), 4u);
  }
  {
    SCOPED_TRACE("three primary partitions and the extended one");
    Ref<PartMan> pm = PartMan::create(dev, 63, 63, 255);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pm->addPartition(1000, 0x07, true, false));
    // Logical partitions hang on a chain of records inside the extended one, so together they use
    // a single slot of the table.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pm->addPartition(1000, 0x83, false, false));
    EXPECT_EQ(pm->freeSectors(true), 0u);
    EXPECT_FALSE(pm->addPartition(1000, 0x07, true, false));
    EXPECT_TRUE(pm->addPartition(1000, 0x83, false, false));
  }
  {
    SCOPED_TRACE("a primary partition after the logical ones closes the extended one");
    Ref<PartMan> pm = PartMan::create(dev, 63, 63, 255);
    ASSERT_TRUE(pm->addPartition(1000, 0x07, true, false));
    ASSERT_TRUE(pm->addPartition(1000, 0x83, false, false));
    // The extended partition is one contiguous range, so it cannot grow past a primary partition
    // placed behind it.
    ASSERT_TRUE(pm->addPartition(1000, 0x07, true, false));
    EXPECT_EQ(pm->freeSectors(false), 0u);
    EXPECT_FALSE(pm->addPartition(1000, 0x83, false, false));
    EXPECT_EQ(pm->extendedSectors(), 63u + 1000);  // its record, one track, the partition
    // The two primaries and the extended partition used three slots, so this takes the fourth.
    EXPECT_TRUE(pm->addPartition(1000, 0x07, true, false));
  }
}

TEST(PartMan, RefusedPartitionsChangeNothing) {
  auto dev = SparseDev::create(100000);
  Ref<PartMan> pm = PartMan::create(dev, 63, 63, 255);
  const u64 free = pm->freeSectors(true);
  EXPECT_EQ(free, 100000u - 63);
  EXPECT_FALSE(pm->addPartition(0, 0x07, true, false));
  EXPECT_FALSE(pm->addPartition(free + 1, 0x07, true, false));
  // Adding this count to the start would wrap: 63 + (2^64 - 1) gives 62, which looks like an end
  // well within the disk.
  EXPECT_FALSE(pm->addPartition(kAllOnes64, 0x07, true, false));  // no "rest of the disk" sentinel
  // Type 0 marks an unused entry, and the three types after it denote extended partitions, which
  // the layout makes by itself.
  EXPECT_FALSE(pm->addPartition(100, 0x00, true, false));
  EXPECT_FALSE(pm->addPartition(100, 0x05, false, false));
  EXPECT_FALSE(pm->addPartition(100, 0x0F, true, false));
  EXPECT_FALSE(pm->addPartition(100, 0x85, true, false));
  EXPECT_EQ(pm->partitionCount(), 0u);
  EXPECT_EQ(pm->freeSectors(true), free);
  EXPECT_FALSE(pm->hasExtended());
  // Exactly the room offered fits; then nothing does.
  EXPECT_TRUE(pm->addPartition(free, 0x07, true, false));
  EXPECT_EQ(pm->freeSectors(true), 0u);
  EXPECT_EQ(pm->freeSectors(false), 0u);
  EXPECT_FALSE(pm->addPartition(1, 0x07, true, false));
}

TEST(PartMan, NothingPastTheReachOfAnMbr) {
  auto dev = SparseDev::create(u64{1} << 33);
  Ref<PartMan> pm = PartMan::createAligned(dev, 2048, 1 << 20);
  // Table entries hold 32-bit sector numbers, so nothing at or past 2^32 is offered, though the
  // disk is twice that long; the first 2048 sectors lie before the first start.
  const u64 reach = (u64{1} << 32) - 2048;
  EXPECT_EQ(pm->freeSectors(true), reach);
  EXPECT_FALSE(pm->addPartition(reach + 1, 0x07, true, false));
  ASSERT_TRUE(pm->addPartition(reach - 2048, 0x07, true, false));
  // What is left (one alignment unit) holds no logical partition: its
  // record would take the unit.
  EXPECT_EQ(pm->freeSectors(true), 2048u);
  EXPECT_EQ(pm->freeSectors(false), 0u);
  ASSERT_TRUE(pm->addPartition(2048, 0x83, true, false));
  EXPECT_EQ(pm->freeSectors(true), 0u);
  ASSERT_TRUE(pm->commit());
  Entry e = entryAt(dev->block(0), 1);
  // 2048 + (reach - 2048) = 2^32 - 2048. With 2048 sectors the partition ends on sector
  // 0xFFFFFFFF, the last one a 32-bit number can name.
  EXPECT_EQ(e.start, 0xFFFFF800u);
  EXPECT_EQ(e.count, 2048u);
  // Addresses beyond cylinder 1023 are held at the maximum: head 0xFE, then 0xFF for sector 63
  // with the two high cylinder bits, then 0xFF for the low ones.
  EXPECT_EQ(e.firstChs, 0xFFFFFEu);  // 1023/254/63
  EXPECT_EQ(e.lastChs, 0xFFFFFEu);
}

TEST(PartMan, OneActivePartition) {
  auto dev = SparseDev::create(1 << 22);
  Ref<PartMan> pm = PartMan::create(dev, 63, 63, 255);
  ASSERT_TRUE(pm->addPartition(1000, 0x07, true, true));
  // The later request takes the active flag from the first partition; the inactive one after it
  // leaves the flag where it is.
  ASSERT_TRUE(pm->addPartition(1000, 0x07, true, true));
  ASSERT_TRUE(pm->addPartition(1000, 0x07, true, false));
  ASSERT_TRUE(pm->commit());
  EXPECT_EQ(entryAt(dev->block(0), 0).boot, 0x00);
  EXPECT_EQ(entryAt(dev->block(0), 1).boot, 0x80);
  EXPECT_EQ(entryAt(dev->block(0), 2).boot, 0x00);
}

TEST(PartMan, CommitWritesTheChainThenTheMasterBootRecord) {
  auto dev = SparseDev::create(1 << 22);
  u8* mbr = dev->block(0);
  // A pattern without long runs of zeros, so boot code that was cleared or shifted would show up
  // below.
  for (u32 i = 0; i < 512; ++i) mbr[i] = static_cast<u8>(i * 7 + 1);  // boot code, signature, stale entries
  Ref<PartMan> pm = PartMan::create(dev, 63, 63, 255);
  ASSERT_TRUE(pm->addPartition(100000, 0x07, true, true));
  ASSERT_TRUE(pm->addPartition(3000, 0x83, false, false));
  ASSERT_TRUE(pm->addPartition(kCyl - 63, 0x0B, false, false));
  ASSERT_TRUE(pm->commit());

  // The extended boot records first, the master boot record last.
  EXPECT_EQ(dev->written(), (std::vector<u64>{7 * kCyl, 8 * kCyl, 0}));

  for (u32 i = 0; i < 446; ++i) ASSERT_EQ(mbr[i], static_cast<u8>(i * 7 + 1)) << i;
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  Entry p0 = entryAt(mbr, 0);
  EXPECT_EQ(p0.boot, 0x80);
  EXPECT_EQ(p0.type, 0x07);
  EXPECT_EQ(p0.start, 63u);
  EXPECT_EQ(p0.count, 100000u);
  EXPECT_EQ(p0.firstChs, 0x000101u);  // 0/1/1
  // The last sector, 100062, in cylinders of 255 heads and 63 sectors.
  const u32 last = 100062;
  // 100062 = 6 * 16065 + 3672 and 3672 = 58 * 63 + 18, so c = 6, h = 58, s = 19. Bits 8 and 9 of
  // the cylinder share the sector byte; they are 0 here.
  const u32 c = last / 16065, h = (last % 16065) / 63, s = (last % 16065) % 63 + 1;
  EXPECT_EQ(p0.lastChs, h | ((s | ((c >> 2) & 0xC0)) << 8) | ((c & 0xFF) << 16));
  Entry ext = entryAt(mbr, 1);
  EXPECT_EQ(ext.type, PartMan::kExtendedType);
  EXPECT_EQ(ext.start, 7 * kCyl);
  // The first logical partition counts as a whole cylinder, up to the next record; the second adds
  // its 63 sectors of lead and its own length. Together that is two cylinders.
  EXPECT_EQ(ext.count, kCyl + 63 + kCyl - 63);
  for (u32 pos = 2; pos < 4; ++pos) {
    Entry e = entryAt(mbr, pos);
    EXPECT_EQ(e.type, 0) << pos;
    EXPECT_EQ(e.start, 0u) << pos;
  }

  const u8* ebr1 = dev->block(7 * kCyl);
  EXPECT_EQ(ebr1[510], 0x55);
  EXPECT_EQ(ebr1[511], 0xAA);
  // A record carries no boot code: its first 446 bytes are zeros, not a copy of sector 0.
  for (u32 i = 0; i < 446; ++i) ASSERT_EQ(ebr1[i], 0) << i;
  Entry l1 = entryAt(ebr1, 0);
  EXPECT_EQ(l1.type, 0x83);
  EXPECT_EQ(l1.start, 63u);  // relative to its own record
  EXPECT_EQ(l1.count, 3000u);
  Entry link = entryAt(ebr1, 1);
  EXPECT_EQ(link.type, PartMan::kLinkType);
  EXPECT_EQ(link.start, kCyl);  // relative to the extended partition
  // Covers the next record's lead and partition, 63 + (kCyl - 63), not just the partition.
  EXPECT_EQ(link.count, kCyl);
  EXPECT_EQ(entryAt(ebr1, 2).type, 0);
  const u8* ebr2 = dev->block(8 * kCyl);
  EXPECT_EQ(entryAt(ebr2, 0).start, 63u);
  EXPECT_EQ(entryAt(ebr2, 0).type, 0x0B);
  EXPECT_EQ(entryAt(ebr2, 1).type, 0);  // the end of the chain
}

TEST(PartMan, CommitKeepsTheRestOfALargeSector) {
  auto dev = SparseDev::create(1 << 18, 4096);
  // Only bytes 446 to 511 may change, so commit has to read the 4096-byte block and write it back
  // with the remainder intact.
  std::memset(dev->block(0), 0xA5, 4096);
  Ref<PartMan> pm = PartMan::createAligned(dev, 256, 1 << 20);
  ASSERT_TRUE(pm->addPartition(1000, 0x07, true, false));
  ASSERT_TRUE(pm->commit());
  const u8* s = dev->block(0);
  EXPECT_EQ(s[445], 0xA5);
  EXPECT_EQ(s[510], 0x55);
  EXPECT_EQ(s[511], 0xAA);
  for (u32 i = 512; i < 4096; ++i) ASSERT_EQ(s[i], 0xA5) << i;
  EXPECT_EQ(entryAt(s, 0).start, 256u);
  EXPECT_EQ(entryAt(s, 1).type, 0);
}

TEST(PartMan, CommitChecksEveryTransfer) {
  // Plans the same three partitions on any device and leaves commit to the caller. With units of
  // 2048, the primary starts at 2048, the records lie at 4096 and 8192, and the logical partitions
  // start at 6144 and 10240.
  auto layout = [](Ref<BlockDev> dev) {
    Ref<PartMan> pm = PartMan::createAligned(dev, 2048, 1 << 20);
    EXPECT_TRUE(pm->addPartition(2048, 0x07, true, false));
    EXPECT_TRUE(pm->addPartition(2048, 0x83, false, false));
    EXPECT_TRUE(pm->addPartition(2048, 0x83, false, false));
    return pm;
  };
  {
    SCOPED_TRACE("sector 0 cannot be read: nothing is written");
    auto mem = MemBlockDev::create(512, 1 << 15);
    auto faulty = FaultyBlockDev::create(mem);
    faulty->failReads(0, 0);
    EXPECT_FALSE(layout(faulty)->commit());
    // Sector 0 is read before anything is written, since its boot code has to be carried over.
    EXPECT_EQ(faulty->writeCalls(), 0u);
  }
  {
    SCOPED_TRACE("an extended boot record cannot be written: the master boot record is not");
    auto mem = MemBlockDev::create(512, 1 << 15);
    auto faulty = FaultyBlockDev::create(mem);
    faulty->failWrites(8192, 8192);  // the second record
    EXPECT_FALSE(layout(faulty)->commit());
    // The record at 4096 may already be on the device, but without a signature in sector 0 nothing
    // leads to it.
    EXPECT_EQ(mem->bytes()[510], 0);
    EXPECT_EQ(mem->bytes()[511], 0);
  }
  {
    SCOPED_TRACE("the master boot record cannot be written");
    auto mem = MemBlockDev::create(512, 1 << 15);
    auto faulty = FaultyBlockDev::create(mem);
    faulty->failWrites(0, 0);
    EXPECT_FALSE(layout(faulty)->commit());
  }
  {
    SCOPED_TRACE("a healthy device");
    auto mem = MemBlockDev::create(512, 1 << 15);
    EXPECT_TRUE(layout(mem)->commit());
    EXPECT_EQ(mem->bytes()[510], 0x55);
    EXPECT_EQ(mem->bytes()[511], 0xAA);
  }
}

TEST(PartMan, EmptyLayoutWritesAnEmptyTable) {
  auto dev = SparseDev::create(1 << 20);
  u8* mbr = dev->block(0);
  // Byte 4 of an entry is its type and byte 8 the low byte of its start; commit must clear both
  // even though no partition was added.
  mbr[446 + 4] = 0x07;  // a stale entry
  mbr[446 + 8] = 63;
  Ref<PartMan> pm = PartMan::create(dev, 63, 63, 255);
  ASSERT_TRUE(pm->commit());
  EXPECT_EQ(entryAt(mbr, 0).type, 0);
  EXPECT_EQ(entryAt(mbr, 0).start, 0u);
  EXPECT_EQ(mbr[510], 0x55);
  testsupport::TempDir dir;
  ASSERT_TRUE(dev->dump(dir.file("d.img")));
  std::string out;
  // Needs sfdisk on the host. Its output is kept for the failure message and for the check of its
  // wording.
  EXPECT_EQ(testsupport::run("sfdisk --verify " + dir.file("d.img") + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
}

TEST(PartMan, SfdiskVerifiesLayouts) {
  struct Case {
    const char* what;
    bool aligned;
    // One element per partition, in the order added: true for primary, false for logical.
    std::vector<bool> primary;
  } cases[] = {
      {"cylinders, 7 partitions", false, {true, true, true, false, false, false, false}},
      {"aligned, 7 partitions", true, {true, false, false, false, false, false, true}},
      {"aligned, logical partitions only", true, {false, false, false}},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = SparseDev::create(1 << 21);
    Ref<PartMan> pm = c.aligned ? PartMan::createAligned(dev, 63, 1 << 20) : PartMan::create(dev, 63, 63, 255);
    for (bool p : c.primary) ASSERT_TRUE(pm->addPartition(50000, p ? 0x07 : 0x83, p, false));
    ASSERT_TRUE(pm->commit());
    // The same file name serves each case; dump truncates it first, so no blocks of the previous
    // layout remain.
    ASSERT_TRUE(dev->dump(dir.file("d.img")));
    std::string out;
    EXPECT_EQ(testsupport::run("sfdisk --verify " + dir.file("d.img") + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  }
}
