// Files and directories through the platform file-system interface on
// volumes made by mkntfs and filled by ntfscp; what the library writes is
// judged by ntfsls, ntfscat, ntfsinfo, ntfsfix -n and ntfsresize -i.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ntfscore/ntdatetime.h"
#include "ntfscore/ntdir.h"
#include "ntfscore/ntsyncwrapper.h"

#include "ntfscore/tests/ntfiles_testutil.h"

using namespace Orvane14;
using namespace nttest;
using testsupport::TempDir;

namespace {

// Exercises the library on in-memory copies of volume images and compares the results with what
// the command-line tools report. The read tests share one image that is built once; the write
// tests make their own. A write test changes the device through a mounted file system, lets that
// go out of scope, saves the device's bytes to the image and only then runs the tools on it. Tests
// that need the index or the records themselves mount without the wrapper, so that they can reach
// the volume object.
constexpr u32 kMany = 300;

// One volume with mkvol.sh's files and kMany more in its root.
const std::string& readVolume() {
  // Removed with its volume when the test program ends.
  static TempDir tmp;
  static std::string img;
  // The path is stored only after both steps succeed, so a failed build leaves it empty and the
  // caller's assertion stops the test. A later call then tries the build again.
  if (img.empty()) {
    const std::string path = tmp.file("read");
    if (makeVolume(path, 24u << 20, 512, 4096) && addFiles(path, kMany, "many")) img = path;
  }
  return img;
}

}  // namespace

TEST(NtFilesRead, EveryFileOfTheRootListedAndReadBack) {
  const std::string img = readVolume();
  ASSERT_FALSE(img.empty());
  Ref<MemBlockDev> dev = load(img, 512);
  // A copy of the whole device, compared at the end: a read-only mount must not change a single
  // byte, not even while listing and opening.
  const std::string before(reinterpret_cast<char*>(dev->bytes()), dev->byteCount());
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, false);
    ASSERT_TRUE(fs);
    const std::set<std::string> names = listNames(*fs, "/");
    // The tools' view of the root, system files left out.
    EXPECT_EQ(names, ntfsls(img, "/"));
    // The 300 added files and the four named below make 304; a system file slipping into the
    // listing would raise the count.
    EXPECT_EQ(names.size(), kMany + 4);
    for (const char* n : {"plain.bin", "text.txt", "tiny.txt", "sparse.bin"})
      EXPECT_EQ(readAll(*fs, inRoot(n)), testsupport::readFile(img + ".files/" + n)) << n;
    for (u32 i = 0; i < kMany; ++i) ASSERT_EQ(readAll(*fs, inRoot(addedName("many", i))), addedContent(i)) << i;
    // Sizes and types in the listing.
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, false);
    for (u32 i = 0; i < fs->entryCount(root); ++i) {
      Ref<FSEntryInfo> e = fs->entryInfoAt(root, i);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->type(), FileSys::fsTypeFile);
      if (e->name()->str() == "plain.bin") {
        // Three full 4096-byte clusters and 100 bytes, 12388 in all, so the exact size must be
        // listed and not the allocated 16384.
        EXPECT_EQ(e->size(), 3 * 4096u + 100);
      }
      EXPECT_NE(e->modificationTime(), 0u);
    }
    // One past the last index gives null, which is how a caller sees the end.
    EXPECT_FALSE(fs->entryInfoAt(root, fs->entryCount(root)));
    fs->close(root);
  }
  EXPECT_TRUE(std::memcmp(before.data(), dev->bytes(), before.size()) == 0);
}

TEST(NtFilesRead, PathsHandlesAndVolumeAnswers) {
  const std::string img = readVolume();
  ASSERT_FALSE(img.empty());
  Ref<FileSys> fs = NTFileSystem::create(load(img, 512), false);
  ASSERT_TRUE(fs);
  struct Case {
    const char* path;
    u32 type;
    bool opens;
  } cases[] = {
      {"/", FileSys::fsTypeFile, true},          // the root, whatever type was asked
      {"", FileSys::fsTypeDirectory, true},
      {"/tiny.txt", FileSys::fsTypeFile, true},
      {"//tiny.txt", FileSys::fsTypeFile, true},
      {"/TINY.TXT", FileSys::fsTypeFile, false},  // lookups are exact
      {"/tiny.txt", FileSys::fsTypeDirectory, false},
      {"/none.txt", FileSys::fsTypeFile, false},
      {"/tiny.txt/x", FileSys::fsTypeFile, false},
      {"/$Extend", FileSys::fsTypeDirectory, true},
      {"/$Extend/", FileSys::fsTypeDirectory, true},
      {"/$Extend/$Quota", FileSys::fsTypeFile, true},
  };
  for (const Case& c : cases) {
    const u32 h = fs->open(str(c.path), c.type, false);
    EXPECT_EQ(h != 0, c.opens) << c.path;
    if (h) {
      // Handle numbers start at 101, so 0 is free to mean failure.
      EXPECT_GE(h, 101u);
      fs->close(h);
    }
  }
  // Two opens of one path: two handles, each with its own mode.
  const u32 a = fs->open(str("/tiny.txt"), FileSys::fsTypeFile, false);
  const u32 b = fs->open(str("/tiny.txt"), FileSys::fsTypeFile, false);
  EXPECT_NE(a, b);
  fs->close(a);
  // A closed handle answers size 0, while the other handle on the same file goes on working.
  EXPECT_EQ(fs->size(a), 0u);
  EXPECT_EQ(fs->size(b), 6u);
  EXPECT_EQ(fs->type(b), FileSys::fsTypeFile);
  const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, false);
  // The lookup goes from a name to a handle that is still open, so it must find b and not the
  // closed a. A name nobody has open gives 0.
  EXPECT_EQ(fs->openHandleOf(root, str("tiny.txt")), b);
  EXPECT_EQ(fs->openHandleOf(root, str("plain.bin")), 0u);
  Ref<FSEntryInfo> info = fs->entryInfo(b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name()->str(), "tiny.txt");
  EXPECT_EQ(info->size(), 6u);
  // The volume.
  EXPECT_EQ(fs->type(FileSys::fsHandleFileSystem), FileSys::fsTypeFileSystem);
  EXPECT_EQ(fs->open(str(""), FileSys::fsTypeFileSystem, false), FileSys::fsHandleFileSystem);
  // 24 MiB is 49152 sectors of 512 bytes. NTFS keeps a boot sector copy in the last one, which
  // leaves 49151, or 6143 whole clusters of eight sectors: 25161728 bytes.
  EXPECT_EQ(fs->capacity(FileSys::fsHandleFileSystem), ((24u << 20) / 512 - 1) / 8 * 4096);
  EXPECT_GT(fs->size(FileSys::fsHandleFileSystem), 0u);
  // On the volume's handle, size means the bytes in use, so it lies between zero and the capacity.
  EXPECT_LT(fs->size(FileSys::fsHandleFileSystem), fs->capacity(FileSys::fsHandleFileSystem));
  EXPECT_EQ(fs->label()->str(), "VTYC");
  EXPECT_FALSE(fs->isDirty());
  EXPECT_FALSE(fs->flush(b));
  // A read-only mount refuses every change.
  EXPECT_EQ(fs->write(b, MemAddr::of("x"), 0, 1), 0u);
  // A refused setSize answers 0 and not the old size, so callers compare the answer with the size
  // they asked for.
  EXPECT_EQ(fs->setSize(b, 100), 0u);
  EXPECT_EQ(fs->create(root, str("new.txt"), FileSys::fsTypeFile), 0u);
  EXPECT_FALSE(fs->remove(root, str("plain.bin")));
  EXPECT_EQ(readAll(*fs, "/plain.bin"), testsupport::readFile(img + ".files/plain.bin"));
}

// Copies the file's bytes straight from the device at the offsets the enumerator gives and
// compares them with the source file. This proves that the runs point at the right places without
// going through the library's read.
TEST(NtFilesRead, ExtentsReachTheFilesBytesOnTheDevice) {
  const std::string img = readVolume();
  ASSERT_FALSE(img.empty());
  Ref<MemBlockDev> dev = load(img, 512);
  Ref<FileSys> fs = NTFileSystem::create(dev, false);
  ASSERT_TRUE(fs);
  for (const char* name : {"plain.bin", "sparse.bin", "tiny.txt"}) {
    SCOPED_TRACE(name);
    const std::string want = testsupport::readFile(img + ".files/" + name);
    const u32 h = fs->open(str(inRoot(name)), FileSys::fsTypeFile, false);
    ASSERT_TRUE(h);
    Ref<FSExtentEnumerator> x = fs->extents(h);
    ASSERT_TRUE(x);
    // Starting from zero bytes gives holes their proper content without a copy.
    std::string got(want.size(), '\0');
    u32 runs = 0;
    while (x->next(2)) {
      ++runs;
      // Runs are whole clusters, so the length is cut at the end of the file: 16384 bytes for
      // plain.bin become 12388. The inner minimum keeps the subtraction from wrapping when a run
      // starts beyond the end.
      const u64 at = x->fileOffset(), len = std::min<u64>(x->length(), want.size() - std::min<u64>(at, want.size()));
      if (!x->sparse()) std::memcpy(got.data() + at, dev->bytes() + x->volumeOffset(), len);
    }
    // An exhausted enumerator reports all ones as its file offset, which cannot be mistaken for
    // offset 0.
    EXPECT_EQ(x->fileOffset(), kAllOnes64);
    // Resident data has no runs.
    EXPECT_EQ(runs != 0, std::string(name) != "tiny.txt");
    if (runs) {
      EXPECT_EQ(got, want);
    }
    // The enumerator is spent after the first pass; rewinding lets the same object be walked again
    // with the other selector, which finds runs only in the sparse file.
    x->rewind();
    u32 holes = 0;
    while (x->next(1)) ++holes;
    EXPECT_EQ(holes != 0, std::string(name) == "sparse.bin");
    fs->close(h);
  }
}

namespace {

// The same size and seed give the same bytes, so tests regenerate the expected content instead of
// storing it. A shorter text with the same seed is a prefix of the longer one.
std::string randomText(size_t n, u32 seed) {
  std::string s(n, '\0');
  u32 x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // The middle bits are taken because the lowest bits of such a generator repeat after very few
    // steps.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Writes `bytes` as the whole content of the file at `path` (created when
// missing): grown with setSize, then written in pieces.
bool putFile(FileSys& fs, const std::string& dir, const std::string& name, const std::string& bytes) {
  const u32 d = fs.open(str(dir), FileSys::fsTypeDirectory, true);
  if (!d) return false;
  // The result is ignored on purpose: create answers 0 for a name that exists, and the open below
  // decides whether there is a file to write.
  fs.create(d, str(name), FileSys::fsTypeFile);
  fs.close(d);
  const std::string path = dir == "/" ? inRoot(name) : dir + "/" + name;
  const u32 h = fs.open(str(path), FileSys::fsTypeFile, true);
  if (!h) return false;
  // For empty content setSize answers 0 both when it works and when it is refused, so the size is
  // asked for as well. An existing longer file is cut here, which makes the new bytes its whole
  // content.
  bool ok = fs.setSize(h, bytes.size()) == bytes.size() && fs.size(h) == bytes.size();
  // Steps of 70000 are no multiple of 4096, so the pieces after the first begin inside a cluster
  // and the write has to keep the bytes before them.
  for (u64 at = 0; ok && at < bytes.size(); at += 70000) {
    const u32 n = static_cast<u32>(std::min<u64>(70000, bytes.size() - at));
    ok = fs.write(h, MemAddr::of(bytes.data() + at), at, n) == n;
  }
  fs.close(h);
  return ok;
}

// The size ntfsls -l shows for a name in a directory, -1 when not listed.
long long listedSize(const std::string& img, const std::string& dir, const std::string& name) {
  const std::string out = toolOutput("ntfsls -l -p " + testsupport::shellQuote(dir) + " " + testsupport::shellQuote(img));
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = std::min(out.find('\n', pos), out.size());
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // The name must end the line and follow a space, so that asking for cut.bin does not match a
    // longer name ending in the same letters. The number at the start of the line is the size.
    if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
        line[line.size() - name.size() - 1] == ' ')
      return std::atoll(line.c_str());
  }
  return -1;
}

}  // namespace

// Runs one sequence of changes on three geometries and checks the outcome twice: through the
// library while it is mounted, and through the tools on the saved image. The second check catches
// changes that exist only in the library's memory.
TEST(NtFilesWrite, CreatedWrittenGrownTruncatedRenamedAndRemovedShowInTheTools) {
  // Clusters of eight sectors, clusters of one sector, and sectors as large as a cluster.
  struct Geometry {
    u32 sector, cluster;
  } geometries[] = {{512, 4096}, {512, 512}, {4096, 4096}};
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(std::to_string(g.sector) + "/" + std::to_string(g.cluster));
    TempDir tmp;
    const std::string img = tmp.file("w");
    ASSERT_TRUE(makeVolume(img, 32u << 20, g.sector, g.cluster));
    Ref<MemBlockDev> dev = load(img, g.sector);
    const std::string big = randomText(3u << 20, 1), grown = randomText(200000, 2);
    {
      Ref<FileSys> fs = NTFileSystem::create(dev, true);
      ASSERT_TRUE(fs);
      const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
      ASSERT_NE(fs->create(root, str("docs"), FileSys::fsTypeDirectory), 0u);
      fs->close(root);
      const u32 docs = fs->open(str("/docs"), FileSys::fsTypeDirectory, true);
      ASSERT_NE(fs->create(docs, str("sub"), FileSys::fsTypeDirectory), 0u);
      // A new file is empty.
      ASSERT_NE(fs->create(docs, str("empty.txt"), FileSys::fsTypeFile), 0u);
      EXPECT_EQ(readAll(*fs, "/docs/empty.txt"), "");
      ASSERT_TRUE(putFile(*fs, "/", "big.bin", big));
      ASSERT_TRUE(putFile(*fs, "/docs", "grown.bin", "small"));
      // The second call finds the five-byte file and grows it to 200000 bytes, so data that began
      // inside the file record has to move out to clusters.
      ASSERT_TRUE(putFile(*fs, "/docs", "grown.bin", grown));
      ASSERT_TRUE(putFile(*fs, "/docs", "cut.bin", randomText(100000, 3)));
      const u32 cut = fs->open(str("/docs/cut.bin"), FileSys::fsTypeFile, true);
      // Cutting 100000 bytes to 10 must keep the first ten, which the tools confirm further down.
      EXPECT_EQ(fs->setSize(cut, 10), 10u);
      fs->close(cut);
      // Cut to nothing and grown again from nothing.
      ASSERT_TRUE(putFile(*fs, "/docs", "zero.bin", randomText(50000, 4)));
      const u32 zero = fs->open(str("/docs/zero.bin"), FileSys::fsTypeFile, true);
      // Here 0 is the requested size as well as the refusal value, so the next line tells the two
      // apart.
      EXPECT_EQ(fs->setSize(zero, 0), 0u);
      EXPECT_EQ(fs->size(zero), 0u);
      fs->close(zero);
      ASSERT_TRUE(putFile(*fs, "/docs", "regrown.bin", randomText(30000, 6)));
      ASSERT_TRUE(putFile(*fs, "/docs", "regrown.bin", ""));
      // 30000 bytes, then none, then 9000 from another seed: neither old bytes nor an old length
      // may show through.
      ASSERT_TRUE(putFile(*fs, "/docs", "regrown.bin", randomText(9000, 7)));
      ASSERT_TRUE(putFile(*fs, "/docs", "moved.txt", "moved text"));
      const u32 moved = fs->open(str("/docs/moved.txt"), FileSys::fsTypeFile, true);
      const u32 sub = fs->open(str("/docs/sub"), FileSys::fsTypeDirectory, true);
      // Rename takes the target directory, the new name and a handle of the file, so one call both
      // moves and renames while the file is open.
      ASSERT_EQ(fs->rename(sub, str("renamed.txt"), moved), 1u);
      fs->close(moved);
      const u32 top = fs->open(str("/"), FileSys::fsTypeDirectory, true);
      EXPECT_TRUE(fs->remove(top, str("tiny.txt")));
      EXPECT_TRUE(fs->remove(top, str("plain.bin")));
      EXPECT_EQ(listNames(*fs, "/docs"), (std::set<std::string>{"cut.bin", "empty.txt", "grown.bin", "regrown.bin", "sub", "zero.bin"}));
      EXPECT_EQ(readAll(*fs, "/docs/sub/renamed.txt"), "moved text");
      fs->close(sub);
      fs->close(docs);
      fs->close(top);
      // The device is saved after this scope, so cached records and bitmap changes have to reach
      // it first.
      EXPECT_TRUE(fs->flush(FileSys::fsHandleFileSystem));
    }
    ASSERT_TRUE(save(*dev, img));
    std::string why;
    EXPECT_TRUE(volumeClean(img, &why)) << why;
    EXPECT_EQ(ntfsls(img, "/docs"), (std::set<std::string>{"cut.bin", "empty.txt", "grown.bin", "regrown.bin", "sub", "zero.bin"}));
    EXPECT_EQ(ntfsls(img, "/docs/sub"), (std::set<std::string>{"renamed.txt"}));
    EXPECT_EQ(ntfsls(img, "/").count("tiny.txt"), 0u);
    EXPECT_EQ(ntfsls(img, "/").count("plain.bin"), 0u);
    EXPECT_EQ(ntfscatFile(img, "/big.bin"), big);
    EXPECT_EQ(ntfscatFile(img, "/docs/grown.bin"), grown);
    EXPECT_EQ(ntfscatFile(img, "/docs/cut.bin"), randomText(100000, 3).substr(0, 10));
    EXPECT_EQ(ntfscatFile(img, "/docs/sub/renamed.txt"), "moved text");
    EXPECT_EQ(ntfscatFile(img, "/docs/empty.txt"), "");
    EXPECT_EQ(ntfscatFile(img, "/docs/zero.bin"), "");
    EXPECT_EQ(ntfscatFile(img, "/docs/regrown.bin"), randomText(9000, 7));
    EXPECT_EQ(ntfscatFile(img, "/text.txt"), testsupport::readFile(img + ".files/text.txt"));
    EXPECT_EQ(listedSize(img, "/", "big.bin"), 3ll << 20);
    EXPECT_EQ(listedSize(img, "/docs", "grown.bin"), 200000);
    EXPECT_EQ(listedSize(img, "/docs", "cut.bin"), 10);
    // The times are today's, in the record and in the index entry.
    const std::string info = toolOutput("ntfsinfo -F /docs/grown.bin " + testsupport::shellQuote(img));
    // Fields count years from 1900, hence the addition before the year is searched for in the
    // tool's text.
    const std::string year = std::to_string(1900 + nttime::utcFields(nttime::currentSeconds()).year);
    EXPECT_NE(info.find("File Creation Time:"), std::string::npos) << info;
    EXPECT_NE(info.find(year), std::string::npos) << info;
    EXPECT_NE(info.find("200000"), std::string::npos) << info;
  }
}

// A small file keeps its data in its record; one that nearly fills the
// record has no room for a second name there, and is renamed all the same,
// within its directory and into another, under a longer name too.
TEST(NtFilesWrite, FilesThatFillTheirRecordAreRenamed) {
  TempDir tmp;
  const std::string img = tmp.file("f");
  ASSERT_TRUE(makeVolume(img, 16u << 20, 512, 4096));
  Ref<MemBlockDev> dev = load(img, 512);
  const std::vector<u32> sizes = {600, 700, 762, 800, 850, 900};
  static constexpr char kLonger[] = ".a.much.longer.name.than.before";
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, true);
    ASSERT_TRUE(fs);
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(fs->create(root, str("away"), FileSys::fsTypeDirectory), 0u);
    const u32 away = fs->open(str("/away"), FileSys::fsTypeDirectory, true);
    for (u32 n : sizes) {
      std::string name = std::to_string(n);
      name.insert(0, 1, 'f');
      ASSERT_TRUE(putFile(*fs, "/", name, randomText(n, n)));
      const u32 h = fs->open(str(std::string("/").append(name)), FileSys::fsTypeFile, true);
      ASSERT_NE(h, 0u);
      // The suffix adds 31 characters, and NTFS stores two bytes for each, so the name alone needs
      // 62 bytes more than before.
      EXPECT_EQ(fs->rename(root, str(std::string(name).append(kLonger)), h), 1u) << n;
      // The handle opened under the first name is used again, so it must follow its file through
      // both renames.
      EXPECT_EQ(fs->rename(away, str(name), h), 1u) << n;
      fs->close(h);
    }
    EXPECT_EQ(listNames(*fs, "/away").size(), sizes.size());
    fs->close(away);
    fs->close(root);
    EXPECT_TRUE(fs->flush(FileSys::fsHandleFileSystem));
  }
  ASSERT_TRUE(save(*dev, img));
  std::string why;
  EXPECT_TRUE(volumeClean(img, &why)) << why;
  for (u32 n : sizes) {
    std::string name = std::to_string(n);
    name.insert(0, 1, 'f');
    EXPECT_EQ(ntfscatFile(img, std::string("/away/").append(name)), randomText(n, n)) << n;
    EXPECT_EQ(ntfsls(img, "/").count(name), 0u);
    // Neither the first name nor the longer one may stay behind in the root; a leftover would be
    // an entry for a file that has moved.
    EXPECT_EQ(ntfsls(img, "/").count(std::string(name).append(kLonger)), 0u);
  }
}

// Tries the operations that must be turned down and then checks that the volume still behaves as
// if they had not been tried. Several handles are kept open on purpose, because some refusals
// depend on what is open.
TEST(NtFilesWrite, RefusalsChangeNothing) {
  TempDir tmp;
  const std::string img = tmp.file("r");
  ASSERT_TRUE(makeVolume(img, 16u << 20, 512, 4096));
  Ref<FileSys> fs = NTFileSystem::create(load(img, 512), true);
  ASSERT_TRUE(fs);
  const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
  ASSERT_NE(fs->create(root, str("d"), FileSys::fsTypeDirectory), 0u);
  const u32 d = fs->open(str("/d"), FileSys::fsTypeDirectory, true);
  ASSERT_NE(fs->create(d, str("inner"), FileSys::fsTypeDirectory), 0u);
  const u32 inner = fs->open(str("/d/inner"), FileSys::fsTypeDirectory, true);
  // A second handle on the same directory. Both have to be closed before the directory can be
  // removed at the end.
  const u32 dh = fs->open(str("/d"), FileSys::fsTypeDirectory, true);
  const u32 reader = fs->open(str("/tiny.txt"), FileSys::fsTypeFile, false);
  const u32 writer = fs->open(str("/tiny.txt"), FileSys::fsTypeFile, true);
  ASSERT_TRUE(reader && writer && inner && dh);
  // A read-only handle writes nothing; the writer of the same file does.
  EXPECT_EQ(fs->write(reader, MemAddr::of("XY"), 0, 2), 0u);
  EXPECT_EQ(fs->setSize(reader, 2), 0u);
  fs->close(reader);
  // This turns "small\n" into "XYall\n", the text read back after all the refusals.
  EXPECT_EQ(fs->write(writer, MemAddr::of("XY"), 0, 2), 2u);
  EXPECT_EQ(fs->write(writer, MemAddr::of("XY"), 100, 2), 0u);  // past the end
  // A second writer of the same file sees what the first one changed.
  const u32 second = fs->open(str("/tiny.txt"), FileSys::fsTypeFile, true);
  // The size belongs to the file and not to the handle, so the first writer must see 9000 at once
  // and may then write the last byte, at offset 8999.
  EXPECT_EQ(fs->setSize(second, 9000), 9000u);
  EXPECT_EQ(fs->size(writer), 9000u);
  EXPECT_EQ(fs->write(writer, MemAddr::of("Z"), 8999, 1), 1u);
  // Back to the original six bytes, so that the later comparison sees only the two changed
  // characters.
  EXPECT_EQ(fs->setSize(second, 6), 6u);
  fs->close(second);
  // The volume's own files are not written through here.
  EXPECT_EQ(fs->open(str("/$Bitmap"), FileSys::fsTypeFile, true), 0u);
  EXPECT_NE(fs->open(str("/$Bitmap"), FileSys::fsTypeFile, false), 0u);
  // Removing what is open, what is not there, a directory with entries.
  EXPECT_FALSE(fs->remove(root, str("tiny.txt")));
  EXPECT_FALSE(fs->remove(root, str("none.txt")));
  EXPECT_FALSE(fs->remove(root, str("d")));
  EXPECT_FALSE(fs->remove(root, str("$MFT")));
  // Renames onto a name that is there, and into the directory's own subtree.
  EXPECT_EQ(fs->rename(root, str("text.txt"), writer), 0u);
  // Moving d below its own child would cut both off from the root and leave them in a loop; the
  // next line tries the shortest such loop, a directory inside itself.
  EXPECT_EQ(fs->rename(inner, str("loop"), dh), 0u);
  EXPECT_EQ(fs->rename(dh, str("self"), dh), 0u);
  // Names.
  for (const char* bad : {"", "a:b", "what?", "x/y", "s*", "q\"", "p|", "l<", "g>", "b\\s"})
    EXPECT_EQ(fs->create(root, str(bad), FileSys::fsTypeFile), 0u) << bad;
  EXPECT_EQ(fs->create(root, str("text.txt"), FileSys::fsTypeFile), 0u);
  // Type 5 is neither a file nor a directory. The same name is created properly on the next line,
  // which shows that the refusal left no entry behind.
  EXPECT_EQ(fs->create(root, str("x.y"), 5), 0u);
  EXPECT_NE(fs->create(root, str("x.y"), FileSys::fsTypeFile), 0u);
  fs->close(writer);
  EXPECT_EQ(readAll(*fs, "/tiny.txt"), "XYall\n");
  // Names of many lengths into a small directory, a longest one while the
  // root still fits the record.
  ASSERT_NE(fs->create(d, str("long"), FileSys::fsTypeDirectory), 0u);
  const u32 longDir = fs->open(str("/d/long"), FileSys::fsTypeDirectory, true);
  std::set<std::string> longNames;
  for (u32 len : {60u, 61u, 255u, 62u, 63u, 64u, 65u, 66u, 67u, 254u}) {
    // The length picks the letter as well, so the names differ from their first character: 60
    // gives i and 255 gives v.
    const std::string name(len, static_cast<char>('a' + len % 26));
    EXPECT_NE(fs->create(longDir, str(name), FileSys::fsTypeFile), 0u) << len;
    longNames.insert(name);
  }
  // NTFS names hold at most 255 units, so 256 is the first length to refuse.
  EXPECT_EQ(fs->create(longDir, str(std::string(256, 'z')), FileSys::fsTypeFile), 0u);
  EXPECT_EQ(listNames(*fs, "/d/long"), longNames);
  for (const std::string& name : longNames) EXPECT_TRUE(fs->remove(longDir, str(name)));
  fs->close(longDir);
  EXPECT_TRUE(fs->remove(d, str("long")));
  EXPECT_EQ(listNames(*fs, "/d"), std::set<std::string>{"inner"});
  // Attributes.
  const u32 x = fs->open(str("/x.y"), FileSys::fsTypeFile, true);
  const u8 on = 1;
  // Three answers are told apart: 0 for an accepted attribute, 64 for a name that is not known,
  // and all ones for a handle that is not open.
  EXPECT_EQ(fs->setAttribute(x, str("hidden"), &on, 1), 0u);
  EXPECT_EQ(fs->setAttribute(x, str("colour"), &on, 1), 64u);
  EXPECT_EQ(fs->setAttribute(999, str("hidden"), &on, 1), 0xFFFFFFFFu);
  fs->close(x);
  // A directory goes once it is empty and closed.
  fs->close(inner);
  // The child goes first, while its parent is still open, because a directory with entries cannot
  // be removed.
  EXPECT_TRUE(fs->remove(dh, str("inner")));
  fs->close(dh);
  fs->close(d);
  EXPECT_TRUE(fs->remove(root, str("d")));
  fs->close(root);
  EXPECT_TRUE(fs->flush(FileSys::fsHandleFileSystem));
}

// Over clusters smaller than, equal to and larger than an index block.
class NtFilesMany : public testing::TestWithParam<u32> {};

// Fills one directory far beyond what its record can hold, takes out a quarter of the names and
// requires the same set from the library, from the tools and from a fresh mount.
TEST_P(NtFilesMany, TwoThousandNamesWithFiveHundredRemovedStayWhole) {
  TempDir tmp;
  const std::string img = tmp.file("m");
  ASSERT_TRUE(makeVolume(img, 64u << 20, 512, GetParam()));
  Ref<MemBlockDev> dev = load(img, 512);
  std::set<std::string> want;
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, true);
    ASSERT_TRUE(fs);
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(fs->create(root, str("many"), FileSys::fsTypeDirectory), 0u);
    const u32 dir = fs->open(str("/many"), FileSys::fsTypeDirectory, true);
    // Names of differing lengths, created out of order.
    for (u32 i = 0; i < 2000; ++i) {
      // 7919 is prime and shares no factor with 2000, so k takes each value from 0 to 1999 once,
      // in scattered order: 0, 1919, 1838 and so on. Insertions therefore land all over the tree
      // and not only at its end.
      const u32 k = (i * 7919) % 2000;
      // Up to 36 extra letters vary the entry sizes, so blocks do not all split at the same count.
      const std::string name = "entry " + std::to_string(k) + std::string(k % 37, 'x') + ".dat";
      ASSERT_NE(fs->create(dir, str(name), FileSys::fsTypeFile), 0u) << name;
      want.insert(name);
    }
    ASSERT_EQ(listNames(*fs, "/many"), want);
    // Every fourth name, and a run of neighbours.
    std::vector<std::string> gone;
    u32 n = 0;
    for (const std::string& name : want)
      if (n++ % 4 == 0 && gone.size() < 400) gone.push_back(name);
    for (auto it = want.rbegin(); gone.size() < 500; ++it)
      if (std::find(gone.begin(), gone.end(), *it) == gone.end()) gone.push_back(*it);
    // The removals work from copies of the names, so erasing from the set does not disturb this
    // loop.
    for (const std::string& name : gone) {
      ASSERT_TRUE(fs->remove(dir, str(name))) << name;
      want.erase(name);
    }
    EXPECT_EQ(listNames(*fs, "/many"), want);
    fs->close(dir);
    fs->close(root);
  }
  ASSERT_TRUE(save(*dev, img));
  std::string why;
  EXPECT_TRUE(volumeClean(img, &why)) << why;
  EXPECT_EQ(ntfsls(img, "/many"), want);
  // The tools find names by walking the tree in its order.
  u32 n = 0;
  // Every fortieth of the 1500 remaining names makes 38 tool runs, spread over the whole order.
  for (const std::string& name : want)
    if (n++ % 40 == 0) {
      EXPECT_EQ(ntfscatFile(img, "/many/" + name), "") << name;
    }
  // Mounted from the saved image with nothing cached from the first mount, so only what was
  // written to the device can be found.
  Ref<FileSys> again = NTFileSystem::create(load(img, 512), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(listNames(*again, "/many"), want);
  for (const std::string& name : want) EXPECT_EQ(readAll(*again, "/many/" + name), "") << name;
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtFilesMany, testing::Values(512u, 4096u, 65536u));

namespace {

// Changes one index block of a directory on the device: read, update
// sequence applied, `edit`, update sequence put back, written.
template <class Edit>
bool editBlock(MemBlockDev& dev, u32 dirRecord, u64 vcn, Edit edit) {
  // Mounted read-only and without the wrapper: the index has to be reachable, and this mount must
  // not write anything back over the edit.
  Ref<NTFileSystem> fs = NTFileSystem::mountVolume(Ref<BlockDev>(&dev), false);
  Ref<NtDir> dir = fs ? NtDir::open(fs->volume()->mftRef(), dirRecord) : nullptr;
  NtAttribute* alloc = dir ? dir->index().allocation() : nullptr;
  // A directory small enough to live in its record has no allocation and so no block to edit.
  if (!alloc) return false;
  const u32 cb = fs->volume()->mft()->context().clusterBytes(), bb = dir->index().blockBytes();
  // A block's VCN is turned into a byte offset with the index's own unit, because that unit need
  // not be the cluster size.
  u64 byte = vcn * dir->index().vcnUnit(), at = 0, disk = kAllOnes64;
  // The variable at holds the byte offset at which the current run starts. With 4096-byte clusters
  // and runs of 2 and 4 clusters, byte 12288 is past the first run's 8192 and lies 4096 bytes into
  // the second.
  for (const NtRun& r : alloc->runList()->runs()) {
    if (byte < at + r.length * cb) {
      disk = r.lcn * cb + (byte - at);
      break;
    }
    at += r.length * cb;
  }
  // The offset lies beyond the last run, so there is no such block.
  if (disk == kAllOnes64) return false;
  u8* b = dev.bytes() + disk;
  // On disk the last two bytes of each sector are replaced by a check value. They are restored
  // before the edit and replaced again afterwards, so the block still reads as whole and only the
  // edited fields are wrong.
  if (ntfs::applyFixups(b, bb) != ntfs::Fault::None) return false;
  edit(b);
  return ntfs::removeFixups(b, bb) == ntfs::Fault::None;
}

// The entries of a block: offsets from the block start, the end entry last.
std::vector<u32> blockEntries(const u8* b) {
  std::vector<u32> at;
  // The index header sits 24 bytes into the block and counts its offsets from itself, hence the
  // added 24. The first field locates the first entry, the second the end of the used part.
  for (u32 pos = 24 + le::get32(b + 24); pos + 16 <= 24 + le::get32(b + 28);) {
    at.push_back(pos);
    // Flag 2 marks the end entry. A length under 16 cannot hold an entry's header, and a length of
    // 0 would keep the loop on the same spot forever. The entry is recorded before either check,
    // so the end entry is in the list.
    if (le::get16(b + pos + 12) & 2 || le::get16(b + pos + 8) < 16) break;
    pos += le::get16(b + pos + 8);
  }
  return at;
}

}  // namespace

// Damages one inner block in several ways and requires the directory to fail without harming the
// rest of the volume. Each edit keeps the block's check values valid, so it is the index code that
// has to notice.
TEST(NtFilesIndex, DamagedEntriesAndSubNodeCyclesAreErrors) {
  TempDir tmp;
  const std::string img = tmp.file("c");
  ASSERT_TRUE(makeVolume(img, 32u << 20, 512, 4096));
  Ref<MemBlockDev> dev = load(img, 512);
  u32 many = 0;
  u64 inner = 0;
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
    ASSERT_TRUE(fs);
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(fs->create(root, str("many"), FileSys::fsTypeDirectory), 0u);
    const u32 dir = fs->open(str("/many"), FileSys::fsTypeDirectory, true);
    // Enough names for the index to leave the directory's record and grow inner blocks, which the
    // damage needs.
    for (u32 i = 0; i < 1500; ++i) ASSERT_NE(fs->create(dir, str(addedName("n", i)), FileSys::fsTypeFile), 0u);
    ASSERT_TRUE(fs->flush(FileSys::fsHandleFileSystem));
    NtIndexEntry e;
    Ref<NtDir> top = NtDir::open(fs->volume()->mftRef(), ntfs::kRecordRoot);
    ASSERT_TRUE(top && top->lookup("many", &e));
    many = e.record();
    // The root of a grown index leads to one inner block.
    Ref<NtDir> d = NtDir::open(fs->volume()->mftRef(), many);
    const std::vector<u8>& r = d->index().rootBytes();
    // An entry with a child keeps the child's VCN in its last eight bytes, and the end entry
    // closes the root, so the root's last eight bytes are the VCN wanted.
    inner = le::get64(r.data() + r.size() - 8);
  }
  // Taken after the writing mount is gone, so the copy holds the finished index. Each case starts
  // by restoring it, and the damage does not add up.
  const std::string sound(reinterpret_cast<char*>(dev->bytes()), dev->byteCount());
  struct Case {
    const char* what;
    u64 (*vcnOf)(u64 inner, const u8* block);
    void (*edit)(u8* block, u64 inner);
  } cases[] = {
      {"entry of length 0", [](u64 i, const u8*) { return i; },
       [](u8* b, u64) { le::put16(b + blockEntries(b)[0] + 8, 0); }},
      {"key past its entry", [](u64 i, const u8*) { return i; },
       [](u8* b, u64) { le::put16(b + blockEntries(b)[0] + 10, 0x7FF0); }},
      {"name past its key", [](u64 i, const u8*) { return i; },
       [](u8* b, u64) { b[blockEntries(b)[0] + 16 + 64] = 255; }},
      {"sub-node is its own block", [](u64 i, const u8*) { return i; },
       [](u8* b, u64 i) {
         const u32 end = blockEntries(b).back();
         // Pointing the end entry at the block that contains it would make a walk without a cycle
         // check run forever.
         le::put64(b + end + le::get16(b + end + 8) - 8, i);
       }},
      {"sub-node beyond the allocation", [](u64 i, const u8*) { return i; },
       [](u8* b, u64) {
         const u32 end = blockEntries(b).back();
         // 2 to the power 40 is far past the last block of this directory, so the number has to be
         // checked before it is used.
         le::put64(b + end + le::get16(b + end + 8) - 8, 1ull << 40);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memcpy(dev->bytes(), sound.data(), sound.size());
    ASSERT_TRUE(editBlock(*dev, many, inner, [&](u8* b) { c.edit(b, inner); }));
    Ref<FileSys> fs = NTFileSystem::create(dev, false);
    ASSERT_TRUE(fs);
    const u32 h = fs->open(str("/many"), FileSys::fsTypeDirectory, false);
    ASSERT_TRUE(h);
    // A walk that meets damage answers no entries at all, not the part it had collected.
    EXPECT_EQ(fs->entryCount(h), 0u);
    EXPECT_FALSE(fs->entryInfoAt(h, 0));
    // A damaged node hides the names below it; the rest of the volume reads.
    if (std::strstr(c.what, "sub-node") == nullptr) {
      EXPECT_EQ(fs->open(str("/many/n0700.txt"), FileSys::fsTypeFile, false), 0u);
    }
    EXPECT_EQ(readAll(*fs, "/tiny.txt"), "small\n");
  }
  // A child block leading back to its parent.
  std::memcpy(dev->bytes(), sound.data(), sound.size());
  u64 child = 0;
  // This call changes nothing; it uses the edit step to read the VCN of the end entry's child.
  ASSERT_TRUE(editBlock(*dev, many, inner, [&](u8* b) {
    const u32 end = blockEntries(b).back();
    child = le::get64(b + end + le::get16(b + end + 8) - 8);
  }));
  ASSERT_TRUE(editBlock(*dev, many, child, [&](u8* b) {
    const u32 first = blockEntries(b)[0];
    // Flag 1 says that the entry carries a sub-node VCN. Without it the last eight bytes belong to
    // something else and are left alone.
    if (le::get16(b + first + 12) & 1) le::put64(b + first + le::get16(b + first + 8) - 8, inner);
  }));
  Ref<FileSys> fs = NTFileSystem::create(dev, false);
  const u32 h = fs->open(str("/many"), FileSys::fsTypeDirectory, false);
  // The walk has to come to an end and must not report the full 1500 names; how many it does
  // report is left open.
  EXPECT_LT(fs->entryCount(h), 1500u);
}

// Builds a file with three names, removes the Win32 one and checks that its DOS twin goes too
// while the hard link keeps the data. Removing the hard link then has to free everything.
TEST(NtFilesWrite, RemovingAWin32NameTakesItsDosTwinAndKeepsAHardLink) {
  TempDir tmp;
  const std::string img = tmp.file("dos");
  ASSERT_TRUE(makeVolume(img, 16u << 20, 512, 4096));
  Ref<MemBlockDev> dev = load(img, 512);
  const std::string data = randomText(20000, 9);
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
    ASSERT_TRUE(fs);
    ASSERT_TRUE(putFile(*fs, "/", "Long File Name.txt", data));
    Ref<NtMft> mft = fs->volume()->mftRef();
    Ref<NtDir> root = NtDir::open(mft, ntfs::kRecordRoot);
    NtIndexEntry e;
    ASSERT_TRUE(root->lookup("Long File Name.txt", &e));
    // Made a Win32 name with a hard link and then a DOS twin behind it.
    ASSERT_TRUE(root->unlinkChild("Long File Name.txt", e));
    root = NtDir::open(mft, ntfs::kRecordRoot);
    Ref<NtRecord> rec = NtRecord::open(mft, e.record());
    ASSERT_TRUE(rec);
    for (const auto& [name, ns] : {std::pair<std::string, u8>{"Long File Name.txt", 1}, {"hardlink.txt", 0}, {"LONGFI~1.TXT", 2}}) {
      // The copy keeps the file's record and details, so the three entries differ only in name and
      // name space.
      NtIndexEntry link = e;
      link.name = name;
      link.units = ntWiden(name);
      link.nameSpace = ns;
      // A link has two halves, the entry in the directory's index and the name in the file's
      // record. The tools report a volume where one is missing.
      ASSERT_TRUE(root->index().insert(link) && ntlink::add(*rec, link)) << name;
    }
    ASSERT_TRUE(root->putBack() && rec->write());
    // All three names count as links, the DOS one included.
    EXPECT_EQ(rec->linkCount(), 3u);
    ASSERT_TRUE(fs->open(str("/LONGFI~1.TXT"), FileSys::fsTypeFile, false));
  }
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, true);
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    EXPECT_TRUE(fs->remove(root, str("Long File Name.txt")));
    EXPECT_EQ(fs->open(str("/LONGFI~1.TXT"), FileSys::fsTypeFile, false), 0u);
    EXPECT_EQ(readAll(*fs, "/hardlink.txt"), data);
    fs->close(root);
  }
  ASSERT_TRUE(save(*dev, img));
  std::string why;
  EXPECT_TRUE(volumeClean(img, &why)) << why;
  EXPECT_EQ(ntfscatFile(img, "/hardlink.txt"), data);
  // The last name takes the clusters and the record with it.
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, true);
    const u64 used = fs->size(FileSys::fsHandleFileSystem);
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    EXPECT_TRUE(fs->remove(root, str("hardlink.txt")));
    // 20000 bytes occupy five clusters of 4096, so exactly 20480 bytes come back.
    EXPECT_EQ(fs->size(FileSys::fsHandleFileSystem), used - 20480);
    fs->close(root);
  }
  ASSERT_TRUE(save(*dev, img));
  EXPECT_TRUE(volumeClean(img, &why)) << why;
  EXPECT_EQ(ntfsls(img, "/").count("hardlink.txt"), 0u);
}

TEST(NtFilesRead, SizesBeyondFourGibibytesAndAFullHandleTable) {
  TempDir tmp;
  const std::string img = tmp.file("big");
  ASSERT_TRUE(makeVolume(img, 16u << 20, 512, 4096));
  // tiny.txt made 5 GiB long, a hole behind its byte.
  const std::string ino = toolOutput("ntfsinfo -F tiny.txt " + testsupport::shellQuote(img) + " | grep -o 'mft record [0-9]*' | head -1 | grep -o '[0-9]*$'");
  ASSERT_FALSE(ino.empty());
  // The last character of the captured number is the line break of the tool's output and is
  // dropped. 5368709120 is 5 times 2 to the power 30.
  ASSERT_EQ(testsupport::run(tools() + "ntfstruncate -q " + testsupport::shellQuote(img) + " " + ino.substr(0, ino.size() - 1) + " 5368709120 >/dev/null 2>&1"), 0);
  Ref<FileSys> fs = NTFileSystem::create(load(img, 512), false);
  ASSERT_TRUE(fs);
  const u32 h = fs->open(str("/tiny.txt"), FileSys::fsTypeFile, false);
  EXPECT_EQ(fs->size(h), 5ull << 30);
  EXPECT_EQ(fs->entryInfo(h)->size(), 5ull << 30);
  char tail[4] = {1, 1, 1, 1};
  // The offset no longer fits 32 bits. The buffer starts out as ones, so zeros can only come from
  // the read of the hole.
  EXPECT_EQ(fs->read(h, MemAddr::of(tail), (5ull << 30) - 4, 4), 4u);
  EXPECT_EQ(std::string(tail, 4), std::string(4, '\0'));
  // 1000 handles open at once; the next open waits for a close, which
  // hands its id on.
  std::vector<u32> ids{h};
  // The handle on tiny.txt is already in the list, so 999 further opens make 1000, numbered 101 to
  // 1100.
  for (u32 i = 1; i < 1000; ++i) ids.push_back(fs->open(str("/text.txt"), FileSys::fsTypeFile, false));
  EXPECT_EQ(std::set<u32>(ids.begin(), ids.end()).size(), 1000u);
  EXPECT_EQ(*std::min_element(ids.begin(), ids.end()), 101u);
  EXPECT_EQ(*std::max_element(ids.begin(), ids.end()), 1100u);
  EXPECT_EQ(fs->open(str("/plain.bin"), FileSys::fsTypeFile, false), 0u);
  fs->close(ids[500]);
  EXPECT_EQ(fs->open(str("/plain.bin"), FileSys::fsTypeFile, false), ids[500]);
  // The reused number must stand for the new file, with its 12388 bytes, and not for text.txt,
  // which held it before.
  EXPECT_EQ(fs->size(ids[500]), 3 * 4096u + 100);
}

TEST(NtFilesSync, AWrapperWithoutAVolumeAnswersNeutrally) {
  // Creation succeeds without an inner file system, so each call below has to cope with its
  // absence by itself.
  Ref<NtfsSyncWrapper> w = NtfsSyncWrapper::create(nullptr);
  ASSERT_TRUE(w);
  const u8 on = 1;
  EXPECT_EQ(w->setAttribute(101, str("hidden"), &on, 1), 11u);
  EXPECT_EQ(w->label()->str(), "Invalid");
  EXPECT_EQ(w->open(str("/"), FileSys::fsTypeDirectory, false), 0u);
  EXPECT_FALSE(w->entryInfoAt(101, 0));
  EXPECT_FALSE(w->isDirty());
  w->close(101);
}

// Uses up first the clusters and then the room for names, and requires a consistent volume after
// the failures. An operation that fails halfway must give back what it had taken.
TEST(NtFilesWrite, AFullVolumeFailsCleanly) {
  TempDir tmp;
  const std::string img = tmp.file("full");
  ASSERT_TRUE(makeVolume(img, 8u << 20, 512, 4096));
  Ref<MemBlockDev> dev = load(img, 512);
  u32 files = 0, names = 0;
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, true);
    ASSERT_TRUE(fs);
    const std::string chunk = randomText(1u << 20, 5);
    for (; files < 20; ++files) {
      const std::string name = addedName("big", files);
      // Twenty files of 1 MiB cannot fit into 8 MiB, so this break has to be reached. The file
      // that failed may remain with part of its content.
      if (!putFile(*fs, "/", name, chunk)) break;
    }
    EXPECT_LT(files, 20u);
    // Names until neither a record nor an index block can be had.
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    // Empty files need no clusters of their own, so the loop runs on until a record or index space
    // is refused. The refused name is not counted.
    for (; names < 5000; ++names)
      if (!fs->create(root, str(addedName("name", names)), FileSys::fsTypeFile)) break;
    EXPECT_LT(names, 5000u);
    fs->close(root);
    fs->flush(FileSys::fsHandleFileSystem);
  }
  ASSERT_TRUE(save(*dev, img));
  std::string why;
  EXPECT_TRUE(volumeClean(img, &why)) << why;
  const std::set<std::string> listed = ntfsls(img, "/");
  // Each create that reported success must be visible to the tools, including those made just
  // before space ran out.
  for (u32 i = 0; i < names; ++i) EXPECT_EQ(listed.count(addedName("name", i)), 1u) << i;
}
