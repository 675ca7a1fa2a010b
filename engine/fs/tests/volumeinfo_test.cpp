// Volume information of FAT, ext and blank volumes made at test time,
// judged by minfo, mdir, dumpe2fs and blkid; the sector runs of files read
// back through the device give the files' bytes.
#include "engine/fs/volumeinfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <unistd.h>

#include "engine/enginelog.h"
#include "engine/ext/tests/ext_testutil.h"
#include "engine/fat/fatvolumeinfo.h"
#include "engine/fat/tests/fat_testutil.h"
#include "platform/core/le.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

namespace {

Ref<String> str(const char* s) { return String::create(s); }

// The bytes of `runs` read through `device`, cut to `size`.
std::string readRuns(const Ref<BlockDev>& device, const Ref<TList<SectorRun>>& runs, u64 size) {
  std::string out;
  const u32 bs = device->blockSize();
  for (const SectorRun& r : *runs) {
    std::string buf(r.count * bs, '\0');
    // Failures come back as marker text, so the caller's comparison with the file's bytes fails
    // and no separate error path is needed.
    if (device->read(r.start, static_cast<u32>(r.count), buf.data()) != r.count) return "<short read>";
    out += buf;
  }
  // Runs cover whole clusters and so normally hold more than the file. Fewer bytes than `size`
  // means that a part of the file has no run.
  if (out.size() < size) return "<runs too short>";
  // Cuts the unused tail of the last cluster: a file of 20000 bytes in five 4096-byte sectors
  // reads as 20480 bytes, and 480 are dropped.
  out.resize(size);
  return out;
}

// The list is dereferenced, so callers check for null first wherever a null list is a possible
// answer.
u64 sectorsIn(const Ref<TList<SectorRun>>& runs) {
  u64 n = 0;
  for (const SectorRun& r : *runs) n += r.count;
  return n;
}

std::string trimmed(std::string s) {
  // Text of nothing but blanks and quotes comes out empty: the first search gives npos, so
  // everything is erased; the second also gives npos, and npos + 1 wraps to 0.
  s.erase(0, s.find_first_not_of(" \""));
  s.erase(s.find_last_not_of(" \"") + 1);
  return s;
}

// "N bytes free" at the end of mdir, without mtools' digit grouping.
u64 mdirFreeBytes(const std::string& image) {
  std::string out;
  fattest::mt("dir", image, "::/", &out);
  std::smatch m;
  // The class allows blanks because mdir groups its digits with them. Without a match the result
  // is all ones, which no real volume's free space equals, so the comparison fails.
  if (!std::regex_search(out, m, std::regex("([0-9 ]+) bytes free"))) return kAllOnes64;
  std::string digits;
  for (char c : m[1].str())
    if (c != ' ') digits += c;
  return std::stoull(digits);
}

// The walk of the file list of a tree in `dir`: path below the root -> bytes.
std::map<std::string, std::string> hostFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::string list;
  // %P leaves out the starting point, giving "dir/note.txt" and not "./dir/note.txt", so a "/" in
  // front makes the path that VolumeInfo takes.
  run("cd " + shellQuote(dir) + " && find . -type f -printf '%P\\n'", &list);
  std::istringstream in(list);
  for (std::string f; std::getline(in, f);) out[f] = testsupport::readFile(dir + "/" + f);
  return out;
}

}  // namespace

TEST(VolumeInfo, FatVolumesAsTheToolsSeeThem) {
  struct Case {
    fattest::VolumeShape shape;
    const char* name;
  };
  // A shape gives the name, FAT width, bytes per sector, sectors per cluster and size in MiB; the
  // 4096-byte test below computes its sector count from the last of these.
  const Case cases[] = {
      {{"fat12", 12, 512, 4, 2}, "FAT12"},
      {{"fat16", 16, 512, 4, 16}, "FAT16"},
      {{"fat32", 32, 512, 1, 40}, "FAT32"},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape.name);
    const std::string img = dir.file(std::string(c.shape.name) + ".img");
    ASSERT_TRUE(fattest::makeVolume(img, c.shape, "INFOLAB"));
    ASSERT_EQ(fattest::mt("copy", img, "-Q /etc/hostname ::/bootmgr"), 0);
    Ref<VolumeInfo> info = VolumeInfo::createFromDevice(fattest::imageDevice(img, 512));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileSystemName()->str(), c.name);
    EXPECT_EQ(info->label()->str(), trimmed(fattest::minfoValue(img, "disk label")));
    // FAT keeps a 32-bit and a 16-bit sector count and leaves one of them zero, so the small field
    // is read when the big one gives nothing. The "0" in front turns a missing value into 0
    // instead of an exception, and stoull still reads base 10.
    u64 size = std::stoull("0" + fattest::minfoValue(img, "big size"));
    if (size == 0) size = std::stoull("0" + fattest::minfoValue(img, "small size"));
    EXPECT_EQ(info->totalSectors(), size);
    EXPECT_EQ(info->freeSectors() * 512, mdirFreeBytes(img));
    EXPECT_FALSE(info->isDirty());
    EXPECT_EQ(info->dirtyState(), 0u);
    EXPECT_EQ(info->accessState(), 0u);
    // The file is found wherever it lies, the root included, with or
    // without the leading separator; a directory is no file.
    EXPECT_TRUE(info->exists(str("/bootmgr")));
    EXPECT_TRUE(info->exists(str("BOOTMGR")));
    EXPECT_FALSE(info->exists(str("/nothere")));
    ASSERT_EQ(fattest::mt("md", img, "::/adir"), 0);
    // The image has changed since the first look, so the device and the information are made anew;
    // an answer from the old object could rest on a directory read before adir existed.
    info = VolumeInfo::createFromDevice(fattest::imageDevice(img, 512));
    EXPECT_FALSE(info->exists(str("/adir")));
    // The serial number blkid prints as XXXX-XXXX, in the boot sector's
    // byte order.
    std::string uuid;
    run("blkid -p -s UUID -o value " + shellQuote(img), &uuid);
    Ref<TList<u8>> id = refCast<FatVolumeInfo>(info)->volumeIdBytes();
    ASSERT_EQ(id->count(), 4u);
    char text[10];
    // The bytes are stored lowest first, so they are printed from index 3 down: 78 56 34 12 in the
    // boot sector becomes "1234-5678". Nine characters and the terminator fill the buffer.
    snprintf(text, sizeof text, "%02X%02X-%02X%02X", id->get(3), id->get(2), id->get(1), id->get(0));
    EXPECT_EQ(std::string(text) + "\n", uuid);
  }
}

TEST(VolumeInfo, FatSectorsOfTheDevicesOwnSize) {
  testsupport::TempDir dir;
  const std::string img = dir.file("v.img");
  ASSERT_TRUE(fattest::makeVolume(img, {"fat32", 32, 4096, 1, 300}));
  ASSERT_TRUE(fattest::randomFile(dir.file("f.bin"), 20000));
  ASSERT_EQ(fattest::mt("copy", img, "-Q " + shellQuote(dir.file("f.bin")) + " ::/f.bin"), 0);
  Ref<BlockDev> dev = fattest::imageDevice(img, 4096);
  Ref<VolumeInfo> info = VolumeInfo::createFromDevice(dev);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fileSystemName()->str(), "FAT32");
  // 300 MiB in 4096-byte sectors is 76800. Counting in 512-byte units would give eight times as
  // many, so this shows that sizes are in the device's own sectors.
  EXPECT_EQ(info->totalSectors(), 300u * 1024 * 1024 / 4096);
  EXPECT_EQ(info->freeSectors() * 4096, mdirFreeBytes(img));
  // 99 is none of the codes the tests expect, so a call that never writes the error is caught even
  // where 0 is the right answer.
  u32 error = 99;
  Ref<TList<SectorRun>> runs = info->fileExtents(str("/F.BIN"), &error);
  ASSERT_TRUE(runs);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(sectorsIn(runs), 5u);  // 20000 bytes in clusters of one 4096-byte sector
  EXPECT_EQ(readRuns(dev, runs, 20000), testsupport::readFile(dir.file("f.bin")));
}

TEST(VolumeInfo, FatFileRunsReproduceEveryFile) {
  testsupport::TempDir dir;
  const std::string img = dir.file("v.img");
  ASSERT_TRUE(fattest::makeVolume(img, {"fat16", 16, 512, 2, 16}));
  ASSERT_TRUE(fattest::fillVolume(img, dir.file("tree"), dir.file("scratch")));
  Ref<BlockDev> dev = fattest::imageDevice(img, 512);
  Ref<VolumeInfo> info = VolumeInfo::createFromDevice(dev);
  ASSERT_TRUE(info);
  const std::map<std::string, std::string> files = hostFiles(dir.file("tree"));
  // Without this check an empty or failed listing would let the loop below pass with nothing
  // tested.
  ASSERT_GT(files.size(), 30u);
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    u32 error = 99;
    Ref<TList<SectorRun>> runs = info->fileExtents(String::create("/" + path), &error);
    ASSERT_TRUE(runs);
    EXPECT_EQ(error, 0u);
    // Clusters are 1024 bytes, two sectors each, so sizes are rounded up to whole clusters: 1 byte
    // takes 2 sectors, 1025 bytes take 4, and an empty file takes none.
    EXPECT_EQ(sectorsIn(runs), (bytes.size() + 1023) / 1024 * 2);
    EXPECT_TRUE(readRuns(dev, runs, bytes.size()) == bytes);
  }
  // Proves that the loop covered a file with several runs, where their order matters. It also
  // shows that the error output may be null.
  EXPECT_GT(info->fileExtents(str("/frag/big.bin"), nullptr)->count(), 1u) << "the fixture fragments this file";
}

TEST(VolumeInfo, PatternsOverFatDirectories) {
  testsupport::TempDir dir;
  const std::string img = dir.file("v.img");
  ASSERT_TRUE(fattest::makeVolume(img, {"fat32", 32, 512, 1, 40}));
  ASSERT_TRUE(fattest::fillVolume(img, dir.file("tree"), dir.file("scratch")));
  Ref<VolumeInfo> info = VolumeInfo::createFromDevice(fattest::imageDevice(img, 512));
  ASSERT_TRUE(info);
  auto clusters = [&](std::initializer_list<const char*> paths) {
    u64 n = 0;
    // A cluster is one 512-byte sector here, so clusters and sectors are the same number. Each
    // file is rounded up by itself: two files of 100 bytes take two clusters, not one.
    for (const char* p : paths) n += (testsupport::readFile(dir.file(std::string("tree/") + p)).size() + 511) / 512;
    return n;
  };
  struct Case {
    const char* pattern;
    u32 error;
    // An empty list and a null one say different things. A pattern that matches nothing is a
    // success with 0 sectors and error 0; a path that runs through a file is a failure with a null
    // list and error 1.
    u64 sectors;  // kAllOnes64: null list
  };
  const Case cases[] = {
      {"/frag/*.BIN", 0, clusters({"frag/big.bin", "frag/medium.bin"})},
      {"//dir//", 0, clusters({"dir/note.txt", "dir/sub/deep.bin"})},  // a directory: every file below
      {"/d*r/sub/*", 0, clusters({"dir/sub/deep.bin"})},
      {"/*/deep.bin", 1, kAllOnes64},  // top-level files match "*" and are no directories
      {"/pagefile.sys", 0, 0},
      {"/nosuch/x", 0, 0},
      {"/readme.txt/x", 1, kAllOnes64},  // a file where a directory is needed
      {"/empty.dat", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    u32 error = 99;
    Ref<TList<SectorRun>> runs = info->fileExtents(str(c.pattern), &error);
    EXPECT_EQ(error, c.error);
    if (c.sectors == kAllOnes64) {
      EXPECT_FALSE(runs);
    } else {
      ASSERT_TRUE(runs);
      EXPECT_EQ(sectorsIn(runs), c.sectors);
    }
  }
  // The whole volume: every file's clusters, once each.
  u64 all = 0;
  for (const auto& [path, bytes] : hostFiles(dir.file("tree"))) all += (bytes.size() + 511) / 512;
  // Equal totals rule out counting a file twice, once through its directory and once by its own
  // name, as well as leaving out a subdirectory.
  EXPECT_EQ(sectorsIn(info->fileExtents(str("/"), nullptr)), all);
  EXPECT_EQ(sectorsIn(info->fileExtents(str("/*"), nullptr)), all);
}

TEST(VolumeInfo, DirtyFatVolume) {
  struct Case {
    fattest::VolumeShape shape;
    // Entries are 2 bytes wide on FAT16 and 4 on FAT32, which puts entry 1 at byte 2 or 4. The
    // flag is bit 15 or bit 27 of a little-endian entry, so it lies in the entry's last byte, as
    // 0x80 or 0x08.
    u32 entryOneOffset;  // of the FAT's entry 1 from the FAT's start
    u8 cleanBitByte;     // byte of entry 1 holding the clean bit, and the bit
    u8 cleanBit;
  };
  const Case cases[] = {
      {{"fat16", 16, 512, 4, 16}, 2, 1, 0x80},
      {{"fat32", 32, 512, 1, 40}, 4, 3, 0x08},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape.name);
    const std::string img = dir.file("v.img");
    ASSERT_TRUE(fattest::makeVolume(img, c.shape));
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    char boot[16];
    ASSERT_TRUE(f.read(boot, sizeof boot));
    // The reserved sector count is a little-endian 16-bit value at byte 14 of the boot sector, and
    // the first FAT starts right after those sectors. With 32 reserved sectors on FAT32, the byte
    // wanted is at 32 * 512 + 4 + 3 = 16391.
    const u32 reserved = static_cast<u8>(boot[14]) | static_cast<u8>(boot[15]) << 8;
    const u64 at = u64{reserved} * 512 + c.entryOneOffset + c.cleanBitByte;
    char byte = 0;
    ASSERT_TRUE(f.seekg(static_cast<std::streamoff>(at)).read(&byte, 1));
    // The bit is set when the volume is clean, so dirty means clearing it. If it were clear
    // already, the change below would do nothing and the test would prove nothing.
    ASSERT_TRUE(byte & c.cleanBit) << "mkfs.fat leaves the volume clean";
    byte = static_cast<char>(byte & ~c.cleanBit);
    ASSERT_TRUE(f.seekp(static_cast<std::streamoff>(at)).write(&byte, 1));
    // The stream must be closed before the image is opened as a device; until then the changed
    // byte may still sit in the stream's buffer.
    f.close();
    Ref<VolumeInfo> info = VolumeInfo::createFromDevice(fattest::imageDevice(img, 512));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isDirty());
    EXPECT_EQ(info->dirtyState(), 1u);
    // A dirty FAT volume stays accessible: only dirtyState() changes to 1. A dirty NTFS volume,
    // tested further down, reports 2 for both.
    EXPECT_EQ(info->accessState(), 0u);
  }
}

TEST(VolumeInfo, ExtVolumesAsDumpe2fsSeesThem) {
  testsupport::TempDir dir;
  ASSERT_TRUE(exttest::makeTree(dir.file("tree")));
  ASSERT_TRUE(testsupport::writeFile(dir.file("tree/bootmgr"), "boot"));
  const char* kinds[][2] = {{"ext2", "Ext2"}, {"ext3", "Ext3"}, {"ext4", "Ext4"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k[0]);
    const std::string img = dir.file("v.img");
    // All three kinds use the same image name, so the previous volume is removed and none of its
    // bytes can be left in the next one.
    run("rm -f " + shellQuote(img));
    ASSERT_TRUE(exttest::makeExt(img, 0, 24 << 20, std::string("-t ") + k[0] + " -L extlab -b 1024 -O ^64bit", dir.file("tree")));
    Ref<VolumeInfo> info = VolumeInfo::createFromDevice(fattest::imageDevice(img, 512));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileSystemName()->str(), k[1]);
    std::string label;
    run("blkid -p -s LABEL -o value " + shellQuote(img), &label);
    EXPECT_EQ(info->label()->str() + "\n", label);
    const u64 bs = exttest::superField(img, "Block size");
    // dumpe2fs counts in file-system blocks and VolumeInfo in device sectors: with 1024-byte
    // blocks, each block is two sectors.
    EXPECT_EQ(info->totalSectors(), exttest::superField(img, "Block count") * bs / 512);
    EXPECT_EQ(info->freeSectors(), exttest::superField(img, "Free blocks") * bs / 512);
    EXPECT_EQ(info->accessState(), 3u);
    EXPECT_EQ(info->dirtyState(), 3u);
    // State 3 does not count as dirty: isDirty() stays false here although dirtyState() is not 0,
    // so callers must not treat a nonzero state as dirty.
    EXPECT_FALSE(info->isDirty());
    EXPECT_FALSE(info->exists(str("/bootmgr")));  // no file access on ext
    u32 error = 99;
    EXPECT_FALSE(info->fileExtents(str("/bootmgr"), &error));
    EXPECT_EQ(error, 1u);
    EXPECT_FALSE(info->fileExtents(str("/"), &error));
    // The same volume gives 1 for a named path and 3 for the root. As the two codes differ, each
    // call is also shown to have set the error itself.
    EXPECT_EQ(error, 3u);
  }
}

TEST(VolumeInfo, BlankVolume) {
  testsupport::TempDir dir;
  const std::string img = dir.file("blank.img");
  ASSERT_EQ(run("truncate -s 2M " + shellQuote(img)), 0);
  // A control on the fixture: if blkid did find something, the empty name and label expected below
  // would be wrong.
  EXPECT_NE(run("blkid -p " + shellQuote(img) + " >/dev/null 2>&1"), 0) << "blkid finds nothing there";
  Ref<VolumeInfo> info = VolumeInfo::createFromDevice(fattest::imageDevice(img, 512));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fileSystemName()->str(), "");
  EXPECT_EQ(info->label()->str(), "");
  // 2 MiB in 512-byte sectors: the size comes from the device even though no file system was
  // recognised.
  EXPECT_EQ(info->totalSectors(), 4096u);
  EXPECT_EQ(info->accessState(), 3u);
  EXPECT_EQ(info->dirtyState(), 3u);
  EXPECT_FALSE(info->isDirty());
  u32 error = 99;
  EXPECT_FALSE(info->fileExtents(str("/pagefile.sys"), &error));
  EXPECT_EQ(error, 1u);
  EXPECT_FALSE(info->fileExtents(str("/"), &error));
  EXPECT_EQ(error, 3u);
  EXPECT_FALSE(info->fileExtents(str(""), nullptr));
  EXPECT_FALSE(VolumeInfo::createFromDevice(nullptr));
}

TEST(VolumeInfo, CreateLogsToTheVolumeLogAndAnswersOnTime) {
  testsupport::TempDir dir;
  const std::string img = dir.file("v.img");
  ASSERT_TRUE(fattest::makeVolume(img, {"fat16", 16, 512, 4, 16}, "ONTIME"));
  char cwd[4096];
  // create() puts its log file into the current directory, so the test moves into the temporary
  // one and remembers where it came from.
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Ref<VolumeInfo> info = VolumeInfo::create(fattest::imageDevice(img, 512));
  // Written after create() has returned, so finding this line in the file shows that the engine
  // log stays directed there.
  elog(kLogError)->print("after the volume information").endl();
  const bool none = !VolumeInfo::create(nullptr);
  // The output and the directory are put back before the results are asserted. ASSERT_TRUE leaves
  // the test at once, and the tests after it would otherwise run with this log and this directory.
  EngineLog::instance()->setOutput(0, Debug::out());
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->label()->str(), "ONTIME");
  EXPECT_NE(testsupport::readFile(dir.file("sparsa.log")).find("after the volume information"), std::string::npos);
  EXPECT_TRUE(none);
}

// ---- NTFS, through the NTFS library ----

namespace {

const char* kSbinPath = "PATH=\"$PATH:/usr/sbin:/sbin\" ";

// A bare NTFS volume from the fixture builder, with its tree (or `tree`).
bool makeNtfs(const std::string& img, u32 sectorSize, const std::string& size, const std::string& tree = "") {
  // Without a tree the --tree option is left out and the builder fills the volume itself. Any exit
  // status but 0 counts as failure, and the output is thrown away.
  return run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " --volume -t ntfs -o " +
             shellQuote(img) + " -s " + size + " -b " + std::to_string(sectorSize) +
             (tree.empty() ? std::string() : " --tree " + shellQuote(tree)) + " >/dev/null 2>&1") == 0;
}

// A "Key: value" line of ntfsinfo -m.
std::string ntfsinfoValue(const std::string& img, const std::string& key) {
  std::string out;
  run(std::string(kSbinPath) + "ntfsinfo -f -m " + shellQuote(img) + " 2>/dev/null", &out);
  std::smatch m;
  // The key must begin a line that follows another one, with only blanks before it. It goes into
  // the expression as it is, so it must hold no special regex characters. A missing key gives
  // empty text, which the callers' "0" prefix turns into 0.
  if (!std::regex_search(out, m, std::regex("\n\\s*" + key + "[: ]\\s*([^\n]*)"))) return {};
  return m[1];
}

std::string ntfscat(const std::string& img, const std::string& path) {
  std::string out;
  if (run(std::string(kSbinPath) + "ntfscat " + shellQuote(img) + " " + shellQuote(path) + " 2>/dev/null", &out) != 0)
    return "<ntfscat failed>";
  return out;
}

// The paths the fixture builder put into a volume, from its checksum list.
std::vector<std::string> fixtureFiles(const std::string& img) {
  std::vector<std::string> out;
  // A line is 64 hex digits of SHA-256 and two separator characters, so the path starts at index
  // 66; shorter lines hold no path and are skipped.
  std::istringstream in(testsupport::readFile(img + ".vol.sha256"));
  for (std::string line; std::getline(in, line);)
    if (line.size() > 66) out.push_back(line.substr(66));
  return out;
}

// Sets the dirty bit in the copy of $Volume's record at byte `at`.
bool markRecordDirty(std::fstream& f, u64 at, u64 recordBytes) {
  std::string rec(recordBytes, '\0');
  if (!f.seekg(static_cast<std::streamoff>(at)).read(rec.data(), static_cast<std::streamsize>(rec.size()))) return false;
  const u8* r = reinterpret_cast<const u8*>(rec.data());
  if (rec.compare(0, 4, "FILE") != 0) return false;
  // The 16-bit value at byte 20 is the offset of the first attribute. Each attribute starts with
  // its type and its length, and type 0xFFFFFFFF ends the list. The bound of 24 bytes keeps the
  // header fields read below inside the record.
  for (u32 a = le::get16(r + 20); a + 24 <= recordBytes && le::get32(r + a) != 0xFFFFFFFF;) {
    const u32 len = le::get32(r + a + 4);
    // A zero length would keep the walk at the same attribute forever.
    if (len == 0) return false;
    if (le::get32(r + a) == 0x70) {
      // The attribute's header holds the offset of its content at byte 20, and the volume flags
      // start 10 bytes into that content. With an attribute at 400 and content offset 24, they are
      // at 434.
      const u64 flagsAt = a + le::get16(r + a + 20) + 10;
      // The flags are a little-endian 16-bit value, so the dirty bit is bit 0 of the first byte;
      // the second byte is written back as it was.
      u8 flags[2] = {static_cast<u8>(r[flagsAt] | 1), r[flagsAt + 1]};
      return static_cast<bool>(f.seekp(static_cast<std::streamoff>(at + flagsAt)).write(reinterpret_cast<char*>(flags), 2));
    }
    a += len;
  }
  return false;
}

// Sets the "dirty" bit of the volume flags in the information attribute of
// $Volume (record 3), in $MFT and in its mirror, as a system that did not
// unmount leaves it.
bool markNtfsDirty(const std::string& img) {
  std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
  u8 boot[512];
  if (!f.read(reinterpret_cast<char*>(boot), sizeof boot)) return false;
  // Bytes per sector times sectors per cluster, for example 512 * 8 = 4096. The table positions
  // read below are cluster numbers and need this factor.
  const u64 clusterBytes = u64{le::get16(boot + 11)} * boot[13];
  const s8 perRecord = static_cast<s8>(boot[64]);
  // The boot sector gives the record size in one signed byte: a positive value counts clusters, a
  // negative one is a power of two. -10 means 1 << 10 = 1024 bytes, which is how a record smaller
  // than a cluster is expressed.
  const u64 recordBytes = perRecord > 0 ? perRecord * clusterBytes : u64{1} << -perRecord;
  for (u32 lcnAt : {48u, 56u}) {
    // Record 3 starts three record lengths into each table, 3072 bytes in for 1024-byte records.
    // Both copies get the bit so that $MFT and its mirror go on agreeing.
    if (!markRecordDirty(f, le::get64(boot + lcnAt) * clusterBytes + 3 * recordBytes, recordBytes)) return false;
  }
  return true;
}

}  // namespace

TEST(VolumeInfo, NtfsVolumesAsNtfsinfoSeesThem) {
  testsupport::TempDir dir;
  for (u32 ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    const std::string img = dir.file("n" + std::to_string(ss) + ".img");
    ASSERT_TRUE(makeNtfs(img, ss, "16M"));
    // The bytes are kept before the volume is first opened, so the comparison at the end covers
    // opening, looking and closing.
    const std::string before = testsupport::readFile(img);
    Ref<BlockDev> dev = fattest::imageDevice(img, ss);
    Ref<VolumeInfo> info = VolumeInfo::createFromDevice(dev);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileSystemName()->str(), "NTFS");
    EXPECT_EQ(info->label()->str(), ntfsinfoValue(img, "Volume Name"));
    const u64 cluster = std::stoull("0" + ntfsinfoValue(img, "Cluster Size"));
    const u64 clusters = std::stoull("0" + ntfsinfoValue(img, "Volume Size in Clusters"));
    const u64 free = std::stoull("0" + ntfsinfoValue(img, "Free Clusters"));
    // If ntfsinfo failed, all its values would be 0 and the comparisons below might agree on
    // nothing; this stops the test first.
    ASSERT_GT(clusters, free);
    // With 4096-byte clusters, one cluster is eight sectors of 512 bytes but a single sector of
    // 4096, so both rounds are needed to check the conversion.
    EXPECT_EQ(info->totalSectors(), clusters * cluster / ss);
    EXPECT_EQ(info->freeSectors(), free * cluster / ss);
    EXPECT_FALSE(info->isDirty());
    EXPECT_EQ(info->accessState(), 0u);
    EXPECT_EQ(info->dirtyState(), 0u);
    EXPECT_TRUE(info->exists(str("/readme.txt")));
    EXPECT_TRUE(info->exists(str("/dir/sub/deep.bin")));
    EXPECT_FALSE(info->exists(str("/dir")));
    EXPECT_FALSE(info->exists(str("/nothere")));

    // Every file that has data outside its record reads back from its runs.
    u64 fileSectors = 0;
    u32 withRuns = 0;
    for (const std::string& path : fixtureFiles(img)) {
      SCOPED_TRACE(path);
      u32 error = 99;
      Ref<TList<SectorRun>> runs = info->fileExtents(String::create("/" + path), &error);
      ASSERT_TRUE(runs);
      EXPECT_EQ(error, 0u);
      // Small files keep their data inside their $MFT record and own no clusters. For them the
      // answer is an empty list with error 0, not a null one.
      if (runs->count() == 0) continue;  // resident data
      const std::string bytes = ntfscat(img, "/" + path);
      EXPECT_TRUE(readRuns(dev, runs, bytes.size()) == bytes);
      fileSectors += sectorsIn(runs);
      ++withRuns;
    }
    // Makes sure the loop did compare file contents and did not skip everything as resident.
    EXPECT_GE(withRuns, 3u);
    u32 error = 99;
    // A directory stands for all files below it, so its total must be that of the file in it plus
    // that of the file one level deeper.
    EXPECT_EQ(sectorsIn(info->fileExtents(str("/dir"), &error)), sectorsIn(info->fileExtents(str("/dir/sub/deep.bin"), nullptr)) +
                                                                   sectorsIn(info->fileExtents(str("/dir/note.txt"), nullptr)));
    EXPECT_EQ(error, 0u);
    // The whole volume: every file once (and the system files, when the
    // root lists them); the walk never follows "." or "..".
    Ref<TList<SectorRun>> all = info->fileExtents(str("/*"), &error);
    ASSERT_TRUE(all);
    EXPECT_EQ(error, 0u);
    EXPECT_GE(sectorsIn(all), fileSectors);
    EXPECT_EQ(sectorsIn(info->fileExtents(str("/"), nullptr)), sectorsIn(all));
    struct Case {
      const char* pattern;
      u32 error;
      bool null;
    } cases[] = {{"/pagefile.sys", 0, false}, {"/nosuch/x", 0, false}, {"/readme.txt/x", 1, true}, {"/BIG.BIN", 0, false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.pattern);
      Ref<TList<SectorRun>> runs = info->fileExtents(str(c.pattern), &error);
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(!runs, c.null);
    }
    EXPECT_GT(sectorsIn(info->fileExtents(str("/BIG.BIN"), nullptr)), 0u);
    info = nullptr;
    // Both references are dropped before the image is read again, so that anything written while
    // the volume is being closed would show up in the comparison.
    dev = nullptr;
    EXPECT_TRUE(testsupport::readFile(img) == before) << "looking wrote to the volume";
  }
}

TEST(VolumeInfo, DirtyNtfsVolumeIsNotLookedInto) {
  testsupport::TempDir dir;
  const std::string img = dir.file("d.img");
  ASSERT_TRUE(makeNtfs(img, 512, "8M"));
  ASSERT_TRUE(markNtfsDirty(img));
  // Checks the fixture from outside: had markNtfsDirty() set the wrong byte, the expectations
  // below would fail for a reason that has nothing to do with VolumeInfo.
  ASSERT_EQ(ntfsinfoValue(img, "Volume Flags").substr(0, 12), "0x0001 DIRTY") << "the tools see the volume dirty";
  Ref<VolumeInfo> info = VolumeInfo::createFromDevice(fattest::imageDevice(img, 512));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fileSystemName()->str(), "NTFS");
  EXPECT_TRUE(info->isDirty());
  EXPECT_EQ(info->accessState(), 2u);
  EXPECT_EQ(info->dirtyState(), 2u);
  // The file system is still named and reported dirty, but sizes and label stay empty. A total of
  // 0 here means that the volume was not read, not that it has no sectors.
  EXPECT_EQ(info->totalSectors(), 0u);
  EXPECT_EQ(info->freeSectors(), 0u);
  EXPECT_EQ(info->label()->str(), "");
  EXPECT_FALSE(info->exists(str("/readme.txt")));
  u32 error = 99;
  EXPECT_FALSE(info->fileExtents(str("/readme.txt"), &error));
  // The same request on a blank or ext volume gives error 1; here even a plain file path gives 3,
  // so a caller can tell the two apart.
  EXPECT_EQ(error, 3u) << "a failure says why";
}
