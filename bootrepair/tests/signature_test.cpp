// The disk-signature step on fixture disks of a copied Windows (BCD on
// volume 1, SYSTEM hive and drivers on volume 2), judged by sfdisk,
// ntfscat, hivexget, hivexregedit, ntfsfix and the checksums of every file.
// Each row that must fail shows its warning, keeps the old signature and
// leaves no file mixed.
#include <functional>

#include "bootrepair/hiveformat.h"
#include "bootrepair/mbrhelper.h"
#include "bootrepair/tests/hive_testutil.h"
#include "bootrepair/volumefiles.h"
#include "engine/enginelog.h"
#include "engine/partition/disk.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/refusingdev.h"

using namespace Orvane14;
using namespace brtest;

namespace {

constexpr u32 kSeed = 41;

class LogCapture {
 public:
  LogCapture() : out_(testsupport::CaptureStrm::create()) { EngineLog::instance()->setOutput(0, out_); }
  ~LogCapture() { EngineLog::instance()->setOutput(0, Debug::out()); }
  std::string text() const { return out_->text(); }

 private:
  Ref<testsupport::CaptureStrm> out_;
};

Ref<MemBlockDev> loadImage(const std::string& image) {
  const std::string bytes = testsupport::readFile(image);
  Ref<MemBlockDev> dev = MemBlockDev::create(512, bytes.size() / 512);
  if (dev) std::memcpy(dev->bytes(), bytes.data(), dev->byteCount());
  return dev;
}

bool saveImage(MemBlockDev& dev, const std::string& image) {
  return testsupport::writeFile(image, std::string(reinterpret_cast<const char*>(dev.bytes()), dev.byteCount()));
}

struct Outcome {
  bool stepResult = false;
  u8 adjustDriver = 0;
  std::string log;
};

// The step with the driver edit on the disk in `dev`, drawing from the
// same seeded sequence every time.
Outcome runStep(Ref<BlockDev> dev, Ref<CopySource> source = nullptr) {
  MbrHelperOptions o;
  o.changeMBRWinIDAndBCD = 1;
  o.adjustDriver = 1;
  MbrHelper::seedRandom(kSeed);
  LogCapture log;
  const MbrHelperOptions r = MbrHelper::process(std::move(source), Medium::createWhole(std::move(dev)), o);
  return Outcome{r.changeMBRWinIDAndBCD != 0, r.adjustDriver, log.text()};
}

class Signature : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeBootDisk(dir_.path(), "disk.img", "", &disk_)); }

  std::string volume(const std::string& image, u32 n) { return volumeOf(image, n, dir_.file("vol" + std::to_string(n))); }
  Hives hivesOf(const std::string& image) { return brtest::hivesOf(image, dir_.path()); }
  // Replaces one file of volume `n` in `dev` through the NTFS library.
  void rewrite(MemBlockDev& dev, u32 n, const std::string& path, const std::function<void(std::vector<u8>&)>& change) {
    Ref<Disk> disk = Disk::create(Ref<BlockDev>(&dev), String::create());
    ASSERT_TRUE(disk);
    Ref<VolumeFiles> files = VolumeFiles::create(NTFileSystem::mountVolume(disk->partition(n), true));
    ASSERT_TRUE(files);
    std::vector<u8> bytes;
    u32 record = 0;
    ASSERT_EQ(files->read("/" + path, kAllOnes32, &bytes, &record), VolumeFiles::Load::Loaded);
    change(bytes);
    std::string reason;
    ASSERT_TRUE(files->replace(record, bytes, &reason)) << reason;
    ASSERT_TRUE(files->flush());
  }

  testsupport::TempDir dir_;
  BootDisk disk_;
};

}  // namespace

// With no source the disk's own signature is the old one and each
// partition keeps its offset: every value of the disk takes the new
// signature, the other disk's stay.
TEST_F(Signature, NullSourceOnACopyThatKeptTheStarts) {
  const Hives before = hivesOf(disk_.image);
  const std::string originalSystem = dir_.file("system.orig");
  ASSERT_TRUE(testsupport::writeFile(originalSystem, before.system));
  Ref<MemBlockDev> dev = loadImage(disk_.image);
  const Outcome o = runStep(dev);
  EXPECT_TRUE(o.stepResult) << o.log;
  EXPECT_EQ(o.adjustDriver, 1);
  const std::string out = dir_.file("out.img");
  ASSERT_TRUE(saveImage(*dev, out));

  const u32 sig = diskSignatureOf(out);
  EXPECT_NE(sig, kSourceSignature);
  EXPECT_NE(sig, 0u);
  char id[32];
  std::snprintf(id, sizeof id, "label-id: 0x%08x", sig);
  EXPECT_NE(tool("sfdisk -d " + shellQuote(out)).find(id), std::string::npos);

  const u64 at[2] = {disk_.layout[0].start * 512, disk_.layout[1].start * 512};
  expectBootFilesFollow(out, originalSystem, dir_.path(), sig, at, at);
  expectVolumesSound(out, disk_, dir_.path());
}

// Every way the step must refuse: a warning with its reason, the old
// signature, and no file mixed; where writes still work, every file as it
// was.
TEST_F(Signature, RefusalsKeepTheOldSignatureAndEveryFile) {
  // Copies `host` into the root of volume 2 of `d` as `name`, with ntfscp.
  auto addToVolume2 = [&](const BootDisk& d, const std::string& host, const std::string& name) {
    const std::string v = volume(d.image, 1);
    return run("ntfscp -q " + shellQuote(v) + " " + shellQuote(host) + " " + name + " && dd if=" + shellQuote(v) +
               " of=" + shellQuote(d.image) + " bs=512 seek=" + std::to_string(d.layout[1].start) +
               " conv=notrunc 2>/dev/null") == 0;
  };
  // A hibernated Windows on volume 2.
  const std::string hiber = dir_.file("hiberfil.sys");
  ASSERT_EQ(run("{ printf HIBR; head -c 8188 /dev/zero; } > " + shellQuote(hiber)), 0);
  BootDisk hibernated;
  ASSERT_TRUE(makeBootDisk(dir_.path(), "hiber.img", "", &hibernated));
  ASSERT_TRUE(addToVolume2(hibernated, hiber, "hiberfil.sys"));
  // Volume 2 filled up but for two clusters: no room for a copy of SYSTEM.
  BootDisk full;
  ASSERT_TRUE(makeBootDisk(dir_.path(), "full.img", "", &full));
  {
    const std::string v = volume(full.image, 1), filler = dir_.file("filler");
    const u64 freeClusters = std::stoull(
        "0" + tool("ntfsinfo -m " + shellQuote(v) + " | sed -n 's/.*Free Clusters: *\\([0-9]*\\).*/\\1/p'"));
    ASSERT_GT(freeClusters, 8u);
    ASSERT_EQ(run("head -c " + std::to_string((freeClusters - 2) * 4096) + " /dev/zero > " + shellQuote(filler)), 0);
    ASSERT_TRUE(addToVolume2(full, filler, "filler.bin"));
  }

  using Damage = std::function<void(std::vector<u8>&)>;
  auto field = [](size_t at, u32 v, bool reseal = true) -> Damage {
    return [=](std::vector<u8>& h) {
      le::put32(&h[at], v);
      if (reseal) hive::sealBaseBlock(h.data());
    };
  };
  auto lastBin = [](std::vector<u8>& h) { return h.size() - hive::kBinUnit; };
  struct Row {
    const char* what;
    const BootDisk* disk;
    u32 volume;          // which volume `damage` changes
    const char* path;
    Damage damage;       // null: the disk as built
    const char* reason;  // in the warning
    // A directory of `volume` whose file record no longer checks out.
    const char* unreadable = nullptr;
  };
  const std::vector<Row> rows = {
      {"hibernated volume", &hibernated, 0, nullptr, nullptr, "cannot be written"},
      {"volume too full for the new hive", &full, 0, nullptr, nullptr, "no room"},
      {"BCD of 512 KiB", &disk_, 0, kBcdPath, [](std::vector<u8>& h) { h.resize(512 * 1024); }, "512 KiB"},
      {"SYSTEM with unequal sequence numbers", &disk_, 1, kSystemPath, field(hive::kSecondarySequence, 9), "sequence numbers differ"},
      {"BCD without regf", &disk_, 0, kBcdPath, field(0, 0x21676572), "no regf"},
      {"BCD of version 2", &disk_, 0, kBcdPath, field(hive::kMajorVersion, 2), "version"},
      {"BCD checksum", &disk_, 0, kBcdPath, field(hive::kChecksum, 1, false), "checksum"},
      {"BCD bins past the file", &disk_, 0, kBcdPath, field(hive::kBinsBytes, 1u << 20), "size of the bins"},
      {"BCD bin without hbin", &disk_, 0, kBcdPath, [&](std::vector<u8>& h) { le::put32(&h[lastBin(h)], 0); }, "hbin"},
      {"BCD bin offset", &disk_, 0, kBcdPath, field(8192 + hive::kBinOffset, 0), "offset field"},
      {"BCD bin size", &disk_, 0, kBcdPath, field(8192 + hive::kBinSize, 6144), "bin size"},
      {"BCD cell of the most negative size", &disk_, 0, kBcdPath,
       [&](std::vector<u8>& h) { le::put32(&h[lastBin(h) + 32], 0x80000000u); }, "cell size"},
      {"BCD cell past its bin", &disk_, 0, kBcdPath,
       [&](std::vector<u8>& h) { le::put32(&h[lastBin(h) + 32], static_cast<u32>(-8192)); }, "cell size"},
      {"SYSTEM cell not in 8-byte units", &disk_, 1, kSystemPath,
       [&](std::vector<u8>& h) { le::put32(&h[lastBin(h) + 32], static_cast<u32>(-100)); }, "cell size"},
      {"SYSTEM root not a cell", &disk_, 1, kSystemPath, field(hive::kRootCell, 0x24), "root cell"},
      {"Boot folder unreadable", &disk_, 0, nullptr, nullptr, "partition 1: /Boot/BCD cannot be read", "/Boot"},
      {"System32 unreadable", &disk_, 1, nullptr, nullptr, "partition 2: /Windows/System32 cannot be read",
       "/Windows/System32"},
      {"drivers folder unreadable", &disk_, 1, nullptr, nullptr,
       "partition 2: /Windows/System32/drivers cannot be read, so its storage drivers", "/Windows/System32/drivers"},
  };
  // Breaks the file record of `path` in volume `n` of `dev`: its first
  // sector no longer ends in the update sequence number.
  auto breakRecord = [&](MemBlockDev& dev, u32 n, const std::string& path) {
    const std::string image = dir_.file("probe.img");
    ASSERT_TRUE(saveImage(dev, image));
    const std::string v = volume(image, n);
    const u64 inode = std::stoull("0" + tool("ntfsinfo -F " + shellQuote(path) + " " + shellQuote(v) +
                                             " 2>/dev/null | sed -n 's/^Dumping Inode \\([0-9]*\\).*/\\1/p'"));
    ASSERT_GT(inode, 11u) << path;
    const u8* boot = dev.bytes() + disk_.layout[n].start * 512;
    const u64 cluster = u64{le::get16(boot + 11)} * boot[13];
    const u64 at = disk_.layout[n].start * 512 + le::get64(boot + 48) * cluster + inode * 1024 + 510;
    ASSERT_LT(at, dev.byteCount());
    dev.bytes()[at] ^= 0xFF;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ref<MemBlockDev> dev = loadImage(r.disk->image);
    if (r.damage) rewrite(*dev, r.volume, r.path, r.damage);
    if (r.unreadable) breakRecord(*dev, r.volume, r.unreadable);
    const std::string before = dir_.file("before.img"), after = dir_.file("after.img");
    ASSERT_TRUE(saveImage(*dev, before));
    const Hives was = hivesOf(before);
    const Outcome o = runStep(dev);
    EXPECT_FALSE(o.stepResult);
    EXPECT_NE(o.log.find("WARNING"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find(r.reason), std::string::npos) << o.log;
    ASSERT_TRUE(saveImage(*dev, after));
    EXPECT_EQ(diskSignatureOf(after), kSourceSignature);
    EXPECT_TRUE(hivesOf(after) == was);
    EXPECT_TRUE(ntfsClean(volume(after, 0)) && ntfsClean(volume(after, 1)));
  }
}

// The device refuses writes from the k-th block on, for k across the
// whole step: the step fails, the old signature stays, and each hive
// reads whole, as it was or as the complete run writes it.
TEST_F(Signature, FailingWritesLeaveNoFileMixed) {
  const Hives was = hivesOf(disk_.image);
  Ref<MemBlockDev> healthy = loadImage(disk_.image);
  Ref<testsupport::RefusingDev> counting = testsupport::RefusingDev::create(healthy, kAllOnes64);
  ASSERT_TRUE(runStep(counting).stepResult);
  const u64 total = counting->written();
  const std::string good = dir_.file("good.img");
  ASSERT_TRUE(saveImage(*healthy, good));
  const Hives now = hivesOf(good);
  ASSERT_NE(now.bcd, was.bcd);
  ASSERT_NE(now.system, was.system);
  for (u64 k : {u64{0}, u64{1}, total / 4, total / 2, (3 * total) / 4, total - 2, total - 1}) {
    SCOPED_TRACE("writes refused from block " + std::to_string(k) + " of " + std::to_string(total));
    Ref<MemBlockDev> dev = loadImage(disk_.image);
    const Outcome o = runStep(testsupport::RefusingDev::create(dev, k));
    EXPECT_FALSE(o.stepResult);
    EXPECT_NE(o.log.find("WARNING"), std::string::npos);
    const std::string after = dir_.file("after.img");
    ASSERT_TRUE(saveImage(*dev, after));
    EXPECT_EQ(diskSignatureOf(after), kSourceSignature);
    const Hives got = hivesOf(after);
    EXPECT_TRUE(got.bcd == was.bcd || got.bcd == now.bcd);
    EXPECT_TRUE(got.system == was.system || got.system == now.system);
    std::string bad;
    for (u32 n = 0; n < 2; ++n)
      EXPECT_TRUE(filesMatch(volume(after, n), disk_.sums[n], {kBcdPath, kSystemPath}, &bad)) << bad;
  }
}
