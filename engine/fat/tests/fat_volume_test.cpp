// The FAT driver over volumes made by mkfs.fat and filled by mtools: what
// the volume reports against minfo and mdir, a copy of only its used
// ranges judged by fsck.fat -n and the checksums of every file, trees read
// back through the driver, trees written by the driver read back by mtools,
// allocation, FSInfo, and damaged volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/fat/fatdir.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/fatnames.h"
#include "engine/fat/fatvolume.h"
#include "engine/fat/tests/fat_testutil.h"
#include "platform/core/le.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;
using namespace fattest;
using testsupport::TempDir;

namespace {

std::string dirPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// Every file of the volume read through the driver into host directory
// `into`; false when a directory or file cannot be opened or read whole.
bool extractThroughDriver(const Ref<FATFileSystemBase>& v, const std::string& path, const std::string& into,
                          u32 depth = 0) {
  if (depth > 16) return false;
  Ref<FatDirectory> dir = v->openDirectory(String::create(path), 0);
  if (!dir) return false;
  if (run("mkdir -p " + shellQuote(into + "/" + path)) != 0) return false;
  FatEntryInfo info;
  std::vector<u8> buffer(100000);
  for (u32 i = 0; dir->entryInfo(i, &info); ++i) {
    std::string rel = dirPath(path, info.name->str());
    if (!info.isFile) {
      if (!extractThroughDriver(v, rel, into, depth + 1)) return false;
      continue;
    }
    Ref<FatFile> f = v->openFile(String::create(rel), 0);
    if (!f) return false;
    std::ofstream out(into + "/" + rel, std::ios::binary);
    u64 total = 0;
    for (u32 n; (n = f->read(buffer.data(), static_cast<u32>(buffer.size()))) > 0; total += n)
      out.write(reinterpret_cast<const char*>(buffer.data()), n);
    if (total != f->size() || total != info.size) return false;
  }
  return true;
}

// Copies the ranges the volume enumerates as used onto `target`; answers
// the sectors copied, or 0 when a range is out of order or a transfer fails.
u64 copyUsedRanges(const Ref<FATFileSystemBase>& v, const Ref<BlockDev>& source, const Ref<BlockDev>& target,
                   u32* ranges) {
  v->reset(true);
  BlockArea r;
  u64 copied = 0, nextFree = 0;
  const u32 bs = source->blockSize();
  std::vector<u8> buf(size_t{bs} * 256);
  *ranges = 0;
  while (v->next(&r)) {
    if (r.first > r.last || r.first < nextFree || r.last >= source->blockCount()) return 0;
    nextFree = r.last + 1;
    ++*ranges;
    for (u64 b = r.first; b <= r.last;) {
      u32 n = static_cast<u32>(std::min<u64>(256, r.last - b + 1));
      if (source->read(b, n, buf.data()) != n || target->write(b, n, buf.data()) != n) return 0;
      b += n;
      copied += n;
    }
  }
  return copied;
}

u64 digitsOf(const std::string& s) {
  u64 v = 0;
  for (char c : s)
    if (c >= '0' && c <= '9') v = v * 10 + static_cast<u64>(c - '0');
  return v;
}

// The free bytes mdir reports.
u64 mdirFreeBytes(const std::string& image) {
  std::string out;
  mt("dir", image, "::", &out);
  size_t at = out.find(" bytes free");
  if (at == std::string::npos) return ~u64{0};
  size_t start = out.rfind('\n', at);
  return digitsOf(out.substr(start == std::string::npos ? 0 : start + 1, at - start));
}

const VolumeShape kVolumes[] = {
    {"fat12", 12, 512, 0, 2},
    {"fat12-sector4k", 12, 4096, 1, 12},
    {"fat16", 16, 512, 4, 16},
    {"fat16-sector4k", 16, 4096, 1, 40},
    {"fat32", 32, 512, 1, 40},
    {"fat32-cluster4k", 32, 512, 8, 300},
    {"fat32-sector4k", 32, 4096, 1, 300},
};

}  // namespace

// Each volume opens with the type, size, label, serial and free space the
// field's tools report; a copy of only its enumerated used ranges onto a
// blank image is a sound volume with every file intact, without the free
// clusters; and the driver reads every file back as mcopy wrote it.
TEST(FatVolume, MkfsVolumesOpenCopyUsedRangesAndReadBack) {
  for (const VolumeShape& shape : kVolumes) {
    SCOPED_TRACE(shape.name);
    TempDir dir;
    std::string image = dir.file("v.img");
    ASSERT_TRUE(makeVolume(image, shape));
    ASSERT_TRUE(fillVolume(image, dir.file("tree"), dir.path()));
    const std::string sums = checksums(dir.file("tree"));
    ASSERT_FALSE(sums.empty());
    ASSERT_TRUE(fsckClean(image));

    Ref<BlockDev> dev = imageDevice(image, shape.sectorSize);
    ASSERT_TRUE(dev);
    Ref<FATFileSystemBase> v = openFatFileSystem(dev);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fileSystemType(), shape.bits == 12 ? 0 : shape.bits == 16 ? 1 : 2);
    std::string total = minfoValue(image, "big size");
    if (digitsOf(total) == 0) total = minfoValue(image, "small size");
    EXPECT_EQ(v->sizeSectors(), digitsOf(total));
    EXPECT_EQ(v->label()->str(), "VTYFAT");
    u8 id[4];
    ASSERT_TRUE(v->getVolumeId(id, 4));
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", le::get32(id));
    EXPECT_EQ(minfoValue(image, "serial number"), serial);
    EXPECT_EQ(v->freeSectors() * shape.sectorSize, mdirFreeBytes(image));
    EXPECT_FALSE(v->isDirty());

    // The used ranges onto a blank image of the same size.
    std::string copy = dir.file("copy.img");
    ASSERT_EQ(run("truncate -s " + std::to_string(shape.mebibytes) + "M " + shellQuote(copy)), 0);
    u32 ranges = 0;
    u64 copied = 0;
    {
      Ref<BlockDev> target = imageDevice(copy, shape.sectorSize);
      ASSERT_TRUE(target);
      copied = copyUsedRanges(v, dev, target, &ranges);
    }
    ASSERT_GT(copied, 0u);
    // Free clusters are skipped: what is copied is the used sectors and at
    // most one bridged gap per range.
    u64 used = v->sizeSectors() - v->freeSectors();
    EXPECT_LE(copied, used + u64{ranges} * v->maxGap());
    EXPECT_TRUE(fsckClean(copy));
    EXPECT_EQ(volumeChecksums(copy, dir.file("out")), sums);

    // The tree read back through the driver.
    ASSERT_TRUE(extractThroughDriver(v, "", dir.file("driver")));
    EXPECT_EQ(checksums(dir.file("driver")), sums);
  }
}

namespace {

// Writes `bytes` of a pattern through `f` in pieces of `piece` bytes.
std::string writePattern(const Ref<FatFile>& f, u32 bytes, u32 piece, u8 seed) {
  std::string data(bytes, '\0');
  for (u32 i = 0; i < bytes; ++i) data[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  for (u32 at = 0; at < bytes; at += piece) {
    u32 n = std::min(piece, bytes - at);
    EXPECT_EQ(f->write(data.data() + at, n), n);
  }
  return data;
}

bool hostWrite(const std::string& path, const std::string& data) {
  return run("mkdir -p \"$(dirname " + shellQuote(path) + ")\"") == 0 && testsupport::writeFile(path, data);
}

}  // namespace

// Files and directories written by the driver: long and short names,
// nested directories, a directory grown past one cluster, files grown in
// pieces, truncated and reopened; mtools lists and reads them all and
// fsck.fat finds nothing wrong.
TEST(FatVolume, DriverWritesTreesThatMtoolsReads) {
  const VolumeShape shapes[] = {
      {"fat12", 12, 512, 0, 2}, {"fat16", 16, 512, 2, 16}, {"fat32", 32, 512, 1, 40}, {"fat32-sector4k", 32, 4096, 1, 300}};
  for (const VolumeShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TempDir dir;
    std::string image = dir.file("v.img");
    ASSERT_TRUE(makeVolume(image, shape));
    // Something mtools put there first, which the driver must leave alone.
    ASSERT_TRUE(randomFile(dir.file("tree/before.bin"), 9000));
    ASSERT_EQ(mt("copy", image, shellQuote(dir.file("tree/before.bin")) + " ::/before.bin"), 0);
    const std::string tree = dir.file("tree");
    {
      Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, shape.sectorSize), FatAccess::Write);
      ASSERT_TRUE(v);
      Ref<FatFile> f = v->openFile(String::create("Backup 2024.dat"), kFatOpenWrite | kFatOpenCreate);
      ASSERT_TRUE(f);
      ASSERT_TRUE(hostWrite(tree + "/Backup 2024.dat", writePattern(f, 50000, 3000, 1)));
      f = v->openFile(String::create("ABC.TXT"), kFatOpenWrite | kFatOpenCreate);
      ASSERT_TRUE(f);
      ASSERT_TRUE(hostWrite(tree + "/ABC.TXT", writePattern(f, 10, 10, 2)));
      // Grown, cut back inside a cluster, and written on from there.
      f = v->openFile(String::create("/cut.bin"), kFatOpenWrite | kFatOpenCreate);
      std::string cut = writePattern(f, 20000, 20000, 3);
      f->seek(4000, false);
      f->truncate();
      EXPECT_EQ(f->size(), 4000u);
      cut.resize(4000);
      cut += writePattern(f, 777, 777, 4);
      ASSERT_TRUE(hostWrite(tree + "/cut.bin", cut));
      f = v->openFile(String::create("gone.bin"), kFatOpenWrite | kFatOpenCreate);
      writePattern(f, 30000, 30000, 5);
      f->seek(0, false);
      f->truncate();
      ASSERT_TRUE(hostWrite(tree + "/gone.bin", ""));
      f = nullptr;

      // Nested directories, one level at a time, and a directory of many
      // entries that grows past its first cluster.
      ASSERT_TRUE(v->openDirectory(String::create("alpha"), kFatOpenCreate));
      ASSERT_TRUE(v->openDirectory(String::create("alpha/Beta Directory"), kFatOpenCreate));
      ASSERT_TRUE(v->openDirectory(String::create("alpha/Beta Directory/gamma"), kFatOpenCreate));
      EXPECT_FALSE(v->openDirectory(String::create("x/y"), kFatOpenCreate));
      f = v->openFile(String::create("alpha/Beta Directory/gamma/deep file.bin"), kFatOpenWrite | kFatOpenCreate);
      ASSERT_TRUE(f);
      ASSERT_TRUE(hostWrite(tree + "/alpha/Beta Directory/gamma/deep file.bin", writePattern(f, 70000, 65536, 6)));
      ASSERT_TRUE(v->openDirectory(String::create("many"), kFatOpenCreate));
      for (int i = 0; i < 60; ++i) {
        std::string name = "many/a file with a rather long name number " + std::to_string(i) + ".txt";
        f = v->openFile(String::create(name), kFatOpenWrite | kFatOpenCreate);
        ASSERT_TRUE(f) << name;
        ASSERT_TRUE(hostWrite(tree + "/" + name, writePattern(f, 100 + i, 64, static_cast<u8>(i))));
      }
      // Reopened later and grown.
      f = nullptr;
      f = v->openFile(String::create("abc.txt"), kFatOpenWrite);
      ASSERT_TRUE(f);
      f->seek(0, true);
      f->seek(1000, false);
      EXPECT_EQ(f->position(), 10u);
      std::string more = writePattern(f, 5000, 5000, 7);
      ASSERT_TRUE(hostWrite(tree + "/ABC.TXT", testsupport::readFile(tree + "/ABC.TXT") + more));
      f->setAttribute(String::create("hidden"), String::create("true"));
      f = nullptr;
      EXPECT_TRUE(v->flush());
    }
    EXPECT_TRUE(fsckClean(image));
    EXPECT_EQ(volumeChecksums(image, dir.file("out")), checksums(tree));
    std::string listing;
    mt("dir", image, "-a ::/", &listing);
    EXPECT_NE(listing.find("Backup 2024.dat"), std::string::npos) << listing;
    EXPECT_NE(listing.find("BACKUP~1 DAT"), std::string::npos) << listing;
    std::string attrs;
    mt("attrib", image, "::/ABC.TXT", &attrs);
    EXPECT_NE(attrs.find('H'), std::string::npos) << attrs;
  }
}

// The entries the driver writes for a new name in a FAT32 root: two
// long-name pieces carrying the base entry's checksum, then the base entry.
TEST(FatVolume, NewEntryLayoutInTheRoot) {
  TempDir dir;
  std::string image = dir.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat32", 32, 512, 1, 40}, nullptr));
  Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->openFile(String::create("Backup 2024.dat"), kFatOpenWrite | kFatOpenCreate));
  Ref<FatDirectory> root = v->rootDirectory();
  u8 e[3][32];
  for (u32 i = 0; i < 3; ++i) ASSERT_TRUE(root->readEntry(i, e[i]));
  EXPECT_EQ(e[0][0], 0x42);
  EXPECT_EQ(le::get16(e[0] + 1), u16{'a'});
  EXPECT_EQ(e[1][0], 0x01);
  EXPECT_EQ(le::get16(e[1] + 1), u16{'B'});
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e[2]), 11), "BACKUP~1DAT");
  u8 sum = fat::shortNameChecksum(e[2]);
  EXPECT_EQ(e[0][13], sum);
  EXPECT_EQ(e[1][13], sum);
  // A new directory holds "." naming itself and ".." naming the root as 0.
  Ref<FatDirectory> sub = v->openDirectory(String::create("sub"), kFatOpenCreate);
  ASSERT_TRUE(sub);
  u8 dot[32], dotdot[32];
  ASSERT_TRUE(sub->readEntry(0, dot));
  ASSERT_TRUE(sub->readEntry(1, dotdot));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dot), 11), ".          ");
  EXPECT_EQ(le::get16(dot + 26) | (u32{le::get16(dot + 20)} << 16), sub->firstCluster());
  EXPECT_NE(sub->firstCluster(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dotdot), 11), "..         ");
  EXPECT_EQ(le::get16(dotdot + 26), 0u);
}

// One object stands for one file whichever of its names, in whatever case,
// opens it; a read-only object opened again for writing becomes writable,
// and entries in subdirectories are updated through it.
TEST(FatVolume, OneObjectPerFile) {
  TempDir dir;
  std::string image = dir.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat16", 16, 512, 4, 16}));
  ASSERT_TRUE(fillVolume(image, dir.file("tree"), dir.path()));
  Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
  ASSERT_TRUE(v);
  Ref<FatFile> a = v->openFile(String::create("dir/note.txt"), 0);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->isReadOnly());
  EXPECT_EQ(a->write("x", 1), 0u);
  Ref<FatFile> b = v->openFile(String::create("/DIR/NOTE.TXT"), kFatOpenWrite);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a->isReadOnly());
  Ref<FatFile> c = v->openFile(String::create("many/entry-with-a-longer-name-3.bin"), 0);
  ASSERT_TRUE(c);
  u8 base[32];
  ASSERT_TRUE(c->entry()->read(base));
  std::string shortName = fat::shortNameText(base, false);
  EXPECT_NE(shortName.find('~'), std::string::npos) << shortName;
  Ref<FatFile> d = v->openFile(String::create("MANY/" + shortName), 0);
  EXPECT_TRUE(c == d);
  // A write through the subdirectory reaches its entry.
  b->seek(0, false);
  b->truncate();
  ASSERT_EQ(b->write("hello", 5), 5u);
  a = b = c = d = nullptr;
  v = nullptr;
  std::string out;
  ASSERT_EQ(mt("type", image, "::/dir/note.txt", &out), 0);
  EXPECT_EQ(out, "hello");
  EXPECT_TRUE(fsckClean(image));
  // Paths through "." and ".." lead nowhere.
  v = openFatFileSystem(imageDevice(image, 512));
  EXPECT_FALSE(v->openFile(String::create("dir/../readme.txt"), 0));
  EXPECT_FALSE(v->openFile(String::create("./readme.txt"), 0));
  EXPECT_TRUE(v->openFile(String::create("readme.txt"), 0));
  EXPECT_FALSE(v->openFile(String::create("dir"), 0));
  EXPECT_FALSE(v->openDirectory(String::create("readme.txt"), 0));
}

// Removing takes a file's long and short name and gives back its
// clusters; a directory goes only when empty, and nothing open goes. The
// volume stays clean for fsck.fat and the other files stay whole.
TEST(FatVolume, RemovedItemsLeaveNoTrace) {
  for (const VolumeShape& shape : {VolumeShape{"fat16", 16, 512, 4, 16}, VolumeShape{"fat32", 32, 512, 1, 40}}) {
    SCOPED_TRACE(shape.name);
    TempDir dir;
    std::string image = dir.file("v.img");
    ASSERT_TRUE(makeVolume(image, shape));
    ASSERT_TRUE(fillVolume(image, dir.file("tree"), dir.path()));
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
    ASSERT_TRUE(v);
    auto str = [](const char* s) { return String::create(s); };
    const u64 freeBefore = v->freeSectors();
    EXPECT_TRUE(v->remove(str("many/entry-with-a-longer-name-23.bin")));
    EXPECT_FALSE(v->openFile(str("many/entry-with-a-longer-name-23.bin"), 0));
    EXPECT_FALSE(v->remove(str("many/entry-with-a-longer-name-23.bin"))) << "already gone";
    EXPECT_FALSE(v->remove(str("many"))) << "not empty";
    EXPECT_FALSE(v->remove(str("dir/sub/../note.txt")));
    {
      Ref<FatFile> open = v->openFile(str("readme.txt"), 0);
      ASSERT_TRUE(open);
      EXPECT_FALSE(v->remove(str("README.TXT"))) << "open under another name";
    }
    EXPECT_TRUE(v->remove(str("README.TXT")));
    EXPECT_TRUE(v->remove(str("dir/sub/deep.bin")));
    EXPECT_TRUE(v->remove(str("dir/sub")));
    EXPECT_TRUE(v->remove(str("empty.dat")));
    EXPECT_FALSE(v->openDirectory(str("dir/sub"), 0));
    EXPECT_GT(v->freeSectors(), freeBefore);
    ASSERT_TRUE(v->flush());
    v = nullptr;
    EXPECT_TRUE(fsckClean(image));
    std::string listing;
    ASSERT_EQ(mt("dir", image, "-b -/ ::/", &listing), 0);
    for (const char* gone : {"entry-with-a-longer-name-23.bin", "readme.txt", "deep.bin", "::/dir/sub", "empty.dat"})
      EXPECT_EQ(listing.find(gone), std::string::npos) << gone << "\n" << listing;
    for (const char* kept : {"entry-with-a-longer-name-22.bin", "note.txt", "big.bin"})
      EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing;
    std::string out;
    ASSERT_EQ(mt("type", image, "::/many/entry-with-a-longer-name-22.bin", &out), 0);
    EXPECT_EQ(out, testsupport::readFile(dir.file("tree/many/entry-with-a-longer-name-22.bin")));
  }
}

// Allocation takes the first free clusters from the hint in runs and
// chains them; one that cannot be completed changes nothing.
TEST(FatVolume, AllocationRunsAndFailures) {
  TempDir dir;
  std::string image = dir.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat16", 16, 512, 4, 16}));
  Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
  ASSERT_TRUE(v);
  const u32 clusters = v->geometry().clusterCount;
  const u32 eoc = v->specialValue(FATFileSystemBase::kEndOfChain);
  for (u32 c = 2; c < clusters + 2; ++c) {
    bool isFree = c == 10 || c == 11 || (c >= 20 && c <= 30);
    ASSERT_TRUE(v->writeEntry(c, isFree ? 0 : eoc));
  }
  ExtentRunList runs;
  v->allocate(&runs, 5, 0);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (ExtentRun{10, 0, 2}));
  EXPECT_EQ(runs[1], (ExtentRun{20, 2, 3}));
  EXPECT_EQ(v->readEntry(10), 11u);
  EXPECT_EQ(v->readEntry(11), 20u);
  EXPECT_EQ(v->readEntry(22), eoc);
  ExtentRunList chain;
  EXPECT_TRUE(v->readChain(&chain, 10));
  EXPECT_EQ(chain, runs);
  // Not the end of a chain: nothing.
  v->allocate(&runs, 1, 10);
  EXPECT_TRUE(runs.empty());
  // More than is free: nothing, and the chain it was to extend still ends
  // where it ended.
  const u64 freeBefore = v->freeSectors();
  v->allocate(&runs, 9, 22);
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(v->freeSectors(), freeBefore);
  EXPECT_EQ(v->readEntry(22), eoc);
  for (u32 c = 23; c <= 30; ++c) EXPECT_EQ(v->readEntry(c), 0u) << c;
  v->allocate(&runs, 8, 22);
  EXPECT_EQ(runs.clusterCount(), 8u);
  EXPECT_EQ(v->readEntry(22), 23u);
  EXPECT_EQ(v->freeSectors(), 0u);
  // Releasing with a kept cluster ends the chain there.
  ExtentRunList tail;
  tail.append({25, 0, 6});
  EXPECT_TRUE(v->freeRuns(tail, 24));
  EXPECT_EQ(v->readEntry(24), eoc);
  EXPECT_EQ(v->freeSectors(), 6u * v->geometry().sectorsPerCluster);
}

// A file that does not fit is not written at all and leaves no lost
// chain; the volume stays sound.
TEST(FatVolume, FullVolumeWriteLeavesNoLostChain) {
  TempDir dir;
  std::string image = dir.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat12", 12, 512, 0, 1}));
  {
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
    ASSERT_TRUE(v);
    const u64 freeBytes = v->freeSectors() * 512;
    Ref<FatFile> f = v->openFile(String::create("fill.bin"), kFatOpenWrite | kFatOpenCreate);
    ASSERT_TRUE(f);
    std::string big(freeBytes + 4096, 'x');
    EXPECT_EQ(f->write(big.data(), static_cast<u32>(big.size())), 0u);
    EXPECT_EQ(f->size(), 0u);
    EXPECT_EQ(v->freeSectors() * 512, freeBytes);
    EXPECT_EQ(f->write(big.data(), 1000), 1000u);
    EXPECT_EQ(f->write(big.data(), static_cast<u32>(freeBytes)), 0u);
    EXPECT_EQ(f->size(), 1000u);
  }
  EXPECT_TRUE(fsckClean(image));
  std::string out;
  ASSERT_EQ(mt("type", image, "::/fill.bin", &out), 0);
  EXPECT_EQ(out, std::string(1000, 'x'));
}

// FSInfo: a probe leaves the volume's bytes alone; a volume opened for
// writing marks the counts unknown while it is open and writes true ones
// when it closes; a sector without its signatures is never written.
TEST(FatVolume, FsInfoIsWrittenOnlyForWriting) {
  TempDir dir;
  std::string image = dir.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat32", 32, 512, 1, 40}));
  ASSERT_TRUE(fillVolume(image, dir.file("tree"), dir.path()));
  std::string before = testsupport::readFile(image);
  {
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512));
    ASSERT_TRUE(v);
    ASSERT_TRUE(extractThroughDriver(v, "", dir.file("driver")));
    EXPECT_GT(v->freeSectors(), 0u);
  }
  EXPECT_TRUE(testsupport::readFile(image) == before);

  const u32 fsInfo = le::get16(reinterpret_cast<const u8*>(before.data()) + 48);
  auto fsInfoCount = [&] {
    std::string now = testsupport::readFile(image);
    return le::get32(reinterpret_cast<const u8*>(now.data()) + fsInfo * 512 + 488);
  };
  {
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
    ASSERT_TRUE(v);
    EXPECT_EQ(fsInfoCount(), kAllOnes32);
    Ref<FatFile> f = v->openFile(String::create("new.bin"), kFatOpenWrite | kFatOpenCreate);
    writePattern(f, 100000, 100000, 9);
  }
  EXPECT_NE(fsInfoCount(), kAllOnes32);
  EXPECT_TRUE(fsckClean(image));

  // Without its signatures the sector is someone else's.
  {
    std::string bytes = testsupport::readFile(image);
    bytes[fsInfo * 512] = 'X';
    ASSERT_TRUE(testsupport::writeFile(image, bytes));
    before = bytes;
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
    ASSERT_TRUE(v);
    Ref<FatFile> f = v->openFile(String::create("new.bin"), kFatOpenWrite);
    ASSERT_TRUE(f);
    f->seek(0, false);
    f->truncate();
  }
  std::string after = testsupport::readFile(image);
  EXPECT_EQ(after.substr(fsInfo * 512, 512), before.substr(fsInfo * 512, 512));
}

// A FAT12 entry whose word starts in the last byte of a sector changes
// both sectors, in every FAT copy.
TEST(FatVolume, Fat12EntryAcrossSectors) {
  TempDir dir;
  std::string image = dir.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat12", 12, 512, 1, 2}));
  {
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
    ASSERT_TRUE(v);
    ASSERT_GT(v->geometry().clusterCount, 700u);
    // Entry 341 is the word at byte 511; 340 shares its first byte.
    ASSERT_TRUE(v->writeEntry(340, 0x123));
    ASSERT_TRUE(v->writeEntry(341, 0xABC));
    EXPECT_EQ(v->readEntry(341), 0xABCu);
    EXPECT_EQ(v->readEntry(340), 0x123u);
    EXPECT_EQ(v->entrySector(341), v->geometry().reservedSectors);
    EXPECT_TRUE(v->flush());
  }
  std::string bytes = testsupport::readFile(image);
  const u8* b = reinterpret_cast<const u8*>(bytes.data());
  const u32 fatStart = le::get16(b + 14) * 512, fatBytes = le::get16(b + 22) * 512;
  for (u32 copy = 0; copy < 2; ++copy) {
    const u8* fat = b + fatStart + copy * fatBytes;
    EXPECT_EQ(fat[510], 0x23) << copy;
    EXPECT_EQ(fat[511], 0xC1) << copy;  // 0x1 of entry 340, 0xC of entry 341
    EXPECT_EQ(fat[512], 0xAB) << copy;
  }
}

namespace {

// A volume in memory, read from an image file.
Ref<MemBlockDev> memoryImage(const std::string& image, u32 sectorSize) {
  std::string bytes = testsupport::readFile(image);
  Ref<MemBlockDev> m = MemBlockDev::create(sectorSize, bytes.size() / sectorSize);
  if (m) std::memcpy(m->bytes(), bytes.data(), bytes.size());
  return m;
}

// Everything a user of the driver may do with a volume: used areas, free
// space, label, a walk over every directory that reads every file, and a
// write. Answers the files read whole.
u32 exerciseVolume(const Ref<BlockDev>& dev) {
  Ref<FATFileSystemBase> v = openFatFileSystem(dev, FatAccess::Write);
  if (!v) return 0;
  v->reset(true);
  BlockArea r;
  for (u32 k = 0; k < 100000 && v->next(&r); ++k) {
  }
  (void)v->freeSectors();
  (void)v->label();
  u32 whole = 0;
  std::vector<std::string> dirs{""};
  std::vector<u8> buf(70000);
  for (size_t d = 0; d < dirs.size() && d < 64; ++d) {
    Ref<FatDirectory> dir = v->openDirectory(String::create(dirs[d]), 0);
    if (!dir) continue;
    FatEntryInfo info;
    for (u32 i = 0; i < 200 && dir->entryInfo(i, &info); ++i) {
      std::string rel = dirPath(dirs[d], info.name->str());
      if (!info.isFile) {
        if (dirs.size() < 64) dirs.push_back(rel);
        continue;
      }
      Ref<FatFile> f = v->openFile(String::create(rel), kFatOpenWrite);
      if (!f) continue;
      u64 total = 0;
      for (u32 n; (n = f->read(buf.data(), static_cast<u32>(buf.size()))) > 0;) total += n;
      if (total == info.size) ++whole;
      f->write("tail", 4);
    }
  }
  Ref<FatFile> f = v->openFile(String::create("dir/new file.txt"), kFatOpenWrite | kFatOpenCreate);
  if (f) f->write("x", 1);
  return whole;
}

}  // namespace

// Damaged volumes give errors and partial answers, never a crash or a
// write out of bounds (the sanitizer build runs this too).
TEST(FatVolume, DamagedVolumes) {
  TempDir dir;
  std::string image = dir.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat32", 32, 512, 1, 40}));
  ASSERT_TRUE(fillVolume(image, dir.file("tree"), dir.path()));
  Ref<MemBlockDev> base = memoryImage(image, 512);
  ASSERT_TRUE(base);
  const u32 healthy = exerciseVolume(memoryImage(image, 512));
  ASSERT_GT(healthy, 30u);

  Ref<FATFileSystemBase> probe = openFatFileSystem(base);
  ASSERT_TRUE(probe);
  const fat::Geometry g = probe->geometry();
  Ref<FatFile> big = probe->openFile(String::create("frag/big.bin"), 0);
  ASSERT_TRUE(big);
  const ExtentRunList bigRuns = big->runs();
  Ref<FatDirEntry> bigEntry = big->entry();
  Ref<FatFile> dirData = probe->openFile(String::create("dir/note.txt"), 0);
  ASSERT_TRUE(dirData);
  const u32 dirCluster = dirData->entry()->directory()->firstCluster();
  big = dirData = nullptr;
  probe = nullptr;

  auto fatEntry = [&](u8* bytes, u32 n) { return bytes + u64{g.reservedSectors} * 512 + u64{n} * 4; };
  auto clusterBytes = [&](u8* bytes, u32 c) { return bytes + g.clusterToSector(c) * 512; };
  struct Case {
    const char* what;
    std::function<void(u8*)> damage;
  };
  const Case cases[] = {
      {"a chain that loops back to its start",
       [&](u8* b) { le::put32(fatEntry(b, bigRuns.lastCluster()), bigRuns.firstCluster()); }},
      {"a chain that points to itself", [&](u8* b) { le::put32(fatEntry(b, bigRuns.firstCluster()), bigRuns.firstCluster()); }},
      {"a chain link past the last cluster", [&](u8* b) { le::put32(fatEntry(b, bigRuns.firstCluster()), g.clusterCount + 2); }},
      {"a link to the free value", [&](u8* b) { le::put32(fatEntry(b, bigRuns.firstCluster()), 0); }},
      {"the root chain looping", [&](u8* b) { le::put32(fatEntry(b, g.rootCluster), g.rootCluster); }},
      {"a directory that holds itself", [&](u8* b) {
         u8* e = clusterBytes(b, dirCluster) + 3 * 32;  // after ".", "..", one more entry
         std::memcpy(e, "LOOP       ", 11);
         e[11] = 0x10;
         le::put16(e + 20, static_cast<u16>(dirCluster >> 16));
         le::put16(e + 26, static_cast<u16>(dirCluster));
       }},
      {"a subdirectory naming the root", [&](u8* b) {
         u8* e = clusterBytes(b, dirCluster) + 3 * 32;
         std::memcpy(e, "ROOT       ", 11);
         e[11] = 0x10;
         le::put16(e + 20, 0);
         le::put16(e + 26, static_cast<u16>(g.rootCluster));
       }},
      {"an entry whose first cluster is out of range", [&](u8* b) {
         u8* e = clusterBytes(b, bigEntry->directory()->firstCluster()) + bigEntry->index() * 32;
         le::put16(e + 20, 0x0FFF);
       }},
      {"a size far beyond the chain", [&](u8* b) {
         u8* e = clusterBytes(b, bigEntry->directory()->firstCluster()) + bigEntry->index() * 32;
         le::put32(e + 28, 0xFFFFFFF0);
       }},
      {"a long-name piece count past 20", [&](u8* b) {
         for (u32 i = 0; i < 2048; ++i) {
           if (i >= g.bytesPerCluster() / 32) break;
           u8* e = clusterBytes(b, g.rootCluster) + i * 32;
           if (e[11] == 0x0F && (e[0] & 0x40)) e[0] = 0x7F;
         }
       }},
      {"an FSInfo hint and count out of range", [&](u8* b) {
         le::put32(b + g.fsInfoSector * 512 + 488, 0xFFFFFFF0);
         le::put32(b + g.fsInfoSector * 512 + 492, 0xFFFFFFF0);
       }},
      {"a FAT full of garbage", [&](u8* b) {
         for (u32 i = 0; i < g.fatSize * 512; ++i) b[u64{g.reservedSectors} * 512 + i] = static_cast<u8>(i * 37 + 11);
       }},
      {"directories full of garbage", [&](u8* b) {
         for (u32 i = 0; i < g.bytesPerCluster(); ++i) clusterBytes(b, g.rootCluster)[i] = static_cast<u8>(i * 13 + 5);
         for (u32 i = 0; i < g.bytesPerCluster(); ++i) clusterBytes(b, dirCluster)[i] = static_cast<u8>(i * 29 + 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<MemBlockDev> m = memoryImage(image, 512);
    c.damage(m->bytes());
    // Whatever is read, the walk ends, and the sanitizer build sees no
    // access out of bounds.
    exerciseVolume(m);
  }

  // A file whose chain loops reads only what can be followed and takes no
  // writes: nothing is built on the damage.
  {
    Ref<MemBlockDev> m = memoryImage(image, 512);
    le::put32(fatEntry(m->bytes(), bigRuns.firstCluster()), g.clusterCount + 5);
    Ref<FATFileSystemBase> v = openFatFileSystem(m, FatAccess::Write);
    ASSERT_TRUE(v);
    Ref<FatFile> f = v->openFile(String::create("frag/big.bin"), kFatOpenWrite);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->isDamaged());
    EXPECT_LE(f->size(), g.bytesPerCluster());
    EXPECT_EQ(f->write("x", 1), 0u);
  }

  // A truncated image: what lies past the end cannot be read, and says so.
  for (u64 keep : {u64{2}, u64{g.reservedSectors + 10}, u64{g.firstDataSector + 50}, u64{g.totalSectors / 2}}) {
    SCOPED_TRACE("cut to " + std::to_string(keep) + " sectors");
    Ref<MemBlockDev> m = MemBlockDev::create(512, keep);
    std::memcpy(m->bytes(), base->bytes(), keep * 512);
    exerciseVolume(m);
  }

  // Boot sectors that do not fit the device.
  Ref<FaultyBlockDev> unreadable = FaultyBlockDev::create(memoryImage(image, 512));
  unreadable->failReads(0, 0);
  EXPECT_FALSE(openFatFileSystem(unreadable));
  EXPECT_FALSE(openFatFileSystem(imageDevice(image, 4096)));  // 512-byte sectors on 4096-byte blocks
  Ref<MemBlockDev> m = memoryImage(image, 512);
  le::put32(m->bytes() + 32, g.firstDataSector - 1);
  EXPECT_FALSE(openFatFileSystem(m));
}

// The used-area walk of a fixed-root volume: reserved area, each FAT, the
// root area, the used clusters with free gaps of at most maxGap sectors
// bridged and a bad cluster always ending a range, then the volume's last
// sector on its own. Cleared bad clusters count as free.
TEST(FatVolume, UsedAreaWalkAndBadClusters) {
  TempDir dir;
  std::string image = dir.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat16", 16, 512, 4, 16}));
  Ref<MemBlockDev> m = memoryImage(image, 512);
  Ref<FATFileSystemBase> v = openFatFileSystem(m);
  ASSERT_TRUE(v);
  const fat::Geometry g = v->geometry();
  const u32 eoc = v->specialValue(FATFileSystemBase::kEndOfChain), bad = v->specialValue(FATFileSystemBase::kBad);
  // Used 2-3, free 4-11 (32 sectors: bridged), used 12, bad 13, used 14,
  // free 15-23 (36 sectors: not bridged), used 24.
  for (u32 c : {2u, 3u, 12u, 14u, 24u}) ASSERT_TRUE(v->writeEntry(c, eoc));
  ASSERT_TRUE(v->writeEntry(13, bad));
  auto sector = [&](u32 c) { return g.clusterToSector(c); };
  const u64 spc = g.sectorsPerCluster;
  const std::vector<std::pair<u64, u64>> expected = {
      {0, g.reservedSectors - 1},
      {g.reservedSectors, g.reservedSectors + g.fatSize - 1},
      {g.reservedSectors + g.fatSize, g.reservedSectors + 2 * g.fatSize - 1},
      {g.rootDirStartSector(), g.firstDataSector - 1},
      {sector(2), sector(12) + spc - 1},
      {sector(14), sector(14) + spc - 1},
      {sector(24), sector(24) + spc - 1},
      {g.totalSectors - 1, g.totalSectors - 1},
  };
  v->reset(true);
  std::vector<std::pair<u64, u64>> got;
  BlockArea r;
  while (v->next(&r) && got.size() < 20) got.emplace_back(r.first, r.last);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(v->next(&r));
  v->reset(false);
  got.clear();
  while (v->next(&r) && got.size() < 20) got.emplace_back(r.first, r.last);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4], (std::pair<u64, u64>{g.firstDataSector, m->blockCount() - 1}));

  ASSERT_TRUE(v->writeEntry(30, bad));
  ASSERT_TRUE(v->writeEntry(31, bad));
  const u64 freeBefore = v->freeSectors();
  EXPECT_TRUE(v->clearBadClusters());
  EXPECT_EQ(v->freeSectors(), freeBefore + 3 * spc);
  EXPECT_EQ(v->readEntry(13), 0u);
}

// A long-name set whose base entry was deleted (an orphan) does not end a
// lookup: the file after it is found, and opening it with "create" gives
// that file, not a second one of the same name.
TEST(FatVolume, OrphanedLongNamesAreSkipped) {
  TempDir dir;
  std::string image = dir.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat16", 16, 512, 4, 16}, nullptr));
  {
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
    ASSERT_TRUE(v);
    Ref<FatFile> f = v->openFile(String::create("target.txt"), kFatOpenWrite | kFatOpenCreate);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->write("data", 4), 4u);
    f = nullptr;
    Ref<FatDirectory> root = v->rootDirectory();
    u8 piece[32], base[32];
    ASSERT_TRUE(root->readEntry(0, piece));
    ASSERT_TRUE(root->readEntry(1, base));
    ASSERT_TRUE(root->writeEntry(2, piece));
    ASSERT_TRUE(root->writeEntry(3, base));
    u8 orphan[32];
    fat::encodeLongNamePiece("ghost", 0, 0x12, orphan);
    u8 deleted[32] = {};
    std::memcpy(deleted, "GHOST      ", 11);
    deleted[0] = 0xE5;
    ASSERT_TRUE(root->writeEntry(0, orphan));
    ASSERT_TRUE(root->writeEntry(1, deleted));
  }
  {
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
    ASSERT_TRUE(v);
    Ref<FatDirEntry> e = v->rootDirectory()->find(String::create("TARGET.TXT"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->index(), 3u);
    Ref<FatFile> f = v->openFile(String::create("target.txt"), kFatOpenWrite | kFatOpenCreate);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 4u);
    FatEntryInfo info;
    EXPECT_TRUE(v->rootDirectory()->entryInfo(0, &info));
    EXPECT_EQ(info.name->str(), "target.txt");
    EXPECT_FALSE(v->rootDirectory()->entryInfo(1, &info));
  }
  std::string out;
  ASSERT_EQ(mt("type", image, "::/target.txt", &out), 0);
  EXPECT_EQ(out, "data");
}

// A file past 2 GiB is followed to its end mark: its chain, size and last
// bytes read back, and fsck.fat agrees with what the driver wrote.
TEST(FatVolume, FileLargerThanTwoGibibytes) {
  TempDir dir;
  std::string image = dir.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat32-64k", 32, 512, 128, 4200}, nullptr));
  const u32 clusters = 40960;  // 2.5 GiB of 64 KiB clusters
  const u64 bytes = u64{clusters} * 65536;
  {
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
    ASSERT_TRUE(v);
    // Read-only, so that its own size does not go into the entry at the end.
    Ref<FatFile> f = v->openFile(String::create("large.bin"), kFatOpenCreate);
    ASSERT_TRUE(f);
    ExtentRunList runs;
    v->allocate(&runs, clusters, 0);
    ASSERT_EQ(runs.clusterCount(), clusters);
    ASSERT_TRUE(f->entry()->setFirstCluster(runs.firstCluster()));
    ASSERT_TRUE(f->entry()->setSize(static_cast<u32>(bytes)));
    ASSERT_EQ(v->writeCluster("the end!", runs.lastCluster(), 65536 - 8, 8), 8u);
  }
  Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512));
  ASSERT_TRUE(v);
  Ref<FatFile> f = v->openFile(String::create("large.bin"), 0);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->isDamaged());
  EXPECT_EQ(f->size(), bytes);
  EXPECT_EQ(f->runs().clusterCount(), clusters);
  f->seek(static_cast<s64>(bytes - 8), false);
  char tail[16] = {};
  EXPECT_EQ(f->read(tail, sizeof tail), 8u);
  EXPECT_EQ(std::string(tail, 8), "the end!");
  v = nullptr;
  f = nullptr;
  EXPECT_TRUE(fsckClean(image));
}

// A root directory with one unreadable sector: the name behind it can be
// neither found nor created again, no slot is reserved, nothing is
// written, and the volume stays sound. Before the fault the walk took the
// unreadable sector for the end of the directory and put a second entry of
// the name into the free slots in front of it.
TEST(FatVolume, UnreadableDirectorySectorIsAnErrorNotTheEnd) {
  const VolumeShape volumes[] = {{"fat16", 16, 512, 4, 16}, {"fat32", 32, 512, 1, 40}};
  for (const VolumeShape& shape : volumes) {
    SCOPED_TRACE(shape.name);
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_TRUE(makeVolume(image, shape, nullptr));
    {
      Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
      ASSERT_TRUE(v);
      // Entries 0-11: six files; 12-15: two that go again (free slots in
      // front of the damage); 16-19: two more; then the folder at 20-22.
      for (const char* name : {"f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt", "gone0.txt", "gone1.txt",
                               "f6.txt", "f7.txt"}) {
        ASSERT_TRUE(v->openFile(String::create(name), kFatOpenWrite | kFatOpenCreate)) << name;
      }
      ASSERT_TRUE(v->openDirectory(String::create("Vortaly Images"), kFatOpenWrite | kFatOpenCreate));
      Ref<FatDirectory> root = v->rootDirectory();
      for (u32 i = 12; i < 16; ++i) {
        u8 e[32];
        ASSERT_TRUE(root->readEntry(i, e));
        e[0] = fat::de::kDeleted;
        ASSERT_TRUE(root->writeEntry(i, e));
      }
      ASSERT_TRUE(v->flush());
    }
    ASSERT_TRUE(fsckClean(image));
    const std::string bytes = testsupport::readFile(image);
    const size_t at = bytes.find("VORTAL~1   \x10");
    ASSERT_NE(at, std::string::npos);
    const u64 badSector = at / 512;

    Ref<MemBlockDev> memory = memoryImage(image, 512);
    Ref<FaultyBlockDev> device = FaultyBlockDev::create(memory);
    device->failReads(badSector, badSector);
    {
      Ref<FATFileSystemBase> v = openFatFileSystem(device, FatAccess::Write);
      ASSERT_TRUE(v);
      Ref<FatDirectory> root = v->rootDirectory();
      Ref<FatDirEntry> e;
      EXPECT_EQ(root->lookup(String::create("f0.txt"), &e), FatLookup::found);
      EXPECT_EQ(root->lookup(String::create("Vortaly Images"), &e), FatLookup::unreadable);
      EXPECT_FALSE(e);
      EXPECT_FALSE(root->find(String::create("Vortaly Images")));
      // Five slots do not fit in the four free ones in front of the damage;
      // the walk used to take the damage for the end and answer 12.
      EXPECT_EQ(root->reserveEntries(5), kAllOnes32);
      EXPECT_FALSE(root->createEntry(String::create("Vortaly Images"), true));
      EXPECT_FALSE(root->createEntry(String::create("new.txt"), false));
      EXPECT_FALSE(v->openDirectory(String::create("Vortaly Images"), kFatOpenWrite | kFatOpenCreate));
      EXPECT_FALSE(v->openFile(String::create("Vortaly Images/a.img"), kFatOpenWrite | kFatOpenCreate));
      EXPECT_FALSE(v->openFile(String::create("new.txt"), kFatOpenWrite | kFatOpenCreate));
      EXPECT_FALSE(v->openFile(String::create("f7.txt"), 0));
      EXPECT_TRUE(v->flush());
    }
    // Once the sector reads again, the volume is the one it was.
    const std::string after(reinterpret_cast<const char*>(memory->bytes()), bytes.size());
    const size_t rootEnd = (badSector + 1) * 512;
    EXPECT_EQ(after.substr(0, rootEnd).find("NEW     TXT"), std::string::npos);
    size_t copies = 0;
    for (size_t p = after.find("VORTAL~"); p != std::string::npos; p = after.find("VORTAL~", p + 1)) ++copies;
    EXPECT_EQ(copies, 1u);
    const std::string healed = dir.file("healed.img");
    {
      std::ofstream out(healed, std::ios::binary);
      out.write(after.data(), static_cast<std::streamsize>(after.size()));
    }
    EXPECT_TRUE(fsckClean(healed));
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(healed, 512));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->openDirectory(String::create("Vortaly Images"), 0));
  }
}
