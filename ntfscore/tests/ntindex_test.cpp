// Directory indexes as real volumes hold them: a folder whose index lives
// in extension records (made by ntfs-3g the ordinary way), names beyond
// ASCII, and folders grown until their records are full. The field's tools
// judge what the library leaves.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "ntfscore/ntdir.h"

#include "ntfscore/tests/ntfiles_testutil.h"

using namespace Orvane14;
using namespace nttest;
using testsupport::TempDir;

namespace {

constexpr u32 kListedFiles = 3000;

std::string listedName(u32 i) {
  char n[64];
  std::snprintf(n, sizeof n, "a-rather-long-name-for-a-file-number-%05u.bin", i);
  return n;
}

// listeddir.sh's volume, made once: "" when ntfs-3g cannot mount here.
const std::string& listedVolume() {
  // Removed with its volume when the test program ends.
  static TempDir tmp;
  static std::string img;
  static bool tried = false;
  if (!tried) {
    tried = true;
    const std::string path = tmp.file("listed");
    std::string out;
    const int rc = testsupport::run(tools() + "bash " +
                                        testsupport::shellQuote(testsupport::sourceDir() + "/ntfscore/tests/listeddir.sh") +
                                        " " + testsupport::shellQuote(path) + " " + std::to_string(kListedFiles) + " 2>&1",
                                    &out);
    if (rc == 0) img = path;
    else if (rc != 2) ADD_FAILURE() << "listeddir.sh failed: " << rc << "\n" << out;
  }
  return img;
}

// The names ntfsls shows, in a UTF-8 locale.
std::set<std::string> ntfslsUtf8(const std::string& img, const std::string& dir) {
  std::string out;
  testsupport::run(tools() + "LC_ALL=C.UTF-8 ntfsls -p " + testsupport::shellQuote(dir) + " " +
                       testsupport::shellQuote(img) + " 2>/dev/null",
                   &out);
  std::set<std::string> names;
  for (size_t pos = 0; pos < out.size();) {
    const size_t end = std::min(out.find('\n', pos), out.size());
    const std::string name = out.substr(pos, end - pos);
    if (!name.empty() && name != "." && name != "..") names.insert(name);
    pos = end + 1;
  }
  return names;
}

// The record of a path's entry through the library, kAllOnes32 when none.
u32 recordOf(NTFileSystem& fs, const std::string& dir, const std::string& name) {
  Ref<NtMft> mft = fs.volume()->mftRef();
  u32 record = ntfs::kRecordRoot;
  size_t pos = 1;
  while (pos < dir.size()) {
    const size_t end = std::min(dir.find('/', pos), dir.size());
    Ref<NtDir> d = NtDir::open(mft, record);
    NtIndexEntry e;
    if (!d || !d->lookup(dir.substr(pos, end - pos), &e)) return kAllOnes32;
    record = e.record();
    pos = end + 1;
  }
  Ref<NtDir> d = NtDir::open(mft, record);
  NtIndexEntry e;
  return d && d->lookup(name, &e) ? e.record() : kAllOnes32;
}

}  // namespace

// The folder's index lives partly in extension records: listed whole,
// looked up, created in, renamed in and removed from, the tools agreeing
// after each step.
TEST(NtListedIndex, AFolderInExtensionRecordsIsReadAndChangedWhole) {
  const std::string& made = listedVolume();
  if (made.empty()) GTEST_SKIP() << "ntfs-3g cannot mount here";
  TempDir tmp;
  const std::string img = tmp.file("v");
  ASSERT_TRUE(testsupport::writeFile(img, testsupport::readFile(made)));
  const std::string data = testsupport::readFile(made + ".data");
  ASSERT_EQ(data.size(), 8192u);
  std::set<std::string> want;
  std::map<std::string, std::string> content;  // of the names that have it
  for (u32 i = 1; i < kListedFiles; i += 2) want.insert(listedName(i));
  ASSERT_EQ(ntfsls(img, "/big"), want);

  Ref<MemBlockDev> dev = load(img, 512);
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, false);
    ASSERT_TRUE(fs);
    EXPECT_EQ(listNames(*fs, "/big"), want);
    for (const std::string& name : want) ASSERT_TRUE(readAll(*fs, "/big/" + name) == data) << name;
    EXPECT_EQ(readAll(*fs, "/big/" + listedName(0)), "<none>");
  }
  // Each step on a writable mount, judged by the tools afterwards.
  const auto step = [&](const char* what, auto change) {
    {
      Ref<FileSys> fs = NTFileSystem::create(dev, true);
      ASSERT_TRUE(fs) << what;
      const u32 big = fs->open(str("/big"), FileSys::fsTypeDirectory, true);
      ASSERT_NE(big, 0u) << what;
      change(*fs, big);
      fs->close(big);
      ASSERT_TRUE(fs->flush(FileSys::fsHandleFileSystem)) << what;
    }
    ASSERT_TRUE(save(*dev, img));
    std::string why;
    EXPECT_TRUE(volumeClean(img, &why)) << what << ": " << why;
    EXPECT_EQ(ntfsls(img, "/big"), want) << what;
    Ref<FileSys> again = NTFileSystem::create(load(img, 512), false);
    ASSERT_TRUE(again) << what;
    EXPECT_EQ(listNames(*again, "/big"), want) << what;
  };
  // Names that fall between the ones there, and after them: blocks split.
  step("create", [&](FileSys& fs, u32 big) {
    for (u32 i = 0; i < 400; ++i) {
      const std::string name = listedName(i * 2) + (i % 2 ? ".new" : "");
      ASSERT_NE(fs.create(big, str(name), FileSys::fsTypeFile), 0u) << name;
      want.insert(name);
      content[name] = name;
      const u32 h = fs.open(str("/big/" + name), FileSys::fsTypeFile, true);
      ASSERT_NE(h, 0u) << name;
      ASSERT_EQ(fs.setSize(h, name.size()), name.size());
      ASSERT_EQ(fs.write(h, MemAddr::of(const_cast<char*>(name.data())), 0, static_cast<u32>(name.size())), name.size());
      fs.close(h);
    }
    EXPECT_EQ(fs.create(big, str(listedName(1)), FileSys::fsTypeFile), 0u);
  });
  EXPECT_EQ(ntfscatFile(img, "/big/" + listedName(20)), listedName(20));
  step("rename", [&](FileSys& fs, u32 big) {
    for (u32 i = 1; i < 200; i += 2) {
      const std::string from = listedName(i), to = "renamed " + listedName(i);
      const u32 h = fs.open(str("/big/" + from), FileSys::fsTypeFile, false);
      ASSERT_NE(h, 0u) << from;
      ASSERT_EQ(fs.rename(big, str(to), h), 1u) << from;
      fs.close(h);
      want.erase(from);
      want.insert(to);
      content[to] = data;
    }
  });
  EXPECT_TRUE(ntfscatFile(img, "/big/renamed " + listedName(1)) == data);
  step("remove", [&](FileSys& fs, u32 big) {
    for (u32 i = 201; i < 1401; i += 2) {
      ASSERT_TRUE(fs.remove(big, str(listedName(i)))) << i;
      want.erase(listedName(i));
    }
  });
  Ref<FileSys> last = NTFileSystem::create(load(img, 512), false);
  ASSERT_TRUE(last);
  for (const auto& [name, bytes] : content) ASSERT_TRUE(readAll(*last, "/big/" + name) == bytes) << name;
}

// Names made by ntfs-3g beyond ASCII are found as they were made, and a
// name that differs from one of them only in case is the same name.
TEST(NtListedIndex, NamesBeyondAsciiAreFoundAndNeverDoubled) {
  const std::string& made = listedVolume();
  if (made.empty()) GTEST_SKIP() << "ntfs-3g cannot mount here";
  TempDir tmp;
  const std::string img = tmp.file("v");
  ASSERT_TRUE(testsupport::writeFile(img, testsupport::readFile(made)));
  const std::set<std::string> made8 = {"café.txt", "ÉCOLE.txt", "straße.txt", "Ωμέγα.txt",
                                       "αβγ.txt",  "Привет.txt", "МОСКВА.txt"};
  ASSERT_EQ(ntfslsUtf8(img, "/intl"), made8);
  Ref<MemBlockDev> dev = load(img, 512);
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, true);
    ASSERT_TRUE(fs);
    EXPECT_EQ(listNames(*fs, "/intl"), made8);
    for (const std::string& name : made8) EXPECT_EQ(readAll(*fs, "/intl/" + name), name) << name;
    const u32 intl = fs->open(str("/intl"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(intl, 0u);
    // The other case of each: the same name.
    for (const char* other : {"CAFÉ.txt", "école.txt", "STRAßE.txt", "ΩΜΈΓΑ.txt", "ΑΒΓ.txt", "ПРИВЕТ.txt", "москва.txt"})
      EXPECT_EQ(fs->create(intl, str(other), FileSys::fsTypeFile), 0u) << other;
    // New ones beyond ASCII go where the tools look for them.
    for (const char* fresh : {"ünïcödé.txt", "Ελλάδα.txt", "Щука.txt", "zz-ä.txt", "A-é.txt"})
      ASSERT_NE(fs->create(intl, str(fresh), FileSys::fsTypeFile), 0u) << fresh;
    fs->close(intl);
    ASSERT_TRUE(fs->flush(FileSys::fsHandleFileSystem));
  }
  ASSERT_TRUE(save(*dev, img));
  std::set<std::string> want = made8;
  for (const char* fresh : {"ünïcödé.txt", "Ελλάδα.txt", "Щука.txt", "zz-ä.txt", "A-é.txt"}) want.insert(fresh);
  EXPECT_EQ(ntfslsUtf8(img, "/intl"), want);
  std::string why;
  EXPECT_TRUE(volumeClean(img, &why)) << why;
  for (const char* fresh : {"Ελλάδα.txt", "Щука.txt", "A-é.txt"})
    EXPECT_EQ(toolOutput("LC_ALL=C.UTF-8 ntfscat " + testsupport::shellQuote(img) + " " +
                         testsupport::shellQuote(std::string("/intl/") + fresh) + " >/dev/null; echo rc=$?"),
              "rc=0\n")
        << fresh;
  Ref<NTFileSystem> ro = NTFileSystem::mountVolume(load(img, 512), false);
  ASSERT_TRUE(ro);
  EXPECT_NE(recordOf(*ro, "/intl", "Щука.txt"), kAllOnes32);
}

namespace {

// A volume mounted read-only by ntfs-3g for as long as this lives.
class Ntfs3gMount {
 public:
  Ntfs3gMount(const std::string& img, const std::string& dir) : dir_(dir) {
    testsupport::run("mkdir -p " + testsupport::shellQuote(dir));
    ok_ = testsupport::run(tools() + "LC_ALL=C.UTF-8 ntfs-3g -o ro " + testsupport::shellQuote(img) + " " +
                           testsupport::shellQuote(dir) + " >/dev/null 2>&1") == 0;
  }
  ~Ntfs3gMount() {
    if (ok_) testsupport::run("umount " + testsupport::shellQuote(dir_) + " >/dev/null 2>&1");
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

struct Growth {
  u32 cluster;
  bool resident;
  bool scattered;
  u32 most;  // names tried at most
};

void PrintTo(const Growth& g, std::ostream* os) {
  *os << g.cluster << "-byte clusters, " << (g.resident ? "resident" : "non-resident") << " data, "
      << (g.scattered ? "scattered" : "sorted") << " names, at most " << g.most;
}

std::string growthName(const Growth& g, u32 i) {
  if (!g.scattered) {
    char n[32];
    std::snprintf(n, sizeof n, "file-%06u.dat", i);
    return n;
  }
  const u32 k = static_cast<u32>((u64{i} * 7919) % 1000003);
  std::string s(1, 'n');
  s += std::to_string(k);
  s.append(k % 29, 'x');
  s += ".dat";
  return s;
}

std::string growthContent(const Growth& g, const std::string& name) {
  std::string s(g.resident ? "r " : "");
  s += name;
  if (!g.resident) s.append(1000, '.');
  return s;
}

}  // namespace

// Files made in one folder until create fails or enough exist: every name
// made before stays reachable, through the library and through ntfs-3g,
// and the volume stays clean. Where the folder's run list would outgrow
// its record, create fails with nothing changed.
class NtIndexGrowth : public testing::TestWithParam<Growth> {};

TEST_P(NtIndexGrowth, EveryEarlierNameStaysReachable) {
  const Growth g = GetParam();
  TempDir tmp;
  const std::string img = tmp.file("g");
  ASSERT_TRUE(makeVolume(img, 192u << 20, 512, g.cluster));
  Ref<MemBlockDev> dev = load(img, 512);
  std::vector<std::string> made;
  bool refused = false;
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, true);
    ASSERT_TRUE(fs);
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(fs->create(root, str("d"), FileSys::fsTypeDirectory), 0u);
    const u32 dir = fs->open(str("/d"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(dir, 0u);
    for (u32 i = 0; i < g.most; ++i) {
      const std::string name = growthName(g, i);
      if (fs->create(dir, str(name), FileSys::fsTypeFile) == 0) {
        refused = true;
        break;
      }
      made.push_back(name);
      const std::string bytes = growthContent(g, name);
      const u32 h = fs->open(str("/d/" + name), FileSys::fsTypeFile, true);
      ASSERT_NE(h, 0u) << name;
      ASSERT_EQ(fs->setSize(h, bytes.size()), bytes.size()) << name;
      ASSERT_EQ(fs->write(h, MemAddr::of(const_cast<char*>(bytes.data())), 0, static_cast<u32>(bytes.size())),
                bytes.size())
          << name;
      fs->close(h);
    }
    if (refused) {
      // A refused create leaves every byte as it was, and stays refused.
      ASSERT_TRUE(fs->flush(FileSys::fsHandleFileSystem));
      const std::string before(reinterpret_cast<const char*>(dev->bytes()), dev->byteCount());
      EXPECT_EQ(fs->create(dir, str(growthName(g, static_cast<u32>(made.size()))), FileSys::fsTypeFile), 0u);
      ASSERT_TRUE(fs->flush(FileSys::fsHandleFileSystem));
      EXPECT_TRUE(std::memcmp(before.data(), dev->bytes(), before.size()) == 0);
    }
    fs->close(dir);
    fs->close(root);
    ASSERT_TRUE(fs->flush(FileSys::fsHandleFileSystem));
  }
  // Enough names to split blocks many times over.
  ASSERT_GT(made.size(), 1000u) << "create failed early";
  ASSERT_TRUE(save(*dev, img));
  std::string why;
  EXPECT_TRUE(volumeClean(img, &why)) << why;
  const std::set<std::string> want(made.begin(), made.end());
  EXPECT_EQ(ntfsls(img, "/d"), want);
  {
    Ref<FileSys> fs = NTFileSystem::create(load(img, 512), false);
    ASSERT_TRUE(fs);
    EXPECT_EQ(listNames(*fs, "/d"), want);
    for (const std::string& name : made) ASSERT_TRUE(readAll(*fs, "/d/" + name) == growthContent(g, name)) << name;
  }
  Ntfs3gMount m(img, tmp.file("mnt"));
  if (!m.ok()) GTEST_SKIP() << "ntfs-3g cannot mount here (" << made.size() << " names made, create refused: " << refused << ")";
  for (const std::string& name : made)
    ASSERT_TRUE(testsupport::readFile(tmp.file("mnt/d/" + name)) == growthContent(g, name)) << name;
  RecordProperty("names", static_cast<int>(made.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NtIndexGrowth,
    testing::Values(Growth{512, true, false, 20000}, Growth{512, true, true, 20000}, Growth{512, false, false, 20000},
                    Growth{512, false, true, 20000}, Growth{4096, true, false, 20000}, Growth{4096, true, true, 20000},
                    Growth{4096, false, false, 20000}, Growth{4096, false, true, 20000},
                    Growth{65536, true, false, 20000}, Growth{65536, true, true, 20000},
                    // Each file takes a 64 KiB cluster: the volume bounds the count.
                    Growth{65536, false, false, 2000}, Growth{65536, false, true, 2000}),
    [](const testing::TestParamInfo<Growth>& i) {
      return std::to_string(i.param.cluster) + (i.param.resident ? "_resident" : "_clusters") +
             (i.param.scattered ? "_scattered" : "_sorted");
    });

// Names cross the library as UTF-8; a byte that begins no UTF-8 sequence
// is the unit of its own value, and every unit sequence comes back whole.
TEST(NtNames, Utf8BothWaysAndLengthsInUnits) {
  const struct {
    std::string bytes;
    std::vector<u16> units;
    std::string back;  // what the units read as
  } cases[] = {
      {"plain.txt", {'p', 'l', 'a', 'i', 'n', '.', 't', 'x', 't'}, "plain.txt"},
      {"caf\xC3\xA9", {'c', 'a', 'f', 0xE9}, "caf\xC3\xA9"},
      {"\xCE\xB1\xD0\x96", {0x3B1, 0x416}, "\xCE\xB1\xD0\x96"},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      // Latin-1 bytes, and a lone surrogate, keep their units.
      {"caf\xE9", {'c', 'a', 'f', 0xE9}, "caf\xC3\xA9"},
      {"\xC3", {0xC3}, "\xC3\x83"},
      {"\xED\xA0\x80x", {0xD800, 'x'}, "\xED\xA0\x80x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ntWiden(c.bytes), c.units) << c.bytes;
    EXPECT_EQ(ntNarrow(c.units), c.back) << c.bytes;
    EXPECT_EQ(ntWiden(ntNarrow(c.units)), c.units) << c.bytes;
  }
  std::string e255, e256;
  for (int i = 0; i < 255; ++i) e255 += "\xC3\xA9";
  e256 = e255 + "\xC3\xA9";
  EXPECT_TRUE(NTFileSystem::isValidName(str(e255)));
  EXPECT_FALSE(NTFileSystem::isValidName(str(e256)));
}

// A small folder whose record filled with named streams before its index
// grew: ntfs-3g moved the index root itself into an extension record.
TEST(NtListedIndex, ARootInAnExtensionRecordIsReadAndChanged) {
  TempDir tmp;
  const std::string img = tmp.file("s");
  const std::string make = "source " + testsupport::shellQuote(testsupport::sourceDir() + "/fuzz/seeds/ntfs_listed_dir.sh") +
                           " && listed_dir_volume " + testsupport::shellQuote(img) + " 1024";
  const int rc = testsupport::run(tools() + "bash -c " + testsupport::shellQuote(make));
  if (rc == 2) GTEST_SKIP() << "ntfs-3g cannot mount here";
  ASSERT_EQ(rc, 0);
  // The root's record is not the folder's own.
  ASSERT_EQ(testsupport::run(tools() + "ntfsinfo -F /d " + testsupport::shellQuote(img) +
                             " 2>/dev/null | awk '/Dumping Inode/ { b = $3 } /INDEX_ROOT/ { r = $(NF - 1) } "
                             "END { exit !(b != \"\" && r != \"\" && b != r) }'"),
            0);
  std::set<std::string> want = ntfsls(img, "/d");
  ASSERT_EQ(want.size(), 120u);
  Ref<MemBlockDev> dev = load(img, 512);
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, true);
    ASSERT_TRUE(fs);
    EXPECT_EQ(listNames(*fs, "/d"), want);
    const u32 d = fs->open(str("/d"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(d, 0u);
    for (u32 i = 0; i < 60; ++i) {
      const std::string name = "added " + std::to_string(i * 37 % 60);
      ASSERT_NE(fs->create(d, str(name), FileSys::fsTypeFile), 0u) << name;
      want.insert(name);
    }
    for (u32 i = 0; i < 120; i += 3) {
      char n[80];
      std::snprintf(n, sizeof n, "a-long-name-so-the-root-overflows-and-splits-%03u.txt", i);
      ASSERT_TRUE(fs->remove(d, str(n))) << n;
      want.erase(n);
    }
    fs->close(d);
    ASSERT_TRUE(fs->flush(FileSys::fsHandleFileSystem));
  }
  ASSERT_TRUE(save(*dev, img));
  std::string why;
  EXPECT_TRUE(volumeClean(img, &why)) << why;
  EXPECT_EQ(ntfsls(img, "/d"), want);
  Ref<FileSys> again = NTFileSystem::create(load(img, 512), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(listNames(*again, "/d"), want);
}

// An extension record that no longer holds the extent its folder's list
// names: the folder's index cannot be read, so nothing is created in it
// and nothing on the volume changes.
TEST(NtListedIndex, AFolderWhoseExtentIsMissingRefusesCreate) {
  const std::string& made = listedVolume();
  if (made.empty()) GTEST_SKIP() << "ntfs-3g cannot mount here";
  Ref<MemBlockDev> dev = load(made, 512);
  u32 holder = kAllOnes32;
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(Ref<BlockDev>(dev.get()), true);
    ASSERT_TRUE(fs);
    Ref<NtMft> mft = fs->volume()->mftRef();
    const u32 big = recordOf(*fs, "/", "big");
    ASSERT_NE(big, kAllOnes32);
    // The record, other than the folder's own, that holds an allocation extent.
    const std::string info = toolOutput("ntfsinfo -i " + std::to_string(big) + " " + testsupport::shellQuote(made));
    for (size_t at = info.find("$INDEX_ALLOCATION (0xa0) from mft record "); at != std::string::npos;
         at = info.find("$INDEX_ALLOCATION (0xa0) from mft record ", at + 1)) {
      const u32 n = static_cast<u32>(std::stoul(info.substr(at + 41)));
      if (n != big) holder = n;
    }
    ASSERT_NE(holder, kAllOnes32) << info;
    std::vector<u8> rec(mft->context().recordBytes);
    ASSERT_TRUE(mft->readRecord(holder, rec.data()));
    ntfs::AttributeWalk walk(rec.data(), static_cast<u32>(rec.size()));
    ntfs::AttributeRef a;
    bool changed = false;
    while (walk.next(&a))
      if (a.type == ntfs::kAttrIndexAllocation) {
        le::put16(rec.data() + a.offset + 14, static_cast<u16>(le::get16(a.at + 14) + 1000));  // another id
        changed = true;
      }
    ASSERT_TRUE(changed);
    ASSERT_TRUE(mft->writeRecord(holder, rec.data()));
    ASSERT_TRUE(fs->flush());
  }
  const std::string before(reinterpret_cast<const char*>(dev->bytes()), dev->byteCount());
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, true);
    ASSERT_TRUE(fs);
    const u32 big = fs->open(str("/big"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(big, 0u);
    EXPECT_EQ(fs->entryCount(big), 0u);
    EXPECT_EQ(fs->create(big, str("new.txt"), FileSys::fsTypeFile), 0u);
    EXPECT_EQ(fs->create(big, str("new dir"), FileSys::fsTypeDirectory), 0u);
    fs->close(big);
    EXPECT_TRUE(fs->flush(FileSys::fsHandleFileSystem));
  }
  EXPECT_TRUE(std::memcmp(before.data(), dev->bytes(), before.size()) == 0);
}

// The folder spread over extension records, its name among them (as
// ntfs-3g leaves it): a rename, which would relink a name held in an
// extension record, is refused with nothing changed; emptied, the folder
// is removed and every record it held and every cluster go back, the
// tools agreeing after each step.
TEST(NtListedIndex, AListedFolderIsEmptiedAndRemovedWhole) {
  const std::string& made = listedVolume();
  if (made.empty()) GTEST_SKIP() << "ntfs-3g cannot mount here";
  TempDir tmp;
  const std::string img = tmp.file("v");
  ASSERT_TRUE(testsupport::writeFile(img, testsupport::readFile(made)));
  const auto recordsInUse = [](NTFileSystem& fs) {
    NtMft& mft = *fs.volume()->mft();
    std::vector<u8> rec(mft.context().recordBytes);
    u64 used = 0;
    for (u32 n = 0; n < mft.recordCount(); ++n)
      used += mft.readRecord(n, rec.data()) && (le::get16(rec.data() + ntfs::rec::kFlags) & ntfs::rec::kFlagInUse);
    return used;
  };
  const auto judged = [&](const char* what) {
    std::string why;
    EXPECT_TRUE(volumeClean(img, &why)) << what << ": " << why;
  };
  std::set<std::string> names;
  for (u32 i = 1; i < kListedFiles; i += 2) names.insert(listedName(i));
  Ref<MemBlockDev> dev = load(img, 512);
  u64 recordsBefore = 0, clustersBefore = 0, extensions = 0;
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(Ref<BlockDev>(dev.get()), true);
    ASSERT_TRUE(fs);
    recordsBefore = recordsInUse(*fs);
    clustersBefore = fs->usedClusters();
    Ref<NtRecord> rec = NtRecord::open(fs->volume()->mftRef(), recordOf(*fs, "/", "big"));
    std::vector<ntfs::AttributeListEntry> entries;
    ASSERT_TRUE(rec && rec->hasList() && rec->listEntries(&entries));
    std::set<u64> others;
    for (const auto& e : entries)
      if (e.record() != rec->number()) others.insert(e.record());
    extensions = others.size();
    ASSERT_GT(extensions, 0u);
    const std::string before(reinterpret_cast<const char*>(dev->bytes()), dev->byteCount());
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    const u32 big = fs->open(str("/big"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(big, 0u);
    EXPECT_EQ(fs->rename(root, str("the big folder, renamed"), big), 0u);
    fs->close(big);
    // Not while it holds names.
    EXPECT_FALSE(fs->remove(root, str("big")));
    fs->close(root);
    ASSERT_TRUE(fs->flush());
    EXPECT_TRUE(std::memcmp(before.data(), dev->bytes(), before.size()) == 0);
  }
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(Ref<BlockDev>(dev.get()), true);
    ASSERT_TRUE(fs);
    const u32 big = fs->open(str("/big"), FileSys::fsTypeDirectory, true);
    for (const std::string& n : names) ASSERT_TRUE(fs->remove(big, str(n))) << n;
    fs->close(big);
    ASSERT_TRUE(fs->flush());
  }
  ASSERT_TRUE(save(*dev, img));
  judged("emptied");
  EXPECT_TRUE(ntfsls(img, "/big").empty());
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(Ref<BlockDev>(dev.get()), true);
    ASSERT_TRUE(fs);
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    EXPECT_TRUE(fs->remove(root, str("big")));
    fs->close(root);
    ASSERT_TRUE(fs->flush());
    // The files, the folder and its extension records.
    EXPECT_EQ(recordsInUse(*fs), recordsBefore - names.size() - 1 - extensions);
    // Every file's 8 KiB and the folder's index clusters besides.
    EXPECT_LT(fs->usedClusters(), clustersBefore - 2 * names.size());
  }
  ASSERT_TRUE(save(*dev, img));
  judged("removed");
  EXPECT_EQ(ntfsls(img, "/").count("big"), 0u);
  EXPECT_EQ(ntfsls(img, "/intl").size(), 7u);
}
