// Mounting, attribute data, the cluster bitmap and the record cache on
// volumes made by mkntfs and filled by ntfscp/ntfstruncate, judged by
// ntfscat, ntfsfix -n and ntfsresize -i.
#include <algorithm>
#include <cstdio>
#include <random>

#include "ntfscore/tests/ntvol_testutil.h"

using namespace Orvane14;
using namespace nttest;
using testsupport::TempDir;

namespace {

// The expected bytes come from the host copy in the directory named after the image plus ".files",
// so an image and its copies must stay side by side.
std::string hostFile(const std::string& img, const std::string& name) {
  return testsupport::readFile(img + ".files/" + name);
}

// The $DATA of a file read through the attribute layer.
std::string readData(NtMft& mft, const std::string& name) {
  // Record 0 is the $MFT itself, so a result of 0 can stand for "not found". The marker strings
  // make a failed lookup show up as a content mismatch.
  const u32 n = findRecord(mft, name);
  if (!n) return "<no record>";
  Ref<NtRecord> rec = NtRecord::open(Ref<NtMft>(&mft), n);
  Ref<NtAttribute> data = rec ? rec->attribute(ntfs::kAttrData) : nullptr;
  if (!data) return "<no data>";
  std::string out(data->dataSize(), '\0');
  const u64 got = data->readBytes(0, out.size(), reinterpret_cast<u8*>(out.data()));
  // A short read must shorten the string; otherwise the zero fill could pass for file data, above
  // all in a sparse file.
  out.resize(got);
  return out;
}

// The exit status is ignored and stderr dropped: a failing tool shows up as missing or short
// output in the caller's comparison. `name` goes to the shell unquoted, so it must be a plain
// word.
std::string ntfscat(const std::string& img, const std::string& name) {
  std::string out;
  testsupport::run(tools() + "ntfscat " + testsupport::shellQuote(img) + " " + name + " 2>/dev/null", &out);
  return out;
}

// With -n the tool writes nothing to the image. Both the exit status and the success message are
// required.
bool ntfsfixClean(const std::string& img) {
  std::string out;
  return testsupport::run(tools() + "ntfsfix -n " + testsupport::shellQuote(img) + " 2>&1", &out) == 0 &&
         out.find("processed successfully") != std::string::npos;
}

// -i only reports, so the image keeps its size. On failure the tool's output goes into the test
// log, since the bool alone would not say what it objected to.
bool ntfsresizeClean(const std::string& img) {
  std::string out;
  const int rc = testsupport::run(tools() + "ntfsresize -i -f " + testsupport::shellQuote(img) + " 2>&1", &out);
  if (rc != 0) ADD_FAILURE() << out;
  return rc == 0;
}

// Writes `bytes` over the file's data at `offset` through the attribute
// layer and puts the attribute back into its record.
bool writeData(const Ref<NtMft>& mft, const std::string& name, u64 offset, const std::string& bytes) {
  Ref<NtRecord> rec = NtRecord::open(mft, findRecord(*mft, name));
  Ref<NtAttribute> data = rec ? rec->attribute(ntfs::kAttrData) : nullptr;
  if (!data) return false;
  if (data->writeBytes(offset, bytes.size(), reinterpret_cast<const u8*>(bytes.data())) != bytes.size()) return false;
  // Resident data, or a run list changed by filling a hole, lives in the attribute's own bytes.
  // Without setAttribute and write the record would go on describing the old state.
  const auto& b = data->bytes();
  return rec->setAttribute(ntfs::kAttrData, b.data(), static_cast<u32>(b.size())) && rec->write();
}

// The fixed seed makes every run use the same bytes, so a failure can be repeated. Such data also
// does not compress, which the compression test relies on.
std::string randomBytes(size_t n, u32 seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

}  // namespace

TEST(NtVolumeMount, VolumesOfEveryGeometryMountAndReadBack) {
  struct Case {
    u32 sector, cluster;
  } cases[] = {{512, 512}, {512, 4096}, {512, 65536}, {4096, 4096}, {4096, 65536}, {512, 2048}};
  TempDir tmp;
  for (const Case& c : cases) {
    char tag[40];
    std::snprintf(tag, sizeof tag, "v%u_%u", c.sector, c.cluster);
    SCOPED_TRACE(tag);
    const std::string img = tmp.file(tag);
    ASSERT_TRUE(makeVolume(img, 24u << 20, c.sector, c.cluster));
    Ref<MemBlockDev> dev = load(img, c.sector);
    // The snapshot is taken before the mount and compared after the inner block has released it,
    // so a write made during teardown would be caught too.
    const std::string before(reinterpret_cast<char*>(dev->bytes()), dev->byteCount());
    {
      Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, false);
      ASSERT_TRUE(fs);
      EXPECT_FALSE(fs->isDirty());
      EXPECT_EQ(fs->label()->str(), "VTYC");
      EXPECT_GT(fs->usedClusters(), 0u);
      // For example, 65536-byte clusters are 128 sectors of 512 bytes but 16 sectors of 4096
      // bytes.
      EXPECT_EQ(fs->volume()->sectorsPerCluster() * fs->volume()->bytesPerSector(), c.cluster);
      NtMft& mft = *fs->volume()->mft();
      for (const char* name : {"plain.bin", "tiny.txt", "text.txt", "sparse.bin"})
        EXPECT_TRUE(readData(mft, name) == hostFile(img, name)) << name;
      // Nothing of a read-only mount reaches the device.
      std::vector<u8> rec(mft.context().recordBytes);
      // The record is handed back unchanged, so the refusal that follows depends on the mount mode
      // and not on the contents.
      ASSERT_TRUE(mft.readRecord(5, rec.data()));
      EXPECT_FALSE(mft.writeRecord(5, rec.data()));
      // 0 is the failure value here, as with findRecord.
      EXPECT_EQ(mft.allocateRecord(), 0u);
      EXPECT_EQ(mft.bitmap()->allocate(1, false).length, 1u);  // in memory only
      EXPECT_FALSE(fs->flush());
    }
    EXPECT_TRUE(std::memcmp(before.data(), dev->bytes(), before.size()) == 0);
  }
}

TEST(NtVolumeMount, OtherAndDamagedDevicesGiveNull) {
  TempDir tmp;
  const std::string img = tmp.file("v"), fat = tmp.file("fat");
  ASSERT_TRUE(makeVolume(img, 8u << 20, 512, 4096));
  // The shell reads this as (truncate && mkfs.fat -C) || mkfs.fat. -C wants to create the file
  // itself and refuses one that exists, so the last command formats the file truncate made.
  ASSERT_EQ(testsupport::run(tools() + "truncate -s 8M " + fat + " && mkfs.fat -C -F 16 " + fat + " 8192 >/dev/null 2>&1 || mkfs.fat " + fat + " >/dev/null"), 0);
  EXPECT_FALSE(NTFileSystem::mountVolume(load(fat, 512), false));
  EXPECT_FALSE(NTFileSystem::mountVolume(MemBlockDev::create(512, 16384), false));
  // Boot-sector and record damage, one field per row.
  struct Case {
    const char* what;
    // Byte offset in the boot sector, where `bytes` replaces the little-endian field. 8 MiB is
    // 16384 (0x4000) sectors, so 01 40 at offset 40 claims 16385, one too many; 08 02 at offset 11
    // is 0x0208, or 520.
    u32 offset;
    std::vector<u8> bytes;
    bool mounts;
  } cases[] = {
      {"sound", 0, {}, true},
      {"520 bytes per sector", 11, {0x08, 0x02}, false},
      {"sectors beyond the device", 40, {0x01, 0x40, 0x00, 0x00}, false},
      {"sectors equal to the device", 40, {0x00, 0x40 - 1 + 1, 0, 0}, true},
      {"MFT at cluster 0", 48, {0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"MFT beyond the volume", 48, {0, 0, 0, 1, 0, 0, 0, 0}, false},
      {"record size 3 clusters", 64, {3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a fresh copy of the image, so damage from one row cannot decide the
    // next.
    Ref<MemBlockDev> dev = load(img, 512);
    // The tools write total sectors as the device size minus one.
    if (c.offset == 40 && c.mounts) {
      // This writes 16384, the same value the row's bytes spell, and marks the boundary: a total
      // equal to the device size mounts, one sector more does not.
      le::put64(dev->bytes() + 40, dev->blockCount());
    } else {
      for (size_t i = 0; i < c.bytes.size(); ++i) dev->bytes()[c.offset + i] = c.bytes[i];
    }
    EXPECT_EQ(bool(NTFileSystem::mountVolume(dev, false)), c.mounts);
  }
  // A torn $MFT record (a stride end that differs from its number).
  Ref<MemBlockDev> dev = load(img, 512);
  // Offset 48 holds the cluster number of the $MFT; 8 sectors of 512 bytes make the 4096-byte
  // cluster, so the product is a byte offset.
  const u64 mft = le::get64(dev->bytes() + 48) * 8 * 512;
  // Bytes 510 and 511 end the first 512-byte stride and must match the record's update sequence
  // number. Flipping one of them is enough to break the match.
  dev->bytes()[mft + 510] ^= 0xFF;
  EXPECT_FALSE(NTFileSystem::mountVolume(dev, false));
}

TEST(NtVolumeMount, PendingWorkRefusesOnlyAWritableMount) {
  TempDir tmp;
  const std::string img = tmp.file("v");
  ASSERT_TRUE(makeVolume(img, 8u << 20, 512, 4096));
  Ref<MemBlockDev> dev = load(img, 512);
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
    ASSERT_TRUE(fs);
    Ref<NtRecord> vol = NtRecord::open(fs->volume()->mftRef(), ntfs::kRecordVolume);
    ntfs::AttributeRef a;
    ASSERT_TRUE(vol && vol->find(ntfs::kAttrVolumeInformation, 0, &a));
    // The value of $VOLUME_INFORMATION starts with eight reserved bytes and two version bytes,
    // which puts the 16-bit flags at offset 10. Bit 0 is the dirty flag, and the OR keeps the
    // others.
    u8* flags = vol->data() + a.offset + a.valueOffset + 10;
    le::put16(flags, le::get16(flags) | 1);
    ASSERT_TRUE(vol->write());
    // The flush must come before the block ends, because both mounts below read the flag back from
    // `dev`.
    ASSERT_TRUE(fs->flush());
  }
  EXPECT_FALSE(NTFileSystem::mountVolume(dev, true));
  Ref<NTFileSystem> ro = NTFileSystem::mountVolume(dev, false);
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->isDirty());
  // A $LogFile with a client still in use.
  Ref<MemBlockDev> dev2 = load(img, 512);
  Ref<NTFileSystem> fs2 = NTFileSystem::mountVolume(dev2, false);
  ASSERT_TRUE(fs2);
  Ref<NtRecord> log = NtRecord::open(fs2->volume()->mftRef(), 2);
  Ref<NtAttribute> data = log->attribute(ntfs::kAttrData);
  ASSERT_TRUE(data && !data->resident());
  // The first cluster of the log is noted while the mount exists; the mount is then released
  // before its device is changed underneath it.
  const u64 lcn = data->runList()->runs()[0].lcn;
  fs2 = nullptr;
  // A restart page as Windows leaves it: update sequence over 512-byte
  // strides, the restart area at 0x30 with its client-in-use list and
  // flags; a fresh volume's $LogFile is all 0xFF instead.
  u8* page = dev2->bytes() + lcn * 4096;
  std::memset(page, 0, 4096);
  std::memcpy(page, "RSTR", 4);
  // The update sequence array starts at 0x1E and has 9 words: the number itself and one for each
  // of the eight 512-byte strides in 4096 bytes. Its 18 bytes end at 0x30, right where the restart
  // area begins.
  le::put16(page + 4, 0x1E);
  le::put16(page + 6, 9);
  le::put16(page + 0x1E, 1);
  // The last word of each stride, at 510, 1022 and so on up to 4094, carries sequence number 1.
  // The saved words in the array stay 0 from the memset.
  for (u32 i = 1; i <= 8; ++i) le::put16(page + i * 512 - 2, 1);
  le::put32(page + 16, 4096);
  le::put32(page + 20, 4096);
  le::put16(page + 24, 0x30);
  struct Case {
    // An in-use list head of 0 names client 0, while 0xFFFF means an empty list. Flag value 2
    // marks a cleanly closed log, so it permits writing even with a client listed.
    u16 inUse, flags;
    bool writable;
  } cases[] = {{0, 0, false}, {0, 2, true}, {0xFFFF, 0, true}};
  for (const Case& c : cases) {
    // These two words land at 0x3C and 0x3E, clear of the stride ends, so the page's update
    // sequence stays valid from case to case.
    le::put16(page + 0x30 + 12, c.inUse);
    le::put16(page + 0x30 + 14, c.flags);
    EXPECT_EQ(bool(NTFileSystem::mountVolume(dev2, true)), c.writable) << c.inUse << " " << c.flags;
    EXPECT_TRUE(NTFileSystem::mountVolume(dev2, false));
  }
  // A hibernated Windows: hiberfil.sys in the root starting with "hibr".
  const std::string hib = tmp.file("hib");
  // 5004 bytes cannot fit in a 1024-byte record, so the data gets clusters of its own and has a
  // first run to patch below.
  ASSERT_TRUE(testsupport::writeFile(hib, "hibr" + std::string(5000, 'h')));
  ASSERT_EQ(testsupport::run(tools() + "ntfscp -q " + img + " " + hib + " hiberfil.sys"), 0);
  // The dirty flag and the restart page were changed only in memory and never saved to the image,
  // so the hibernation file is what makes this mount fail.
  EXPECT_FALSE(NTFileSystem::mountVolume(load(img, 512), true));
  Ref<MemBlockDev> hdev = load(img, 512);
  {
    Ref<NTFileSystem> hfs = NTFileSystem::mountVolume(hdev, false);
    ASSERT_TRUE(hfs);
    Ref<NtMft> mft = hfs->volume()->mftRef();
    Ref<NtRecord> rec = NtRecord::open(mft, findRecord(*mft, "hiberfil.sys"));
    Ref<NtAttribute> d = rec ? rec->attribute(ntfs::kAttrData) : nullptr;
    ASSERT_TRUE(d && !d->resident());
    // Resumed: the image's signature is gone (as Windows leaves it).
    std::memset(hdev->bytes() + d->runList()->runs()[0].lcn * 4096, 0, 4);
  }
  EXPECT_TRUE(NTFileSystem::mountVolume(hdev, true));
}

TEST(NtAttributeData, WritesReadBackWithTheFieldsTools) {
  struct Case {
    u32 sector, cluster;
    const char* mode;
  } cases[] = {{512, 4096, ""}, {512, 512, ""}, {4096, 4096, ""}, {512, 4096, "compress"}, {512, 2048, "compress"}};
  TempDir tmp;
  for (const Case& c : cases) {
    char name[40];
    std::snprintf(name, sizeof name, "w%u_%u%s", c.sector, c.cluster, c.mode);
    SCOPED_TRACE(name);
    const std::string img = tmp.file(name);
    ASSERT_TRUE(makeVolume(img, 16u << 20, c.sector, c.cluster, c.mode));
    Ref<MemBlockDev> dev = load(img, c.sector);
    // The host copies are patched in step with the volume and become the expected contents for
    // both the attribute layer and ntfscat.
    std::string plain = hostFile(img, "plain.bin"), text = hostFile(img, "text.txt"),
                sparse = hostFile(img, "sparse.bin");
    const bool compressed = std::string(c.mode) == "compress";
    {
      Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
      ASSERT_TRUE(fs);
      Ref<NtMft> mft = fs->volume()->mftRef();
      const u64 usedBefore = fs->usedClusters();
      // Unaligned writes across cluster ends, into a compressed file, and
      // into the hole of a sparse file (which must be given clusters).
      const std::string a = randomBytes(c.cluster + 7, 1);
      ASSERT_TRUE(writeData(mft, "plain.bin", 5, a));
      plain.replace(5, a.size(), a);
      // The range 1000 to 71000 crosses the end of a 16-cluster compression unit, which is 65536
      // bytes with 4096-byte clusters and 32768 with 2048-byte ones.
      const std::string t = compressed ? std::string(70000, 'z') : randomBytes(3000, 2);
      ASSERT_TRUE(writeData(mft, "text.txt", 1000, t));
      text.replace(1000, t.size(), t);
      if (!compressed) {
        const std::string s = randomBytes(10000, 3);
        ASSERT_TRUE(writeData(mft, "sparse.bin", 700000, s));
        sparse.replace(700000, s.size(), s);
        EXPECT_GT(fs->usedClusters(), usedBefore);
      }
      // These reads open the records again before the flush, so they check the live mount; ntfscat
      // later checks what reached the image.
      EXPECT_TRUE(readData(*mft, "plain.bin") == plain);
      EXPECT_TRUE(readData(*mft, "text.txt") == text);
      ASSERT_TRUE(fs->flush());
    }
    // The image is saved only after the mount is gone, so the tools see the final state of the
    // device.
    ASSERT_TRUE(save(*dev, img));
    EXPECT_TRUE(ntfscat(img, "plain.bin") == plain);
    EXPECT_TRUE(ntfscat(img, "text.txt") == text);
    if (!compressed) {
      EXPECT_TRUE(ntfscat(img, "sparse.bin") == sparse);
    }
    EXPECT_TRUE(ntfsfixClean(img));
    EXPECT_TRUE(ntfsresizeClean(img));
  }
}

TEST(NtAttributeData, CompressionUnitsRoundTrip) {
  NtVolumeContext ctx;
  ctx.sectorsPerCluster = 1;
  ctx.bytesPerSector = 512;  // 8 KiB units: compressUnit must stay inside its buffer
  ctx.totalClusters = 1000;
  Ref<NtRunList> runs = NtRunList::create(ctx, true, nullptr, 0);
  struct Case {
    const char* what;
    std::string data;
    // The expected result of compressUnit, out of the unit's 16 clusters. 16 means no saving, in
    // which case the buffer must come back unchanged.
    u32 clusters;
  } cases[] = {
      {"equal bytes", std::string(8192, 'a'), 1},
      {"random", randomBytes(8192, 9), 16},
      {"text", std::string(8192, 'x').replace(100, 39, "a few words in the middle of the unit.."), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> unit(c.data.begin(), c.data.end());
    // Compression works in place: the packed form replaces the front of the buffer, which is why
    // the original is kept in `c.data`.
    EXPECT_EQ(runs->compressUnit(unit.data()), c.clusters);
    if (c.clusters == 16) {
      EXPECT_EQ(std::memcmp(unit.data(), c.data.data(), unit.size()), 0);
      continue;
    }
    // Stale bytes after the compressed data must not show in the output.
    std::fill(unit.begin() + 512 * c.clusters, unit.end(), 0x5A);
    EXPECT_EQ(runs->decompressUnit(unit.data()), 16u);
    EXPECT_EQ(std::memcmp(unit.data(), c.data.data(), unit.size()), 0);
  }
  // A unit of equal bytes: header, a flag byte, three literals and one
  // token of displacement 3 and length 4093 per 4 KiB chunk.
  std::vector<u8> unit(8192, 'q');
  runs->compressUnit(unit.data());
  // The chunk header's low 12 bits hold the chunk's total size minus 3. One flag byte, three
  // literals and a two-byte token plus the header make 8 bytes, so the header is 0xB005.
  EXPECT_EQ(le::get16(unit.data()), 0xB000 | (1 + 3 + 2 - 1));
  // Flag bits run from the lowest up, and a set bit means a token. 0x08 therefore says three
  // literals, then one token.
  EXPECT_EQ(unit[2], 0x08);
  // The token follows the 2-byte header, flag byte and three literals, at offset 6. So near the
  // chunk's start displacement gets 4 bits and length 12, giving 0x2FFA; 3 + 4093 bytes fill the
  // 4096-byte chunk.
  EXPECT_EQ(le::get16(unit.data() + 6), ((3 - 1) << 12) | (4093 - 3));
}

TEST(NtMftRecords, GrowthAllocationAndTheCache) {
  TempDir tmp;
  const std::string img = tmp.file("m");
  ASSERT_TRUE(makeVolume(img, 16u << 20, 512, 4096));
  Ref<MemBlockDev> dev = load(img, 512);
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
    ASSERT_TRUE(fs);
    Ref<NtMft> mft = fs->volume()->mftRef();
    const u64 before = mft->recordCount();
    std::vector<u32> made;
    for (u32 i = 0; i < 40; ++i) {
      Ref<NtRecord> r = NtRecord::createNew(mft);
      ASSERT_TRUE(r);
      // Low record numbers belong to NTFS's own metadata files, so new records must start at 24 or
      // later.
      ASSERT_GE(r->number(), 24u);
      if (i == 0) {
        // 1024-byte records protect two 512-byte strides.
        EXPECT_EQ(le::get16(r->data() + 6), 3);
        // The 0x30-byte header and three update sequence words end at 0x36, rounded up to 0x38 for
        // the first attribute. An empty record holds just the 8-byte end marker there, so 0x40
        // bytes are in use.
        EXPECT_EQ(le::get16(r->data() + 20), 0x38);
        EXPECT_EQ(le::get32(r->data() + 24), 0x40u);
      }
      // A file reference keeps the sequence number in its top 16 bits and the record number in the
      // low 48.
      EXPECT_EQ(r->reference() >> 48, r->sequence());
      ASSERT_TRUE(r->write());
      made.push_back(r->number());
    }
    EXPECT_GT(mft->recordCount(), before);
    // Freed again: the records go back to the bitmap with a new sequence.
    for (u32 n : made) {
      Ref<NtRecord> r = NtRecord::open(mft, n);
      ASSERT_TRUE(r);
      // The sequence is noted before freeRecord receives the record's bytes. The step to seq + 1
      // makes references to the old file recognisably stale.
      const u16 seq = r->sequence();
      ASSERT_TRUE(mft->freeRecord(n, r->data()));
      std::vector<u8> back(mft->context().recordBytes);
      ASSERT_TRUE(mft->readRecord(n, back.data()));
      EXPECT_EQ(le::get16(back.data() + 16), static_cast<u16>(seq + 1));
    }
    // The cache keeps 128 records, the oldest goes first.
    std::vector<u8> rec(mft->context().recordBytes);
    // 129 reads are one more than the limit, so at least one eviction is needed if the volume has
    // that many records.
    for (u32 n = 0; n < 129 && n < mft->recordCount(); ++n) mft->readRecord(n, rec.data());
    EXPECT_LE(mft->cachedRecords(), NtMft::kCacheLimit);
    ASSERT_TRUE(fs->flush());
  }
  ASSERT_TRUE(save(*dev, img));
  EXPECT_TRUE(ntfsfixClean(img));
  EXPECT_TRUE(ntfsresizeClean(img));
  EXPECT_TRUE(ntfscat(img, "plain.bin") == hostFile(img, "plain.bin"));
}

TEST(NtMftRecords, AFailedWriteKeepsTheChange) {
  TempDir tmp;
  const std::string img = tmp.file("f");
  ASSERT_TRUE(makeVolume(img, 8u << 20, 512, 4096));
  Ref<MemBlockDev> mem = load(img, 512);
  // The faulty device passes its transfers on to `mem`, so the image is saved from `mem` at the
  // end.
  Ref<FaultyBlockDev> dev = FaultyBlockDev::create(mem);
  Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
  ASSERT_TRUE(fs);
  Ref<NtMft> mft = fs->volume()->mftRef();
  const u32 n = findRecord(*mft, "plain.bin");
  std::vector<u8> rec(mft->context().recordBytes);
  ASSERT_TRUE(mft->readRecord(n, rec.data()));
  le::put16(rec.data() + 18, 7);  // link count, as a visible change
  // The write is accepted here while the device still works; the failure has to strike at the
  // flush, when the record goes out.
  ASSERT_TRUE(mft->writeRecord(n, rec.data()));
  dev->failWrites(0, mem->blockCount() - 1);
  EXPECT_FALSE(fs->flush());
  // Reads of many other records push it towards eviction: it stays.
  for (u32 i = 0; i < mft->recordCount() && i < 200; ++i) mft->readRecord(i, rec.data());
  EXPECT_TRUE(mft->isCached(n));
  dev->heal();
  // The record is not written again before this flush, so link count 7 can reach the image only if
  // the failed flush kept it pending.
  EXPECT_TRUE(fs->flush());
  fs = nullptr;
  ASSERT_TRUE(save(*mem, img));
  EXPECT_TRUE(ntfsfixClean(img));
  Ref<NTFileSystem> again = NTFileSystem::mountVolume(load(img, 512), false);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->volume()->mft()->readRecord(n, rec.data()));
  EXPECT_EQ(le::get16(rec.data() + 18), 7);
}

TEST(NtClusterBitmap, AllocationKeepsTheZoneAndRunsOut) {
  TempDir tmp;
  const std::string img = tmp.file("b");
  ASSERT_TRUE(makeVolume(img, 8u << 20, 512, 4096));
  Ref<MemBlockDev> dev = load(img, 512);
  Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
  ASSERT_TRUE(fs);
  NtClusterBitmap& bm = *fs->volume()->mft()->bitmap();
  const u64 used = bm.usedClusters();
  const NtExtent a = bm.allocate(10, false);
  ASSERT_EQ(a.length, 10u);
  // The extent must lie wholly before the zone or wholly after it; zoneEnd is exclusive.
  EXPECT_TRUE(a.start + a.length <= bm.zoneStart() || a.start >= bm.zoneEnd());
  EXPECT_FALSE(bm.isFree(a.start, 10));
  EXPECT_EQ(bm.usedClusters(), used + 10);
  EXPECT_TRUE(bm.markFree(a.start, 10));
  EXPECT_TRUE(bm.isFree(a.start, 10));
  // The range starts on the last cluster and runs one past the end, so all of it is refused.
  EXPECT_FALSE(bm.markUsed(bm.totalClusters() - 1, 2));
  // Taking everything: the zone is given up last, then nothing is left.
  u64 got = 0;
  for (NtExtent e; (e = bm.allocate(1000, false)).length;) got += e.length;
  // The first ten clusters were given back, so `used` is still the right starting point for the
  // sum.
  EXPECT_EQ(got + used, bm.usedClusters());  // padding bits of the last word count as used
  EXPECT_GE(bm.usedClusters(), bm.totalClusters());
  EXPECT_EQ(bm.allocate(1, true).length, 0u);
}

TEST(NtMftRecords, GrowthOnAFullVolumeFailsCleanly) {
  TempDir tmp;
  const std::string img = tmp.file("full");
  ASSERT_TRUE(makeVolume(img, 8u << 20, 512, 4096));
  Ref<MemBlockDev> dev = load(img, 512);
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
    ASSERT_TRUE(fs);
    Ref<NtMft> mft = fs->volume()->mftRef();
    NtClusterBitmap& bm = *mft->bitmap();
    std::vector<NtExtent> taken;
    // The request exceeds the volume's 2048 clusters, so each call can return only a part; the
    // extents are kept to be given back later.
    for (NtExtent e; (e = bm.allocate(1u << 20, false)).length;) taken.push_back(e);
    const u64 used = bm.usedClusters();
    // Records come from the $MFT's clusters already allocated, then it
    // cannot grow: no cluster is kept by the failed growth.
    u32 made = 0;
    while (made < 10000 && NtRecord::createNew(mft)) ++made;
    // The cap of 10000 keeps the loop finite; staying below it proves that createNew failed.
    EXPECT_LT(made, 10000u);
    // A failed growth must not leave the record count and the size of the $MFT's data disagreeing.
    EXPECT_EQ(mft->recordCount() * mft->context().recordBytes, mft->mftData()->dataSize());
    EXPECT_EQ(bm.usedClusters(), used);
    // No file owns these clusters. Left marked as used, they would not match the files when the
    // tools check the image.
    for (const NtExtent& e : taken) ASSERT_TRUE(bm.markFree(e.start, e.length));
    ASSERT_TRUE(fs->flush());
  }
  ASSERT_TRUE(save(*dev, img));
  EXPECT_TRUE(ntfsfixClean(img));
  EXPECT_TRUE(ntfsresizeClean(img));
}

TEST(NtAttributeData, GrowthPastTheRecordFailsAndGivesTheClustersBack) {
  TempDir tmp;
  const std::string img = tmp.file("frag");
  ASSERT_TRUE(makeVolume(img, 8u << 20, 512, 4096));
  Ref<MemBlockDev> dev = load(img, 512);
  const std::string plain = hostFile(img, "plain.bin");
  {
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(dev, true);
    ASSERT_TRUE(fs);
    Ref<NtMft> mft = fs->volume()->mftRef();
    NtClusterBitmap& bm = *mft->bitmap();
    // Free space in single clusters: every run taken is a new mapping pair.
    std::vector<NtExtent> taken;
    for (NtExtent e; (e = bm.allocate(1u << 20, false)).length;) taken.push_back(e);
    for (const NtExtent& e : taken)
      for (u64 c = e.start; c < e.start + e.length; c += 2) ASSERT_TRUE(bm.markFree(c, 1));
    const u32 number = findRecord(*mft, "plain.bin");
    ASSERT_NE(number, 0u);
    Ref<NtRecord> rec = NtRecord::open(mft, number);
    ASSERT_TRUE(rec);
    Ref<NtAttribute> data = rec->attribute(ntfs::kAttrData);
    ASSERT_TRUE(data);
    const u64 cb = mft->context().clusterBytes();
    // Copies, not references: the failed resize must leave record and attribute equal to them byte
    // for byte.
    const std::vector<u8> recordBefore(rec->data(), rec->data() + rec->size());
    const std::vector<u8> attrBefore = data->bytes();
    const u64 used = bm.usedClusters();
    const u64 free = bm.totalClusters() - used;
    // With over 400 clusters free, the refusal comes from the record's space. A mapping pair takes
    // at least 3 bytes, so 400 separate runs need some 1200, more than a 1024-byte record.
    ASSERT_GT(free, 400u);
    // At once: far more runs than the record holds, with clusters to spare.
    EXPECT_FALSE(rec->resizeAttribute(*data, data->dataSize() + 400 * cb, false));
    EXPECT_EQ(bm.usedClusters(), used);
    EXPECT_TRUE(data->bytes() == attrBefore);
    EXPECT_TRUE(std::equal(recordBefore.begin(), recordBefore.end(), rec->data()));
    // A cluster at a time: each growth fits until the one that does not.
    u32 grown = 0;
    for (;; ++grown) {
      ASSERT_LT(grown, 400u);
      // The state is captured afresh before each attempt, because the failing one must roll back
      // to the last successful growth, not to the start.
      const std::vector<u8> r(rec->data(), rec->data() + rec->size());
      const u64 u = bm.usedClusters();
      const u64 allocated = data->allocatedSize();
      // Growing from the allocated size rather than the data size makes each step need exactly one
      // new cluster.
      if (rec->resizeAttribute(*data, allocated + cb, false)) continue;
      EXPECT_EQ(bm.usedClusters(), u);
      EXPECT_EQ(data->allocatedSize(), allocated);
      EXPECT_TRUE(std::equal(r.begin(), r.end(), rec->data()));
      break;
    }
    EXPECT_GT(grown, 10u);
    // Back to the file's own size: every cluster the growth took is free.
    ASSERT_TRUE(rec->resizeAttribute(*data, plain.size(), false));
    EXPECT_EQ(bm.usedClusters(), used);
    EXPECT_TRUE(data->bytes() == attrBefore);
    ASSERT_TRUE(rec->write());
    // readData opens the record again, so it sees what was written and not the attribute object in
    // hand.
    EXPECT_TRUE(readData(*mft, "plain.bin") == plain);
    // The earlier loop freed the clusters at even distances from each extent's start; this one
    // frees the odd ones, so each is given back once.
    for (const NtExtent& e : taken)
      for (u64 c = e.start + 1; c < e.start + e.length; c += 2) ASSERT_TRUE(bm.markFree(c, 1));
    ASSERT_TRUE(fs->flush());
  }
  ASSERT_TRUE(save(*dev, img));
  EXPECT_TRUE(ntfscat(img, "plain.bin") == plain);
  EXPECT_TRUE(ntfsfixClean(img));
  EXPECT_TRUE(ntfsresizeClean(img));
}
