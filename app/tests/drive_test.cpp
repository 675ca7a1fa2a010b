// The drive descriptor, its partitions and sector ranges as block devices:
// the held block 0 of the hosted road (judged by cmp on the image file),
// the information texts, bus types, locks and requests, the boot-sector
// fix-ups and the range rules.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "app/blockrange.h"
#include "app/drive.h"
#include "app/drivepartition.h"
#include "drive_testutil.h"
#include "platform/core/le.h"

using namespace Orvane14;
using drivetest::Host;
using drivetest::ScriptedDev;
using testsupport::run;
using testsupport::shellQuote;

namespace {

std::vector<u8> pattern(u32 blocks, u8 seed) {
  std::vector<u8> v(blocks * 512);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<u8>(seed + i * 7 + i / 512);
  return v;
}

bool sameBlock0(const std::string& a, const std::string& b) {
  return run("cmp -n 512 " + shellQuote(a) + " " + shellQuote(b) + " >/dev/null 2>&1") == 0;
}

}  // namespace

// Hosted, block 0 stays in memory until it is committed: the image's first
// sector is what it was (cmp) while blocks 1 to 7 are written at once, and
// reads see the held block.
TEST(DriveHeldBlock, WritesOfBlockZeroWaitForTheCommit) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string img = dir.file("d.img"), before = dir.file("before.img");
  ASSERT_TRUE(drivetest::mkdisk(img, "-s 8M --no-fill -p raw:4M"));
  ASSERT_EQ(run("cp " + shellQuote(img) + " " + shellQuote(before)), 0);
  Host host(img);
  Ref<Drive> d = Drive::create(String::create("W32_PHYS_BD0"));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->partitionCount(), 3u);  // the partition and the free space around it

  std::vector<u8> data = pattern(8, 3);
  ASSERT_EQ(d->write(0, 8, data.data()), 8u);
  EXPECT_TRUE(d->hasHeldBlock());
  EXPECT_TRUE(sameBlock0(img, before));
  EXPECT_EQ(drivetest::readBytes(img, 512, 7 * 512), std::vector<unsigned char>(data.begin() + 512, data.end()));
  std::vector<u8> back(2 * 512);
  ASSERT_EQ(d->read(0, 2, back.data()), 2u);
  EXPECT_EQ(back, std::vector<u8>(data.begin(), data.begin() + 1024));

  // A reload keeps what was held back.
  Ref<Drive> again = Drive::createReplacing(d->device(), d->deviceName(), d);
  ASSERT_TRUE(again->hasHeldBlock());
  EXPECT_TRUE(sameBlock0(img, before));

  ASSERT_TRUE(again->commitFirstBlock());
  EXPECT_EQ(drivetest::readBytes(img, 0, 512), std::vector<unsigned char>(data.begin(), data.begin() + 512));
  EXPECT_TRUE(again->hasHeldBlock());
}

// Boot repair's road: the held block 0 reaches the image when the write
// through begins, each later write of block 0 at once (reads see it too),
// and after the end of it block 0 is held again. A block 0 that cannot be
// written keeps the write through from beginning.
TEST(DriveHeldBlock, WriteThroughSendsBlockZeroAtOnce) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string img = dir.file("d.img"), before = dir.file("before.img");
  ASSERT_TRUE(drivetest::mkdisk(img, "-s 8M --no-fill -p raw:4M"));
  ASSERT_EQ(run("cp " + shellQuote(img) + " " + shellQuote(before)), 0);
  {
    Host host(img);
    Ref<Drive> d = Drive::create(String::create("W32_PHYS_BD0"));
    ASSERT_TRUE(d);
    const std::vector<u8> first = pattern(1, 5), second = pattern(1, 11), third = pattern(1, 17);
    ASSERT_EQ(d->write(0, 1, first.data()), 1u);
    EXPECT_TRUE(sameBlock0(img, before));
    ASSERT_TRUE(d->beginWriteThrough());
    EXPECT_EQ(drivetest::readBytes(img, 0, 512), std::vector<unsigned char>(first.begin(), first.end()));
    ASSERT_EQ(d->write(0, 1, second.data()), 1u);
    EXPECT_EQ(drivetest::readBytes(img, 0, 512), std::vector<unsigned char>(second.begin(), second.end()));
    std::vector<u8> back(512);
    ASSERT_EQ(d->read(0, 1, back.data()), 1u);
    EXPECT_EQ(back, second);
    d->endWriteThrough();
    ASSERT_EQ(d->write(0, 1, third.data()), 1u);
    EXPECT_EQ(drivetest::readBytes(img, 0, 512), std::vector<unsigned char>(second.begin(), second.end()));
  }
  ASSERT_EQ(run("cp " + shellQuote(before) + " " + shellQuote(img)), 0);
  {
    Host host(img + "#badwrite=0-0");
    Ref<Drive> d = Drive::create(String::create("W32_PHYS_BD0"));
    ASSERT_TRUE(d);
    const std::vector<u8> data = pattern(1, 23);
    ASSERT_EQ(d->write(0, 1, data.data()), 1u);
    EXPECT_FALSE(d->beginWriteThrough());
    EXPECT_TRUE(sameBlock0(img, before));
    ASSERT_EQ(d->write(0, 1, data.data()), 1u);  // held, as before
    EXPECT_TRUE(sameBlock0(img, before));
  }
}

// On the boot system, and for a volume without sectors, nothing is held.
TEST(DriveHeldBlock, BootRoadAndDirectoryVolumesWriteThrough) {
  {
    testsupport::ScopedEnv boot("VORTALY_HOST", "boot");
    Ref<ScriptedDev> dev = ScriptedDev::create(512, 64);
    Ref<Drive> d = Drive::create(dev, String::create("AHCI000"));
    std::vector<u8> data = pattern(2, 9);
    ASSERT_EQ(d->write(0, 2, data.data()), 2u);
    EXPECT_FALSE(d->hasHeldBlock());
    EXPECT_EQ(std::memcmp(dev->mem()->bytes(), data.data(), 1024), 0);
    EXPECT_TRUE(d->commitFirstBlock());
  }
  // Block size 0: no identify read and no held block (and no division).
  Ref<ScriptedDev> dir = ScriptedDev::create(0, 0);
  dir->firmwareText = drivetest::volumeInfo("", 4, "");
  Ref<Drive> v = Drive::create(dir, String::create("W32_VOL_BD4"));
  EXPECT_EQ(dir->identifyReads.load(), 0u);
  EXPECT_EQ(v->blockSize(), 0u);
  EXPECT_EQ(v->partitionCount(), 0u);
  u8 byte[512] = {};
  EXPECT_EQ(v->write(0, 1, byte), 0u);
  EXPECT_FALSE(v->hasHeldBlock());
  EXPECT_TRUE(v->commitFirstBlock());
}

// The information text of the hosted road, the controller text and the
// descriptions made from them.
TEST(DriveInfo, LinesExtentsControllerAndDescriptions) {
  drivetest::loadCatalogue();
  Ref<ScriptedDev> dev = ScriptedDev::create(512, 64);
  dev->firmwareText = drivetest::volumeInfo("0 x 3", 2, "N/A");
  dev->controllerText = "usb/1/a/1F/7/8086/2922";
  Ref<Drive> v = Drive::create(dev, String::create("W32_VOL_BD2"));
  EXPECT_TRUE(v->isLogical());
  EXPECT_EQ(v->w32GetWindowsDriveNr(), 2);
  ASSERT_EQ(v->extentCount(), 3u);
  EXPECT_EQ(v->extent(0), 0);
  EXPECT_EQ(v->extent(1), -1);  // a piece that is no number
  EXPECT_EQ(v->extent(2), 3);
  EXPECT_EQ(v->extent(3), -1);  // i == extentCount
  EXPECT_EQ(v->fileSystem()->str(), "FAT16");
  EXPECT_EQ(v->infoNumber1(), 8u);
  EXPECT_EQ(v->infoNumber2(), 7u);
  EXPECT_EQ(v->infoNumber3(), 3u);
  EXPECT_EQ(v->firmware()->str(), "N/A");
  EXPECT_EQ(v->controller()->str(), "usb");
  EXPECT_EQ(v->busType(), Drive::kBusUsb);
  EXPECT_EQ(v->pciBus(), 0xAu);
  EXPECT_EQ(v->pciDevice(), 0x1Fu);
  EXPECT_EQ(v->pciDeviceId(), 0x2922u);
  EXPECT_TRUE(v->hasOwnLetter());
  EXPECT_EQ(v->description()->str(), "[" + catalogText(344)->str() + "] (C:)");

  // A short text: missing lines are empty, numbers 0.
  Ref<ScriptedDev> bare = ScriptedDev::create(512, 64);
  bare->firmwareText = "fw\nphysical";
  bare->controllerText = "";
  Ref<Drive> p = Drive::create(bare, String::create("W32_PHYS_BD0"));
  EXPECT_FALSE(p->isLogical());
  EXPECT_EQ(p->w32GetWindowsDriveNr(), -1);
  EXPECT_EQ(p->extentCount(), 0u);
  EXPECT_EQ(p->name()->str(), "");
  EXPECT_EQ(p->pciSlot(), 0u);
  EXPECT_EQ(p->description()->str(), "Scripted");
  EXPECT_EQ(p->busType(), Drive::kBusIde);
  EXPECT_EQ(p->geometry().heads, 16u);  // no identify data: 1/16/63
  EXPECT_EQ(p->geometry().sectorsPerTrack, 63u);
}

TEST(DriveInfo, BusTypesByNameOnTheBootRoad) {
  testsupport::ScopedEnv boot("VORTALY_HOST", "boot");
  const std::pair<const char*, u32> cases[] = {
      {"AHCI000", Drive::kBusAhci}, {"IDE000", Drive::kBusIde},     {"SCSI000", Drive::kBusScsi},
      {"FW0BD0", Drive::kBusFireWire}, {"USBXHCI0BD10", Drive::kBusUsb}, {"OTHER", Drive::kBusIde},
  };
  for (const auto& [name, bus] : cases) {
    Ref<Drive> d = Drive::create(ScriptedDev::create(512, 64), String::create(name));
    EXPECT_EQ(d->busType(), bus) << name;
    d->setDynamic(true);
    EXPECT_EQ(d->kind(), Drive::kKindDynamicDisk) << name;
  }
}

TEST(DriveInfo, SharesDiskByNumbersAndExtents) {
  auto make = [](const std::string& info) {
    Ref<ScriptedDev> dev = ScriptedDev::create(512, 64);
    dev->firmwareText = info;
    return Drive::create(dev, String::create("X"));
  };
  Ref<Drive> d0 = make(drivetest::driveInfo(0)), d1 = make(drivetest::driveInfo(1)), d1b = make(drivetest::driveInfo(1));
  Ref<Drive> c = make(drivetest::volumeInfo("1", 2, "a")), e = make(drivetest::volumeInfo("0 1", 4, "b"));
  EXPECT_TRUE(d1->sharesDisk(d1b));
  EXPECT_FALSE(d0->sharesDisk(d1));
  EXPECT_TRUE(c->sharesDisk(d1));
  EXPECT_TRUE(d1->sharesDisk(c));
  EXPECT_FALSE(c->sharesDisk(d0));
  EXPECT_TRUE(e->sharesDisk(d0));
  EXPECT_FALSE(c->sharesDisk(e));  // two volumes: by letter number
}

// Lock, then an update and a dismount request: the lock stays, and
// another process cannot take the image while it holds.
TEST(DriveLock, RequestsKeepTheLock) {
  testsupport::TempDir dir;
  const std::string img = dir.file("d.img");
  ASSERT_TRUE(drivetest::mkdisk(img, "-s 8M --no-fill -p raw:4M"));
  Host host(img, "C=0:1");
  Ref<Drive> v = Drive::create(String::create("W32_VOL_BD2"));
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->lock());
  const std::string tryLock = "flock -n " + shellQuote(img) + " true";
  EXPECT_NE(run(tryLock), 0);
  v->requestUpdate();
  EXPECT_TRUE(v->isLocked());
  v->requestDismount();
  EXPECT_TRUE(v->isLocked());
  EXPECT_NE(run(tryLock), 0);
  EXPECT_FALSE(v->unlock());
  EXPECT_EQ(run(tryLock), 0);
  EXPECT_FALSE(v->mountPoint());
}

// Boot-sector fix-ups: only a boot sector that was read and is signed is
// written; NTFS keeps its total-sector fields 0.
TEST(DrivePartitionFixUp, WritesOnlySignedBootSectors) {
  struct Row {
    const char* name;
    const char* oem;
    bool sign, failRead, fat;
    bool written;
    u32 total32;
    u16 total16;
  };
  const Row rows[] = {
      {"fat", "MSDOS5.0", true, false, true, true, 4000, 4000},
      {"hidden_only", "MSDOS5.0", true, false, false, true, 0, 0},
      {"ntfs", "NTFS    ", true, false, true, true, 0, 0},
      {"unsigned", "MSDOS5.0", false, false, true, false, 0, 0},
      {"unreadable", "MSDOS5.0", true, true, true, false, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Ref<ScriptedDev> dev = ScriptedDev::create(512, 8192);
    Ref<FaultyBlockDev> faulty = FaultyBlockDev::create(dev);
    Ref<Drive> d = Drive::create(faulty, String::create("AHCI000"));
    MbrEntry e;
    e.setType(0x06);
    e.setStart(2048);
    e.setCount(4000);
    Ref<DrivePartition> p = DrivePartition::create(d, 0, e, 0, 0, 0);
    ASSERT_TRUE(p);
    u8* boot = dev->mem()->bytes() + 2048 * 512;
    std::memcpy(boot + 3, r.oem, 8);
    boot[217] = 0x0F, boot[218] = 0x82, boot[219] = 0x3A, boot[220] = 0x00;
    if (r.sign) boot[510] = 0x55, boot[511] = 0xAA;
    if (r.failRead) faulty->failReads(2048, 2048);
    std::vector<u8> was(boot, boot + 512);
    const bool ok = r.fat ? p->fixBootSector(true) : p->fixHiddenSectors(false);
    EXPECT_EQ(ok, r.written);
    if (!r.written) {
      EXPECT_EQ(std::vector<u8>(boot, boot + 512), was);
      continue;
    }
    EXPECT_EQ(le::get32(boot + 28), 2048u);
    EXPECT_EQ(le::get32(boot + 32), r.total32);
    EXPECT_EQ(le::get16(boot + 19), r.total16);
    EXPECT_EQ(le::get32(boot + 217), r.fat ? 0x90909090u : 0x003A820Fu);
  }
}

// Each partition keeps its own transfer memory: two partitions of one
// drive, source and target of one copy, never read into each other's.
TEST(DrivePartitionDma, EachPartitionHasItsOwnTransferMemory) {
  Ref<ScriptedDev> dev = ScriptedDev::create(512, 4096);
  Ref<Drive> d = Drive::create(dev, String::create("AHCI000"));
  auto part = [&](u32 start) {
    MbrEntry e;
    e.setType(0x83);
    e.setStart(start);
    e.setCount(1024);
    return DrivePartition::createRange(d, 0, start, start + 1024, 0x83, 0);
  };
  Ref<DrivePartition> a = part(1024), b = part(2048);
  for (u32 i = 0; i < 512; ++i) dev->mem()->bytes()[1024 * 512 + i] = 0xA1;
  Ref<PMem> ma = PMem::create(0x1000), mb = PMem::create(0x1000);
  ASSERT_TRUE(a->setDmaMemory(ma));
  ASSERT_TRUE(b->setDmaMemory(mb));
  ASSERT_EQ(a->readDma(0, 1, 0), 1u);
  EXPECT_EQ(ma->base()[0], 0xA1);
  ASSERT_EQ(b->writeDma(0, 1, 0), 1u);  // b's memory is zeros
  EXPECT_EQ(dev->mem()->bytes()[2048 * 512], 0);
  EXPECT_EQ(b->readDma(1023, 8, 0), 1u);   // cut at the partition's end
  EXPECT_EQ(b->readDma(1024, 1, 0), 0u);   // past it
  EXPECT_EQ(a->readDma(0, 9, 0), 0u);      // more than the memory holds
}

TEST(BlockRangeDev, RangesAreCutToTheDevice) {
  Ref<ScriptedDev> dev = ScriptedDev::create(512, 100);
  struct Row {
    u64 first, last;
    u64 count;
    u64 readAt;
    u32 ask, got;
  };
  const Row rows[] = {
      {0, kAllOnes64, 100, 0, 8, 8},   // [0, all ones] covers the device
      {10, 19, 10, 9, 8, 1},           // the last block of the range, 8 asked
      {100, 200, 0, 0, 1, 0},          // first beyond the device: empty
      {20, 10, 0, 0, 1, 0},            // last before first: empty
      {90, 500, 10, 10, 1, 0},         // past the end of the range
  };
  for (const Row& r : rows) {
    Ref<BlockDev> range = BlockRange::create(dev, r.first, r.last);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->blockCount(), r.count) << r.first;
    std::vector<u8> buf(8 * 512);
    EXPECT_EQ(range->read(r.readAt, r.ask, buf.data()), r.got) << r.first;
    EXPECT_EQ(range->reserved19(), 1u);
  }
  // Its own transfer memory: registering it leaves the device's alone.
  Ref<BlockDev> range = BlockRange::create(dev, 10, 19);
  Ref<PMem> m = PMem::create(0x1000);
  dev->mem()->bytes()[10 * 512] = 0x5A;
  ASSERT_TRUE(range->setDmaMemory(m));
  EXPECT_EQ(range->readDma(0, 1, 0), 1u);
  EXPECT_EQ(m->base()[0], 0x5A);
  EXPECT_EQ(dev->readDma(0, 1, 0), 0u);  // nothing was registered with the device
}
