// Files and directories through the platform file-system interface on
// volumes made by mkntfs and filled by ntfscp; what the library writes is
// judged by ntfsls, ntfscat, ntfsinfo, ntfsfix -n and ntfsresize -i.
#include <cstdio>

#include "ntfscore/tests/ntfiles_testutil.h"

using namespace Orvane14;
using namespace nttest;
using testsupport::TempDir;

namespace {

constexpr u32 kMany = 300;

// One volume with mkvol.sh's files and kMany more in its root.
const std::string& readVolume() {
  static TempDir* tmp = new TempDir();
  static std::string img;
  if (img.empty()) {
    const std::string path = tmp->file("read");
    if (makeVolume(path, 24u << 20, 512, 4096) && addFiles(path, kMany, "many")) img = path;
  }
  return img;
}

}  // namespace

TEST(NtFilesRead, EveryFileOfTheRootListedAndReadBack) {
  const std::string img = readVolume();
  ASSERT_FALSE(img.empty());
  Ref<MemBlockDev> dev = load(img, 512);
  const std::string before(reinterpret_cast<char*>(dev->bytes()), dev->byteCount());
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, false);
    ASSERT_TRUE(fs);
    const std::set<std::string> names = listNames(*fs, "/");
    // The tools' view of the root, system files left out.
    EXPECT_EQ(names, ntfsls(img, "/"));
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
        EXPECT_EQ(e->size(), 3 * 4096u + 100);
      }
      EXPECT_NE(e->modificationTime(), 0u);
    }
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
      EXPECT_GE(h, 101u);
      fs->close(h);
    }
  }
  // Two opens of one path: two handles, each with its own mode.
  const u32 a = fs->open(str("/tiny.txt"), FileSys::fsTypeFile, false);
  const u32 b = fs->open(str("/tiny.txt"), FileSys::fsTypeFile, false);
  EXPECT_NE(a, b);
  fs->close(a);
  EXPECT_EQ(fs->size(a), 0u);
  EXPECT_EQ(fs->size(b), 6u);
  EXPECT_EQ(fs->type(b), FileSys::fsTypeFile);
  const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, false);
  EXPECT_EQ(fs->openHandleOf(root, str("tiny.txt")), b);
  EXPECT_EQ(fs->openHandleOf(root, str("plain.bin")), 0u);
  Ref<FSEntryInfo> info = fs->entryInfo(b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name()->str(), "tiny.txt");
  EXPECT_EQ(info->size(), 6u);
  // The volume.
  EXPECT_EQ(fs->type(FileSys::fsHandleFileSystem), FileSys::fsTypeFileSystem);
  EXPECT_EQ(fs->open(str(""), FileSys::fsTypeFileSystem, false), FileSys::fsHandleFileSystem);
  EXPECT_EQ(fs->capacity(FileSys::fsHandleFileSystem), ((24u << 20) / 512 - 1) / 8 * 4096);
  EXPECT_GT(fs->size(FileSys::fsHandleFileSystem), 0u);
  EXPECT_LT(fs->size(FileSys::fsHandleFileSystem), fs->capacity(FileSys::fsHandleFileSystem));
  EXPECT_EQ(fs->label()->str(), "VTYC");
  EXPECT_FALSE(fs->isDirty());
  EXPECT_FALSE(fs->flush(b));
  // A read-only mount refuses every change.
  EXPECT_EQ(fs->write(b, MemAddr::of("x"), 0, 1), 0u);
  EXPECT_EQ(fs->setSize(b, 100), 0u);
  EXPECT_EQ(fs->create(root, str("new.txt"), FileSys::fsTypeFile), 0u);
  EXPECT_FALSE(fs->remove(root, str("plain.bin")));
  EXPECT_EQ(readAll(*fs, "/plain.bin"), testsupport::readFile(img + ".files/plain.bin"));
}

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
    std::string got(want.size(), '\0');
    u32 runs = 0;
    while (x->next(2)) {
      ++runs;
      const u64 at = x->fileOffset(), len = std::min<u64>(x->length(), want.size() - std::min<u64>(at, want.size()));
      if (!x->sparse()) std::memcpy(got.data() + at, dev->bytes() + x->volumeOffset(), len);
    }
    EXPECT_EQ(x->fileOffset(), kAllOnes64);
    // Resident data has no runs.
    EXPECT_EQ(runs != 0, std::string(name) != "tiny.txt");
    if (runs) {
      EXPECT_EQ(got, want);
    }
    x->rewind();
    u32 holes = 0;
    while (x->next(1)) ++holes;
    EXPECT_EQ(holes != 0, std::string(name) == "sparse.bin");
    fs->close(h);
  }
}
