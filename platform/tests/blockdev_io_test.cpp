// Block transfers of the host devices, the registry options that make them
// misbehave, the page-cache rule and the lock; the in-memory and
// fault-injecting devices; the partition-table reader on damaged tables.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/blockdev/device_registry.h"
#include "platform/blockdev/host_blockdev.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/blockdev/partition_table.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// The registry over the given drives (and no explicit volumes), rebuilt now.
class Drives {
 public:
  explicit Drives(const std::string& list)
      : drives_("VORTALY_DRIVES", list.c_str()), volumes_("VORTALY_VOLUMES", nullptr), host_("VORTALY_HOST", nullptr) {
    DeviceRegistry::reload();
  }
  ~Drives() { DeviceRegistry::reload(); }

 private:
  ScopedEnv drives_, volumes_, host_;
};

Ref<BlockDev> dev(const char* name) { return BlockDev::create(str(name)); }

std::string sparseFile(const TempDir& t, const char* name, const char* size) {
  std::string path = t.file(name);
  EXPECT_EQ(testsupport::run("truncate -s " + std::string(size) + " " + testsupport::shellQuote(path)), 0);
  return path;
}

// Bytes of a host file at an offset, read around the device under test.
std::string peek(const std::string& path, u64 offset, size_t n) {
  std::string out(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  ssize_t got = fd >= 0 ? ::pread(fd, out.data(), n, static_cast<off_t>(offset)) : -1;
  if (fd >= 0) ::close(fd);
  if (got != static_cast<ssize_t>(n)) return {};
  return out;
}

std::vector<u8> pattern(size_t n, u8 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i * 7);
  return v;
}

}  // namespace

// A 3 TiB sparse image: block numbers past 32 bits, the end of the medium,
// the identify block, transfer memory bounds and a write-protected medium.
TEST(BlockDevHost, SparseThreeTebibyteImage) {
  TempDir t;
  std::string img = sparseFile(t, "big.img", "3T");
  Drives drives(img + "," + img + "#readonly");
  Ref<BlockDev> d = dev("W32_PHYS_BD0");
  ASSERT_TRUE(d);
  const u64 n = (u64{3} << 40) / 512;
  ASSERT_EQ(d->blockSize(), 512u);
  ASSERT_EQ(d->blockCount(), n);

  std::vector<u8> buf(8 * 512);
  struct Case {
    const char* what;
    u64 block;
    u32 count;
    u32 expect;
  };
  const Case reads[] = {
      {"last two blocks of four asked", n - 2, 4, 2},
      {"starting at the end", n, 1, 0},
      {"starting past the end", n + 100, 8, 0},
      {"count 0", 0, 0, 0},
      {"identify block", BlockDev::kIdentifyBlock, 1, 0},
      {"past 2^32 blocks", (u64{1} << 32) + 7, 8, 8},
  };
  for (const Case& c : reads) EXPECT_EQ(d->read(c.block, c.count, buf.data()), c.expect) << c.what;

  // A write past block 2^32 lands at its 64-bit byte offset; one running
  // past the end is cut there and never extends the image.
  std::vector<u8> data = pattern(8 * 512, 3);
  const u64 high = (u64{1} << 32) + 7;
  ASSERT_EQ(d->write(high, 8, data.data()), 8u);
  EXPECT_EQ(d->write(n - 1, 8, data.data()), 1u);
  EXPECT_EQ(d->write(n, 1, data.data()), 0u);
  d = nullptr;  // released: flushed
  EXPECT_EQ(peek(img, high * 512, data.size()), std::string(data.begin(), data.end()));
  struct stat st;
  ASSERT_EQ(::stat(img.c_str(), &st), 0);
  EXPECT_EQ(static_cast<u64>(st.st_size), u64{3} << 40);

  // Transfer memory: what fits answers, what passes its end answers 0
  // (64-bit sums, so huge offsets and counts do not wrap).
  d = dev("W32_PHYS_BD0");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->readDma(0, 1, 0), 0u) << "no memory registered";
  Ref<PMem> mem = PMem::create(8192);
  ASSERT_TRUE(mem);
  ASSERT_TRUE(d->setDmaMemory(mem));
  const Case dma[] = {
      {"exactly the memory", high, 16, 16},
      {"one block past it", high, 16, 0},
      {"offset at its end", high, 1, 0},
      {"offset and count near 2^32", high, 0xFFFFFFFF, 0},
  };
  const u32 offsets[] = {0, 512, 8192, 0xFFFFFF00};
  for (size_t i = 0; i < std::size(dma); ++i)
    EXPECT_EQ(d->readDma(dma[i].block, dma[i].count, offsets[i]), dma[i].expect) << dma[i].what;
  EXPECT_EQ(std::memcmp(mem->base(), data.data(), data.size()), 0);
  EXPECT_EQ(d->writeDma(n - 4, 16, 0), 4u) << "cut at the end";

  // The same file as a write-protected medium: reads work, writes answer 0
  // whoever runs the test.
  Ref<BlockDev> ro = dev("W32_PHYS_BD1");
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->read(high, 8, buf.data()), 8u);
  std::vector<u8> zeros(8 * 512, 0);
  EXPECT_EQ(ro->write(high, 8, zeros.data()), 0u);
  ASSERT_TRUE(ro->setDmaMemory(mem));
  EXPECT_EQ(ro->writeDma(high, 1, 0), 0u);
  ro = nullptr;
  EXPECT_EQ(peek(img, high * 512, data.size()), std::string(data.begin(), data.end()));
}

// The registry's options: bad read and write ranges, the presented block
// size (a partial tail block is not part of the device), and options that
// make an entry unusable without moving the numbers of the others.
TEST(BlockDevHost, RegistryOptions) {
  TempDir t;
  std::string img = t.file("p.img");
  std::vector<u8> bytes = pattern((1u << 20) + 100, 9);  // 1 MiB and a partial block
  ASSERT_TRUE(testsupport::writeFile(img, std::string(bytes.begin(), bytes.end())));
  Drives drives(img + "#bad=10-12&bad=20," + img + "#badwrite=5-6," + img + "#sector=4096," + img +
                "#sector=1000," + img + "#bogus," + img + "#bad=9-3," + img);

  struct Case {
    const char* name;
    bool write;
    u64 block;
    u32 count;
    u32 expect;
  };
  const Case cases[] = {
      {"W32_PHYS_BD0", false, 8, 8, 2},    // stops before block 10
      {"W32_PHYS_BD0", false, 10, 1, 0},
      {"W32_PHYS_BD0", false, 13, 4, 4},   // after the range
      {"W32_PHYS_BD0", false, 19, 4, 1},   // the single-block range 20
      {"W32_PHYS_BD0", true, 10, 2, 2},    // bad reads do not stop writes
      {"W32_PHYS_BD1", true, 0, 10, 5},    // stops before block 5
      {"W32_PHYS_BD1", true, 6, 1, 0},
      {"W32_PHYS_BD1", false, 0, 10, 10},  // bad writes do not stop reads
      {"W32_PHYS_BD2", false, 255, 2, 1},  // 256 blocks of 4096: the tail is dropped
      {"W32_PHYS_BD6", false, 2047, 4, 1}, // numbering goes on past unusable entries
  };
  std::vector<u8> buf(16 * 4096), zeros(16 * 4096, 0);
  for (const Case& c : cases) {
    Ref<BlockDev> d = dev(c.name);
    ASSERT_TRUE(d) << c.name;
    u32 got = c.write ? d->write(c.block, c.count, zeros.data()) : d->read(c.block, c.count, buf.data());
    EXPECT_EQ(got, c.expect) << c.name << (c.write ? " write " : " read ") << c.block << "+" << c.count;
  }

  Ref<BlockDev> big = dev("W32_PHYS_BD2");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->blockSize(), 4096u);
  EXPECT_EQ(big->blockCount(), 256u);
  ASSERT_EQ(big->read(3, 1, buf.data()), 1u);
  EXPECT_EQ(std::memcmp(buf.data(), bytes.data() + 3 * 4096, 4096), 0);

  for (const char* name : {"W32_PHYS_BD3", "W32_PHYS_BD4", "W32_PHYS_BD5"}) EXPECT_FALSE(dev(name)) << name;
  // The write that stopped at the bad range moved exactly the blocks before it.
  std::string now = testsupport::readFile(img);
  EXPECT_EQ(now.substr(0, 5 * 512), std::string(5 * 512, '\0'));
  EXPECT_EQ(now.substr(5 * 512, 512), std::string(bytes.begin() + 5 * 512, bytes.begin() + 6 * 512));
}

// A slow medium: every transfer of a delay= drive waits first; a delay that
// is no number of milliseconds leaves the drive unusable.
TEST(BlockDevHost, DelayOptionSlowsEveryTransfer) {
  TempDir t;
  std::string img = sparseFile(t, "slow.img", "1M");
  Drives drives(img + "#delay=60," + img + "#delay=fast," + img + "#delay=60001");
  Ref<BlockDev> d = dev("W32_PHYS_BD0");
  ASSERT_TRUE(d);
  std::vector<u8> buf(512);
  for (bool write : {false, true}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(write ? d->write(1, 1, buf.data()) : d->read(1, 1, buf.data()), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60)) << write;
  }
  EXPECT_FALSE(dev("W32_PHYS_BD1"));
  EXPECT_FALSE(dev("W32_PHYS_BD2"));
}

// Pages of a file's `bytes` at page-aligned `offset` that the page cache
// holds, or -1.
long cachedPages(const std::string& path, size_t offset, size_t bytes) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  void* m = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  ::close(fd);
  if (m == MAP_FAILED) return -1;
  std::vector<unsigned char> in(bytes / 0x1000);
  long n = ::mincore(m, bytes, in.data()) == 0 ? 0 : -1;
  for (unsigned char c : in) n += n >= 0 && (c & 1) ? 1 : 0;
  ::munmap(m, bytes);
  return n;
}

// A large read of a file nobody here wrote, of a range the page cache does
// not hold, comes from the medium and leaves the cache as it was; once the
// file is cached the same read comes from the cache, with the same bytes.
TEST(BlockDevHost, LargeReadsOfAnUncachedRangeComeFromTheMedium) {
  TempDir t;
  const size_t bytes = size_t{4} << 20;
  std::string img = t.file("u.img");
  std::vector<u8> data = pattern(bytes, 9);
  int fd = ::open(img.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), bytes, 0), static_cast<ssize_t>(bytes));
  ASSERT_EQ(::fdatasync(fd), 0);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  int direct = ::open(img.c_str(), O_RDONLY | O_DIRECT);
  if (direct < 0) GTEST_SKIP() << "the file system takes no direct transfers";
  struct {
    u64 off, len;
  } range{0, bytes};
  u64 counts[5] = {};
  const bool counted = ::syscall(451, direct, &range, counts, 0) == 0;  // cachestat
  ::close(direct);
  if (!counted) GTEST_SKIP() << "the kernel does not count cached pages";
  if (cachedPages(img, 0, bytes) != 0) GTEST_SKIP() << "the page cache kept the file";

  // The middle half: opening the drive reads its first blocks (the
  // partition table) through the cache.
  Drives drives(img);
  Ref<BlockDev> d = dev("W32_PHYS_BD0");
  ASSERT_TRUE(d);
  const size_t at = bytes / 4, half = bytes / 2;
  const u32 blocks = static_cast<u32>(half / 512);
  Ref<PMem> m = PMem::create(static_cast<u32>(half));
  ASSERT_TRUE(m && d->setDmaMemory(m));
  ASSERT_EQ(d->readDma(at / 512, blocks, 0), blocks);
  EXPECT_EQ(std::memcmp(m->addr(0), data.data() + at, half), 0);
  EXPECT_EQ(cachedPages(img, at, half), 0) << "read through the page cache";

  ASSERT_EQ(peek(img, 0, bytes), std::string(data.begin(), data.end()));
  Mem::fill8(m->addr(0), 0, half);
  ASSERT_EQ(d->readDma(at / 512, blocks, 0), blocks);
  EXPECT_EQ(std::memcmp(m->addr(0), data.data() + at, half), 0);
}

// Writes reach the medium before a read that follows them: the page cache is
// flushed once, also when another device over the same file reads.
TEST(BlockDevHost, WritesAreFlushedBeforeTheNextRead) {
  TempDir t;
  std::string img = sparseFile(t, "c.img", "1M");
  Drives drives(img);
  Ref<BlockDev> a = dev("W32_PHYS_BD0");
  Ref<BlockDev> b = dev("W32_PHYS_BD0");
  ASSERT_TRUE(a && b);
  auto* ha = dynamic_cast<HostBlockDev*>(a.get());
  auto* hb = dynamic_cast<HostBlockDev*>(b.get());
  ASSERT_TRUE(ha && hb);

  std::vector<u8> data = pattern(4 * 512, 1), back(4 * 512);
  ASSERT_EQ(a->write(100, 4, data.data()), 4u);
  u32 before = ha->syncCount() + hb->syncCount();
  ASSERT_EQ(b->read(100, 4, back.data()), 4u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(ha->syncCount() + hb->syncCount(), before + 1) << "the other device's read flushed";
  ASSERT_EQ(a->read(100, 4, back.data()), 4u);
  EXPECT_EQ(ha->syncCount() + hb->syncCount(), before + 1) << "nothing new to flush";
  EXPECT_EQ(peek(img, 100 * 512, data.size()), std::string(data.begin(), data.end()));
}

// The lock: exclusive while it holds, against a second device of this
// process and against other processes; two volumes of one image lock
// independently; request words leave it alone.
TEST(BlockDevHost, LockIsExclusive) {
  TempDir t;
  std::string img = sparseFile(t, "l.img", "32M");
  ASSERT_EQ(testsupport::run("printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=83\\n' | "
                             "sfdisk -q --no-reread --no-tell-kernel " + testsupport::shellQuote(img)),
            0);
  Drives drives(img);
  const std::string otherProcess = "flock -n -E 42 " + testsupport::shellQuote(img) + " true";
  Ref<BlockDev> a = dev("W32_PHYS_BD0");
  Ref<BlockDev> b = dev("W32_PHYS_BD0");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->supportedFlags() & BlockDev::kFlagLock, BlockDev::kFlagLock);

  a->setFlags(a->flags() | BlockDev::kFlagLock);
  EXPECT_TRUE(a->flags() & BlockDev::kFlagLock);
  b->setFlags(b->flags() | BlockDev::kFlagLock);
  EXPECT_FALSE(b->flags() & BlockDev::kFlagLock) << "a second device of this process";
  EXPECT_EQ(testsupport::run(otherProcess), 42) << "another process";
  a->setFlags(BlockDev::kFlagUpdate);
  EXPECT_TRUE(a->flags() & BlockDev::kFlagLock) << "a request word is a command";

  a->setFlags(a->flags() & ~BlockDev::kFlagLock);
  EXPECT_FALSE(a->flags() & BlockDev::kFlagLock);
  EXPECT_EQ(testsupport::run(otherProcess), 0);
  b->setFlags(b->flags() | BlockDev::kFlagLock);
  EXPECT_TRUE(b->flags() & BlockDev::kFlagLock);
  b->setFlags(0);

  Ref<BlockDev> c = dev("W32_VOL_BD2");
  Ref<BlockDev> d = dev("W32_VOL_BD3");
  Ref<BlockDev> c2 = dev("W32_VOL_BD2");
  ASSERT_TRUE(c && d && c2);
  c->setFlags(BlockDev::kFlagLock);
  d->setFlags(BlockDev::kFlagLock);
  c2->setFlags(BlockDev::kFlagLock);
  EXPECT_TRUE(c->flags() & BlockDev::kFlagLock);
  EXPECT_TRUE(d->flags() & BlockDev::kFlagLock) << "another volume of the same image";
  EXPECT_FALSE(c2->flags() & BlockDev::kFlagLock) << "the same volume twice";
  a->setFlags(BlockDev::kFlagLock);
  EXPECT_FALSE(a->flags() & BlockDev::kFlagLock) << "the whole drive overlaps its locked volumes";
  c = nullptr;  // releasing a device releases its lock
  c2->setFlags(BlockDev::kFlagLock);
  EXPECT_TRUE(c2->flags() & BlockDev::kFlagLock);
}

// The fault-injecting wrapper over the in-memory device.
TEST(BlockDevFakes, FaultyOverMemory) {
  Ref<MemBlockDev> mem = MemBlockDev::create(512, 64);
  ASSERT_TRUE(mem);
  Ref<FaultyBlockDev> f = FaultyBlockDev::create(mem);
  ASSERT_TRUE(f);
  f->failReads(4, 5);
  f->failWrites(40, 40);
  f->failWritesAfter(20);
  std::vector<u8> buf(64 * 512), ones(64 * 512, 0xAB);

  struct Case {
    const char* what;
    bool write;
    u64 block;
    u32 count;
    u32 expect;
  };
  const Case cases[] = {
      {"read up to a bad range", false, 0, 8, 4},
      {"read inside it", false, 5, 2, 0},
      {"read after it", false, 6, 8, 8},
      {"read past the end", false, 60, 8, 4},
      {"identify block", false, BlockDev::kIdentifyBlock, 1, 0},
      {"write up to a bad block", true, 36, 8, 4},
      {"write under the budget", true, 0, 16, 16},
      {"write that fills the disk", true, 16, 8, 0},  // 4 + 16 written: budget spent
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.write ? f->write(c.block, c.count, ones.data()) : f->read(c.block, c.count, buf.data()), c.expect)
        << c.what;
  EXPECT_EQ(f->blocksWritten(), 20u);
  EXPECT_EQ(mem->bytes()[36 * 512], 0xAB);
  EXPECT_EQ(mem->bytes()[40 * 512], 0);

  f->heal();
  f->capTransfer(3);
  EXPECT_EQ(f->read(0, 8, buf.data()), 3u);
  Ref<PMem> pm = PMem::create(4096);
  ASSERT_TRUE(f->setDmaMemory(pm));
  EXPECT_EQ(f->readDma(0, 8, 0), 3u);
  EXPECT_EQ(f->readDma(0, 8, 4096), 0u) << "past the transfer memory";
}

namespace {

// Table blocks in a map, on a medium of any size: enough to put partition
// tables beyond block 2^32 without the memory.
class TableDev : public BlockDev {
 public:
  static Ref<TableDev> create(u64 blocks) { return Ref<TableDev>(new TableDev(blocks)); }
  u32 blockSize() override { return 512; }
  u64 blockCount() override { return blocks_; }
  u32 read(u64 block, u32 count, void* buffer) override {
    if (count != 1 || block >= blocks_) return 0;
    auto it = data_.find(block);
    if (it == data_.end()) std::memset(buffer, 0, 512);
    else std::memcpy(buffer, it->second.data(), 512);
    return 1;
  }
  u32 write(u64, u32, const void*) override { return 0; }
  u32 readDma(u64, u32, u32) override { return 0; }
  u32 writeDma(u64, u32, u32) override { return 0; }
  bool setDmaMemory(Ref<PMem>) override { return false; }

  // One table block with up to four entries {type, start, count}.
  struct E {
    u8 type;
    u64 start;
    u64 count;
    u8 status = 0;
  };
  void table(u64 block, std::vector<E> entries, bool signature = true) {
    std::vector<u8>& b = data_[block];
    b.assign(512, 0);
    for (size_t i = 0; i < entries.size() && i < 4; ++i) {
      u8* e = b.data() + 446 + 16 * i;
      e[0] = entries[i].status;
      e[4] = entries[i].type;
      for (int k = 0; k < 4; ++k) {
        e[8 + k] = static_cast<u8>(entries[i].start >> (8 * k));
        e[12 + k] = static_cast<u8>(entries[i].count >> (8 * k));
      }
    }
    if (signature) {
      b[510] = 0x55;
      b[511] = 0xAA;
    }
  }

 private:
  explicit TableDev(u64 blocks) : blocks_(blocks) {}
  u64 blocks_;
  std::map<u64, std::vector<u8>> data_;
};

}  // namespace

// Damaged tables give fewer partitions, never a crash or an entry outside
// the medium; a start that passes the 32-bit reach is dropped, never wrapped.
TEST(BlockDevPartitionTable, DamagedTables) {
  struct Case {
    const char* what;
    u64 blocks;
    void (*build)(TableDev&);
    std::vector<std::pair<u64, u64>> expect;  // start, length
  };
  const u64 big = u64{1} << 33;  // a 4 TiB medium
  const Case cases[] = {
      {"primaries, then the logical chain", big,
       [](TableDev& d) {
         d.table(0, {{0x83, 2048, 1000}, {0x05, 10000, 50000}, {0x07, 3048, 1000}});
         d.table(10000, {{0x83, 63, 100}, {0x05, 1000, 2000}});
         d.table(11000, {{0x07, 63, 200}});
       },
       {{2048, 1000}, {3048, 1000}, {10063, 100}, {11063, 200}}},
      {"no signature", big, [](TableDev& d) { d.table(0, {{0x83, 2048, 1000}}, false); }, {}},
      {"protective entry only", big, [](TableDev& d) { d.table(0, {{0xEE, 1, 0xFFFFFFFF}}); }, {}},
      {"entry past the medium shortened, invalid status, start at its own table", 1u << 20,
       [](TableDev& d) { d.table(0, {{0x83, (1u << 20) - 50, 100}, {0x83, 2048, 10, 0x12}, {0x83, 0, 10}, {0x83, 4096, 10}}); },
       {{(1u << 20) - 50, 50}, {4096, 10}}},
      {"chain that comes back to a visited record, overlapping logical dropped", big,
       [](TableDev& d) {
         d.table(0, {{0x05, 10000, 50000}});
         d.table(10000, {{0x83, 63, 100}, {0x05, 1, 100}});
         d.table(10001, {{0x83, 63, 100}, {0x05, 1, 100}});
       },
       {{10063, 100}}},
      {"link and logical past the extended partition", big,
       [](TableDev& d) {
         d.table(0, {{0x05, 10000, 5000}});
         d.table(10000, {{0x83, 63, 100}, {0x05, 4000, 100}});
         d.table(14000, {{0x83, 63, 5000}, {0x05, 9000, 100}});
       },
       {{10063, 100}, {14063, 5000}}},
      {"a logical partition starting beyond 32 bits is dropped", big,
       [](TableDev& d) {
         d.table(0, {{0x0F, 0xFFFFFF00u, 0x10000}});
         d.table(0xFFFFFF00u, {{0x83, 0x200, 0x100}});
       },
       {}},
  };
  for (const Case& c : cases) {
    Ref<TableDev> d = TableDev::create(c.blocks);
    c.build(*d);
    std::vector<std::pair<u64, u64>> have;
    for (const PartitionEntry& p : PartitionTable::read(*d)) have.emplace_back(p.start, p.length);
    EXPECT_EQ(have, c.expect) << c.what;
  }

  // A runaway chain stops at the bound.
  Ref<TableDev> d = TableDev::create(big);
  d->table(0, {{0x05, 100000, 1000000}});
  for (u64 i = 0; i < 400; ++i) d->table(100000 + i * 100, {{0x83, 1, 10}, {0x05, (i + 1) * 100, 100}});
  // The master boot record and 255 extended boot records.
  EXPECT_EQ(PartitionTable::read(*d).size(), PartitionTable::kMaxTableSectors - 1);
}
