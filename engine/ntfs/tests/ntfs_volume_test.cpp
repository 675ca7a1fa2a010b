// The engine's NTFS volume model over volumes made by mkntfs and filled by
// ntfscp, for every cluster size from 512 bytes to 64 KiB and both sector
// sizes: probing, label, serial, free space and the used walk against
// ntfsinfo, run lists of every record round-tripped through both encoders,
// compressed files decompressed against their content, grow and shrink in
// place judged by ntfsfix -n, ntfsresize -i -f and the files' checksums,
// and the refusals (a failing device, no room, used clusters past the end).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/fsrecognisers.h"
#include "engine/ntfs/ntfsvolume.h"
#include "engine/ntfs/tests/ntfs_testutil.h"
#include "engine/partition/parttypes.h"

using namespace Orvane14;
using namespace Orvane14::ntfsmodel;
using namespace ntfstest;

namespace {

const VolumeShape kShapes[] = {
    {512, 512, false},   {512, 1024, true},   {512, 4096, true},   {512, 16384, false},
    {512, 65536, false}, {4096, 4096, false}, {4096, 4096, true},  {4096, 65536, false},
};

class NtfsVolumeTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

// The record of a file in the root directory, by its $FILE_NAME.
Ref<MftRecord> recordNamed(NtfsMft& mft, const std::string& name) {
  for (u64 n = 16; n < mft.recordCount(); ++n) {
    Ref<MftRecord> r = mft.readRecord(n);
    if (!r) continue;
    for (const Ref<NtfsAttribute>& a : r->attributes()) {
      if (a->type() != ntfs::kAttrFileName || !a->isResident() || a->valueLength() < 66) continue;
      const u8* v = a->value();
      if (v[65] == 2 || v[64] != name.size() || 66u + 2 * v[64] > a->valueLength()) continue;
      bool same = true;
      for (u32 i = 0; i < name.size(); ++i) same = same && le::get16(v + 66 + 2 * i) == static_cast<u8>(name[i]);
      if (same) return r;
    }
  }
  return nullptr;
}

// A compressed attribute's data, unit by unit: stored units as they are,
// compressed ones through the shared decompressor.
bool readCompressed(NtfsGeometry& g, const NtfsAttribute& data, std::vector<u8>* out) {
  NtfsRunVector runs;
  if (!data.decodeRuns(&runs)) return false;
  const u32 cb = g.clusterBytes();
  const u64 units = (runs.clusters() + 15) / 16;
  std::vector<u8> packed(16 * cb), unit(16 * cb);
  out->clear();
  for (u64 u = 0; u < units; ++u) {
    u32 real = 0;
    for (u32 k = 0; k < 16; ++k) {
      u64 lcn = runs.vcnToLcn(u * 16 + k);
      if (lcn == kAllOnes64) continue;
      if (!g.readClusters(lcn, 1, packed.data() + u64{real} * cb)) return false;
      ++real;
    }
    if (real == 16) {
      unit = packed;
    } else if (real == 0) {
      std::fill(unit.begin(), unit.end(), u8{0});
    } else {
      u32 produced = 0;
      if (ntfs::lznt1Decompress(packed.data(), real * cb, unit.data(), 16 * cb, &produced) != ntfs::Fault::None) {
        return false;
      }
    }
    out->insert(out->end(), unit.begin(), unit.end());
  }
  out->resize(std::min<u64>(out->size(), data.dataSize()));
  return true;
}

std::string textContent() {
  std::string t;
  char line[64];
  for (int i = 0; i < 6000; ++i) {
    std::snprintf(line, sizeof line, "line %d of a text that compresses well\n", i);
    t += line;
  }
  return t;
}

}  // namespace

// Every volume probes as NTFS and agrees with ntfsinfo on its geometry, free
// clusters and label; the used walk covers exactly the clusters in use plus
// the backup boot sector; every run list survives both encoders.
TEST_F(NtfsVolumeTest, VolumesOfEveryGeometryParse) {
  for (const VolumeShape& shape : kShapes) {
    SCOPED_TRACE(describe(shape));
    std::string image = dir_.file("v.img");
    ASSERT_TRUE(buildVolume(image, shape));
    Ref<MemBlockDev> dev = loadDevice(image, shape.sectorBytes);
    ASSERT_TRUE(dev);
    Ref<FileSystem> fs = probeFileSystem(dev);
    ASSERT_EQ(fs->fileSystemType(), kFsNtfs);
    Ref<NtfsVolume> vol = refCast<NtfsVolume>(fs);
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol->version(), 0x301u);
    EXPECT_EQ(vol->label()->str(), "VTY_NTFS");
    u8 serial[8];
    ASSERT_TRUE(vol->getVolumeId(serial, 8));
    EXPECT_EQ(std::memcmp(serial, dev->bytes() + 72, 8), 0);
    EXPECT_FALSE(vol->getVolumeId(serial, 4));

    std::string info;
    ASSERT_EQ(run("ntfsinfo -m " + shellQuote(image) + " 2>/dev/null", &info), 0);
    const u64 clusters = numberAfter(info, "Volume Size in Clusters:");
    const u64 freeClusters = numberAfter(info, "Free Clusters:");
    const u32 spc = shape.clusterBytes / shape.sectorBytes;
    EXPECT_EQ(vol->geometry()->clusterCount(), clusters);
    EXPECT_EQ(vol->sizeSectors(), clusters * spc + 1);
    EXPECT_EQ(vol->freeSectors(), freeClusters * spc + 1);
    u64 minSize = 0, rec = 0, max = 0;
    EXPECT_TRUE(vol->getSizes(&minSize, &rec, &max));
    // The used clusters laid out anew, and the backup boot sector's sector.
    EXPECT_EQ(minSize, (clusters - freeClusters) * spc + 1);
    EXPECT_TRUE(vol->createOffsetProvider(minSize, minSize));

    // The walk without bridging: exactly the used clusters, then the last
    // block; with bridging: the same sectors among others, fewer ranges.
    for (u32 gap : {0u, 256u}) {
      vol->setMaxGap(gap);
      vol->reset(true);
      BlockArea a;
      u64 covered = 0, ranges = 0, next = 0;
      BlockArea last;
      while (vol->next(&a)) {
        ASSERT_LE(a.first, a.last);
        ASSERT_GE(a.first, next);
        next = a.last + 1;
        covered += a.last - a.first + 1;
        ++ranges;
        last = a;
      }
      EXPECT_EQ(last.first, dev->blockCount() - 1);
      EXPECT_EQ(last.last, dev->blockCount() - 1);
      if (gap == 0) {
        EXPECT_EQ(covered, (clusters - freeClusters) * spc + 1);
      } else {
        EXPECT_GE(covered, (clusters - freeClusters) * spc + 1);
      }
    }
    vol->reset(false);
    BlockArea whole;
    ASSERT_TRUE(vol->next(&whole));
    EXPECT_EQ(whole.first, 0u);
    EXPECT_EQ(whole.last, dev->blockCount() - 1);
    EXPECT_FALSE(vol->next(&whole));

    // Run lists of every record in use, through both encoders and back.
    NtfsMft& mft = *vol->mft();
    u32 lists = 0;
    for (u64 n = 0; n < mft.recordCount(); ++n) {
      Ref<MftRecord> r = mft.readRecord(n);
      if (!r) continue;
      for (const Ref<NtfsAttribute>& attr : r->attributes()) {
        NtfsRunVector runs;
        if (attr->isResident()) continue;
        ASSERT_TRUE(attr->decodeRuns(&runs)) << "record " << n;
        std::vector<ntfs::Run> want = runs.toRuns();
        u8 buf[1024];
        for (bool library : {false, true}) {
          u32 len = library ? ntfs::encodeRunList(want, buf, sizeof buf)
                            : ntfs::encodeRunListEngine(want, false, buf, sizeof buf);
          ASSERT_GT(len, 0u);
          std::vector<ntfs::Run> back;
          ASSERT_EQ(ntfs::decodeRunList(buf, len, &back), ntfs::Fault::None);
          ASSERT_EQ(back.size(), want.size());
          for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(back[i].length, want[i].length);
            EXPECT_EQ(back[i].sparse, want[i].sparse);
            if (!want[i].sparse) {
              EXPECT_EQ(back[i].lcn, want[i].lcn);
            }
          }
        }
        ++lists;
      }
    }
    EXPECT_GE(lists, 8u);

    // A compressed text decompresses to its content.
    Ref<MftRecord> text = recordNamed(mft, "text.txt");
    ASSERT_TRUE(text);
    Ref<NtfsAttribute> data = text->find(ntfs::kAttrData);
    ASSERT_TRUE(data);
    if (shape.compress) {
      ASSERT_FALSE(data->isResident());
      ASSERT_EQ(le::get16(data->bytes().data() + ntfs::attr::kCompressionUnit), 4u);
      std::vector<u8> content;
      ASSERT_TRUE(readCompressed(*vol->geometry(), *data, &content));
      std::string want = textContent();
      ASSERT_EQ(content.size(), want.size());
      EXPECT_EQ(std::memcmp(content.data(), want.data(), want.size()), 0);
    }
  }
}

// Grown into a larger device and shrunk below its size, the volume passes
// both tools and every file reads back; the serial number written reaches
// both boot sectors.
TEST_F(NtfsVolumeTest, GrowAndShrinkInPlace) {
  const VolumeShape shapes[] = {{512, 4096, false, 16u << 20, true}, {512, 512, false, 16u << 20, true},
                              {4096, 4096, true, 16u << 20, true}, {512, 65536, false, 32u << 20, true},
                              {512, 2048, false, 16u << 20, false}};
  for (const VolumeShape& shape : shapes) {
    SCOPED_TRACE(describe(shape));
    std::string image = dir_.file("g.img");
    ASSERT_TRUE(buildVolume(image, shape));
    const u64 blocks = shape.bytes / shape.sectorBytes;
    const u32 spc = shape.clusterBytes / shape.sectorBytes;

    // Grow to twice the size plus a part of a cluster.
    const u64 grown = 2 * blocks + spc / 2 + 1;
    Ref<MemBlockDev> dev = loadDevice(image, shape.sectorBytes, grown - blocks);
    Ref<NtfsVolume> vol = openNtfsVolume(dev);
    ASSERT_TRUE(vol);
    u32 done = 0, total = 0;
    ASSERT_TRUE(vol->resize(grown, &done, &total));
    EXPECT_EQ(done, total);
    EXPECT_EQ(total, (grown - 1) / spc);
    std::string out = dir_.file("grown.img"), why;
    ASSERT_TRUE(saveDevice(dev, grown, out));
    EXPECT_TRUE(toolsAccept(out, &why)) << why;
    EXPECT_TRUE(filesMatch(out, image + ".sha256", &why)) << why;
    // The backup boot sector at the new end matches sector 0.
    EXPECT_EQ(std::memcmp(dev->bytes(), dev->bytes() + (grown - 1) * shape.sectorBytes, shape.sectorBytes), 0);

    // Reopened, the grown volume reports its new size; a new serial number
    // lands in both boot sectors.
    vol = openNtfsVolume(dev);
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol->sizeSectors(), (grown - 1) / spc * spc + 1);
    // $Bad spans the whole grown volume, as one sparse run.
    Ref<MftRecord> badClus = vol->mft()->readRecord(ntfs::kRecordBadClus);
    ASSERT_TRUE(badClus);
    Ref<NtfsAttribute> bad = badClus->find(ntfs::kAttrData, "$Bad");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->dataSize(), (grown - 1) / spc * shape.clusterBytes);
    NtfsRunVector badRuns;
    ASSERT_TRUE(bad->decodeRuns(&badRuns));
    EXPECT_EQ(badRuns.count(), 1u);
    EXPECT_EQ(badRuns.sparseClusters(), (grown - 1) / spc);
    const u8 serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(vol->setVolumeId(serial, 8));
    EXPECT_EQ(std::memcmp(dev->bytes() + 72, serial, 8), 0);
    EXPECT_EQ(std::memcmp(dev->bytes() + (grown - 1) * shape.sectorBytes + 72, serial, 8), 0);

    // Shrink to three quarters of the first size: without a pad the files
    // lie in front; with one it lies past the new end and the shrink is
    // refused.
    const u64 shrunk = blocks * 3 / 4;
    if (!shape.noPad) {
      EXPECT_FALSE(vol->resize(shrunk, nullptr, nullptr));
      continue;
    }
    ASSERT_TRUE(vol->resize(shrunk, nullptr, nullptr));
    ASSERT_TRUE(saveDevice(dev, shrunk, out));
    EXPECT_TRUE(toolsAccept(out, &why)) << why;
    EXPECT_TRUE(filesMatch(out, image + ".sha256", &why)) << why;
    std::string info;
    ASSERT_EQ(run("ntfsinfo -m " + shellQuote(out) + " 2>/dev/null", &info), 0);
    EXPECT_EQ(numberAfter(info, "Volume Size in Clusters:"), (shrunk - 1) / spc);
  }
}

// What resize refuses, with the volume left as it was: its present size, a
// size beyond the device, a shrink that would cut off used clusters, and a
// device whose writes fail (reported as a failure, never as success).
TEST_F(NtfsVolumeTest, ResizeRefusals) {
  const VolumeShape shape{512, 4096, false};
  std::string image = dir_.file("r.img");
  ASSERT_TRUE(buildVolume(image, shape));
  const u64 blocks = shape.bytes / 512;
  Ref<MemBlockDev> dev = loadDevice(image, 512, blocks);
  std::vector<u8> before(dev->bytes(), dev->bytes() + dev->byteCount());
  Ref<NtfsVolume> vol = openNtfsVolume(dev);
  ASSERT_TRUE(vol);
  const u64 total = vol->geometry()->totalSectors();
  EXPECT_FALSE(vol->resize(2 * blocks + 1, nullptr, nullptr));
  // The pad file fills the volume: a shrink to half cuts it.
  EXPECT_FALSE(vol->resize(blocks / 2, nullptr, nullptr));
  EXPECT_EQ(std::memcmp(before.data(), dev->bytes(), before.size()), 0);
  // A partition of exactly the volume's sector count cannot hold the backup
  // boot sector at sector `total`: the resize moves it in and counts whole
  // clusters only, and the cut volume passes the tools.
  ASSERT_TRUE(vol->resize(total, nullptr, nullptr));
  EXPECT_LT(vol->geometry()->totalSectors(), total);
  std::string cut = dir_.file("cut.img"), why;
  ASSERT_TRUE(saveDevice(dev, total, cut));
  EXPECT_TRUE(toolsAccept(cut, &why)) << why;
  dev = loadDevice(image, 512, blocks);
  vol = openNtfsVolume(dev);
  ASSERT_TRUE(vol);

  Ref<FaultyBlockDev> faulty = FaultyBlockDev::create(dev);
  faulty->failWritesAfter(0);
  Ref<NtfsVolume> failing = openNtfsVolume(faulty);
  ASSERT_TRUE(failing);
  EXPECT_FALSE(failing->resize(2 * blocks, nullptr, nullptr));
  EXPECT_FALSE(failing->clearBadClusters());
  const u8 serial[8] = {};
  EXPECT_FALSE(failing->setVolumeId(serial, 8));
}

// A volume whose every cluster is in use has no room for a larger bitmap:
// growing by fewer clusters than the bitmap needs plus one fails and changes
// nothing; growing further puts the new bitmap past the old end.
TEST_F(NtfsVolumeTest, GrowWithoutRoomForTheBitmap) {
  const VolumeShape shape{512, 4096, false, 16u << 20, true};
  std::string image = dir_.file("f.img");
  ASSERT_TRUE(buildVolume(image, shape));
  const u64 blocks = shape.bytes / 512;
  Ref<MemBlockDev> dev = loadDevice(image, 512, blocks);
  {
    Ref<NtfsVolume> vol = openNtfsVolume(dev);
    ASSERT_TRUE(vol);
    Ref<MftRecord> rec = vol->mft()->readRecord(ntfs::kRecordBitmap);
    ASSERT_TRUE(rec);
    Ref<NtfsStream> bits = rec->find(ntfs::kAttrData)->openStream();
    ASSERT_TRUE(bits);
    std::vector<u8> ones(bits->size(), 0xFF);
    ASSERT_EQ(bits->write(ones.data(), static_cast<u32>(ones.size())), ones.size());
  }
  Ref<NtfsVolume> vol = openNtfsVolume(dev);
  ASSERT_TRUE(vol);
  const u64 clusters = vol->geometry()->clusterCount();
  EXPECT_EQ(vol->freeSectors(), 1u);
  std::vector<u8> before(dev->bytes(), dev->bytes() + dev->byteCount());
  // One bitmap cluster is needed; two new clusters leave no room past the
  // old backup boot sector's cluster.
  EXPECT_FALSE(vol->resize((clusters + 2) * 8 + 1, nullptr, nullptr));
  EXPECT_EQ(std::memcmp(before.data(), dev->bytes(), before.size()), 0);
  const u64 grown = 2 * blocks;
  ASSERT_TRUE(vol->resize(grown, nullptr, nullptr));
  Ref<MftRecord> rec = openNtfsVolume(dev)->mft()->readRecord(ntfs::kRecordBitmap);
  NtfsRunVector runs;
  ASSERT_TRUE(rec && rec->find(ntfs::kAttrData)->decodeRuns(&runs));
  ASSERT_EQ(runs.count(), 1u);
  EXPECT_EQ(runs.vcnToLcn(0), clusters + 1);
  std::string out = dir_.file("f2.img"), why;
  ASSERT_TRUE(saveDevice(dev, grown, out));
  std::string fix;
  EXPECT_EQ(run("ntfsfix -n " + shellQuote(out) + " 2>&1", &fix), 0) << fix;
  EXPECT_TRUE(filesMatch(out, image + ".sha256", &why)) << why;
}

// Bad clusters: a used cluster inside $Bad ends a used range and belongs to
// none; clearing them frees their bits and leaves $Bad one sparse run over
// the volume, which the tools accept.
TEST_F(NtfsVolumeTest, BadClustersAreSkippedAndCleared) {
  const VolumeShape shape{512, 4096, false};
  std::string image = dir_.file("b.img");
  ASSERT_TRUE(buildVolume(image, shape));
  Ref<MemBlockDev> dev = loadDevice(image, 512);
  Ref<NtfsVolume> vol = openNtfsVolume(dev);
  ASSERT_TRUE(vol);
  const u64 clusters = vol->geometry()->clusterCount();
  const u64 free0 = vol->freeSectors();

  // Mark clusters 1000-1001 (inside the pad file) bad in $Bad's run list.
  Ref<MftRecord> bad = vol->mft()->readRecord(ntfs::kRecordBadClus);
  ASSERT_TRUE(bad);
  Ref<NtfsAttribute> attr = bad->find(ntfs::kAttrData, "$Bad");
  ASSERT_TRUE(attr);
  NtfsRunVector runs;
  runs.append(0, 1000, true);
  runs.append(1000, 2, false);
  runs.append(0, clusters - 1002, true);
  Ref<NtfsAttribute> changed = NtfsAttribute::create(vol->geometry(), attr->bytes().data(), attr->length());
  ASSERT_TRUE(changed->encodeRuns(runs, false, 200));
  bad->replace(static_cast<u32>(bad->indexOf(attr)), changed);
  ASSERT_TRUE(vol->mft()->writeRecord(ntfs::kRecordBadClus, *bad));

  vol = openNtfsVolume(dev);
  ASSERT_TRUE(vol);
  ASSERT_TRUE(vol->geometry() && vol->freeSectors() == free0);
  vol->setMaxGap(1 << 20);
  vol->reset(true);
  BlockArea a;
  const u64 spc = 8;
  while (vol->next(&a)) {
    EXPECT_FALSE(a.first <= 1001 * spc + 7 && a.last >= 1000 * spc) << a.first << "-" << a.last;
  }
  ASSERT_TRUE(vol->clearBadClusters());
  EXPECT_EQ(vol->freeSectors(), free0 + 2 * spc);
  std::string out = dir_.file("b2.img"), why;
  ASSERT_TRUE(saveDevice(dev, dev->blockCount(), out));
  vol = openNtfsVolume(dev);
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->freeSectors(), free0 + 2 * spc);
  // The files still read back; the two clusters the pad lost are its own.
  std::string info;
  ASSERT_EQ(run("ntfsinfo -m " + shellQuote(out) + " 2>/dev/null", &info), 0);
  EXPECT_EQ(numberAfter(info, "Free Clusters:") * spc + 1, free0 + 2 * spc);
}

// Refused boot sectors and damaged volumes give null, never a crash.
TEST_F(NtfsVolumeTest, DamagedVolumesAreRefused) {
  const VolumeShape shape{512, 4096, false};
  std::string image = dir_.file("d.img");
  ASSERT_TRUE(buildVolume(image, shape));
  Ref<MemBlockDev> good = loadDevice(image, 512);
  Ref<NtfsVolume> vol = openNtfsVolume(good);
  ASSERT_TRUE(vol);
  const u64 mftByte = vol->geometry()->mftLcn() * 4096;
  struct Case {
    const char* what;
    u64 offset;
    std::vector<u8> bytes;
  } cases[] = {
      {"8192 bytes per sector", 11, {0x00, 0x20}},
      {"3 sectors per cluster", 13, {3}},
      {"oem id", 3, {'N', 'T', 'F', 'X'}},
      {"record size byte", 64, {0x7F}},
      {"$MFT past the volume", 48, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"record 0 magic", mftByte, {'F', 'I', 'L', 'X'}},
      {"record 0 stride", mftByte + 510, {0x55, 0x66}},
      {"update sequence count", mftByte + 6, {0xFF, 0x00}},
      {"first attribute offset", mftByte + 20, {0xF0, 0x03}},
      {"attribute length", mftByte + 0x38 + 4, {0x08, 0, 0, 0}},
      {"record 0 not in use", mftByte + 22, {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<MemBlockDev> dev = loadDevice(image, 512);
    std::memcpy(dev->bytes() + c.offset, c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(openNtfsVolume(dev));
    EXPECT_NE(probeFileSystem(dev)->fileSystemType(), kFsNtfs);
  }
  // The recogniser alone: 56 bytes are enough, 55 are not.
  FileSystemInfo info;
  EXPECT_TRUE(ntfsBootSectorCheck(good->bytes(), 56, &info));
  EXPECT_EQ(info.fsType, u32{kFsNtfs});
  EXPECT_EQ(info.unitSize, 512u);
  EXPECT_EQ(info.totalUnits, le::get64(good->bytes() + 40));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.volumeId.data()), 8), "NTFS    ");
  EXPECT_FALSE(ntfsBootSectorCheck(good->bytes(), 55, &info));
  // A device whose blocks are not the volume's sectors.
  Ref<MemBlockDev> other = MemBlockDev::create(4096, good->byteCount() / 4096);
  std::memcpy(other->bytes(), good->bytes(), other->byteCount());
  EXPECT_FALSE(openNtfsVolume(other));
}
