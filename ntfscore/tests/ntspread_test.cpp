// Files whose data outgrows their record: the runs continue in extension
// records named by an attribute list. Volumes filled through ntfs-3g the
// way a running system fills them (free space left in the holes of deleted
// files); what the library writes is judged by ntfscat, ntfsls, ntfsfix -n
// and ntfsresize -i, and the $MFT bitmap is checked against the records.
#include <cstdio>
#include <functional>

#include "ntfscore/ntindex.h"
#include "ntfscore/tests/ntfiles_testutil.h"
#include "platform/blockdev/host_blockdev.h"

using namespace Orvane14;
using namespace nttest;
using testsupport::TempDir;

namespace {

constexpr u64 kMiB = 1u << 20;

// Pseudo-random contents, the same for the same offset: a file's bytes
// can be made again chunk by chunk to compare.
void fill(u64 offset, u8* out, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    u64 x = (offset + i) / 8 * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<u8>(x >> (8 * k));
  }
}

// Makes the volume with mkscattered.sh; 77 when ntfs-3g cannot mount here.
int makeScattered(const std::string& img, u64 bytes, u32 count) {
  return testsupport::run(tools() + "bash " +
                          testsupport::shellQuote(testsupport::sourceDir() + "/ntfscore/tests/mkscattered.sh") + " " +
                          testsupport::shellQuote(img) + " " + std::to_string(bytes) + " 4096 " +
                          std::to_string(count));
}

Ref<NTFileSystem> mountImage(const std::string& img) {
  HostMedium m;
  m.path = img;
  Ref<HostBlockDev> dev = HostBlockDev::create(m);
  return dev ? NTFileSystem::mountVolume(dev, true) : nullptr;
}

// Through the interface as the image writer does it: the size set ahead
// of each piece, then the piece written.
bool writeRange(FileSys& fs, u32 h, u64 from, u64 to) {
  std::vector<u8> buf(kMiB);
  for (u64 at = from; at < to;) {
    const u32 n = static_cast<u32>(std::min<u64>(buf.size(), to - at));
    fill(at, buf.data(), n);
    if (fs.size(h) < at + n && fs.setSize(h, at + n) == 0) return false;
    if (fs.write(h, MemAddr::of(buf.data()), at, n) != n) return false;
    at += n;
  }
  return true;
}

// Mounts the image, writes [from, to) of `path` as writeRange does and
// puts it on the image.
void writeMounted(const std::string& img, const std::string& path, u64 from, u64 to) {
  Ref<NTFileSystem> fs = mountImage(img);
  ASSERT_TRUE(fs);
  const u32 h = fs->open(str(path), FileSys::fsTypeFile, true);
  ASSERT_TRUE(writeRange(*fs, h, from, to));
  fs->close(h);
  ASSERT_TRUE(fs->flush());
}

// Removes `name` from the root of the volume on `dev` and flushes; `used`
// gets the clusters in use after.
void removeFromRoot(const Ref<MemBlockDev>& dev, const std::string& name, u64* used) {
  Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
  ASSERT_TRUE(fs);
  const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
  EXPECT_TRUE(fs->remove(root, str(name)));
  fs->close(root);
  ASSERT_TRUE(fs->flush());
  *used = fs->usedClusters();
}

// Every free cluster of the volume, taken.
std::vector<NtExtent> takeAllFree(NtClusterBitmap& bm) {
  std::vector<NtExtent> taken;
  for (NtExtent e; (e = bm.allocate(1u << 20, false)).length;) taken.push_back(e);
  return taken;
}

// Every other cluster of what was taken free again, from the first
// (`second` false: free space in single clusters) or from the second (the
// rest of them); false when one cannot be freed.
bool freeEveryOther(NtClusterBitmap& bm, const std::vector<NtExtent>& taken, bool second) {
  for (const NtExtent& e : taken)
    for (u64 c = e.start + (second ? 1 : 0); c < e.start + e.length; c += 2)
      if (!bm.markFree(c, 1)) return false;
  return true;
}

// ntfscat's view of the file against the contents `fill` makes; "" when
// equal, else where they part.
std::string catDiffers(const std::string& img, const std::string& path, u64 size) {
  FILE* p = popen((tools() + "ntfscat " + testsupport::shellQuote(img) + " " + testsupport::shellQuote(path) +
                   " 2>/dev/null").c_str(),
                  "r");
  if (!p) return "ntfscat did not start";
  std::vector<u8> got(kMiB), want(kMiB);
  u64 at = 0;
  std::string why;
  for (size_t n; why.empty() && (n = fread(got.data(), 1, got.size(), p)) > 0; at += n) {
    if (at + n > size) {
      why = "longer than " + std::to_string(size);
      break;
    }
    fill(at, want.data(), n);
    if (!std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want.begin()))
      why = "differs in the MiB at " + std::to_string(at);
  }
  while (fread(got.data(), 1, got.size(), p) > 0) {
  }
  pclose(p);
  if (why.empty() && at != size) why = "ends at " + std::to_string(at) + " of " + std::to_string(size);
  return why;
}

// Every record the $MFT bitmap calls used is in use and the other way
// round; answers the records in use, or -1 with `why`.
long recordsInUse(NtMft& mft, std::string* why) {
  Ref<NtRecord> rec0 = NtRecord::open(Ref<NtMft>(&mft), 0);
  Ref<NtAttribute> bitmap = rec0 ? rec0->attribute(ntfs::kAttrBitmap) : nullptr;
  if (!bitmap) return *why = "no $MFT bitmap", -1;
  std::vector<u8> bits(bitmap->dataSize());
  if (bitmap->readBytes(0, bits.size(), bits.data()) != bits.size()) return *why = "$MFT bitmap unreadable", -1;
  std::vector<u8> rec(mft.context().recordBytes);
  long used = 0;
  for (u32 n = 0; n < mft.recordCount(); ++n) {
    const bool bit = n / 8 < bits.size() && (bits[n / 8] >> (n % 8)) & 1;
    const bool inUse = mft.readRecord(n, rec.data()) && (le::get16(rec.data() + ntfs::rec::kFlags) & 1);
    // Records 16 to 23 are kept by the formatter whatever they hold.
    if (bit != inUse && !(n >= 16 && n < 24)) return *why = "record " + std::to_string(n) + " and its bit differ", -1;
    used += inUse;
  }
  return used;
}

struct VolumeState {
  long records = -1;
  u64 clusters = 0;
};

// The volume checked by the field's tools after a step, and its counts.
VolumeState checkVolume(const std::string& img) {
  std::string why;
  EXPECT_TRUE(volumeClean(img, &why)) << why;
  VolumeState s;
  Ref<NTFileSystem> fs = mountImage(img);
  EXPECT_TRUE(fs);
  if (!fs) return s;
  s.records = recordsInUse(*fs->volume()->mft(), &why);
  EXPECT_GE(s.records, 0) << why;
  s.clusters = fs->usedClusters();
  return s;
}

// The file's base record and how many extension records its list names.
u32 extensionRecords(NTFileSystem& fs, const std::string& name, bool* listed) {
  NtMft& mft = *fs.volume()->mft();
  Ref<NtRecord> rec = NtRecord::open(fs.volume()->mftRef(), findRecord(mft, name));
  *listed = rec && rec->hasList();
  std::vector<ntfs::AttributeListEntry> entries;
  if (!*listed || !rec->listEntries(&entries)) return 0;
  std::vector<u64> others;
  for (const auto& e : entries)
    if (e.record() != rec->number() && std::find(others.begin(), others.end(), e.record()) == others.end())
      others.push_back(e.record());
  return static_cast<u32>(others.size());
}

// What mkscattered.sh writes into /many/f<i>.bin.
std::string manyContent(u32 i) {
  char n[16];
  std::snprintf(n, sizeof n, "f%05u.bin\n", i);
  std::string s;
  while (s.size() < 8192) s += n;
  s.resize(8192);
  return s;
}

std::string manyName(u32 i) {
  char n[16];
  std::snprintf(n, sizeof n, "f%05u.bin", i);
  return n;
}

// The clusters of /many's index blocks.
u64 manyIndexClusters(const std::string& img) {
  Ref<NTFileSystem> fs = mountImage(img);
  Ref<NtRecord> rec = fs ? NtRecord::open(fs->volume()->mftRef(), findRecord(*fs->volume()->mft(), "many")) : nullptr;
  Ref<NtIndex> index = rec ? NtIndex::open(fs->volume()->mftRef(), *rec) : nullptr;
  EXPECT_TRUE(index && index->allocation());
  return index && index->allocation() ? index->allocation()->runList()->allocatedClusters() : 0;
}

// The folder of 9,000 names the deletions left (its index in many blocks,
// free entries everywhere): every name lists and reads back, then a name
// is created, one renamed and one removed in it, the tools judging after
// each step. The counts of records and clusters end as they began.
void manyNamesReadAndChanged(const std::string& img) {
  std::set<std::string> want;
  for (u32 i = 1; i < 18000; i += 2) want.insert(manyName(i));
  ASSERT_EQ(ntfsls(img, "/many"), want);
  {
    Ref<NTFileSystem> fs = mountImage(img);
    ASSERT_TRUE(fs);
    ASSERT_EQ(listNames(*fs, "/many"), want);
    for (u32 i = 1; i < 18000; i += 2)
      ASSERT_EQ(readAll(*fs, "/many/" + manyName(i)), manyContent(i)) << manyName(i);
    EXPECT_EQ(readAll(*fs, "/many/" + manyName(0)), "<none>");
  }
  const VolumeState before = checkVolume(img);
  const u64 indexBefore = manyIndexClusters(img);
  const std::string created = "a name among nine thousand.bin", renamed = "renamed f00001.bin";
  const std::string data = manyContent(77777);
  auto step = [&](const std::function<void(NTFileSystem&, u32)>& change) {
    {
      Ref<NTFileSystem> fs = mountImage(img);
      ASSERT_TRUE(fs);
      const u32 many = fs->open(str("/many"), FileSys::fsTypeDirectory, true);
      ASSERT_NE(many, 0u);
      change(*fs, many);
      fs->close(many);
      ASSERT_TRUE(fs->flush());
    }
    std::string why;
    EXPECT_TRUE(volumeClean(img, &why)) << why;
    EXPECT_EQ(ntfsls(img, "/many"), want);
    Ref<NTFileSystem> fs = mountImage(img);
    ASSERT_TRUE(fs);
    EXPECT_EQ(listNames(*fs, "/many"), want);
  };
  ASSERT_NO_FATAL_FAILURE(step([&](NTFileSystem& fs, u32 many) {
    ASSERT_NE(fs.create(many, str(created), FileSys::fsTypeFile), 0u);
    const u32 h = fs.open(str("/many/" + created), FileSys::fsTypeFile, true);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(fs.setSize(h, data.size()), data.size());
    ASSERT_EQ(fs.write(h, MemAddr::of(const_cast<char*>(data.data())), 0, static_cast<u32>(data.size())), data.size());
    fs.close(h);
    want.insert(created);
  }));
  EXPECT_EQ(ntfscatFile(img, "/many/" + created), data);
  ASSERT_NO_FATAL_FAILURE(step([&](NTFileSystem& fs, u32 many) {
    const u32 h = fs.open(str("/many/" + manyName(1)), FileSys::fsTypeFile, true);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(fs.rename(many, str(renamed), h), 1u);
    fs.close(h);
    want.erase(manyName(1));
    want.insert(renamed);
  }));
  EXPECT_EQ(ntfscatFile(img, "/many/" + renamed), manyContent(1));
  ASSERT_NO_FATAL_FAILURE(step([&](NTFileSystem& fs, u32 many) {
    ASSERT_TRUE(fs.remove(many, str(manyName(3))));
    ASSERT_TRUE(fs.remove(many, str(created)));
    want.erase(manyName(3));
    want.erase(created);
  }));
  {
    Ref<NTFileSystem> fs = mountImage(img);
    ASSERT_TRUE(fs);
    EXPECT_EQ(readAll(*fs, "/many/" + renamed), manyContent(1));
    EXPECT_EQ(readAll(*fs, "/many/" + manyName(3)), "<none>");
    EXPECT_EQ(readAll(*fs, "/many/" + manyName(17999)), manyContent(17999));
  }
  const VolumeState after = checkVolume(img);
  EXPECT_EQ(after.records, before.records - 1);
  // The two files' 8 KiB each are free again; a block a split added stays.
  EXPECT_EQ(after.clusters, before.clusters - 2 + (manyIndexClusters(img) - indexBefore));
}

}  // namespace

TEST(NtFilesSpread, ABigFileOnScatteredFreeSpaceIsWrittenGrownCutRenamedAndRemoved) {
  TempDir tmp;
  const std::string img = tmp.file("scattered");
  const int rc = makeScattered(img, 560 * kMiB, 18000);
  if (rc == 77) GTEST_SKIP() << "ntfs-3g cannot mount here";
  ASSERT_EQ(rc, 0);
  ASSERT_NO_FATAL_FAILURE(manyNamesReadAndChanged(img));
  const VolumeState start = checkVolume(img);
  ASSERT_GE(start.records, 0);
  u32 firstExtensions = 0;

  // 400 MiB, the last part of it in the holes: thousands of runs.
  {
    Ref<NTFileSystem> fs = mountImage(img);
    ASSERT_TRUE(fs);
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(fs->create(root, str("big.bin"), FileSys::fsTypeFile), 0u);
    const u32 h = fs->open(str("/big.bin"), FileSys::fsTypeFile, true);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(writeRange(*fs, h, 0, 400 * kMiB));
    fs->close(h);
    fs->close(root);
    ASSERT_TRUE(fs->flush());
    bool listed = false;
    firstExtensions = extensionRecords(*fs, "big.bin", &listed);
    EXPECT_TRUE(listed);
    EXPECT_GT(firstExtensions, 1u) << "the holes were not reached";
  }
  EXPECT_EQ(catDiffers(img, "/big.bin", 400 * kMiB), "");
  checkVolume(img);
  EXPECT_EQ(ntfsls(img, "/many").size(), 8999u);

  // Grown by 20 MiB, then cut back by 10: the list follows both ways.
  ASSERT_NO_FATAL_FAILURE(writeMounted(img, "/big.bin", 400 * kMiB, 420 * kMiB));
  EXPECT_EQ(catDiffers(img, "/big.bin", 420 * kMiB), "");
  checkVolume(img);
  {
    Ref<NTFileSystem> fs = mountImage(img);
    ASSERT_TRUE(fs);
    const u32 h = fs->open(str("/big.bin"), FileSys::fsTypeFile, true);
    EXPECT_NE(fs->setSize(h, 410 * kMiB), 0u);
    fs->close(h);
    ASSERT_TRUE(fs->flush());
    bool listed = false;
    EXPECT_GT(extensionRecords(*fs, "big.bin", &listed), 0u);
    EXPECT_TRUE(listed);
  }
  EXPECT_EQ(catDiffers(img, "/big.bin", 410 * kMiB), "");
  checkVolume(img);

  // Renamed while spread: into a folder, under a long name.
  const std::string longName = "a rather long name for a file spread over many records.bin";
  {
    Ref<NTFileSystem> fs = mountImage(img);
    ASSERT_TRUE(fs);
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(fs->create(root, str("kept"), FileSys::fsTypeDirectory), 0u);
    const u32 kept = fs->open(str("/kept"), FileSys::fsTypeDirectory, true);
    const u32 h = fs->open(str("/big.bin"), FileSys::fsTypeFile, true);
    ASSERT_EQ(fs->rename(kept, str(longName), h), 1u);
    fs->close(h);
    fs->close(kept);
    fs->close(root);
    ASSERT_TRUE(fs->flush());
  }
  EXPECT_EQ(ntfsls(img, "/kept"), (std::set<std::string>{longName}));
  EXPECT_EQ(ntfsls(img, "/").count("big.bin"), 0u);
  EXPECT_EQ(catDiffers(img, "/kept/" + longName, 410 * kMiB), "");
  checkVolume(img);

  // Cut to a few MiB (the runs fit the record again: the list goes), to
  // nothing, and grown again over the holes.
  for (u64 size : {3 * kMiB, u64{0}}) {
    {
      Ref<NTFileSystem> fs = mountImage(img);
      ASSERT_TRUE(fs);
      const u32 h = fs->open(str("/kept/" + longName), FileSys::fsTypeFile, true);
      ASSERT_NE(h, 0u);
      fs->setSize(h, size);
      EXPECT_EQ(fs->size(h), size);
      fs->close(h);
      ASSERT_TRUE(fs->flush());
      bool listed = true;
      EXPECT_EQ(extensionRecords(*fs, longName, &listed), 0u);
      EXPECT_FALSE(listed);
    }
    EXPECT_EQ(catDiffers(img, "/kept/" + longName, size), "");
    const VolumeState s = checkVolume(img);
    EXPECT_EQ(s.records, start.records + 2);  // the file and its folder
  }
  ASSERT_NO_FATAL_FAILURE(writeMounted(img, "/kept/" + longName, 0, 400 * kMiB));
  EXPECT_EQ(catDiffers(img, "/kept/" + longName, 400 * kMiB), "");
  checkVolume(img);

  // Removed: every extension record and every cluster back.
  {
    Ref<NTFileSystem> fs = mountImage(img);
    ASSERT_TRUE(fs);
    const u32 kept = fs->open(str("/kept"), FileSys::fsTypeDirectory, true);
    EXPECT_TRUE(fs->remove(kept, str(longName)));
    fs->close(kept);
    ASSERT_TRUE(fs->flush());
  }
  EXPECT_TRUE(ntfsls(img, "/kept").empty());
  const VolumeState end = checkVolume(img);
  EXPECT_EQ(end.records, start.records + 1);  // the folder
  // The folder's record is all it keeps; the clusters are those of before.
  EXPECT_EQ(end.clusters, start.clusters);
}

// Free space in single clusters: a file of a few MiB has thousands of runs,
// its list no longer fits the record and goes to clusters of its own. A
// growth the volume has no room for changes nothing on the device.
TEST(NtFilesSpread, ThousandsOfRunsMoveTheListOutAndAFailedGrowthChangesNothing) {
  TempDir tmp;
  const std::string img = tmp.file("holes");
  ASSERT_TRUE(makeVolume(img, 24 * kMiB, 512, 512));
  Ref<MemBlockDev> dev = load(img, 512);
  ASSERT_TRUE(dev);
  constexpr u64 kSize = 6 * kMiB;
  const std::string longName = "spread over many records, renamed under a longer name.bin";
  u32 extensions = 0;
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
    ASSERT_TRUE(fs);
    NtClusterBitmap& bm = *fs->volume()->mft()->bitmap();
    const u64 usedBefore = bm.usedClusters();
    const std::vector<NtExtent> taken = takeAllFree(bm);
    ASSERT_TRUE(freeEveryOther(bm, taken, false));
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(fs->create(root, str("spread.bin"), FileSys::fsTypeFile), 0u);
    const u32 h = fs->open(str("/spread.bin"), FileSys::fsTypeFile, true);
    ASSERT_TRUE(writeRange(*fs, h, 0, kSize));
    ASSERT_TRUE(fs->flush());
    {
      bool listed = false;
      extensions = extensionRecords(*fs, "spread.bin", &listed);
      EXPECT_GT(extensions, 20u);
      Ref<NtRecord> rec = NtRecord::open(fs->volume()->mftRef(), findRecord(*fs->volume()->mft(), "spread.bin"));
      ntfs::AttributeRef list;
      ASSERT_TRUE(rec && rec->find(ntfs::kAttrAttributeList, 0, &list));
      EXPECT_TRUE(list.nonResident);
    }
    // Far more than is free: refused, and nothing on the device changed.
    const std::string before(reinterpret_cast<const char*>(dev->bytes()), dev->byteCount());
    EXPECT_EQ(fs->setSize(h, kSize + (bm.totalClusters() - bm.usedClusters() + 8) * 512), 0u);
    EXPECT_EQ(fs->size(h), kSize);
    ASSERT_TRUE(fs->flush());
    EXPECT_TRUE(std::memcmp(before.data(), dev->bytes(), before.size()) == 0);
    // Renamed with the list out of the record.
    ASSERT_EQ(fs->rename(root, str(longName), h), 1u);
    fs->close(h);
    fs->close(root);
    std::vector<u8> got(kSize), want(kSize);
    const u32 r = fs->open(str(inRoot(longName)), FileSys::fsTypeFile, false);
    ASSERT_NE(r, 0u);
    EXPECT_EQ(fs->read(r, MemAddr::of(got.data()), 0, static_cast<u32>(kSize)), kSize);
    fs->close(r);
    fill(0, want.data(), want.size());
    EXPECT_TRUE(got == want);
    // The clusters held back go again: the volume is whole for the tools.
    ASSERT_TRUE(freeEveryOther(bm, taken, true));
    ASSERT_TRUE(fs->flush());
    EXPECT_GT(bm.usedClusters(), usedBefore + kSize / 512);
  }
  ASSERT_TRUE(save(*dev, img));
  EXPECT_EQ(catDiffers(img, inRoot(longName), kSize), "");
  EXPECT_EQ(ntfsls(img, "/").count(longName), 1u);
  const VolumeState withFile = checkVolume(img);
  u64 used = 0;
  ASSERT_NO_FATAL_FAILURE(removeFromRoot(dev, longName, &used));
  EXPECT_LT(used + kSize / 512, withFile.clusters + 1);
  ASSERT_TRUE(save(*dev, img));
  const VolumeState end = checkVolume(img);
  EXPECT_EQ(end.records, withFile.records - 1 - static_cast<long>(extensions));
}

// A list made by the field's tools (named streams in extension records):
// the file's data grows into an extension record of its own beside them,
// is cut, and the file goes with every record; the streams read back as
// they were while it stays.
TEST(NtFilesSpread, AListMadeByTheFieldsToolsKeepsItsStreams) {
  TempDir tmp;
  const std::string img = tmp.file("streams");
  ASSERT_TRUE(makeVolume(img, 16 * kMiB, 512, 4096));
  const std::string host = tmp.file("host");
  ASSERT_EQ(testsupport::run(tools() + "mkdir -p " + testsupport::shellQuote(host) + " && cd " +
                             testsupport::shellQuote(host) + " && head -c 20000 /dev/urandom > d && ntfscp -q " +
                             testsupport::shellQuote(img) + " d listed.bin && for n in $(seq 1 12); do head -c 300 "
                             "/dev/urandom > s$n && ntfscp -q -N stream$n " + testsupport::shellQuote(img) +
                             " s$n listed.bin || exit 1; done"),
            0);
  auto streamsIntact = [&]() {
    for (int n = 1; n <= 12; ++n) {
      std::string got;
      testsupport::run(tools() + "ntfscat -n stream" + std::to_string(n) + " " + testsupport::shellQuote(img) +
                           " /listed.bin 2>/dev/null",
                       &got);
      if (got != testsupport::readFile(host + "/s" + std::to_string(n))) return false;
    }
    return true;
  };
  Ref<MemBlockDev> dev = load(img, 512);
  ASSERT_TRUE(dev);
  u32 extensions = 0;
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
    ASSERT_TRUE(fs);
    bool listed = false;
    extensions = extensionRecords(*fs, "listed.bin", &listed);
    ASSERT_TRUE(listed);
    ASSERT_GT(extensions, 0u);
    EXPECT_EQ(readAll(*fs, "/listed.bin"), testsupport::readFile(host + "/d"));
    const u32 h = fs->open(str("/listed.bin"), FileSys::fsTypeFile, true);
    ASSERT_TRUE(writeRange(*fs, h, 0, 2 * kMiB));
    EXPECT_EQ(fs->setSize(h, 10000), 10000u);
    fs->close(h);
    ASSERT_TRUE(fs->flush());
    EXPECT_EQ(extensionRecords(*fs, "listed.bin", &listed), extensions + 1);
  }
  ASSERT_TRUE(save(*dev, img));
  EXPECT_EQ(catDiffers(img, "/listed.bin", 10000), "");
  EXPECT_TRUE(streamsIntact());
  const VolumeState withFile = checkVolume(img);
  u64 used = 0;
  ASSERT_NO_FATAL_FAILURE(removeFromRoot(dev, "listed.bin", &used));
  ASSERT_TRUE(save(*dev, img));
  EXPECT_EQ(ntfsls(img, "/").count("listed.bin"), 0u);
  const VolumeState end = checkVolume(img);
  EXPECT_EQ(end.records, withFile.records - 2 - static_cast<long>(extensions));
}

// A record its runs fill to the brim has no room for a second name: the
// runs move to an extension record and the rename goes through.
TEST(NtFilesSpread, ARecordFullOfRunsIsRenamedUnderALongName) {
  TempDir tmp;
  const std::string img = tmp.file("full");
  ASSERT_TRUE(makeVolume(img, 8 * kMiB, 512, 512));
  Ref<MemBlockDev> dev = load(img, 512);
  ASSERT_TRUE(dev);
  const std::string longName = std::string(200, 'n') + ".bin";
  u64 size = 0;
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
    ASSERT_TRUE(fs);
    NtClusterBitmap& bm = *fs->volume()->mft()->bitmap();
    const std::vector<NtExtent> taken = takeAllFree(bm);
    ASSERT_TRUE(freeEveryOther(bm, taken, false));
    const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
    ASSERT_NE(fs->create(root, str("full.bin"), FileSys::fsTypeFile), 0u);
    const u32 h = fs->open(str("/full.bin"), FileSys::fsTypeFile, true);
    // A cluster at a time until the runs leave the record, then one back.
    bool listed = false;
    while (!listed && size < kMiB) {
      ASSERT_TRUE(writeRange(*fs, h, size, size + 512));
      size += 512;
      extensionRecords(*fs, "full.bin", &listed);
    }
    ASSERT_TRUE(listed);
    size -= 512;
    ASSERT_EQ(fs->setSize(h, size), size);
    extensionRecords(*fs, "full.bin", &listed);
    EXPECT_FALSE(listed);
    {
      Ref<NtRecord> rec = NtRecord::open(fs->volume()->mftRef(), findRecord(*fs->volume()->mft(), "full.bin"));
      ASSERT_TRUE(rec);
      EXPECT_LT(rec->roomFor(ntfs::kAttrFileName, 9), 24 + 66 + 2 * longName.size());
    }
    ASSERT_EQ(fs->rename(root, str(longName), h), 1u);
    fs->close(h);
    fs->close(root);
    extensionRecords(*fs, longName, &listed);
    EXPECT_TRUE(listed);
    ASSERT_TRUE(freeEveryOther(bm, taken, true));
    ASSERT_TRUE(fs->flush());
  }
  ASSERT_TRUE(save(*dev, img));
  EXPECT_EQ(ntfsls(img, "/").count(longName), 1u);
  EXPECT_EQ(ntfsls(img, "/").count("full.bin"), 0u);
  EXPECT_EQ(catDiffers(img, inRoot(longName), size), "");
  // The tools find the new name, and only it, through the list.
  const std::string info = toolOutput("ntfsinfo -v -F " + testsupport::shellQuote(inRoot(longName)) + " " +
                                      testsupport::shellQuote(img));
  EXPECT_NE(info.find("'" + longName + "'"), std::string::npos) << info;
  EXPECT_EQ(info.find("full.bin"), std::string::npos) << info;
  const size_t first = info.find("Dumping attribute $FILE_NAME");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(info.find("Dumping attribute $FILE_NAME", first + 1), std::string::npos) << info;
  checkVolume(img);
}

// A write into a hole that runs out of clusters midway (its first part
// already on clusters taken for it): refused, every cluster taken is free
// again and the file reads as before.
TEST(NtFilesSpread, AFailedWriteIntoAHoleGivesItsClustersBack) {
  TempDir tmp;
  const std::string img = tmp.file("hole");
  ASSERT_TRUE(makeVolume(img, 8 * kMiB, 512, 512));
  Ref<MemBlockDev> dev = load(img, 512);
  ASSERT_TRUE(dev);
  const std::string sparse = testsupport::readFile(img + ".files/sparse.bin");
  ASSERT_EQ(sparse.size(), kMiB);
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
    ASSERT_TRUE(fs);
    NtClusterBitmap& bm = *fs->volume()->mft()->bitmap();
    // 400 single clusters free: the zeros up to the write take some of
    // them, the write itself then finds too few.
    const std::vector<NtExtent> taken = takeAllFree(bm);
    std::vector<u64> freed;
    for (const NtExtent& e : taken)
      for (u64 at = e.start; at < e.start + e.length && freed.size() < 400; at += 2) {
        ASSERT_TRUE(bm.markFree(at, 1));
        freed.push_back(at);
      }
    ASSERT_EQ(freed.size(), 400u);
    ASSERT_TRUE(fs->flush());
    const u64 used = bm.usedClusters();
    const u32 h = fs->open(str("/sparse.bin"), FileSys::fsTypeFile, true);
    ASSERT_NE(h, 0u);
    std::vector<u8> buf(400 * 512, 0x5A);
    EXPECT_EQ(fs->write(h, MemAddr::of(buf.data()), 64 * 1024, static_cast<u32>(buf.size())), 0u);
    EXPECT_EQ(bm.usedClusters(), used);
    for (u64 c : freed) EXPECT_TRUE(bm.isFree(c, 1)) << c;
    fs->close(h);
    EXPECT_TRUE(readAll(*fs, "/sparse.bin") == sparse);
    // What was held goes back.
    for (const NtExtent& e : taken) ASSERT_TRUE(bm.markFree(e.start, e.length));
    ASSERT_TRUE(fs->flush());
  }
  ASSERT_TRUE(save(*dev, img));
  EXPECT_TRUE(ntfscatFile(img, "/sparse.bin") == sparse);
  checkVolume(img);
}
